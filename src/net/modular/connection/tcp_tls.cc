/*
 * Sets up OpenSSL client and server contexts and per-stream sessions that talk only through memory
 * BIOs, so the socket I/O stays with TcpStream. A handshake step moves ciphertext between the
 * stream's incoming and outgoing buffers and the session's BIOs until neither side makes progress.
 * TlsRead decrypts under the slot's tls_mutex into its plaintext assembler, and TlsSend prefixes a
 * frame length, encrypts and queues the records, taking tls_mutex before the write mutex. DrainBio
 * and FillBio are the shuttles between ByteBuffers and BIOs, and each SSL call first clears stale
 * errors so that SSL_get_error describes that call.
 */
#include "net/modular/connection/tcp_tls.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

namespace shunt::connection {
namespace {

// Chunk size for each BIO_read in DrainBio, and the most plaintext TlsRead asks of one SSL_read.
constexpr std::size_t kTlsStep = 16384;

// OpenSSL's text for an SSL error value.
usl::string SslErrorText(int ssl_error) {
  char text[256];
  // Truncates to the buffer and always NUL-terminates.
  ERR_error_string_n(static_cast<unsigned long>(ssl_error), text, sizeof(text));
  return usl::string(text);
}

// Empties this thread's OpenSSL error queue when something is left in it, so
// that SSL_get_error reports the next call's own outcome and not an error
// that other code left on this thread. Looking costs a fraction of clearing.
void ClearStaleErrors() {
  if (ERR_peek_error() != 0) [[unlikely]]
    ERR_clear_error();
}

// Turns a failed result into an error with the given code, its message prefixed by context when
// one is given.
template <class T>
ErrorT<ErrorCode> WithCode(ErrorCode code, const T& failed, std::string_view context = {}) {
  return ErrorT<ErrorCode>(code, ComposeErrorMessage(context, failed.Error().message));
}

}  // namespace

Result<UniqueSslCtx, ErrorCode> CreateClientTlsContext(std::string_view trusted_certificate) {
  InitOpenSsl();
  auto context = CreateSslContext(TLS_client_method());
  if (!context) return WithCode(ErrorCode::TRANSPORT, context, "couldn't create SSL context");
  SSL_CTX* ctx = context.Value().get();
  // Malformed certificate text fails with PAYLOAD; OpenSSL refusing a parsed one fails with
  // TRANSPORT.
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  auto certificate = ReadX509Certificate(trusted_certificate);
  if (!certificate) return WithCode(ErrorCode::PAYLOAD, certificate);
  if (auto added = AddTrustedCertificate(ctx, certificate.Value().get()); !added) {
    return WithCode(ErrorCode::TRANSPORT, added);
  }
  // The server must present a certificate that chains to the one trusted certificate, or the
  // handshake fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return std::move(context).Value();
}

Result<UniqueSslCtx, ErrorCode> CreateServerTlsContext(std::string_view certificate,
                                                       std::string_view private_key) {
  InitOpenSsl();
  auto context = CreateSslContext(TLS_server_method());
  if (!context) {
    return WithCode(ErrorCode::TRANSPORT, context, "couldn't create SSL server context");
  }
  SSL_CTX* ctx = context.Value().get();
  // Only when both are empty is the context left without certificate and key; otherwise both are
  // parsed and installed.
  if (!certificate.empty() || !private_key.empty()) {
    auto x509 = ReadX509Certificate(certificate);
    if (!x509) return WithCode(ErrorCode::PAYLOAD, x509);
    if (auto set = SetSslCertificate(ctx, x509.Value().get()); !set) {
      return WithCode(ErrorCode::TRANSPORT, set);
    }
    auto key = ReadPrivateKey(private_key);
    if (!key) return WithCode(ErrorCode::PAYLOAD, key);
    if (auto set = SetSslPrivateKey(ctx, key.Value().get()); !set) {
      return WithCode(ErrorCode::TRANSPORT, set);
    }
  }
  // Clients are not asked for certificates.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static constexpr unsigned char kSessionIdContext[] = {'S', 'H', 'u', 'N', 'T'};
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext));
  return std::move(context).Value();
}

// On a failure partway, the sessions created so far are freed with the returned error's vector.
Result<TlsSessions, ErrorCode> CreateTlsSessions(SSL_CTX* context, bool server,
                                                 std::size_t count) {
  TlsSessions sessions;
  sessions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto ssl = CreateSsl(context);
    if (!ssl) return WithCode(ErrorCode::TRANSPORT, ssl, "couldn't create SSL session");
    auto input = CreateBio(BIO_s_mem());
    if (!input) return WithCode(ErrorCode::TRANSPORT, input, "failed to create input BIO buffer");
    auto output = CreateBio(BIO_s_mem());
    if (!output) {
      return WithCode(ErrorCode::TRANSPORT, output, "failed to create output BIO buffer");
    }
    // The session takes ownership of both BIOs, hence the releases; until this call a failure
    // frees them through their own pointers.
    SSL_set_bio(ssl.Value().get(), input.Value().release(), output.Value().release());
    // Sets the role SSL_do_handshake plays, so no separate connect or accept call is needed.
    if (server) {
      SSL_set_accept_state(ssl.Value().get());
    } else {
      SSL_set_connect_state(ssl.Value().get());
    }
    sessions.push_back(std::move(ssl).Value());
  }
  return sessions;
}

