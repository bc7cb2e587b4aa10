/*
 * Builds op lists: a block-chained arena whose first block holds both the arena record and the
 * OpListData header, a growable array of plain Worker_Op records, and owned payload records whose
 * views the ops carry. A producer calls OpListData::Create, appends ops and payloads, and
 * MakeOpList then hands that payload and a local-echo payload to the caller as a Worker_OpList.
 * Worker_OpList_Destroy tears both down through OpListData::Destroy, which frees the payload
 * records before the op array and the arena that holds the header itself. CountReceivedOps maps
 * each op's type to a receive-rate counter through a fixed table.
 */
#include "worker/op_list.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "metrics/catalogue.h"

// ---------------------------------------------------------------------------
// OpArena

namespace {

// Header and data share one allocation; data() starts just past the 24-byte header, so FreeBlock
// must pass back that same total.
OpArena::Block* NewBlock(std::size_t capacity) {
  auto* block = static_cast<OpArena::Block*>(usl::Allocate(sizeof(OpArena::Block) + capacity));
  block->next = nullptr;
  block->capacity = capacity;
  block->used = 0;
  return block;
}

void FreeBlock(OpArena::Block* block) {
  usl::Deallocate(block, sizeof(OpArena::Block) + block->capacity);
}

}  // namespace

OpArena* OpArena::Create(std::size_t initial_size) {
  // The arena record sits in the block's own data: of the default 280 bytes, 24 go to the record
  // and 256 remain, the first use being the OpListData header.
  initial_size = std::max(initial_size, sizeof(OpArena));
  Block* first = NewBlock(initial_size);
  first->used = sizeof(OpArena);
  return ::new (first->data()) OpArena(initial_size, first);
}

void OpArena::Destroy(OpArena* arena) {
  if (arena == nullptr) return;
  // Read before the destructor runs, since the record lives inside the first block.
  Block* block = arena->first_;
  arena->~OpArena();
  while (block != nullptr) {
    Block* next = block->next;
    FreeBlock(block);
    block = next;
  }
}

void* OpArena::AllocateSlow(std::size_t size, std::size_t alignment) {
  // Tries each block chained after current_ before adding one; current_ moves onto every block
  // tried.
  while (current_->next != nullptr) {
    current_ = current_->next;
    Block* block = current_;
    // With used 277 and alignment 8, start is 280; capacity is compared with start before
    // subtracting so the unsigned difference cannot wrap.
    const std::size_t start = (block->used + alignment - 1) & ~(alignment - 1);
    if (block->capacity >= start && block->capacity - start >= size) {
      block->used = start + size;
      return block->data() + start;
    }
  }
  // Block data starts 8-aligned (a 24-byte header on a hook block).
  Block* block = NewBlock(std::max(size, 2 * current_->capacity));
  // The new block at least doubles the last (280, then 560), or is exactly `size` when that is
  // larger; its offset 0 suits any alignment up to 8, so used is just size.
  current_->next = block;
  current_ = block;
  block->used = size;
  return block->data();
}

// ---------------------------------------------------------------------------
// OpListData

OpListDataPtr OpListData::Create() {
  OpArena* arena = OpArena::Create();
  void* place = arena->Allocate(sizeof(OpListData), alignof(OpListData));
  return OpListDataPtr(::new (place) OpListData(arena));
}

void OpListData::Destroy(OpListData* data) {
  if (data == nullptr) return;
  // Payloads in the order responses, requests, updates, data; each record
  // frees its handle and then its schema object.
  data->command_responses_.clear();
  // Cleared before the destructor, because member destruction would release keep_alive_, declared
  // last, before these vectors; this way every free callback runs while its owner is still held.
  data->command_requests_.clear();
  data->component_updates_.clear();
  data->component_data_.clear();
  // Saved first: the header lives in the arena's memory, so the arena can go only after the
  // header's destructor.
  OpArena* arena = data->arena_;
  data->~OpListData();  // the op array's storage
  OpArena::Destroy(arena);
}

const Worker_Op OpListData::kZeroOp{};

void OpListData::OpArray::Grow(std::size_t more) {
  constexpr std::size_t kMaxOps = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(Worker_Op);
  // Written as a subtraction so that size_ + more cannot overflow.
  if (kMaxOps - size_ < more) throw std::length_error("op array too long");
  // From empty, Append's Grow(1) gives capacity 1, then 2, 4, 8; inserting 5 ops into 3 gives 3 +
  // max(3, 5) = 8.
  std::size_t capacity = size_ + std::max(size_, more);
  capacity = std::min(capacity, kMaxOps);
  auto* grown = static_cast<Worker_Op*>(usl::Allocate(capacity * sizeof(Worker_Op)));
  if (data_ != nullptr) {
    if (size_ != 0) std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(Worker_Op));
    usl::Deallocate(data_, capacity_ * sizeof(Worker_Op));
  }
  data_ = grown;
  capacity_ = capacity;
}

