// The connection manager runtime: what the build step makes of the settings,
// the connects it refuses inside SetCallback, and a worker-side runtime
// talking to a server-side runtime over loopback TCP shards.

#include "net/modular/runtime/connection_manager_runtime.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <vector>

#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_manager_fixture.h"
#include "net/modular/connection/replay_records.h"
#include "support/counting_allocator.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "support/self_signed.h"

// The test binary's own setsockopt: it records the send buffer sizes asked
// for and, while told to, refuses them, which the kernel never does for an
// unprivileged caller (it clamps the size instead).
namespace {
std::atomic<bool> refuse_send_buffer{false};
std::atomic<int> send_buffer_asked{-1};
}  // namespace

extern "C" int setsockopt(int handle, int level, int name, const void* value, socklen_t length) {
  if (level == SOL_SOCKET && name == SO_SNDBUF && length == sizeof(int)) {
    send_buffer_asked.store(*static_cast<const int*>(value));
    if (refuse_send_buffer.load()) {
      errno = ENOBUFS;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_setsockopt, handle, level, name, value, length));
}

namespace {

using shunt::ConnectionManagerSettings;
using shunt::detail::ConnectionManagerImpl;

std::string Describe(const ErrorT<shunt::ErrorCode>& error) {
  return std::string(shunt::ErrorCodeName(error.code)) + ": " + std::string(error.message);
}

// The listener takes the port the system gave the UDP socket; another process
// may hold that port for TCP, so a build that finds it taken is tried again.
template <class... Args>
auto BuildRuntime(const Args&... args) {
  for (int attempt = 1;; ++attempt) {
    auto built = ConnectionManagerImpl::Build(args...);
    if (built || attempt == 5 ||
        Describe(built.Error()).find("Address already in use") == std::string::npos)
      return built;
  }
}

ConnectionManagerSettings WorkerSettings(bool tcp) {
  ConnectionManagerSettings settings;
  settings.udp_thread_count = tcp ? 0 : 1;
  settings.tcp_thread_count = tcp ? 1 : 0;
  settings.bind_host = "127.0.0.1";
  return settings;
}

shunt::ServerSettings Server() {
  shunt::ServerSettings server;
  server.accept_timeout_ms = 5000;
  server.negotiation_limits = connection_test::TestLimits();
  return server;
}

// Events of one side, in arrival order, with a wait for a count of them.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // The events once there are at least `count`, or what came within 10 s.
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

std::size_t ProcessThreads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST(ConnectionManagerRuntimeTest, BuildStepShapesTheRuntimeFromTheSettings) {
  struct Case {
    const char* name;
    std::function<void(ConnectionManagerSettings&)> edit;
    bool server;
    std::optional<std::string> error;
    std::size_t datagram_shards = 0;
    std::size_t tcp_shards = 0;
    std::size_t threads = 0;
    const char* bound_host = "127.0.0.1";  // as the bound sockets' log lines show it
  };
  const Case cases[] = {
      {"worker record, TCP type: one TCP shard and its dispatcher, no socket",
       [](auto& s) { s = WorkerSettings(true); }, false, std::nullopt, 0, 1, 2},
      {"worker record, KCP type: one datagram shard, driver and dispatcher",
       [](auto& s) { s = WorkerSettings(false); }, false, std::nullopt, 1, 0, 2},
      {"both disabled", [](auto& s) { s.udp_thread_count = 0; }, false,
       "INVALID_ARGUMENT: UDP and TCP both disabled"},
      {"one network thread caps both counts",
       [](auto& s) {
         s.single_network_thread = true;
         s.udp_thread_count = 4;
         s.tcp_thread_count = 3;
       },
       false, std::nullopt, 1, 1, 3},
      {"five UDP threads with dispatchers: two shards, a socket thread",
       [](auto& s) { s.udp_thread_count = 5; }, false, std::nullopt, 2, 0, 5},
      {"five UDP threads with inline callbacks: four shards",
       [](auto& s) {
         s.udp_thread_count = 5;
         s.inline_callbacks = true;
       },
       false, std::nullopt, 4, 0, 5},
      {"three TCP threads with dispatchers: two shards", [](auto& s) {
         s.udp_thread_count = 0;
         s.tcp_thread_count = 3;
       },
       false, std::nullopt, 0, 2, 4},
      {"external task runner starts no thread",
       [](auto& s) {
         s.external_task_runner = true;
         s.tcp_thread_count = 1;
       },
       false, std::nullopt, 1, 1, 0},
      {"UDP, TCP and a listener on the UDP port",
       [](auto& s) { s.tcp_thread_count = 1; }, true, std::nullopt, 1, 1, 5},
      {"an IPv6 bind host: socket and listener both IPv6",
       [](auto& s) {
         s.tcp_thread_count = 1;
         s.bind_host = "::";
       },
       true, std::nullopt, 1, 1, 5, "[::]"},
      {"a bind address of no local interface fails at the bind",
       [](auto& s) { s.bind_host = "192.0.2.1"; }, false, "TRANSPORT"},
  };
  // ThreadSanitizer starts a helper thread with the first thread of the process.
  std::thread([] {}).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    ConnectionManagerSettings settings;
    settings.bind_host = "127.0.0.1";
    c.edit(settings);
    const std::size_t threads_before = ProcessThreads();
    auto built = BuildRuntime(
        settings, log.shared_logger(),
        c.server ? std::optional<shunt::ServerSettings>(Server()) : std::nullopt);
    EXPECT_EQ(ProcessThreads(), threads_before + c.threads);
    if (c.error) {
      ASSERT_FALSE(built);
      EXPECT_EQ(Describe(built.Error()).rfind(*c.error, 0), 0u) << Describe(built.Error());
      continue;
    }
    ASSERT_TRUE(built) << Describe(built.Error());
    ConnectionManagerImpl& impl = built.Value().impl();
    EXPECT_EQ(impl.datagram_shard_count(), c.datagram_shards);
    EXPECT_EQ(impl.tcp_shard_count(), c.tcp_shards);
    EXPECT_EQ(impl.has_udp_socket(), c.datagram_shards != 0);
    EXPECT_EQ(impl.thread_count(), c.threads);
    EXPECT_EQ(impl.has_listener(), c.server);
    if (c.server) {
      ASSERT_NE(impl.udp_port(), 0);
      const std::string address = std::string(c.bound_host) + ":" + std::to_string(impl.udp_port());
      EXPECT_TRUE(log.Contains("UDP socket bound to " + address));
      EXPECT_TRUE(log.Contains("listening for incoming TCP connections on " + address));
    }
    // Shut down once here; the release runs it again and finds nothing to wait for.
    impl.Shutdown();
    EXPECT_EQ(ProcessThreads(), threads_before);
    const auto start = std::chrono::steady_clock::now();
    { shunt::ConnectionManager released = std::move(built).Value(); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(ProcessThreads(), threads_before);
  }
}

// The size goes to the socket as given (Linux doubles what it stores); a
// refusal costs only a warning, and the runtime is built all the same.
TEST(ConnectionManagerRuntimeTest, UdpSendBufferSizeIsPassedAsGivenAndARefusalOnlyWarns) {
  struct Case {
    const char* name;
    std::uint32_t size;
    bool refuse;
    int asked;  // -1: no call
    bool warned;
  };
  const Case cases[] = {
      {"no size given: the socket keeps its default", 0, false, -1, false},
      {"a size is passed unchanged", 123456, false, 123456, false},
      {"a refused size only warns", 65536, true, 65536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    ConnectionManagerSettings settings = WorkerSettings(false);
    settings.udp_send_buffer_size = c.size;
    send_buffer_asked.store(-1);
    refuse_send_buffer.store(c.refuse);
    auto built = ConnectionManagerImpl::Build(settings, log.shared_logger(), std::nullopt);
    refuse_send_buffer.store(false);
    ASSERT_TRUE(built) << Describe(built.Error());
    EXPECT_TRUE(built.Value().impl().has_udp_socket());
    EXPECT_EQ(send_buffer_asked.load(), c.asked);
    EXPECT_EQ(log.Contains("Warn error setting UDP send buffer size: "), c.warned);
    EXPECT_EQ(log.Count("error setting UDP"), c.warned ? 1u : 0u);
  }
}

TEST(ConnectionManagerRuntimeTest, RefusedConnectsCompleteInsideSetCallbackOnce) {
  struct Case {
    const char* name;
    bool tcp_runtime;
    bool tcp_request;
    const char* host;
    std::string expected;
  };
  const Case cases[] = {
      {"TCP requested of a runtime without TCP shards", false, true, "127.0.0.1",
       "INVALID_ARGUMENT: unsupported transport"},
      {"datagrams requested of a runtime without a socket", true, false, "127.0.0.1",
       "INVALID_ARGUMENT: unsupported transport"},
      {"a host that does not resolve", true, true, "no-such-host.invalid", "RESOLUTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    auto runtime = shunt::ConnectionManager::Create(WorkerSettings(c.tcp_runtime),
                                                    log.shared_logger());
    ASSERT_TRUE(runtime);
    auto parameters = connection_test::ConnectRequestFor("good", c.tcp_request);
    parameters.timeout_ms = 2000;
    auto pending = runtime.Value().Connect(c.host, 7777, parameters, log.shared_logger(), {}, {});
    std::vector<std::string> results;
    const auto on_complete = [&](Result<shunt::Connection, shunt::ErrorCode> result) {
      results.push_back(result ? "connected" : Describe(result.Error()));
    };
    pending.SetCallback(on_complete);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rfind(c.expected, 0), 0u) << results[0];
    // Nothing was made, so a second call tries again and reports again.
    pending.SetCallback(on_complete);
    EXPECT_EQ(results.size(), 2u);
  }
}

// The largest message the server admits, sent whole both ways.
constexpr std::uint32_t kMaxMessageSize = 1 << 16;

// A message as the event logs show it: short ones whole, long ones by size
// and a digest.
std::string Summary(const std::string& message) {
  if (message.size() <= 16) return message;
  return message.substr(0, 8) + "... " + std::to_string(message.size()) + " B #" +
         std::to_string(std::hash<std::string>()(message));
}

// From one byte to several datagrams' worth and the largest admitted.
std::vector<std::string> UpMessages() {
  return {"a", "up " + std::string(3000, 'u'), std::string(kMaxMessageSize, 'U'), "up 4"};
}
std::vector<std::string> DownMessages() {
  return {"d", "down " + std::string(3000, 'd'), std::string(kMaxMessageSize, 'D'), "down 4"};
}

// The server's side of a registered connection: records what arrives.
class ServerSide : public shunt::connection::ConnectionManager::Callbacks {
 public:
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {
    log.Add("connected");
  }
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>& reason) override {
    log.Add("failed " + Describe(reason));
  }
  void OnMessages() override {
    while (auto message = link->PopReceived()) {
      log.Add("message " + Summary(std::string(message->begin(), message->end())));
    }
  }
  void OnDisconnected(const ErrorT<shunt::ErrorCode>& reason) override {
    log.Add("disconnected " + Describe(reason));
  }

