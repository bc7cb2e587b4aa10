// The bytes a TLS client stream of a TCP shard connection reads from its
// server, through the stream's incoming buffer as the shard fills it:
// handshake steps, then decryption and frame delivery (TlsHandshakeStep,
// TlsReceive, TlsRead, FillBio).
//
// Input: [flags][records]. Flags bit 0 picks the mode:
//  - raw (0): the rest of the input is the server's side of the connection,
//    handed to a fresh client session in pieces that a byte-stream pipe
//    seeded by the second byte cuts; the handshake runs as far as it gets
//    and, should it finish, the rest is decrypted and delivered.
//  - session (1): application data inside a real session. A client and an
//    in-memory server (TLS 1.3, or 1.2 with flags bit 3) finish their
//    handshake once and are kept for the next inputs while they stay in
//    step (a pair made anew offers the first pair's session for
//    resumption, which the server does not take up as things stand, so a
//    new pair costs a full handshake); each input gets a fresh plaintext
//    assembler. Records
//    [op][length][length bytes]: op % 4 == 0 writes the bytes as one
//    application record (the server cuts at 16 KiB), 1 writes them followed
//    by (op >> 2) * 2048 bytes 0xff (the body of a frame of its own, or a
//    prefix of a frame larger than any finite limit, which ends delivery at
//    once; 144 KiB of fill for an input at most), 2 is a control
//    ((op >> 2) % 4: close_notify, a key update, the bytes as raw
//    ciphertext, a flipped ciphertext byte), 3 delivers the ciphertext
//    written so far to the client in pieces of byte + 1 bytes, one per
//    record byte, decrypting after each. What remains is delivered whole
//    at the end. Unless the ciphertext was tampered with, the frames
//    delivered and the delivery error must be those of the plaintext read
//    as one buffer.
// Flags bits 1-2 pick the maximum message size.
//
// Set-up once per process: the contexts (a self-signed P-256 certificate
// that the client trusts), one unconnected socket under the client stream,
// which no one polls, and the session pairs until one falls out of step.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/instances.h"
#include "net/modular/connection/tcp_stream.h"
#include "net/modular/connection/tcp_tls.h"
#include "support/byte_stream_pipe.h"
#include "support/self_signed.h"

