#pragma once
// Type-erased callables: `usl::function<R(Args...)>` (copyable) and
// `usl::unique_function<R(Args...)>` (move-only).
//
// Each object is 32 bytes: a storage object made of its operation table
// pointer and 24 bytes of state. A callable whose storage fits there (plain
// function pointers, lambdas capturing up to three pointers) lives inline; a
// larger one lives in a block from `usl::Allocate` and only the block pointer is
// kept inline. The empty object is all zero bytes. Moving never allocates and
// leaves the source empty; copying an allocated callable allocates a new block.
// Invoking an empty callable is a broken invariant (std::bad_function_call);
// holders test for emptiness first.
//
// Not thread-safe: an object is used by one thread at a time; the callable it
// holds decides whether calling it from several threads is safe.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/allocator.h"

namespace usl {

template <class Sig>
class function;
template <class Sig>
class unique_function;

namespace detail {

inline constexpr std::size_t kFunctionInlineBytes = 24;
inline constexpr std::size_t kFunctionObjectBytes = sizeof(void*) + kFunctionInlineBytes;

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowBadFunctionCall() {
  throw std::bad_function_call();
}

template <class R, class F, class... Args>
inline R InvokeCallable(F& callable, Args&&... args) {
  if constexpr (std::is_void_v<R>) {
    std::invoke(callable, std::forward<Args>(args)...);
  } else {
    return std::invoke(callable, std::forward<Args>(args)...);
  }
}

// The 32 bytes of a function object. Holds either nothing (all zero) or one
// storage object constructed in place; the storage's vtable pointer is the
// operation table pointer.
class function_space {
 protected:
  function_space() noexcept { clear(); }

  bool is_empty() const noexcept {
    std::uint64_t words[kFunctionObjectBytes / 8];
    std::memcpy(words, bytes_, sizeof(words));
    std::uint64_t any = 0;
    for (std::uint64_t w : words) any |= w;
    return any == 0;
  }
  void clear() noexcept { std::memset(bytes_, 0, sizeof(bytes_)); }
  void* raw() const noexcept { return const_cast<unsigned char*>(bytes_); }

  template <class Storage>
  Storage* storage() const noexcept {
    return std::launder(reinterpret_cast<Storage*>(raw()));
  }

  // Constructs a storage in this (empty) space; a throwing constructor leaves
  // the space empty.
  template <class Storage, class... CtorArgs>
  void emplace(CtorArgs&&... ctor_args) {
    static_assert(sizeof(Storage) <= kFunctionObjectBytes);
    static_assert(alignof(Storage) <= alignof(std::uint64_t));
    try {
      ::new (raw()) Storage(std::forward<CtorArgs>(ctor_args)...);
    } catch (...) {
      clear();
      throw;
    }
  }

 private:
  alignas(std::uint64_t) unsigned char bytes_[kFunctionObjectBytes];
};

// Operation tables. Copyable: destroy, invoke, copy/move into a
// usl::function, copy/move into a usl::unique_function. Unique: destroy,
// invoke, move into a usl::unique_function. Targets are empty spaces.
template <class Sig>
class typed_function_storage;
template <class Sig>
class unique_typed_function_storage;

template <class R, class... Args>
class typed_function_storage<R(Args...)> {
 public:
  virtual ~typed_function_storage() = default;
  virtual R invoke(Args&&... args) = 0;
  virtual void copy_to(void* function_space) const = 0;
  virtual void move_to(void* function_space) noexcept = 0;
  virtual void copy_to_unique(void* unique_space) const = 0;
  virtual void move_to_unique(void* unique_space) noexcept = 0;
};

template <class R, class... Args>
class unique_typed_function_storage<R(Args...)> {
 public:
  virtual ~unique_typed_function_storage() = default;
  virtual R invoke(Args&&... args) = 0;
  virtual void move_to(void* unique_space) noexcept = 0;
};

template <class F, class Sig>
class inline_function_storage;
template <class F, class Sig>
class unique_inline_function_storage;
template <class F, class Sig>
class allocated_function_storage;
template <class F, class Sig>
class unique_allocated_function_storage;

struct adopt_block_t {};
inline constexpr adopt_block_t adopt_block{};

// Owns one F in a block of exactly sizeof(F) bytes from the allocator hook.
// A null pointer means the block was handed to another storage.
template <class F>
class allocated_callable {
 public:
  template <class... CtorArgs>
  explicit allocated_callable(std::in_place_t, CtorArgs&&... ctor_args) {
    static_assert(alignof(F) <= alignof(std::max_align_t),
                  "over-aligned callables are not supported");
    void* block = usl::Allocate(sizeof(F));
    try {
      callable_ = ::new (block) F(std::forward<CtorArgs>(ctor_args)...);
    } catch (...) {
      usl::Deallocate(block, sizeof(F));
      throw;
    }
  }
  allocated_callable(adopt_block_t, F* block) noexcept : callable_(block) {}
  allocated_callable(const allocated_callable&) = delete;
  allocated_callable& operator=(const allocated_callable&) = delete;
  ~allocated_callable() {
    if (callable_ != nullptr) {
      callable_->~F();
      usl::Deallocate(callable_, sizeof(F));
    }
  }

