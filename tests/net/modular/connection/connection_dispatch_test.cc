// Records of a connection manager fed frame by frame over a recording
// transport, with a fake clock: dispatch, early data, heartbeats, the
// graceful-shutdown text and resends, the negotiation limits on both sides,
// resent requests and the registry's try-lock.

#include <gtest/gtest.h>

#include <string>

#include "metrics/catalogue.h"
#include "net/modular/connection/connection_manager_fixture.h"
#include "net/modular/connection/control_frame.h"
#include "net/modular/connection/handshake_fragments.h"
#include "support/fake_clock.h"

namespace {

using namespace connection_test;
using shunt::connection::ByteBuffer;
using shunt::connection::ByteSpan;
using shunt::connection::ControlFrame;
using shunt::connection::HandshakeChunk;
using shunt::connection::PendingNegotiation;
using shunt::TransportError;
namespace m = metric_handles::connection_manager;

// Wraps one handshake chunk in a control frame with the flag false and the first field 0, and
// returns its wire bytes. A failed serialization is reported as a test failure instead of stopping
// the test.
std::string ChunkFrame(const HandshakeChunk& chunk) {
  ControlFrame frame{0, false, ControlFrame::Payload(chunk)};
  ByteBuffer buffer;
  EXPECT_TRUE(ControlFrame::Serialize(frame, buffer));
  return ToString(buffer);
}

// Splits an encoded negotiation message into chunks of at most max_chunk bytes and makes one frame
// for each chunk, in fragment order. Feeding the frames one by one gives the message to the
// manager piece by piece.
std::vector<std::string> NegotiationFrames(const shunt::NegotiationBytes& message,
                                           std::uint64_t max_chunk = 1199) {
  std::vector<std::string> frames;
  for (const HandshakeChunk& chunk : shunt::connection::FragmentMessage(
           ByteSpan(message.data(), message.size()), max_chunk))
    frames.push_back(ChunkFrame(chunk));
  return frames;
}

// The level sets the multiplex level in the requested settings. The client tests send one level
// and have the server answer a different one to trigger the client-side check.
shunt::NegotiationRequest Request(std::uint32_t level = 1) {
  return shunt::NegotiationRequest{"token", RequestedSettings(false, level),
                                   shunt::LocalProtocolSupport()};
}

// Puts the negotiation chunks among `sent` back together.
shunt::connection::HandshakeBytes Reassemble(const std::vector<SentPacket>& sent) {
  // Frames that fail to parse, or that hold a payload other than a handshake chunk, are skipped.
  // Heartbeats or shutdown frames mixed into `sent` therefore do not disturb the reassembly.
  shunt::connection::FragmentReassembler reassembler;
  for (const SentPacket& packet : sent) {
    auto parsed = ControlFrame::Parse(Span(packet.bytes));
    if (!parsed.error && parsed.frame.payload->index() == 0)
      reassembler.AddChunk(std::get<HandshakeChunk>(*parsed.frame.payload));
  }
  // An incomplete message gives an empty buffer instead of no value, so callers can compare or
  // decode the result either way.
  return reassembler.TakeMessage().value_or(shunt::connection::HandshakeBytes{});
}

// Each test shares one manager, registry, recording wire and fake clock. Records made by several
// cases stay in the same manager, so each case uses its own id.
class RecordTest : public testing::Test {
 protected:
  // A client record that sent its request and waits for the response.
  ConnectionRecord& AddClient(std::uint64_t id = 1, bool reliable = false,
                              std::uint64_t max_payload = 1200, std::uint32_t level = 1) {
    // The record starts in Negotiating with a pending negotiation and a 30000 ms deadline. This
    // matches a client whose request has gone out and whose response has not yet come.
    auto record = usl::MakeUnique<ConnectionRecord>(false, *metrics_);
    record->connection = usl::MakeShared<shunt::connection::ConnectionImpl>(
        log_.shared_logger(), usl::MakeShared<InternalMetrics>(), metrics_,
        shunt::connection::ProtocolLogSettings{}, false, &callbacks_, nullptr);
    record->connection->Transport() =
        usl::MakeUnique<RecordingTransport>(wire_, id, reliable, max_payload);
    record->session_token = "token";
    record->settings = RequestedSettings(false, level);
    record->negotiation = usl::MakeUnique<PendingNegotiation>();
    record->state = ConnectionState::Negotiating;
    record->deadline.Start(30000);
    // The test holds a shared reference to each connection, so its received queue can still be
    // read after the manager drops the record.
    connections_.push_back(record->connection);
    return manager_.AdoptRecordForTesting(id, std::move(record));
  }
  // The server's answer to `request`, as frames.
  std::vector<std::string> ResponseFrames(const shunt::NegotiationRequest& request) {
    // The response is reconciled against the fixture's limits, exactly as a server would build it.
    // The worker id is then overwritten, so log lines and initial_configuration can be checked for
    // "worker-7".
    auto response = shunt::ReconcileProtocolSettings(limits_, request, {});
    response.Value().initial_configuration.worker_id = "worker-7";
    auto bytes = shunt::EncodeNegotiationResponse(response);
    return NegotiationFrames(bytes.Value());
  }
  ConnectionRecord& Established(std::uint64_t id = 1, bool reliable = false,
                                std::uint64_t max_payload = 1200) {
    // The client is driven to Established by feeding it the server's response to a level-1
    // request. The sent frames are then cleared, so each test sees only its own traffic.
    ConnectionRecord& record = AddClient(id, reliable, max_payload);
    for (const std::string& frame : ResponseFrames(Request())) Feed(&record, frame);
    EXPECT_EQ(record.state, ConnectionState::Established);
    wire_.sent.clear();
    return record;
  }
  // The server side has no record until negotiation ends, so its frames go through `pending` with
  // a null record. Client records pass `record` and leave `pending` null.
  void Feed(ConnectionRecord* record, const std::string& frame, PendingNegotiation* pending = nullptr,
            std::uint64_t stream = 0) {
    ConnectionManager::Payload payload(frame.begin(), frame.end());
    manager_.DispatchData(record, pending, payload, stream);
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> frames;
    for (const SentPacket& packet : wire_.sent) frames.push_back(packet.bytes);
    return frames;
  }

