#pragma once
// Bounded blocking queue: a lock-free queue between two counting semaphores.
//
// The space semaphore holds one permit per free slot, the items semaphore one
// permit per queued item (it starts with every permit taken). A producer takes
// a space permit, enqueues and hands out an item permit; a consumer takes an
// item permit, dequeues and hands out a space permit. Any number of producers
// and consumers may use one queue from any threads. After Shutdown, waits end
// at once; items and space that are still there are handed out as before.
//
// Order: the lock-free queue keeps the order of each producer. Enqueue without
// a producer uses the calling thread's own, so items of different threads may
// overtake each other; items enqueued through one `Producer` come out in the
// order of those enqueues, whichever threads made them one at a time.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "foundation/clock.h"
#include "foundation/concurrent_queue_traits.h"
#include "foundation/semaphore.h"

namespace concurrency {

template <class T>
class BlockingQueue {
 public:
  // bound: how many items the queue holds at most; initial_elements: the
  // lock-free queue's pre-sized room.
  explicit BlockingQueue(std::int64_t bound, std::size_t initial_elements = 32)
      : queue_(initial_elements), space_(bound, 0), items_(bound, bound) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // A producer of this queue's own, for one thread at a time (its user
  // serialises the threads that share it). It must go before the queue does.
  class Producer {
   public:
    explicit Producer(BlockingQueue& queue) : token_(queue.queue_) {}
    // False when the queue could not allocate it; every enqueue through it
    // then fails.
    bool valid() const { return token_.valid(); }

   private:
    friend class BlockingQueue;
    moodycamel::ProducerToken token_;
  };

  // Waits for a free slot and enqueues the item. False when the queue was shut
  // down with no slot free, or the lock-free queue could not allocate.
  bool Enqueue(T item) {
    if (space_.Acquire(1) == 0) return false;
    return PutTaken(std::move(item));
  }

  // As Enqueue, through the producer.
  bool Enqueue(Producer& producer, T item) {
    if (!producer.valid() || space_.Acquire(1) == 0) return false;
    return PutTaken(std::move(item), &producer);
  }

  // Enqueues the item when a slot is free right now; never waits. False when
  // the queue is full or the lock-free queue could not allocate (the item is
  // then dropped).
  bool TryEnqueue(T item) {
    SemaphorePermits permit(space_, space_.TryAcquire(1));
    if (permit.count() == 0) return false;
    permit.Consume(1);
    return PutTaken(std::move(item));
  }

  // Dequeues an item when one is there right now.
  bool TryDequeue(T& out) {
    SemaphorePermits permit(items_, items_.TryAcquire(1));
    return permit.count() != 0 && TakePermitted(permit, out);
  }

  // Waits for an item. False only when the queue was shut down and is empty.
  bool Dequeue(T& out) {
    for (;;) {
      SemaphorePermits permit(items_, items_.Acquire(1));
      if (permit.count() == 0) return false;
      if (TakePermitted(permit, out)) return true;
    }
  }

  // Waits for an item until the steady clock (SteadyNowNs) reaches
  // deadline_ns. False on timeout, or when shut down and empty.
  bool DequeueUntil(T& out, std::uint64_t deadline_ns) {
    for (;;) {
      SemaphorePermits permit(items_, items_.AcquireUntil(1, deadline_ns));
      if (permit.count() == 0) return false;
      if (TakePermitted(permit, out)) return true;
    }
  }

  // Items queued right now (a snapshot that may be stale at once).
  std::int64_t size() const { return items_.capacity() - items_.used(); }

  // Whether Shutdown has begun (a free slot may still be taken after it).
  bool is_shut_down() const { return space_.is_shut_down() || items_.is_shut_down(); }

  // Ends every wait of producers and consumers, now and later.
  void Shutdown() {
    space_.Shutdown();
    items_.Shutdown();
  }

 private:
  bool PutTaken(T&& item, Producer* producer = nullptr) {
    const bool queued = producer != nullptr ? queue_.enqueue(producer->token_, std::move(item))
                                            : queue_.enqueue(std::move(item));
    if (!queued) {
      space_.Release(1);
      return false;
    }
    items_.Release(1);
    return true;
  }

  // Holding an item permit means an item is queued, but a dequeue racing other
  // consumers of the lock-free queue may still miss it for a moment. A missed
  // item's permit goes back through the guard so the count stays exact.
  bool TakePermitted(SemaphorePermits& permit, T& out) {
    if (!queue_.try_dequeue(out)) return false;
    permit.Consume(1);
    space_.Release(1);
    return true;
  }

  RelaxedQueue<T> queue_;
  // Apart from each other and from the queue, so that producers waiting for
  // space do not slow down the consumers' item count (and the other way).
  unsigned char apart_queue_[64];
  Semaphore space_;
  unsigned char apart_space_[64];
  Semaphore items_;
};

}  // namespace concurrency
