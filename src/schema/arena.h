#pragma once
// The block allocator under every schema arena.
//
// A PbioAllocatorState hands out memory by bumping a pointer through blocks
// that it obtains from two callbacks (allocate and free, with one opaque user
// data pointer) and gives back only all at once, newest block first. Blocks
// double in size (1024, 2048, ...) unless one request needs more. The state is
// owned by the arena that embeds it (object.h) and is not thread-safe: one
// thread at a time, like everything in that arena.

#include <algorithm>
#include <cstddef>
#include <cstdint>

// (size in bytes, user data, alignment) -> at least size bytes; never null.
using PbioAllocateFunction = void*(std::size_t size, void* user_data, std::size_t alignment);
// (block, size that was requested for it, user data).
using PbioFreeFunction = void(void* block, std::size_t size, void* user_data);

// Begins every block, at the block's first 8-aligned address. The low three
// bits of `next_and_skip` hold how many bytes were skipped to reach that
// alignment, so that the free callback gets back the very pointer the
// allocate callback returned; the rest is the next older block.
struct PbioBlockHeader {
  std::uintptr_t next_and_skip;
  std::uint64_t size;
};
static_assert(sizeof(PbioBlockHeader) == 16);

struct PbioAllocatorState {
  PbioAllocateFunction* allocate;
  PbioFreeFunction* free;
  void* user_data;
  std::uint64_t last_block_size;
  std::uint64_t remaining;
  unsigned char* position;  // null before the first block
  PbioBlockHeader* blocks;  // newest block first
};

inline constexpr std::uint64_t kPbioInitialLastBlockSize = 512;
inline constexpr std::uint64_t kPbioMaxSize = ~std::uint64_t{0};

[[noreturn]] void PbioThrowBadAlloc();

// Starts a new block and carves the request from it. Throws std::bad_alloc
// when the allocate callback returns null. Inline for the arena's creation,
// which keeps its state in registers until the header exists to hold it.
inline void* PbioArenaAllocateInNewBlock(PbioAllocatorState* state, std::size_t size,
                                         std::size_t alignment) {
  // The rest of the current block is abandoned. Sizes saturate so that an
  // impossible request reaches the allocate callback as the largest size,
  // which refuses it.
  const std::uint64_t doubled =
      state->last_block_size > kPbioMaxSize / 2 ? kPbioMaxSize : 2 * state->last_block_size;
  const std::uint64_t needed =
      size > kPbioMaxSize - alignment - 24 ? kPbioMaxSize : size + alignment + 24;
  const std::uint64_t block_size = std::max(doubled, needed);
  state->last_block_size = block_size;
  state->remaining = block_size;
  void* raw = state->allocate(block_size, state->user_data, alignment);
  if (raw == nullptr) PbioThrowBadAlloc();

  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t skip = (0 - address) & 7;
  auto* header = reinterpret_cast<PbioBlockHeader*>(address + skip);
  header->next_and_skip = reinterpret_cast<std::uintptr_t>(state->blocks) | skip;
  header->size = block_size;
  state->blocks = header;
  state->position = reinterpret_cast<unsigned char*>(header + 1);
  state->remaining = block_size - skip - sizeof(PbioBlockHeader);

  const std::uint64_t gap =
      (0 - reinterpret_cast<std::uintptr_t>(state->position)) & (alignment - 1);
  unsigned char* result = state->position + gap;
  state->position = result + size;
  state->remaining -= gap + size;
  return result;
}

// The same, out of line, for PbioArenaAllocate.
void* PbioArenaAllocateSlow(PbioAllocatorState* state, std::size_t size, std::size_t alignment);

// `alignment` is a power of two. A zero-size request returns the aligned
// current position.
inline void* PbioArenaAllocate(PbioAllocatorState* state, std::size_t size, std::size_t alignment) {
  const std::uintptr_t position = reinterpret_cast<std::uintptr_t>(state->position);
  const std::uint64_t gap = (0 - position) & (alignment - 1);
  if (state->position != nullptr && state->remaining >= gap && state->remaining - gap >= size)
      [[likely]] {
    unsigned char* result = state->position + gap;
    state->position = result + size;
    state->remaining -= gap + size;
    return result;
  }
  return PbioArenaAllocateSlow(state, size, alignment);
}

// Frees every block, newest first, and leaves the state empty (last block
// size 512, no block). The callbacks are read before the first release, so
// the state itself may live in one of the blocks.
void PbioReleaseBlocks(PbioAllocatorState* state);
