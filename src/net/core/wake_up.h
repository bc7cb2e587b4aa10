#pragma once
// The private wake-up signal of a TCP socket. TcpSocket::Shutdown (receive or
// both) raises it; accept and connect waits and selector waits that watch the
// socket for reading watch it too and end when it is raised. It is an eventfd:
// nothing outside the process can raise it, and it serves both address
// families alike.
//
// Once raised it stays raised for the life of the socket: the socket has been
// shut down for receiving for good, and every later wait on it reports that
// at once. Raising is idempotent and may happen on any thread while another
// thread waits; everything else belongs to the socket's owner.

#include <atomic>

#include "net/core/error_codes.h"

namespace shunt::netcore {

class WakeUpSocket {
 public:
  WakeUpSocket() noexcept = default;  // none
  WakeUpSocket(WakeUpSocket&& other) noexcept
      : handle_(other.handle_), raised_(other.raised_.load(std::memory_order_relaxed)) {
    other.handle_ = -1;
  }
  WakeUpSocket& operator=(WakeUpSocket&& other) noexcept;
  ~WakeUpSocket();

  // Makes the signal readable. Returns success when it already was.
  NetResult<> WakeUp();
  bool IsRaised() const noexcept { return raised_.load(std::memory_order_acquire); }
  // The descriptor to wait on for reading; -1 for none.
  int NativeHandle() const noexcept { return handle_; }

 private:
  friend NetResult<WakeUpSocket> CreateWakeUpSocket();
  explicit WakeUpSocket(int handle) noexcept : handle_(handle) {}

  int handle_ = -1;
  std::atomic<bool> raised_{false};
};

NetResult<WakeUpSocket> CreateWakeUpSocket();

}  // namespace shunt::netcore
