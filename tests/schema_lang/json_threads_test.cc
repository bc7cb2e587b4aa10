// Four threads dump and load on one bundle at once; each sees only its own
// last error and warning.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "schema_lang/json_fixture.h"
#include "worker_sdk/schema.h"

namespace {

using namespace json_test;

TEST(JsonThreadsTest, FourThreadsKeepTheirOwnMessages) {
  if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
  BundlePtr bundle = LoadBundle(
      Type("P", Field("x", 1, Singular(kInt64)) + Field("l", 2, List("type_name: \"a.P\""))) +
      Component("Health", 103, Field("hp", 1, Singular(kEntityId)) +
                                   Field("p", 2, Singular("type_name: \"a.P\""))));
  ASSERT_NE(bundle, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // ready works as a spin barrier: each thread counts itself in and busy-waits until all four
  // have, so the rounds of the threads overlap instead of running one after another.
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      // own is "-1" to "-4", a negative EntityId that the bad JSON puts in hp; the load error
      // quotes it, so each thread can tell its own message from another thread's.
      const std::string own = "-" + std::to_string(t + 1);
      const std::string bad = R"({"hp": ")" + own + R"(", "p": {"x": 1, "l": []}})";
      const std::string good = R"({"hp": ")" + std::to_string(t + 1) +
                               R"(", "p": {"x": 9007199254740993, "l": [{"x": 2, "l": []}]}})";
      // Each thread writes only its own slot of failures, so no lock is needed, and the first
      // failure ends that thread's rounds; the vector is read only after the joins.
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        DataPtr refused(Schema_Json_LoadComponentData(bundle.get(), 103, bad.c_str()));
        if (refused != nullptr || LastError().find("'" + own + "'") == std::string::npos) {
          failures[t] = "load did not report its own error: " + LastError();
          break;
        }
        DataPtr data(Schema_Json_LoadComponentData(bundle.get(), 103, good.c_str()));
        // The good load must also clear the error that the refused load left in this thread just
        // before.
        if (data == nullptr || Schema_Json_GetLastError() != nullptr) {
          failures[t] = "load failed: " + LastError();
          break;
        }
        JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), 103, data.get()));
        // A warning is required because x is 9007199254740993, greater than 2^53-1; the dump sorts
        // keys, so l comes before x at both levels.
        const char* warning = Schema_Json_GetLastWarning();
        if (json == nullptr || warning == nullptr ||
            std::string(Schema_Json_GetJsonString(json.get())) !=
                R"({"hp":")" + std::to_string(t + 1) +
                    R"(","p":{"l":[{"l":[],"x":2}],"x":9007199254740993}})") {
          failures[t] = "dump differs";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
