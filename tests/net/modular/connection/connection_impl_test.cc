// shunt::connection::ConnectionImpl over a scripted protocol and a recording
// transport: the lock around every protocol call, blocking and non-blocking
// sends against a full window, the shutdown reason, timed updates, the
// connection's last events, counters, JSON log lines and replay entries.

#include "net/modular/connection/connection_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "connection_test_fakes.h"
#include "metrics/catalogue.h"
#include "net/modular/connection/negotiation_messages.h"
#include "net/modular/connection/protocol_settings.h"
#include "replay_records.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace connection_test {
namespace {

namespace fs = std::filesystem;
namespace pm = metric_handles::connection_protocol;
namespace mm = metric_handles::connection_manager;

// Tests ConnectionImpl by wiring it to a scripted FakeProtocol from FakeFactory, a FakeTransport
// that appends to a vector, recording callbacks, two metric sets and a captured log, then driving
// it through OnData, Send, Update, the Notify calls and shutdown requests. Received text like "W",
// "S" or "D" makes the fake protocol open window room, schedule an update or disconnect, which
// lets each test reach a given state. Threaded tests start blocking senders, wait, then feed data
// and check who was released. The two refusal texts are the shutdown messages expected when a
// non-blocking send meets a full window, one for each side.
constexpr char kClientRefusal[] =
    "non-blocking attempt to send message to server with no available space in receive window, "
    "terminating";
constexpr char kServerRefusal[] =
    "non-blocking attempt to send message to client with no available space in receive window, "
    "terminating";

// Member order matters: log, metrics, callbacks and sent are declared before impl, so they exist
// when impl is constructed with them and outlive it when members are destroyed in reverse order.
class Connection {
 public:
  // max_payload is handed to the transport; tests pass 0 to model a transport that is not yet
  // established.
  explicit Connection(bool is_server = false,
                      shunt::connection::ProtocolLogSettings log_settings = {},
                      std::uint64_t max_payload = 1200)
      : protocol_metrics(usl::MakeShared<InternalMetrics>()),
        manager_metrics(usl::MakeShared<InternalMetrics>()),
        impl(usl::MakeShared<ConnectionImpl>(log.shared_logger(), protocol_metrics,
                                             manager_metrics, log_settings, is_server, &callbacks,
                                             nullptr)) {
    // Every packet the connection sends ends up in sent, together with the stream it was sent on.
    impl->Transport() = usl::MakeUnique<FakeTransport>(&sent, max_payload);
    EXPECT_TRUE(impl->InstantiateProtocol(factory, shunt::ProtocolSettings{},
                                          shunt::ProtocolSupport{}));
    // The fake protocol the factory just made, kept so tests can set its credits and read what it
    // recorded.
    protocol = factory.last;
    // Clears the instantiation line so each test sees only the log lines it caused.
    log.Clear();
  }

  std::uint64_t Count(const CounterAndRateHandle& handle, InternalMetrics& metrics) {
    return metrics.Resolve(handle).counter->value();
  }
  std::uint64_t ProtocolCount(const CounterAndRateHandle& handle) {
    return Count(handle, *protocol_metrics);
  }
  std::uint64_t ManagerCount(const CounterAndRateHandle& handle) {
    return Count(handle, *manager_metrics);
  }
  void Receive(const std::string& text, std::uint64_t stream = 0, PayloadType kind = 0) {
    Buffer buffer = ToBuffer(text);
    impl->OnData(buffer, stream, kind);
  }
  std::string Reason() {
    const auto reason = impl->GetShutdownRequest();
    // A shutdown request shows as "CODE message", for example "PAYLOAD bad frame"; with no request
    // it shows "none".
    if (!reason) return shunt::ErrorCodeName(reason.Error().code).data() + std::string(" ") + std::string(reason.Error().message);
    return "none";
  }