  FakeClock clock_;
  test_support::LogCapture log_;
  std::shared_ptr<InternalMetrics> metrics_ = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry_{metrics_};
  PassThroughFactory factory_;
  shunt::NegotiationLimits limits_ = TestLimits();
  ConnectionManager manager_{factory_, &limits_, registry_, nullptr, nullptr, log_.shared_logger(),
                             metrics_};
  RecordingCallbacks callbacks_;
  RecordingTransport::Shared wire_;
  std::vector<std::shared_ptr<shunt::connection::ConnectionImpl>> connections_;
};

TEST_F(RecordTest, EarlyDataIsReplayedInOrderRightAfterInstantiation) {
  ConnectionRecord& record = AddClient();
  // Data frames that arrive while the record is still Negotiating are kept in early_data. Here
  // that is one frame on stream 0 and one on stream 2.
  Feed(&record, "\x04" "a");
  Feed(&record, "\x04" "b", nullptr, 2);
  EXPECT_EQ(record.early_data.size(), 2u);
  // The buffered frames must be handed to the connection when the protocol is instantiated, and
  // before any later frame. The test checks that "c" comes out after "a" and "b".
  for (const std::string& frame : ResponseFrames(Request())) Feed(&record, frame);
  Feed(&record, "\x04" "c");
  EXPECT_EQ(callbacks_.Events(), std::vector<std::string>{"connected 0"});
  EXPECT_TRUE(record.early_data.empty());
  auto& connection = *record.connection;
  EXPECT_EQ(Text(connection.PopReceived()), "a");
  EXPECT_EQ(Text(connection.PopReceived()), "b");
  EXPECT_EQ(Text(connection.PopReceived()), "c");
  EXPECT_EQ(record.initial_configuration->worker_id, "worker-7");
  EXPECT_TRUE(log_.Contains("Info worker worker-7 (REC 1) negotiation successful on client"));
  // A response chunk after the record left Negotiating changes nothing.
  for (const std::string& frame : ResponseFrames(Request(2))) Feed(&record, frame);
  EXPECT_EQ(factory_.client_calls, 1);
}

// Every frame but a negotiation chunk (or one that does not decode) restarts
// the heartbeat timeout; frames that are not data or control messages
// change nothing else.
TEST_F(RecordTest, HeartbeatTimeoutIsRestartedByEveryDecodedFrameButNegotiationChunks) {
  struct Case {
    const char* name;
    std::string frame;
    bool restarts;
  };
  // The first three cases are decoded non-chunk frames and restart the timeout. The others are a
  // chunk, or input that does not decode as a known frame, and leave it running.
  const Case cases[] = {
      {"heartbeat", "\x01", true},
      {"data", "\x04x", true},
      {"acknowledgement outside ClosingLocally", "\x03", true},
      {"negotiation chunk", ChunkFrame(HandshakeChunk{false, 0, Span("zz")}), false},
      {"empty", "", false},
      {"unknown kind", "\x0f", false},
      {"truncated chunk", std::string("\x00", 1), false},
      {"shutdown without its reserved byte", "\x02", false},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new record id, because records from earlier cases may still be in the
    // manager when the next case starts.
    ConnectionRecord& record = Established(id++);
    record.deadline.Start(60000);
    // Disarming the periodic timer keeps heartbeats off the wire, so the empty-wire check after
    // the feed holds.
    record.periodic.Disarm();
    // The deadline is 60000 ms. A frame at 59999 ms that restarts it moves expiry to 119999 ms, so
    // the tick at 60000 ms finds the record alive. Without a restart the record expires at exactly
    // 60000 ms.
    clock_.AdvanceMs(59999);
    Feed(&record, c.frame);
    EXPECT_EQ(record.state, ConnectionState::Established);
    EXPECT_TRUE(wire_.sent.empty());
    clock_.AdvanceMs(1);
    manager_.Tick();
    if (c.restarts) {
      EXPECT_EQ(callbacks_.Events().back(), "connected 0");
    } else {
      EXPECT_EQ(callbacks_.Events().back(), "disconnected heartbeat timeout after 60000 ms");
      EXPECT_TRUE(log_.Contains("Error TRANSPORT: heartbeat timeout after 60000 ms"));
    }
    EXPECT_EQ(manager_.RecordCount(), c.restarts ? 1u : 0u);
    EXPECT_EQ(GaugeValue(*metrics_, m::connection_active_connections), c.restarts ? 1u : 0u);
    // Another 60000 ms ends even the restarted deadlines. Every case therefore leaves an empty
    // table and a zero gauge before the next case runs.
    clock_.AdvanceMs(60000);
    manager_.Tick();
    EXPECT_EQ(manager_.RecordCount(), 0u);
  }
}

TEST_F(RecordTest, HeartbeatLeavesOnlyAfterAWholeIdleIntervalAndRotatesOverStreams) {
  ConnectionRecord& record = Established();
  record.periodic.Start(3000);
  // Collects the stream of every sent packet whose bytes are exactly the heartbeat frame.
  const auto heartbeats = [&] {
    std::vector<std::uint64_t> streams;
    for (const SentPacket& packet : wire_.sent)
      if (packet.bytes == "\x01") streams.push_back(packet.stream);
    return streams;
  };
  clock_.AdvanceMs(2999);
  manager_.Tick();
  // Sending at 2999 ms counts as activity. At 3000 ms the periodic timer therefore starts its
  // interval again instead of sending a heartbeat, and the first heartbeat goes out only at 6000
  // ms.
  record.connection->Send(Span("busy"), 0, false);
  clock_.AdvanceMs(1);
  manager_.Tick();  // something was sent: the interval starts again
  EXPECT_TRUE(heartbeats().empty());
  clock_.AdvanceMs(2999);
  manager_.Tick();
  EXPECT_TRUE(heartbeats().empty());
  clock_.AdvanceMs(1);
  manager_.Tick();
  EXPECT_EQ(heartbeats(), (std::vector<std::uint64_t>{0}));
  clock_.AdvanceMs(3000);
  manager_.Tick();
  // The second heartbeat, at 9000 ms, goes out on stream 1 instead of stream 0. Successive
  // heartbeats move on to the next stream.
  EXPECT_EQ(heartbeats(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(log_.Contains("Debug worker worker-7 [heartbeat]"));
}

// The text is "<CODE>: <message>"; the room is the payload limit less the
// frame's two header bytes.
TEST_F(RecordTest, GracefulShutdownTextIsCutToTheRoomEndingInDots) {
  struct Case {
    std::uint64_t max_payload;
    std::size_t message_size;
    std::string expected;
  };
  const std::string prefix = "LOCAL_SHUTDOWN: ";
  // Worked example: a payload of 40 leaves 38 bytes of room, and the prefix takes 16. That leaves
  // 22 bytes, so 22 x's fit exactly. With 23 x's the text is cut to 19 x's plus "...". A payload
  // of 4 leaves 2 bytes of room, so only ".." remains. A payload of 2 leaves no room at all.
  const Case cases[] = {
      {40, 22, prefix + std::string(22, 'x')},                 // exactly the room
      {40, 23, prefix + std::string(19, 'x') + "..."},         // one byte more
      {4, 5, ".."},                                            // room below three
      {2, 5, ""},                                              // no room
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    // Folds both case fields into one number, so a failure names the case that failed.
    SCOPED_TRACE(c.max_payload * 100 + c.message_size);
    ConnectionRecord& record = Established(id++, /*reliable=*/false, c.max_payload);
    record.connection->RequestShutdown(ErrorT<shunt::ErrorCode>(
        shunt::ErrorCode::LOCAL_SHUTDOWN, std::string(c.message_size, 'x')));
    manager_.Tick();
    EXPECT_EQ(record.state, ConnectionState::ClosingLocally);
    ASSERT_EQ(wire_.sent.size(), 1u);
    EXPECT_EQ(wire_.sent[0].bytes, std::string("\x02\x00", 2) + c.expected);
    wire_.sent.clear();
    // On ClosingLocally an acknowledgement ends the record at once, with no need to wait for the
    // shutdown timeout.
    Feed(&record, "\x03");  // acknowledged: removed at once
    EXPECT_EQ(manager_.FindRecord(id - 1), nullptr);
  }
}

TEST_F(RecordTest, GracefulShutdownIsResentOnlyOnUnreliableTransportsUntilItTimesOut) {
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable" : "unreliable");
    ConnectionRecord& record = Established(reliable ? 2 : 1, reliable);
    record.connection->RequestShutdown(
        ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "bye"));
    manager_.Tick();
    EXPECT_EQ(callbacks_.Events().back(), "disconnected bye");
    EXPECT_TRUE(log_.Contains("Info worker worker-7 initiating shutdown: LOCAL_SHUTDOWN: bye"));
    // Ten steps of 500 ms bring the clock to 5000 ms. A tick runs after each step.
    for (int ms = 0; ms < 4999; ms += 500) {
      clock_.AdvanceMs(500);
      manager_.Tick();
    }
    // 5000 ms shutdown timeout and 1000 ms resends from the settings: sent
    // at 0, 1000, ..., 5000 when unreliable, then closed in that tick.
    EXPECT_EQ(wire_.sent.size(), reliable ? 1u : 6u);
    // At 5001 ms the shutdown timeout has passed and the record is removed. Neither transport gets
    // an acknowledgement.
    clock_.AdvanceMs(1);
    manager_.Tick();
    EXPECT_EQ(manager_.RecordCount(), 0u);
    // log_ is never cleared between the two passes. The reliable pass runs second, so its count
    // includes the warning from the unreliable pass.
    EXPECT_EQ(log_.Count("Warn worker worker-7 shutdown timed out"), reliable ? 2u : 1u);
    wire_.sent.clear();
  }
}

TEST_F(RecordTest, ServerAnswersAnOversizedRequestOnceAndKeepsNoMoreOfIt) {
  auto pending = usl::MakeUnique<PendingNegotiation>();
  pending->transport = usl::MakeUnique<RecordingTransport>(wire_, 9, false, 1200);
  pending->deadline.Start(5000);
  PendingNegotiation& entry = manager_.AdoptPendingForTesting(9, std::move(pending));
  // Forty chunks of 60000 bytes each. The 18th chunk brings the total to 1,080,000 bytes, which is
  // past the 1048576-byte limit in the message. The reassembler then has to drop everything it
  // holds.
  const std::string body(60000, 'q');
  for (std::uint64_t index = 0; index < 40; ++index)
    Feed(nullptr, ChunkFrame(HandshakeChunk{false, index, Span(body)}), &entry);
  EXPECT_EQ(entry.reassembler.BufferedBytes(), 0u);
  // The reply the server sent back is a negotiation failure and does not decode as a response. The
  // expected message below is the error carried in that reply.
  const auto answer = shunt::DecodeNegotiationResponse(Reassemble(wire_.sent));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.Error().message,
            "PAYLOAD: negotiation payload exceeded size limit (1048576 bytes)");
  EXPECT_EQ(log_.Count("Warn unknown worker (REC 9) negotiation failed: PAYLOAD: negotiation "
                       "payload exceeded size limit (1048576 bytes)"),
            1u);
  // One answer, however many chunks follow, until the accept timeout.
  const std::size_t answered = wire_.sent.size();
  // A further chunk after the refusal gets no second answer. The entry is removed only when its
  // 5000 ms accept deadline ends.
  Feed(nullptr, ChunkFrame(HandshakeChunk{true, 41, Span("x")}), &entry);
  EXPECT_EQ(wire_.sent.size(), answered);
  clock_.AdvanceMs(5000);
  manager_.Tick();
  EXPECT_EQ(manager_.PendingCount(), 0u);
}

