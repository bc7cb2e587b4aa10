#include "foundation/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "support/counting_allocator.h"

namespace {

struct Recorded {
  std::vector<std::pair<std::size_t, void*>> allocations;        // size, state
  std::vector<std::tuple<void*, std::size_t, void*>> releases;   // pointer, size, state
};
Recorded* g_recorded = nullptr;

void* RecordingAllocate(std::size_t size, void* state) {
  g_recorded->allocations.emplace_back(size, state);
  return ::operator new[](size == 0 ? 1 : size);
}
void RecordingDeallocate(void* pointer, std::size_t size, void* state) {
  g_recorded->releases.emplace_back(pointer, size, state);
  ::operator delete[](pointer);
}

// Installs the recording hook with a known state for one test.
class RecordingHook {
 public:
  RecordingHook() {
    saved_ = usl::detail::g_allocator_hook;
    g_recorded = &recorded;
    Worker_Alpha_SetAllocator(&RecordingAllocate, &RecordingDeallocate, &state);
  }
  ~RecordingHook() {
    usl::detail::g_allocator_hook = saved_;
    g_recorded = nullptr;
  }
  Recorded recorded;
  int state = 0;

 private:
  usl::detail::AllocatorHook saved_;
};

TEST(AllocatorHook, DefaultHookUsesTheHeapWithANullState) {
  EXPECT_EQ(usl::detail::g_allocator_hook.state, nullptr);
  void* p = usl::Allocate(32);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 32);
  usl::Deallocate(p, 32);
  usl::Deallocate(nullptr, 0);  // the default release accepts the empty call
}

TEST(AllocatorHook, InstalledHookSeesEverySizeAndTheState) {
  RecordingHook hook;
  void* p = usl::Allocate(40);
  usl::Deallocate(p, 40);
  ASSERT_EQ(hook.recorded.allocations.size(), 1u);
  EXPECT_EQ(hook.recorded.allocations[0], std::make_pair(std::size_t{40}, (void*)&hook.state));
  ASSERT_EQ(hook.recorded.releases.size(), 1u);
  EXPECT_EQ(hook.recorded.releases[0], std::make_tuple(p, std::size_t{40}, (void*)&hook.state));
}

TEST(HookedWrappers, MallocAndFreeUseAnEightByteSizeHeader) {
  RecordingHook hook;
  void* p = HookedMalloc(10);
  ASSERT_EQ(hook.recorded.allocations.size(), 1u);
  EXPECT_EQ(hook.recorded.allocations[0].first, 18u);
  HookedFree(p);
  ASSERT_EQ(hook.recorded.releases.size(), 1u);
  EXPECT_EQ(std::get<0>(hook.recorded.releases[0]), static_cast<char*>(p) - 8);
  EXPECT_EQ(std::get<1>(hook.recorded.releases[0]), 18u);
}

