#pragma once
// A counting allocator hook for tests: installs itself for its lifetime,
// pairs every allocation with its release and checks that the release names
// the size that was requested. Not thread-safe to install; the counting
// itself is.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class CountingAllocator {
 public:
  CountingAllocator();
  ~CountingAllocator();
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;

  std::size_t allocations() const;
  std::size_t deallocations() const;        // releases of non-null blocks
  std::size_t live_blocks() const;
  std::size_t live_bytes() const;
  std::size_t peak_live_bytes() const;      // the most live_bytes has been
  std::size_t size_mismatches() const;      // releases whose size differed
  std::size_t unknown_releases() const;     // releases of blocks never handed out
  std::size_t null_releases() const;        // (nullptr, 0) releases
  std::size_t last_allocation_size() const;

  // The state pointer the hook is installed with (this object).
  void* state() { return this; }

 private:
  static void* Allocate(std::size_t size, void* state);
  static void Deallocate(void* pointer, std::size_t size, void* state);

  mutable std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;
  std::size_t allocations_ = 0;
  std::size_t deallocations_ = 0;
  std::size_t live_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
  std::size_t mismatches_ = 0;
  std::size_t unknown_ = 0;
  std::size_t null_releases_ = 0;
  std::size_t last_size_ = 0;
  bool wrong_state_ = false;

  void* saved_[3];
};
