#pragma once
// The DTLS security layer (protocol 1): DTLS 1.2 with ChaCha20-Poly1305
// through OpenSSL, which never touches a socket here. Each session's SSL
// object reads from and writes to two BIOs of the library's own
// "datagram_memory" kind, which hold whole datagrams: Unprotect queues a
// received datagram on the read BIO, and after every OpenSSL call whatever
// OpenSSL wrote (handshake flights, records, alerts) moves to the session's
// outgoing list. A server session first answers through DTLS's stateless
// cookie exchange and becomes verified when a hello carries a valid cookie.
//
// A DtlsSessionFactory belongs to one session manager: one server context
// (certificate and key from the manager's settings) and one client context per
// trusted certificate text, shared by the client sessions that name it. Its
// two operations may run on any thread (they lock the factory). An instance is
// used under its session's mutex only.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/hash.h"
#include "net/datagram/openssl_setup.h"
#include "net/datagram/security.h"

namespace shunt::datagram {

// DTLS record header (13) and Poly1305 tag (16) around each payload.
inline constexpr std::size_t kDtlsRecordOverhead = 29;
// The smallest datagram capacity with which a handshake is attempted.
inline constexpr std::size_t kDtlsMinLinkMtu = 533;
// Head-room in front of each datagram that OpenSSL writes, for the session
// header.
inline constexpr std::size_t kDtlsDatagramFrontRoom = 16;

// Whole datagrams, oldest first: a vector read from a front index that starts
// over whenever the queue runs empty. A session's queues hold one datagram or
// one handshake flight at a time and the session empties them around its
// OpenSSL calls, so the vector's storage is made once and reused from then on.
class DatagramQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  DatagramBuffer& front() noexcept { return items_[head_]; }
  void push_back(DatagramBuffer&& datagram) { items_.push_back(std::move(datagram)); }
  // A new empty datagram at the back, to be filled in place.
  DatagramBuffer& emplace_back() { return items_.emplace_back(); }
  // Drops the oldest datagram (callers move it out first; what it still holds
  // goes when the queue next runs empty).
  void pop_front() noexcept {
    if (++head_ == items_.size()) clear();
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  DatagramBuffer* begin() noexcept { return items_.data() + head_; }
  DatagramBuffer* end() noexcept { return items_.data() + items_.size(); }

 private:
  std::vector<DatagramBuffer, usl::allocator<DatagramBuffer>> items_;
  std::size_t head_ = 0;
};

// The state behind one "datagram_memory" BIO: whole datagrams, oldest first.
// The storage of the last datagram read out of the queue (not peeked) stays
// as `spare`, which the session reuses for the payload of a later record in
// place of a new buffer: a session holds at most one received datagram's
// storage between records.
struct DatagramMemoryBioState {
  bool peek_mode = false;
  DatagramQueue queue;
  DatagramBuffer spare;
};

namespace DatagramMemoryBio {
int Write(BIO* bio, const char* data, int length);
int Read(BIO* bio, char* buffer, int length);
long Ctrl(BIO* bio, int command, long number, void* pointer);
int Create(BIO* bio);
int Destroy(BIO* bio);
std::optional<DatagramBuffer> PopFront(DatagramMemoryBioState& state);
}  // namespace DatagramMemoryBio

// Removes from a received datagram the records of epoch 1 or later that are
// too short to hold the Poly1305 tag. No key protected them (ChaCha20-Poly1305
// is the only cipher), yet OpenSSL fails the whole connection on one instead
// of discarding it as it discards a record that does not decrypt.
void DropRecordsShorterThanTheTag(DatagramBuffer& datagram);

// Whether the records of a datagram received by an established session
// tile it exactly: every header of DTLS 1.2, every body inside the datagram,
// and no record of epoch 1 or later too short for the tag. An established
// session drops any other datagram, as OpenSSL drops a forged record.
bool RecordsTileTheDatagram(const DatagramBuffer& datagram);

// The process-wide "datagram_memory" method, made on first use.
const BIO_METHOD* GetDatagramMemoryBioMethod();

using SharedSslCtx = std::shared_ptr<SSL_CTX>;
using SslCtxResult = Result<SharedSslCtx, ErrorCode>;

// The settings shared by client and server contexts (DTLS 1.2 at least,
// ChaCha20-Poly1305 only, no MTU discovery, buffers released between records).
SslCtxResult CreateDtlsContext(const SSL_METHOD* method);
// The server context, with the stateless cookie exchange; certificate and key
// are optional here (without them the handshake fails later).
SslCtxResult CreateDtlsServerContext(const std::optional<usl::string>& certificate,
                                     const std::optional<usl::string>& private_key);

class DtlsSessionInstance : public SessionImpl {
 public:
  static Result<usl::UniquePtr<DtlsSessionInstance>, ErrorCode> Create(Session& session,
                                                                       SharedSslCtx context);

  DtlsSessionInstance(Session* session, SharedSslCtx context, UniqueSsl ssl) noexcept;
  ~DtlsSessionInstance() override;

  std::size_t MaxPayloadSize() override;
  Result<bool, ErrorCode> Handshake() override;
  void Unprotect(DatagramBuffer& datagram) override;
  void Protect(DatagramBuffer& payload) override;

  // Checks the datagram capacity and gives it to OpenSSL as the link MTU.
  Result<result_detail::PlaceholderT, ErrorCode> ApplyLinkMtu();
  // Moves everything OpenSSL wrote to the session's outgoing list.
  void FlushWrites() {
    if (!write_state_->queue.empty()) MoveWrites();
  }

  SSL* ssl() const { return ssl_.get(); }
  void set_awaiting_cookie(bool awaiting) { awaiting_cookie_ = awaiting; }

  static int GenerateCookieCallback(SSL* ssl, unsigned char* cookie, unsigned int* length);
  static int VerifyCookieCallback(SSL* ssl, const unsigned char* cookie, unsigned int length);

 private:
  void MoveWrites();

  struct BioAddrFree {
    void operator()(BIO_ADDR* p) const noexcept { BIO_ADDR_free(p); }
  };

  SharedSslCtx context_;
  UniqueSsl ssl_;
  std::unique_ptr<BIO_ADDR, BioAddrFree> peer_scratch_;
  DatagramMemoryBioState* read_state_ = nullptr;
  DatagramMemoryBioState* write_state_ = nullptr;
  bool awaiting_cookie_ = false;
  // The last read loop ran until OpenSSL held nothing more to return, and no
  // handshake call came after it.
  bool drained_ = false;
  std::size_t link_mtu_ = 0;  // the capacity last given to OpenSSL as the link MTU
};

class DtlsSessionFactory : public SessionFactory {
 public:
  DtlsSessionFactory(const std::optional<usl::string>& certificate,
                     const std::optional<usl::string>& private_key);

  SessionImplResult CreateClient(Session& session,
                                 const std::optional<usl::string>& trusted_certificate) override;
  SessionImplResult CreateServer(Session& session) override;

  // Client contexts currently kept (for tests).
  std::size_t ClientContextCount();

 private:
  std::mutex mutex_;
  SslCtxResult server_context_;
  std::unordered_map<usl::string, SharedSslCtx, usl::StringHash, std::equal_to<>,
                     usl::allocator<std::pair<const usl::string, SharedSslCtx>>>
      client_contexts_;
};

}  // namespace shunt::datagram
