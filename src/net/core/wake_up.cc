#include "net/core/wake_up.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace shunt::netcore {

WakeUpSocket& WakeUpSocket::operator=(WakeUpSocket&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    raised_.store(other.raised_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.handle_ = -1;
  }
  return *this;
}

WakeUpSocket::~WakeUpSocket() {
  if (handle_ >= 0) ::close(handle_);
}

NetResult<> WakeUpSocket::WakeUp() {
  // The flag goes up before the descriptor becomes readable, so a waiter
  // that sees the descriptor ready also sees the flag.
  if (raised_.exchange(true, std::memory_order_acq_rel)) return {};
  const std::uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(handle_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno != EAGAIN) {
    NetError error = LastSocketError();
    raised_.store(false, std::memory_order_release);
    return error;
  }
  return {};
}

NetResult<WakeUpSocket> CreateWakeUpSocket() {
  const int handle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handle < 0) return LastSocketError();
  return WakeUpSocket(handle);
}

}  // namespace shunt::netcore
