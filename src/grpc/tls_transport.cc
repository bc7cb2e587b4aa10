/*
 * Implements the TLS byte transport. One TlsTransport state, shared by the callbacks
 * MakeTlsTransport returns, holds a non-blocking TCP socket and an OpenSSL client whose input and
 * output are memory BIOs. Connect opens TCP, makes or reuses the SSL context, configures a fresh
 * SSL object and runs the handshake, all against one deadline. Read moves ciphertext from the
 * socket into the input BIO (FillFromSocket) and then decrypts it (ReadDecrypted). Write encrypts
 * into the output BIO and pushes that to the socket (FlushToSocket). Read and Write work on the
 * socket and SSL object that Connect set up.
 */
#include "grpc/tls_transport.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "net/core/selector.h"
#include "net/datagram/openssl_setup.h"

namespace ngrpc {

namespace netcore = shunt::netcore;

namespace {

// Size of each staging array. One socket receive, or one drain of the output BIO, moves at most
// this many bytes.
constexpr std::size_t kStagingBytes = 4096;
// The most ciphertext the input BIO holds: two of the largest records. A
// read takes no more from the socket, so a peer that keeps sending grows
// neither memory nor the time one read takes.
constexpr std::size_t kLargestRecordBytes = 5 + 16384 + 2048;
// 2 * (5 + 16384 + 2048) = 42874 bytes.
constexpr std::size_t kMaxBufferedCiphertext = 2 * kLargestRecordBytes;
// The largest int. SSL_read and SSL_write take int lengths, so larger requests are cut to this.
constexpr std::uint64_t kMaxSslCall = 2147483647;
constexpr std::uint64_t kHandshakeWaitStepMs = 100;
// The longest single wait for a socket that will not take more bytes. Each stall gets its own
// wait, so one write can take longer than this in total.
constexpr std::uint64_t kWriteStallMs = 5000;

Error NetError(const netcore::NetError& error, std::string_view context) {
  return TransportError(error, NetcoreErrorToErrorCode(error.code), context);
}

Error Failed(std::string_view message) { return Error(ErrorCode::TRANSPORT_FAILED, usl::string(message)); }

// "prefix" followed by OpenSSL's text for the value `code`.
Error FailedWithSslText(std::string_view prefix, unsigned long code) {
  // ERR_error_string_n always NUL-terminates and truncates longer texts, so the fixed buffer is
  // enough.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  usl::string message(prefix);
  message.append(text);
  return Error(ErrorCode::TRANSPORT_FAILED, std::move(message));
}

// "prefix" followed by why the handshake failed: the certificate
// verification result when verification failed, else the first entry of
// OpenSSL's error queue, else the name of SSL_get_error's value.
Error HandshakeFailure(std::string_view prefix, SSL* ssl, int ssl_error) {
  usl::string message(prefix);
  // A failed chain or hostname check is reported as the verification reason. A bare protocol error
  // would say less.
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    message.append(X509_verify_cert_error_string(verified));
  } else if (const unsigned long queued = ERR_peek_error(); queued != 0) {
    char text[256];
    ERR_error_string_n(queued, text, sizeof text);
    message.append(text);
  } else {
    switch (ssl_error) {
      case SSL_ERROR_SSL: message.append("SSL_ERROR_SSL"); break;
      case SSL_ERROR_SYSCALL: message.append("SSL_ERROR_SYSCALL"); break;
      case SSL_ERROR_ZERO_RETURN: message.append("SSL_ERROR_ZERO_RETURN"); break;
      default: message.append("SSL error ").append(std::to_string(ssl_error)); break;
    }
  }
  return Error(ErrorCode::TRANSPORT_FAILED, std::move(message));
}

// Returned when OpenSSL needs to write during a read, or to read during a write. Those cases arise
// when the peer starts a renegotiation.
constexpr std::string_view kRenegotiation = "peer tried to re-negotiate protocol which is currently unsupported";

// With the default options, minimum 0 and maximum 1, this gives the range TLS 1.2 to TLS 1.3.
int ProtocolVersion(std::uint32_t encoded) { return encoded == 0 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// The client context for `options`: the protocol versions, peer
// verification and the trusted roots. Made by a transport's first connect
// and shared by the SSL objects of its later ones.
GrpcResult<shunt::UniqueSslCtx> MakeContext(const TlsOptions& options) {
  shunt::InitOpenSsl();
  shunt::OpenSslResult<shunt::UniqueSslCtx> made_context = shunt::CreateSslContext(TLS_client_method());
  if (!made_context)
    return TransportError(made_context.Error(), ErrorCode::TRANSPORT_FAILED, "failed to create SSL context");
  SSL_CTX* context = made_context.Value().get();
  if (SSL_CTX_set_min_proto_version(context, ProtocolVersion(options.minimum_version)) != 1)
    return Failed("failed to set minimum TLS protocol version");
  if (SSL_CTX_set_max_proto_version(context, ProtocolVersion(options.maximum_version)) != 1)
    return Failed("failed to set maximum TLS protocol version");
  // Lets OpenSSL free its record buffers while a connection is idle.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // With no verify callback, the handshake fails whenever the chain or the host check set in
  // ConfigureSsl does not verify.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // One PEM that cannot be read or added fails the whole context. An empty list adds no roots
  // here.
  for (const usl::string& pem : options.root_certificates) {
    shunt::OpenSslResult<shunt::UniqueX509> certificate = shunt::ReadX509Certificate(pem);
    if (!certificate) return Failed(certificate.Error().message);
    shunt::OpenSslStatus added = shunt::AddTrustedCertificate(context, certificate.Value().get());
    if (!added) return Failed(added.Error().message);
  }

  return std::move(made_context).Value();
}

// The state every function of one TLS bundle shares. Members go in reverse:
// the staging buffers, then the SSL object (with its BIOs), then the socket,
// then the context.
class TlsTransport {
 public:
  GrpcResult<> Connect(const usl::string& host, std::uint16_t port, const ByteVectorList& alpn,
                       const TlsOptions& options, std::uint64_t connect_timeout_ms);
  GrpcResult<std::uint64_t> Read(std::uint8_t* buffer, std::uint64_t capacity);
  GrpcResult<std::uint64_t> Write(const std::uint8_t* data, std::uint64_t length);
  GrpcResult<> Shutdown();

 private:
  GrpcResult<> ConfigureSsl(const usl::string& host, const ByteVectorList& alpn,
                            const TlsOptions& options);
  GrpcResult<> Handshake(const Deadline& deadline);
  GrpcResult<> FillFromSocket(std::uint64_t wait_ms);
  GrpcResult<std::uint64_t> ReadDecrypted(std::uint8_t* buffer, std::uint64_t n);
  GrpcResult<> WriteEncrypted(const std::uint8_t* data, int n);
  GrpcResult<> FlushToSocket();
  // The number of ready entries (0 or 1) after waiting for the socket.
  netcore::NetResult<std::size_t> WaitFor(std::uint8_t wanted, std::uint64_t wait_ms) {
    netcore::SelectorEntry entry;
    entry.tcp_socket = &*socket_;
    entry.wanted = wanted;
    return netcore::Select(std::span(&entry, 1), wait_ms);
  }

  shunt::UniqueSslCtx context_;  // made by the first connect, then kept
  std::optional<netcore::TcpSocket> socket_;
  shunt::UniqueSsl ssl_;
  // The socket's closure, once a receive met it: reported only when nothing
  // the peer sent before it is left to decrypt.
  std::optional<usl::string> peer_closed_;
  std::array<std::uint8_t, kStagingBytes> read_buffer_;
  std::array<std::uint8_t, kStagingBytes> write_buffer_;
};

GrpcResult<> TlsTransport::Connect(const usl::string& host, std::uint16_t port,
                                   const ByteVectorList& alpn, const TlsOptions& options,
                                   std::uint64_t connect_timeout_ms) {
  // A single deadline covers resolution, TCP connect and the handshake, so later steps get
  // whatever time is left.
  const Deadline deadline(connect_timeout_ms);
  GrpcResult<netcore::TcpSocket> socket = ConnectTcpSocket(host, port, deadline);
  if (!socket) return std::move(socket).Error();
  socket_.emplace(std::move(socket).Value());
  // Forgets a closure seen on an earlier connection, so a reconnect does not report it.
  peer_closed_.reset();
  if (GrpcResult<> configured = ConfigureSsl(host, alpn, options); !configured) return configured;
  return Handshake(deadline);
}

GrpcResult<> TlsTransport::ConfigureSsl(const usl::string& host, const ByteVectorList& alpn,
                                        const TlsOptions& options) {
  // The context is built from the options of the first successful build and then reused by every
  // later connect.
  if (!context_) {
    GrpcResult<shunt::UniqueSslCtx> made = MakeContext(options);
    if (!made) return std::move(made).Error();
    context_ = std::move(made).Value();
  }
  ByteVector wire;
  for (const ByteVector& protocol : alpn) {
    // Builds the ALPN wire format: each protocol as a length byte followed by its bytes. For
    // example, {"h2"} becomes 0x02 'h' '2'. Protocols of 0 bytes or more than 255 bytes cannot be
    // encoded.
    if (protocol.empty() || protocol.size() > 255) return Failed("failed to set ALPN protocols");
    wire.push_back(static_cast<std::uint8_t>(protocol.size()));
    wire.insert(wire.end(), protocol.begin(), protocol.end());
  }

  shunt::OpenSslResult<shunt::UniqueSsl> made_ssl = shunt::CreateSsl(context_.get());
  if (!made_ssl) return TransportError(made_ssl.Error(), ErrorCode::TRANSPORT_FAILED, "failed to create SSL");
  // Replacing ssl_ frees the SSL object of any earlier connection, together with its BIOs.
  ssl_ = std::move(made_ssl).Value();
  SSL* ssl = ssl_.get();
  // SSL_set_alpn_protos returns 0 on success, unlike the calls around it.
  if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size())) != 0)
    return Failed("failed to set ALPN protocols");
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Failed("failed to set hostname for SNI");
  // Sets the host check that verification applies: the certificate must name `host`, and a
  // wildcard only matches a whole label.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Failed("failed to set expected hostname for validation");

  shunt::OpenSslResult<shunt::UniqueBio> input = shunt::CreateBio(BIO_s_mem());
  if (!input)
    return TransportError(input.Error(), ErrorCode::TRANSPORT_FAILED, "failed to create input BIO buffer");
  // An empty input BIO then reads as "retry" instead of end of file. SSL reports WANT_READ and
  // does not take an empty buffer as the peer closing.
  BIO_set_mem_eof_return(input.Value().get(), -1);
  shunt::OpenSslResult<shunt::UniqueBio> output = shunt::CreateBio(BIO_s_mem());
  if (!output)
    return TransportError(output.Error(), ErrorCode::TRANSPORT_FAILED, "failed to create output BIO buffer");
  // SSL_set_bio takes ownership of both BIOs, hence the releases.
  SSL_set_bio(ssl, input.Value().release(), output.Value().release());
  SSL_set_connect_state(ssl);
  return {};
}