  std::shared_ptr<shunt::connection::ConnectionImpl> link;
  EventLog log;
};

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct EndToEndCase {
  const char* name;
  bool tcp;
  bool secure;
  std::uint32_t level = 1;
  std::uint32_t flush_delay_ms = 0;
  bool shove = false;  // datagrams: Shove in place of KCP
  bool compression_and_fec = false;
  // The KCP version the worker announces; the server answers with it.
  std::uint8_t kcp_version = 2;
};

// What the lossy relay does to datagrams: each is lost, doubled or moved
// ahead of queued ones with these chances.
constexpr DatagramPipe::Faults kLossyLink{0.05, 0.05, 0.05};

// A run through the relay: its seed, and what it saw.
struct LossyLink {
  std::uint64_t seed = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
};

double Reading(const MetricsSnapshot& snapshot, std::string_view name) {
  for (const GaugeReading& gauge : snapshot.gauges) {
    if (name == gauge.name) return gauge.value;
  }
  ADD_FAILURE() << "no reading " << name;
  return -1;
}

// A worker-side runtime connects to a server-side runtime on loopback; the
// listener shares the UDP socket's port, so one port serves both kinds.
// The worker's replay log goes to files starting with `replay_prefix`. Given a
// lossy link, datagrams go through a lossy relay between the two.
void RunEndToEnd(const EndToEndCase& c, const std::string& replay_prefix,
                 LossyLink* lossy, test_support::LogCapture& server_log,
                 test_support::LogCapture& worker_log) {
  ServerSide server_side;  // outlives the server runtime, which calls it
  ConnectionManagerSettings server_settings;
  server_settings.bind_host = "127.0.0.1";
  server_settings.tcp_thread_count = 1;
  shunt::ServerSettings server_only = Server();
  server_only.negotiation_limits.max_message_size_bytes = kMaxMessageSize;
  server_only.certificate_pem = test_support::SelfSigned().certificate;
  server_only.private_key_pem = test_support::SelfSigned().key;
  auto server = BuildRuntime(server_settings, server_log.shared_logger(),
                                             server_only);
  ASSERT_TRUE(server) << Describe(server.Error());
  server_side.link = server.Value().impl().RegisterServerConnection(
      connection_test::ServerParameters("good"), &server_side, server_log.shared_logger(), {});

  std::optional<LossyUdpRelay> relay;
  std::uint16_t server_port = server.Value().impl().udp_port();
  if (lossy) {
    relay.emplace(server_port, lossy->seed, kLossyLink);
    ASSERT_NE(relay->port(), 0);
    server_port = relay->port();
  }

  auto worker = shunt::ConnectionManager::Create(WorkerSettings(c.tcp), worker_log.shared_logger());
  ASSERT_TRUE(worker) << Describe(worker.Error());
  if (c.kcp_version != 2) {
    shunt::ProtocolSupport older = shunt::LocalProtocolSupport();
    older.supported_kcp_version = c.kcp_version;
    ConnectionManagerImpl& impl = worker.Value().impl();
    for (std::size_t i = 0; i < impl.datagram_shard_count(); ++i) {
      impl.shard_manager(i).AnnounceSupportForTesting(older);
    }
  }
  EventLog worker_events;
  shunt::detail::MessageCallbacks callbacks;
  callbacks.on_message = [&](shunt::detail::MessageBytes&& bytes) {
    worker_events.Add("message " + Summary(std::string(bytes.begin(), bytes.end())));
  };
  callbacks.on_disconnected = [&](const ErrorT<shunt::ErrorCode>& reason) {
    worker_events.Add("disconnected " + Describe(reason));
  };
  auto parameters = connection_test::ConnectRequestFor("good", c.tcp);
  if (c.tcp) {
    const auto level = static_cast<std::uint8_t>(c.level);
    parameters.requested_settings.tcp_settings =
        shunt::TcpSettings{{level, c.flush_delay_ms}, {level, c.flush_delay_ms}};
  }
  if (c.shove) {
    parameters.requested_settings.kcp_settings.reset();
    parameters.requested_settings.shove_settings = shunt::ShoveSettings{1};
  }
  if (c.compression_and_fec) {
    auto& requested = parameters.requested_settings;
    requested.compression_upstream = shunt::CompressionSettings{3, 1 << 16};
    requested.compression_downstream = shunt::CompressionSettings{3, 1 << 16};
    requested.erasure_codec_upstream = shunt::ErasureCodecSettings{4, 2, 8};
    requested.erasure_codec_downstream = shunt::ErasureCodecSettings{4, 2, 8};
  }
  if (c.secure) {
    parameters.security_layer = 1;
    parameters.trusted_certificate = test_support::SelfSigned().certificate;
  }
  std::mutex connection_mutex;
  shunt::Connection connection;
  shunt::ProtocolLogParameters replay;
  replay.file_prefix = usl::string(replay_prefix.data(), replay_prefix.size());
  replay.max_file_count = 1;
  replay.max_file_size = 1 << 24;
  auto pending = worker.Value().Connect("127.0.0.1", server_port, parameters,
                                        worker_log.shared_logger(), callbacks, replay);
  pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
    if (!result) {
      worker_events.Add("failed " + Describe(result.Error()));
      return;
    }
    const auto* configuration = result.Value().GetInitialConfiguration();
    const std::string event =
        "connected " + (configuration ? std::string(configuration->worker_id) : std::string());
    {
      std::lock_guard<std::mutex> lock(connection_mutex);
      connection = std::move(result).Value();
    }
    worker_events.Add(event);  // after the handle is in place
  });
  ASSERT_EQ(worker_events.WaitFor(1), std::vector<std::string>{"connected worker-7"});
  if (c.tcp) {
    EXPECT_TRUE(worker_log.Contains(std::string(c.secure ? "TLS" : "insecure") +
                                    " TCP client connection to"));
  }

  // Up, each on its own routing key, which may take its own stream; down, all on
  // one key and so in order.
  const std::vector<std::string> sent = UpMessages();
  std::unique_lock<std::mutex> lock(connection_mutex);
  for (std::size_t i = 0; i < sent.size(); ++i) connection.Send(Bytes(sent[i]), i, true);
  connection.Flush();
  lock.unlock();
  const std::vector<std::string> sent_down = DownMessages();
  for (const auto& text : sent_down) server_side.link->Send(Bytes(text), 0, true);
  server_side.link->Flush();
  std::vector<std::string> server_expected = {"connected"};
  std::vector<std::string> worker_expected = {"connected worker-7"};
  for (const auto& text : sent) server_expected.push_back("message " + Summary(text));
  for (const auto& text : sent_down) worker_expected.push_back("message " + Summary(text));
  std::vector<std::string> server_got = server_side.log.WaitFor(server_expected.size());
  std::sort(server_got.begin() + 1, server_got.end());
  std::sort(server_expected.begin() + 1, server_expected.end());
  EXPECT_EQ(server_got, server_expected);
  EXPECT_EQ(worker_events.WaitFor(worker_expected.size()), worker_expected);

  // The runtime's own counters: one connect begun and completed, still up.
  MetricsSnapshot snapshot;
  worker.Value().CollectMetrics(snapshot);
  EXPECT_EQ(Reading(snapshot, "connection_negotiation_initiations"), 1);
  EXPECT_EQ(Reading(snapshot, "connection_negotiation_successes"), 1);
  EXPECT_EQ(Reading(snapshot, "connection_negotiation_failures"), 0);
  EXPECT_EQ(Reading(snapshot, "connection_active_connections"), 1);

  lock.lock();
  connection = shunt::Connection();
  lock.unlock();
  EXPECT_EQ(worker_events.WaitFor(worker_expected.size() + 1).back(),
            "disconnected LOCAL_SHUTDOWN: connection shut down locally");
  EXPECT_EQ(server_side.log.WaitFor(server_expected.size() + 1).back(),
            "disconnected REMOTE_SHUTDOWN: the client shutdown with message: LOCAL_SHUTDOWN: "
            "connection shut down locally");
  if (!c.tcp) {
    // The server answered with the version the worker announced.
    const std::string version = "\"supported_kcp_version\":" + std::to_string(c.kcp_version);
    const std::vector<std::string> lines = server_log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("{\"determined_settings\"") != std::string::npos &&
             line.find(version) != std::string::npos;
    }));
  }
  if (relay) {
    lossy->received = relay->received();
    lossy->dropped = relay->dropped();
  }
}

