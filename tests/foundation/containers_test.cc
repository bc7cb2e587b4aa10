/*
 * Tests small_devector, a buffer with room at both ends and optional inline elements, along with
 * sized_byte_array and the function and unique_function wrappers. Most tests build a
 * CountingAllocator first, which records allocations, live blocks, the last allocation's size and
 * releases of null while it lives. MakeBuffer and HoldsSequence give the growth cases a known
 * layout: elements 1..n at a chosen offset in a block of a chosen capacity, checked after each
 * operation. Tracked and AllZeroBytes let the callable tests observe destructor counts and the
 * bytes of empty objects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/function.h"
#include "foundation/sized_byte_array.h"
#include "foundation/small_devector.h"
#include "support/counting_allocator.h"

namespace {

using Bytes = usl::small_devector<unsigned char>;

// A buffer whose elements are 1, 2, 3, ... placed at [begin, end) of a fresh
// heap block of `capacity` bytes.
Bytes MakeBuffer(std::size_t begin, std::size_t end, std::size_t capacity) {
  // with_capacity takes one block of exactly capacity bytes and leaves begin of them as front
  // room, so the test controls both ends.
  Bytes buffer = Bytes::with_capacity(capacity, begin);
  unsigned char* out = buffer.extend_back(end - begin);
  for (std::size_t i = 0; i < end - begin; ++i) out[i] = static_cast<unsigned char>(i + 1);
  return buffer;
}

// Fails on a size mismatch or when element i is not i + 1, so any lost, shifted or overwritten
// element shows.
bool HoldsSequence(const Bytes& buffer, std::size_t count) {
  if (buffer.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (buffer[i] != static_cast<unsigned char>(i + 1)) return false;
  }
  return true;
}

// A row gives the layout MakeBuffer builds, the end to reserve and how much, then the expected
// front room, capacity and whether one allocation happened.
struct GrowthCase {
  const char* name;
  std::size_t begin, end, capacity;
  bool at_front;
  std::size_t n;
  std::size_t want_begin, want_capacity;
  bool want_allocation;
};

// Growth and recentring of a byte buffer, at the back and at the front.
TEST(SmallDevector, GrowthAndRecentringFollowTheRoomRules) {
  // Growth picks the larger of capacity + capacity/2 + 5 and end + n. For example, 100 grows to
  // 155, while 10 gives only 20, below 10 + 100, so 110. Back growth keeps the front room (30,
  // capacity 40 + 20 + 5 = 65). Front growth puts all new room at the front: capacity 20 leaves 10
  // in front, and n = 40 gives 50 with 40 in front.
  const GrowthCase cases[] = {
      {"empty buffer grows to 5", 0, 0, 0, false, 1, 0, 5, true},
      {"full buffer grows by half plus 5", 0, 90, 100, false, 20, 0, 155, true},
      {"growth is raised to end + n", 0, 10, 10, false, 100, 0, 110, true},
      {"front room survives back growth", 30, 40, 40, false, 10, 30, 65, true},
      {"small contents recentre instead of growing", 80, 90, 100, false, 15, 45, 100, false},
      {"exactly a third of the capacity still grows", 89, 99, 99, false, 23, 89, 153, true},
      {"enough back room changes nothing", 10, 20, 100, false, 80, 10, 100, false},
      {"front growth goes to the front", 0, 10, 10, true, 4, 10, 20, true},
      {"front growth covers a large missing head-room", 0, 10, 10, true, 40, 40, 50, true},
      {"front room recentres small contents", 10, 15, 100, true, 20, 47, 100, false},
      {"enough front room changes nothing", 32, 40, 40, true, 32, 32, 40, false},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllocator counting;
    Bytes buffer = MakeBuffer(c.begin, c.end, c.capacity);
    // The count is taken after MakeBuffer, so only the reserve's own allocation is compared.
    const std::size_t allocations_before = counting.allocations();
    if (c.at_front) {
      buffer.reserve_front(c.n);
      EXPECT_GE(buffer.front_room(), c.n);
    } else {
      // Instead of growing, contents move to the middle, at (capacity - size) / 2, while size + n
      // stays below a third of the capacity. So 10 + 15 in 100 lands at 45, and 5 + 20 lands at
      // 47. In the 99-byte case, 10 + 23 = 33 is exactly a third, so it grows to 99 + 49 + 5 =
      // 153.
      buffer.reserve_back(c.n);
      EXPECT_GE(buffer.back_room(), c.n);
    }
    EXPECT_EQ(buffer.front_room(), c.want_begin);
    EXPECT_EQ(buffer.capacity(), c.want_capacity);
    EXPECT_TRUE(HoldsSequence(buffer, c.end - c.begin));
    // Growing allocates exactly once, with a block equal to the new capacity; enough room or a
    // recentre allocates nothing.
    EXPECT_EQ(counting.allocations() - allocations_before, c.want_allocation ? 1u : 0u);
    if (c.want_allocation) {
      EXPECT_EQ(counting.last_allocation_size(), c.want_capacity);
    }
  }
}

TEST(SmallDevector, QueueUseRecyclesItsStorage) {
  CountingAllocator counting;
  Bytes queue;
  const std::array<unsigned char, 10> chunk{};
  // Each step appends 10 bytes and, above 20, drops 10 from the front, so the data keeps drifting
  // towards the back while the size cycles between 20 and 30.
  auto step = [&] {
    queue.append(chunk.begin(), chunk.end());
    if (queue.size() > 20) queue.drop_front(10);
  };
  // After the warm-up, front room freed by drop_front must be reclaimed, so the next 10000 steps
  // neither allocate nor change the capacity.
  for (int i = 0; i < 100; ++i) step();
  const std::size_t allocations = counting.allocations();
  const std::size_t capacity = queue.capacity();
  for (int i = 0; i < 10000; ++i) step();
  EXPECT_EQ(counting.allocations(), allocations);
  EXPECT_EQ(queue.capacity(), capacity);
  EXPECT_LE(capacity, 200u);
}

TEST(SmallDevector, PrependingIntoHeadRoomDoesNotCopyThePayload) {
  CountingAllocator counting;
  // The block is 132 bytes with 32 left in front, where headers can be prepended later.
  Bytes buffer = Bytes::with_capacity(132, 32);
  const unsigned char* payload = buffer.append(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>("payload"), 7));
  // The header lands in existing front room just before the payload, so nothing moves and no
  // second block is taken.
  unsigned char* header = buffer.extend_front(4);
  std::memcpy(header, "HDR:", 4);
  EXPECT_EQ(header + 4, payload);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "HDR:payload");
  EXPECT_EQ(counting.allocations(), 1u);

  buffer.drop_front(4);
  buffer.drop_back(3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "payl");
  // clear keeps the block, and front room returns to 32 rather than the 36 left after
  // drop_front(4).
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 132u);
  EXPECT_EQ(buffer.front_room(), 32u);
}

TEST(SmallDevector, ReallocateMovesTheElementsAndReturnsTheShift) {
  Bytes buffer = MakeBuffer(3, 13, 13);
  // The arguments are the new capacity and front room, and the return value is how far the
  // elements moved: offset 3 to 32 is +29, and capacity is 10 + 32 = 42.
  EXPECT_EQ(buffer.reallocate(buffer.size() + 32, 32), 29);
  EXPECT_EQ(buffer.front_room(), 32u);
  EXPECT_EQ(buffer.capacity(), 42u);
  EXPECT_TRUE(HoldsSequence(buffer, 10));
  // Shrinking to exactly the size with no front room moves them from 32 to 0, a shift of -32.
  EXPECT_EQ(buffer.reallocate(10, 0), -32);
  EXPECT_TRUE(HoldsSequence(buffer, 10));
}

TEST(SmallDevector, MoveAssignmentLeavesTheSourceEmptyWithoutStorage) {
  CountingAllocator counting;
  {
    Bytes source = MakeBuffer(5, 15, 20);
    Bytes target = MakeBuffer(0, 3, 8);
    // The target's 8-byte block is freed, and it takes the source's block with its front room of
    // 5.
    target = std::move(source);
    EXPECT_TRUE(HoldsSequence(target, 10));
    EXPECT_EQ(target.front_room(), 5u);
    EXPECT_EQ(target.capacity(), 20u);
    EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(counting.live_blocks(), 1u);  // the target's old block is gone
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(SmallDevector, NeverAllocatedByteBufferReleasesNullWithSizeZero) {
  CountingAllocator counting;
  { Bytes never; }
  EXPECT_EQ(counting.null_releases(), 1u);
  EXPECT_EQ(counting.allocations(), 0u);
}

TEST(SmallDevector, InlineElementsStayOutOfTheHeapUntilTheyOverflow) {
  CountingAllocator counting;
  int a = 0, b = 0, c = 0, d = 0;
  usl::small_devector<int*, 3> pointers;
  // Pins the object size so the inline storage cannot grow unnoticed.
  static_assert(sizeof(pointers) == 48);
  pointers.push_back(&a);
  pointers.push_back(&b);
  pointers.push_back(&c);
  EXPECT_EQ(pointers.capacity(), 3u);
  EXPECT_EQ(counting.allocations(), 0u);

  // Moving inline elements copies them, and the source stays empty with its inline capacity of 3.
  usl::small_devector<int*, 3> moved = std::move(pointers);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2], &c);
  EXPECT_TRUE(pointers.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(pointers.capacity(), 3u);

  // The fourth element overflows the inline storage and takes one heap block of 9 pointers.
  moved.push_back(&d);
  EXPECT_EQ(counting.allocations(), 1u);
  EXPECT_EQ(counting.last_allocation_size(), 9u * sizeof(int*));
  EXPECT_EQ(moved.capacity(), 9u);  // 3 + 3/2 + 5
  EXPECT_EQ(moved[0], &a);
  EXPECT_EQ(moved[3], &d);

  // Moving heap storage hands the block over; the source falls back inline.
  pointers = std::move(moved);
  EXPECT_EQ(pointers.size(), 4u);
  // The source falls back to inline capacity 3 without allocating.
  EXPECT_EQ(moved.capacity(), 3u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(counting.allocations(), 1u);
}

TEST(SmallDevector, AppendingItsOwnContentsSurvivesGrowth) {
  Bytes buffer = MakeBuffer(0, 5, 5);
  // The source range lies inside the full buffer (5 of 5) that this append must grow; the values
  // checked below show the elements were read intact.
  buffer.append(buffer.begin(), buffer.end());
  ASSERT_EQ(buffer.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], i % 5 + 1);

  // push_back receives a reference into the same buffer, and the value 1 must arrive intact.
  buffer.push_back(buffer[0]);
  EXPECT_EQ(buffer.back(), 1);
}

TEST(SmallDevector, CopiesAreIndependent) {
  CountingAllocator counting;
  Bytes original = MakeBuffer(2, 12, 16);
  Bytes copy = original;
  copy[0] = 99;
  EXPECT_EQ(original[0], 1);
  EXPECT_EQ(copy.size(), 10u);
  original = copy;
  EXPECT_EQ(original, copy);
  // The two allocations are MakeBuffer's block and the copy's; assigning the copy back reuses
  // original's block.
  EXPECT_EQ(counting.allocations(), 2u);  // assignment reused the storage
}

TEST(SizedByteArray, ReleasesItsBlockWithItsLength) {
  CountingAllocator counting;
  {
    usl::sized_byte_array empty;
    // The block is exactly the 12 bytes requested.
    usl::sized_byte_array array(12);
    EXPECT_EQ(counting.last_allocation_size(), 12u);
    usl::sized_byte_array target(4);
    target = std::move(array);
    EXPECT_EQ(target.size(), 12u);
    EXPECT_EQ(array.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(array.size(), 0u);
    EXPECT_EQ(counting.live_blocks(), 1u);
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
  // target's old 4-byte block is a real release and is not counted among the null releases.
  EXPECT_EQ(counting.null_releases(), 2u);  // the empty and the moved-from array
}

// --- callables ---------------------------------------------------------------

bool AllZeroBytes(const void* object, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(object);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Counts live instances so that double destruction or leaks show.
struct Tracked {
  // Shared by all instances, so each test resets it before counting.
  static inline int live = 0;
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};

int AddOne(int x) { return x + 1; }

TEST(Function, SmallCapturesStayInline) {
  CountingAllocator counting;
  // Both wrappers are 32 bytes, and captures that fit inline never touch the heap.
  static_assert(sizeof(usl::function<int(int)>) == 32);
  static_assert(sizeof(usl::unique_function<int(int)>) == 32);
  std::int64_t a = 1, b = 2, c = 3;
  // Three 8-byte captures fit inline, so copying and moving allocate nothing either.
  usl::function<int(int)> three_words = [a, b, c](int x) { return static_cast<int>(a + b + c) + x; };
  usl::function<int(int)> plain = AddOne;
  usl::function<int(int)> copy = three_words;
  usl::function<int(int)> moved = std::move(copy);
  EXPECT_EQ(three_words(1), 7);
  EXPECT_EQ(moved(1), 7);
  EXPECT_EQ(plain(1), 2);
  EXPECT_EQ(counting.allocations(), 0u);
}

TEST(Function, LargeCaptureAllocatesOnCopyButNotOnMove) {
  CountingAllocator counting;
  {
    std::array<std::int64_t, 4> state{1, 2, 3, 4};  // 32 bytes
    usl::function<std::int64_t()> original = [state] {
      return std::accumulate(state.begin(), state.end(), std::int64_t{0});
    };
    // A 32-byte capture exceeds the inline space, so the lambda goes into one 32-byte block.
    EXPECT_EQ(counting.allocations(), 1u);
    EXPECT_EQ(counting.last_allocation_size(), 32u);

    usl::function<std::int64_t()> copy = original;
    EXPECT_EQ(counting.allocations(), 2u);

    // The move takes over the block without allocating and leaves every byte of original zero.
    usl::function<std::int64_t()> moved = std::move(original);
    EXPECT_EQ(counting.allocations(), 2u);
    EXPECT_FALSE(original);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(AllZeroBytes(&original, sizeof(original)));
    EXPECT_EQ(moved(), 10);
    EXPECT_EQ(copy(), 10);

    copy = std::move(moved);  // releases copy's own block
    // Only the block now held by copy stays live.
    EXPECT_EQ(counting.live_blocks(), 1u);
    EXPECT_EQ(copy(), 10);
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(Function, EmptyAndMovedFromAreAllZeroBytes) {
  usl::function<void()> empty;
  usl::unique_function<void()> unique_empty;
  EXPECT_TRUE(AllZeroBytes(&empty, sizeof(empty)));
  EXPECT_TRUE(AllZeroBytes(&unique_empty, sizeof(unique_empty)));
  EXPECT_TRUE(empty == nullptr);

  int calls = 0;
  usl::unique_function<void()> source = [&calls] { ++calls; };
  usl::unique_function<void()> target = std::move(source);
  EXPECT_TRUE(AllZeroBytes(&source, sizeof(source)));
  target();
  EXPECT_EQ(calls, 1);

  int (*null_pointer)(int) = nullptr;
  // A null function pointer gives an empty wrapper.
  usl::function<int(int)> from_null = null_pointer;
  EXPECT_FALSE(from_null);
}

TEST(Function, InvokingAnEmptyCallableThrows) {
  usl::function<void()> empty;
  // Calling an empty wrapper throws std::bad_function_call, as std::function does.
  EXPECT_THROW(empty(), std::bad_function_call);
  usl::unique_function<int(int)> unique_empty;
  EXPECT_THROW(unique_empty(1), std::bad_function_call);
}

TEST(Function, CallablesAreDestroyedExactlyOnce) {
  CountingAllocator counting;
  Tracked::live = 0;
  {
    Tracked small;
    // 40 bytes of padding push the second lambda out of the inline space, so both storage paths
    // run.
    std::array<char, 40> padding{};
    usl::function<void()> inline_fn = [small] {};
    usl::function<void()> heap_fn = [small, padding] { (void)padding; };
    usl::function<void()> inline_copy = inline_fn;
    usl::function<void()> heap_moved = std::move(heap_fn);
    usl::unique_function<void()> converted_copy = heap_moved;
    usl::unique_function<void()> converted_move = std::move(inline_copy);
    EXPECT_EQ(Tracked::live, 5);  // small, inline_fn, heap_moved, converted_copy, converted_move
    // Assigning nullptr destroys the held Tracked copy at once.
    inline_fn = nullptr;
    EXPECT_EQ(Tracked::live, 4);
  }
  EXPECT_EQ(Tracked::live, 0);
  // Every heap-stored lambda has been freed.
  EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(Function, ConversionToUniqueCopiesOrHandsTheBlockOver) {
  CountingAllocator counting;
  std::array<std::int64_t, 5> state{1, 1, 1, 1, 1};
  usl::function<std::int64_t()> copyable = [state] { return state[0] + state[4]; };
  ASSERT_EQ(counting.allocations(), 1u);

  // Conversion by copy duplicates the 40-byte block and leaves the source callable.
  usl::unique_function<std::int64_t()> by_copy = copyable;
  EXPECT_EQ(counting.allocations(), 2u);
  EXPECT_TRUE(copyable);

  // Conversion by move hands the block over, so there is no new allocation and the source becomes
  // empty.
  usl::unique_function<std::int64_t()> by_move = std::move(copyable);
  EXPECT_EQ(counting.allocations(), 2u);
  EXPECT_FALSE(copyable);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(by_copy(), 2);
  EXPECT_EQ(by_move(), 2);
}

TEST(Function, CopiesShareCapturedSharedPointers) {
  auto shared = std::make_shared<int>(5);
  usl::function<int()> original = [shared] { return *shared; };
  usl::function<int()> copy = original;
  // The three owners are shared and one capture each in original and copy, so copying duplicates
  // the capture.
  EXPECT_EQ(shared.use_count(), 3);
  original = nullptr;
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(copy(), 5);
}

TEST(UniqueFunction, HoldsMoveOnlyStateAcrossMoves) {
  // The unique_ptr capture makes the lambda move-only; its running total survives the move, so 2 +
  // 3 = 5.
  usl::unique_function<int(int)> counter = [total = std::make_unique<int>(0)](int x) {
    return *total += x;
  };
  counter(2);
  usl::unique_function<int(int)> moved = std::move(counter);
  EXPECT_EQ(moved(3), 5);

  usl::unique_function<void(std::string&)> append = [](std::string& s) { s += "!"; };
  std::string text = "hi";
  append(text);
  EXPECT_EQ(text, "hi!");
}

}  // namespace
