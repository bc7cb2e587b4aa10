// Two TCP protocols, each in a ConnectionImpl, joined by a loopback
// transport that the test pumps, on a fake clock: routing onto streams, the
// flush delay and the size-triggered flush, the message size limit, flow
// control with the default windows, compression, the settings log line, and
// refused settings and payloads.

#include "net/modular/protocol/tcp_protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_test_fakes.h"
#include "net/modular/connection/control_frame.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "single_protocol_factory.h"
#include "test_bytes.h"

namespace {

using connection_test::RecordingCallbacks;
using shunt::ErrorCode;
using shunt::ProtocolSettings;
using shunt::ProtocolSupport;
using shunt::connection::ConnectionImpl;
using shunt::connection::ConnectionOwnerLink;
using shunt::protocol::TcpProtocol;
using Buffer = shunt::connection::ConnectionProtocol::Buffer;
using protocol_test::Bytes;
using protocol_test::Text;

// One send as the loopback saw it: the bytes still begin with the control frame header, which Pump
// parses and strips, and stream is the transport stream the connection picked.
struct Packet {
  Buffer bytes;  // with the control frame header
  std::uint64_t stream;
};

// Keeps what the connection sends until the test delivers it.
class LoopbackTransport : public shunt::connection::Transport {
 public:
  // The transport does not own the deque; Endpoint declares outbox before impl, so the deque
  // outlives the Endpoint's own reference to the connection that holds this transport.
  explicit LoopbackTransport(std::deque<Packet>* outbox) : outbox_(outbox) {}
  std::uint64_t Id() override { return 1; }
  usl::string Describe() override { return "loopback"; }
  // 1 << 30 is 1073741824 bytes, far above the largest payload these tests build (about 65538
  // bytes), so every size limit the tests reach is the protocol's own.
  std::uint64_t MaxPayloadSize() override { return 1 << 30; }
  bool IsReliable() override { return true; }
  bool Activate() override { return false; }
  void Cancel() override {}
  void ApplyFlowControl(bool, const ProtocolSettings&) override {}
  // Appends in call order, so the deque holds payloads in send order and Pump hands them on in
  // that same order.
  void Send(Payload payload, std::uint64_t stream) override {
    outbox_->push_back({std::move(payload), stream});
  }

 private:
  std::deque<Packet>* outbox_;
};

using TcpFactory = protocol_test::SingleProtocolFactory<TcpProtocol>;

// Both the client and the server halves get the same level and flush delay; a test that wants them
// to differ edits one half afterwards, as the settings-line test does for the server's delay.
ProtocolSettings TcpSettings(std::uint8_t level, std::uint32_t flush_delay_ms) {
  ProtocolSettings settings;
  settings.tcp_settings = shunt::TcpSettings{{level, flush_delay_ms}, {level, flush_delay_ms}};
  return settings;
}

// One side of a connection. The constructor's initializer uses log and &callbacks, which are
// declared before impl and so already exist when the connection is built.
struct Endpoint {
  Endpoint(bool is_server, const ProtocolSettings& settings, const ProtocolSupport& support)
      : impl(usl::MakeShared<ConnectionImpl>(log.shared_logger(), usl::MakeShared<InternalMetrics>(),
                                             usl::MakeShared<InternalMetrics>(),
                                             shunt::connection::ProtocolLogSettings{}, is_server,
                                             &callbacks, nullptr)) {
    // The loopback is installed before the protocol is instantiated, so the protocol is created
    // with the transport already in place.
    impl->Transport() = usl::MakeUnique<LoopbackTransport>(&outbox);
    // created keeps either success or the ErrorCode and message the refusal test checks; protocol
    // is whatever the factory made last, which the flow-control test calls directly.
    created = impl->InstantiateProtocol(factory, settings, support);
    protocol = factory.last;
  }

