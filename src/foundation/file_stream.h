#pragma once
// File streams whose buffer comes from the allocator hook. Constructed closed;
// their users open them (binary mode for snapshots and replay logs).

#include <cstddef>
#include <fstream>

#include "foundation/allocator.h"

namespace usl {
namespace detail {

// Owns the stream buffer's storage; a base so that it outlives the stream.
class HookedStreamBuffer {
 protected:
  static constexpr std::size_t kBufferSize = 16 * 1024;
  HookedStreamBuffer() : buffer_(static_cast<char*>(Allocate(kBufferSize))) {}
  ~HookedStreamBuffer() { Deallocate(buffer_, kBufferSize); }
  HookedStreamBuffer(const HookedStreamBuffer&) = delete;
  HookedStreamBuffer& operator=(const HookedStreamBuffer&) = delete;
  char* buffer_;
};

}  // namespace detail

class basic_ofstream : private detail::HookedStreamBuffer, public std::ofstream {
 public:
  basic_ofstream() { rdbuf()->pubsetbuf(buffer_, kBufferSize); }
  ~basic_ofstream() override { close(); }
};

class basic_ifstream : private detail::HookedStreamBuffer, public std::ifstream {
 public:
  basic_ifstream() { rdbuf()->pubsetbuf(buffer_, kBufferSize); }
  ~basic_ifstream() override { close(); }
};

}  // namespace usl
