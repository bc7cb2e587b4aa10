/*
 * Tests the tracking of pending requests: creating an entry with a soft and a hard deadline,
 * registering it under a request ID, taking it when the answer arrives, and sweeping with Expire.
 * A sweep reports each entry once, in order of deadline and then ID, after its deadline has
 * passed. It keeps that entry, marked as expired, until its hard deadline passes as well. A random
 * run checks RequestMap against a std::map that applies the same rules. CollectExpiredRequests and
 * AppendTimeoutOp turn expired entries into log warnings, timeout ops and a metric.
 */
#include "worker/request_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/catalogue.h"
#include "support/log_capture.h"
#include "support/metric_value.h"

namespace message_pipeline {
namespace {

TEST(PendingRequest, DeadlinesFollowTheTimeout) {
  const PendingRequest short_one =
      MakePendingRequest(1000, 100, PendingRequestKind::kEntityCommand, 7, 1000, 1);
  // The deadline is the creation time plus the timeout. The hard deadline lies 1000 later for a
  // timeout of 100, and 5000 later for a timeout of 5000.
  EXPECT_EQ(short_one.deadline, 1100);
  EXPECT_EQ(short_one.hard_deadline, 2100);  // +100 and +1100
  const PendingRequest long_one =
      MakePendingRequest(1000, 5000, PendingRequestKind::kEntityQuery, 0, 0, 0);
  EXPECT_EQ(long_one.deadline, 6000);
  EXPECT_EQ(long_one.hard_deadline, 11000);  // +5000 and +10000
}

TEST(RequestMap, ExpiresOnceInDeadlineOrderAndErasesAfterTheHardDeadline) {
  RequestMap map;
  map.Register(2, MakePendingRequest(0, 200, PendingRequestKind::kCreateEntity, 0, 0, 0));
  map.Register(1, MakePendingRequest(0, 100, PendingRequestKind::kEntityCommand, 7, 1000, 1));
  map.Register(3, MakePendingRequest(0, 5000, PendingRequestKind::kDeleteEntity, 9, 0, 0));
  ExpiredRequests expired;
  map.Expire(100, expired);  // a deadline must have passed, not just arrived
  EXPECT_TRUE(expired.empty());
  // At 201, requests 1 and 2 have both passed their deadlines. They are reported by deadline, so 1
  // comes before 2 even though 2 was registered first.
  map.Expire(201, expired);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].first, 1);
  EXPECT_EQ(expired[1].first, 2);
  EXPECT_TRUE(expired[0].second.expired);
  expired.clear();
  map.Expire(1000, expired);
  EXPECT_TRUE(expired.empty());  // reported once only
  // Reported entries stay in the map, marked as expired, until their hard deadline.
  EXPECT_EQ(map.size(), 3u);
  // Request 1's hard deadline is 1100, so it is erased here; request 2's hard deadline has not
  // passed.
  map.Expire(1101, expired);  // 1's hard deadline passed
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.Take(1).has_value());
  const std::optional<PendingRequest> taken = map.Take(2);
  ASSERT_TRUE(taken.has_value());
  // An expired entry can still be taken, and it keeps its flag, so the caller can tell that the
  // answer came late.
  EXPECT_TRUE(taken->expired);
  EXPECT_EQ(map.size(), 1u);
  // Registering an ID again replaces its entry. The new deadline of 10 is used, not the old 5000.
  map.Register(3, MakePendingRequest(0, 10, PendingRequestKind::kDeleteEntity, 9, 0, 0));
  map.Expire(11, expired);  // the replaced entry's deadline counts
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].first, 3);
}

TEST(RequestMap, EqualDeadlinesExpireInIdOrder) {
  RequestMap map;
  const std::int64_t local = std::int64_t{1} << 32;
  for (const std::int64_t id : {local + 1, std::int64_t{9}, local, std::int64_t{3}}) {
    map.Register(id, MakePendingRequest(0, 50, PendingRequestKind::kEntityCommand, 7, 1000, 1));
  }
  ExpiredRequests expired;
  map.Expire(51, expired);
  std::vector<std::int64_t> ids;
  for (const auto& [id, request] : expired) ids.push_back(id);
  // All four share deadline 50, so they are ordered by plain signed ID. The IDs above 2^32 come
  // after the small ones.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 9, local, local + 1}));
}

