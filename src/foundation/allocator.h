#pragma once
// The allocator hook and everything that allocates through it.
//
// The hook is three process-wide words (allocate, deallocate, state) that the
// caller may replace once, before any other thread uses the library. The
// deallocate function is told the size of the block, so `usl::allocator`,
// `usl::UniquePtr` and the arenas pass sizes back; C libraries that do not
// know sizes get the size-prefixed Hooked* wrappers instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "worker_sdk/worker.h"

namespace usl {
namespace detail {

struct AllocatorHook {
  Worker_AllocateFunction* allocate;
  Worker_DeallocateFunction* deallocate;
  void* state;
};

// Plain static words: written by Worker_Alpha_SetAllocator only, read at every
// allocation.
extern AllocatorHook g_allocator_hook;

}  // namespace detail

void SetAllocatorHook(Worker_AllocateFunction* allocate,
                      Worker_DeallocateFunction* deallocate, void* state);

inline void* Allocate(std::size_t size) {
  const detail::AllocatorHook& hook = detail::g_allocator_hook;
  return hook.allocate(size, hook.state);
}

inline void Deallocate(void* pointer, std::size_t size) {
  const detail::AllocatorHook& hook = detail::g_allocator_hook;
  hook.deallocate(pointer, size, hook.state);
}

// Stateless standard allocator over the hook.
template <class T>
struct allocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  allocator() noexcept = default;
  template <class U>
  allocator(const allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { Deallocate(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const allocator&, const allocator<U>&) noexcept {
    return true;
  }
};

using string = std::basic_string<char, std::char_traits<char>, allocator<char>>;

template <class T, class... Args>
std::shared_ptr<T> MakeShared(Args&&... args) {
  return std::allocate_shared<T>(allocator<T>{}, std::forward<Args>(args)...);
}

namespace detail {

// Constructs with parentheses when T has a matching constructor, else as an
// aggregate.
template <class T, class... Args>
T* ConstructAt(void* place, Args&&... args) {
  if constexpr (std::is_constructible_v<T, Args&&...>) {
    return ::new (place) T(std::forward<Args>(args)...);
  } else {
    return ::new (place) T{std::forward<Args>(args)...};
  }
}

template <class T, int Strategy>
struct AllocationStrategy;

// Heap wrapper for polymorphic objects: deleting one through a pointer to its
// interface runs T's destructor and returns exactly sizeof(wrapper) bytes to
// the hook.
template <class T>
struct AllocationStrategy<T, 1> {
  class InternallyAllocated final : public T {
   public:
    template <class... Args>
    explicit InternallyAllocated(Args&&... args) : T(std::forward<Args>(args)...) {}
    ~InternallyAllocated() = default;

    static void* operator new(std::size_t size) { return usl::Allocate(size); }
    static void operator delete(void* p, std::size_t size) { usl::Deallocate(p, size); }
  };
};

template <class T>
struct DefaultDelete {
  DefaultDelete() noexcept = default;
  // Converts a deleter of a derived type; deleting through T* then needs T's
  // destructor to be virtual (checked only when the conversion is used, so
  // that T may still be incomplete where a UniquePtr<T> is declared).
  template <class U>
    requires(!std::is_same_v<U, T>) && std::is_convertible_v<U*, T*>
  DefaultDelete(const DefaultDelete<U>&) noexcept {  // NOLINT(google-explicit-constructor)
    static_assert(std::has_virtual_destructor_v<T>,
                  "deleting a derived object through T* needs a virtual destructor");
  }

  void operator()(T* p) const noexcept {
    if constexpr (std::has_virtual_destructor_v<T>) {
      delete p;  // the wrapper's deleting destructor returns the block
    } else {
      p->~T();
      usl::Deallocate(const_cast<std::remove_cv_t<T>*>(p), sizeof(T));
    }
  }
};

}  // namespace detail

template <class T>
using UniquePtr = std::unique_ptr<T, detail::DefaultDelete<T>>;

// Creates T through the hook. Polymorphic types are wrapped so that they can be
// destroyed through any base with a virtual destructor.
template <class T, class... Args>
UniquePtr<T> MakeUnique(Args&&... args) {
  if constexpr (std::has_virtual_destructor_v<T>) {
    using Wrapper = typename detail::AllocationStrategy<T, 1>::InternallyAllocated;
    return UniquePtr<T>(new Wrapper(std::forward<Args>(args)...));
  } else {
    void* block = Allocate(sizeof(T));
    try {
      return UniquePtr<T>(detail::ConstructAt<T>(block, std::forward<Args>(args)...));
    } catch (...) {
      Deallocate(block, sizeof(T));
      throw;
    }
  }
}

}  // namespace usl

// malloc-compatible functions for C libraries: each block carries its size in
// an 8-byte header so that the release can tell the hook how large it was.
void* HookedMalloc(std::size_t size);
void HookedFree(void* pointer);
void* HookedRealloc(void* pointer, std::size_t size);
void* HookedCalloc(std::size_t count, std::size_t size);