TEST(HookedWrappers, ReallocEdgeCases) {
  RecordingHook hook;
  char* p = static_cast<char*>(HookedMalloc(8));
  std::memcpy(p, "abcdefgh", 8);

  // Same size: the block is returned untouched and the hook is not called.
  EXPECT_EQ(HookedRealloc(p, 8), p);
  EXPECT_EQ(hook.recorded.allocations.size(), 1u);
  EXPECT_TRUE(hook.recorded.releases.empty());

  // Growing copies the old bytes and releases the old block with its header.
  char* grown = static_cast<char*>(HookedRealloc(p, 12));
  EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
  ASSERT_EQ(hook.recorded.releases.size(), 1u);
  EXPECT_EQ(std::get<1>(hook.recorded.releases[0]), 16u);

  // Zero bytes yields a header-only block, never null.
  void* empty = HookedRealloc(grown, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(hook.recorded.allocations.back().first, 8u);
  HookedFree(empty);

  // A null block behaves as malloc; a null free does nothing.
  const std::size_t before = hook.recorded.releases.size();
  void* fresh = HookedRealloc(nullptr, 5);
  EXPECT_EQ(hook.recorded.allocations.back().first, 13u);
  HookedFree(nullptr);
  EXPECT_EQ(hook.recorded.releases.size(), before);
  HookedFree(fresh);
}

// The default pair keeps a few freed blocks of the arena block sizes on their
// thread and hands them out again; other sizes, and blocks beyond what it
// keeps, go back to the heap. Whatever it still keeps is freed when the
// thread ends (the leak checker would say otherwise).
TEST(DefaultAllocator, ReusesRecentlyFreedArenaBlockSizesOnItsThread) {
  std::thread([] {
    for (const std::size_t size : {std::size_t{1024}, std::size_t{4096}, std::size_t{131072}}) {
      void* first = usl::Allocate(size);
      std::memset(first, 0x5A, size);
      usl::Deallocate(first, size);
      void* again = usl::Allocate(size);
      EXPECT_EQ(again, first) << size;
      void* second = usl::Allocate(size);
      void* third = usl::Allocate(size);
      usl::Deallocate(again, size);
      usl::Deallocate(second, size);
      usl::Deallocate(third, size);  // beyond what is kept: to the heap
    }
    void* odd = usl::Allocate(3000);
    usl::Deallocate(odd, 3000);
    usl::Deallocate(nullptr, 0);
  }).join();
}

// Thread-local objects destroyed after the thread's cache has been released
// (made before the cache kept anything, so destroyed after it) still allocate
// and free arena-sized blocks: those come from and go back to the heap.
struct ArenaBlocksAtThreadExit {
  ~ArenaBlocksAtThreadExit() {
    void* block = usl::Allocate(2048);
    std::memset(block, 0x5A, 2048);
    usl::Deallocate(block, 2048);
  }
  bool made = false;
};

TEST(DefaultAllocator, ArenaBlocksFreedAfterTheThreadCacheIsGoneGoToTheHeap) {
  std::thread([] {
    static thread_local ArenaBlocksAtThreadExit late;
    late.made = true;
    void* block = usl::Allocate(2048);
    usl::Deallocate(block, 2048);  // kept: the thread's cache is now in use
  }).join();
  // A block made on one thread and freed on another is kept by the second.
  void* shared = nullptr;
  std::thread([&shared] { shared = usl::Allocate(1024); }).join();
  std::thread([shared] { usl::Deallocate(shared, 1024); }).join();
}

TEST(HookedWrappers, CallocZeroFillsAndRefusesOverflow) {
  RecordingHook hook;
  EXPECT_EQ(HookedCalloc(std::size_t{1} << 32, std::size_t{1} << 32), nullptr);
  EXPECT_EQ(HookedMalloc(SIZE_MAX - 3), nullptr);  // header would wrap around
  EXPECT_EQ(HookedCalloc(1, SIZE_MAX), nullptr);    // no overflow, but the header wraps
  EXPECT_EQ(HookedCalloc(SIZE_MAX - 7, 1), nullptr);
  EXPECT_TRUE(hook.recorded.allocations.empty());

  void* none = HookedCalloc(0, 8);
  EXPECT_NE(none, nullptr);
  EXPECT_EQ(hook.recorded.allocations.back().first, 8u);
  HookedFree(none);

  auto* bytes = static_cast<unsigned char*>(HookedCalloc(3, 7));
  for (int i = 0; i < 21; ++i) EXPECT_EQ(bytes[i], 0) << i;
  HookedFree(bytes);
}

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Hexagon : Shape {
  explicit Hexagon(int* destroyed) : destroyed_(destroyed) {}
  ~Hexagon() override { ++*destroyed_; }
  int Sides() const override { return 6; }
  int* destroyed_;
  char padding[40] = {};
};

TEST(UsLAllocation, EveryBlockIsReleasedWithItsOwnSize) {
  CountingAllocator counting;
  int destroyed = 0;
  {
    usl::UniquePtr<Shape> shape = usl::MakeUnique<Hexagon>(&destroyed);
    EXPECT_EQ(shape->Sides(), 6);
    std::vector<int, usl::allocator<int>> numbers(100, 7);
    usl::string text(200, 'x');
    auto shared = usl::MakeShared<std::map<int, int>>();
    auto plain = usl::MakeUnique<std::uint64_t>(5u);
    EXPECT_GT(counting.live_blocks(), 4u);
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.allocations(), counting.deallocations());
}

}  // namespace