  F& get() const noexcept { return *callable_; }
  F* release() noexcept { return std::exchange(callable_, nullptr); }

 private:
  F* callable_ = nullptr;
};

template <class F, class R, class... Args>
class inline_function_storage<F, R(Args...)> final : public typed_function_storage<R(Args...)> {
 public:
  template <class G>
  explicit inline_function_storage(G&& callable) : callable_(std::forward<G>(callable)) {}

  R invoke(Args&&... args) override {
    return InvokeCallable<R>(callable_, std::forward<Args>(args)...);
  }
  void copy_to(void* space) const override { ::new (space) inline_function_storage(callable_); }
  void move_to(void* space) noexcept override {
    ::new (space) inline_function_storage(std::move(callable_));
  }
  void copy_to_unique(void* space) const override {
    ::new (space) unique_inline_function_storage<F, R(Args...)>(callable_);
  }
  void move_to_unique(void* space) noexcept override {
    ::new (space) unique_inline_function_storage<F, R(Args...)>(std::move(callable_));
  }

 private:
  F callable_;
};

template <class F, class R, class... Args>
class unique_inline_function_storage<F, R(Args...)> final
    : public unique_typed_function_storage<R(Args...)> {
 public:
  template <class G>
  explicit unique_inline_function_storage(G&& callable) : callable_(std::forward<G>(callable)) {}

  R invoke(Args&&... args) override {
    return InvokeCallable<R>(callable_, std::forward<Args>(args)...);
  }
  void move_to(void* space) noexcept override {
    ::new (space) unique_inline_function_storage(std::move(callable_));
  }

 private:
  F callable_;
};

template <class F, class R, class... Args>
class allocated_function_storage<F, R(Args...)> final : public typed_function_storage<R(Args...)> {
 public:
  template <class G>
  explicit allocated_function_storage(G&& callable)
      : callable_(std::in_place, std::forward<G>(callable)) {}
  allocated_function_storage(adopt_block_t, F* block) noexcept : callable_(adopt_block, block) {}

  R invoke(Args&&... args) override {
    return InvokeCallable<R>(callable_.get(), std::forward<Args>(args)...);
  }
  void copy_to(void* space) const override {
    ::new (space) allocated_function_storage(std::as_const(callable_.get()));
  }
  void move_to(void* space) noexcept override {
    ::new (space) allocated_function_storage(adopt_block, callable_.release());
  }
  void copy_to_unique(void* space) const override {
    ::new (space) unique_allocated_function_storage<F, R(Args...)>(std::as_const(callable_.get()));
  }
  void move_to_unique(void* space) noexcept override {
    ::new (space) unique_allocated_function_storage<F, R(Args...)>(adopt_block, callable_.release());
  }

 private:
  allocated_callable<F> callable_;
};

template <class F, class R, class... Args>
class unique_allocated_function_storage<F, R(Args...)> final
    : public unique_typed_function_storage<R(Args...)> {
 public:
  template <class G>
  explicit unique_allocated_function_storage(G&& callable)
      : callable_(std::in_place, std::forward<G>(callable)) {}
  unique_allocated_function_storage(adopt_block_t, F* block) noexcept
      : callable_(adopt_block, block) {}

  R invoke(Args&&... args) override {
    return InvokeCallable<R>(callable_.get(), std::forward<Args>(args)...);
  }
  void move_to(void* space) noexcept override {
    ::new (space) unique_allocated_function_storage(adopt_block, callable_.release());
  }

 private:
  allocated_callable<F> callable_;
};

// A callable lives inline when its storage fits the 32 bytes at word alignment
// and it moves without throwing (so that moving a function cannot fail).
template <class F, class InlineStorage>
inline constexpr bool kStoredInline = sizeof(InlineStorage) <= kFunctionObjectBytes &&
                                      alignof(InlineStorage) <= alignof(std::uint64_t) &&
                                      std::is_nothrow_move_constructible_v<F>;

template <class F, class Sig>
inline constexpr bool kIsFunctionObject =
    std::is_same_v<F, usl::function<Sig>> || std::is_same_v<F, usl::unique_function<Sig>>;

// Callables that the constructors wrap; usl::function and
// usl::unique_function themselves are copied, moved or converted instead.
// (A concept, so that the conjunction stops before asking whether the
// function type itself is constructible.)
template <class F, class R, class... Args>
concept MovableCallable = !kIsFunctionObject<std::remove_cvref_t<F>, R(Args...)> &&
                          std::is_constructible_v<std::decay_t<F>, F> &&
                          std::is_invocable_r_v<R, std::decay_t<F>&, Args...>;
template <class F, class R, class... Args>
concept CopyableCallable =
    MovableCallable<F, R, Args...> && std::is_copy_constructible_v<std::decay_t<F>>;

template <class F>
constexpr bool IsNullCallable(const F& callable) noexcept {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
    return callable == nullptr;
  } else {
    return false;
  }
}

// What usl::function and usl::unique_function share: a space that holds one
// storage of the operation table `Storage`, or nothing.
template <class Storage>
class function_core : protected function_space {
 protected:
  // Wraps a callable inline when it fits, else in an allocated block; a null
  // function pointer leaves the object empty.
  template <template <class> class InlineStorage, template <class> class AllocatedStorage,
            class F>
  void construct(F&& callable) {
    using D = std::decay_t<F>;
    if (IsNullCallable(callable)) return;
    if constexpr (kStoredInline<D, InlineStorage<D>>) {
      emplace<InlineStorage<D>>(std::forward<F>(callable));
    } else {
      emplace<AllocatedStorage<D>>(std::forward<F>(callable));
    }
  }

