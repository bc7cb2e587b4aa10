// The legacy client's send path end to end: messages from LegacyClient::Send
// to a bridge of the benchmark's own on loopback, which takes each off its
// listening transport on its own thread. Each message is a worker-to-runtime
// component update whose payload ends in the steady-clock time it was sent,
// so the receiver measures the latency of every message; "p50_us" and
// "p99_us" are the medians and 99th percentiles of a run, items/s the
// message rate.
//
// legacy_client_tcp/{ours,peer}/<size>: the client over TCP with 32 streams
// and no diffs, against a raw loopback TCP socket pair between two threads
// writing each message behind a varint length prefix (goal: at least 0.5x
// the peer's rate, i.e. a ratio of at most 2). Both TCP sides run pinned
// alike (bench_cpus.h): the sending (benchmark) thread on one CPU, the
// receiving thread on another; "voluntary_switches_per_message" and
// "forced_switches_per_message" count the context switches of the process.
// legacy_client_kcp/{ours,peer}/<size>: the client over KCP, insecure, 32
// streams, no diffs, against the modular stack's client connection carrying
// the same messages over KCP, insecure, 32 streams, compression off, to the
// server side of the connection-manager runtime (goal: at least 0.8x, a
// ratio of at most 1.25). Its "resent_share" counter shows how much of the
// transfer was sent again.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_cpus.h"
#include "foundation/clock.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/resolve.h"
#include "net/legacy/client.h"
#include "net/legacy/transport/kcp.h"
#include "net/legacy/transport/tcp.h"
#include "net/modular/connection/settings_reconciliation.h"
#include "net/modular/runtime/connection_manager_runtime.h"

namespace {

constexpr int kBatch = 64;
constexpr std::uint64_t kTimeoutMs = 20000;

using bench_cpus::BenchCpus;
using bench_cpus::ScopedPin;
using bench_cpus::SwitchCounter;

// The CPU of a side, when the side is pinned; none otherwise.
int SideCpu(bool pinned, int cpu) { return pinned ? cpu : -1; }

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// FromWorker{4: {1: entity, 2: 7, 3: payload}}: the payload is the last
// field, so the message ends with its last 8 bytes, the send time.
std::string UpdateMessage(std::size_t size) {
  std::string payload(std::max<std::size_t>(size, 8), 'p');
  std::string update;
  update.push_back(0x08);
  Varint(update, 1);
  update.push_back(0x10);
  Varint(update, 7);
  update.push_back(0x1a);
  Varint(update, payload.size());
  update += payload;
  std::string message;
  message.push_back(0x22);
  Varint(message, update.size());
  message += update;
  return message;
}

void Stamp(std::string& message) {
  const std::uint64_t now = NowNs();
  std::memcpy(message.data() + message.size() - 8, &now, 8);
}

// Latencies of the messages a receiver took, and how many it took.
struct Receipts {
  void Add(const std::uint8_t* end) {
    std::uint64_t sent = 0;
    std::memcpy(&sent, end - 8, 8);
    const std::uint64_t now = NowNs();
    std::lock_guard<std::mutex> lock(mutex);
    latencies_ns.push_back(now - sent);
    count.fetch_add(1, std::memory_order_release);
  }
  void WaitFor(std::int64_t total) const {
    while (count.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  void Report(benchmark::State& state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (latencies_ns.empty()) return;
    std::sort(latencies_ns.begin(), latencies_ns.end());
    const auto at = [&](double q) {
      return static_cast<double>(latencies_ns[static_cast<std::size_t>(q * (latencies_ns.size() - 1))]) / 1000.0;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }
  std::mutex mutex;
  std::vector<std::uint64_t> latencies_ns;
  std::atomic<std::int64_t> count{0};
};

// ToWorker{13: {3: "w"}}.
const std::string kConfiguration("\x6a\x03\x1a\x01w", 5);

// "resent_share": of the segments that the client's KCP streams had
// acknowledged, the share sent more than once (lost on the way, mostly to a
// full socket receive buffer on loopback).
void ReportResends(const MetricsSnapshot& snapshot, benchmark::State& state) {
  for (const HistogramReading& reading : snapshot.histograms) {
    if (std::string_view(reading.name) != "kcp_packet_send_count") continue;
    double total = 0;
    double resent = 0;
    for (std::size_t i = 0; i < reading.buckets.size(); ++i) {
      total += static_cast<double>(reading.buckets[i].count);
      if (i > 0) resent += static_cast<double>(reading.buckets[i].count);
    }
    if (total > 0) state.counters["resent_share"] = resent / total;
  }
}

// The bridge sends the configuration, takes the worker-ready message and
// then counts what the client sends; the client connects and sends batches
// of `state.range(0)`-byte updates on 32 streams until the bridge has them.
// `pinned`: the sending and receiving threads run on their bench CPUs.
template <class Bridge>
void DriveClient(benchmark::State& state, Bridge& bridge, const shunt::LegacyClientConfig& config,
                 std::uint16_t port, const std::shared_ptr<logging::Logger>& logger,
                 bool pinned) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const ScopedPin sending(SideCpu(pinned, BenchCpus().send));
  Receipts receipts;
  std::thread receiver([&] {
    const ScopedPin receiving(SideCpu(pinned, BenchCpus().receive));
    if (!bridge.Accept(kTimeoutMs)) return;
    if (!bridge.Send(reinterpret_cast<const std::uint8_t*>(kConfiguration.data()),
                     kConfiguration.size(), 0)) {
      return;
    }
    if (!bridge.Receive()) return;  // worker-ready
    while (auto message = bridge.Receive()) {
      const auto& data = message.Value().data;
      receipts.Add(data.data() + data.size());
    }
  });
  {
    shunt::LegacyClient client(logger);
    if (!client.Connect(config, "127.0.0.1", port, kTimeoutMs)) {
      state.SkipWithError("connect failed");
      bridge.Shutdown(shunt::transport::kShutdownBoth);
      receiver.join();
      return;
    }
    std::string message = UpdateMessage(size);
    std::int64_t sent = 0;
    const SwitchCounter switches;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        Stamp(message);
        (void)client.Send(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                          static_cast<std::uint64_t>(i));
      }
      sent += kBatch;
      receipts.WaitFor(sent);
    }
    switches.Report(state, sent);
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(message.size()));
    receipts.Report(state);
    ReportResends(client.GetMetrics(), state);
    client.Shutdown();
  }
  bridge.Shutdown(shunt::transport::kShutdownBoth);
  receiver.join();
}

