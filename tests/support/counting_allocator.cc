/*
 * Swaps the library's allocator hook for one that records every block it hands out, and puts the
 * saved hook back on destruction. Allocate and Deallocate are static and reach the object through
 * the state pointer. Both update live_, the byte totals and the counters under mutex_, and each
 * accessor reads under the same lock. The destructor checks the failure counters with gtest, then
 * frees any block still live.
 */
#include "support/counting_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/allocator.h"

CountingAllocator::CountingAllocator() {
  const auto& hook = usl::detail::g_allocator_hook;
  saved_[0] = reinterpret_cast<void*>(hook.allocate);
  saved_[1] = reinterpret_cast<void*>(hook.deallocate);
  saved_[2] = hook.state;
  Worker_Alpha_SetAllocator(&CountingAllocator::Allocate, &CountingAllocator::Deallocate, this);
}

CountingAllocator::~CountingAllocator() {
  // The hook is restored before the checks and frees, so later allocations go to the saved hook
  // instead of to this object as it is torn down.
  usl::SetAllocatorHook(reinterpret_cast<Worker_AllocateFunction*>(saved_[0]),
                        reinterpret_cast<Worker_DeallocateFunction*>(saved_[1]), saved_[2]);
  EXPECT_FALSE(wrong_state_) << "the hook was called with another state pointer";
  EXPECT_EQ(mismatches_, 0u) << "blocks released with another size than requested";
  EXPECT_EQ(unknown_, 0u) << "blocks released that were never allocated";
  for (const auto& [block, size] : live_) ::operator delete[](block);
}

void* CountingAllocator::Allocate(std::size_t size, void* state) {
  auto* self = static_cast<CountingAllocator*>(state);
  // A zero-byte request still gets its own one-byte block, so it has a distinct key in live_. The
  // size recorded is the requested 0.
  void* block = ::operator new[](size == 0 ? 1 : size);
  std::lock_guard lock(self->mutex_);
  self->live_.emplace(block, size);
  ++self->allocations_;
  self->live_bytes_ += size;
  self->peak_bytes_ = std::max(self->peak_bytes_, self->live_bytes_);
  self->last_size_ = size;
  return block;
}

void CountingAllocator::Deallocate(void* pointer, std::size_t size, void* state) {
  auto* self = static_cast<CountingAllocator*>(state);
  std::lock_guard lock(self->mutex_);
  if (state != self) self->wrong_state_ = true;
  if (pointer == nullptr) {
    ++self->null_releases_;
    // A null release counts as a mismatch unless its size is 0.
    if (size != 0) ++self->mismatches_;
    return;
  }
  auto it = self->live_.find(pointer);
  if (it == self->live_.end()) {
    // An unknown pointer is counted but not freed.
    ++self->unknown_;
    return;
  }
  // live_bytes_ drops by the recorded size, not the passed one. Allocating 16 and releasing with 8
  // gives one mismatch and leaves live_bytes at 0.
  if (it->second != size) ++self->mismatches_;
  self->live_bytes_ -= it->second;
  self->live_.erase(it);
  ++self->deallocations_;
  ::operator delete[](pointer);
}

std::size_t CountingAllocator::allocations() const { std::lock_guard l(mutex_); return allocations_; }
std::size_t CountingAllocator::deallocations() const { std::lock_guard l(mutex_); return deallocations_; }
std::size_t CountingAllocator::live_blocks() const { std::lock_guard l(mutex_); return live_.size(); }
std::size_t CountingAllocator::live_bytes() const { std::lock_guard l(mutex_); return live_bytes_; }
std::size_t CountingAllocator::peak_live_bytes() const { std::lock_guard l(mutex_); return peak_bytes_; }
std::size_t CountingAllocator::size_mismatches() const { std::lock_guard l(mutex_); return mismatches_; }
std::size_t CountingAllocator::unknown_releases() const { std::lock_guard l(mutex_); return unknown_; }
std::size_t CountingAllocator::null_releases() const { std::lock_guard l(mutex_); return null_releases_; }
std::size_t CountingAllocator::last_allocation_size() const { std::lock_guard l(mutex_); return last_size_; }
