#include "schema/arena.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void* PbioArenaAllocateSlow(PbioAllocatorState* state, std::size_t size, std::size_t alignment) {
  // The rest of the current block is abandoned. Sizes saturate so that an
  // impossible request reaches the allocate callback as the largest size,
  // which refuses it.
  const std::uint64_t doubled =
      state->last_block_size > kMaxSize / 2 ? kMaxSize : 2 * state->last_block_size;
  const std::uint64_t needed = size > kMaxSize - alignment - 24 ? kMaxSize : size + alignment + 24;
  const std::uint64_t block_size = std::max(doubled, needed);
  state->last_block_size = block_size;
  state->remaining = block_size;
  void* raw = state->allocate(block_size, state->user_data, alignment);
  if (raw == nullptr) throw std::bad_alloc();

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

void PbioReleaseBlocks(PbioAllocatorState* state) {
  PbioFreeFunction* const free_block = state->free;
  void* const user_data = state->user_data;
  PbioBlockHeader* block = state->blocks;
  state->last_block_size = kPbioInitialLastBlockSize;
  state->remaining = 0;
  state->position = nullptr;
  state->blocks = nullptr;
  while (block != nullptr) {
    const std::uintptr_t skip = block->next_and_skip & 7;
    PbioBlockHeader* next =
        reinterpret_cast<PbioBlockHeader*>(block->next_and_skip & ~std::uintptr_t{7});
    const std::uint64_t size = block->size;
    free_block(reinterpret_cast<unsigned char*>(block) - skip, size, user_data);
    block = next;
  }
}
