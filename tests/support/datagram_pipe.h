#pragma once
// An in-memory datagram network for tests: endpoints are socket addresses,
// a datagram sent from one address to another lands in the destination's
// queue, and a seeded random generator may drop, duplicate or reorder
// datagrams on the way. Header-only, so only tests that use it need the
// network core. Thread-safe (one mutex); the random sequence is deterministic
// for a seed as long as the sends come in the same order.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/core/address.h"

// An IPv4 or IPv6 address from a numeric host text and a port.
inline shunt::netcore::Address MakeTestAddress(std::string_view host, std::uint16_t port) {
  shunt::netcore::AddressImpl impl;
  const std::string text(host);
  if (text.find(':') == std::string::npos) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
    std::memcpy(&impl.storage, &v4, sizeof(v4));
    impl.length = sizeof(v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
    std::memcpy(&impl.storage, &v6, sizeof(v6));
    impl.length = sizeof(v6);
  }
  return shunt::netcore::Address(std::move(impl));
}

class DatagramPipe {
 public:
  struct Faults {
    double drop = 0.0;       // probability that a datagram is lost
    double duplicate = 0.0;  // probability that it arrives twice
    double reorder = 0.0;    // probability that it overtakes queued datagrams
  };

  struct Datagram {
    shunt::netcore::Address from;
    std::vector<std::uint8_t> bytes;
  };

  explicit DatagramPipe(std::uint64_t seed = 1) : random_(seed) {}
  DatagramPipe(std::uint64_t seed, Faults faults) : random_(seed), faults_(faults) {}

  void SetFaults(Faults faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }

  void Send(const shunt::netcore::Address& from, const shunt::netcore::Address& to,
            std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    ++sent_;
    if (Chance(faults_.drop)) {
      ++dropped_;
      return;
    }
    const int copies = Chance(faults_.duplicate) ? 2 : 1;
    duplicated_ += copies - 1;
    std::deque<Datagram>& queue = queues_[to];
    for (int i = 0; i < copies; ++i) {
      Datagram datagram{from, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
      if (!queue.empty() && Chance(faults_.reorder)) {
        ++reordered_;
        std::uniform_int_distribution<std::size_t> position(0, queue.size() - 1);
        queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(position(random_)),
                     std::move(datagram));
      } else {
        queue.push_back(std::move(datagram));
      }
    }
  }

  // The oldest datagram queued for the address.
  std::optional<Datagram> Receive(const shunt::netcore::Address& to) {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(to);
    if (found == queues_.end() || found->second.empty()) return std::nullopt;
    Datagram datagram = std::move(found->second.front());
    found->second.pop_front();
    return datagram;
  }

  std::size_t Pending(const shunt::netcore::Address& to) {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(to);
    return found == queues_.end() ? 0 : found->second.size();
  }

  std::uint64_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::uint64_t duplicated() {
    std::lock_guard lock(mutex_);
    return duplicated_;
  }
  std::uint64_t reordered() {
    std::lock_guard lock(mutex_);
    return reordered_;
  }

 private:
  bool Chance(double probability) {
    if (probability <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < probability;
  }

  std::mutex mutex_;
  std::mt19937_64 random_;
  Faults faults_;
  std::unordered_map<shunt::netcore::Address, std::deque<Datagram>> queues_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t duplicated_ = 0;
  std::uint64_t reordered_ = 0;
};