const EndToEndCase kEndToEndCases[] = {
    {"TCP shards, insecure, level 1, no flush delay", true, false, 1, 0},
    {"TCP shards, TLS, level 4, flush delay 5", true, true, 4, 5},
    {"TCP shards, insecure, level 4, flush delay 5", true, false, 4, 5},
    {"TCP shards, TLS, level 1, no flush delay", true, true, 1, 0},
    {"datagram sessions, KCP, insecure", false, false},
    {"datagram sessions, KCP, DTLS", false, true},
    {"datagram sessions, Shove, insecure", false, false, 1, 0, true},
    {"datagram sessions, KCP, insecure, compression and FEC", false, false, 1, 0, false, true},
    {"datagram sessions, KCP, DTLS, compression and FEC", false, true, 1, 0, false, true},
    {"datagram sessions, Shove, insecure, compression and FEC", false, false, 1, 0, true, true},
    {"datagram sessions, KCP version 0, insecure", false, false, 1, 0, false, false, 0},
    {"datagram sessions, KCP version 0, insecure, compression and FEC", false, false, 1, 0, false,
     true, 0},
    {"datagram sessions, KCP version 1, DTLS", false, true, 1, 0, false, false, 1},
    {"datagram sessions, KCP version 1, DTLS, compression and FEC", false, true, 1, 0, false, true,
     1},
};