  test_support::LogCapture log;
  std::shared_ptr<InternalMetrics> protocol_metrics;
  std::shared_ptr<InternalMetrics> manager_metrics;
  RecordingCallbacks callbacks;
  FakeFactory factory;
  std::vector<SentPacket> sent;
  std::shared_ptr<ConnectionImpl> impl;
  FakeProtocol* protocol = nullptr;
};

TEST(ConnectionImpl, EveryProtocolCallRunsUnderTheConnectionMutex) {
  // The constructor has already instantiated once; this test instantiates again after installing
  // the probe hooks.
  Connection c;
  // Inside each protocol operation another thread tries the connection; it
  // gets through only once the operation has returned. (An Update with
  // nothing due returns without the mutex, so the probe is an event.)
  std::set<std::string> probed;
  std::vector<std::thread> probes;
  auto probe = [&](const char* name) {
    // Each operation is probed only the first time it runs, so repeated calls start no extra
    // threads.
    if (!probed.insert(name).second) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    probes.emplace_back([&c, done] {
      // NotifyConnected is the probe because it needs the connection mutex, so it cannot finish
      // while the operation still holds it.
      c.impl->NotifyConnected(shunt::InitialConfiguration{});
      done->store(true);
    });
    // After 20 ms the probe must still be blocked; had it finished, the operation was running
    // without the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done->load()) << name << " ran without the connection mutex";
  };
  c.factory.on_create = [&] { probe("Create"); };
  ASSERT_TRUE(c.impl->InstantiateProtocol(c.factory, {}, {}));
  FakeProtocol& protocol = *c.factory.last;
  // One credit lets the blocking Send below go out at once instead of waiting.
  protocol.credits = 1;
  protocol.on_enter = probe;
  // The tick produces a message, so Update reaches the protocol's Tick and also the
  // received-message path.
  protocol.on_tick_message = "t";

  c.impl->Send(Span("m"), 0, true);
  c.Receive("r");
  EXPECT_TRUE(c.impl->PopReceived().has_value());
  c.impl->Flush();
  // "S0" schedules an update that is due immediately, so the Update below ticks.
  c.Receive("S0");
  c.impl->Update();
  // The probes are released once each operation returns; joining them before the check keeps any
  // thread from outliving c.
  for (std::thread& thread : probes) thread.join();
  EXPECT_EQ(probed, (std::set<std::string>{"Create", "Send", "OnReceive", "ReceivedCount",
                                           "PopReceived", "Flush", "Tick"}));
}

TEST(ConnectionImpl, BlockingSendWaitsForWindowAndSendsOnceDataMakesRoom) {
  Connection c;
  auto sender = std::async(std::launch::async, [&] { c.impl->Send(Span("hello"), 4, true); });
  // There is no window room yet, so the sender must still be blocked after 50 ms.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // One unit of room lets the blocked send through.
  c.Receive("W\x01");
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].bytes, "\x24hello");  // data frame of payload type 2
  // The message was sent with routing key 4, and this is the transport stream the test expects for
  // it.
  EXPECT_EQ(c.sent[0].stream, 1u);
  // Reading the sent flag clears it, so the second read is false.
  EXPECT_TRUE(c.impl->TakeSentFlag());
  EXPECT_FALSE(c.impl->TakeSentFlag());
  EXPECT_EQ(c.Reason(), "none");
}

// Data that brings no room wakes a blocked sender without letting its
// message through; room does, once.
TEST(ConnectionImpl, BlockingSendKeepsWaitingThroughDataThatGivesNoRoom) {
  Connection c;
  auto sender = std::async(std::launch::async, [&] { c.impl->Send(Span("hello"), 0, true); });
  // Each message wakes the blocked sender for about 30 ms but gives it no room, so it has to go
  // back to waiting every time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) c.Receive("m");
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(c.sent.empty());
  c.Receive("W\x02");
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(c.sent.size(), 1u);
  // "W\x02" gave two units of room and the one send used one.
  EXPECT_EQ(c.protocol->credits, 1u);
}

