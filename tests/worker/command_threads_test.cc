// The command handler under concurrent use: two caller threads send
// requests (short circuit off) and answer the runtime's requests, while the
// dispatch thread handles the runtime's begin_command and end_command
// messages and the timeout thread sweeps both request maps as the fake
// clock advances.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "worker/command_handler.h"
#include "worker/dispatch_harness.h"

namespace worker_test {
namespace {

constexpr std::uint32_t kPlain = 2000;

WireBytes BeginCommand(std::uint32_t id) {
  const WireBytes endpoint = WireBytes().Varint(1, 42).Varint(2, kPlain);
  const WireBytes command = WireBytes().Message(1, endpoint).Bytes(2, CommandPayload(kPlain, 1, 1));
  return WireBytes().Message(
      14, WireBytes()
              .Varint(1, id)
              .Message(2, WireBytes().Message(1, command))
              .Message(3, WireBytes().Varint(1, 50)));
}

WireBytes EndCommand(std::uint32_t id) {
  return WireBytes().Message(15, WireBytes().Varint(1, id).Message(3, WireBytes().Varint(1, 4)));
}

TEST(CommandThreads, CallersDispatchAndSweepShareTheRequestMaps) {
  DispatchHarness h(false, {kPlain});
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::int64_t> ids[2];
  auto caller = [&](int t) {
    int i = 0;
    while (!done.load() || i < kRounds) {
      if (i < kRounds) {
        Schema_CommandRequest* schema = Schema_CreateCommandRequest();
        ids[t].push_back(h.handler
                             ->SendCommandRequest(7, OwnedCommandRequest(PayloadIds{kPlain, 1}, nullptr,
                                                                         schema, true, nullptr),
                                                  i % 3 == 0 ? 0 : 40, false)
                             .request_id);
        if (i % 5 == 0) {
          ids[t].push_back(h.handler->RegisterEntityRequest(
              20, message_pipeline::PendingRequestKind::kDeleteEntity, {}, 9));
        }
        ++i;
      }
      OpListDataPtr ops = h.connection->pipeline().TakePendingOps();
      for (const Worker_Op& op : ops->op_span()) {
        if (op.op_type != WORKER_OP_TYPE_COMMAND_REQUEST) continue;
        const std::int64_t id = op.op.command_request.request_id;
        if (id % 2 == 0) {
          Schema_CommandResponse* response = Schema_CreateCommandResponse();
          h.handler->SendCommandResponse(
              id, OwnedCommandResponse(PayloadIds{kPlain, 1}, nullptr, response, true, nullptr));
        } else {
          h.handler->SendCommandFailure(id, "no");
        }
        answered.fetch_add(1);
      }
      if (done.load() && i >= kRounds) break;
    }
  };
  std::thread first(caller, 0);
  std::thread second(caller, 1);
  // The runtime: requests for the worker, and answers (status 4) to ids the
  // callers have taken or will take.
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    h.Deliver(BeginCommand(i));
    h.Deliver(EndCommand(i));
    if (i % 10 == 0) h.clock.AdvanceMs(30);
  }
  h.Settle();
  done.store(true);
  first.join();
  second.join();

  std::vector<std::int64_t> all(ids[0]);
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
  EXPECT_EQ(all.back(), static_cast<std::int64_t>(all.size()) - 1);

  // Past every hard deadline both maps empty out (the ops are taken, so
  // that the op limit does not hold the sweep back).
  h.clock.AdvanceMs(100000);
  DispatchHarness::WaitFor([&] {
    h.connection->pipeline().TakePendingOps();
    return h.connection->shared().outgoing_requests.size() == 0 &&
           h.connection->shared().incoming_requests.size() == 0;
  });
  EXPECT_EQ(h.connection->shared().outgoing_requests.size(), 0u);
  EXPECT_EQ(h.connection->shared().incoming_requests.size(), 0u);
  h.connection->pipeline().TakePendingOps();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace worker_test