// Process-wide tables that the library's dependencies keep through its
// allocator hook, brought to the size a case needs before any count:
// - OpenSSL's algorithms and error strings, filled on first use by a TLS and
//   a DTLS connection. Its state of the counting thread (the error queue) is
//   released before and after a count instead (OPENSSL_thread_stop).
// - Logging's table of the threads that log, which never shrinks, holds more
//   threads at once than two runtimes start. Logging's other tables (live
//   logger ids, each thread's batches by logger) stay unchanged during a
//   count when the loggers outlive it and the counting thread has used them.
void WarmUpProcessWideState(const std::string& replay_prefix) {
  static bool warm = false;
  if (std::exchange(warm, true)) return;
  const EndToEndCase cases[] = {
      {"TLS", true, true, 1, 0},
      {"DTLS, compression and FEC", false, true, 1, 0, false, true},
  };
  for (const EndToEndCase& c : cases) {
    test_support::LogCapture server_log;
    test_support::LogCapture worker_log;
    RunEndToEnd(c, replay_prefix, nullptr, server_log, worker_log);
  }
  std::filesystem::remove(replay_prefix + "0.log");

  constexpr int kThreads = 24;
  test_support::LogCapture log;
  std::latch all_registered(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      logging::LogBatchScope batch(log.logger());
      all_registered.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// One case end to end, then what must hold once both runtimes are gone: no
// thread of theirs is left, every block the library allocated was returned,
// and the worker's replay file is complete.
void RunEndToEndAndCheckCleanUp(const EndToEndCase& c, LossyLink* lossy) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("runtime-replay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string prefix = (directory / "replay-").string();
  // ThreadSanitizer starts a helper thread with the first thread of the process.
  std::thread([] {}).join();
  WarmUpProcessWideState(prefix);
  const std::size_t threads_before = ProcessThreads();
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  for (auto* log : {&server_log, &worker_log}) logging::LogBatchScope batch(log->logger());
  OPENSSL_thread_stop();
  {
    CountingAllocator allocations;
    RunEndToEnd(c, prefix, lossy, server_log, worker_log);
    OPENSSL_thread_stop();
    EXPECT_EQ(ProcessThreads(), threads_before);
    EXPECT_GT(allocations.allocations(), 0u);
    EXPECT_EQ(allocations.live_blocks(), 0u) << allocations.live_bytes() << " B";
  }
  const auto entries = replay_test::ReadEntries(prefix + "0.log");
  std::filesystem::remove_all(directory);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().kind, replay_test::EntryKind::kStart);
  std::vector<std::string> logged_sent;
  std::vector<std::string> logged_received;
  for (const replay_test::Entry& entry : entries) {
    if (entry.kind == replay_test::EntryKind::kSent) {
      EXPECT_EQ(entry.routing_key, logged_sent.size());
      logged_sent.push_back(Summary(entry.payload));
    } else if (entry.kind == replay_test::EntryKind::kReceived) {
      logged_received.push_back(Summary(entry.payload));
    }
  }
  const auto summaries = [](const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(Summary(message));
    return out;
  };
  EXPECT_EQ(logged_sent, summaries(UpMessages()));
  EXPECT_EQ(logged_received, summaries(DownMessages()));
}

TEST(ConnectionManagerRuntimeTest, WorkerRuntimeTalksToServerRuntimeOverLoopback) {
  for (const EndToEndCase& c : kEndToEndCases) {
    SCOPED_TRACE(c.name);
    RunEndToEndAndCheckCleanUp(c, nullptr);
  }
}

// The datagram cases again with 5% of the datagrams lost, 5% doubled and 5%
// reordered on the way: the same messages arrive, in the same order.
TEST(ConnectionManagerRuntimeTest, DatagramCasesGiveTheSameResultsOverALossyLink) {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t seed = 0;
  for (const EndToEndCase& c : kEndToEndCases) {
    if (c.tcp) continue;
    SCOPED_TRACE(c.name);
    LossyLink link{++seed};
    RunEndToEndAndCheckCleanUp(c, &link);
    received += link.received;
    dropped += link.dropped;
  }
  // Compressed cases need few datagrams; all cases together meet losses.
  EXPECT_GT(dropped, 0u) << "of " << received;
}

// Consecutive datagram connects take consecutive shards; each shard's
// callbacks run on its own dispatcher, so the two connections' messages
// arrive on two threads.
TEST(ConnectionManagerRuntimeTest, TwoDatagramConnectsLandOnTwoShards) {
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  ServerSide server_sides[2];  // outlive the server runtime, which calls them
  ConnectionManagerSettings server_settings;
  server_settings.bind_host = "127.0.0.1";
  auto server = BuildRuntime(server_settings, server_log.shared_logger(), Server());
  ASSERT_TRUE(server) << Describe(server.Error());
  const std::string tokens[2] = {"one", "two"};
  for (int i = 0; i < 2; ++i) {
    server_sides[i].link = server.Value().impl().RegisterServerConnection(
        connection_test::ServerParameters(tokens[i]), &server_sides[i],
        server_log.shared_logger(), {});
  }

  ConnectionManagerSettings worker_settings = WorkerSettings(false);
  worker_settings.udp_thread_count = 5;
  auto worker = shunt::ConnectionManager::Create(worker_settings, worker_log.shared_logger());
  ASSERT_TRUE(worker) << Describe(worker.Error());
  ASSERT_EQ(worker.Value().impl().datagram_shard_count(), 2u);

  std::mutex mutex;
  shunt::Connection connections[2];
  std::thread::id message_threads[2];
  EventLog events;
  for (int i = 0; i < 2; ++i) {
    shunt::detail::MessageCallbacks callbacks;
    callbacks.on_message = [&, i](shunt::detail::MessageBytes&&) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        message_threads[i] = std::this_thread::get_id();
      }
      events.Add("message " + std::to_string(i));
    };
    auto pending = worker.Value().Connect(
        "127.0.0.1", server.Value().impl().udp_port(),
        connection_test::ConnectRequestFor(tokens[i]), worker_log.shared_logger(),
        std::move(callbacks), {});
    pending.SetCallback([&, i](Result<shunt::Connection, shunt::ErrorCode> result) {
      if (!result) {
        events.Add("failed " + Describe(result.Error()));
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        connections[i] = std::move(result).Value();
      }
      events.Add("connected " + std::to_string(i));
    });
    ASSERT_EQ(events.WaitFor(2 * i + 1).back(), "connected " + std::to_string(i));
    server_sides[i].link->Send(Bytes("hello"), 0, true);
    server_sides[i].link->Flush();
    ASSERT_EQ(events.WaitFor(2 * i + 2).back(), "message " + std::to_string(i));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(message_threads[0], message_threads[1]);
    for (auto& connection : connections) connection = shunt::Connection();
  }
}