// Several senders asleep on a full window: one update wakes them all, those
// it made room for send, and the others sleep again until the next update.
TEST(ConnectionImpl, EveryUpdateReachesEverySenderStillWaiting) {
  struct Case {
    int senders;
    unsigned char first_room;
  };
  // Each case splits the senders between two updates: 2 then 0, 1 then 2, 0 then 4. In the last
  // case the first update releases nobody.
  for (const Case k : {Case{2, 2}, Case{3, 1}, Case{4, 0}}) {
    SCOPED_TRACE(testing::Message() << k.senders << " senders, first room " << int{k.first_room});
    Connection c;
    std::vector<std::future<void>> senders;
    for (int i = 0; i < k.senders; ++i) {
      senders.push_back(std::async(std::launch::async, [&c, i] {
        c.impl->Send(Span("m" + std::to_string(i)), 0, true);
      }));
    }
    // Counts the senders that have finished, without waiting on any of them.
    const auto done = [&] {
      int ready = 0;
      for (auto& sender : senders)
        ready += sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      return ready;
    };
    // Polls for up to 10 s until count senders are done, then returns how many actually are.
    const auto wait_for_done = [&](int count) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (done() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    // Gives every sender time to find the window full and go to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all asleep
    c.Receive(std::string("W") + static_cast<char>(k.first_room));
    ASSERT_EQ(wait_for_done(k.first_room), k.first_room);
    // Waits a little longer so that a sender woken without room would have time to finish wrongly
    // and be caught below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done(), k.first_room) << "a sender went without room";
    // The second update gives exactly the room the rest still need.
    c.Receive(std::string("W") + static_cast<char>(k.senders - k.first_room));
    ASSERT_EQ(wait_for_done(k.senders), k.senders);
    EXPECT_EQ(c.sent.size(), static_cast<std::size_t>(k.senders));
  }
}

TEST(ConnectionImpl, BlockingSendReturnsWithoutSendingWhenTheConnectionCloses) {
  Connection c;
  auto sender = std::async(std::launch::async, [&] { c.impl->Send(Span("hello"), 0, true); });
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The disconnect must wake the sleeping sender, and it must not send.
  c.impl->NotifyDisconnected(ErrorT<ErrorCode>(ErrorCode::REMOTE_SHUTDOWN, "gone"));
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(c.sent.empty());
  // A closed connection takes no more sends at all.
  c.protocol->credits = 5;
  c.impl->Send(Span("late"), 0, true);
  c.impl->Send(Span("late"), 0, false);
  EXPECT_TRUE(c.sent.empty());
}

// Without credits the window is full, so the non-blocking send is refused. The shutdown text names
// the peer: a client sends to the server and a server sends to a client.
TEST(ConnectionImpl, RefusedNonBlockingSendShutsDownNamingThePeer) {
  const struct {
    bool is_server;
    const char* text;
  } cases[] = {{false, kClientRefusal}, {true, kServerRefusal}};
  for (const auto& test : cases) {
    Connection c(test.is_server);
    c.impl->Send(Span("x"), 0, false);
    // The refusal is requested with code TRANSPORT and is logged at Error.
    EXPECT_EQ(c.Reason(), std::string("TRANSPORT ") + test.text);
    EXPECT_TRUE(c.log.Contains(std::string("Error shutdown requested: ") + test.text));
    EXPECT_TRUE(c.sent.empty());
    // Counted although the protocol refused it.
    EXPECT_EQ(c.ManagerCount(mm::connection_egress_messages), 1u);
    EXPECT_EQ(c.ProtocolCount(pm::protocol_egress_messages), 1u);
  }
}

TEST(ConnectionImpl, AfterAProtocolDisconnectNothingMovesAndTheFirstReasonStays) {
  Connection c;
  c.protocol->credits = 10;
  // Ten credits rule out a full window as the reason the sends below come to nothing.
  c.Receive("queued");
  // The protocol reports a disconnect; its text becomes the reason under code PAYLOAD.
  c.Receive("Dbad frame");
  EXPECT_EQ(c.Reason(), "PAYLOAD bad frame");
  EXPECT_EQ(c.log.Count("protocol disconnected: bad frame"), 1u);
  EXPECT_TRUE(c.impl->shutdown_requested());

  c.log.Clear();
  c.Receive("more");
  // Only the message from before the disconnect reached the protocol; "more" was dropped.
  EXPECT_EQ(c.protocol->received.size(), 1u);
  // Even the message received before the disconnect is no longer handed out.
  EXPECT_FALSE(c.impl->PopReceived().has_value());
  c.impl->Send(Span("x"), 0, false);
  c.impl->Send(Span("y"), 0, true);
  EXPECT_TRUE(c.sent.empty());
  // Neither send reached the protocol at all.
  EXPECT_EQ(c.protocol->send_attempts, 0u);
  c.impl->RequestShutdown(ErrorT<ErrorCode>(ErrorCode::LOCAL_SHUTDOWN, "bye"));
  // A later RequestShutdown leaves the first reason in place and logs nothing.
  EXPECT_EQ(c.Reason(), "PAYLOAD bad frame");
  EXPECT_TRUE(c.log.Lines().empty());
}

TEST(ConnectionImpl, ShutdownRequestLogLevelFollowsTheCode) {
  const struct {
    ErrorCode code;
    const char* line;
  } cases[] = {{ErrorCode::LOCAL_SHUTDOWN, "Info shutdown requested: a"},
               {ErrorCode::REMOTE_SHUTDOWN, "Warn shutdown requested: a"},
               {ErrorCode::TIMEOUT, "Error shutdown requested: a"}};
  for (const auto& test : cases) {
    Connection c;
    // LOCAL_SHUTDOWN logs at Info, REMOTE_SHUTDOWN at Warn and TIMEOUT at Error.
    c.impl->RequestShutdown(ErrorT<ErrorCode>(test.code, "a"));
    EXPECT_EQ(c.log.Lines(), std::vector<std::string>{test.line});
  }
  // A peer's text reaches the line escaped.
  Connection c;
  // The newline is escaped in the line, so the peer's text cannot begin a log line of its own.
  c.impl->RequestShutdown(ErrorT<ErrorCode>(ErrorCode::REMOTE_SHUTDOWN, "x\nError forged"));
  EXPECT_EQ(c.log.Lines(), std::vector<std::string>{"Warn shutdown requested: x\\nError forged"});
}

TEST(ConnectionImpl, ScheduleUpdateKeepsTheEarlierDeadlineAndUpdateWaitsForIt) {
  // The fake clock drives both the deadlines and the due checks in Update.
  FakeClock clock;
  struct Case {
    std::uint64_t first, second;
    std::uint64_t due_ms;  // after the first call (the second comes 1 ms later)
  };
  // Case{50, 10, 11}: the first deadline is t0+50 ms and the second, asked for at t0+1 ms, is
  // t0+11 ms, so 11 ms is kept. Case{10, 50, 10}: t0+10 ms and t0+51 ms, so 10 ms is kept.
  for (const Case& test : {Case{50, 10, 11}, Case{10, 50, 10}}) {
    Connection c;
    c.Receive("S" + std::to_string(test.first));
    const std::int64_t first = c.protocol->last_deadline;
    clock.AdvanceMs(1);
    c.Receive("S" + std::to_string(test.second));
    const std::int64_t second = c.protocol->last_deadline;
    // last_deadline holds what each request asked for: 11e6 - 50e6 = -39e6 ns in the first case
    // and 51e6 - 10e6 = 41e6 ns in the second.
    EXPECT_EQ(second - first, static_cast<std::int64_t>((test.second + 1) * 1000000 - test.first * 1000000));
    // Brings the total elapsed time to 1 ns short of due_ms; two Updates at that point must not
    // tick and must not disarm the deadline.
    clock.AdvanceNs((test.due_ms - 1) * 1000000 - 1);
    c.impl->Update();
    c.impl->Update();
    EXPECT_EQ(c.protocol->ticks, 0u);  // not yet, and still armed
    clock.AdvanceNs(1);
    c.impl->Update();
    EXPECT_EQ(c.protocol->ticks, 1u);
    clock.AdvanceMs(100);
    c.impl->Update();
    EXPECT_EQ(c.protocol->ticks, 1u);  // disarmed by the tick
  }
  // A delay beyond the clock's range saturates instead of wrapping into the
  // past.
  Connection c;
  // 2^64-1 ms is far beyond what int64 nanoseconds can hold; the deadline becomes the int64
  // maximum and never comes due.
  c.Receive("S18446744073709551615");
  EXPECT_EQ(c.protocol->last_deadline, std::numeric_limits<std::int64_t>::max());
  c.impl->Update();
  EXPECT_EQ(c.protocol->ticks, 0u);
}

TEST(ConnectionImpl, UpdateAndDataRaiseOnMessagesOnlyWhenMessagesArrived) {
  FakeClock clock;
  Connection c;
  // Window room alone produces no message, so OnMessages is not raised.
  c.Receive("W\x01");
  EXPECT_EQ(c.callbacks.messages.load(), 0);
  c.Receive("one", 2, 3);
  EXPECT_EQ(c.callbacks.messages.load(), 1);
  // The stream and payload type given to OnData reach the protocol unchanged.
  EXPECT_EQ(c.protocol->last_stream, 2u);
  EXPECT_EQ(c.protocol->last_type, 3);
  c.protocol->on_tick_message = "two";
  // The message made by the tick arrives through Update, which raises OnMessages a second time.
  c.Receive("S0");
  c.impl->Update();
  EXPECT_EQ(c.callbacks.messages.load(), 2);
  EXPECT_EQ(ToString(*c.impl->PopReceived()), "one");
  EXPECT_EQ(ToString(*c.impl->PopReceived()), "two");
  EXPECT_FALSE(c.impl->PopReceived().has_value());
  // Both metric sets count both messages, the one from data and the one from the tick.
  EXPECT_EQ(c.ManagerCount(mm::connection_ingress_messages), 2u);
  EXPECT_EQ(c.ProtocolCount(pm::protocol_ingress_messages), 2u);
}

TEST(ConnectionImpl, TheLastEventComesOnceAndOnlyDisconnectsAreCounted) {
  {
    Connection c;
    // The first end event is the only one reported; later connect failures and disconnects are
    // dropped.
    c.impl->NotifyConnectFailed(ErrorT<ErrorCode>(ErrorCode::TIMEOUT, "slow"));
    c.impl->NotifyDisconnected(ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "lost"));
    c.impl->NotifyConnectFailed(ErrorT<ErrorCode>(ErrorCode::TIMEOUT, "again"));
    EXPECT_EQ(c.callbacks.Events(), std::vector<std::string>{"connect failed slow"});
    // A connect failure is not counted as a disconnect.
    EXPECT_EQ(c.ManagerCount(mm::connection_disconnects), 0u);
  }
  {
    Connection c;
    c.impl->NotifyDisconnected(ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "lost"));
    c.impl->NotifyDisconnected(ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "twice"));
    c.impl->NotifyConnectFailed(ErrorT<ErrorCode>(ErrorCode::TIMEOUT, "slow"));
    EXPECT_EQ(c.callbacks.Events(), std::vector<std::string>{"disconnected lost"});
    EXPECT_EQ(c.ManagerCount(mm::connection_disconnects), 1u);
    // Data after the end reaches nothing.
    c.Receive("late");
    EXPECT_TRUE(c.protocol->received.empty());
  }
}

