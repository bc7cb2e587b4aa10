// Ops from the network: arbitrary bytes, cut into runtime-to-worker
// messages, go through the scripted transport into a connection's message
// pipeline, while op lists are taken and destroyed and the worker sends,
// answers and fails commands as a caller would.
//
// Input: a configuration byte (bit 0: dynamic components; the rest seeds
// the vtables' failures), then records of [length byte][length bytes], each
// one received message. Length bytes from 0xfa up are actions instead:
// 0xff takes an op list (one is also taken every 8 messages and at the end),
// 0xfe answers the command requests of the last op list taken (response or
// failure, in turn) and sends a command request to component 1000 of entity
// 1 (short circuit allowed), 0xfd sends one for component 1001, 0xfc
// answers every request id from 0 to 3 and 2^32 to 2^32 + 3 with a response
// for component 1000; 0xfb [length][bytes] registers one entity request of
// each kind and delivers for each an end_command with status 1 whose
// response is the bytes; 0xfa [length][bytes] sends a command request to
// component 1000 (short circuit off) and delivers the same for it.
//
// Components: 1000 has a vtable whose deserialize callbacks make handles
// and fail at random (failing ones sometimes leave a handle behind), 1001 a
// vtable without callbacks; every other id is unknown. The two connections
// (dynamic components on and off) are set up once and kept while they are
// connected, since building one per input (three threads) would limit the
// rate; an input that ends one (a payload that does not decode) gets it
// rebuilt before the next input. Records that do not parse as a message are
// skipped for the same reason. libFuzzer's per-input leak check is off by
// default (LLVMFuzzerInitialize): the kept connections make every input
// look like one that leaks, and the check would rerun it; the leak check at
// exit still runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/fuzz_leak_check.h"
#include "support/scripted_transport.h"
#include "logging/logger.h"
#include "protocol/messages.h"
#include "worker/connection.h"
#include "worker_sdk/schema.h"

namespace {

constexpr std::size_t kMaxMessages = 48;
constexpr std::uint32_t kCallbackComponent = 1000;
constexpr std::uint32_t kPlainComponent = 1001;

// The callbacks' failure schedule: a step of a multiplicative sequence per
// call, seeded per input.
std::atomic<std::uint32_t> failure_state{1};
std::atomic<int> live_handles{0};

bool NextFails(std::uint32_t* leave_handle) {
  const std::uint32_t x = failure_state.fetch_add(0x9e3779b9u) * 2654435761u;
  *leave_handle = (x >> 8) & 1;
  return (x >> 28) < 3;  // about one call in five
}

template <class Handle>
std::uint8_t Deserialize(Handle** out) {
  std::uint32_t leave_handle = 0;
  const bool fails = NextFails(&leave_handle);
  if (!fails || leave_handle != 0) {
    live_handles.fetch_add(1);
    *out = reinterpret_cast<Handle*>(new int(7));
  }
  return fails ? 0 : 1;
}
void FreeHandle(void* handle) {
  live_handles.fetch_sub(1);
  delete static_cast<int*>(handle);
}
void* CopyHandle(void* handle) {
  live_handles.fetch_add(1);
  return new int(*static_cast<int*>(handle));
}

Worker_ComponentVtable CallbackVtable() {
  Worker_ComponentVtable v{};
  v.component_id = kCallbackComponent;
  v.command_request_free = [](Worker_ComponentId, Worker_CommandIndex, void*,
                              Worker_CommandRequestHandle* h) { FreeHandle(h); };
  v.command_request_copy = [](Worker_ComponentId, Worker_CommandIndex, void*,
                              Worker_CommandRequestHandle* h) {
    return static_cast<Worker_CommandRequestHandle*>(CopyHandle(h));
  };
  v.command_request_deserialize = [](Worker_ComponentId, Worker_CommandIndex, void*,
                                     Schema_CommandRequest*, Worker_CommandRequestHandle** out) {
    return Deserialize(out);
  };
  v.command_response_free = [](Worker_ComponentId, Worker_CommandIndex, void*,
                               Worker_CommandResponseHandle* h) { FreeHandle(h); };
  v.command_response_copy = [](Worker_ComponentId, Worker_CommandIndex, void*,
                               Worker_CommandResponseHandle* h) {
    return static_cast<Worker_CommandResponseHandle*>(CopyHandle(h));
  };
  v.command_response_deserialize = [](Worker_ComponentId, Worker_CommandIndex, void*,
                                      Schema_CommandResponse*, Worker_CommandResponseHandle** out) {
    return Deserialize(out);
  };
  v.component_data_free = [](Worker_ComponentId, void*, Worker_ComponentDataHandle* h) {
    FreeHandle(h);
  };
  v.component_data_copy = [](Worker_ComponentId, void*, Worker_ComponentDataHandle* h) {
    return static_cast<Worker_ComponentDataHandle*>(CopyHandle(h));
  };
  v.component_data_deserialize = [](Worker_ComponentId, void*, Schema_ComponentData*,
                                     Worker_ComponentDataHandle** out) { return Deserialize(out); };
  v.component_update_free = [](Worker_ComponentId, void*, Worker_ComponentUpdateHandle* h) {
    FreeHandle(h);
  };
  v.component_update_copy = [](Worker_ComponentId, void*, Worker_ComponentUpdateHandle* h) {
    return static_cast<Worker_ComponentUpdateHandle*>(CopyHandle(h));
  };
  v.component_update_deserialize = [](Worker_ComponentId, void*, Schema_ComponentUpdate*,
                                      Worker_ComponentUpdateHandle** out) {
    return Deserialize(out);
  };
  return v;
}

struct Fixture {
  bool dynamic_components = false;
  std::shared_ptr<test_support::ScriptedWire> wire;
  usl::UniquePtr<Worker_Connection> connection;
  std::vector<Worker_RequestId> requests;  // of the last op list taken