// The client's own limits on what a server answers.
TEST_F(RecordTest, ClientRefusesOversizedResponsesAndRaisedMultiplexLevels) {
  {
    // Same oversized sequence as the server test, now on the client. The client refuses the
    // response itself and starts a graceful shutdown that carries the error text.
    ConnectionRecord& record = AddClient(1);
    const std::string body(60000, 'q');
    for (std::uint64_t index = 0; index < 40; ++index)
      Feed(&record, ChunkFrame(HandshakeChunk{false, index, Span(body)}));
    EXPECT_EQ(record.negotiation->reassembler.BufferedBytes(), 0u);
    EXPECT_EQ(record.state, ConnectionState::ClosingLocally);
    manager_.Tick();
    EXPECT_EQ(wire_.sent.back().bytes,
              std::string("\x02\x00", 2) +
                  "PAYLOAD: negotiation payload exceeded size limit (1048576 bytes)");
  }
  {
    ConnectionRecord& record = AddClient(2, false, 1200, /*level=*/1);
    // The server answers a level-4 request, while this client asked for level 1. The response
    // raises the level, so the client must refuse it before calling the factory.
    for (const std::string& frame : ResponseFrames(Request(/*level=*/4))) Feed(&record, frame);
    EXPECT_EQ(record.state, ConnectionState::ClosingLocally);
    EXPECT_EQ(factory_.client_calls, 0);
  }
  // Both refusals reach the runtime as connect failures, in the order the two blocks ran.
  EXPECT_EQ(callbacks_.Events(),
            (std::vector<std::string>{
                "connect failed negotiation payload exceeded size limit (1048576 bytes)",
                "connect failed protocol instantiation failed: determined multiplex level exceeds "
                "the requested level"}));
  EXPECT_TRUE(log_.Contains("Error worker worker-7 negotiation failed on client: PAYLOAD: "
                            "protocol instantiation failed: determined multiplex level"));
}