TEST(ConnectionImpl, ConnectedCarriesTheManagerNumberUnlessTheConnectionClosed) {
  shunt::InitialConfiguration configuration;
  Connection c;
  // The number set here is what the connected event carries.
  c.impl->SetManagerNumber(3);
  c.impl->NotifyConnected(configuration);
  c.impl->NotifyDisconnected(ErrorT<ErrorCode>(ErrorCode::LOCAL_SHUTDOWN, "done"));
  // Once the connection has closed, a second connected event is dropped.
  c.impl->NotifyConnected(configuration);
  EXPECT_EQ(c.callbacks.Events(), (std::vector<std::string>{"connected 3", "disconnected done"}));
}

TEST(ConnectionImpl, InstantiationLogsTheNegotiatedSettingsAtInfo) {
  Connection c;
  shunt::ProtocolSettings settings;
  settings.tcp_settings.emplace();
  // The constructor's log lines were cleared, so this second instantiation produces the only
  // record, and it holds the settings as JSON.
  ASSERT_TRUE(c.impl->InstantiateProtocol(c.factory, settings, {}));
  const std::vector<test_support::CapturedRecord> records = c.log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kInfo);
  EXPECT_EQ(records[0].categories, logging::Categories(logging::Category::kNetStatus));
  const std::string prefix = "instantiating protocol with negotiated settings:\n{";
  EXPECT_EQ(records[0].message.substr(0, prefix.size()), prefix);
  EXPECT_NE(records[0].message.find("\"tcp_settings\""), std::string::npos) << records[0].message;
}

