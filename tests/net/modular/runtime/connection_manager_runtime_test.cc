// The connection manager runtime: what the build step makes of the settings,
// the connects it refuses, the peers it leaves alone and the shutdown it
// bounds.

#include "net/modular/runtime/connection_manager_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/modular/connection/loop_runner.h"
#include "runtime_test_util.h"
#include "support/log_capture.h"
#include "support/self_signed.h"

// The test binary's own setsockopt: it records the send buffer sizes asked
// for and, while told to, refuses them, which the kernel never does for an
// unprivileged caller (it clamps the size instead).
namespace {
// Shared between the test thread and whatever thread calls setsockopt, hence atomics.
std::atomic<bool> refuse_send_buffer{false};
// -1 means no SO_SNDBUF call has been seen since the last reset.
std::atomic<int> send_buffer_asked{-1};
}  // namespace

// Defined in the test binary, this replaces the libc setsockopt for the program's calls. Only
// SO_SNDBUF with an int-sized value is recorded and may be refused; every other call, and every
// accepted one, goes to the kernel through the raw syscall, which does not re-enter this function.
extern "C" int setsockopt(int handle, int level, int name, const void* value, socklen_t length) {
  if (level == SOL_SOCKET && name == SO_SNDBUF && length == sizeof(int)) {
    send_buffer_asked.store(*static_cast<const int*>(value));
    if (refuse_send_buffer.load()) {
      // Failure follows the usual convention: errno is set and -1 returned.
      errno = ENOBUFS;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_setsockopt, handle, level, name, value, length));
}

namespace runtime_test {
namespace {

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
    // Checked for refused builds too, whose expected thread count is zero.
    EXPECT_EQ(ProcessThreads(), threads_before + c.threads);
    if (c.error) {
      ASSERT_FALSE(built);
      // rfind with a position of 0 is a prefix test: the description must begin with the expected
      // text.
      EXPECT_EQ(Describe(built.Error()).rfind(*c.error, 0), 0u) << Describe(built.Error());
      continue;
    }
    ASSERT_TRUE(built) << Describe(built.Error());
    ConnectionManagerImpl& impl = built.Value().impl();
    EXPECT_EQ(impl.datagram_shard_count(), c.datagram_shards);
    EXPECT_EQ(impl.tcp_shard_count(), c.tcp_shards);
    // A UDP socket exists exactly when there are datagram shards.
    EXPECT_EQ(impl.has_udp_socket(), c.datagram_shards != 0);
    EXPECT_EQ(impl.thread_count(), c.threads);
    EXPECT_EQ(impl.has_listener(), c.server);
    if (c.server) {
      // The listener shares the UDP socket's port, so both log lines must show one address.
      ASSERT_NE(impl.udp_port(), 0);
      const std::string address = std::string(c.bound_host) + ":" + std::to_string(impl.udp_port());
      EXPECT_TRUE(log.Contains("UDP socket bound to " + address));
      EXPECT_TRUE(log.Contains("listening for incoming TCP connections on " + address));
    }
    // Shut down once here; the release runs it again and finds nothing to wait for.
    impl.Shutdown();
    // After Shutdown every thread the build started has ended.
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
    // Both flags are reset before each build, and refusal is switched off right after it so no
    // later socket is refused.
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

// A connect that fails before anything is made completes inside SetCallback itself, so the result
// is counted right after the call with no waiting.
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

// A connect that the other side refuses, or that finds nobody there, ends
// with one call of the completion callback and nothing after it.
TEST(ConnectionManagerRuntimeTest, RefusedConnectsReportOnceThroughTheCompletionCallback) {
  struct Case {
    const char* name;
    bool tcp;
    bool server_listens;  // else the port is closed
    const char* token;
    const char* expected;
  };
  const Case cases[] = {
      {"TCP, nothing listens on the port", true, false, "good",
       "failed REMOTE_SHUTDOWN: Connection refused"},
      {"TCP, a token the server does not know", true, true, "nobody",
       "failed REMOTE_SHUTDOWN: INVALID_ARGUMENT: unknown session token"},
      {"datagrams, a token the server does not know", false, true, "nobody",
       "failed REMOTE_SHUTDOWN: INVALID_ARGUMENT: unknown session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture server_log;
    test_support::LogCapture worker_log;
    // Declared before server, so it is destroyed after the server runtime that calls it.
    ServerSide server_side;  // outlives the server runtime, which calls it
    std::optional<shunt::ConnectionManager> server = StartServer(server_log);
    ASSERT_TRUE(server);
    server_side.AwaitClient(*server, "good", server_log);
    const std::uint16_t port = server->impl().udp_port();
    if (!c.server_listens) server.reset();

    std::optional<shunt::ConnectionManager> worker;
    {
      ConnectionManagerSettings worker_settings = WorkerSettings(c.tcp);
      // 300 ms bounds the graceful shutdown that the refused side waits on, well inside the 2 s
      // checked below.
      worker_settings.shutdown_timeout_ms = 300;
      auto created = shunt::ConnectionManager::Create(worker_settings, worker_log.shared_logger());
      ASSERT_TRUE(created) << Describe(created.Error());
      worker.emplace(std::move(created).Value());
    }
    EventLog events;
    shunt::detail::MessageCallbacks callbacks;
    callbacks.on_disconnected = [&](const ErrorT<shunt::ErrorCode>& reason) {
      events.Add("disconnected " + Describe(reason));
    };
    auto parameters = connection_test::ConnectRequestFor(c.token, c.tcp);
    parameters.timeout_ms = 5000;
    auto pending =
        worker->Connect("127.0.0.1", port, parameters, worker_log.shared_logger(), callbacks, {});
    pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
      events.Add(result ? "connected" : "failed " + Describe(result.Error()));
    });
    const std::vector<std::string> first = events.WaitFor(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], c.expected);
    // The refused side closes with a graceful shutdown that nobody
    // acknowledges; the runtime waits for it no longer than its time-out.
    // Nothing follows the completion: the shutdown has joined every thread.
    const auto start = std::chrono::steady_clock::now();
    worker.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // After the runtime is gone the log still holds only the first event: no disconnect follows a
    // failed connect.
    EXPECT_EQ(events.WaitFor(0), first);
  }
}

