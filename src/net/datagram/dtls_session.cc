#include "net/datagram/dtls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/datagram/session.h"
#include "net/datagram/session_cookie.h"

namespace shunt::datagram {
namespace {

constexpr int kBioTypeSourceSink = BIO_TYPE_SOURCE_SINK;
constexpr char kSessionIdContext[] = "SHuNT";
constexpr std::size_t kRecordHeaderSize = 13;  // type, version, epoch, sequence, length
constexpr std::size_t kPoly1305TagSize = 16;

ErrorT<ErrorCode> TransportError(std::string_view message) {
  return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, message);
}

// The OpenSSL text of an OpenSSL-helper failure under a context.
template <class T>
ErrorT<ErrorCode> TransportError(std::string_view context, const OpenSslResult<T>& failed) {
  return failed.ErrorWithContext(ErrorCode::TRANSPORT, context);
}

SharedSslCtx Share(UniqueSslCtx context) {
  return SharedSslCtx(context.release(), openssl_detail::SslCtxFree{}, usl::allocator<SSL_CTX>{});
}

DatagramMemoryBioState* StateOf(BIO* bio) {
  return bio == nullptr ? nullptr : static_cast<DatagramMemoryBioState*>(BIO_get_data(bio));
}

int ClampToInt(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// A buffer of `length` bytes for SSL_read to write into: the storage of a
// datagram already read when it is large enough, else a new one.
DatagramBuffer ReadBuffer(DatagramMemoryBioState& state, std::size_t length) {
  DatagramBuffer buffer = state.spare.capacity() - state.spare.front_room() >= length
                              ? DatagramBuffer(std::move(state.spare))
                              : DatagramBuffer::with_capacity(length, 0);
  buffer.clear();
  buffer.extend_back(length);
  return buffer;
}

// The method lives from its first use to process exit.
struct BioMethodHolder {
  BIO_METHOD* method;
  BioMethodHolder() {
    InitOpenSsl();
    method = BIO_meth_new(kBioTypeSourceSink, "datagram_memory");
    if (method != nullptr) {
      BIO_meth_set_write(method, &DatagramMemoryBio::Write);
      BIO_meth_set_read(method, &DatagramMemoryBio::Read);
      BIO_meth_set_ctrl(method, &DatagramMemoryBio::Ctrl);
      BIO_meth_set_create(method, &DatagramMemoryBio::Create);
      BIO_meth_set_destroy(method, &DatagramMemoryBio::Destroy);
    }
  }
  ~BioMethodHolder() { BIO_meth_free(method); }
};

// Errors that another session (or another user of OpenSSL) left on this
// thread must not pass for the outcome of a session's own call, which
// SSL_get_error reads from the thread's error queue. A call that succeeds or
// only wants more data adds nothing to the queue, and every failure below is
// cleared where it is handled.
//
// Before a call of a session still in its handshake: empties the queue when
// something is left in it, one look per operation.
void ClearStaleErrors() {
  if (ERR_peek_error() != 0) [[unlikely]]
    ERR_clear_error();
}

// After a call of a session that was established before it, which returned
// `result` below 1: such calls are not preceded by a look at the queue, as
// they rarely fail. OpenSSL takes a connection out of its established state
// whenever it fails it, and adds nothing to the queue for a failure that
// leaves it established (a record it discarded, nothing to read, an empty
// write): what the queue holds then was there before the call, and goes.
int EstablishedCallError(SSL* ssl, int result) {
  if (SSL_is_init_finished(ssl) == 1 && ERR_peek_error() != 0) [[unlikely]]
    ERR_clear_error();
  return SSL_get_error(ssl, result);
}

// The failure of a session whose OpenSSL connection failed fatally, with
// OpenSSL's reason when it left one. A session established before the call
// did not empty the queue first, so what other code left may lie under the
// call's own error: the newest entry is the call's.
ErrorT<ErrorCode> SessionFailure(bool established_before) {
  usl::string message = "DTLS session failed";
  const unsigned long error = established_before ? ERR_peek_last_error() : ERR_peek_error();
  if (const char* reason = ERR_reason_error_string(error)) {
    message.append(": ").append(reason);
  }
  ERR_clear_error();
  return TransportError(message);
}

// The body length of the record at `at` (its header complete), and whether
// it is of epoch 0, the only one sent in the clear.
struct RecordHeader {
  std::size_t length;
  bool epoch_zero;
};
RecordHeader ReadRecordHeader(const unsigned char* at) {
  return {std::size_t{at[11]} << 8 | at[12], at[3] == 0 && at[4] == 0};
}
bool TooShortForTheTag(const RecordHeader& record) {
  return !record.epoch_zero && record.length < kPoly1305TagSize;
}

// Removes the records too short for the tag from `offset` on (where the
// first one starts).
[[gnu::cold, gnu::noinline]] void RemoveRecords(DatagramBuffer& datagram, std::size_t offset) {
  unsigned char* bytes = datagram.data();
  std::size_t kept = offset;
  while (offset + kRecordHeaderSize <= datagram.size()) {
    const RecordHeader header = ReadRecordHeader(bytes + offset);
    const std::size_t record = kRecordHeaderSize + header.length;
    if (record > datagram.size() - offset) break;
    if (!TooShortForTheTag(header)) {
      std::memmove(bytes + kept, bytes + offset, record);
      kept += record;
    }
    offset += record;
  }
  // A truncated last record stays; OpenSSL discards it.
  std::memmove(bytes + kept, bytes + offset, datagram.size() - offset);
  datagram.drop_back(offset - kept);
}

}  // namespace

void DropRecordsShorterThanTheTag(DatagramBuffer& datagram) {
  for (std::size_t offset = 0; offset + kRecordHeaderSize <= datagram.size();) {
    const RecordHeader header = ReadRecordHeader(datagram.data() + offset);
    if (TooShortForTheTag(header)) [[unlikely]] {
      RemoveRecords(datagram, offset);
      return;
    }
    offset += kRecordHeaderSize + header.length;
  }
}

bool RecordsTileTheDatagram(const DatagramBuffer& datagram) {
  const unsigned char* bytes = datagram.data();
  const std::size_t size = datagram.size();
  std::size_t offset = 0;
  do {
    if (size - offset < kRecordHeaderSize) return false;
    const unsigned char* header = bytes + offset;
    if (header[1] != (DTLS1_2_VERSION >> 8) || header[2] != (DTLS1_2_VERSION & 0xFF)) return false;
    const RecordHeader record = ReadRecordHeader(header);
    if (TooShortForTheTag(record) || record.length > size - offset - kRecordHeaderSize) return false;
    offset += kRecordHeaderSize + record.length;
  } while (offset < size);
  return true;
}

// --- the "datagram_memory" BIO ---

int DatagramMemoryBio::Write(BIO* bio, const char* data, int length) {
  DatagramMemoryBioState* state = StateOf(bio);
  if (state == nullptr) return 0;
  BIO_clear_retry_flags(bio);
  const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
  // Made in its place in the queue: one allocation, no buffer moved.
  DatagramBuffer& datagram = state->queue.emplace_back();
  datagram.reallocate(kDtlsDatagramFrontRoom + size, kDtlsDatagramFrontRoom);
  datagram.append(data, data + size);
  return length;
}

int DatagramMemoryBio::Read(BIO* bio, char* buffer, int length) {
  DatagramMemoryBioState* state = StateOf(bio);
  if (state == nullptr) return 0;
  BIO_clear_retry_flags(bio);
  if (!state->queue.empty() && length >= 0 &&
      state->queue.front().size() <= static_cast<std::size_t>(length)) {
    const DatagramBuffer& oldest = state->queue.front();
    const int size = ClampToInt(oldest.size());
    if (size > 0) std::memcpy(buffer, oldest.data(), static_cast<std::size_t>(size));
    if (!state->peek_mode) {
      state->spare = std::move(state->queue.front());
      state->queue.pop_front();
    }
    return size;
  }
  BIO_set_retry_read(bio);
  return -1;
}

long DatagramMemoryBio::Ctrl(BIO* bio, int command, long number, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_SET_PEEK_MODE: {
      DatagramMemoryBioState* state = StateOf(bio);
      if (state != nullptr) state->peek_mode = number != 0;
      return 1;
    }
    default:
      return 0;
  }
}

