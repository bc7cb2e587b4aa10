#pragma once
// The storage behind an op list.
//
// OpArena is a chain of blocks that owns the strings and arrays the ops point
// to. Its own record sits at the start of the first block's data, and the
// OpListData record is its first allocation, so one allocation holds the
// arena, the list header and the first short strings. Allocation never
// fails (a failing allocator hook is the hook's business); memory is only
// returned when the whole arena goes.
//
// OpListData is the payload of one op list: its arena, the op array and the
// owned payload records that the ops' views point into. One producer fills
// it at a time (under the lock that guards it); it is handed over whole and
// destroyed once, through OpListDataPtr or Worker_OpList_Destroy. Not
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/allocator.h"
#include "metrics/instances.h"
#include "worker/component_vtable.h"
#include "worker_sdk/worker.h"

class OpArena {
 public:
  // Data bytes of the first block.
  static constexpr std::size_t kInitialSize = 280;

  struct Block {
    Block* next;
    std::size_t capacity;  // data bytes after this header
    std::size_t used;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
  };

  // A new arena in the first block of `initial_size` data bytes; the arena
  // record takes the first sizeof(OpArena) of them.
  static OpArena* Create(std::size_t initial_size = kInitialSize);
  // Frees every block, first to last (the arena record goes with the first).
  static void Destroy(OpArena* arena);

  OpArena(const OpArena&) = delete;
  OpArena& operator=(const OpArena&) = delete;

  // `size` bytes aligned to `alignment` (a power of two, at most 8).
  void* Allocate(std::size_t size, std::size_t alignment) {
    Block* block = current_;
    const std::size_t start = (block->used + alignment - 1) & ~(alignment - 1);
    if (block->capacity >= start && block->capacity - start >= size) [[likely]] {
      block->used = start + size;
      return block->data() + start;
    }
    return AllocateSlow(size, alignment);
  }

  // A NUL-terminated copy of the text.
  const char* CopyString(std::string_view text) {
    char* copy = static_cast<char*>(Allocate(text.size() + 1, 1));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
  }

  // A zeroed array of `count` records, aligned to 8.
  template <class T>
  T* AllocateArray(std::size_t count) {
    static_assert(alignof(T) <= 8);
    if (count == 0) return nullptr;
    void* p = Allocate(sizeof(T) * count, 8);
    std::memset(p, 0, sizeof(T) * count);
    return static_cast<T*>(p);
  }

  std::size_t initial_size() const { return initial_size_; }
  Block* first_block() const { return first_; }
  Block* current_block() const { return current_; }

 private:
  OpArena(std::size_t initial_size, Block* first)
      : initial_size_(initial_size), first_(first), current_(first) {}
  ~OpArena() = default;

  void* AllocateSlow(std::size_t size, std::size_t alignment);

  std::size_t initial_size_;
  Block* first_;
  Block* current_;
};
static_assert(sizeof(OpArena) == 24);
static_assert(sizeof(OpArena::Block) == 24);

class OpListData;
struct OpListDataDeleter {
  void operator()(OpListData* data) const noexcept;
};
using OpListDataPtr = std::unique_ptr<OpListData, OpListDataDeleter>;

class OpListData {
 public:
  // A new, empty payload in a fresh arena.
  static OpListDataPtr Create();
  // Releases the payloads (responses, requests, updates, then data, calling
  // the vtables' free callbacks), the op array and the arena, in that order.
  static void Destroy(OpListData* data);

  OpListData(const OpListData&) = delete;
  OpListData& operator=(const OpListData&) = delete;

  OpArena& arena() { return *arena_; }

  // A new op at the end: all zero but its tag. The reference lasts until
  // the next append.
  Worker_Op& AppendOp(std::uint8_t op_type) { return ops_.Append(op_type); }
  void AppendLogMessage(std::uint8_t level, std::string_view text);

  // Keep the payload until the list goes; the view points into it.
  Worker_ComponentData AddComponentData(OwnedComponentData data);
  Worker_ComponentUpdate AddComponentUpdate(OwnedComponentUpdate update);
  Worker_CommandRequest AddCommandRequest(OwnedCommandRequest request);
  Worker_CommandResponse AddCommandResponse(OwnedCommandResponse response);

  // Adds 1 to the receive counter of each op's type in the connection's
  // metric set; Disconnect, LogMessage and Metrics ops are not counted.
  void CountReceivedOps(std::span<MetricInstance> metrics) const;

  // Puts copies of the op records in front of the list's ops.
  void InsertOpsAtFront(std::span<const Worker_Op> ops) { ops_.InsertAtFront(ops); }
  // Keeps `owner` alive until the payloads are gone (the vtables their
  // records free handles through).
  void KeepAlive(std::shared_ptr<const void> owner) { keep_alive_ = std::move(owner); }

  // Drops the op records and their storage; the arena and the payloads they
  // pointed into stay.
  void ReleaseOpArray() { ops_.Release(); }

  Worker_Op* ops() { return ops_.data(); }
  std::size_t op_count() const { return ops_.size(); }
  bool empty() const { return ops_.size() == 0; }
  std::span<Worker_Op> op_span() { return {ops_.data(), ops_.size()}; }

 private:
  explicit OpListData(OpArena* arena) : arena_(arena) {}
  ~OpListData() = default;

  template <class T>
  using Vector = std::vector<T, usl::allocator<T>>;

  // A zero record, defined out of line: copying it compiles to a few plain
  // loads and stores. Clearing the op where the compiler sees the zeros
  // (value-initialising, memset, a zero constant in view) becomes a
  // string-store instruction, whose start-up cost was most of building a
  // list.
  static const Worker_Op kZeroOp;

  // The op records: a growable array over the allocator hook that grows as
  // a vector does (to the size plus the larger of the size and what is
  // added). Ops are plain records, so growing moves them with one memcpy
  // rather than record by record.
  class OpArray {
   public:
    OpArray() = default;
    OpArray(const OpArray&) = delete;
    OpArray& operator=(const OpArray&) = delete;
    ~OpArray() { Release(); }

    Worker_Op& Append(std::uint8_t op_type) {
      if (size_ == capacity_) [[unlikely]] Grow(1);
      Worker_Op* op = data_ + size_++;
      const Worker_Op* zero = &kZeroOp;
      asm("" : "+r"(zero));  // copied through one base register
      *op = *zero;
      op->op_type = op_type;
      return *op;
    }
    // `ops` lie outside this array.
    void InsertAtFront(std::span<const Worker_Op> ops);
    void Release();

    Worker_Op* data() const { return data_; }
    std::size_t size() const { return size_; }
    const Worker_Op* begin() const { return data_; }
    const Worker_Op* end() const { return data_ + size_; }

   private:
    // Room for at least `more` further ops.
    void Grow(std::size_t more);

    Worker_Op* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  static_assert(std::is_trivially_copyable_v<Worker_Op>);

  OpArena* arena_;
  OpArray ops_;
  Vector<OwnedComponentData> component_data_;
  Vector<OwnedComponentUpdate> component_updates_;
  Vector<OwnedCommandRequest> command_requests_;
  Vector<OwnedCommandResponse> command_responses_;
  std::shared_ptr<const void> keep_alive_;
};

inline void OpListDataDeleter::operator()(OpListData* data) const noexcept {
  OpListData::Destroy(data);
}

// A list record for the caller over its payload and the local-echo payload
// that its ops may point into (either may be null); `ops` and `op_count`
// come from the payload. Freed by Worker_OpList_Destroy.
Worker_OpList* MakeOpList(OpListDataPtr payload, OpListDataPtr local_echoes);
