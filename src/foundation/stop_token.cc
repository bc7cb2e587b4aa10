#include "foundation/stop_token.h"

#include <algorithm>

namespace usl::detail {

bool StopState::RequestStop() {
  std::uint8_t expected = 0;
  if (!stop_requested_.compare_exchange_strong(expected, 1)) return false;
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (callbacks_.empty()) return true;
    StopCallbackBase* callback = callbacks_.front();
    callbacks_.drop_front(1);
    bool destroyed = false;
    callback->destroyed_ = &destroyed;
    callback->running_thread_.store(self);
    lock.unlock();

    callback->Invoke();

    // A callback that destroyed itself during the run is gone; otherwise its
    // destructor on another thread may be yielding until the identifier is
    // cleared, which must be the last touch of the object.
    if (!destroyed) {
      callback->destroyed_ = nullptr;
      callback->running_thread_.store(std::thread::id(), std::memory_order_release);
    }
  }
}

bool StopState::Register(StopCallbackBase* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_requested()) return false;
  callbacks_.push_back(callback);
  return true;
}

void StopState::Deregister(StopCallbackBase* callback) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto pending = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (pending != callbacks_.end()) {
    std::copy(pending + 1, callbacks_.end(), pending);  // later entries move down
    callbacks_.drop_back(1);
    return;
  }
  lock.unlock();

  // Not pending: it has run, or is running now.
  const std::thread::id runner = callback->running_thread_.load(std::memory_order_acquire);
  if (runner == std::thread::id()) return;
  if (runner == std::this_thread::get_id()) {
    // Destroyed from inside its own run: tell the runner not to touch it.
    *callback->destroyed_ = true;
    return;
  }
  while (callback->running_thread_.load(std::memory_order_acquire) != std::thread::id())
    std::this_thread::yield();
}

}  // namespace usl::detail