GrpcResult<> TlsTransport::Handshake(const Deadline& deadline) {
  SSL* ssl = ssl_.get();
  for (;;) {
    // Clearing the error queue before each SSL call makes SSL_get_error and HandshakeFailure see
    // only this call's errors.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    if (rc > 0) {
      if (SSL_is_init_finished(ssl)) return {};
      continue;
    }
    // 0 means the handshake was shut down by the protocol. Waiting would not help.
    if (rc == 0) return HandshakeFailure("TLS handshake failed: ", ssl, SSL_get_error(ssl, rc));
    const int e = SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return HandshakeFailure("TLS handshake failed at the protocol or connection level: ", ssl, e);
    // The output BIO is flushed first, so the peer gets our handshake bytes, such as the
    // ClientHello, before we wait for its answer.
    if (GrpcResult<> flushed = FlushToSocket(); !flushed) return flushed;
    // Whatever the peer sent before closing has been through the step above.
    if (peer_closed_) return Error(ErrorCode::TRANSPORT_CLOSED, *peer_closed_);
    const std::uint64_t remaining = deadline.RemainingMs();
    // Waits at most 100 ms at a time. For example, with 40 ms left it waits 40 ms. With 0 left it
    // makes a single non-blocking receive, and the expiry check below then ends the loop.
    if (GrpcResult<> filled = FillFromSocket(remaining < kHandshakeWaitStepMs ? remaining : kHandshakeWaitStepMs);
        !filled) {
      return filled;
    }
    if (deadline.HasExpired()) return Error(ErrorCode::TRANSPORT_TIMED_OUT, "timed out during TLS handshake");
    if (SSL_is_init_finished(ssl)) return {};
  }
}

