#pragma once
// A transport whose peer is the test: the test queues the messages that
// Receive hands out and reads back what was sent, with its channel. Connect
// succeeds or fails as scripted; Shutdown (receive or both) ends a waiting
// Receive with "transport was shut down locally" once the queue is empty.
// Thread-safe. Handles (shared pointers) outlive the transport that the
// connection owns, so the test can still look at it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/legacy/connection.h"
#include "net/legacy/transport/transport.h"

namespace legacy_test {

struct ScriptState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<shunt::transport::ByteVector> incoming;
  std::vector<std::pair<std::uint64_t, std::string>> sent;  // channel, bytes
  std::uint32_t streams = 1;
  std::optional<shunt::TransportError> connect_error;
  std::optional<shunt::TransportError> send_error;
  std::optional<std::string> connected_to;
  bool shut_down_receive = false;
  bool shut_down_send = false;
  bool destroyed = false;

  void Push(const std::string& bytes) {
    std::lock_guard lock(mutex);
    incoming.emplace_back(bytes.begin(), bytes.end());
    changed.notify_all();
  }
  std::vector<std::pair<std::uint64_t, std::string>> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // The shutdown flags, read under the lock: a migration thread may shut the
  // transport down while the test reads them.
  bool ShutDownReceive() {
    std::lock_guard lock(mutex);
    return shut_down_receive;
  }
  bool ShutDownSend() {
    std::lock_guard lock(mutex);
    return shut_down_send;
  }
  // Waits (bounded) until at least n messages were sent.
  bool WaitForSent(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= n; });
  }
  bool WaitForConnect() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected_to.has_value(); });
  }
};

class ScriptedTransport : public shunt::transport::Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<ScriptState> state) : state_(std::move(state)) {}
  ~ScriptedTransport() override {
    Shutdown(shunt::transport::kShutdownBoth);
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
  }

  std::uint32_t StreamCount() const override { return state_->streams; }
  shunt::transport::TransportResult Listen(const shunt::netcore::Address&) override { return {}; }
  shunt::transport::TransportResult Accept(std::uint64_t) override { return {}; }
  shunt::transport::TransportResult Connect(const shunt::netcore::Address& address,
                                            std::uint64_t) override {
    std::lock_guard lock(state_->mutex);
    if (state_->connect_error) return *state_->connect_error;
    if (state_->shut_down_receive) {
      return shunt::TransportError(shunt::ErrorCode::LOCAL_SHUTDOWN, "scripted connect shut down");
    }
    state_->connected_to = std::string(address.ToString());
    state_->changed.notify_all();
    return {};
  }
  void Shutdown(shunt::transport::ShutdownType type) override {
    std::lock_guard lock(state_->mutex);
    if (shunt::transport::ShutsDownReceive(type)) state_->shut_down_receive = true;
    if (shunt::transport::ShutsDownSend(type)) state_->shut_down_send = true;
    state_->changed.notify_all();
  }
  shunt::transport::TransportResult Send(const std::uint8_t* data, std::size_t length,
                                         std::size_t channel) override {
    std::lock_guard lock(state_->mutex);
    if (state_->send_error) return *state_->send_error;
    if (state_->shut_down_send) return shunt::transport::ShutDownLocallyError();
    state_->sent.emplace_back(channel, std::string(data, data + length));
    state_->changed.notify_all();
    return {};
  }
  shunt::transport::ReceiveResult Receive() override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->incoming.empty() || state_->shut_down_receive; });
    if (state_->incoming.empty()) return shunt::transport::ShutDownLocallyError();
    shunt::transport::Message message;
    message.data = std::move(state_->incoming.front());
    state_->incoming.pop_front();
    return message;
  }

 private:
  std::shared_ptr<ScriptState> state_;
};

// A factory handing out scripted transports, one new state per call, which
// the test finds in `states` in call order.
struct ScriptedFactory {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptState>> states;
  std::vector<std::uint32_t> stream_counts;  // per call; 1 after the list ends
  std::vector<std::optional<shunt::TransportError>> connect_errors;  // per call

  shunt::legacy::TransportFactory Factory() {
    return shunt::legacy::TransportFactory([this]() -> shunt::legacy::TransportPointer {
      auto state = std::make_shared<ScriptState>();
      std::lock_guard lock(mutex);
      state->streams = states.size() < stream_counts.size() ? stream_counts[states.size()] : 1;
      if (states.size() < connect_errors.size()) state->connect_error = connect_errors[states.size()];
      states.push_back(state);
      return usl::MakeUnique<ScriptedTransport>(state);
    });
  }
  std::shared_ptr<ScriptState> State(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < states.size() ? states[i] : nullptr;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return states.size();
  }
};

}  // namespace legacy_test