TEST_F(RecordTest, ServerAnswersAResentRequestAgainAndInstantiatesOnce) {
  RecordingCallbacks server_callbacks;
  auto server = registry_.Register(ServerParameters("token"), &server_callbacks,
                                   log_.shared_logger(), usl::MakeShared<InternalMetrics>(), {});
  auto pending = usl::MakeUnique<PendingNegotiation>();
  // A payload limit of 41 with 40-byte chunks forces the request into several frames. That
  // exercises reassembly on the server.
  pending->transport = usl::MakeUnique<RecordingTransport>(wire_, 5, false, 41);
  pending->deadline.Start(5000);
  PendingNegotiation& entry = manager_.AdoptPendingForTesting(5, std::move(pending));
  const auto request = NegotiationFrames(shunt::EncodeNegotiationRequest(Request()).Value(), 40);
  ASSERT_GT(request.size(), 1u);  // several chunks
  for (const std::string& frame : request) Feed(nullptr, frame, &entry);
  ASSERT_EQ(manager_.PendingCount(), 0u);
  ConnectionRecord* record = manager_.FindRecord(5);
  ASSERT_NE(record, nullptr);
  // A completed match removes the token's registration, so the resent request below cannot be
  // matched again through the registry.
  EXPECT_TRUE(registry_.by_token.empty());
  const auto first = Reassemble(wire_.sent);
  wire_.sent.clear();
  // The pending entry has become a record, so the resent chunks go to the record. It answers with
  // the same bytes and does not create the protocol again.
  for (const std::string& frame : request) Feed(record, frame);
  EXPECT_EQ(Reassemble(wire_.sent), first);
  EXPECT_EQ(factory_.server_calls, 1);
  EXPECT_EQ(server_callbacks.Events(), std::vector<std::string>{"connected 0"});
  const auto answer = shunt::DecodeNegotiationResponse(first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.Value().initial_configuration.worker_id, "worker-7");
  EXPECT_EQ(answer.Value().determined_settings, record->settings);
}