GrpcResult<std::uint64_t> TlsTransport::Read(std::uint8_t* buffer, std::uint64_t capacity) {
  // Never waits: 0 makes FillFromSocket skip the select.
  if (GrpcResult<> filled = FillFromSocket(0); !filled) return std::move(filled).Error();
  GrpcResult<std::uint64_t> read = ReadDecrypted(buffer, capacity < kMaxSslCall ? capacity : kMaxSslCall);
  // The closure is reported only after every decryptable byte has been handed over, that is, when
  // a read yields nothing.
  if (read && read.Value() == 0 && peer_closed_) return Error(ErrorCode::TRANSPORT_CLOSED, *peer_closed_);
  return read;
}

GrpcResult<> TlsTransport::FillFromSocket(std::uint64_t wait_ms) {
  // After a closure, nothing more is taken from the socket. What the BIO already holds is still
  // decrypted.
  if (peer_closed_) return {};
  BIO* input = SSL_get_rbio(ssl_.get());
  // A full input BIO is left as it is until reads drain it.
  if (BIO_ctrl_pending(input) >= kMaxBufferedCiphertext) return {};
  if (wait_ms != 0) {
    netcore::NetResult<std::size_t> ready = WaitFor(netcore::SelectFlag::Readable, wait_ms);
    if (!ready) return NetError(ready.Error(), "socket select failed");
    if (ready.Value() == 0) return {};
  }
  // Stops at the cap. For example, with 40000 bytes buffered, one receive asks for at most 2874
  // bytes. Otherwise it stops when the socket would block.
  for (std::size_t buffered = BIO_ctrl_pending(input); buffered < kMaxBufferedCiphertext;) {
    const std::size_t room = kMaxBufferedCiphertext - buffered;
    netcore::NetResult<std::size_t> received =
        socket_->Receive(std::span(read_buffer_.data(), room < read_buffer_.size() ? room : read_buffer_.size()));
    if (!received) {
      const netcore::NetError& error = received.Error();
      if (error.code == netcore::ErrorCode::WOULD_BLOCK) return {};
      if (error.code == netcore::ErrorCode::CONNECTION_CLOSED) {
        // The closure is kept and success returned, so bytes buffered before the close are still
        // decrypted first.
        peer_closed_.emplace(error.message);
        return {};
      }
      return NetError(error, "socket read failed");
    }
    const int size = static_cast<int>(received.Value());
    const int written = BIO_write(input, read_buffer_.data(), size);
    // A memory BIO is expected to take every byte. Any shortfall fails the read.
    if (written < 1 || written != size)
      return FailedWithSslText("data decryption failed: ", SSL_get_error(ssl_.get(), written));
    buffered += static_cast<std::size_t>(size);
  }
  return {};
}

