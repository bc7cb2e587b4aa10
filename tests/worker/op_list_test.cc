/*
 * Tests the worker's op storage: a bump arena that grows by chaining blocks, the op-list data
 * record that lives inside that arena, the growable op array, and the destroy path that frees user
 * handles through component vtables. Ops and owned payloads are appended to the data record, which
 * MakeOpList wraps into a Worker_OpList that Worker_OpList_Destroy releases. A CountingAllocator
 * set up at the start of a test lets it check at the end that no block is left live and that there
 * are no size mismatches. CountReceivedOps reads the same op array to feed connection metrics.
 */
#include "worker/op_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "support/counting_allocator.h"
#include "support/metric_value.h"
#include "worker/vtable_fixture.h"

namespace {

using worker_test::FakeVtable;

TEST(OpArena, FirstBlockHoldsTheArenaRecordAndGrowsByDoubling) {
  // Created before the arena so that the first block's allocation is counted.
  CountingAllocator counting;
  OpArena* arena = OpArena::Create();
  OpArena::Block* first = arena->first_block();
  // The arena record is stored inside its own first block: the block's data starts at the arena's
  // address, and 24 of its 280 bytes are already used by that record.
  EXPECT_EQ(first->capacity, 280u);
  EXPECT_EQ(static_cast<void*>(first->data()), static_cast<void*>(arena));
  EXPECT_EQ(first->used, 24u);
  EXPECT_EQ(counting.last_allocation_size(), 24u + 280u);

  std::vector<const char*> strings;
  std::vector<std::string> texts;
  // Ten strings of six characters plus a NUL take at least 70 of the 256 free bytes, so all of
  // them stay in the first block.
  for (int i = 0; i < 10; ++i) {
    texts.push_back("text-" + std::to_string(i));
    strings.push_back(arena->CopyString(texts.back()));
  }
  EXPECT_EQ(arena->current_block(), first);
  const std::size_t rest = first->capacity - first->used;
  // This string cannot fit in what is left, so the arena must chain a new block.
  texts.push_back(std::string(rest + 1, 'x'));  // one byte too long with its NUL
  strings.push_back(arena->CopyString(texts.back()));
  OpArena::Block* second = arena->current_block();
  ASSERT_NE(second, first);
  EXPECT_EQ(first->next, second);
  // The new block has twice the previous capacity: 280 becomes 560.
  EXPECT_EQ(second->capacity, 560u);
  EXPECT_EQ(static_cast<const void*>(strings.back()), static_cast<void*>(second->data()));

  // An allocation larger than twice the block gets a block of its own size.
  arena->Allocate(5000, 8);
  // 5000 is more than twice 560, so doubling is not enough and the block is sized to the request
  // alone.
  EXPECT_EQ(arena->current_block()->capacity, 5000u);
  // The 5000-byte block is now full, so this array needs another block; doubling gives 10000. The
  // array comes back 8-aligned and zeroed.
  auto* aligned = arena->AllocateArray<Worker_GaugeMetric>(3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 8, 0u);
  EXPECT_EQ(aligned[2].key, nullptr);
  EXPECT_EQ(arena->current_block()->capacity, 10000u);

  // Growth never moves old blocks, so every string copied earlier still reads back unchanged.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(strings[i], texts[i]);
  OpArena::Destroy(arena);
  // Destroy must free each block it chained, including the arena's own first block.
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
}

TEST(OpListData, TheRecordIsTheArenasFirstAllocation) {
  OpListDataPtr data = OpListData::Create();
  OpArena::Block* first = data->arena().first_block();
  // The data record is the first thing allocated after the arena record, at offset 24 in the first
  // block.
  EXPECT_EQ(static_cast<void*>(first->data() + 24), static_cast<void*>(data.get()));
  Worker_Op& op = data->AppendOp(WORKER_OP_TYPE_ADD_ENTITY);
  EXPECT_EQ(op.op_type, WORKER_OP_TYPE_ADD_ENTITY);
  // Reads another member of the op union to check that AppendOp zeroes the whole op and sets only
  // the type.
  EXPECT_EQ(op.op.command_request.request.user_handle, nullptr);  // all zero but the tag
  data->AppendLogMessage(4, "hello");
  ASSERT_EQ(data->op_count(), 2u);
  EXPECT_EQ(data->ops()[1].op.log_message.level, 4);
  // The message text is copied, so it outlives the caller's string.
  EXPECT_STREQ(data->ops()[1].op.log_message.message, "hello");
}

// The op array grows as a vector does (1, 2, 4, ... records; to the size
// plus the inserted count when that is more), keeps every op across growth,
// and puts inserted copies in front both into spare room and with growth.
TEST(OpListData, OpArrayKeepsOpsAcrossGrowthAndInsertsAtTheFront) {
  CountingAllocator counting;
  OpListDataPtr data = OpListData::Create();
  for (int i = 0; i < 5; ++i) data->AppendOp(WORKER_OP_TYPE_ADD_ENTITY).op.add_entity.entity_id = i;
  // Five appends grow the array through 1, 2, 4 and 8 records, so the last allocation holds 8.
  EXPECT_EQ(counting.last_allocation_size(), 8 * sizeof(Worker_Op));
  std::vector<Worker_Op> front(2);
  front[0].op_type = WORKER_OP_TYPE_LOG_MESSAGE;
  front[1].op_type = WORKER_OP_TYPE_METRICS;
  data->InsertOpsAtFront(front);  // 7 of 8: no growth
  EXPECT_EQ(counting.last_allocation_size(), 8 * sizeof(Worker_Op));
  std::vector<Worker_Op> more(10);
  for (Worker_Op& op : more) op.op_type = WORKER_OP_TYPE_FLAG_UPDATE;
  // Doubling 8 gives 16, which is less than the 17 needed, so the array grows to exactly 17.
  data->InsertOpsAtFront(more);  // 17: grows to 7 + 10
  EXPECT_EQ(counting.last_allocation_size(), 17 * sizeof(Worker_Op));
  // An empty insert neither allocates nor changes the ops.
  data->InsertOpsAtFront({});

  ASSERT_EQ(data->op_count(), 17u);
  const Worker_Op* ops = data->ops();
  // Each batch goes in front of everything before it and keeps its own order: the ten flag updates
  // first, then the log message and metrics ops, then the five appended ops.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ops[i].op_type, WORKER_OP_TYPE_FLAG_UPDATE);
  EXPECT_EQ(ops[10].op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  EXPECT_EQ(ops[11].op_type, WORKER_OP_TYPE_METRICS);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ops[12 + i].op_type, WORKER_OP_TYPE_ADD_ENTITY);
    EXPECT_EQ(ops[12 + i].op.add_entity.entity_id, i);
  }
  data->ReleaseOpArray();
  // After the array is released the list is empty, and the next append starts a fresh array of
  // zeroed ops.
  EXPECT_TRUE(data->empty());
  EXPECT_EQ(data->AppendOp(WORKER_OP_TYPE_REMOVE_ENTITY).op.remove_entity.entity_id, 0);
  data.reset();
  // Resetting the pointer destroys the record together with its arena.
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
}