void OpListData::OpArray::InsertAtFront(std::span<const Worker_Op> ops) {
  if (ops.empty()) return;
  const std::size_t count = size_;
  if (capacity_ - size_ < ops.size()) Grow(ops.size());
  // Grow may free the old storage, hence the rule that `ops` lie outside this array; memmove
  // handles the overlap, so with 3 ops and 2 inserted the old ones end at indexes 2 to 4.
  std::memmove(static_cast<void*>(data_ + ops.size()), data_, count * sizeof(Worker_Op));
  std::memcpy(static_cast<void*>(data_), ops.data(), ops.size() * sizeof(Worker_Op));
  size_ = count + ops.size();
}

void OpListData::OpArray::Release() {
  if (data_ != nullptr) usl::Deallocate(data_, capacity_ * sizeof(Worker_Op));
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void OpListData::AppendLogMessage(std::uint8_t level, std::string_view text) {
  const char* message = arena_->CopyString(text);
  Worker_Op& op = AppendOp(WORKER_OP_TYPE_LOG_MESSAGE);
  op.op.log_message.level = level;
  op.op.log_message.message = message;
}

Worker_ComponentData OpListData::AddComponentData(OwnedComponentData data) {
  return component_data_.emplace_back(std::move(data)).MakeView();
}
Worker_ComponentUpdate OpListData::AddComponentUpdate(OwnedComponentUpdate update) {
  return component_updates_.emplace_back(std::move(update)).MakeView();
}
Worker_CommandRequest OpListData::AddCommandRequest(OwnedCommandRequest request) {
  return command_requests_.emplace_back(std::move(request)).MakeView();
}
Worker_CommandResponse OpListData::AddCommandResponse(OwnedCommandResponse response) {
  return command_responses_.emplace_back(std::move(response)).MakeView();
}

namespace {

// The receive counter of each op type; null for the types not counted.
constexpr std::array<const RateHandle*, 18> kReceiveCounters = {
    nullptr,                                                                        // 0
    nullptr,                                                                        // Disconnect
    &metric_handles::connection::connection_flag_update_op_receive_rate,            //
    nullptr,                                                                        // LogMessage
    nullptr,                                                                        // Metrics
    &metric_handles::connection::connection_critical_section_op_receive_rate,       //
    &metric_handles::connection::connection_add_entity_op_receive_rate,             //
    &metric_handles::connection::connection_remove_entity_op_receive_rate,          //
    &metric_handles::connection::connection_reserve_entity_ids_response_op_receive_rate,
    &metric_handles::connection::connection_create_entity_response_op_receive_rate,
    &metric_handles::connection::connection_delete_entity_response_op_receive_rate,
    &metric_handles::connection::connection_entity_query_response_op_receive_rate,
    &metric_handles::connection::connection_add_component_op_receive_rate,
    &metric_handles::connection::connection_remove_component_op_receive_rate,
    &metric_handles::connection::connection_authority_change_op_receive_rate,
    &metric_handles::connection::connection_component_update_op_receive_rate,
    &metric_handles::connection::connection_command_request_op_receive_rate,
    &metric_handles::connection::connection_command_response_op_receive_rate,
};

}  // namespace

void OpListData::CountReceivedOps(std::span<MetricInstance> metrics) const {
  for (const Worker_Op& op : ops_) {
    // op_type indexes the table directly; types past its 18 entries are skipped, and a null entry
    // means no counter.
    if (op.op_type >= kReceiveCounters.size()) continue;
    if (const RateHandle* handle = kReceiveCounters[op.op_type]) {
      ResolveMetric(metrics, *handle).Add(1);
    }
  }
}

Worker_OpList* MakeOpList(OpListDataPtr payload, OpListDataPtr local_echoes) {
  auto* list = static_cast<Worker_OpList*>(usl::Allocate(sizeof(Worker_OpList)));
  // A missing or empty payload gives null ops, so no pointer into an array without records is
  // handed out.
  list->ops = payload != nullptr && !payload->empty() ? payload->ops() : nullptr;
  list->op_count = payload != nullptr ? static_cast<std::uint32_t>(payload->op_count()) : 0;
  list->internal_payload = payload.release();
  list->internal_local_echoes = local_echoes.release();
  return list;
}

WORKER_API void Worker_OpList_Destroy(Worker_OpList* op_list) {
  if (op_list == nullptr) return;
  // Destroy returns at once on null, so either payload may be absent.
  OpListData::Destroy(static_cast<OpListData*>(op_list->internal_payload));
  OpListData::Destroy(static_cast<OpListData*>(op_list->internal_local_echoes));
  usl::Deallocate(op_list, sizeof(Worker_OpList));
}