  void Build() {
    connection.reset();
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.enable_dynamic_components = dynamic_components ? 1 : 0;
    connection = usl::MakeUnique<Worker_Connection>(parameters);
    connection->shared().vtables.Insert(kCallbackComponent, CallbackVtable());
    Worker_ComponentVtable plain{};
    plain.component_id = kPlainComponent;
    connection->shared().vtables.Insert(kPlainComponent, plain);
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

  void TakeOpList() {
    Worker_OpList* list = Worker_Connection_GetOpList(connection.get(), 0);
    requests.clear();
    // Read what each op points to, as a caller would.
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      const Worker_Op& op = list->ops[i];
      if (op.op_type == WORKER_OP_TYPE_FLAG_UPDATE && op.op.flag_update.value != nullptr) {
        volatile char first = op.op.flag_update.value[0];
        (void)first;
      } else if (op.op_type == WORKER_OP_TYPE_COMMAND_REQUEST) {
        requests.push_back(op.op.command_request.request_id);
        volatile const char* caller = op.op.command_request.caller_worker_id;
        (void)caller;
      } else if (op.op_type == WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE) {
        const Worker_EntityQueryResponseOp& query = op.op.entity_query_response;
        if (query.results != nullptr) {
          for (std::uint32_t e = 0; e < query.result_count; ++e) {
            volatile std::uint32_t count = query.results[e].component_count;
            (void)count;
          }
        }
      }
    }
    Worker_OpList_Destroy(list);
  }

  static OwnedCommandResponse Response(std::uint32_t component_id) {
    return OwnedCommandResponse(PayloadIds{component_id, 1}, nullptr,
                                Schema_CreateCommandResponse(), true, nullptr);
  }

