#pragma once
// A transport without sockets for the worker's network layer: tests inject
// runtime-to-worker bytes, end the connection, and read what the worker sent.
//
//   auto wire = std::make_shared<test_support::ScriptedWire>();
//   layer.AttachTransport(test_support::MakeScriptedTransport(wire, layer), logger);
//   layer.StartThreads({});
//   wire->Deliver(to_worker_bytes);          // as the transport's thread
//   auto sent = wire->WaitForSent(1);        // FromWorker bytes, routing keys
//
// Like the modular stack, by default it reports its end: the layer's first
// Shutdown call makes it deliver LOCAL_SHUTDOWN "connection shut down
// locally" (from inside that call) unless a disconnect was delivered already.
// `reports_disconnect = false` makes it behave like the legacy client, which
// reports nothing. Sends can be held, as a full peer window holds them, and
// made to fail, as a legacy send fails.
//
// The wire is shared so that tests read it after the layer is gone. Deliver
// and Disconnect are for one test thread at a time (the transport's
// delivering thread); everything else is thread-safe. Test-only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "worker/network_transport.h"

namespace test_support {

struct SentMessage {
  std::string bytes;
  std::uint64_t routing_key = 0;
};

class ScriptedWire {
 public:
  // False: the transport behaves like the legacy client, which does not call
  // back when it is shut down. Set before attaching.
  bool reports_disconnect = true;

  // Called by MakeScriptedTransport: where deliveries go.
  void AttachTo(NetworkTransportSink& sink) { sink_ = &sink; }

  // One received message into the layer (blocks while its queue is full).
  void Deliver(std::span<const std::uint8_t> bytes) {
    TransportMessageBytes message(bytes.data(), bytes.data() + bytes.size());
    sink_->DeliverReceived(std::move(message));
  }
  void Deliver(const std::string& bytes) {
    Deliver({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // Ends the connection with the reason, once; later calls do nothing.
  void Disconnect(const shunt::TransportError& reason) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (disconnected_) return;
      disconnected_ = true;
      released_ = true;  // a held send ends with the connection
    }
    changed_.notify_all();
    sink_->DeliverDisconnect(reason);
  }

  // Everything sent so far, in order.
  std::vector<SentMessage> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Waits (up to 30 s, to end a hung test) until `count` messages were sent.
  std::vector<SentMessage> WaitForSent(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() >= count; });
    return sent_;
  }
  // "send <routing key>" and "flush", in the order the transport saw them.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t shutdown_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdowns_;
  }

  // Sends wait until ReleaseSends or the end of the connection.
  void HoldSends() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = false;
  }
  void ReleaseSends() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Waits (up to 30 s) until a send is waiting at the hold.
  bool WaitUntilSendHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_sends_ > 0; });
  }
  // Every later send fails with the error (after it was recorded as sent).
  void FailSendsWith(shunt::TransportError error) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_error_ = std::move(error);
  }

 private:
  friend class ScriptedTransport;

  TransportSendResult Send(std::span<const std::uint8_t> bytes, std::uint64_t routing_key) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_sends_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --held_sends_;
    sent_.push_back({std::string(bytes.begin(), bytes.end()), routing_key});
    events_.push_back("send " + std::to_string(routing_key));
    std::optional<shunt::TransportError> error = send_error_;
    lock.unlock();
    changed_.notify_all();
    if (error) return *error;
    return {};
  }
  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("flush");
  }
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++shutdowns_;
    }
    if (reports_disconnect) {
      Disconnect({shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally"});
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
  }

  NetworkTransportSink* sink_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentMessage> sent_;
  std::vector<std::string> events_;
  std::size_t shutdowns_ = 0;
  std::size_t held_sends_ = 0;
  bool released_ = true;
  bool disconnected_ = false;
  std::optional<shunt::TransportError> send_error_;
};

class ScriptedTransport : public NetworkTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<ScriptedWire> wire) : wire_(std::move(wire)) {}

  TransportSendResult Send(std::span<const std::uint8_t> bytes,
                           std::uint64_t routing_key) override {
    return wire_->Send(bytes, routing_key);
  }
  void Flush() override { wire_->Flush(); }
  void Shutdown() override { wire_->Shutdown(); }
  bool ReportsDisconnect() const override { return wire_->reports_disconnect; }
  // One gauge, "scripted_transport_collections": how often this was called.
  void CollectMetrics(MetricsSnapshot& snapshot) override {
    snapshot.gauges.push_back({"scripted_transport_collections", double(++collections_)});
  }

 private:
  std::shared_ptr<ScriptedWire> wire_;
  int collections_ = 0;
};

// A transport over the wire that delivers to `sink` (the network layer).
inline usl::UniquePtr<NetworkTransport> MakeScriptedTransport(std::shared_ptr<ScriptedWire> wire,
                                                              NetworkTransportSink& sink) {
  wire->AttachTo(sink);
  return usl::MakeUnique<ScriptedTransport>(std::move(wire));
}

}  // namespace test_support
