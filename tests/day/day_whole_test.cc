// The example worker's whole day (examples/example_worker.c, built without
// the program around it) in one process with the test runtime: over the
// legacy in-process link, which only a worker in the runtime's own process can
// take, and over the KCP links through a relay that loses, doubles and
// reorders datagrams. The day fails when an op differs from the runtime's
// script; the runtime's record must hold what the worker sent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "day/day_record.h"
#include "support/lossy_udp_relay.h"
#include "support/test_runtime.h"
#include "worker_sdk/worker.h"

extern "C" {
void ExampleWorker_DayParameters(Worker_ConnectionParameters* parameters,
                                 std::uint8_t connection_type, std::uint8_t secure);
int ExampleWorker_LiveTheDay(Worker_Connection* connection);
}

namespace {

using test_runtime::RuntimeOptions;
using test_runtime::RuntimePorts;
using test_runtime::TestRuntime;

// The in-process link's connection type, which the public header leaves
// unnamed.
constexpr std::uint8_t kInProcess = 5;

struct WholeDayCase {
  const char* name;
  std::uint8_t connection_type;
  std::uint8_t secure;
  // The runtime's port for the link, and how its record names the link.
  std::uint16_t RuntimePorts::*port;
  const char* link;
  // Through the lossy relay: 5% of the datagrams each way lost, 5% doubled
  // and 5% reordered.
  bool lossy = false;
};

class WholeDay : public ::testing::TestWithParam<WholeDayCase> {};

TEST_P(WholeDay, TheDayGoesAsTheRuntimesScriptSays) {
  const WholeDayCase& c = GetParam();
  RuntimeOptions options;
  // In-process ports are names in this process's registry, no socket's.
  if (c.connection_type == kInProcess) options.in_process_port = 7051;
  std::string error;
  auto runtime = TestRuntime::Start(options, error);
  ASSERT_TRUE(runtime) << error;
  std::uint16_t port = runtime->ports().*c.port;
  std::optional<LossyUdpRelay> relay;
  if (c.lossy) {
    relay.emplace(port, 51, DatagramPipe::Faults{0.05, 0.05, 0.05});
    ASSERT_NE(relay->port(), 0);
    port = relay->port();
  }

  Worker_ConnectionParameters parameters;
  ExampleWorker_DayParameters(&parameters, c.connection_type, c.secure);
  const std::string& certificate = runtime->certificate();
  Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
      "127.0.0.1", port, runtime->token().c_str(),
      c.secure ? reinterpret_cast<const std::uint8_t*>(certificate.data()) : nullptr,
      c.secure ? certificate.size() : 0, &parameters);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(ExampleWorker_LiveTheDay(connection), 0);
  Worker_Connection_Destroy(connection);

  // Over a lossy link either end of the close may wait out its shutdown
  // time (30 s for legacy KCP) when the last acknowledgements are lost.
  const auto record = runtime->WaitForRecord(
      [](const std::vector<std::string>& lines) { return day_record::HasDays(lines, 1); },
      std::chrono::seconds(120));
  day_record::ExpectTheDays(record, c.link, 1);
  if (relay) {
    EXPECT_GT(relay->received(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, WholeDay,
    ::testing::Values(
        WholeDayCase{"legacy_in_process", kInProcess, 0, &RuntimePorts::legacy_in_process,
                     "legacy in-process"},
        WholeDayCase{"modular_kcp_lossy", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, 0,
                     &RuntimePorts::modular, "modular", true},
        WholeDayCase{"legacy_kcp_lossy", WORKER_NETWORK_CONNECTION_TYPE_KCP, 0,
                     &RuntimePorts::legacy_kcp_insecure, "legacy kcp-insecure", true}),
    [](const ::testing::TestParamInfo<WholeDayCase>& info) { return std::string(info.param.name); });

}  // namespace
