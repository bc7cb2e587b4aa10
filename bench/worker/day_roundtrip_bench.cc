// Component update round trips through a whole worker connection.
//
// update_roundtrip/ours: a component update of 64 B or 1 KiB sent through
// Worker_Connection_SendComponentUpdate over ModularTcp plain on loopback
// (flush delay 0 both ways) to the test runtime in echo mode, which sends it
// back; the worker takes it as a ComponentUpdate op from its op lists. One
// update in flight at a time.
// update_roundtrip/peer: the same serialized FromWorker messages over a bare
// shunt::Connection pair of the connection-manager runtime (client and
// server runtimes on loopback, TCP, flush delay 0), echoed at the server by
// its message callback.
// Counters: updates per second, and the median and 99th percentile round
// trip in microseconds.
//
// Both pairs run pinned alike, so that the ratio measures the code and not
// where the scheduler put the threads: the worker's side (the benchmark
// thread, and every thread that the worker connection or the bare pair's
// client runtime starts) on one CPU, the runtime's side (every thread of the
// test runtime or of the bare pair's server runtime) on another, as a worker
// and its runtime are two processes. Threads keep the CPU of the thread that
// started them. The two CPUs are the first two this process may use, or
// those named in WORKER_BENCH_CPUS ("3,5"); with fewer than two
// (WORKER_BENCH_CPUS= set empty, for none) nothing is pinned.
//
// Under callgrind (--instr-atstart=no) only the timed loops are
// instrumented, on every thread, and each run writes its round-trip count to
// stderr, so that the instructions per round trip leave connecting and
// tearing down out:
//   valgrind --tool=callgrind --instr-atstart=no day_roundtrip_bench
//     --benchmark_filter='update_roundtrip/ours/64/' --benchmark_min_time=0.5

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_cpus.h"
#include "bench_instrument.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/runtime/connection_manager_runtime.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/test_runtime.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using Clock = std::chrono::steady_clock;

// The worker's side sends first, the runtime's side receives first.
int WorkerCpu() { return bench_cpus::BenchCpus().send; }
int RuntimeCpu() { return bench_cpus::BenchCpus().receive; }
using bench_cpus::ScopedPin;

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  WORKER_BENCH_INSTRUMENT(false);
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented round trips: %zu\n", micros.size());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// ours

struct WorkerDay {
  WorkerDay() {
    test_runtime::RuntimeOptions options;
    options.mode = test_runtime::Mode::kEcho;
    options.legacy = false;
    std::string error;
    {
      const ScopedPin pin(RuntimeCpu());
      runtime = test_runtime::TestRuntime::Start(options, error);
    }
    if (!runtime) return;
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = 0;
    parameters.network.modular_tcp.downstream_flush_delay_millis = 0;
    parameters.network.modular_tcp.upstream_flush_delay_millis = 0;
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.default_component_vtable = &default_vtable;
    Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
        "127.0.0.1", runtime->ports().modular, runtime->token().c_str(), nullptr, 0, &parameters);
    connection = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    // The day's first ops: the batch and the grant end with an authority change.
    for (int i = 0; i < 1000 && !seen_authority; ++i) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 10);
      for (std::uint32_t k = 0; k < list->op_count; ++k) {
        if (list->ops[k].op_type == WORKER_OP_TYPE_AUTHORITY_CHANGE) seen_authority = true;
      }
      Worker_OpList_Destroy(list);
    }
  }
  ~WorkerDay() {
    Worker_Connection_Destroy(connection);
    runtime.reset();
  }
  bool ok() const {
    return connection != nullptr && seen_authority &&
           Worker_Connection_GetConnectionStatusCode(connection) ==
               WORKER_CONNECTION_STATUS_CODE_SUCCESS;
  }

  Worker_ComponentVtable default_vtable{};
  std::unique_ptr<test_runtime::TestRuntime> runtime;
  Worker_Connection* connection = nullptr;
  bool seen_authority = false;
};

void Ours(benchmark::State& state) {
  const ScopedPin pin(WorkerCpu());
  WorkerDay day;
  if (!day.ok()) {
    state.SkipWithError("the worker did not connect to the test runtime");
    return;
  }
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  static const Worker_SendUpdateOptions kNoEcho = {0};
  std::vector<double> micros;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    Worker_ComponentUpdate update{};
    update.component_id = test_runtime::kDayComponentId;
    update.schema_update = Schema_CreateComponentUpdate();
    Schema_AddBytes(Schema_GetComponentUpdateFields(update.schema_update), 1, payload.data(),
                    static_cast<std::uint32_t>(payload.size()));
    const auto start = Clock::now();
    Worker_Connection_SendComponentUpdate(day.connection, test_runtime::kWorkerEntityId, &update,
                                          &kNoEcho);
    bool back = false;
    while (!back) {
      Worker_OpList* list = Worker_Connection_GetOpList(day.connection, 1000);
      for (std::uint32_t k = 0; k < list->op_count; ++k) {
        back |= list->ops[k].op_type == WORKER_OP_TYPE_COMPONENT_UPDATE;
        if (list->ops[k].op_type == WORKER_OP_TYPE_DISCONNECT) {
          Worker_OpList_Destroy(list);
          WORKER_BENCH_INSTRUMENT(false);
          state.SkipWithError("disconnected");
          return;
        }
      }
      Worker_OpList_Destroy(list);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportLatencies(state, micros);
}

// ---------------------------------------------------------------------------
// peer

// The server's side: each message goes straight back.
class EchoServer : public shunt::connection::ConnectionManager::Callbacks {
 public:
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {}
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>&) override {}
  void OnMessages() override {
    while (auto message = link->PopReceived()) {
      link->Send(std::span<const unsigned char>(message->begin(), message->end()), 0, true);
      link->Flush();
    }
  }
  void OnDisconnected(const ErrorT<shunt::ErrorCode>&) override {}
  std::shared_ptr<shunt::connection::ConnectionImpl> link;
};

