#include "end_to_end.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "net/modular/connection/replay_records.h"
#include "runtime_test_util.h"
#include "support/counting_allocator.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "support/self_signed.h"

namespace runtime_test {
namespace {

// The largest message the server admits, sent whole both ways.
constexpr std::uint32_t kMaxMessageSize = 1 << 16;

// From one byte to several datagrams' worth and the largest admitted.
std::vector<std::string> UpMessages() {
  return {"a", "up " + std::string(3000, 'u'), std::string(kMaxMessageSize, 'U'), "up 4"};
}
std::vector<std::string> DownMessages() {
  return {"d", "down " + std::string(3000, 'd'), std::string(kMaxMessageSize, 'D'), "down 4"};
}

// What the lossy relay does to datagrams: each is lost, doubled or moved
// ahead of queued ones with these chances.
constexpr DatagramPipe::Faults kLossyLink{0.05, 0.05, 0.05};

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
void RunEndToEnd(const EndToEndCase& c, const std::string& replay_prefix, LossyLink* lossy,
                 test_support::LogCapture& server_log, test_support::LogCapture& worker_log) {
  ServerSide server_side;  // outlives the server runtime, which calls it
  shunt::ServerSettings server_only = Server();
  server_only.negotiation_limits.max_message_size_bytes = kMaxMessageSize;
  server_only.certificate_pem = test_support::SelfSigned().certificate;
  server_only.private_key_pem = test_support::SelfSigned().key;
  std::optional<shunt::ConnectionManager> server =
      StartServer(server_log, ServerRuntimeSettings(), server_only);
  ASSERT_TRUE(server);
  server_side.AwaitClient(*server, "good", server_log);

  std::optional<LossyUdpRelay> relay;
  std::uint16_t server_port = server->impl().udp_port();
  if (lossy) {
    relay.emplace(server_port, lossy->seed, kLossyLink);
    ASSERT_NE(relay->port(), 0);
    server_port = relay->port();
  }

  const ConnectionManagerSettings worker_settings = WorkerSettings(c.tcp);
  std::optional<shunt::ConnectionManager> worker;
  {
    auto created = shunt::ConnectionManager::Create(worker_settings, worker_log.shared_logger());
    ASSERT_TRUE(created) << Describe(created.Error());
    worker.emplace(std::move(created).Value());
  }
  if (c.kcp_version != 2) {
    shunt::ProtocolSupport older = shunt::LocalProtocolSupport();
    older.supported_kcp_version = c.kcp_version;
    ConnectionManagerImpl& impl = worker->impl();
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
  auto pending = worker->Connect("127.0.0.1", server_port, parameters,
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
  worker->CollectMetrics(snapshot);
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

  // Both runtimes (with the default time-out) shut down within it: nothing
  // is left to wait for but the acknowledgement of the worker's graceful
  // shutdown.
  for (std::optional<shunt::ConnectionManager>* runtime : {&worker, &server}) {
    const auto start = std::chrono::steady_clock::now();
    runtime->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(worker_settings.shutdown_timeout_ms));
  }
  if (relay) {
    lossy->received = relay->received();
    lossy->dropped = relay->dropped();
    lossy->duplicated = relay->duplicated();
    lossy->reordered = relay->reordered();
  }
}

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

}  // namespace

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

}  // namespace runtime_test
