#pragma once
// usl::small_devector<T, N>: a double-ended vector that keeps free room at
// both ends. Its byte form `usl::small_devector<unsigned char>` is the payload
// buffer of the network stack: each layer writes its header into the room in
// front of the data (`reserve_front`/`extend_front`) instead of copying the
// payload, and readers drop consumed bytes at the front.
//
// Layout: begin index, end index, data pointer, capacity. With N > 0 the
// capacity word shares its storage with an inline area of N elements: while
// the elements live there the capacity is N. Heap storage comes from
// `usl::Allocate` and goes back to `usl::Deallocate` with capacity × sizeof(T)
// bytes; with N = 0 the destructor makes that call even for a vector that
// never allocated (null, 0).
//
// Growth at either end first tries to recentre the elements in place (when
// three times the needed size is below the capacity), so a vector used as a
// queue recycles its storage; otherwise it grows by half plus 5 elements.
// Elements are trivially copyable and move with memcpy/memmove. Not
// thread-safe; a vector is owned by one thread at a time and moves between
// threads whole.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "foundation/allocator.h"

namespace usl {
namespace detail {

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowDevectorLength() {
  throw std::length_error("small_devector: capacity too large");
}

// The capacity word, and for N > 0 the inline area that shares its storage.
template <class T, std::size_t N>
struct devector_tail {
  union {
    std::size_t heap_capacity;
    alignas(T) unsigned char inline_bytes[N * sizeof(T)];
  };
  devector_tail() noexcept : heap_capacity(0) {}
  T* inline_data() noexcept { return reinterpret_cast<T*>(inline_bytes); }
  const T* inline_data() const noexcept { return reinterpret_cast<const T*>(inline_bytes); }
};

template <class T>
struct devector_tail<T, 0> {
  std::size_t heap_capacity = 0;
  T* inline_data() noexcept { return nullptr; }
  const T* inline_data() const noexcept { return nullptr; }
};

template <class T>
inline constexpr bool kIsByteLike =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
    std::is_same_v<T, unsigned char> || std::is_same_v<T, std::byte> ||
    std::is_same_v<T, char8_t>;

// A source range whose elements can be copied bytewise into a vector of T.
template <class It, class T>
concept DevectorSource =
    std::contiguous_iterator<It> &&
    (std::is_same_v<std::remove_cv_t<std::iter_value_t<It>>, T> ||
     (kIsByteLike<std::remove_cv_t<std::iter_value_t<It>>> && kIsByteLike<T>));

}  // namespace detail

template <class T, std::size_t N = 0>
class small_devector {
  static_assert(std::is_trivially_copyable_v<T>,
                "small_devector moves its elements bytewise");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  static constexpr size_type kInlineCapacity = N;

  small_devector() noexcept { data_ = tail_.inline_data(); }

  explicit small_devector(size_type count) : small_devector() { resize(count); }
  small_devector(size_type count, const T& value) : small_devector() { resize(count, value); }
  small_devector(std::initializer_list<T> values) : small_devector() {
    append(values.begin(), values.end());
  }
  template <class It>
    requires detail::DevectorSource<It, T>
  small_devector(It first, It last) : small_devector() {
    append(first, last);
  }

  // An empty vector with room for `capacity` elements whose first element
  // will go at index `front_room` (head-room for headers written later).
  static small_devector with_capacity(size_type capacity, size_type front_room) {
    assert(front_room <= capacity);
    small_devector v;
    if (capacity > v.capacity()) v.reallocate(capacity, front_room);
    v.begin_ = v.end_ = front_room;
    return v;
  }

  small_devector(const small_devector& other) : small_devector() {
    append(other.begin(), other.end());
  }
  small_devector(small_devector&& other) noexcept : small_devector() { take(other); }

  small_devector& operator=(const small_devector& other) {
    if (this == &other) return *this;
    const size_type count = other.size();
    if (count <= capacity()) {
      const size_type first = begin_ + count <= capacity() ? begin_ : 0;
      if (count != 0) std::memcpy(data_ + first, other.data(), count * sizeof(T));
      begin_ = first;
      end_ = first + count;
    } else {
      *this = small_devector(other);
    }
    return *this;
  }

  // Takes the source's elements and storage; the source is left with no
  // elements and no heap storage.
  small_devector& operator=(small_devector&& other) noexcept {
    if (this != &other) {
      release_storage();
      data_ = tail_.inline_data();
      tail_.heap_capacity = 0;
      begin_ = end_ = 0;
      take(other);
    }
    return *this;
  }

