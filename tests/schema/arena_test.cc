/*
 * Tests the block arena behind schema objects. PbioCreateArena takes allocate and free callbacks
 * plus a user pointer, and places its own header inside the first block it asks for.
 * PbioArenaAllocate serves requests from the current block and asks the callback for a new block
 * when a request does not fit. The BlockLog callbacks record each block's pointer, size and
 * alignment, so the tests can check block sizes, alignment, allocation failure and the
 * newest-first order in which PbioDestroyArena releases blocks. Later tests fix the block sizes
 * that building, serializing and parsing messages ask for, and check the holder that destroys its
 * arena through a stored function pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "schema/fields.h"
#include "schema/object.h"
#include "worker_sdk/schema.h"
#include "support/counting_allocator.h"

namespace {

// Records every call of the arena's callbacks. `offset` shifts the returned
// pointers so that blocks start unaligned.
struct BlockLog {
  // One callback call. For releases the alignment is recorded as 0, because LogFree is given none.
  struct Call {
    void* pointer;
    std::size_t size;
    std::size_t alignment;
  };
  // In the order the arena asked for them, so index 0 is the block holding the arena header.
  std::vector<Call> allocations;
  std::vector<Call> releases;
  // Must not change while any block is live, because LogFree subtracts it to recover the pointer
  // that operator new returned.
  std::size_t offset = 0;
  // While set, LogAllocate returns null and records nothing, so allocations keeps only the blocks
  // that were really handed out.
  bool fail = false;
};

// Returns raw plus offset, so with offset 3 the arena receives a misaligned block. The recorded
// size is the size the arena asked for, without the offset.
void* LogAllocate(std::size_t size, void* user_data, std::size_t alignment) {
  auto* log = static_cast<BlockLog*>(user_data);
  if (log->fail) return nullptr;
  auto* raw = static_cast<unsigned char*>(::operator new(size + log->offset));
  void* block = raw + log->offset;
  log->allocations.push_back({block, size, alignment});
  return block;
}

// The size recorded here is the one the arena passes back, so tests can compare it with the size
// of the matching allocation.
void LogFree(void* block, std::size_t size, void* user_data) {
  auto* log = static_cast<BlockLog*>(user_data);
  log->releases.push_back({block, size, 0});
  ::operator delete(static_cast<unsigned char*>(block) - log->offset);
}

std::vector<std::size_t> Sizes(const std::vector<BlockLog::Call>& calls) {
  std::vector<std::size_t> sizes;
  for (const auto& call : calls) sizes.push_back(call.size);
  return sizes;
}

// Traces the growth rule: each new block is twice the previous block, or larger when the request
// needs more.
TEST(PbioArena, BlocksDoubleOrFitTheRequestAndAreFreedNewestFirstWithTheirSizes) {
  BlockLog log;
  PbioArena* arena = PbioCreateArena(&LogAllocate, &LogFree, &log);
  // Creating the arena alone asks for one block of 1024 bytes, requested at alignment 8.
  EXPECT_EQ(Sizes(log.allocations), (std::vector<std::size_t>{1024}));
  EXPECT_EQ(log.allocations[0].alignment, 8u);
  EXPECT_EQ(static_cast<void*>(arena), static_cast<unsigned char*>(log.allocations[0].pointer) + 16)
      << "the header is the first allocation of the first block";

  PbioAllocatorState* state = &arena->allocator;
  // The room left in the first block after its 16-byte lead and the arena header. Allocating
  // exactly this much must not trigger a new block.
  const std::size_t first_rest = 1024 - 16 - sizeof(PbioArena);
  PbioArenaAllocate(state, first_rest, 8);  // exactly fills the first block
  EXPECT_EQ(log.allocations.size(), 1u);
  // The first block is full, so even 1 byte needs a new block of 2 × 1024 = 2048.
  PbioArenaAllocate(state, 1, 1);                 // 2 x 1024
  // Doubling would give 4096, which is less than this request, so the block is sized to the
  // request instead: 5032 bytes.
  PbioArenaAllocate(state, 5000, 8);              // more than 2 x 2048: 5000 + 8 + 24
  // 5032 − 16 − 5000 leaves exactly 16 bytes, so this request fits in the same block. The check
  // below expects it right after the 5000-byte allocation.
  void* small = PbioArenaAllocate(state, 16, 8);  // the 16 bytes left in that block
  // This does not fit the 16 bytes just used up, so the arena asks for a new block of 2 × 5032 =
  // 10064.
  PbioArenaAllocate(state, 100, 8);               // doubling continues from the large block
  EXPECT_EQ(Sizes(log.allocations), (std::vector<std::size_t>{1024, 2048, 5032, 10064}));
  EXPECT_EQ(small, static_cast<unsigned char*>(log.allocations[2].pointer) + 16 + 5000);

  PbioDestroyArena(arena);
  // Release sizes must equal allocation sizes, newest block first. The loop then matches each
  // released pointer to allocations in reverse order.
  EXPECT_EQ(Sizes(log.releases), (std::vector<std::size_t>{10064, 5032, 2048, 1024}));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log.releases[i].pointer, log.allocations[3 - i].pointer);
  }
}

// A zero-size request only moves the cursor up to the next 8-byte boundary. The next 1-byte
// request at alignment 1 therefore gets that same address.
TEST(PbioArena, ZeroSizeRequestConsumesOnlyTheAlignmentGap) {
  PbioArenaPtr arena = PbioMakeArena();
  PbioAllocatorState* state = &arena->allocator;
  auto* byte = static_cast<unsigned char*>(PbioArenaAllocate(state, 1, 1));
  auto* aligned = static_cast<unsigned char*>(PbioArenaAllocate(state, 0, 8));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 8, 0u);
  // The earlier allocations left the cursor 8-aligned, so the 1-byte allocation plus its 7-byte
  // gap puts the aligned pointer exactly 8 bytes after it.
  EXPECT_EQ(aligned, byte + 8);
  EXPECT_EQ(PbioArenaAllocate(state, 1, 1), aligned);
}

// With every block 3 bytes off, the arena must realign the header and every buffer itself, and
// must still give the free callback the exact unaligned pointers it received.
TEST(PbioArena, UnalignedBlocksAreAlignedAndReturnedAsTheyWereGiven) {
  BlockLog log;
  log.offset = 3;
  PbioArena* arena = PbioCreateArena(&LogAllocate, &LogFree, &log);
  Schema_Object* root = Arena::RootObject(arena);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arena) % 8, 0u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pbio::AllocateBuffer(root, 13)) % 8, 0u);
  }
  // Ensures that the 200 buffers spilled into later blocks, so alignment is checked in more than
  // the first block.
  ASSERT_GT(log.allocations.size(), 1u);
  PbioDestroyArena(arena);
  ASSERT_EQ(log.releases.size(), log.allocations.size());
  for (std::size_t i = 0; i < log.releases.size(); ++i) {
    EXPECT_EQ(log.releases[i].pointer, log.allocations[log.allocations.size() - 1 - i].pointer);
  }
}

// A null block from the allocator must surface as std::bad_alloc from PbioArenaAllocate, and the
// arena must remain destroyable.
TEST(PbioArena, AllocatorThatReturnsNullRaisesTheAllocationFailure) {
  BlockLog log;
  PbioArena* arena = PbioCreateArena(&LogAllocate, &LogFree, &log);
  log.fail = true;
  EXPECT_THROW(PbioArenaAllocate(&arena->allocator, 4096, 8), std::bad_alloc);
  log.fail = false;
  PbioDestroyArena(arena);
  // Only the first block was ever handed out, so exactly one release is expected.
  EXPECT_EQ(log.releases.size(), 1u);
}

// A new root object points back at its arena, has no entries and no capacity, and the arena starts
// with no error text.
TEST(PbioArena, NewArenaHasAnEmptyRootObjectAndNoError) {
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  EXPECT_EQ(root->arena, arena.get());
  EXPECT_EQ(root->count, 0u);
  EXPECT_EQ(root->capacity, 0u);
  EXPECT_EQ(arena->error_text, nullptr);
}

// An update of 20 scalars and two nested objects, as a component update is
// typically built.
void FillUpdate(Schema_Object* o, int i) {
  for (std::uint32_t id = 1; id <= 20; ++id) {
    switch (id % 4) {
      case 0:
        Schema_AddInt64(o, id, 1000000 + i);
        break;
      case 1:
        Schema_AddUint32(o, id, id);
        break;
      case 2:
        Schema_AddDouble(o, id, 0.5 * i);
        break;
      default:
        Schema_AddFloat(o, id, 1.5f);
        break;
    }
  }
  Schema_Object* position = Schema_AddObject(o, 30);
  for (std::uint32_t id = 1; id <= 3; ++id) Schema_AddDouble(position, id, id + i);
  Schema_Object* health = Schema_AddObject(o, 31);
  for (std::uint32_t id = 1; id <= 4; ++id) Schema_AddInt32(health, id, -i);
}

// A checksum over the fields FillUpdate writes. Every field is read through one getter, so built
// and parsed copies are compared by the same reads, whatever each read gives for its field's kind.
std::uint64_t ReadUpdate(Schema_Object* o) {
  std::uint64_t sum = 0;
  for (std::uint32_t id = 1; id <= 20; ++id) sum += Schema_GetUint64(o, id);
  Schema_Object* position = Schema_GetObject(o, 30);
  for (std::uint32_t id = 1; id <= 3; ++id) sum += Schema_GetFixed64(position, id);
  Schema_Object* health = Schema_GetObject(o, 31);
  for (std::uint32_t id = 1; id <= 4; ++id) sum += Schema_GetInt32(health, id);
  return sum;
}

// The blocks a message costs are what a caller's allocator sees: building,
// serializing, parsing and reading the common shapes of messages must keep
// asking for the same blocks in the same order.
TEST(PbioArena, BuildingAndReadingMessagesAsksForTheSameBlocks) {
  // One message shape, with the exact block sizes that building it and parsing it are each
  // expected to request.
  struct Case {
    const char* name;
    int updates;  // 0: one update as the root object
    std::vector<std::size_t> build_blocks;
    std::vector<std::size_t> parse_blocks;
  };
  const Case cases[] = {
      // Built objects hold their scalars only in their encoding until read.
      {"one update", 0, {1024}, {1024, 2048}},
      {"batch of 100",
       100,
       {1024, 2048, 4096, 8192, 16384, 32768, 65536},
       {1024, 2048, 4096, 8192, 16384, 32768, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh logs and arenas, so the size lists start from the arena's own first
    // block.
    BlockLog build_log;
    PbioArena* built = PbioCreateArena(&LogAllocate, &LogFree, &build_log);
    Schema_Object* root = Arena::RootObject(built);
    if (c.updates == 0) FillUpdate(root, 7);
    for (int i = 0; i < c.updates; ++i) FillUpdate(Schema_AddObject(root, 1), i);
    // The buffer is sized by GetWriteBufferLength, and serialization must succeed into exactly
    // that many bytes.
    std::vector<std::uint8_t> bytes(Schema_GetWriteBufferLength(root));
    const auto length = static_cast<std::uint32_t>(bytes.size());
    ASSERT_TRUE(Schema_SerializeToBuffer(root, bytes.data(), length));
    // The build blocks are checked after serializing, so any memory the size and write passes use
    // is counted too.
    EXPECT_EQ(Sizes(build_log.allocations), c.build_blocks);

    BlockLog parse_log;
    PbioArena* parsed = PbioCreateArena(&LogAllocate, &LogFree, &parse_log);
    Schema_Object* copy = Arena::RootObject(parsed);
    ASSERT_TRUE(Schema_MergeFromBuffer(copy, bytes.data(), length));
    if (c.updates == 0) {
      EXPECT_EQ(ReadUpdate(copy), ReadUpdate(root));
    } else {
      ASSERT_EQ(Schema_GetObjectCount(copy, 1), static_cast<std::uint32_t>(c.updates));
      for (int i = 0; i < c.updates; ++i) {
        EXPECT_EQ(ReadUpdate(Schema_IndexObject(copy, 1, i)),
                  ReadUpdate(Schema_IndexObject(root, 1, i)));
      }
    }
    EXPECT_EQ(Sizes(parse_log.allocations), c.parse_blocks);
    // Both arenas come from PbioCreateArena, so each must be destroyed explicitly; nothing else
    // owns them.
    PbioDestroyArena(parsed);
    PbioDestroyArena(built);
  }
}

// The counts below come from `counting`, so the holder's arena blocks must be taken through it
// while it lives.
TEST(PbioArenaHolder, OwnsItsArenaThroughTheAllocatorHook) {
  CountingAllocator counting;
  PbioArenaHolder* holder = PbioCreateArenaHolder();
  // The holder stores its arena's destroy function, and PbioDestroyArenaHolder goes through that
  // pointer.
  EXPECT_EQ(holder->destroy, &PbioDestroyArena);
  for (int i = 0; i < 100; ++i) pbio::AllocateBuffer(Arena::RootObject(holder->arena), 100);
  // 100 buffers of 100 bytes need more than the first block or two, so several blocks are live
  // before the holder is destroyed.
  EXPECT_GT(counting.live_blocks(), 2u);
  PbioDestroyArenaHolder(holder);
  EXPECT_EQ(counting.live_blocks(), 0u);
  // A null holder is accepted and does nothing.
  PbioDestroyArenaHolder(nullptr);
}

// When the holder's arena pointer is cleared first, destroying the holder releases one block, the
// holder itself, and the detached arena stays alive.
TEST(PbioArenaHolder, HolderWithoutArenaFreesOnlyItself) {
  CountingAllocator counting;
  PbioArenaHolder* holder = PbioCreateArenaHolder();
  PbioArena* moved = holder->arena;
  holder->arena = nullptr;
  const std::size_t released_before = counting.deallocations();
  PbioDestroyArenaHolder(holder);
  EXPECT_EQ(counting.deallocations(), released_before + 1);
  // A single live block shows the detached arena still has only its first block.
  EXPECT_EQ(counting.live_blocks(), 1u);  // the moved arena's block
  PbioDestroyArena(moved);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

}  // namespace
