#pragma once
// The start-up reference that every socket and address holds.
//
// The sockets API of this platform needs no start-up, so a reference only
// counts its holders: construction takes a new reference, a copy another, a
// move takes one over and destruction gives one back. The status is always
// success. Any thread may take and release references.

#include <atomic>
#include <cstddef>

#include "net/core/error_codes.h"

namespace shunt::netcore {

class ScopedWinsockStartup {
 public:
  ScopedWinsockStartup() noexcept : held_(true) { Acquire(); }
  ScopedWinsockStartup(const ScopedWinsockStartup& other) noexcept : held_(other.held_) {
    if (held_) Acquire();
  }
  ScopedWinsockStartup(ScopedWinsockStartup&& other) noexcept : held_(other.held_) {
    other.held_ = false;
  }
  ScopedWinsockStartup& operator=(const ScopedWinsockStartup& other) noexcept {
    if (other.held_) Acquire();
    if (held_) Release();
    held_ = other.held_;
    return *this;
  }
  ScopedWinsockStartup& operator=(ScopedWinsockStartup&& other) noexcept {
    if (this != &other) {
      if (held_) Release();
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  ~ScopedWinsockStartup() {
    if (held_) Release();
  }

  // The outcome of the start-up: always success here.
  NetResult<> Status() const { return NetResult<>(); }
  bool Started() const noexcept { return held_; }

  // The number of references held in the process.
  static std::size_t LiveReferences() noexcept {
    return live_references_.load(std::memory_order_relaxed);
  }

 private:
  static void Acquire() noexcept { live_references_.fetch_add(1, std::memory_order_relaxed); }
  static void Release() noexcept { live_references_.fetch_sub(1, std::memory_order_relaxed); }

  static inline std::atomic<std::size_t> live_references_{0};
  bool held_;
};

}  // namespace shunt::netcore