TEST_F(RecordTest, ServerDropsDataBeforeItIsEstablished) {
  RecordingCallbacks server_callbacks;
  registry_.Register(ServerParameters("token"), &server_callbacks, log_.shared_logger(),
                     usl::MakeShared<InternalMetrics>(), {});
  auto pending = usl::MakeUnique<PendingNegotiation>();
  pending->transport = usl::MakeUnique<RecordingTransport>(wire_, 5, false, 1200);
  PendingNegotiation& entry = manager_.AdoptPendingForTesting(5, std::move(pending));
  // While negotiation is pending, only chunks are taken. A data frame at this point is dropped and
  // never replayed. The on_messages hook set next fails the test if it shows up later.
  Feed(nullptr, "\x04" "early", &entry);  // a pending negotiation takes chunks only
  server_callbacks.on_messages = [] { ADD_FAILURE() << "no message expected"; };
  for (const std::string& frame :
       NegotiationFrames(shunt::EncodeNegotiationRequest(Request()).Value()))
    Feed(nullptr, frame, &entry);
  ConnectionRecord* record = manager_.FindRecord(5);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state, ConnectionState::Established);
  EXPECT_FALSE(record->connection->PopReceived());
}

TEST_F(RecordTest, TickThatCannotLockTheRegistryStillHandlesItsOwnTable) {
  RecordingCallbacks server_callbacks;
  // A registration for another token, with a deadline of 1000, stays waiting for a client. It is
  // what keeps the negotiating gauge at one.
  registry_.Register(ServerParameters("other", 1000), &server_callbacks, log_.shared_logger(),
                     usl::MakeShared<InternalMetrics>(), {});
  ConnectionRecord& record = Established();
  record.deadline.Start(60000);
  manager_.Tick();
  EXPECT_EQ(GaugeValue(*metrics_, m::connection_active_connections), 1u);
  EXPECT_EQ(GaugeValue(*metrics_, m::connection_negotiating_connections), 1u);  // the registry's
  clock_.AdvanceMs(60000);
  {
    // While the test holds the registry mutex, the tick must still expire the manager's own
    // record. It may leave the registry's timeouts for a later tick.
    std::lock_guard<std::mutex> held(registry_.mutex);
    manager_.Tick();
  }
  EXPECT_EQ(manager_.RecordCount(), 0u);
  EXPECT_EQ(callbacks_.Events().back(), "disconnected heartbeat timeout after 60000 ms");
  EXPECT_EQ(GaugeValue(*metrics_, m::connection_active_connections), 0u);
  EXPECT_TRUE(server_callbacks.Events().empty());
  // With the lock released, this tick reaches the registry. The waiting registration has passed
  // its deadline, fails, and moves from negotiating to terminating.
  manager_.Tick();
  EXPECT_EQ(server_callbacks.Events(),
            std::vector<std::string>{"connect failed timed out waiting for client to appear"});
  EXPECT_EQ(GaugeValue(*metrics_, m::connection_negotiating_connections), 0u);
  EXPECT_EQ(GaugeValue(*metrics_, m::connection_terminating_connections), 1u);
}