namespace {

using namespace shunt::connection;

struct Shared {
  InternalMetrics metrics;
  shunt::UniqueSslCtx client_context;
  shunt::UniqueSslCtx server_context;
  usl::UniquePtr<TcpStream> stream;
};

Shared& Setup() {
  static Shared* const shared = [] {
    auto* made = new Shared;
    const auto& credentials = test_support::SelfSigned();
    made->client_context = std::move(CreateClientTlsContext(credentials.certificate).Value());
    made->server_context =
        std::move(CreateServerTlsContext(credentials.certificate, credentials.key).Value());
    auto socket = shunt::netcore::TcpSocket::Create(shunt::netcore::AddressFamily::IPv4);
    made->stream = usl::MakeUnique<TcpStream>(std::move(socket).Value(), made->metrics);
    return made;
  }();
  return *shared;
}

// A client slot over the shared stream and a fresh session.
void ResetClient(TcpStreamSlot& slot, Shared& shared) {
  slot.stream = shared.stream.get();
  slot.stream->Incoming().clear();
  slot.stream->OutgoingBuffer().clear();
  slot.tls = std::move(CreateTlsSessions(shared.client_context.get(), false, 1).Value()[0]);
  if (!slot.tls_mutex) slot.tls_mutex = usl::MakeUnique<std::mutex>();
  slot.plaintext.emplace();
}

void Append(ByteBuffer& to, const std::uint8_t* data, std::size_t size) {
  to.append(data, data + size);
}

void DrainServer(SSL* server, std::vector<std::uint8_t>& out) {
  BIO* bio = SSL_get_wbio(server);
  std::uint8_t chunk[16384];
  for (int read; (read = BIO_read(bio, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + read);
}

// A client and an in-memory server that finished their handshake.
struct SessionPair {
  TcpStreamSlot client;
  shunt::UniqueSsl server;
  bool in_step = false;
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> resumable{nullptr, &SSL_SESSION_free};

  bool Make(Shared& shared, bool tls12) {
    ResetClient(client, shared);
    server = std::move(CreateTlsSessions(shared.server_context.get(), true, 1).Value()[0]);
    if (tls12) SSL_set_max_proto_version(server.get(), TLS1_2_VERSION);
    // After the first pair, a pair offers the first one's session.
    if (resumable) SSL_set_session(client.tls.get(), resumable.get());
    std::vector<std::uint8_t> bytes;
    for (int round = 0; round < 20; ++round) {
      auto step = TlsHandshakeStep(*client.stream, client.tls.get());
      if (!step) return false;
      ByteBuffer& out = client.stream->OutgoingBuffer();
      if (!out.empty()) {
        BIO_write(SSL_get_rbio(server.get()), out.data(), static_cast<int>(out.size()));
        out.clear();
      }
      const int done = SSL_do_handshake(server.get());
      if (done <= 0) {
        const int error = SSL_get_error(server.get(), done);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      }
      bytes.clear();
      DrainServer(server.get(), bytes);
      Append(client.stream->Incoming(), bytes.data(), bytes.size());
      if (step.Value() && done == 1 && bytes.empty()) {
        if (!resumable) {
          // Takes in the tickets that followed the handshake.
          std::uint8_t none[1];
          (void)SSL_read(client.tls.get(), none, 1);
          ERR_clear_error();
          resumable.reset(SSL_get1_session(client.tls.get()));
        }
        in_step = true;
        return true;
      }
    }
    return false;
  }
};

// The frames delivered, as a count and a hash of their lengths and bytes:
// cheaper than copies when an input makes many.
struct FrameLog {
  std::size_t count = 0;
  std::uint64_t hash = 14695981039346656037u;

  void Add(const unsigned char* bytes, std::size_t size) {
    ++count;
    Mix(size);
    for (std::size_t i = 0; i < size; ++i) Mix(bytes[i]);
  }
  void Mix(std::uint64_t value) { hash = (hash ^ value) * 1099511628211u; }
  bool operator==(const FrameLog&) const = default;
};

struct Delivery {
  FrameLog frames;
  std::optional<std::string> error;  // of delivery
  bool ended = false;                // decryption failed or delivery did
};

// Hands the piece to the client and decrypts and delivers what it can.
void Deliver(TcpStreamSlot& slot, const std::uint8_t* data, std::size_t size,
             std::uint64_t limit, InternalMetrics& metrics, Delivery& delivery) {
  if (delivery.ended) return;
  Append(slot.stream->Incoming(), data, size);
  TlsReceived received = TlsReceive(slot, limit, metrics, [&](ByteBuffer& payload) {
    delivery.frames.Add(payload.data(), payload.size());
    ByteBuffer taken(std::move(payload));
  });
  if (!received.delivered) {
    delivery.error = std::string(received.delivered.Error().message);
    delivery.ended = true;
  }
  if (!received.decrypted) delivery.ended = true;
}

void RunRaw(const std::uint8_t* data, std::size_t size, std::uint64_t limit, Shared& shared) {
  static TcpStreamSlot slot;
  ResetClient(slot, shared);
  if (size == 0) return;
  ByteStreamPipe pipe(data[0]);
  pipe.Write(ByteStreamPipe::kA, std::span<const std::uint8_t>(data + 1, size - 1));
  bool established = false;
  Delivery delivery;
  while (pipe.Pending(ByteStreamPipe::kB) != 0 && !delivery.ended) {
    const std::vector<std::uint8_t> piece = pipe.Read(ByteStreamPipe::kB);
    if (established) {
      Deliver(slot, piece.data(), piece.size(), limit, shared.metrics, delivery);
      continue;
    }
    Append(slot.stream->Incoming(), piece.data(), piece.size());
    auto step = TlsHandshakeStep(*slot.stream, slot.tls.get());
    slot.stream->OutgoingBuffer().clear();
    if (!step) return;
    established = step.Value();
    if (established) Deliver(slot, nullptr, 0, limit, shared.metrics, delivery);
  }
}

// The fill bytes of one input, at most: enough for two frames of their own
// under the largest finite limit; the cost of an input grows with its bytes.
constexpr std::size_t kFillBudget = 144 * 1024;

void RunSession(std::uint8_t flags, const std::uint8_t* data, std::size_t size,
                std::uint64_t limit, Shared& shared) {
  static SessionPair pairs[2];
  SessionPair& pair = pairs[(flags >> 3) & 1];
  if (!pair.in_step && !pair.Make(shared, ((flags >> 3) & 1) != 0)) std::abort();
  TcpStreamSlot& client = pair.client;
  SSL* server = pair.server.get();
  client.plaintext.emplace();

  // Kept across inputs, so that an input allocates little.
  static std::vector<std::uint8_t> plaintext;   // written by the server, in order
  static std::vector<std::uint8_t> ciphertext;  // written, not yet delivered
  static std::vector<std::uint8_t> filled;
  plaintext.clear();
  ciphertext.clear();
  std::size_t fill_left = kFillBudget;
  bool tampered = false, closed = false;
  Delivery delivery;
  const auto write = [&](const std::uint8_t* bytes, std::size_t count) {
    if (count == 0 || closed) return;
    if (SSL_write(server, bytes, static_cast<int>(count)) != static_cast<int>(count)) std::abort();
    plaintext.insert(plaintext.end(), bytes, bytes + count);
    DrainServer(server, ciphertext);
  };
  std::size_t at = 0;
  while (at + 2 <= size && !delivery.ended) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* bytes = data + at + 2;
    at += 2 + length;
    switch (op % 4) {
      case 0:
        write(bytes, length);
        break;
      case 1: {
        const std::size_t fill =
            std::min<std::size_t>(static_cast<std::size_t>(op >> 2) * 2048, fill_left);
        fill_left -= fill;
        filled.assign(bytes, bytes + length);
        filled.resize(length + fill, 0xff);
        write(filled.data(), filled.size());
        break;
      }
      case 2:
        switch ((op >> 2) % 4) {
          case 0:
            if (!closed) {
              (void)SSL_shutdown(server);
              DrainServer(server, ciphertext);
              closed = true;
            }
            break;
          case 1:
            if (!closed && SSL_version(server) == TLS1_3_VERSION &&
                SSL_key_update(server, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
              (void)SSL_do_handshake(server);
              DrainServer(server, ciphertext);
            }
            break;
          case 2:
            ciphertext.insert(ciphertext.end(), bytes, bytes + length);
            tampered = true;
            break;
          default:
            if (!ciphertext.empty() && length != 0) {
              ciphertext[(std::size_t{bytes[0]} << 8 | (length > 1 ? bytes[1] : 0)) %
                         ciphertext.size()] ^= 0x5a;
              tampered = true;
            }
            break;
        }
        break;
      default: {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < length && offset < ciphertext.size(); ++i) {
          const std::size_t piece = std::min<std::size_t>(bytes[i] + 1u, ciphertext.size() - offset);
          Deliver(client, ciphertext.data() + offset, piece, limit, shared.metrics, delivery);
          offset += piece;
        }
        ciphertext.erase(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(offset));
        break;
      }
    }
  }
  if (!delivery.ended) {
    Deliver(client, ciphertext.data(), ciphertext.size(), limit, shared.metrics, delivery);
    ciphertext.clear();
  }
  // The pair stays for the next input only while both sides are where a
  // fresh pair would be: everything delivered and taken, nothing failed.
  pair.in_step = !delivery.ended && !tampered && !closed && ciphertext.empty() &&
                 client.stream->Incoming().empty() &&
                 BIO_ctrl_pending(SSL_get_rbio(client.tls.get())) == 0 &&
                 SSL_pending(client.tls.get()) == 0;
  if (!pair.in_step) client.stream->Incoming().clear();

  if (tampered) return;
  // What the client delivered is what the plaintext holds as one buffer.
  static ByteBuffer whole;
  whole.clear();
  whole.append(plaintext.begin(), plaintext.end());
  FrameLog frames;
  std::optional<std::string> error;
  auto result = DeliverFrames(whole, limit, shared.metrics, [&](ByteSpan payload) {
    frames.Add(payload.data(), payload.size());
  });
  if (!result) error = std::string(result.Error().message);
  if (frames != delivery.frames || error != delivery.error) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Shared& shared = Setup();
  const std::uint64_t limits[] = {kUnlimitedMessageSize, 10, 300, 70000};
  const std::uint64_t limit = limits[(data[0] >> 1) % 4];
  if ((data[0] & 1) == 0) {
    RunRaw(data + 1, size - 1, limit, shared);
  } else {
    RunSession(data[0], data + 1, size - 1, limit, shared);
  }
  return 0;
}