  ~small_devector() { release_storage(); }

  size_type size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return end_ == begin_; }
  size_type capacity() const noexcept {
    if constexpr (N == 0) {
      return tail_.heap_capacity;
    } else {
      return is_inline() ? N : tail_.heap_capacity;
    }
  }
  static constexpr size_type max_size() noexcept {
    return std::numeric_limits<size_type>::max() / sizeof(T);
  }
  // Free elements before the first element (the begin index) and after the last.
  size_type front_room() const noexcept { return begin_; }
  size_type back_room() const noexcept { return capacity() - end_; }

  T* data() noexcept { return data_ + begin_; }
  const T* data() const noexcept { return data_ + begin_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data_ + end_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data_ + end_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  std::span<T> span() noexcept { return {data(), size()}; }
  std::span<const T> span() const noexcept { return {data(), size()}; }

  T& operator[](size_type i) noexcept {
    assert(i < size());
    return data_[begin_ + i];
  }
  const T& operator[](size_type i) const noexcept {
    assert(i < size());
    return data_[begin_ + i];
  }
  T& front() noexcept { return (*this)[0]; }
  const T& front() const noexcept { return (*this)[0]; }
  T& back() noexcept { return (*this)[size() - 1]; }
  const T& back() const noexcept { return (*this)[size() - 1]; }

  // Guarantees at least n free elements after the end.
  void reserve_back(size_type n) {
    if (capacity() - end_ < n) [[unlikely]] grow_back(n);
  }
  // Guarantees at least n free elements before the begin.
  void reserve_front(size_type n) {
    if (begin_ < n) [[unlikely]] grow_front(n);
  }
  // Room for n elements counted from the begin index (std::vector::reserve).
  void reserve(size_type n) { reserve_back(n > size() ? n - size() : 0); }

  // Adds n uninitialised elements at the back / front and returns the first.
  T* extend_back(size_type n) {
    reserve_back(n);
    T* first = data_ + end_;
    end_ += n;
    return first;
  }
  T* extend_front(size_type n) {
    reserve_front(n);
    begin_ -= n;
    return data_ + begin_;
  }

  // Copies [first, last) behind the end and returns where it was written. The
  // range may lie inside this vector.
  template <class It>
    requires detail::DevectorSource<It, T>
  T* append(It first, It last) {
    const auto count = static_cast<size_type>(last - first);
    const void* source = count != 0 ? std::to_address(first) : nullptr;
    if (capacity() - end_ < count) [[unlikely]] source = grow_back_keeping(source, count);
    T* target = data_ + end_;
    if (count != 0) std::memcpy(target, source, count * sizeof(T));
    end_ += count;
    return target;
  }
  T* append(std::span<const T> values) { return append(values.begin(), values.end()); }

  void push_back(const T& value) {
    const T copy = value;  // value may live in this vector
    reserve_back(1);
    std::memcpy(static_cast<void*>(data_ + end_), &copy, sizeof(T));
    ++end_;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    const T made(std::forward<Args>(args)...);
    reserve_back(1);
    T* slot = data_ + end_;
    std::memcpy(static_cast<void*>(slot), &made, sizeof(T));
    ++end_;
    return *slot;
  }
  void pop_back() noexcept {
    assert(!empty());
    --end_;
  }

  // Removes n elements at the front (the freed elements become front room).
  void drop_front(size_type n) noexcept {
    assert(n <= size());
    begin_ += n;
  }
  // Removes n elements at the back.
  void drop_back(size_type n) noexcept {
    assert(n <= size());
    end_ -= n;
  }
  void resize(size_type count) { resize(count, T{}); }
  void resize(size_type count, const T& value) {
    const size_type current = size();
    if (count <= current) {
      end_ = begin_ + count;
      return;
    }
    const T copy = value;
    T* added = extend_back(count - current);
    std::uninitialized_fill_n(added, count - current, copy);
  }
  // Removes every element; keeps the storage and the front room.
  void clear() noexcept { end_ = begin_; }
  // Removes every element and moves the begin index to the middle of the
  // storage, so that a buffer used as a queue has room at both ends again.
  void clear_centred() noexcept { begin_ = end_ = capacity() / 2; }

  // Moves the elements into new heap storage of `new_capacity` elements,
  // starting at index `new_begin`, releases the old storage and returns the
  // shift of the begin index (new begin − old begin).
  std::ptrdiff_t reallocate(size_type new_capacity, size_type new_begin) {
    const size_type count = size();
    if (new_capacity > max_size() || new_begin > new_capacity ||
        count > new_capacity - new_begin) {
      detail::ThrowDevectorLength();
    }
    T* storage = static_cast<T*>(usl::Allocate(new_capacity * sizeof(T)));
    if (count != 0) std::memcpy(storage + new_begin, data_ + begin_, count * sizeof(T));
    release_storage();
    const auto shift =
        static_cast<std::ptrdiff_t>(new_begin) - static_cast<std::ptrdiff_t>(begin_);
    data_ = storage;
    tail_.heap_capacity = new_capacity;  // overwrites the inline area, now unused
    begin_ = new_begin;
    end_ = new_begin + count;
    return shift;
  }

  friend bool operator==(const small_devector& a, const small_devector& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool is_inline() const noexcept {
    if constexpr (N == 0) {
      return false;
    } else {
      return data_ == tail_.inline_data();
    }
  }

  void release_storage() noexcept {
    if constexpr (N == 0) {
      usl::Deallocate(data_, tail_.heap_capacity * sizeof(T));
    } else {
      if (!is_inline()) usl::Deallocate(data_, tail_.heap_capacity * sizeof(T));
    }
  }

  // Takes other's contents into this empty, inline-or-null vector.
  void take(small_devector& other) noexcept {
    begin_ = other.begin_;
    end_ = other.end_;
    if (other.is_inline()) {
      if (!other.empty()) {
        std::memcpy(static_cast<void*>(data_ + begin_), other.data(), other.size() * sizeof(T));
      }
    } else {
      data_ = other.data_;
      tail_.heap_capacity = other.tail_.heap_capacity;
      other.data_ = other.tail_.inline_data();
      other.tail_.heap_capacity = 0;
    }
    other.begin_ = other.end_ = 0;
  }

  // True when x × 3 < capacity, without overflow.
  static bool below_a_third(size_type x, size_type cap) noexcept {
    return cap != 0 && x <= (cap - 1) / 3;
  }

  // Moves the elements so that the free room is split evenly around them.
  void recentre() noexcept {
    const size_type count = size();
    const size_type first = (capacity() - count) / 2;
    if (count != 0) std::memmove(data_ + first, data_ + begin_, count * sizeof(T));
    begin_ = first;
    end_ = first + count;
  }

  [[gnu::noinline]] void grow_back(size_type n) {
    const size_type cap = capacity();
    if (n > max_size() - end_) detail::ThrowDevectorLength();
    if (below_a_third(size() + n, cap)) {
      recentre();
      return;
    }
    // Grow by half plus 5; the front room stays as it was.
    size_type new_cap = cap <= (max_size() - 5) / 3 * 2 ? cap + cap / 2 + 5 : max_size();
    new_cap = std::max(new_cap, end_ + n);
    reallocate(new_cap, begin_);
  }

  [[gnu::noinline]] void grow_front(size_type n) {
    const size_type cap = capacity();
    if (n > max_size() - size()) detail::ThrowDevectorLength();
    if (below_a_third(size() + n, cap)) {
      recentre();
      return;
    }
    // All of the growth goes to the front, at least the missing front room;
    // the elements keep their distance from the end.
    const size_type growth = std::max(cap / 2 + 5, n - begin_);
    if (growth > max_size() - cap) detail::ThrowDevectorLength();
    reallocate(cap + growth, begin_ + growth);
  }

  // grow_back(n) for append: when the source range lies in this vector's
  // storage, returns where it is after the elements moved.
  [[gnu::noinline]] const void* grow_back_keeping(const void* source, size_type n) {
    const auto* bytes = static_cast<const unsigned char*>(source);
    const auto* live_first = reinterpret_cast<const unsigned char*>(data_ + begin_);
    const auto* live_last = reinterpret_cast<const unsigned char*>(data_ + end_);
    const bool inside = source != nullptr && std::less_equal<>()(live_first, bytes) &&
                        std::less<>()(bytes, live_last);
    const std::ptrdiff_t offset = inside ? bytes - live_first : 0;
    grow_back(n);
    if (!inside) return source;
    return reinterpret_cast<const unsigned char*>(data_ + begin_) + offset;
  }

  size_type begin_ = 0;
  size_type end_ = 0;
  T* data_ = nullptr;
  detail::devector_tail<T, N> tail_;
};

}  // namespace usl
