/*
 * Out-of-line parts of the arena's block allocator: the slow allocation path, the release of every
 * block, and the throw of std::bad_alloc.
 */
#include "schema/arena.h"

#include <new>

void* PbioArenaAllocateSlow(PbioAllocatorState* state, std::size_t size, std::size_t alignment) {
  return PbioArenaAllocateInNewBlock(state, size, alignment);
}

void PbioReleaseBlocks(PbioAllocatorState* state) {
  PbioFreeFunction* const free_block = state->free;
  void* const user_data = state->user_data;
  PbioBlockHeader* block = state->blocks;
  // Going back to 512 makes the first block after a release 1024 bytes again, since a new block
  // doubles the last size.
  state->last_block_size = kPbioInitialLastBlockSize;
  state->remaining = 0;
  state->position = nullptr;
  state->blocks = nullptr;
  while (block != nullptr) {
    // The low three bits are the alignment skip, so subtracting it gives the exact pointer that
    // the allocate callback returned.
    const std::uintptr_t skip = block->next_and_skip & 7;
    PbioBlockHeader* next =
        reinterpret_cast<PbioBlockHeader*>(block->next_and_skip & ~std::uintptr_t{7});
    const std::uint64_t size = block->size;
    free_block(reinterpret_cast<unsigned char*>(block) - skip, size, user_data);
    block = next;
  }
}

void PbioThrowBadAlloc() { throw std::bad_alloc(); }