TEST_F(RecordTest, ClientFailingBeforeItsTransportIsUpCancelsItAndWaitsForIt) {
  ConnectionRecord& record = AddClient();
  // Before the transport is up there is nothing to shut down gracefully. Failing cancels the
  // transport attempt, disarms the deadline, and leaves the record Abandoned.
  record.state = ConnectionState::AwaitingPeer;
  record.Fail(TransportError(shunt::ErrorCode::TIMEOUT, "late"), true);
  EXPECT_EQ(record.state, ConnectionState::Abandoned);
  EXPECT_EQ(wire_.cancels, 1);
  EXPECT_FALSE(record.deadline.armed());
  clock_.AdvanceMs(1000000);
  // An abandoned record is not dropped on timeout. It stays until the cancelled transport reports
  // back, even after a very long time.
  manager_.Tick();
  EXPECT_EQ(manager_.RecordCount(), 1u);
  // A failure once established changes nothing.
  ConnectionRecord& established = Established(2);
  // Fail has no effect on an Established record: its state stays the same and no extra callback
  // fires.
  established.Fail(TransportError(shunt::ErrorCode::TIMEOUT, "late"), true);
  EXPECT_EQ(established.state, ConnectionState::Established);
  EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"connect failed late", "connected 0"}));
}

}  // namespace

