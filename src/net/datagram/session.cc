/*
 * Holds the out-of-line parts of DatagramList's storage handling, Session's header building, the
 * protocol-name lookup and SessionImpl's services. Those services read and write the owning
 * Session's fields directly and take no lock, so they rely on the caller holding the session's
 * mutex, as the layer's virtual operations already do.
 */
#include "net/datagram/session.h"

#include <algorithm>
#include <utility>

#include "net/datagram/session_cookie.h"

namespace shunt::datagram {

// Two in-place lists of one buffer each can trade buffers with a plain swap. Any other mix goes
// through a temporary list. Each of the three moves hands heap storage over by pointer, so no
// buffer is moved one by one.
void DatagramList::SwapSlow(DatagramList& other) noexcept {
  if (InPlace() && other.InPlace() && size_ == 1 && other.size_ == 1) {
    std::swap(slot_.first, other.slot_.first);
    return;
  }
  DatagramList held(std::move(other));
  other = std::move(*this);
  *this = std::move(held);
}

void DatagramList::Take(DatagramList& other) noexcept {
  // An in-place buffer is moved into this list's own slot. Heap storage is handed over by pointer,
  // and the source falls back to its slot with capacity 1. This list's data_ must already point at
  // its own slot, as the constructor and Release leave it, because the in-place branch does not
  // set it.
  if (other.InPlace()) {
    if (other.size_ != 0) {
      ::new (static_cast<void*>(&slot_.first)) DatagramBuffer(std::move(other.slot_.first));
      other.slot_.first.~DatagramBuffer();
    }
  } else {
    data_ = other.data_;
    capacity_ = other.capacity_;
    other.data_ = &other.slot_.first;
    other.capacity_ = 1;
  }
  size_ = other.size_;
  other.size_ = 0;
}

void DatagramList::Release() noexcept {
  // The buffers must be destroyed first, since FreeHeap only gives the memory back.
  clear();
  if (!InPlace()) FreeHeap();
}

void DatagramList::FreeHeap() noexcept {
  usl::Deallocate(data_, capacity_ * sizeof(DatagramBuffer));
  data_ = &slot_.first;
  capacity_ = 1;
}

void DatagramList::Grow() {
  // Grows from 1 to 4, then to 10 and then to 22. The storage is raw memory, so each buffer is
  // move-constructed into it and the old one destroyed. The in-place slot is never deallocated.
  const std::size_t capacity = capacity_ * 2 + 2;
  auto* storage = static_cast<DatagramBuffer*>(usl::Allocate(capacity * sizeof(DatagramBuffer)));
  for (std::size_t i = 0; i < size_; ++i) {
    ::new (static_cast<void*>(storage + i)) DatagramBuffer(std::move(data_[i]));
    data_[i].~DatagramBuffer();
  }
  if (!InPlace()) usl::Deallocate(data_, capacity_ * sizeof(DatagramBuffer));
  data_ = storage;
  capacity_ = capacity;
}

std::optional<SessionHeader> Session::BuildHeader(bool allow_truncation) const {
  if (headerless) return std::nullopt;
  const SessionIdWidth own = own_width.load(std::memory_order_relaxed);
  // The advertised width is always the session's own. Only the id's width depends on truncation;
  // without it the full-width id is sent.
  const SessionIdWidth width =
      allow_truncation ? std::max(own, peer_width.load(std::memory_order_relaxed)) : kIdWidthFull;
  SessionHeader header;
  header.security_protocol = security_protocol;
  header.advertised_width = own;
  header.session_id = TruncateSessionId(id, width);
  return header;
}

std::string_view SecurityProtocolName(std::uint8_t protocol) noexcept {
  switch (protocol) {
    case kInsecureProtocol:
      return "insecure";
    case kDtlsProtocol:
      return "DTLS";
    default:
      return "[unknown security layer]";
  }
}

std::uint64_t SessionImpl::SessionId() const noexcept { return session_->id; }

std::size_t SessionImpl::MaxDatagramSize() const noexcept { return session_->datagram_capacity; }

void SessionImpl::QueueDatagram(DatagramBuffer&& datagram) {
  session_->outgoing.push_back(std::move(datagram));
}

void SessionImpl::DeliverPayload(DatagramBuffer&& payload) {
  session_->received.push_back(std::move(payload));
}

void SessionImpl::MarkVerified() noexcept { session_->verified = 1; }

void SessionImpl::Fail(ErrorT<ErrorCode> error) {
  // The status is true only while it holds success, so the first error stays and later calls leave
  // it unchanged.
  if (session_->status) session_->status = std::move(error);
}

void SessionImpl::GenerateCookie(std::span<unsigned char> out) const {
  // The cookie is bound to the peer's address text and the session id, so it verifies only for the
  // same address and session.
  GenerateSessionCookie(session_->peer_address.ToString(), session_->id, out);
}

bool SessionImpl::VerifyCookie(std::span<const unsigned char> cookie) const {
  return VerifySessionCookie(session_->peer_address.ToString(), session_->id, cookie);
}

}  // namespace shunt::datagram
