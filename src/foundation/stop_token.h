#pragma once
// Cooperative stop signal of the library's background threads.
//
// A stop state is shared (reference counted, allocated through the allocator
// hook) by one or more `usl::stop_source` and any number of `usl::stop_token`.
// A stop is requested at most once; the thread that requests it runs every
// registered `usl::stop_callback` in registration order, without holding the
// state's lock, so a callback may deregister itself or others. A callback
// registered after the stop runs at once on the registering thread.
// Destroying a callback while another thread runs it waits (yielding) until
// that run ends. Sources, tokens and callbacks may be used from any thread; one
// object is not shared by threads without synchronisation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/small_devector.h"

namespace usl {

class stop_token;
class stop_source;
template <class Callback>
class stop_callback;

namespace detail {

class StopState;

// The part of a stop callback that the stop state works with.
class StopCallbackBase {
 protected:
  StopCallbackBase() = default;
  ~StopCallbackBase() = default;
  StopCallbackBase(const StopCallbackBase&) = delete;
  StopCallbackBase& operator=(const StopCallbackBase&) = delete;

  virtual void Invoke() noexcept = 0;

 private:
  friend class StopState;

  // Set by the requesting thread while it runs this callback: its identifier,
  // cleared (release) once the run is over and the runner is done with this
  // object, and the runner's flag through which a destruction from inside the
  // run is reported (touched by the running thread only).
  std::atomic<std::thread::id> running_thread_{};
  bool* destroyed_ = nullptr;
};

class StopState {
 public:
  explicit StopState(std::int64_t sources) : sources_(sources) {}

  bool stop_requested() const { return stop_requested_.load() != 0; }
  // True when this call made the request; runs the pending callbacks.
  bool RequestStop();
  // Adds the callback to the pending list; returns false when the stop was
  // already requested, in which case the caller runs the callback itself.
  bool Register(StopCallbackBase* callback);
  // Takes a callback back; waits while another thread runs it.
  void Deregister(StopCallbackBase* callback);

  void AddSource() { sources_.fetch_add(1); }
  void RemoveSource() { sources_.fetch_sub(1); }
  bool HasSources() const { return sources_.load() > 0; }

 private:
  // Registered callbacks that have not run yet, in registration order.
  usl::small_devector<StopCallbackBase*, 3> callbacks_;  // guarded by mutex_
  std::mutex mutex_;
  std::atomic<std::uint8_t> stop_requested_{0};
  std::atomic<std::int64_t> sources_;
};

}  // namespace detail

class stop_token {
 public:
  stop_token() noexcept = default;

  bool stop_requested() const noexcept { return state_ && state_->stop_requested(); }
  // False when no stop can ever be seen: no state, or no source left and no
  // stop requested.
  bool stop_possible() const noexcept {
    return state_ && (state_->stop_requested() || state_->HasSources());
  }

 private:
  friend class stop_source;
  template <class Callback>
  friend class stop_callback;

  explicit stop_token(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StopState> state_;
};

// Tag of a source made without a state (nothing to stop, nothing allocated).
struct nostopstate_t {
  explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

class stop_source {
 public:
  stop_source() : state_(usl::MakeShared<detail::StopState>(1)) {}
  explicit stop_source(nostopstate_t) noexcept {}
  stop_source(const stop_source& other) noexcept : state_(other.state_) {
    if (state_) state_->AddSource();
  }
  stop_source(stop_source&& other) noexcept : state_(std::move(other.state_)) {}
  stop_source& operator=(const stop_source& other) noexcept {
    if (this != &other) stop_source(other).swap(*this);
    return *this;
  }
  stop_source& operator=(stop_source&& other) noexcept {
    if (this != &other) stop_source(std::move(other)).swap(*this);
    return *this;
  }
  ~stop_source() {
    if (state_) state_->RemoveSource();
  }

  void swap(stop_source& other) noexcept { state_.swap(other.state_); }

  // True when this call requested the stop; false when it had been requested
  // before or this source has no state (moved from).
  bool request_stop() { return state_ && state_->RequestStop(); }
  bool stop_requested() const noexcept { return state_ && state_->stop_requested(); }
  stop_token get_token() const noexcept { return stop_token(state_); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs a callable when a stop is requested on the token's state, or at once
// when it already was. Neither copyable nor movable: the state points at it.
template <class Callback>
class stop_callback final : private detail::StopCallbackBase {
 public:
  template <class C>
    requires std::is_constructible_v<Callback, C>
  explicit stop_callback(const stop_token& token, C&& callback)
      : callback_(std::forward<C>(callback)), state_(token.state_) {
    Attach();
  }
  template <class C>
    requires std::is_constructible_v<Callback, C>
  explicit stop_callback(stop_token&& token, C&& callback)
      : callback_(std::forward<C>(callback)), state_(std::move(token.state_)) {
    Attach();
  }
  ~stop_callback() {
    if (state_) {
      state_->Deregister(this);
      state_.reset();
    }
  }

 private:
  void Attach() {
    if (state_ && !state_->Register(this)) {
      state_.reset();
      callback_();
    }
  }
  void Invoke() noexcept override { callback_(); }

  Callback callback_;
  std::shared_ptr<detail::StopState> state_;
};

template <class Callback>
stop_callback(stop_token, Callback) -> stop_callback<Callback>;

}  // namespace usl
