// Ops from the network: arbitrary bytes, cut into runtime-to-worker
// messages, go through the scripted transport into a connection's message
// pipeline, while op lists are taken and destroyed.
//
// Input: records of [length byte][length bytes], each one received message;
// a length byte of 0xff takes an op list instead. Every input gets a fresh
// connection (a message that does not parse ends a connection), which is
// destroyed at the end with whatever is still pending.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/scripted_transport.h"
#include "worker/connection.h"

namespace {

constexpr std::size_t kMaxMessages = 512;  // below the receive queue capacity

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
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.receive_queue_capacity = 1024;
  parameters.built_in_metrics_report_period_millis = 0;
  auto connection = usl::MakeUnique<Worker_Connection>(parameters);
  auto wire = std::make_shared<test_support::ScriptedWire>();
  NetworkLayer& network = connection->network();
  network.AttachTransport(test_support::MakeScriptedTransport(wire, network), connection->logger());
  WorkerConfiguration configuration;
  configuration.worker_id = "fuzz";
  configuration.worker_flags.emplace("a", "1");
  connection->pipeline().Start(std::move(configuration), parameters.thread_affinity);
  network.StartThreads(parameters.thread_affinity);

  std::size_t messages = 0;
  std::size_t at = 0;
  while (at < size && messages < kMaxMessages) {
    const std::size_t length = data[at++];
    if (length == 0xff) {
      TakeOpList(*connection);
      continue;
    }
    const std::size_t take = length < size - at ? length : size - at;
    wire->Deliver(std::span<const std::uint8_t>(data + at, take));
    at += take;
    ++messages;
  }
  TakeOpList(*connection);
  connection.reset();
  return 0;
}