  Storage* get() const noexcept { return storage<Storage>(); }

  void reset() noexcept {
    if (!is_empty()) {
      get()->~Storage();
      clear();
    }
  }

  // Moves other's callable into this empty object; other ends up empty.
  void take(function_core& other) noexcept {
    if (other.is_empty()) return;
    other.get()->move_to(raw());
    other.reset();
  }

  template <class... CallArgs>
  decltype(auto) call(CallArgs&&... args) const {
    if (is_empty()) [[unlikely]] ThrowBadFunctionCall();
    return get()->invoke(std::forward<CallArgs>(args)...);
  }
};

}  // namespace detail

template <class R, class... Args>
class function<R(Args...)>
    : private detail::function_core<detail::typed_function_storage<R(Args...)>> {
  using Core = detail::function_core<detail::typed_function_storage<R(Args...)>>;
  using Core::get;
  using Core::is_empty;
  using Core::raw;
  using Core::reset;
  using Core::take;
  template <class F>
  using InlineStorage = detail::inline_function_storage<F, R(Args...)>;
  template <class F>
  using AllocatedStorage = detail::allocated_function_storage<F, R(Args...)>;

 public:
  using result_type = R;

  function() noexcept = default;
  function(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <class F>
    requires detail::CopyableCallable<F, R, Args...>
  function(F&& callable) {  // NOLINT(google-explicit-constructor)
    this->template construct<InlineStorage, AllocatedStorage>(std::forward<F>(callable));
  }

  function(const function& other) {
    if (!other.is_empty()) other.get()->copy_to(raw());
  }
  function(function&& other) noexcept { take(other); }

  function& operator=(const function& other) {
    if (this != &other) *this = function(other);
    return *this;
  }
  function& operator=(function&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  function& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  template <class F>
    requires detail::CopyableCallable<F, R, Args...>
  function& operator=(F&& callable) {
    return *this = function(std::forward<F>(callable));
  }

  ~function() { reset(); }

  R operator()(Args... args) const { return this->call(std::forward<Args>(args)...); }

  explicit operator bool() const noexcept { return !is_empty(); }
  friend bool operator==(const function& f, std::nullptr_t) noexcept { return f.is_empty(); }

 private:
  friend class unique_function<R(Args...)>;
};

template <class R, class... Args>
class unique_function<R(Args...)>
    : private detail::function_core<detail::unique_typed_function_storage<R(Args...)>> {
  using Core = detail::function_core<detail::unique_typed_function_storage<R(Args...)>>;
  using Core::get;
  using Core::is_empty;
  using Core::raw;
  using Core::reset;
  using Core::take;
  template <class F>
  using InlineStorage = detail::unique_inline_function_storage<F, R(Args...)>;
  template <class F>
  using AllocatedStorage = detail::unique_allocated_function_storage<F, R(Args...)>;

 public:
  using result_type = R;

  unique_function() noexcept = default;
  unique_function(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <class F>
    requires detail::MovableCallable<F, R, Args...>
  unique_function(F&& callable) {  // NOLINT(google-explicit-constructor)
    this->template construct<InlineStorage, AllocatedStorage>(std::forward<F>(callable));
  }

  // Conversions from the copyable kind: copying copies the callable (a new
  // block when it is allocated); moving hands it over and empties the source.
  unique_function(const function<R(Args...)>& other) {  // NOLINT(google-explicit-constructor)
    if (!other.is_empty()) other.get()->copy_to_unique(raw());
  }
  unique_function(function<R(Args...)>&& other) noexcept {  // NOLINT(google-explicit-constructor)
    if (other.is_empty()) return;
    other.get()->move_to_unique(raw());
    other.reset();
  }

  unique_function(const unique_function&) = delete;
  unique_function& operator=(const unique_function&) = delete;
  unique_function(unique_function&& other) noexcept { take(other); }
  unique_function& operator=(unique_function&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  unique_function& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  template <class F>
    requires detail::MovableCallable<F, R, Args...>
  unique_function& operator=(F&& callable) {
    return *this = unique_function(std::forward<F>(callable));
  }

  ~unique_function() { reset(); }

  R operator()(Args... args) const { return this->call(std::forward<Args>(args)...); }

  explicit operator bool() const noexcept { return !is_empty(); }
  friend bool operator==(const unique_function& f, std::nullptr_t) noexcept {
    return f.is_empty();
  }

};

}  // namespace usl