// Returns true once the handshake is complete, false while it waits for the peer's bytes. Example:
// a client's first call produces its hello into the outgoing buffer and loops; the next pass gets
// WANT_READ with nothing moved and returns false.
Result<bool, ErrorCode> TlsHandshakeStep(TcpStream& stream, SSL* session) {
  BIO* input = SSL_get_rbio(session);
  BIO* output = SSL_get_wbio(session);
  for (;;) {
    ClearStaleErrors();
    const int done = SSL_do_handshake(session);
    if (done <= 0) {
      const int error = SSL_get_error(session, done);
      // With memory BIOs, WANT_READ and WANT_WRITE only mean the bytes must be shuttled below.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, SslErrorText(error));
      }
    }
    bool produced = false;
    if (BIO_ctrl_pending(output) > 0) {
      DrainBio(output, stream.OutgoingBuffer());
      produced = true;
    }
    ByteBuffer& incoming = stream.Incoming();
    if (!incoming.empty()) {
      const std::size_t before = incoming.size();
      FillBio(input, incoming);
      // New input was fed, so the handshake must run again to consume it.
      if (incoming.size() != before) continue;
    }
    if (produced) continue;
    return SSL_is_init_finished(session) != 0;
  }
}

TransportResult TlsRead(TcpStreamSlot& slot) {
  std::lock_guard lock(*slot.tls_mutex);
  SSL* session = slot.tls.get();
  FillBio(SSL_get_rbio(session), slot.stream->Incoming());
  FrameAssembler& plaintext = *slot.plaintext;
  // Nothing but this session's own reads touches OpenSSL on this thread
  // until the loop returns: one look at the error queue covers them all.
  ClearStaleErrors();
  for (;;) {
    // At least a step of room in the shared buffer, or the rest of a frame
    // of its own; none while such a frame is whole.
    const std::span<unsigned char> room = plaintext.ReadRoom(kTlsStep);
    // A whole frame of its own fills the assembler; the ciphertext still in the BIO is read after
    // that frame is delivered.
    if (room.empty()) return {};
    const int read =
        SSL_read(session, room.data(), static_cast<int>(std::min(room.size(), kTlsStep)));
    if (read > 0) {
      plaintext.Commit(static_cast<std::size_t>(read));
      continue;
    }
    const int error = SSL_get_error(session, read);
    if (error == SSL_ERROR_WANT_READ) return {};
    ERR_clear_error();
    // A zero return is treated as the peer's shutdown as well.
    if (read == 0 || error == SSL_ERROR_ZERO_RETURN) {
      return TransportError(ErrorCode::REMOTE_SHUTDOWN, "SSL shutdown");
    }
    usl::string message = "SSL read failed: ";
    message.append(SslErrorText(error));
    return TransportError(ErrorCode::TRANSPORT, std::move(message));
  }
}

// The payload buffer is changed: the length prefix is prepended to it.
void TlsSend(TcpStreamSlot& slot, ByteBuffer& payload) {
  TcpStream& stream = *slot.stream;
  // The stream is failed rather than an error returned; callers learn of it through the stream.
  if (payload.size() > kMaxFrameLength) [[unlikely]] {
    stream.Fail(TransportError(ErrorCode::PAYLOAD, "couldn't serialize TCP payload"));
    return;
  }
  const auto size = static_cast<std::uint32_t>(payload.size());
  EncodeVarint32(size, payload.extend_front(VarintSize32(size)));

  bool was_empty;
  {
    std::lock_guard tls_lock(*slot.tls_mutex);
    const int length = static_cast<int>(std::min<std::size_t>(payload.size(), INT_MAX));
    ClearStaleErrors();
    const int written = SSL_write(slot.tls.get(), payload.data(), length);
    if (written <= 0) {
      const int error = SSL_get_error(slot.tls.get(), written);
      ERR_clear_error();
      usl::string message = "SSL write failed: ";
      message.append(SslErrorText(error));
      stream.Fail(TransportError(ErrorCode::TRANSPORT, std::move(message)));
      return;
    }
    // Anything less than the whole frame fails the stream.
    if (static_cast<std::size_t>(written) != payload.size()) {
      stream.Fail(TransportError(ErrorCode::TRANSPORT, "SSL write failed"));
      return;
    }
    // Draining while still holding tls_mutex keeps the ciphertext in the same order as the
    // SSL_write calls of concurrent senders.
    std::lock_guard write_lock(stream.WriteMutex());
    ByteBuffer& outgoing = stream.OutgoingBuffer();
    was_empty = outgoing.empty();
    DrainBio(SSL_get_wbio(slot.tls.get()), outgoing);
  }
  TcpEgressMessages(stream.Metrics()).Add(1);
  // Only a sender that found the buffer empty writes; bytes already queued are left to the polling
  // thread or the batch.
  if (was_empty && !TcpStreamSet::Batched(stream)) stream.WritePending();
}

// Stops at the first read shorter than a step. Example: 40000 bytes pending are read as 16384,
// 16384 and 7232; exactly 32768 pending take a third read that returns nothing.
void DrainBio(BIO* bio, ByteBuffer& buffer) {
  int read;
  do {
    buffer.reserve_back(kTlsStep);
    read = BIO_read(bio, buffer.end(), static_cast<int>(kTlsStep));
    if (read > 0) buffer.extend_back(static_cast<std::size_t>(read));
  } while (read == static_cast<int>(kTlsStep));
}

// Feeds the whole buffer into the BIO, dropping what it takes; when the BIO refuses bytes, the
// rest stays in the buffer.
void FillBio(BIO* bio, ByteBuffer& buffer) {
  while (!buffer.empty()) {
    const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int written = BIO_write(bio, buffer.data(), length);
    if (written <= 0) return;
    buffer.drop_front(static_cast<std::size_t>(written));
  }
  // Emptied: all of the storage is room for the next reads again, which
  // then neither recentre nor grow it while they fit.
  buffer.extend_front(buffer.front_room());
  buffer.clear();
}

}  // namespace shunt::connection