TEST(ConnectionImpl, EgressBytesCountTheHeaderAndIngressBytesDoNot) {
  Connection c;
  // Two credits cover both sends, one blocking and one not.
  c.protocol->credits = 2;
  c.impl->Send(Span("12345"), 0, true);
  c.impl->Send(Span("123"), 1, false);
  c.Receive("abcdefg");
  EXPECT_EQ(c.ProtocolCount(pm::protocol_egress_payloads), 2u);
  // Each egress payload counts one byte of header: 5+1 and 3+1.
  EXPECT_EQ(c.ProtocolCount(pm::protocol_egress_bytes), 6u + 4u);
  EXPECT_EQ(c.ProtocolCount(pm::protocol_ingress_payloads), 1u);
  // Ingress counts only the payload, 7 bytes.
  EXPECT_EQ(c.ProtocolCount(pm::protocol_ingress_bytes), 7u);
  // The connection enabled the protocol group in its set.
  EXPECT_TRUE((*c.protocol_metrics)[pm::protocol_egress_bytes.counter].active());
}

TEST(ConnectionImpl, MaxPayloadSizeLeavesRoomForTheControlHeader) {
  for (const std::uint64_t transport_max : {1200ull, 2097152ull}) {
    Connection c(false, {}, transport_max);
    // One byte of each transport payload is kept for the control header; 1200 gives 1199.
    EXPECT_EQ(c.protocol->MaxPayloadSize(), transport_max - 1);
  }
  Connection unestablished(false, {}, 0);
  // A transport maximum of 0 gives 0 rather than wrapping below zero.
  EXPECT_EQ(unestablished.protocol->MaxPayloadSize(), 0u);
}

