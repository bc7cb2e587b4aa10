#pragma once
// An in-memory byte stream between two ends, for tests of stream framing.
// Each end writes bytes toward the other; the reading end receives them in
// order, in pieces whose boundaries a seeded random generator chooses
// anywhere, across and inside writes (often a few bytes, so that length
// prefixes split too). Header-only and free of the library. Thread-safe (one
// mutex); for a seed the pieces are the same as long as the calls come in the
// same order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <span>
#include <vector>

class ByteStreamPipe {
 public:
  enum End : int { kA = 0, kB = 1 };

  explicit ByteStreamPipe(std::uint64_t seed = 1) : random_(seed) {}

  // Queues bytes from one end toward the other.
  void Write(End from, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    std::deque<std::uint8_t>& queue = toward_[Other(from)];
    queue.insert(queue.end(), bytes.begin(), bytes.end());
  }

  // The next piece that arrives at the end: empty when nothing waits.
  std::vector<std::uint8_t> Read(End at) {
    std::lock_guard lock(mutex_);
    std::deque<std::uint8_t>& queue = toward_[at];
    if (queue.empty()) return {};
    const std::size_t size = PieceSize(queue.size());
    std::vector<std::uint8_t> piece(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(size));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(size));
    return piece;
  }

  // Bytes waiting for the end.
  std::size_t Pending(End at) {
    std::lock_guard lock(mutex_);
    return toward_[at].size();
  }

 private:
  static End Other(End end) { return end == kA ? kB : kA; }

  // Half of the pieces are 1 to 8 bytes, the others anything up to all.
  std::size_t PieceSize(std::size_t available) {
    const bool small = std::uniform_int_distribution<int>(0, 1)(random_) == 0;
    const std::size_t most = small ? std::min<std::size_t>(available, 8) : available;
    return std::uniform_int_distribution<std::size_t>(1, most)(random_);
  }

  std::mutex mutex_;
  std::mt19937_64 random_;
  std::deque<std::uint8_t> toward_[2];
};
