// Ops from the network: arbitrary bytes, cut into runtime-to-worker
// messages, go through the scripted transport into a connection's message
// pipeline, while op lists are taken and destroyed.
//
// Input: records of [length byte][length bytes], each one received message;
// a length byte of 0xff takes an op list instead (one is also taken every 8
// messages and at the end). The connection is set up once and kept while it
// is connected, since building one per input (three threads) would limit
// the rate; an input that ends it (a message that does not parse) gets it
// rebuilt before the next input.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/scripted_transport.h"
#include "worker/connection.h"

namespace {

constexpr std::size_t kMaxMessages = 48;

struct Fixture {
  std::shared_ptr<test_support::ScriptedWire> wire;
  usl::UniquePtr<Worker_Connection> connection;

  void Build() {
    connection.reset();
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.built_in_metrics_report_period_millis = 0;
    connection = usl::MakeUnique<Worker_Connection>(parameters);
    wire = std::make_shared<test_support::ScriptedWire>();
    NetworkLayer& network = connection->network();
    network.AttachTransport(test_support::MakeScriptedTransport(wire, network),
                            connection->logger());
    WorkerConfiguration configuration;
    configuration.worker_id = "fuzz";
    configuration.worker_flags.emplace("a", "1");
    connection->pipeline().Start(std::move(configuration), parameters.thread_affinity);
    network.StartThreads(parameters.thread_affinity);
  }
};

void TakeOpList(Worker_Connection& connection) {
  Worker_OpList* list = Worker_Connection_GetOpList(&connection, 0);
  // Read what each op points to, as a caller would.
  for (std::uint32_t i = 0; i < list->op_count; ++i) {
    const Worker_Op& op = list->ops[i];
    if (op.op_type == WORKER_OP_TYPE_FLAG_UPDATE && op.op.flag_update.value != nullptr) {
      volatile char first = op.op.flag_update.value[0];
      (void)first;
    }
  }
  Worker_OpList_Destroy(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (fixture.connection == nullptr ||
      Worker_Connection_GetConnectionStatusCode(fixture.connection.get()) != 1) {
    fixture.Build();
  }
  Worker_Connection& connection = *fixture.connection;
  std::size_t messages = 0;
  std::size_t at = 0;
  while (at < size && messages < kMaxMessages) {
    const std::size_t length = data[at++];
    if (length == 0xff) {
      TakeOpList(connection);
      continue;
    }
    const std::size_t take = length < size - at ? length : size - at;
    fixture.wire->Deliver(std::span<const std::uint8_t>(data + at, take));
    at += take;
    if (++messages % 8 == 0) TakeOpList(connection);
  }
  TakeOpList(connection);
  return 0;
}