TEST(ConnectionImpl, InstantiationPicksTheSideAndPassesFactoryErrorsThrough) {
  // Each side makes its protocol through its own factory call: the client calls the client one and
  // the server calls the server one.
  Connection client(false), server(true);
  EXPECT_EQ(client.factory.client_calls, 1);
  EXPECT_EQ(client.factory.server_calls, 0);
  EXPECT_EQ(server.factory.server_calls, 1);
  EXPECT_FALSE(client.protocol->IsServer());
  EXPECT_TRUE(server.protocol->IsServer());

  // With fail set, the factory makes no protocol and its error comes back unchanged.
  client.factory.fail = true;
  const auto failed = client.impl->InstantiateProtocol(client.factory, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.Error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(failed.Error().message, "Unsupported protocol");
  // The installed protocol stays.
  client.protocol->credits = 1;
  client.impl->Send(Span("x"), 0, false);
  EXPECT_EQ(client.sent.size(), 1u);
}

// Field 1 (an empty message) is "ping" to a worker and "pong" from one.
TEST(ConnectionImpl, MessagesAreLoggedAsJsonOfTheirDirectionsType) {
  const std::string one_field("\x0a\x00", 2);
  struct Case {
    bool is_server;
    const char* sent;      // renderer of what this side sends
    const char* received;  // and of what it receives
  };
  // Each side renders what it sends and what it receives by the direction's message type: a client
  // sends "pong" and receives "ping", and a server the reverse.
  for (const Case& test : {Case{false, "pong", "ping"}, Case{true, "ping", "pong"}}) {
    Connection c(test.is_server);
    c.protocol->credits = 2;
    c.impl->Send(Span(one_field), 0, true);
    // The same two bytes come back as a received message and are logged with the Receive category.
    c.Receive(one_field);
    ASSERT_TRUE(c.impl->PopReceived().has_value());
    const std::vector<test_support::CapturedRecord> records = c.log.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::Level::kInfo);
    EXPECT_EQ(records[0].categories, logging::Category::kSend | logging::Category::kNet);
    EXPECT_NE(records[0].message.find(std::string("\"") + test.sent + "\""), std::string::npos)
        << records[0].message;
    EXPECT_EQ(records[1].categories, logging::Category::kReceive | logging::Category::kNet);
    EXPECT_NE(records[1].message.find(std::string("\"") + test.received + "\""),
              std::string::npos)
        << records[1].message;
  }
  Connection c;
  c.protocol->credits = 1;
  // Bytes that fail to parse are still sent, and they log the corrupted-data error at Info instead
  // of JSON.
  c.impl->Send(Span("\xff\xff"), 0, true);
  EXPECT_EQ(c.log.Lines(),
            std::vector<std::string>{std::string("Info ") + kPbioErrorCorruptedData});
}