void LegacyClientTcp(benchmark::State& state) {
  auto logger = usl::MakeShared<logging::Logger>();
  shunt::transport::Tcp bridge(shunt::transport::TcpSettings{1, 32, 0, 0}, {}, 8388608, logger,
                               shunt::transport::InsertPassThrough);
  auto local = shunt::ResolveAddress("127.0.0.1", 0, kTimeoutMs);
  if (!local || !bridge.Listen(local.Value())) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::uint16_t port = bridge.ListenAddress().Value().Port();
  shunt::LegacyClientConfig config;
  config.connection_type = 2;
  config.tcp_multiplex_level = 32;
  config.tcp_no_delay = 1;
  DriveClient(state, bridge, config, port, logger, /*pinned=*/true);
}

// Reads varint-prefixed frames from a socket until it closes.
void ReadFrames(int fd, Receipts& receipts) {
  std::vector<std::uint8_t> buffer(1 << 20);
  std::size_t filled = 0;
  while (true) {
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got <= 0) return;
    filled += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (true) {
      std::uint64_t length = 0;
      int shift = 0;
      std::size_t pos = at;
      bool whole = false;
      while (pos < filled) {
        const std::uint8_t byte = buffer[pos++];
        length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
          whole = true;
          break;
        }
      }
      if (!whole || filled - pos < length) break;
      receipts.Add(buffer.data() + pos + length);
      at = pos + length;
    }
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
  }
}

void RawTcpPair(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int sender = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect failed");
    close(sender);
    close(listener);
    return;
  }
  const int accepted = accept(listener, nullptr, nullptr);
  const int one = 1;
  setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const ScopedPin sending(BenchCpus().send);
  Receipts receipts;
  std::thread receiver([&] {
    const ScopedPin receiving(BenchCpus().receive);
    ReadFrames(accepted, receipts);
  });
  std::string message = UpdateMessage(size);
  std::string frame;
  std::int64_t sent = 0;
  const SwitchCounter switches;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stamp(message);
      frame.clear();
      Varint(frame, message.size());
      frame += message;
      std::size_t written = 0;
      while (written < frame.size()) {
        const ssize_t n = write(sender, frame.data() + written, frame.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
    }
    sent += kBatch;
    receipts.WaitFor(sent);
  }
  switches.Report(state, sent);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(message.size()));
  receipts.Report(state);
  shutdown(sender, SHUT_RDWR);
  receiver.join();
  close(sender);
  close(accepted);
  close(listener);
}

void LegacyClientKcp(benchmark::State& state) {
  auto logger = usl::MakeShared<logging::Logger>();
  shunt::LegacyClientConfig config;
  config.connection_type = 3;
  config.kcp_security_type = 0;
  config.kcp_multiplex_level = 32;
  auto metrics = usl::MakeShared<InternalMetrics>();
  shunt::transport::Kcp bridge(shunt::MakeKcpTransportSettings(config), {}, *logger, metrics);
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  const std::uint16_t port = ntohs(address.sin_port);
  auto local = shunt::ResolveAddress("127.0.0.1", port, kTimeoutMs);
  if (!local || !bridge.Listen(local.Value())) {
    state.SkipWithError("listen failed");
    return;
  }
  DriveClient(state, bridge, config, port, logger, /*pinned=*/false);
}

