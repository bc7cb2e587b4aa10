#pragma once
// TLS for TCP shard streams. Each stream of a TLS connection has one OpenSSL
// session that reads from an input memory BIO and writes to an output memory
// BIO; these functions move bytes between those BIOs and the stream's
// buffers, so TLS never touches a socket. TLS starts after the clear-text
// connection handshake, and every data frame then travels inside it.
//
// Threads: contexts, sessions and handshake steps belong to the thread that
// establishes the connection (the client shard's or the listener's).
// Afterwards `TlsRead` (and `TlsReceive` through it) runs on the shard
// thread and `TlsSend` on any sender's thread; both take the slot's
// tls_mutex, and `TlsSend` then the stream's write mutex.

#include <openssl/ssl.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "net/datagram/openssl_setup.h"
#include "net/modular/connection/tcp_stream.h"

namespace shunt::connection {

using TlsSessions = std::vector<UniqueSsl, usl::allocator<UniqueSsl>>;

// A client context that trusts exactly the one certificate (PEM) and
// verifies the peer against it, with no host-name check.
Result<UniqueSslCtx, ErrorCode> CreateClientTlsContext(std::string_view trusted_certificate);
// A server context with the certificate and key (PEM), loaded when either
// text is non-empty; it requests no client certificate.
Result<UniqueSslCtx, ErrorCode> CreateServerTlsContext(std::string_view certificate,
                                                       std::string_view private_key);
// count sessions on the context, each over two fresh memory BIOs, in accept
// state for a server and connect state for a client.
Result<TlsSessions, ErrorCode> CreateTlsSessions(SSL_CTX* context, bool server,
                                                 std::size_t count);

// Runs the handshake as far as the bytes at hand allow, feeding the stream's
// incoming bytes in and queuing what it produces on the stream. True once the
// handshake is complete.
Result<bool, ErrorCode> TlsHandshakeStep(TcpStream& stream, SSL* session);

// One handshake step on each of count streams in order (stream_at(i),
// session_at(i)); the first failure ends the steps. True once every stream's
// handshake is complete.
template <class StreamAt, class SessionAt>
Result<bool, ErrorCode> TlsHandshakeSteps(std::size_t count, StreamAt&& stream_at,
                                          SessionAt&& session_at) {
  bool finished = true;
  for (std::size_t i = 0; i < count; ++i) {
    auto step = TlsHandshakeStep(stream_at(i), session_at(i));
    if (!step) return std::move(step).Error();
    finished = finished && step.Value();
  }
  return finished;
}

// Decrypts the stream's incoming bytes into the slot's plaintext, until
// OpenSSL wants more bytes or a whole frame of its own waits there for
// delivery (plaintext->FrameWaiting(); the next call goes on from there).
// REMOTE_SHUTDOWN "SSL shutdown" once the peer closed TLS.
TransportResult TlsRead(TcpStreamSlot& slot);

// What TlsReceive found: the decryption's outcome and the delivery's.
struct TlsReceived {
  TransportResult decrypted;
  TransportResult delivered;
};

// Decrypts everything the stream's incoming bytes hold and hands each whole
// data frame to sink(ByteBuffer& payload) as FrameAssembler::Deliver does (a
// large frame is decrypted straight into a buffer of its own, which the sink
// may take). Delivery stops at its first failure, which comes only after
// decryption reached its own end (a frame of its own follows whole frames
// within the limit only), so both outcomes are those of decrypting
// everything first and delivering then. The slot's tls_mutex is not held
// while sink runs, so the sink may send on the slot. Shard thread.
template <class Sink>
TlsReceived TlsReceive(TcpStreamSlot& slot, std::uint64_t max_message_size,
                       InternalMetrics& metrics, Sink&& sink) {
  FrameAssembler& plaintext = *slot.plaintext;
  plaintext.EnableOwnFrames(max_message_size);
  TlsReceived received;
  for (;;) {
    received.decrypted = TlsRead(slot);
    // Reading paused for the frame, with more perhaps still to decrypt.
    const bool paused = plaintext.FrameWaiting();
    if (received.delivered) received.delivered = plaintext.Deliver(max_message_size, metrics, sink);
    if (!paused || !received.delivered) return received;
  }
}

// Frames the payload (its length prefix goes into the head-room), encrypts
// it and queues the record on the stream, writing at once when the stream's
// outgoing buffer was empty. Failures are recorded on the stream.
void TlsSend(TcpStreamSlot& slot, ByteBuffer& payload);

// Moves everything the BIO holds to the back of buffer.
void DrainBio(BIO* bio, ByteBuffer& buffer);
// Moves the buffer's bytes into the BIO, from the front, while it takes them.
void FillBio(BIO* bio, ByteBuffer& buffer);

}  // namespace shunt::connection