// The map against a plain ordered model, over long random runs: ids in runs
// as the counters give them (remote and short-circuited), scattered ids, and
// ids used again; answers to live, expired and unknown ids; sweeps that
// expire and erase; enough entries to grow the map and to empty it again.
TEST(RequestMap, AgreesWithAnOrderedModelOverRandomRuns) {
  struct Pattern {
    const char* name;
    std::int64_t (*next_id)(std::mt19937_64&, std::int64_t&);
  };
  const Pattern patterns[] = {
      {"counters", [](std::mt19937_64& random, std::int64_t& counter) {
         const std::int64_t id = counter++;
         return random() % 4 == 0 ? (std::int64_t{1} << 32) + id : id;
       }},
      {"scattered", [](std::mt19937_64& random, std::int64_t&) {
         // IDs from -100 to 2899, often repeated.
         return static_cast<std::int64_t>(random() % 3000) - 100;
       }},
      {"strided", [](std::mt19937_64&, std::int64_t& counter) {
         // Multiples of 1024.
         return (counter++) * 1024;
       }},
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    // A fixed seed makes each run repeatable.
    std::mt19937_64 random(0x5eed);
    std::int64_t counter = 0;
    RequestMap map;
    std::map<std::int64_t, PendingRequest> model;
    std::vector<std::int64_t> used;
    std::int64_t now = 0;
    for (int step = 0; step < 40000; ++step) {
      // Phases of mostly registering and mostly answering, so that the map
      // grows large and then drains.
      const bool filling = (step / 5000) % 2 == 0;
      const std::uint64_t roll = random() % 100;
      if (roll < (filling ? 60u : 20u)) {
        // One registration in ten reuses an earlier ID, which replaces that entry in the map and
        // in the model.
        const std::int64_t id = !used.empty() && random() % 10 == 0
                                    ? used[random() % used.size()]
                                    : pattern.next_id(random, counter);
        // One timeout in eight is zero.
        const std::uint32_t timeout = random() % 8 == 0 ? 0 : static_cast<std::uint32_t>(random() % 3000);
        // The step number goes into component_id so that each entry can be identified when
        // compared.
        PendingRequest request = MakePendingRequest(now, timeout, PendingRequestKind::kEntityCommand,
                                                    static_cast<std::int64_t>(random() % 100),
                                                    static_cast<std::uint32_t>(step), 1);
        map.Register(id, request);
        model[id] = request;
        used.push_back(id);
      } else if (roll < 95) {
        // Answers pick from every ID ever used, or rarely -7, so they reach live, expired, erased
        // and absent entries.
        const std::int64_t id = used.empty() || random() % 20 == 0 ? -7 : used[random() % used.size()];
        const std::optional<PendingRequest> taken = map.Take(id);
        const auto it = model.find(id);
        ASSERT_EQ(taken.has_value(), it != model.end()) << "id " << id << " at step " << step;
        if (taken) {
          EXPECT_EQ(taken->component_id, it->second.component_id);
          EXPECT_EQ(taken->expired, it->second.expired);
          model.erase(it);
        }
      } else {
        now += static_cast<std::int64_t>(random() % 400);
        ExpiredRequests expired;
        map.Expire(now, expired);
        std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t>> expected;
        // The model applies the map's rules: it marks each unexpired entry whose deadline has
        // passed and orders them by deadline, then ID. After that it erases expired entries whose
        // hard deadline has passed, including those just marked.
        for (auto& [id, request] : model) {
          if (!request.expired && request.deadline < now) {
            request.expired = true;
            expected.emplace_back(request.deadline, id, request.component_id);
          }
        }
        std::sort(expected.begin(), expected.end());
        std::erase_if(model, [&](const auto& entry) {
          return entry.second.expired && entry.second.hard_deadline < now;
        });
        ASSERT_EQ(expired.size(), expected.size()) << "sweep at step " << step;
        for (std::size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(expired[i].second.deadline, std::get<0>(expected[i]));
          EXPECT_EQ(expired[i].first, std::get<1>(expected[i]));
          EXPECT_EQ(expired[i].second.component_id, std::get<2>(expected[i]));
          EXPECT_TRUE(expired[i].second.expired);
        }
      }
      // Entry counts must agree after every step, not only after sweeps.
      ASSERT_EQ(map.size(), model.size()) << "at step " << step;
    }
  }
}