// The server side of the modular runtime: counts what its one client sends.
class ModularServerSide : public shunt::connection::ConnectionManager::Callbacks {
 public:
  explicit ModularServerSide(Receipts& receipts) : receipts_(receipts) {}
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {}
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>&) override {}
  void OnMessages() override {
    while (auto message = link->PopReceived()) receipts_.Add(message->data() + message->size());
  }
  void OnDisconnected(const ErrorT<shunt::ErrorCode>&) override {}
  std::shared_ptr<shunt::connection::ConnectionImpl> link;

 private:
  Receipts& receipts_;
};

void ModularKcp(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto logger = usl::MakeShared<logging::Logger>();
  Receipts receipts;
  ModularServerSide server_side(receipts);  // outlives the server runtime
  shunt::ConnectionManagerSettings server_settings;
  server_settings.bind_host = "127.0.0.1";
  shunt::ServerSettings server;
  server.accept_timeout_ms = kTimeoutMs;
  server.negotiation_limits = shunt::NegotiationLimits{
      .max_tcp_multiplex_level = 32,
      .max_kcp_multiplex_level = 32,
      .min_kcp_server_update_interval_ms = 10,
      .allow_non_concessional_flow_control = true,
      .max_server_receive_window_size_bytes = 1 << 24,
      .max_client_receive_window_size_bytes = 1 << 24,
      .min_receive_window_size_bytes = 1 << 12,
      .downstream_shutdown_timeout_ms = 5000,
      .downstream_shutdown_retry_interval_ms = 1000,
      .heartbeat_timeout_ms = 60000,
      .heartbeat_interval_ms = 3000,
      .max_recovery_ratio = 1.0f,
      .max_erasure_packets = 1000,
      .default_compression_level = 3,
      .max_compression_level = 9,
      .max_downstream_compression_window_bytes = 1 << 20,
      .max_upstream_compression_window_bytes = 1 << 18,
      .max_message_size_bytes = 1 << 24,
  };
  auto built = shunt::detail::ConnectionManagerImpl::Build(server_settings, logger, server);
  if (!built) {
    state.SkipWithError("server runtime failed");
    return;
  }
  std::optional<shunt::ConnectionManager> runtime(std::move(built).Value());
  shunt::connection::ServerConnectionParameters accept;
  accept.session_token = "bench";
  // Moved in: the literal assigned in place trips a false -Wrestrict in GCC 12.
  accept.initial_configuration.worker_id = usl::string("w");
  accept.client_timeout_ms = kTimeoutMs;
  server_side.link = runtime->impl().RegisterServerConnection(accept, &server_side, logger, {});

  shunt::ConnectionManagerSettings client_settings;
  client_settings.udp_thread_count = 1;
  client_settings.tcp_thread_count = 0;
  client_settings.bind_host = "127.0.0.1";
  auto client_runtime = shunt::ConnectionManager::Create(client_settings, logger);
  if (!client_runtime) {
    state.SkipWithError("client runtime failed");
    return;
  }
  shunt::connection::ConnectParameters parameters;
  parameters.session_token = "bench";
  parameters.requested_settings.kcp_settings =
      shunt::KcpSettings{{true, true, true, 32, 10, 10}, {true, true, true, 32, 10, 10}};
  parameters.requested_settings.general_upstream = shunt::GeneralSettings{5000, 1000};
  parameters.requested_settings.general_downstream = shunt::GeneralSettings{5000, 1000};
  parameters.timeout_ms = kTimeoutMs;
  std::optional<Result<shunt::Connection, shunt::ErrorCode>> outcome;
  std::mutex mutex;
  std::condition_variable done;
  shunt::detail::MessageCallbacks callbacks;
  callbacks.on_message = [](shunt::detail::MessageBytes&&) {};
  callbacks.on_disconnected = [](const shunt::TransportError&) {};
  shunt::PendingConnection pending = client_runtime.Value().Connect(
      "127.0.0.1", runtime->impl().udp_port(), parameters, logger, std::move(callbacks), {});
  pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
    std::lock_guard<std::mutex> lock(mutex);
    outcome.emplace(std::move(result));
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
  }
  if (!*outcome) {
    state.SkipWithError("modular connect failed");
    return;
  }
  shunt::Connection connection = std::move(*outcome).Value();
  std::string message = UpdateMessage(size);
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stamp(message);
      connection.Send({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
                      static_cast<std::uint64_t>(i), /*blocking=*/true);
    }
    sent += kBatch;
    receipts.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(message.size()));
  receipts.Report(state);
  connection.Shutdown();
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
}

}  // namespace

BENCHMARK(LegacyClientTcp)->Name("legacy_client_tcp/ours")->Apply(Sizes);
BENCHMARK(RawTcpPair)->Name("legacy_client_tcp/peer")->Apply(Sizes);
BENCHMARK(LegacyClientKcp)->Name("legacy_client_kcp/ours")->Apply(Sizes);
BENCHMARK(ModularKcp)->Name("legacy_client_kcp/peer")->Apply(Sizes);
