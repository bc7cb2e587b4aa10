#pragma once
// usl::sized_byte_array: owns one block of bytes from the allocator hook
// together with its length, and returns it to `usl::Deallocate` with that
// length (also when it holds nothing: null, 0). Move-only; a moved-from array
// is null with length 0. Not thread-safe.

#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "foundation/allocator.h"

namespace usl {

class sized_byte_array {
 public:
  sized_byte_array() noexcept = default;
  // An array of `size` uninitialised bytes.
  explicit sized_byte_array(std::size_t size)
      : data_(size != 0 ? static_cast<unsigned char*>(usl::Allocate(size)) : nullptr),
        size_(size) {}
  explicit sized_byte_array(std::span<const unsigned char> bytes)
      : sized_byte_array(bytes.size()) {
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
  }

  sized_byte_array(sized_byte_array&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  sized_byte_array& operator=(sized_byte_array&& other) noexcept {
    if (this != &other) {
      usl::Deallocate(data_, size_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  sized_byte_array(const sized_byte_array&) = delete;
  sized_byte_array& operator=(const sized_byte_array&) = delete;

  ~sized_byte_array() { usl::Deallocate(data_, size_); }

  unsigned char* data() noexcept { return data_; }
  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<unsigned char> span() noexcept { return {data_, size_}; }
  std::span<const unsigned char> span() const noexcept { return {data_, size_}; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace usl
