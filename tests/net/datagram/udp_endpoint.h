#pragma once
// A session manager over a loopback UDP socket, driven by its own thread as
// an owner drives it (poll the socket, tick, sleep 1 ms), and a bounded wait.

#include <atomic>
#include <chrono>
#include <thread>

#include "manager_fixture.h"

namespace datagram_test {

using namespace std::chrono_literals;
using shunt::datagram::SessionRegistry;

// A manager over a loopback UDP socket and the thread that drives it.
class UdpEndpoint {
 public:
  explicit UdpEndpoint(std::string_view host, SessionManager::Settings settings = {})
      : layer_(host),
        registry_(layer_, log_.logger(), metrics_),
        manager_(std::move(settings), registry_, layer_, log_.logger(), metrics_) {
    manager_.SetCallbacks(&callbacks);
  }
  ~UdpEndpoint() { Stop(); }

  void Start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        layer_.Poll([this](const Address& from, DatagramBuffer datagram) {
          manager_.OnDatagram(from, std::move(datagram));
        });
        manager_.Tick();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  SessionManager& manager() { return manager_; }
  const Address& address() const { return layer_.local(); }
  std::size_t max_datagram_size() const { return layer_.MaxDatagramSize(); }
  InternalMetrics& metrics() { return metrics_; }
  test_support::LogCapture& log() { return log_; }
  SessionRegistry& registry() { return registry_; }

  RecordingCallbacks callbacks;

 private:
  UdpDatagramLayer layer_;
  test_support::LogCapture log_;
  InternalMetrics metrics_;
  SessionRegistry registry_;
  SessionManager manager_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to 10 s for the condition.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

}  // namespace datagram_test