// Bytes that no handshake begins with, from strangers on the server's port,
// end only the strangers' attempts: the TCP stream is answered "invalid
// handshake", the datagrams are dropped, and the established connections go
// on carrying messages both ways.
TEST(ConnectionManagerRuntimeTest, GarbageFromOtherPeersLeavesEstablishedConnectionsUp) {
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  ServerSide server_sides[2];  // outlive the server runtime, which calls them
  std::optional<shunt::ConnectionManager> server = StartServer(server_log);
  ASSERT_TRUE(server);
  const std::string tokens[2] = {"over TCP", "over datagrams"};
  for (int i = 0; i < 2; ++i) server_sides[i].AwaitClient(*server, tokens[i], server_log);
  const std::uint16_t port = server->impl().udp_port();

  ConnectionManagerSettings worker_settings = WorkerSettings(false);
  worker_settings.tcp_thread_count = 1;
  EventLog events[2];  // outlive the worker runtime, which calls them
  auto worker = shunt::ConnectionManager::Create(worker_settings, worker_log.shared_logger());
  ASSERT_TRUE(worker) << Describe(worker.Error());
  // Guards connections, which the completion callback writes on a runtime thread and the test
  // thread later reads.
  std::mutex mutex;
  shunt::Connection connections[2];
  for (int i = 0; i < 2; ++i) {
    shunt::detail::MessageCallbacks callbacks;
    // i is captured by value since the loop goes on; events and the mutex are captured by
    // reference and outlive the worker.
    callbacks.on_message = [&, i](shunt::detail::MessageBytes&& bytes) {
      events[i].Add("message " + std::string(bytes.begin(), bytes.end()));
    };
    callbacks.on_disconnected = [&, i](const ErrorT<shunt::ErrorCode>& reason) {
      events[i].Add("disconnected " + Describe(reason));
    };
    auto pending = worker.Value().Connect("127.0.0.1", port,
                                          connection_test::ConnectRequestFor(tokens[i], i == 0),
                                          worker_log.shared_logger(), std::move(callbacks), {});
    pending.SetCallback([&, i](Result<shunt::Connection, shunt::ErrorCode> result) {
      if (!result) {
        events[i].Add("failed " + Describe(result.Error()));
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        connections[i] = std::move(result).Value();
      }
      events[i].Add("connected");
    });
    ASSERT_EQ(events[i].WaitFor(1), std::vector<std::string>{"connected"});
    ASSERT_EQ(server_sides[i].log.WaitFor(1), std::vector<std::string>{"connected"});
  }

  // The server's port on the IPv4 loopback, in network byte order.
  const sockaddr_in server_address = [&] {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }();
  // A frame of three bytes where a handshake request needs ten, and more.
  const std::string garbage = "\x03xyz" + std::string(60, '\xff');
  const int stream = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(stream, reinterpret_cast<const sockaddr*>(&server_address),
                    sizeof server_address),
            0);
  ASSERT_EQ(send(stream, garbage.data(), garbage.size(), 0),
            static_cast<ssize_t>(garbage.size()));
  const int datagrams = socket(AF_INET, SOCK_DGRAM, 0);
  // garbage is 64 bytes (4 + 60), so the sizes 64 and 1200 both send all 64; sendto results are
  // not checked.
  for (std::size_t size : {1, 4, 17, 64, 1200}) {
    sendto(datagrams, garbage.data(), std::min(size, garbage.size()), 0,
           reinterpret_cast<const sockaddr*>(&server_address), sizeof server_address);
  }
  std::string answer;
  // A 5 s receive time-out keeps recv from blocking forever; the loop ends once the answer is
  // found or recv returns 0 or an error.
  const timeval wait{5, 0};
  setsockopt(stream, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  while (answer.find("invalid handshake") == std::string::npos) {
    const ssize_t got = recv(stream, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_NE(answer.find("invalid handshake"), std::string::npos);
  close(stream);
  close(datagrams);

  // Each connection sends "up" to the server and receives "down" from it, proving both directions
  // still work.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(tokens[i]);
    {
      // The handle is used under the mutex because the callback thread wrote it.
      std::lock_guard<std::mutex> lock(mutex);
      connections[i].Send(Bytes("up"), 0, true);
      connections[i].Flush();
    }
    server_sides[i].link->Send(Bytes("down"), 0, true);
    server_sides[i].link->Flush();
    EXPECT_EQ(server_sides[i].log.WaitFor(2),
              (std::vector<std::string>{"connected", "message up"}));
    EXPECT_EQ(events[i].WaitFor(2), (std::vector<std::string>{"connected", "message down"}));
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The handles are released under the mutex while the worker runtime still exists.
  for (auto& connection : connections) connection = shunt::Connection();
}

// Consecutive datagram connects take consecutive shards; each shard's
// callbacks run on its own dispatcher, so the two connections' messages
// arrive on two threads.
TEST(ConnectionManagerRuntimeTest, TwoDatagramConnectsLandOnTwoShards) {
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  ServerSide server_sides[2];  // outlive the server runtime, which calls them
  ConnectionManagerSettings server_settings = ServerRuntimeSettings();
  server_settings.tcp_thread_count = 0;
  std::optional<shunt::ConnectionManager> server = StartServer(server_log, server_settings);
  ASSERT_TRUE(server);
  const std::string tokens[2] = {"one", "two"};
  for (int i = 0; i < 2; ++i) server_sides[i].AwaitClient(*server, tokens[i], server_log);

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
    // Records which thread delivered each connection's message, so the test can compare the two.
    callbacks.on_message = [&, i](shunt::detail::MessageBytes&&) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        message_threads[i] = std::this_thread::get_id();
      }
      events.Add("message " + std::to_string(i));
    };
    auto pending = worker.Value().Connect(
        "127.0.0.1", server->impl().udp_port(),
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
    // Connection i waits for event 2i + 1 (its connect) and then 2i + 2 (its message): 1 and 2 for
    // the first, 3 and 4 for the second.
    ASSERT_EQ(events.WaitFor(2 * i + 1).back(), "connected " + std::to_string(i));
    server_sides[i].link->Send(Bytes("hello"), 0, true);
    server_sides[i].link->Flush();
    ASSERT_EQ(events.WaitFor(2 * i + 2).back(), "message " + std::to_string(i));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Different thread IDs show the two connections' callbacks ran on different dispatchers.
    EXPECT_NE(message_threads[0], message_threads[1]);
    for (auto& connection : connections) connection = shunt::Connection();
  }
}

