#pragma once
// One datagram session: a conversation with one remote address under one
// security protocol. Sessions are made and owned by a SessionManager; owners
// hold plain pointers to them until the manager reports them removed.
//
// Threads: the manager's thread does everything but what the fields below
// say. The mutex guards the security layer, the status, the established flag,
// the peer address and the two lists; Send and MaxPayloadSize take it from any
// thread. `activated` and `released` are set from any thread. The registry
// reads `failure_reported` and writes the two widths from the socket thread,
// under its own mutex, hence the atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/datagram/security.h"
#include "net/datagram/session_header.h"

namespace shunt::datagram {

class SessionManager;

// A list of buffers, oldest first, that holds its first buffer in place: a
// list of one (the datagram of one record, one payload) takes no allocation.
// The manager moves a session's lists out at every step and leaves empty
// ones behind, so a list made on the heap would be made anew for each
// datagram. Further buffers go to heap storage through the allocator hook,
// which the list keeps until it is destroyed or moved from. Not thread-safe.
class DatagramList {
 public:
  DatagramList() noexcept : data_(&slot_.first) {}
  DatagramList(DatagramList&& other) noexcept : data_(&slot_.first) { Take(other); }
  DatagramList& operator=(DatagramList&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  ~DatagramList() {
    clear();
    if (!InPlace()) [[unlikely]]
      FreeHeap();
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  DatagramBuffer* begin() noexcept { return data_; }
  DatagramBuffer* end() noexcept { return data_ + size_; }
  const DatagramBuffer* begin() const noexcept { return data_; }
  const DatagramBuffer* end() const noexcept { return data_ + size_; }
  DatagramBuffer& operator[](std::size_t i) noexcept { return data_[i]; }
  const DatagramBuffer& operator[](std::size_t i) const noexcept { return data_[i]; }
  DatagramBuffer& front() noexcept { return data_[0]; }
  const DatagramBuffer& front() const noexcept { return data_[0]; }
  DatagramBuffer& back() noexcept { return data_[size_ - 1]; }
  const DatagramBuffer& back() const noexcept { return data_[size_ - 1]; }

  void push_back(DatagramBuffer&& buffer) {
    if (size_ == capacity_) [[unlikely]]
      Grow();
    ::new (static_cast<void*>(data_ + size_)) DatagramBuffer(std::move(buffer));
    ++size_;
  }
  // Destroys the buffers; keeps the storage.
  void clear() noexcept {
    std::destroy_n(data_, size_);
    size_ = 0;
  }
  void swap(DatagramList& other) noexcept {
    if (InPlace() && other.InPlace() && size_ + other.size_ <= 1) [[likely]] {
      // Two lists of one buffer at most, in place: the buffer changes sides.
      if (size_ != other.size_) {
        DatagramBuffer& from = size_ != 0 ? slot_.first : other.slot_.first;
        DatagramBuffer* to = size_ != 0 ? &other.slot_.first : &slot_.first;
        ::new (static_cast<void*>(to)) DatagramBuffer(std::move(from));
        from.~DatagramBuffer();
        std::swap(size_, other.size_);
      }
      return;
    }
    SwapSlow(other);
  }

 private:
  bool InPlace() const noexcept { return data_ == &slot_.first; }
  // Takes the buffers (and heap storage) of `other` into this list, which
  // holds none, and leaves `other` empty and in place.
  void Take(DatagramList& other) noexcept;
  // Destroys the buffers and gives back the heap storage.
  void Release() noexcept;
  // Gives back the heap storage, whose buffers are destroyed already.
  void FreeHeap() noexcept;
  void SwapSlow(DatagramList& other) noexcept;
  [[gnu::noinline]] void Grow();

  // The place of the first buffer, alive while the list holds one there: the
  // list makes and destroys it, the union neither. A named union with its
  // own (empty) constructor, so that the slot is a member initialised before
  // data_ takes its address.
  union Slot {
    Slot() noexcept {}
    ~Slot() {}
    DatagramBuffer first;
  } slot_;
  DatagramBuffer* data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 1;
};

inline void swap(DatagramList& a, DatagramList& b) noexcept { a.swap(b); }

// Success, or the error that failed the session (which never changes back).
using SessionStatus = Result<result_detail::PlaceholderT, ErrorCode>;

struct Session {
  Session(SessionManager* manager_in, std::uint64_t id_in, std::uint8_t security_protocol_in,
          bool server_in, bool headerless_in, std::size_t datagram_capacity_in)
      : id(id_in),
        manager(manager_in),
        security_protocol(security_protocol_in),
        server(server_in),
        headerless(headerless_in),
        datagram_capacity(datagram_capacity_in) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The header of a data datagram of this session; nothing when its manager
  // sends no headers. Truncation is allowed only once the session is
  // established (the caller decides); the width is then the larger of the
  // session's own and its peer's.
  std::optional<SessionHeader> BuildHeader(bool allow_truncation) const;

  std::uint64_t id;  // fixed once the session is live
  SessionManager* manager;
  std::uint8_t security_protocol;
  bool server;
  bool headerless;
  // What the security layer may put in one datagram (behind the header).
  std::size_t datagram_capacity;
  Deadline establishment_deadline;
  SessionImplPtr impl;  // absent when its creation failed
  std::atomic<std::uint8_t> activated{0};
  std::atomic<std::uint8_t> released{0};
  std::uint8_t verified = 0;
  std::atomic<std::uint8_t> failure_reported{0};

  std::mutex mutex;
  std::uint8_t established = 0;
  SessionStatus status;
  netcore::Address peer_address;
  std::atomic<SessionIdWidth> own_width{kIdWidthFull};
  std::atomic<SessionIdWidth> peer_width{kIdWidthFull};
  DatagramList outgoing;  // protected datagrams not yet sent
  DatagramList received;  // unprotected payloads not yet delivered
};

}  // namespace shunt::datagram