// The source reports a transport ended; the runtime hears of it once, also
// for an established connection whose transport closes.
TEST_F(RecordTest, EndedTransportsReachTheRuntimeOnce) {
  struct Case {
    const char* name;
    bool established;
    bool lost;  // OnConnectionLost, else OnConnectionClosed
    std::string event;
  };
  const Case cases[] = {
      {"established, lost", true, true, "disconnected reset"},
      {"established, closed", true, false, "disconnected reset"},
      {"negotiating, lost", false, true, "connect failed reset"},
      {"negotiating, closed", false, false, "connect failed reset"},
  };
  // Ids are spaced 0x1000 apart. The manager is told which transport ended by a pointer whose
  // value equals the record's id, and the expectations show that it finds the record this way.
  std::uint64_t id = 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRecord& record = c.established ? Established(id) : AddClient(id);
    auto* connection = reinterpret_cast<shunt::connection::TcpShardConnection*>(id);
    const TransportError error(shunt::ErrorCode::TRANSPORT, "reset");
    if (c.lost) {
      manager_.OnConnectionLost(connection, error);
    } else {
      manager_.OnConnectionClosed(connection, error);
    }
    EXPECT_EQ(record.state, ConnectionState::Closed);
    EXPECT_EQ(callbacks_.Events().back(), c.event);
    const std::size_t events = callbacks_.Events().size();
    // After the first report the record is Closed and no longer found. A second report and the
    // next tick remove it without adding a callback.
    manager_.OnConnectionLost(connection, error);  // a second report finds nothing
    manager_.Tick();
    EXPECT_EQ(manager_.FindRecord(id), nullptr);
    EXPECT_EQ(callbacks_.Events().size(), events);
    id += 0x1000;
  }
  EXPECT_TRUE(log_.Contains("Error worker worker-7 transport disconnected: TRANSPORT: reset"));
}