// A server that sends three messages and shuts the connection down at once:
// the worker gets all three, in order, before the disconnect, however the
// dispatcher's passes fall against the network thread's. Many runs, so that
// the disconnect often arrives while messages still wait.
TEST(ConnectionManagerRuntimeTest, MessagesReceivedBeforeADisconnectAreDeliveredBeforeIt) {
  struct Case {
    const char* name;
    bool tcp;
    bool secure;
  };
  const Case cases[] = {
      {"TCP", true, false},
      {"TLS", true, true},
      {"datagram session, KCP", false, false},
  };
  constexpr int kRuns = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture server_log;
    test_support::LogCapture worker_log;
    // Held by unique_ptr so each ServerSide keeps its address while the vector grows.
    std::vector<std::unique_ptr<ServerSide>> server_sides;  // outlive the server runtime
    shunt::ServerSettings server_only = Server();
    server_only.certificate_pem = test_support::SelfSigned().certificate;
    server_only.private_key_pem = test_support::SelfSigned().key;
    std::optional<shunt::ConnectionManager> server =
        StartServer(server_log, ServerRuntimeSettings(), server_only);
    ASSERT_TRUE(server);
    auto worker = shunt::ConnectionManager::Create(WorkerSettings(c.tcp), worker_log.shared_logger());
    ASSERT_TRUE(worker) << Describe(worker.Error());

    int delivered = 0;
    for (int run = 0; run < kRuns; ++run) {
      // A new token per run, so each run's ServerSide awaits its own client.
      const std::string token = "run-" + std::to_string(run);
      server_sides.push_back(std::make_unique<ServerSide>());
      ServerSide& server_side = *server_sides.back();
      server_side.AwaitClient(*server, token, server_log);
      EventLog events;
      shunt::detail::MessageCallbacks callbacks;
      callbacks.on_message = [&](shunt::detail::MessageBytes&& bytes) {
        events.Add("message " + std::string(bytes.begin(), bytes.end()));
      };
      callbacks.on_disconnected = [&](const ErrorT<shunt::ErrorCode>& reason) {
        events.Add("disconnected " + Describe(reason));
      };
      auto parameters = connection_test::ConnectRequestFor(token, c.tcp);
      if (c.secure) {
        parameters.security_layer = 1;
        parameters.trusted_certificate = test_support::SelfSigned().certificate;
      }
      shunt::Connection connection;
      auto pending = worker.Value().Connect("127.0.0.1", server->impl().udp_port(), parameters,
                                            worker_log.shared_logger(), callbacks, {});
      pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
        const std::string event = result ? "connected" : "failed " + Describe(result.Error());
        if (result) connection = std::move(result).Value();
        events.Add(event);  // publishes the handle to the test thread
      });
      ASSERT_EQ(events.WaitFor(1), std::vector<std::string>{"connected"});
      ASSERT_EQ(server_side.log.WaitFor(1), std::vector<std::string>{"connected"});
      for (const char* text : {"one", "two", "three"}) server_side.link->Send(Bytes(text), 0, false);
      server_side.link->Flush();
      server_side.link->RequestShutdown(
          ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "done"));
      // Waits until the last event is a disconnect, however many messages came before it.
      const std::vector<std::string> got = events.WaitUntil([](const std::vector<std::string>& e) {
        return e.back().rfind("disconnected", 0) == 0;
      });
      ASSERT_EQ(got.back(),
                "disconnected REMOTE_SHUTDOWN: the server shutdown with message: LOCAL_SHUTDOWN: done");
      for (const std::string& event : got) delivered += event.rfind("message ", 0) == 0;
      // Between "connected" and the disconnect there must be exactly the three messages, in order.
      EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end() - 1),
                (std::vector<std::string>{"message one", "message two", "message three"}));
    }
    // Over 80 runs, 3 × 80 = 240 messages must have arrived.
    EXPECT_EQ(delivered, 3 * kRuns);
  }
}