  void Answer() {
    message_pipeline::CommandHandler& commands = connection->command_handler();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i % 2 == 0) {
        commands.SendCommandResponse(requests[i], Response(kCallbackComponent));
      } else {
        commands.SendCommandFailure(requests[i], "fuzz");
      }
    }
    requests.clear();
  }

  void Send(std::uint32_t component_id) {
    connection->command_handler().SendCommandRequest(
        1,
        OwnedCommandRequest(PayloadIds{component_id, 1}, nullptr, Schema_CreateCommandRequest(),
                            true, nullptr),
        5, true);
  }

  // A runtime end_command {1 id, 2 response, 3 {1 status 1}} for `id`.
  void DeliverEndCommand(std::int64_t id, std::span<const std::uint8_t> response) {
    std::vector<std::uint8_t> end;
    auto varint = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
      while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
      }
      out.push_back(static_cast<std::uint8_t>(v));
    };
    end.push_back(0x08);
    varint(end, static_cast<std::uint32_t>(id));
    end.push_back(0x12);
    varint(end, response.size());
    end.insert(end.end(), response.begin(), response.end());
    end.insert(end.end(), {0x1a, 0x02, 0x08, 0x01});
    std::vector<std::uint8_t> message{0x7a};  // field 15, length-delimited
    varint(message, end.size());
    message.insert(message.end(), end.begin(), end.end());
    wire->Deliver(std::span<const std::uint8_t>(message));
  }

  void AnswerEntityRequests(std::span<const std::uint8_t> response) {
    message_pipeline::CommandHandler& commands = connection->command_handler();
    auto request = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::SystemCommandRequest>();
    request.Root().mutable_reserve_entity_id_request().set_num_ids_to_reserve(3);
    for (std::uint32_t kind = 1; kind <= 4; ++kind) {
      const std::int64_t id = commands.RegisterEntityRequest(
          1000, static_cast<message_pipeline::PendingRequestKind>(kind), request.Root(), 9);
      DeliverEndCommand(id, response);
    }
  }

  void AnswerCommandRequest(std::span<const std::uint8_t> response) {
    const std::int64_t id =
        connection->command_handler()
            .SendCommandRequest(1,
                                OwnedCommandRequest(PayloadIds{kCallbackComponent, 1}, nullptr,
                                                    Schema_CreateCommandRequest(), true, nullptr),
                                1000, false)
            .request_id;
    DeliverEndCommand(id, response);
  }

  void AnswerGuessedIds() {
    message_pipeline::CommandHandler& commands = connection->command_handler();
    for (std::int64_t base : {std::int64_t{0}, std::int64_t{1} << 32}) {
      for (std::int64_t id = base; id < base + 4; ++id) {
        commands.SendCommandResponse(id, Response(kCallbackComponent));
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return TurnPerInputLeakCheckOff(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The logger registry, a function-local static, is made first so that it
  // outlives the fixtures at exit: their connections' threads log until the
  // fixtures' destructors have joined them.
  static const bool registry_first = [] {
    logging::Logger warm_up;
    return true;
  }();
  (void)registry_first;
  static Fixture fixtures[2] = {Fixture{false, {}, {}, {}}, Fixture{true, {}, {}, {}}};
  if (size == 0) return 0;
  Fixture& fixture = fixtures[data[0] & 1];
  failure_state.store(data[0] >> 1);
  if (fixture.connection == nullptr ||
      Worker_Connection_GetConnectionStatusCode(fixture.connection.get()) != 1) {
    fixture.Build();
  }
  std::size_t messages = 0;
  std::size_t at = 1;
  while (at < size && messages < kMaxMessages) {
    const std::size_t length = data[at++];
    if (length == 0xff) {
      fixture.TakeOpList();
      continue;
    }
    if (length == 0xfe) {
      fixture.Answer();
      fixture.Send(kCallbackComponent);
      continue;
    }
    if (length == 0xfd) {
      fixture.Send(kPlainComponent);
      continue;
    }
    if (length == 0xfc) {
      fixture.AnswerGuessedIds();
      continue;
    }
    if (length == 0xfb || length == 0xfa) {
      if (at >= size) break;
      const std::size_t record = data[at++];
      const std::size_t take = record < size - at ? record : size - at;
      const std::span<const std::uint8_t> response(data + at, take);
      at += take;
      if (length == 0xfb) {
        fixture.AnswerEntityRequests(response);
      } else {
        fixture.AnswerCommandRequest(response);
      }
      messages += 4;
      continue;
    }
    const std::size_t take = length < size - at ? length : size - at;
    const std::span<const std::uint8_t> record(data + at, take);
    at += take;
    // A message that does not parse ends the connection (the network layer's
    // own target covers that), and the rebuild that follows costs as much as
    // a hundred inputs: such records are left out.
    auto parsed = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::ToWorker>();
    if (!PbioParseMessage(parsed.Root(), PbioByteSpan(record.data(), record.size()))) continue;
    fixture.wire->Deliver(record);
    if (++messages % 8 == 0) fixture.TakeOpList();
  }
  fixture.TakeOpList();
  return 0;
}