TEST(ConnectionManagerRuntimeTest, ShutdownGivesUpOnAPeerThatNeverAcknowledges) {
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  ServerSide server_side;  // outlives the server runtime, which calls it
  ConnectionManagerSettings server_settings;
  server_settings.bind_host = "127.0.0.1";
  server_settings.tcp_thread_count = 1;
  server_settings.external_task_runner = true;
  auto server = BuildRuntime(server_settings, server_log.shared_logger(), Server());
  ASSERT_TRUE(server) << Describe(server.Error());
  server_side.link = server.Value().impl().RegisterServerConnection(
      connection_test::ServerParameters("good"), &server_side, server_log.shared_logger(), {});
  // The server's network runs only while the test lets it.
  auto server_network = std::make_unique<concurrency::LoopRunner>();
  concurrency::LoopRunner& kept = server.Value().impl().task_runner();
  for (std::size_t i = 0; i < kept.kept_task_count(); ++i) {
    server_network->Run(0, concurrency::MakeKeptTaskPass(kept, i));
  }

  ConnectionManagerSettings worker_settings = WorkerSettings(true);
  worker_settings.shutdown_timeout_ms = 300;
  std::optional<shunt::ConnectionManager> worker;
  {
    auto created = shunt::ConnectionManager::Create(worker_settings, worker_log.shared_logger());
    ASSERT_TRUE(created);
    worker.emplace(std::move(created).Value());
  }
  EventLog worker_events;
  shunt::detail::MessageCallbacks callbacks;
  callbacks.on_disconnected = [&](const ErrorT<shunt::ErrorCode>& reason) {
    worker_events.Add("disconnected " + Describe(reason));
  };
  shunt::Connection connection;
  auto pending = worker->Connect("127.0.0.1", server.Value().impl().udp_port(),
                                 connection_test::ConnectRequestFor("good", true),
                                 worker_log.shared_logger(), callbacks, {});
  pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
    const std::string event = result ? "connected" : "failed " + Describe(result.Error());
    if (result) connection = std::move(result).Value();
    worker_events.Add(event);  // publishes the handle to the test thread
  });
  ASSERT_EQ(worker_events.WaitFor(1), std::vector<std::string>{"connected"});

  server_network.reset();
  connection.Shutdown();
  const auto start = std::chrono::steady_clock::now();
  worker.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