// Incoming transports that belong to no record: refused while acceptance is
// off, else held until their negotiation, their loss or their deadline.
TEST_F(RecordTest, IncomingTransportsAreHeldOnlyWhileAccepting) {
  shunt::connection::TcpShardConnection refused, accepted, unknown;
  // While accepting is off, an incoming transport is released at once and nothing is kept pending.
  manager_.SetAccepting(false, 5000);
  manager_.OnConnectionEstablished(&refused);
  EXPECT_EQ(manager_.PendingCount(), 0u);
  EXPECT_TRUE(refused.Release());  // already released

  manager_.SetAccepting(true, 5000);
  manager_.OnConnectionEstablished(&accepted);
  EXPECT_EQ(manager_.PendingCount(), 1u);
  EXPECT_TRUE(log_.Contains("Debug unknown worker (TCP "));
  EXPECT_TRUE(log_.Contains(") awaiting protocol negotiation"));
  // Losing an accepted transport removes its pending entry and releases it.
  manager_.OnConnectionLost(&accepted, TransportError(shunt::ErrorCode::TRANSPORT, "gone"));
  EXPECT_EQ(manager_.PendingCount(), 0u);
  EXPECT_TRUE(accepted.Release());

  // A close for a transport the manager never held is still released.
  manager_.OnConnectionClosed(&unknown, TransportError(shunt::ErrorCode::TRANSPORT, "gone"));
  EXPECT_TRUE(unknown.Release());
}

TEST_F(RecordTest, APeersShutdownTextIsEscapedInLogLinesAndKeptForTheCaller) {
  // The peer's text holds a newline, control bytes, a backslash and bytes above 0x7f. It is meant
  // to test escaping in log lines.
  const std::string text = "bye\nError forged\x01\x1b[2J\\\x7f\xff\xc2\x9b";
  for (const bool established : {true, false}) {
    SCOPED_TRACE(established ? "established" : "negotiating");
    log_.Clear();
    ConnectionRecord& record = established ? Established(1) : AddClient(2);
    Feed(&record, std::string("\x02\x00", 2) + text);
    // The 60000 ms advance lets the tick end the record in both states, so the callback with the
    // peer's text has run before the checks.
    clock_.AdvanceMs(60000);
    manager_.Tick();
    // The callback receives the peer's text unchanged. Only the log line escapes it.
    const std::string told = "the server shutdown with message: " + text;
    EXPECT_EQ(callbacks_.Events().back(),
              (established ? "disconnected " : "connect failed ") + told);
    EXPECT_TRUE(log_.Contains(
        "peer initiated shutdown: REMOTE_SHUTDOWN: the server shutdown with message: "
        "bye\\nError forged\\x01\\x1b[2J\\\\\\x7f\\xff\\xc2\\x9b"));
    // No raw byte from the text may appear in any log line. The newline in particular must not
    // start a forged line.
    for (const std::string& line : log_.Lines()) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.find_first_of("\x01\x1b\x7f\xff\x9b"), std::string::npos);
      EXPECT_EQ(line.find("\nError forged"), std::string::npos);
    }
  }
}
