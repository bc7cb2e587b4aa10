#pragma once
// Expected failures as values. A Result holds either a value or an ErrorT (a
// layer's error code and a message); each layer that passes an error on puts
// its context in front of the message, so "connect: resolve: timed out" reads
// outermost first. Reading the wrong part is a broken invariant and ends the
// process. Results are plain values owned by one thread at a time.

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/allocator.h"

namespace result_detail {

// The empty type that stands in for a missing value or a missing code.
struct PlaceholderT {
  friend constexpr bool operator==(PlaceholderT, PlaceholderT) noexcept { return true; }
};

[[noreturn]] inline void BrokenInvariant() noexcept { std::terminate(); }

}  // namespace result_detail

// Composes "context: message", or the message alone for an empty context.
inline usl::string ComposeErrorMessage(std::string_view context, std::string_view message) {
  usl::string result;
  if (context.empty()) {
    result.assign(message);
    return result;
  }
  result.reserve(context.size() + 2 + message.size());
  result.append(context).append(": ").append(message);
  return result;
}

template <class E = result_detail::PlaceholderT>
struct ErrorT {
  E code{};
  usl::string message;

  ErrorT() = default;
  ErrorT(E code_in, usl::string message_in) : code(code_in), message(std::move(message_in)) {}
  ErrorT(E code_in, std::string_view message_in) : code(code_in), message(message_in) {}
  ErrorT(E code_in, const char* message_in) : code(code_in), message(message_in) {}
  // A message-only error (empty code).
  explicit ErrorT(std::string_view message_in) : message(message_in) {}

  static ErrorT WithContext(E code, std::string_view message, std::string_view context) {
    return ErrorT(code, ComposeErrorMessage(context, message));
  }
  template <class E2>
  static ErrorT WithContext(E code, const ErrorT<E2>& source, std::string_view context) {
    return WithContext(code, source.message, context);
  }
};

// The same composition for callers that name the code last.
template <class E, class E2>
ErrorT<E> MakeErrorWithContext(const ErrorT<E2>& source, E code, std::string_view context) {
  return ErrorT<E>::WithContext(code, source.message, context);
}

// An optional error on its own: checks that refuse with an error or pass.
template <class E = result_detail::PlaceholderT>
class OptionalError : public std::optional<ErrorT<E>> {
 public:
  using std::optional<ErrorT<E>>::optional;
  static OptionalError FromError(E code, std::string_view message) {
    return OptionalError(ErrorT<E>(code, message));
  }
};

template <class T = result_detail::PlaceholderT, class E = result_detail::PlaceholderT>
class [[nodiscard]] Result {
 public:
  using ValueType = T;
  using ErrorType = ErrorT<E>;

  // A default void result is success.
  Result()
    requires std::is_default_constructible_v<T>
      : value_(std::in_place) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, ErrorT<E>>)
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT
  Result(ErrorT<E> error) : error_(std::move(error)) {}                // NOLINT

  static Result FromError(ErrorT<E> error) { return Result(std::move(error)); }
  static Result FromError(E code, std::string_view message) {
    return Result(ErrorT<E>(code, message));
  }

  Result(const Result&) = default;
  Result& operator=(const Result&) = default;
  // A moved-from failure keeps reporting an error, with an empty message.
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(other.value_)), error_(std::move(other.error_)) {
    if (other.error_) other.error_->message.clear();
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (this != &other) {
      value_ = std::move(other.value_);
      error_ = std::move(other.error_);
      if (other.error_) other.error_->message.clear();
    }
    return *this;
  }

  bool HasValue() const noexcept { return value_.has_value(); }
  bool HasError() const noexcept { return error_.has_value(); }
  explicit operator bool() const noexcept { return !HasError(); }

  T& Value() & {
    if (error_ || !value_) result_detail::BrokenInvariant();
    return *value_;
  }
  const T& Value() const& {
    if (error_ || !value_) result_detail::BrokenInvariant();
    return *value_;
  }
  T&& Value() && {
    if (error_ || !value_) result_detail::BrokenInvariant();
    return std::move(*value_);
  }

  const ErrorT<E>& Error() const& {
    if (!error_) result_detail::BrokenInvariant();
    return *error_;
  }
  ErrorT<E>&& Error() && {
    if (!error_) result_detail::BrokenInvariant();
    return std::move(*error_);
  }

  // The held error with "context: " in front of its message.
  ErrorT<E> ErrorWithContext(std::string_view context) const {
    const ErrorT<E>& error = Error();
    return ErrorT<E>(error.code, ComposeErrorMessage(context, error.message));
  }
  // The held message, with context, under the calling layer's code.
  template <class E2>
  ErrorT<E2> ErrorWithContext(E2 code, std::string_view context) const {
    return ErrorT<E2>::WithContext(code, Error().message, context);
  }

 private:
  std::optional<T> value_;
  std::optional<ErrorT<E>> error_;
};

template <class T>
decltype(auto) OptionalValueOrTerminate(T&& optional) {
  if (!optional.has_value()) result_detail::BrokenInvariant();
  return *std::forward<T>(optional);
}