GrpcResult<std::uint64_t> TlsTransport::ReadDecrypted(std::uint8_t* buffer, std::uint64_t n) {
  SSL* ssl = ssl_.get();
  std::uint64_t total = 0;
  while (total < n) {
    ERR_clear_error();
    // Loops because one SSL_read returns at most one record's plaintext. It keeps going until `n`
    // bytes are filled or the input runs dry.
    const int r = SSL_read(ssl, buffer + total, static_cast<int>(n - total));
    if (r > 0) {
      total += static_cast<std::uint64_t>(r);
      continue;
    }
    // What was decrypted before the peer's close_notify is handed over
    // first; the next read reports the closure.
    const int e = r == 0 ? SSL_ERROR_ZERO_RETURN : SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      if (total > 0) break;
      return Error(ErrorCode::TRANSPORT_CLOSED, "SSL shutdown occurred");
    }
    // WANT_READ means the input BIO holds no complete record. What was gathered so far, possibly 0
    // bytes, is returned.
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_WANT_WRITE) return Failed(kRenegotiation);
    return FailedWithSslText("data decryption failed: ", e);
  }
  return total;
}

GrpcResult<std::uint64_t> TlsTransport::Write(const std::uint8_t* data, std::uint64_t length) {
  // Large writes are cut to kMaxSslCall. The caller learns this from the returned count and writes
  // the rest later.
  const std::uint64_t n = length < kMaxSslCall ? length : kMaxSslCall;
  // All of `n` is encrypted before any of it is sent. A write therefore either reports the whole
  // chunk or fails, and never reports would-block.
  if (GrpcResult<> written = WriteEncrypted(data, static_cast<int>(n)); !written) return std::move(written).Error();
  if (GrpcResult<> flushed = FlushToSocket(); !flushed) return std::move(flushed).Error();
  return n;
}

