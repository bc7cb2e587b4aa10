#pragma once
// What the runtime's tests share: a worker-side and a server-side runtime on
// loopback, the server's side of a registered connection, and logs of the
// events each side sees. Test-only, header-only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_manager_fixture.h"
#include "net/modular/runtime/connection_manager_runtime.h"
#include "support/log_capture.h"

namespace runtime_test {

using shunt::ConnectionManagerSettings;
using shunt::detail::ConnectionManagerImpl;

using connection_test::Describe;

// The listener takes the port the system gave the UDP socket; another process
// may hold that port for TCP, so a build that finds it taken is tried again.
template <class... Args>
auto BuildRuntime(const Args&... args) {
  for (int attempt = 1;; ++attempt) {
    auto built = ConnectionManagerImpl::Build(args...);
    if (built || attempt == 5 ||
        Describe(built.Error()).find("Address already in use") == std::string::npos)
      return built;
  }
}

inline ConnectionManagerSettings WorkerSettings(bool tcp) {
  ConnectionManagerSettings settings;
  settings.udp_thread_count = tcp ? 0 : 1;
  settings.tcp_thread_count = tcp ? 1 : 0;
  settings.bind_host = "127.0.0.1";
  return settings;
}

inline shunt::ServerSettings Server() {
  shunt::ServerSettings server;
  server.accept_timeout_ms = 5000;
  server.negotiation_limits = connection_test::TestLimits();
  return server;
}

// The server-side runtime on loopback: UDP and a TCP shard, whose listener
// shares the UDP socket's port.
inline ConnectionManagerSettings ServerRuntimeSettings() {
  ConnectionManagerSettings settings;
  settings.bind_host = "127.0.0.1";
  settings.tcp_thread_count = 1;
  return settings;
}

// Builds a server-side runtime; empty, with the failure added to the test,
// when the build fails.
inline std::optional<shunt::ConnectionManager> StartServer(
    test_support::LogCapture& log,
    const ConnectionManagerSettings& settings = ServerRuntimeSettings(),
    const shunt::ServerSettings& server = Server()) {
  auto built = BuildRuntime(settings, log.shared_logger(), server);
  if (!built) {
    ADD_FAILURE() << "server runtime: " << Describe(built.Error());
    return std::nullopt;
  }
  return std::optional<shunt::ConnectionManager>(std::move(built).Value());
}

// Events of one side, in arrival order, with a wait for a count of them.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // The events once there are at least `count`, or what came within 10 s.
  std::vector<std::string> WaitFor(std::size_t count) {
    return WaitUntil([count](const std::vector<std::string>& events) { return events.size() >= count; });
  }
  // The events once `done` holds for them, or what came within 10 s.
  std::vector<std::string> WaitUntil(
      const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(events_); });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

inline std::size_t ProcessThreads() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// A message as the event logs show it: short ones whole, long ones by size
// and a digest.
inline std::string Summary(const std::string& message) {
  if (message.size() <= 16) return message;
  return message.substr(0, 8) + "... " + std::to_string(message.size()) + " B #" +
         std::to_string(std::hash<std::string>()(message));
}

// The server's side of a registered connection: records what arrives.
class ServerSide : public shunt::connection::ConnectionManager::Callbacks {
 public:
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {
    log.Add("connected");
  }
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>& reason) override {
    log.Add("failed " + Describe(reason));
  }
  void OnMessages() override {
    while (auto message = link->PopReceived()) {
      log.Add("message " + Summary(std::string(message->begin(), message->end())));
    }
  }
  void OnDisconnected(const ErrorT<shunt::ErrorCode>& reason) override {
    log.Add("disconnected " + Describe(reason));
  }

  // Files the connection for the client with the token on the server.
  void AwaitClient(shunt::ConnectionManager& server, const std::string& token,
                   test_support::LogCapture& server_log) {
    link = server.impl().RegisterServerConnection(connection_test::ServerParameters(token), this,
                                                  server_log.shared_logger(), {});
  }

  std::shared_ptr<shunt::connection::ConnectionImpl> link;
  EventLog log;
};

inline std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace runtime_test