// The server's network stops once the connection is up, so nothing it sends
// is ever answered. A connection shut down first holds the runtime's shutdown
// for its time-out; one left up is not waited for and is released with the
// Error line.
TEST(ConnectionManagerRuntimeTest, ShutdownGivesUpOnAPeerThatNeverAcknowledges) {
  struct Case {
    const char* name;
    bool tcp;
    bool shut_down_first;
  };
  const Case cases[] = {
      {"TCP, connection shut down first", true, true},
      {"datagrams, connection shut down first", false, true},
      {"TCP, connection left up", true, false},
  };
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture server_log;
    test_support::LogCapture worker_log;
    ServerSide server_side;  // outlives the server runtime, which calls it
    ConnectionManagerSettings server_settings = ServerRuntimeSettings();
    server_settings.external_task_runner = true;
    std::optional<shunt::ConnectionManager> server = StartServer(server_log, server_settings);
    ASSERT_TRUE(server);
    server_side.AwaitClient(*server, "good", server_log);
    // The server's network runs only while the test lets it.
    auto server_network = std::make_unique<concurrency::LoopRunner>();
    concurrency::LoopRunner& kept = server->impl().task_runner();
    // One pass per kept task, each started on the test's LoopRunner.
    for (std::size_t i = 0; i < kept.kept_task_count(); ++i) {
      server_network->Run(0, concurrency::MakeKeptTaskPass(kept, i));
    }

    ConnectionManagerSettings worker_settings = WorkerSettings(c.tcp);
    // 300 ms: a connection shut down first makes the release take at least 250 ms, allowing 50 ms
    // of slack, and every case must finish under 2.3 s.
    worker_settings.shutdown_timeout_ms = kTimeout.count();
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
    auto pending = worker->Connect("127.0.0.1", server->impl().udp_port(),
                                   connection_test::ConnectRequestFor("good", c.tcp),
                                   worker_log.shared_logger(), callbacks, {});
    pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
      const std::string event = result ? "connected" : "failed " + Describe(result.Error());
      if (result) connection = std::move(result).Value();
      worker_events.Add(event);  // publishes the handle to the test thread
    });
    ASSERT_EQ(worker_events.WaitFor(1), std::vector<std::string>{"connected"});

    // From here the server answers nothing, so no shutdown is ever acknowledged.
    server_network.reset();
    if (c.shut_down_first) {
      connection.Shutdown();
      EXPECT_EQ(worker_events.WaitFor(2).back(),
                "disconnected LOCAL_SHUTDOWN: connection shut down locally");
    }
    const auto start = std::chrono::steady_clock::now();
    worker.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.shut_down_first) {
      EXPECT_GE(took, kTimeout - std::chrono::milliseconds(50));
    }
    EXPECT_LT(took, kTimeout + std::chrono::seconds(2));
    // The Error line appears only when the connection was left up at release.
    EXPECT_EQ(worker_log.Contains("Error shutting down connection manager before all connections "
                                  "are shutdown"),
              !c.shut_down_first);
  }
}

}  // namespace
}  // namespace runtime_test