GrpcResult<> TlsTransport::WriteEncrypted(const std::uint8_t* data, int n) {
  ERR_clear_error();
  const int r = SSL_write(ssl_.get(), data, n);
  // Only a complete write counts as success. Any shorter result is handled as an error.
  if (r > 0 && r == n) return {};
  const int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ) return Failed(kRenegotiation);
  return FailedWithSslText("data encryption failed: ", e);
}

GrpcResult<> TlsTransport::FlushToSocket() {
  BIO* output = SSL_get_wbio(ssl_.get());
  for (;;) {
    // Drains the output BIO in staging-sized pieces. An empty memory BIO reads as a retry, which
    // ends the flush with success.
    const int k = BIO_read(output, write_buffer_.data(), static_cast<int>(write_buffer_.size()));
    if (k <= 0) {
      if (BIO_should_retry(output)) return {};
      return Failed("failed to read from SSL write buffer");
    }
    std::span<const std::uint8_t> pending(write_buffer_.data(), static_cast<std::size_t>(k));
    while (!pending.empty()) {
      netcore::NetResult<std::size_t> sent = socket_->Send(pending);
      if (sent) {
        // Sends can be partial. The rest of the piece is retried, and a would-block waits up to
        // kWriteStallMs for the socket to become writable.
        pending = pending.subspan(sent.Value());
        continue;
      }
      if (sent.Error().code != netcore::ErrorCode::WOULD_BLOCK) return NetError(sent.Error(), "socket write failed");
      netcore::NetResult<std::size_t> ready = WaitFor(netcore::SelectFlag::Writable, kWriteStallMs);
      if (!ready) return NetError(ready.Error(), "socket select failed");
      if (ready.Value() == 0) return Error(ErrorCode::TRANSPORT_TIMED_OUT, "socket select timed out");
    }
  }
}

GrpcResult<> TlsTransport::Shutdown() {
  // close_notify is sent only on a finished handshake. Either way the socket is shut down when
  // there is one, and with no socket this returns success.
  if (ssl_ && SSL_is_init_finished(ssl_.get())) {
    // The first SSL_shutdown queues close_notify; the bound only guards
    // against a library that never marks it sent.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SSL_shutdown(ssl_.get());
      if (GrpcResult<> flushed = FlushToSocket(); !flushed) return flushed;
      if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) break;
    }
  }
  if (socket_) {
    netcore::NetResult<> result = socket_->Shutdown(netcore::ShutdownType::Both);
    if (!result) return NetError(result.Error(), "socket shutdown failed");
  }
  return {};
}

}  // namespace

TransportCallbacks MakeTlsTransport(const TlsOptions& options, std::uint64_t connect_timeout_ms) {
  // Every callback captures the same shared state, so it lives as long as any copy of the
  // callbacks. The options are copied into the connect callback.
  std::shared_ptr<TlsTransport> state = usl::MakeShared<TlsTransport>();
  TransportCallbacks callbacks;
  callbacks.connect = [state, options, connect_timeout_ms](const usl::string& host, std::uint16_t port,
                                                           const ByteVectorList& alpn) {
    return state->Connect(host, port, alpn, options, connect_timeout_ms);
  };
  callbacks.shutdown = [state] { return state->Shutdown(); };
  callbacks.scheme = [] { return usl::string("https"); };
  callbacks.write = [state](const std::uint8_t* data, std::uint64_t length) { return state->Write(data, length); };
  callbacks.read = [state](std::uint8_t* buffer, std::uint64_t capacity) { return state->Read(buffer, capacity); };
  return callbacks;
}

}  // namespace ngrpc