TEST(OpListDestroy, FreesResponsesRequestsUpdatesThenDataOncePerHandle) {
  CountingAllocator counting;
  FakeVtable fake;
  // One fake vtable for component 1000 records every callback it gets.
  const Worker_ComponentVtable vtable = fake.Make(1000);
  OpListDataPtr data = OpListData::Create();
  {
    Worker_Op& op = data->AppendOp(WORKER_OP_TYPE_ADD_COMPONENT);
    // AddComponentData keeps the owned record and returns the plain view that the op carries.
    op.op.add_component.data = data->AddComponentData(
        OwnedComponentData({1000, 0}, &vtable, Schema_CreateComponentData(), true, fake.NewHandle(1)));
  }
  // This record has no user handle, so it causes no vtable call: five records, but only four
  // calls.
  data->AddComponentData(OwnedComponentData({1000, 0}, &vtable, Schema_CreateComponentData(), true, nullptr));
  data->AddComponentUpdate(OwnedComponentUpdate({1000, 0}, &vtable, nullptr, false, fake.NewHandle(2)));
  data->AddCommandRequest(OwnedCommandRequest({1000, 5}, &vtable, Schema_CreateCommandRequest(), true, fake.NewHandle(3)));
  data->AddCommandResponse(OwnedCommandResponse({1000, 6}, &vtable, nullptr, false, fake.NewHandle(4)));
  // 600 bytes cannot fit in the 280-byte first block, so destroying the list also has to free a
  // chained block.
  data->AppendLogMessage(3, std::string(600, 'y'));  // a second arena block
  const Worker_Op* ops = data->ops();
  EXPECT_EQ(*static_cast<int*>(ops[0].op.add_component.data.user_handle), 1);
  // The view's reserved field carries the vtable that frees its handle.
  EXPECT_EQ(ops[0].op.add_component.data.reserved, &vtable);

  Worker_OpList* list = MakeOpList(std::move(data), OpListData::Create());
  // The op count covers only the two ops, not the extra payload records.
  EXPECT_EQ(list->op_count, 2u);
  Worker_OpList_Destroy(list);

  ASSERT_EQ(fake.calls.size(), 4u);
  // Frees run by kind: responses, then requests, then updates, then data. Each handle is freed
  // exactly once.
  EXPECT_EQ(fake.calls[0].kind, "response");
  EXPECT_EQ(fake.calls[0].command_index, 6u);
  EXPECT_EQ(fake.calls[1].kind, "request");
  EXPECT_EQ(fake.calls[1].command_index, 5u);
  EXPECT_EQ(fake.calls[2].kind, "update");
  EXPECT_EQ(fake.calls[3].kind, "data");
  for (const auto& call : fake.calls) EXPECT_EQ(call.callback, "free");
  EXPECT_EQ(fake.live_handles, 0);
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);

  // Destroying a null list does nothing.
  Worker_OpList_Destroy(nullptr);
}