  std::string Reason() { return protocol_test::ShutdownReasonText(*impl); }
  // Pops until PopReceived returns no buffer, so one call drains everything received so far, in
  // arrival order.
  std::vector<std::string> PopAll() {
    std::vector<std::string> messages;
    while (std::optional<Buffer> message = impl->PopReceived()) messages.push_back(Text(*message));
    return messages;
  }
  // Hands raw bytes straight to OnData with a chosen stream and type, skipping the control frame
  // parse that Pump does, so a test can feed any payload under any type.
  void Receive(const std::string& bytes, std::uint64_t stream, std::uint8_t type) {
    Buffer buffer(bytes.begin(), bytes.end());
    impl->OnData(buffer, stream, type);
  }

  test_support::LogCapture log;
  RecordingCallbacks callbacks;
  TcpFactory factory;
  std::deque<Packet> outbox;
  std::shared_ptr<ConnectionImpl> impl;
  Result<result_detail::PlaceholderT, ErrorCode> created;
  TcpProtocol* protocol = nullptr;
};

// Delivers everything `from` sent to `to`, as the connection layer would.
void Pump(Endpoint& from, Endpoint& to) {
  // An ASSERT failure here returns from Pump only, leaving the remaining packets queued in
  // from.outbox.
  while (!from.outbox.empty()) {
    Packet packet = std::move(from.outbox.front());
    from.outbox.pop_front();
    const auto parsed = shunt::connection::ControlFrame::Parse(packet.bytes.span());
    ASSERT_FALSE(parsed.error);
    packet.bytes.drop_front(parsed.consumed);
    to.impl->OnData(packet.bytes, packet.stream, parsed.frame.kind);
  }
}

// The client is built with is_server false and the server with true; both share the same settings
// and support.
struct Pair {
  Pair(const ProtocolSettings& settings, const ProtocolSupport& support = {})
      : client(false, settings, support), server(true, settings, support) {}
  // One round each way: whatever the server sends while handling the client's payloads goes back
  // in the second Pump, but anything the client sends in answer stays queued until the next call.
  void PumpBoth() {
    Pump(client, server);
    Pump(server, client);
  }
  Endpoint client, server;
};

TEST(TcpProtocolCreate, LogsItsSettingsLine) {
  FakeClock clock;
  // The client keeps a flush delay of 5 and the server gets 7, so each side's settings line shows
  // its own value.
  ProtocolSettings settings = TcpSettings(4, 5);
  settings.tcp_settings->server.flush_delay_ms = 7;
  Pair pair(settings);
  ASSERT_TRUE(pair.client.created);
  // The protocol's own line goes under the settings category (after the
  // connection's instantiation line).
  std::vector<std::string> settings_lines;
  for (const test_support::CapturedRecord& record : pair.client.log.Records()) {
    // The categories must match exactly, so a record tagged with other categories as well is not
    // counted.
    if (record.categories == logging::Categories(logging::Category::kProtocolSettings))
      settings_lines.push_back(std::string(test_support::LevelName(record.level)) + " " + record.message);
  }
  // Exactly one record, at Debug level, carrying the client's delay of 5 and level 4.
  EXPECT_EQ(settings_lines, std::vector<std::string>{
                                R"(Debug {"tcp_flush_delay_millis":5,"tcp_new_multiplex_level":4})"});
  EXPECT_TRUE(pair.server.log.Contains(R"({"tcp_flush_delay_millis":7,)"));
}

// Windows of 0 on either side, a client-side zero window, a window of 2^32 − 15 and a level of 0
// are each refused, while the window 2^32 − 16 below is accepted.
TEST(TcpProtocolCreate, RefusesWindowsThatRoundToZeroAndALevelOfZero) {
  struct Case {
    std::uint8_t level;
    std::uint32_t client_window, server_window;
    const char* error;
  };
  const Case cases[] = {
      {4, 0, 100, "invalid receive window size"},
      {4, 100, 0, "invalid receive window size"},
      {4, 100, 4294967281u, "invalid receive window size"},
      {0, 100, 100, "invalid TCP multiplex level"},
  };
  // Each case is tried as client and as server, since both sides must refuse the same settings.
  for (const Case& c : cases) {
    ProtocolSettings settings = TcpSettings(c.level, 0);
    settings.flow_control = shunt::FlowControlSettings{c.client_window, c.server_window};
    for (bool is_server : {false, true}) {
      Endpoint endpoint(is_server, settings, {});
      // The expected message is streamed in so a failing case names itself.
      ASSERT_FALSE(endpoint.created) << c.error;
      EXPECT_EQ(endpoint.created.Error().code, ErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(std::string(endpoint.created.Error().message), c.error);
    }
  }
  // The boundary that passes: 4294967280, which is 2^32 − 16, as the client window, with a server
  // window of 1 and level 1.
  ProtocolSettings settings = TcpSettings(1, 0);
  settings.flow_control = shunt::FlowControlSettings{4294967280u, 1};
  EXPECT_TRUE(Endpoint(false, settings, {}).created);
}

// With level 4, keys 5, 9, 2 and 4 land on streams 1, 1, 2 and 0, which is each key modulo 4.
TEST(TcpProtocolSend, RoutesKeysOntoStreamsAndDeliversInOrder) {
  FakeClock clock;
  Pair pair(TcpSettings(4, 0));
  for (std::uint64_t key : {5, 9, 2, 4}) {
    pair.client.impl->Send(Bytes("m" + std::to_string(key)), key, false);
  }
  ASSERT_EQ(pair.client.outbox.size(), 4u);  // no delay: one payload each
  std::vector<std::uint64_t> streams;
  for (const Packet& p : pair.client.outbox) streams.push_back(p.stream);
  EXPECT_EQ(streams, (std::vector<std::uint64_t>{1, 1, 2, 0}));
  pair.PumpBoth();
  // All four payloads reach the server in one pump, so the popped order here matches the send
  // order even across streams.
  EXPECT_EQ(pair.server.PopAll(), (std::vector<std::string>{"m5", "m9", "m2", "m4"}));

  // Level 1 leaves only stream 0, so key 77 goes there too.
  Pair single(TcpSettings(1, 0));
  single.client.impl->Send(Bytes("x"), 77, false);
  EXPECT_EQ(single.client.outbox.front().stream, 0u);
}

// Keys 1 and 5 both map to stream 1 under level 4 (1 % 4 and 5 % 4), so once the 5 ms delay has
// passed the two messages leave as a single payload on that stream.
TEST(TcpProtocolSend, FlushDelayHoldsSmallMessagesUntilTheUpdate) {
  FakeClock clock;
  Pair pair(TcpSettings(4, 5));
  pair.client.impl->Send(Bytes("a"), 1, false);
  pair.client.impl->Send(Bytes("b"), 5, false);
  EXPECT_TRUE(pair.client.outbox.empty());
  // At 4 ms the delay has not yet run out, so Update sends nothing.
  clock.AdvanceMs(4);
  pair.client.impl->Update();
  EXPECT_TRUE(pair.client.outbox.empty());
  clock.AdvanceMs(1);
  pair.client.impl->Update();  // due now, flushed once strictly past
  clock.AdvanceMs(1);
  pair.client.impl->Update();
  ASSERT_EQ(pair.client.outbox.size(), 1u);  // both in one payload
  EXPECT_EQ(pair.client.outbox.front().stream, 1u);
  pair.PumpBoth();
  EXPECT_EQ(pair.server.PopAll(), (std::vector<std::string>{"a", "b"}));
  // Explicit flushes send at once.
  pair.client.impl->Send(Bytes("c"), 2, false);
  pair.client.impl->Flush();
  EXPECT_EQ(pair.client.outbox.size(), 1u);
}

// A quarter of the 262144-byte default window is 65536; once buffered bytes pass it, only the
// fullest stream is sent at once.
TEST(TcpProtocolSend, QuarterOfThePeersWindowFlushesTheFullestStreamAtOnce) {
  FakeClock clock;
  Pair pair(TcpSettings(4, 5));
  pair.client.impl->Send(Bytes(std::string(30000, 'b')), 2, false);
  // Stream 2 holds 30000 bytes and stream 1 holds 35530; with headers the total is still under
  // 65536, so nothing is sent yet.
  pair.client.impl->Send(Bytes(std::string(35530, 'a')), 1, false);  // 65532 with headers
  EXPECT_TRUE(pair.client.outbox.empty());
  pair.client.impl->Send(Bytes("c"), 1, false);  // 65538: past a quarter of 262144
  // Stream 1, now 35531 payload bytes against stream 2's 30000, is the fullest and goes out alone;
  // stream 2 waits for the Flush below.
  ASSERT_EQ(pair.client.outbox.size(), 1u);
  EXPECT_EQ(pair.client.outbox.front().stream, 1u);
  pair.client.impl->Flush();
  pair.PumpBoth();
  // The three messages arrive only after the explicit Flush sends stream 2's held bytes.
  EXPECT_EQ(pair.server.PopAll().size(), 3u);
}

// Runs once without and once with compression; with compression the receiver checks the limit
// against the decompressed size of the 1000-byte message.
TEST(TcpProtocolSend, MessageOfExactlyTheMaximumPassesOneByteMoreDisconnects) {
  for (bool compressed : {false, true}) {
    FakeClock clock;
    ProtocolSettings settings = TcpSettings(2, 0);
    ProtocolSupport support;
    support.max_message_size_bytes = 1000;
    if (compressed) {
      settings.compression_upstream = shunt::CompressionSettings{3, 1 << 20};
      settings.compression_downstream = shunt::CompressionSettings{3, 1 << 20};
      // Compression takes part only in the second pass, when both directions have settings and
      // version 1 is supported.
      support.supported_compression_version = 1;
    }
    Pair pair(settings, support);
    pair.client.impl->Send(Bytes(std::string(1000, 'm')), 0, false);
    pair.PumpBoth();
    EXPECT_EQ(pair.server.Reason(), "none") << compressed;
    EXPECT_EQ(pair.server.PopAll(), std::vector<std::string>{std::string(1000, 'm')});
    // One byte over the 1000-byte limit: the sender shuts itself down and queues nothing, as the
    // empty outbox below shows.
    pair.client.impl->Send(Bytes(std::string(1001, 'm')), 0, false);
    EXPECT_EQ(pair.client.Reason(),
              "PAYLOAD trying to send a message of size 1001B which exceeds the limit of 1000B");
    EXPECT_TRUE(pair.client.outbox.empty());
  }
}

// Calls the TcpProtocol directly, bypassing ConnectionImpl, so Send's boolean result shows whether
// the window admitted the payload.
TEST(TcpProtocolFlowControl, DefaultWindowsAdmitAQuarterMillionThenWaitForAnUpdate) {
  FakeClock clock;
  Pair pair(TcpSettings(1, 0));  // no flow_control: 262144 both ways
  TcpProtocol& client = *pair.client.protocol;
  const std::string chunk(65535, 'w');
  // Four chunks of 65535 bytes total 262140, just under the 262144 window.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.Send({0, Bytes(chunk)})) << i;  // 262140 sent
  }
  ASSERT_TRUE(client.Send({0, Bytes("1234")}));  // still below 262144 before it
  // After "1234" the count is 262144, equal to the window, so one more byte is refused.
  EXPECT_FALSE(client.Send({0, Bytes("x")}));
  pair.PumpBoth();
  ASSERT_EQ(pair.server.PopAll().size(), 5u);  // pops send the window update
  // The second pump carries the server's window update back to the client, which then admits "x".
  pair.PumpBoth();
  EXPECT_TRUE(client.Send({0, Bytes("x")}));
}

// Level 3 spreads keys over streams 0 to 2 by key % 3, and each message starts with that digit so
// the test can sort received messages by stream and check the order within each one.
TEST(TcpProtocolCompression, ManyMessagesOnManyStreamsArriveInStreamOrder) {
  for (std::uint32_t version : {0u, 1u}) {
    FakeClock clock;
    ProtocolSettings settings = TcpSettings(3, 2);
    settings.compression_upstream = shunt::CompressionSettings{3, 3 << 20};
    settings.compression_downstream = shunt::CompressionSettings{1, 3 << 20};
    // Windows of 65536 bytes are a quarter of the default, so the 300 messages must wait on window
    // updates between rounds.
    settings.flow_control = shunt::FlowControlSettings{1 << 16, 1 << 16};
    ProtocolSupport support;
    support.supported_compression_version = version;
    Pair pair(settings, support);
    // Seeding with the version gives each pass its own fixed sequence of keys and sizes.
    std::mt19937 engine(version);
    std::vector<std::string> expected[3], received[3];
    // The second pump returns what the server sent while its messages were popped, such as window
    // updates, so the client's window reopens.
    const auto receive = [&] {
      pair.PumpBoth();
      for (const std::string& m : pair.server.PopAll()) received[m[0] - '0'].push_back(m);
      pair.PumpBoth();
    };
    for (int i = 0; i < 300; ++i) {
      const std::uint64_t key = engine() % 10;
      const std::string message = std::to_string(key % 3) + " entity " + std::to_string(i) +
                                  std::string(engine() % 600, 'p');
      pair.client.impl->Send(Bytes(message), key, false);
      expected[key % 3].push_back(message);
      // On i = 0, 7, 14 and so on the clock moves 3 ms, past the 2 ms flush delay, so Update sends
      // what was held before receive runs.
      if (i % 7 == 0) {
        clock.AdvanceMs(3);
        pair.client.impl->Update();
        receive();
      }
    }
    // Flushes whatever the last messages left held by the delay, so everything is delivered before
    // the streams are compared.
    pair.client.impl->Flush();
    receive();
    EXPECT_EQ(pair.client.Reason(), "none") << version;
    EXPECT_EQ(pair.server.Reason(), "none") << version;
    for (int stream = 0; stream < 3; ++stream) {
      EXPECT_EQ(received[stream], expected[stream]) << version << " " << stream;
    }
  }
}

// Each case gets a fresh server endpoint and one raw payload; it must end the connection with the
// given reason and hand nothing to the receive queue or the message callback.
TEST(TcpProtocolReceive, BadPayloadsDisconnectAndDeliverNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t stream;
    std::uint8_t type;
    const char* reason;
  };
  const Case cases[] = {
      {"stream beyond the level", std::string("\x40x", 2), 4, 0,
       "PAYLOAD invalid TCP payload received: bad stream ID 4"},
      {"truncated records", std::string("\x02\x40x\x05\x40y", 6), 1, 2,
       "PAYLOAD failed to deserialize: invalid data"},
      {"no flow-control header", "", 0, 0, "PAYLOAD failed to decode flow control message"},
      {"header without counter or payload", std::string("\x00", 1), 0, 0,
       "PAYLOAD failed to decode flow control message"},
      {"compressed but not zstd", std::string("\x28\xb5\x2f\xfd", 4), 0, 1,
       "PAYLOAD invalid zstd data"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ProtocolSettings settings = TcpSettings(4, 0);
    // Only upstream compression is configured, which the compressed case relies on for its zstd
    // error.
    settings.compression_upstream = shunt::CompressionSettings{3, 1 << 20};
    Endpoint server(true, settings, {});
    server.Receive(c.bytes, c.stream, c.type);
    EXPECT_EQ(server.Reason(), c.reason) << c.name;
    EXPECT_TRUE(server.PopAll().empty()) << c.name;
    EXPECT_EQ(server.callbacks.messages.load(), 0) << c.name;
  }
}

}  // namespace
