/*
 * Wraps one enumeration's underlying integer as a set of bit flags, so flags combine with | and &
 * and are tested without casts at each use.
 */
#pragma once
// A set of bit-flag enumerators of one enumeration.

#include <type_traits>

namespace usl {

template <class E>
class enum_flags {
 public:
  using underlying_type = std::underlying_type_t<E>;

  constexpr enum_flags() noexcept = default;
  // Implicit, so a single enumerator converts wherever a set is expected, for example as an
  // operand of |.
  constexpr enum_flags(E flag) noexcept : bits_(static_cast<underlying_type>(flag)) {}  // NOLINT
  constexpr explicit enum_flags(underlying_type bits) noexcept : bits_(bits) {}

  constexpr underlying_type bits() const noexcept { return bits_; }
  constexpr bool any() const noexcept { return bits_ != 0; }
  // True when any bit of `flag` is set: with bits 0b0100, a flag of 0b0110 tests true.
  constexpr bool test(E flag) const noexcept {
    return (bits_ & static_cast<underlying_type>(flag)) != 0;
  }
  // True when the two sets share a flag.
  constexpr bool intersects(enum_flags other) const noexcept { return (bits_ & other.bits_) != 0; }

  constexpr enum_flags operator|(enum_flags other) const noexcept {
    // The cast back is needed because | on a small underlying type yields int.
    return enum_flags(static_cast<underlying_type>(bits_ | other.bits_));
  }
  constexpr enum_flags operator&(enum_flags other) const noexcept {
    return enum_flags(static_cast<underlying_type>(bits_ & other.bits_));
  }
  constexpr enum_flags& operator|=(enum_flags other) noexcept {
    bits_ = static_cast<underlying_type>(bits_ | other.bits_);
    return *this;
  }
  // Sets are equal only when their bit patterns are equal.
  constexpr bool operator==(const enum_flags&) const noexcept = default;

 private:
  underlying_type bits_ = 0;
};

}  // namespace usl