TEST(CountReceivedOps, CountsEachTypeButDisconnectLogAndMetrics) {
  InternalMetrics metrics;
  EnableMetricGroup(metrics, metric_groups::connection);
  OpListDataPtr data = OpListData::Create();
  // Appends one op of each type from 1 to 17, then a second component update and a disconnect.
  for (std::uint8_t type = 1; type <= 17; ++type) data->AppendOp(type);
  data->AppendOp(WORKER_OP_TYPE_COMPONENT_UPDATE);
  data->AppendOp(WORKER_OP_TYPE_DISCONNECT);
  data->CountReceivedOps(metrics);
  struct Expected {
    const char* name;
    double count;
  };
  const Expected expected[] = {
      {"connection_flag_update_op_receive_rate", 1},
      {"connection_critical_section_op_receive_rate", 1},
      {"connection_add_entity_op_receive_rate", 1},
      {"connection_remove_entity_op_receive_rate", 1},
      {"connection_reserve_entity_ids_response_op_receive_rate", 1},
      {"connection_create_entity_response_op_receive_rate", 1},
      {"connection_delete_entity_response_op_receive_rate", 1},
      {"connection_entity_query_response_op_receive_rate", 1},
      {"connection_add_component_op_receive_rate", 1},
      {"connection_remove_component_op_receive_rate", 1},
      {"connection_authority_change_op_receive_rate", 1},
      {"connection_component_update_op_receive_rate", 2},
      {"connection_command_request_op_receive_rate", 1},
      {"connection_command_response_op_receive_rate", 1},
  };
  double total = 0;
  for (const Expected& e : expected) {
    // Only the 14 listed op types are counted, with component updates at 2.
    EXPECT_EQ(test_support::MetricValue(metrics, e.name), e.count) << e.name;
    total += e.count;
  }
  // Nothing else of the connection group moved.
  double all = 0;
  for (MetricInstance& instance : metrics) {
    if (instance.common().group() == metric_groups::connection && instance.kind() == MetricKind::kRate) {
      all += static_cast<double>(instance.AsRate().count());
    }
  }
  // The rates of the whole connection group add up to the expected 15. So the disconnect,
  // log-message and metrics ops add nothing anywhere in the group.
  EXPECT_EQ(all, total);
}

}  // namespace
