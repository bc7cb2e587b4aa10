#pragma once
// Fixed-size lock-free queue for any number of producer and consumer threads.
//
// All slots are allocated at construction through the allocator hook and the
// queue never allocates again: it holds exactly its capacity whatever the
// number of threads that use it, and TryEnqueue fails only when every slot is
// taken. Items come out in the order in which their enqueues claimed a slot,
// so the items of one thread keep their order. Each slot carries a sequence
// number that says whether it is free for the enqueue or filled for the
// dequeue of a given turn; a claim is one compare-and-swap on the shared
// position of its side. Neither side ever waits for the other: an enqueue
// that finds its slot still being emptied reports the queue full, a dequeue
// that finds its slot still being filled reports it empty.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "foundation/allocator.h"

namespace concurrency {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) return;
    slots_ = static_cast<Slot*>(usl::Allocate(capacity_ * sizeof(Slot)));
    for (std::size_t i = 0; i < capacity_; ++i) new (&slots_[i]) Slot(i);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() {
    if (slots_ == nullptr) return;
    for (T item; TryDequeue(item);) {
    }
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i].~Slot();
    usl::Deallocate(slots_, capacity_ * sizeof(Slot));
  }

  std::size_t capacity() const { return capacity_; }

  // Queues the item when a slot is free; false (the item untouched) when not.
  template <class U>
  bool TryEnqueue(U&& item) {
    std::uint64_t position;
    Slot* slot = Claim(enqueue_position_, 0, position);
    if (slot == nullptr) return false;  // the slot still holds the previous turn's item
    new (slot->storage) T(std::forward<U>(item));
    slot->sequence.store(position + 1, std::memory_order_release);
    return true;
  }

  // Takes the oldest item when one is there; false when none is.
  bool TryDequeue(T& out) {
    std::uint64_t position;
    Slot* slot = Claim(dequeue_position_, 1, position);
    if (slot == nullptr) return false;  // not filled yet for this turn
    T* item = std::launder(reinterpret_cast<T*>(slot->storage));
    out = std::move(*item);
    item->~T();
    slot->sequence.store(position + capacity_, std::memory_order_release);
    return true;
  }

 private:
  // Free for the enqueue at position p when sequence == p; filled for the
  // dequeue at position p when sequence == p + 1.
  struct Slot {
    explicit Slot(std::uint64_t initial) : sequence(initial) {}
    std::atomic<std::uint64_t> sequence;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // Claims the slot of the next position of one side (the enqueue side's
  // slots are ready at sequence == position, the dequeue side's at position
  // + 1): null when that slot is not ready yet.
  Slot* Claim(std::atomic<std::uint64_t>& next, std::uint64_t ready_offset,
              std::uint64_t& position) {
    if (capacity_ == 0) return nullptr;
    position = next.load(std::memory_order_relaxed);
    for (;;) {
      Slot* slot = &slots_[position % capacity_];
      const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
      const std::int64_t lag = static_cast<std::int64_t>(sequence) -
                               static_cast<std::int64_t>(position + ready_offset);
      if (lag == 0) {
        if (next.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          return slot;
        }
      } else if (lag < 0) {
        return nullptr;
      } else {
        position = next.load(std::memory_order_relaxed);
      }
    }
  }

  const std::size_t capacity_;
  Slot* slots_ = nullptr;
  // Apart, so that producers claiming slots do not slow the consumer down.
  std::atomic<std::uint64_t> enqueue_position_{0};
  unsigned char apart_[64];
  std::atomic<std::uint64_t> dequeue_position_{0};
};

}  // namespace concurrency
