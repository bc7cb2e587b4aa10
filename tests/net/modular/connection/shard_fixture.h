#pragma once
// What the shard and listener tests share: a recording stand-in for the
// connection layer's callbacks, a driver that ticks shards and listeners on
// the test thread until a condition holds, and helpers for raw peers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "net/core/loopback.h"
#include "net/modular/connection/tcp_shard.h"
#include "support/log_capture.h"

namespace shunt::connection::shard_test {

// Records every callback as a line: "established", "closed CODE: message",
// "data <index>: <payload>", "lost CODE: message"; ticks are counted.
class RecordingCallbacks : public TcpShard::Callbacks {
 public:
  struct Event {
    TcpShardConnection* connection;
    std::string text;
  };

  void OnConnectionEstablished(TcpShardConnection* connection) override {
    events.push_back({connection, "established"});
    established.push_back(connection);
  }
  void OnConnectionClosed(TcpShardConnection* connection, const TransportError& error) override {
    events.push_back({connection, "closed " + Describe(error)});
  }
  void OnConnectionData(TcpShardConnection* connection, ByteBuffer& data,
                        std::uint64_t index) override {
    events.push_back({connection, "data " + std::to_string(index) + ": " +
                                      std::string(data.begin(), data.end())});
  }
  void OnConnectionLost(TcpShardConnection* connection, const TransportError& error) override {
    events.push_back({connection, "lost " + Describe(error)});
  }
  void OnTick() override { ++ticks; }

  // The events of one connection, in order.
  std::vector<std::string> Of(TcpShardConnection* connection) const {
    std::vector<std::string> texts;
    for (const Event& event : events) {
      if (event.connection == connection) texts.push_back(event.text);
    }
    return texts;
  }

  static std::string Describe(const TransportError& error) {
    return std::string(ErrorCodeName(error.code)) + ": " + std::string(error.message);
  }

  std::vector<Event> events;
  std::vector<TcpShardConnection*> established;
  int ticks = 0;
};

// A shard with its recording callbacks.
struct RecordedShard {
  explicit RecordedShard(InternalMetrics& metrics,
                         std::uint64_t max_message_size = kUnlimitedMessageSize)
      : shard(log.logger(), metrics, max_message_size) {
    shard.SetCallbacks(&callbacks);
  }
  void Tick() {
    shard.BeginTick();
    shard.Tick(0, true);
  }

  test_support::LogCapture log;
  RecordingCallbacks callbacks;
  TcpShard shard;
};

// Runs step until done holds or the time passes; returns done().
inline bool PumpUntil(const std::function<void()>& step, const std::function<bool()>& done,
                      std::uint64_t timeout_ms = 5000) {
  const std::uint64_t end = SteadyNowMs() + timeout_ms;
  while (!done()) {
    if (SteadyNowMs() >= end) return false;
    step();
  }
  return true;
}

// The address from the listener's "listening for incoming TCP connections
// on <address>" line.
inline netcore::Address ListeningAddress(test_support::LogCapture& log,
                                         netcore::AddressFamily family) {
  const std::string prefix = "Info listening for incoming TCP connections on ";
  for (const std::string& line : log.Lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string port = line.substr(line.rfind(':') + 1);
    return loopback::LoopbackAddress(family, static_cast<std::uint16_t>(std::stoi(port)));
  }
  ADD_FAILURE() << "no listening line";
  return netcore::Address();
}

inline ByteBuffer Message(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }

inline std::string Text(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::uint64_t Count(const CounterAndRate& counter) { return counter.counter->value(); }

}  // namespace shunt::connection::shard_test