struct BarePair {
  BarePair() {
    auto logger = std::make_shared<logging::Logger>();
    shunt::ConnectionManagerSettings server_settings;
    server_settings.bind_host = "127.0.0.1";
    server_settings.tcp_thread_count = 1;
    shunt::ServerSettings listening;
    listening.negotiation_limits = test_runtime::NegotiationLimitsFor({});
    auto built = [&] {
      const ScopedPin pin(RuntimeCpu());
      return shunt::detail::ConnectionManagerImpl::Build(server_settings, logger, listening);
    }();
    if (!built) return;
    server.emplace(std::move(built).Value());
    shunt::connection::ServerConnectionParameters registration;
    registration.session_token = "bench";
    registration.initial_configuration.worker_id = "bench-worker";
    echo.link = server->impl().RegisterServerConnection(registration, &echo, logger, {});

    shunt::ConnectionManagerSettings client_settings;
    client_settings.bind_host = "127.0.0.1";
    client_settings.udp_thread_count = 0;
    client_settings.tcp_thread_count = 1;
    auto created = shunt::ConnectionManager::Create(client_settings, logger);
    if (!created) return;
    client.emplace(std::move(created).Value());
    shunt::connection::ConnectParameters parameters;
    parameters.session_token = "bench";
    parameters.requested_settings.tcp_settings = shunt::TcpSettings{{1, 0}, {1, 0}};
    parameters.requested_settings.general_upstream = shunt::GeneralSettings{5000, 1000};
    parameters.requested_settings.general_downstream = shunt::GeneralSettings{5000, 1000};
    parameters.requested_settings.heartbeating_upstream = shunt::HeartbeatingSettings{3000, 60000};
    parameters.requested_settings.heartbeating_downstream =
        shunt::HeartbeatingSettings{3000, 60000};
    shunt::detail::MessageCallbacks callbacks;
    callbacks.on_message = [this](shunt::detail::MessageBytes&&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++echoed;
      changed.notify_all();
    };
    callbacks.on_disconnected = [](const ErrorT<shunt::ErrorCode>&) {};
    auto pending = client->Connect("127.0.0.1", server->impl().udp_port(), parameters, logger,
                                   std::move(callbacks), {});
    pending.SetCallback([this](Result<shunt::Connection, shunt::ErrorCode> result) {
      std::lock_guard<std::mutex> lock(mutex);
      if (result) connection.emplace(std::move(result).Value());
      done = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
  ~BarePair() {
    connection.reset();
    client.reset();
    server.reset();
  }

  EchoServer echo;  // outlives the server runtime, which calls it
  std::optional<shunt::ConnectionManager> server;
  std::optional<shunt::ConnectionManager> client;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::uint64_t echoed = 0;
  std::optional<shunt::Connection> connection;
};

// The FromWorker that SendComponentUpdate makes of the same update.
std::vector<std::uint8_t> SerializedUpdate(std::size_t size) {
  const std::vector<std::uint8_t> payload(size, 0x5a);
  auto update = CreateOwnedPbioMessage<proto::EntityComponentUpdate>();
  Schema_Object* state = update.Root().mutable_entity_state().object;
  Schema_AddBytes(Schema_AddObject(state, test_runtime::kDayComponentId), 1, payload.data(),
                  static_cast<std::uint32_t>(payload.size()));
  const auto update_bytes = PbioSerializeMessage(update.Root()).Value();
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  auto body = message.Root().mutable_component_update();
  body.set_entity_id(test_runtime::kWorkerEntityId);
  body.set_component_id(test_runtime::kDayComponentId);
  body.set_entity_component_update(PbioByteSpan(update_bytes.data(), update_bytes.size()));
  const auto bytes = PbioSerializeMessage(message.Root()).Value();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void Peer(benchmark::State& state) {
  const ScopedPin pin(WorkerCpu());
  BarePair pair;
  if (!pair.connection) {
    state.SkipWithError("the bare pair did not connect");
    return;
  }
  const std::vector<std::uint8_t> message = SerializedUpdate(static_cast<std::size_t>(state.range(0)));
  std::vector<double> micros;
  std::uint64_t expected = 0;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    const auto start = Clock::now();
    pair.connection->Send(message, 0, true);
    pair.connection->Flush();
    ++expected;
    std::unique_lock<std::mutex> lock(pair.mutex);
    if (!pair.changed.wait_for(lock, std::chrono::seconds(10), [&] { return pair.echoed >= expected; })) {
      WORKER_BENCH_INSTRUMENT(false);
      state.SkipWithError("no echo");
      return;
    }
    lock.unlock();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportLatencies(state, micros);
}

}  // namespace

BENCHMARK(Ours)->Name("update_roundtrip/ours")->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(Peer)->Name("update_roundtrip/peer")->Arg(64)->Arg(1024)->UseRealTime();