TEST(ConnectionImpl, SentReceivedAndFlushedMessagesReachTheReplayLog) {
  // The directory name includes the process id so that parallel test runs do not share files.
  const std::string dir = fs::temp_directory_path() / ("connection_replay_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const bool is_server : {false, true}) {
    shunt::connection::ProtocolLogSettings settings;
    // The client and the server write to separate file prefixes in the same directory; the first
    // file gets the suffix "0.log".
    settings.file_prefix = usl::string((dir + (is_server ? "/s-" : "/c-")).c_str());
    settings.max_file_count = 1;
    settings.max_file_bytes = 1 << 20;
    {
      // The Connection is scoped, so it has gone out of scope before its file is read below.
      Connection c(is_server, settings);
      c.protocol->credits = 1;
      c.impl->Send(Span("out"), 9, true);
      c.Receive("in");
      c.impl->PopReceived();
      c.impl->Flush();
      EXPECT_EQ(c.protocol->flushes, 1u);
    }
    const auto entries = replay_test::ReadEntries(dir + (is_server ? "/s-0.log" : "/c-0.log"));
    // The test does not check entry 0. Entries 1 to 3 are the send, the receive and the marker
    // written by Flush.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].kind, replay_test::EntryKind::kSent);
    EXPECT_EQ(entries[1].payload, "out");
    EXPECT_EQ(entries[1].routing_key, 9u);
    // The flag on each entry depends on the side: it is 1 on a client's sent entry and on a
    // server's received entry.
    EXPECT_EQ(entries[1].flag, is_server ? 0u : 1u);
    EXPECT_EQ(entries[2].kind, replay_test::EntryKind::kReceived);
    EXPECT_EQ(entries[2].payload, "in");
    EXPECT_EQ(entries[2].routing_key, 0u);
    EXPECT_EQ(entries[2].flag, is_server ? 1u : 0u);
    EXPECT_EQ(entries[3].kind, replay_test::EntryKind::kMarker);
  }
  fs::remove_all(dir);
}

// Blocking senders on four threads, data on a network thread and pops on a
// dispatcher thread: every message is sent once and every received one
// popped once.
TEST(ConnectionImpl, SendersNetworkAndDispatcherThreadsShareTheConnection) {
  Connection c;
  // Each of the 300 network rounds gives 3 units of room, 900 in all, which is more than the 800
  // sends need. The loop after them keeps giving room until the senders finish.
  constexpr int kSenders = 4, kPerSender = 200, kReceived = 300;
  std::atomic<int> popped{0};
  std::atomic<bool> senders_done{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&c, s] {
      for (int i = 0; i < kPerSender; ++i)
        c.impl->Send(Span(std::to_string(s * 1000 + i)), static_cast<std::uint64_t>(i), true);
    });
  std::thread network([&] {
    for (int i = 0; i < kReceived; ++i) {
      c.Receive("W\x03");
      c.Receive("m" + std::to_string(i));
    }
    while (!senders_done.load()) {
      c.Receive("W\x10");
      std::this_thread::yield();
    }
  });
  std::thread dispatcher([&] {
    // The dispatcher stops after popping 300 messages, as many as the network thread delivers.
    while (popped.load() < kReceived) {
      if (c.impl->PopReceived()) popped.fetch_add(1);
      else std::this_thread::yield();
    }
  });
  for (std::thread& sender : senders) sender.join();
  // Set only after every sender has joined, so the network thread keeps giving room until no send
  // is left waiting.
  senders_done = true;
  network.join();
  dispatcher.join();
  // The number of packets sent equals the number of sends: none was lost or sent twice.
  EXPECT_EQ(c.sent.size(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_EQ(popped.load(), kReceived);
  EXPECT_EQ(c.ManagerCount(mm::connection_egress_messages), static_cast<std::uint64_t>(kSenders * kPerSender));
}

}  // namespace
}  // namespace connection_test