int DatagramMemoryBio::Create(BIO* bio) {
  if (bio == nullptr) return 0;
  BIO_set_init(bio, 1);
  BIO_set_data(bio, usl::MakeUnique<DatagramMemoryBioState>().release());
  return 1;
}

int DatagramMemoryBio::Destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  BIO_set_init(bio, 0);
  usl::UniquePtr<DatagramMemoryBioState> state(StateOf(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

std::optional<DatagramBuffer> DatagramMemoryBio::PopFront(DatagramMemoryBioState& state) {
  if (state.queue.empty()) return std::nullopt;
  DatagramBuffer oldest = std::move(state.queue.front());
  state.queue.pop_front();
  return oldest;
}

const BIO_METHOD* GetDatagramMemoryBioMethod() {
  static BioMethodHolder holder;
  return holder.method;
}

// --- contexts ---

SslCtxResult CreateDtlsContext(const SSL_METHOD* method) {
  auto created = CreateSslContext(method);
  if (!created) return TransportError("couldn't create SSL context", created);
  SharedSslCtx context = Share(std::move(created).Value());
  SSL_CTX* raw = context.get();
  if (SSL_CTX_set_min_proto_version(raw, DTLS1_2_VERSION) != 1)
    return TransportError("couldn't set minimum DTLS version to v1.2");
  if (SSL_CTX_set_cipher_list(raw, "CHACHA20") != 1)
    return TransportError("couldn't set DTLS ciphers to ChaCha20-Poly1305");
  // No peer of these sessions renegotiates, and once established a session's
  // handshake is no longer driven: a renegotiation is refused in both roles.
  SSL_CTX_set_options(raw,
                      SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

SslCtxResult CreateDtlsServerContext(const std::optional<usl::string>& certificate,
                                     const std::optional<usl::string>& private_key) {
  auto context = CreateDtlsContext(DTLS_server_method());
  if (!context) return context;
  SSL_CTX* raw = context.Value().get();
  if (certificate) {
    auto x509 = ReadX509Certificate(*certificate);
    if (!x509) return x509.ErrorWithContext(ErrorCode::PAYLOAD, "");
    auto set = SetSslCertificate(raw, x509.Value().get());
    if (!set) return set.ErrorWithContext(ErrorCode::TRANSPORT, "");
  }
  if (private_key) {
    auto key = ReadPrivateKey(*private_key);
    if (!key) return key.ErrorWithContext(ErrorCode::PAYLOAD, "");
    auto set = SetSslPrivateKey(raw, key.Value().get());
    if (!set) return set.ErrorWithContext(ErrorCode::TRANSPORT, "");
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(raw, SSL_OP_COOKIE_EXCHANGE);
  SSL_CTX_set_cookie_generate_cb(raw, &DtlsSessionInstance::GenerateCookieCallback);
  SSL_CTX_set_cookie_verify_cb(raw, &DtlsSessionInstance::VerifyCookieCallback);
  SSL_CTX_set_session_id_context(raw, reinterpret_cast<const unsigned char*>(kSessionIdContext),
                                 sizeof(kSessionIdContext) - 1);
  return context;
}

// --- the instance ---

Result<usl::UniquePtr<DtlsSessionInstance>, ErrorCode> DtlsSessionInstance::Create(
    Session& session, SharedSslCtx context) {
  auto ssl = CreateSsl(context.get());
  if (!ssl) return TransportError("couldn't create SSL session", ssl);
  auto instance =
      usl::MakeUnique<DtlsSessionInstance>(&session, std::move(context), std::move(ssl).Value());
  SSL* raw = instance->ssl();
  if (SSL_set_ex_data(raw, 0, instance.get()) != 1)
    return TransportError("couldn't set SSL app data");
  auto read_bio = CreateBio(GetDatagramMemoryBioMethod());
  if (!read_bio) return TransportError("couldn't create datagram memory BIO", read_bio);
  auto write_bio = CreateBio(GetDatagramMemoryBioMethod());
  if (!write_bio) return TransportError("couldn't create datagram memory BIO", write_bio);
  instance->read_state_ = StateOf(read_bio.Value().get());
  instance->write_state_ = StateOf(write_bio.Value().get());
  SSL_set_bio(raw, read_bio.Value().release(), write_bio.Value().release());
  return instance;
}

DtlsSessionInstance::DtlsSessionInstance(Session* session, SharedSslCtx context,
                                         UniqueSsl ssl) noexcept
    : SessionImpl(session), context_(std::move(context)), ssl_(std::move(ssl)) {}

DtlsSessionInstance::~DtlsSessionInstance() {
  // The scratch address goes first, then the SSL object with both BIOs and
  // their queued datagrams, then this session's share of the context.
  peer_scratch_.reset();
  ssl_.reset();
}

std::size_t DtlsSessionInstance::MaxPayloadSize() {
  const std::size_t capacity = MaxDatagramSize();
  return capacity > kDtlsRecordOverhead ? capacity - kDtlsRecordOverhead : 0;
}

Result<result_detail::PlaceholderT, ErrorCode> DtlsSessionInstance::ApplyLinkMtu() {
  const std::size_t capacity = MaxDatagramSize();
  if (capacity < kDtlsMinLinkMtu) return TransportError("datagram MTU too small to establish DTLS");
  SSL_ctrl(ssl_.get(), DTLS_CTRL_SET_LINK_MTU, static_cast<long>(ClampToInt(capacity)), nullptr);
  link_mtu_ = capacity;
  return {};
}

void DtlsSessionInstance::MoveWrites() {
  auto& queue = write_state_->queue;
  for (DatagramBuffer& datagram : queue) QueueDatagram(std::move(datagram));
  queue.clear();
}

Result<bool, ErrorCode> DtlsSessionInstance::Handshake() {
  auto mtu = ApplyLinkMtu();
  if (!mtu) return std::move(mtu).Error();
  drained_ = false;  // the handshake may keep records that arrive with its messages
  ClearStaleErrors();
  const int result = SSL_do_handshake(ssl_.get());
  if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_SSL) {
    ERR_clear_error();
    return TransportError("DTLS handshake failed");
  }
  FlushWrites();
  return SSL_is_init_finished(ssl_.get()) == 1;
}

void DtlsSessionInstance::Unprotect(DatagramBuffer& datagram) {
  const bool established_before = SSL_is_init_finished(ssl_.get()) == 1;
  // A record is read whole into one buffer: one byte more than the largest
  // payload, grown by its length while a read fills it (up to that byte) and
  // the rest of the record follows.
  const std::size_t largest = std::max<std::size_t>(DtlsSessionInstance::MaxPayloadSize() + 1, 5);
  std::size_t first_length = largest;
  // One record makes up the whole datagram, and OpenSSL holds nothing that a
  // read would return before it: the first read that returns data returns
  // that record whole (growing the buffer as needed), and leaves nothing
  // behind for another.
  bool lone_record = false;
  const bool nothing_held = drained_;
  if (established_before) {
    // OpenSSL skips a header it discards by itself and reads what follows,
    // so an established session takes a datagram whole or not at all.
    if (!RecordsTileTheDatagram(datagram)) [[unlikely]]
      return;
    // A datagram of one record holds at most the record's body less the tag:
    // its first buffer is that long and two bytes more, so that a read that
    // takes the whole record ends short of the byte that makes it grow (for
    // the largest payload, one byte more than `largest`).
    const std::size_t body = ReadRecordHeader(datagram.data()).length;
    if (kRecordHeaderSize + body == datagram.size() && body >= kPoly1305TagSize) {
      first_length = std::clamp<std::size_t>(body - kPoly1305TagSize + 2, 5, largest + 1);
      lone_record = true;
    }
  } else {
    DropRecordsShorterThanTheTag(datagram);
    if (datagram.empty()) return;
  }
  read_state_->queue.push_back(std::move(datagram));
  const OSSL_HANDSHAKE_STATE state_before = SSL_get_state(ssl_.get());
  if (!established_before) ClearStaleErrors();

  if (awaiting_cookie_) {
    if (!peer_scratch_) peer_scratch_.reset(BIO_ADDR_new());
    const int listened = DTLSv1_listen(ssl_.get(), peer_scratch_.get());
    if (listened < 1) {
      // A hello without a valid cookie is answered by the hello-verify
      // request, if anything.
      ERR_clear_error();
      read_state_->queue.clear();
      FlushWrites();
      return;
    }
    MarkVerified();
    MarkDatagramAccepted();
    awaiting_cookie_ = false;
    peer_scratch_.reset();
  }

  for (std::size_t length = first_length;; length = largest) {
    DatagramBuffer payload = ReadBuffer(*read_state_, length);  // SSL_read writes what it returns
    int read = SSL_read(ssl_.get(), payload.data(), ClampToInt(length));
    if (read < 1) {
      // A fatal error (a certificate that does not verify, a fatal alert)
      // fails the session: in the handshake as a handshake failure.
      const int error = established_before ? EstablishedCallError(ssl_.get(), read)
                                           : SSL_get_error(ssl_.get(), read);
      if (error == SSL_ERROR_SSL) {
        if (established_before) {
          Fail(SessionFailure(true));
        } else {
          ERR_clear_error();
          Fail(TransportError("DTLS handshake failed"));
        }
      }
      break;
    }
    auto total = static_cast<std::size_t>(read);
    while (total >= length - 1 && length < INT_MAX) {
      length += length;
      payload.resize(length);
      if (SSL_pending(ssl_.get()) <= 0) break;
      read = SSL_read(ssl_.get(), payload.data() + total, ClampToInt(length - total));
      if (read < 1) break;
      total += static_cast<std::size_t>(read);
    }
    payload.resize(total);
    MarkDatagramAccepted();
    DeliverPayload(std::move(payload));
    // Once established, a read can only find a record in what is still
    // queued or what OpenSSL holds (the rest of a datagram of several records,
    // records kept from the handshake); when both are empty another read
    // would only come back wanting more, so the common datagram of one record
    // costs one read.
    if (established_before && read_state_->queue.empty() &&
        ((lone_record && nothing_held) || SSL_has_pending(ssl_.get()) == 0))
      break;
  }
  // Both ways out of the loop leave nothing in OpenSSL for a read to return.
  drained_ = true;
  if (SSL_get_state(ssl_.get()) != state_before) MarkDatagramAccepted();
  // What OpenSSL left unread it cannot read later either (a datagram larger
  // than its read buffer stays at the front of the queue): drop it, so that
  // it does not hold up the datagrams behind it.
  if (!read_state_->queue.empty()) [[unlikely]]
    read_state_->queue.clear();
  FlushWrites();
}

void DtlsSessionInstance::Protect(DatagramBuffer& payload) {
  // OpenSSL keeps the MTU it took from the link MTU last given, so only a
  // capacity it has not been given yet needs the call.
  if (MaxDatagramSize() != link_mtu_) (void)ApplyLinkMtu();
  const bool established_before = SSL_is_init_finished(ssl_.get()) == 1;
  if (!established_before) [[unlikely]]
    ClearStaleErrors();
  const int written = SSL_write(ssl_.get(), payload.data(), ClampToInt(payload.size()));
  if (written < 1) [[unlikely]] {
    const int error = established_before ? EstablishedCallError(ssl_.get(), written)
                                         : SSL_get_error(ssl_.get(), written);
    if (error == SSL_ERROR_SSL) {
      Fail(SessionFailure(established_before));
      return;
    }
  }
  FlushWrites();
}

int DtlsSessionInstance::GenerateCookieCallback(SSL* ssl, unsigned char* cookie,
                                                unsigned int* length) {
  auto* instance = static_cast<DtlsSessionInstance*>(SSL_get_ex_data(ssl, 0));
  instance->GenerateCookie(std::span(cookie, kSessionCookieSize));
  *length = kSessionCookieSize;
  return 1;
}

int DtlsSessionInstance::VerifyCookieCallback(SSL* ssl, const unsigned char* cookie,
                                              unsigned int length) {
  if (length != kSessionCookieSize) return 0;
  auto* instance = static_cast<DtlsSessionInstance*>(SSL_get_ex_data(ssl, 0));
  return instance->VerifyCookie(std::span(cookie, kSessionCookieSize)) ? 1 : 0;
}

// --- the factory ---

DtlsSessionFactory::DtlsSessionFactory(const std::optional<usl::string>& certificate,
                                       const std::optional<usl::string>& private_key)
    : server_context_((InitOpenSsl(), CreateDtlsServerContext(certificate, private_key))) {}

SessionImplResult DtlsSessionFactory::CreateClient(
    Session& session, const std::optional<usl::string>& trusted_certificate) {
  if (!trusted_certificate)
    return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "trusted certificate required for DTLS");
  std::lock_guard lock(mutex_);
  auto found = client_contexts_.find(std::string_view(*trusted_certificate));
  if (found == client_contexts_.end()) {
    auto context = CreateDtlsContext(DTLS_client_method());
    if (!context) return context.ErrorWithContext("SSL client context not configured properly");
    auto certificate = ReadX509Certificate(*trusted_certificate);
    if (!certificate) return certificate.ErrorWithContext(ErrorCode::PAYLOAD, "");
    auto added = AddTrustedCertificate(context.Value().get(), certificate.Value().get());
    if (!added) return added.ErrorWithContext(ErrorCode::TRANSPORT, "");
    SSL_CTX_set_verify(context.Value().get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
    found = client_contexts_.emplace(*trusted_certificate, std::move(context).Value()).first;
  }
  auto instance = DtlsSessionInstance::Create(session, found->second);
  if (!instance) return std::move(instance).Error();
  SSL_set_connect_state(instance.Value()->ssl());
  // Contexts that no session holds any more go now; the one just used stays.
  std::erase_if(client_contexts_,
                [](const auto& entry) { return !entry.second || entry.second.use_count() <= 1; });
  return SessionImplPtr(std::move(instance).Value());
}

SessionImplResult DtlsSessionFactory::CreateServer(Session& session) {
  if (!server_context_)
    return server_context_.ErrorWithContext("SSL server context not configured correctly");
  std::lock_guard lock(mutex_);
  auto instance = DtlsSessionInstance::Create(session, server_context_.Value());
  if (!instance) return std::move(instance).Error();
  SSL_set_accept_state(instance.Value()->ssl());
  instance.Value()->set_awaiting_cookie(true);
  return SessionImplPtr(std::move(instance).Value());
}

std::size_t DtlsSessionFactory::ClientContextCount() {
  std::lock_guard lock(mutex_);
  return client_contexts_.size();
}

}  // namespace shunt::datagram