TEST(CollectExpiredRequests, WarnsOfUnansweredIncomingRequests) {
  test_support::LogCapture capture;
  UserLogQueue queue(capture.shared_logger(), 8);
  RequestMap outgoing;
  RequestMap incoming;
  // An incoming request with timeout 0 that is still unanswered at time 11.
  incoming.Register(5, MakePendingRequest(0, 0, PendingRequestKind::kEntityCommand, 7, 1234, 1));
  outgoing.Register(0, MakePendingRequest(0, 10, PendingRequestKind::kEntityCommand, 7, 1000, 1));
  const ExpiredRequests expired = CollectExpiredRequests(outgoing, incoming, queue, 11);
  // Only the outgoing entry is returned. The expired incoming one becomes a warning in the user
  // log queue instead.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].first, 0);
  LoggerMessage message;
  ASSERT_TRUE(queue.TryDequeue(message));
  // Level 3 is the warning level of this line.
  EXPECT_EQ(message.level, 3);
  EXPECT_EQ(std::string(message.message.c_str()),
            "Incoming command request with ID 5 to entity ID 7 and component ID 1234 was not "
            "handled by the worker within the given timeout.");
}

TEST(AppendTimeoutOp, EachKindGetsItsOpAndLine) {
  test_support::LogCapture capture;
  InternalMetrics metrics;
  EnableMetricGroup(metrics, metric_groups::op_list);
  OpListDataPtr ops = OpListData::Create();
  struct Case {
    PendingRequestKind kind;
    int op_type;
    const char* line;
  };
  const Case cases[] = {
      {PendingRequestKind::kEntityCommand, WORKER_OP_TYPE_COMMAND_RESPONSE,
       "Warn <Command> ==TIMEOUT== request: 4, entity: 7, component: 1000, command: 1"},
      {PendingRequestKind::kReserveEntityIds, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE,
       "Warn <ReserveEntityIds> ==TIMEOUT== request: 4"},
      {PendingRequestKind::kCreateEntity, WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE,
       "Warn <CreateEntity> ==TIMEOUT== request: 4"},
      {PendingRequestKind::kDeleteEntity, WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE,
       "Warn <DeleteEntity> ==TIMEOUT== request: 4, entity: 7"},
      {PendingRequestKind::kEntityQuery, WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE,
       "Warn <EntityQuery> ==TIMEOUT== request: 4"},
  };
  for (const Case& c : cases) {
    // Each kind appends its own response op for request 4 and writes a warning line. Only the
    // command line includes the command index.
    AppendTimeoutOp(*ops, 4, MakePendingRequest(0, 1, c.kind, 7, 1000, 1), capture.logger(),
                    metrics);
    const Worker_Op& op = ops->ops()[ops->op_count() - 1];
    EXPECT_EQ(op.op_type, c.op_type);
    EXPECT_EQ(capture.Lines().back(), c.line);
  }
  const Worker_Op* all = ops->ops();
  // A timed-out command response carries status 2, a fixed message, the request's component ID and
  // no schema response.
  EXPECT_EQ(all[0].op.command_response.status_code, 2);
  EXPECT_STREQ(all[0].op.command_response.message, "timed out locally");
  EXPECT_EQ(all[0].op.command_response.response.component_id, 1000u);
  EXPECT_EQ(all[0].op.command_response.response.schema_response, nullptr);
  // A delete response keeps the entity ID of the request.
  EXPECT_EQ(all[3].op.delete_entity_response.entity_id, 7);
  EXPECT_STREQ(all[4].op.entity_query_response.message, "timed out locally");
  EXPECT_EQ(all[4].op.entity_query_response.results, nullptr);
  // Only the entity command case adds to this metric, so it reads 1 after five timeouts.
  EXPECT_EQ(test_support::MetricValue(metrics, "connection_local_command_timeouts"), 1);
}

}  // namespace
}  // namespace message_pipeline
