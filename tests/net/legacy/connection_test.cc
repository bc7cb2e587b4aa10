// The legacy connection against a scripted bridge: the test queues what the
// bridge sends and reads back what the worker wrote, with its channel.

#include "net/legacy/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diff/diff_cache.h"
#include "metrics/instances.h"
#include "net/core/loopback.h"
#include "net/legacy/scripted_transport.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/metric_value.h"
#include "support/wire_bytes.h"

namespace legacy_test {
namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using shunt::ErrorCode;
using shunt::legacy::Connection;
using shunt::legacy::ConnectionSettings;
using test_support::Hex;

// The component id used in most cases. Case tables set a format for it or for a neighbouring id to
// control whether its updates are encoded.
constexpr std::uint32_t kComponent = 7;

// ASSERT_FALSE returns only from this helper, so the caller goes on after an unexpected success.
void ExpectError(const auto& result, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, code);
  EXPECT_EQ(std::string(result.Error().message), message);
}

std::string Text(const shunt::transport::ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ToWorker{13: configuration{7: default, 6: {component: format}...}}.
std::string Configuration(std::optional<std::int32_t> default_format,
                          std::vector<std::pair<std::uint32_t, std::int32_t>> formats = {}) {
  // Builds the configuration's inner message first, then wraps it in field 13 of the ToWorker
  // envelope.
  WireBytes configuration;
  configuration.Varint(3, 0);  // is_complete_list-like filler: a present message
  for (const auto& [component, format] : formats) {
    // Each pair becomes its own repeated field 6, holding the component id in field 1 and its
    // format in field 2.
    configuration.Message(6, WireBytes().Varint(1, component).Varint(2, static_cast<std::uint32_t>(format)));
  }
  // Field 7 is written only when a default format is given. With std::nullopt and no pairs, the
  // configuration carries no diff settings, and updates pass unchanged.
  if (default_format) configuration.Varint(7, static_cast<std::uint32_t>(*default_format));
  return WireBytes().Message(13, configuration).str();
}

// Puts the value in bytes field 1 of a message numbered by the component id, inside field 2.
// ReadUpdate reads it back along the same path.
std::string ComponentFields(std::uint32_t component, const std::string& value) {
  return WireBytes().Message(2, WireBytes().Message(component, WireBytes().Bytes(1, value))).str();
}

// Shared by both directions: entity in field 1, component in field 2, and the serialized component
// data as bytes in field 3.
WireBytes UpdateBody(std::int64_t entity, std::uint32_t component, const std::string& value) {
  return WireBytes()
      .Varint(1, static_cast<std::uint64_t>(entity))
      .Varint(2, component)
      .Bytes(3, ComponentFields(component, value));
}

// The update goes in field 4 of a FromWorker envelope.
std::string FromWorkerUpdate(std::int64_t entity, std::uint32_t component, const std::string& value) {
  return WireBytes().Message(4, UpdateBody(entity, component, value)).str();
}

// The same body goes in field 8 of a ToWorker envelope.
std::string ToWorkerUpdate(std::int64_t entity, std::uint32_t component, const std::string& value) {
  return WireBytes().Message(8, UpdateBody(entity, component, value)).str();
}

// Field 11 carries the external host, the internal host and the port, in that order.
std::string ChangeBridge(const std::string& external, const std::string& internal, std::uint32_t port) {
  return WireBytes().Message(11, WireBytes().Bytes(1, external).Bytes(2, internal).Varint(3, port)).str();
}

// An empty field 12 plus the channel in field 16. The migration tests send one of these per old
// stream, with that stream's index.
std::string LastMessageFromOldBridge(std::uint32_t channel = 0) {
  return WireBytes().Message(12, WireBytes()).Varint(16, channel).str();
}

// The worker writes this on each old stream. The same bytes passed to Send are refused as a
// reserved field (see SendFailures).
const std::string kLastMessageToOldBridge = WireBytes().Message(8, WireBytes()).str();

// The entity_component_update value of field 1 inside the update of a
// serialized envelope (field 8 for ToWorker, 4 for FromWorker).
struct DecodedUpdate {
  bool present = false;
  std::string value;
  // Counted before the optional cache decodes the update, so it gives the number of diffs that
  // crossed the wire.
  std::uint32_t diffs = 0;
};

// Parses the envelope and, if it holds an update, records its diff count. A given cache then
// decodes the update in place before the value is read, so the value is always the restored one.
template <class Envelope>
DecodedUpdate ReadUpdate(const std::string& bytes, diff::DiffCache* decode = nullptr) {
  auto message = CreateOwnedPbioMessage<Envelope>();
  EXPECT_TRUE(PbioParseMessage(message.Root(), PbioByteSpan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
  DecodedUpdate result;
  auto [present, update] = message.Root().component_update();
  // Without an update, present stays false and value stays empty.
  if (!present) return result;
  result.present = true;
  result.diffs = update.field_diffs_size();
  if (decode != nullptr) {
    EXPECT_TRUE(decode->DecodeComponentUpdate(update));
  }
  auto data = CreateOwnedPbioMessage<>();
  const PbioByteSpan content = update.entity_component_update();
  EXPECT_TRUE(PbioParseMessage(data.Root(), content));
  // Follows the path ComponentFields wrote: field 2, then the field numbered by the update's
  // component id.
  Schema_Object* fields = pbio::GetObject(pbio::GetObject(data.Root().object, 2), update.component_id());
  const pbio::BytesView value = pbio::GetBytes(fields, 1);
  // A missing value field leaves value empty instead of failing the test.
  if (value.data != nullptr) result.value.assign(value.data, value.data + value.length);
  return result;
}

// Builds a Connection over a ScriptedFactory. The factory keeps one ScriptState per transport it
// builds: index 0 is the first bridge, and higher indexes are the migration targets in order.
struct Fixture {
  test_support::LogCapture log;
  InternalMetrics metrics;
  ScriptedFactory factory;
  std::unique_ptr<Connection> connection;

  explicit Fixture(std::vector<std::uint32_t> stream_counts = {}, ConnectionSettings settings = {}) {
    // The first count is the first transport's stream count, the next the first migration
    // target's, and so on. The migration tests check their markers against these counts.
    factory.stream_counts = std::move(stream_counts);
    // A zero connect time-out becomes 20000 ms. Tests that need a quick migration failure pass
    // 300.
    if (settings.connect_timeout_millis == 0) settings.connect_timeout_millis = 20000;
    connection = std::make_unique<Connection>(settings, log.shared_logger(), metrics, factory.Factory());
  }
  std::shared_ptr<ScriptState> Bridge(std::size_t i = 0) { return factory.State(i); }

  // Connects and configures; returns the worker-ready bytes.
  std::string Start(const std::string& configuration = Configuration(std::nullopt),
                    const char* token = "tok") {
    // Connects to loopback port 1, then queues the configuration as the bridge's first message
    // before waiting for it.
    EXPECT_TRUE(connection->Connect(loopback::LoopbackAddress(loopback::AddressFamily::IPv4, 1), 1000));
    Bridge()->Push(configuration);
    auto configured = connection->WaitForWorkerInitialConfiguration(
        reinterpret_cast<const std::uint8_t*>(token), token ? std::strlen(token) : 0, 20000);
    EXPECT_TRUE(configured) << configured.Error().message;
    if (configured) {
      EXPECT_EQ(Text(configured.Value()), configuration);
    }
    auto sent = Bridge()->Sent();
    // The worker-ready is the last thing written to the first bridge, or empty if nothing was
    // written.
    return sent.empty() ? std::string() : sent.back().second;
  }
  shunt::legacy::ConnectionResult SendText(const std::string& bytes, std::uint64_t channel = 0) {
    return connection->Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), channel);
  }
  std::string RecvText() {
    auto received = connection->Recv();
    // A failed Recv becomes text with an "error: " prefix, so it fails a comparison with a
    // readable message instead of stopping the test.
    if (!received) return "error: " + std::string(received.Error().message);
    return Text(received.Value());
  }
};

TEST(LegacyConnectionTest, WorkerReadyCarriesTheTokenAsWritten) {
  const struct {
    const char* token;
    const char* hex;
  } cases[] = {{"tok", "12 07 0a 05 0a 03 74 6f 6b"}, {nullptr, "12 00"}, {"", "12 04 0a 02 0a 00"}};
  // A null token and an empty one are written differently: the empty token gives longer bytes than
  // the null one, and "tok" gives longer bytes still.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Fixture fixture;
    EXPECT_EQ(Hex(fixture.Start(Configuration(std::nullopt), c.token)), c.hex);
    // The worker-ready goes out on channel 0.
    EXPECT_EQ(fixture.Bridge()->Sent().back().first, 0u);
  }
}

TEST(LegacyConnectionTest, LogsTheConnectSequenceWithTheTokenRedacted) {
  Fixture fixture;
  fixture.Start();
  EXPECT_TRUE(fixture.log.Contains("Info legacy client connecting to 127.0.0.1:1"));
  EXPECT_TRUE(fixture.log.Contains("Info client established connection"));
  // The token's three bytes are logged only as a redaction marker, never as a quoted "tok".
  EXPECT_TRUE(fixture.log.Contains("<redacted 3 bytes>"));
  EXPECT_FALSE(fixture.log.Contains("tok\""));
  // Each record that mentions worker_ready is at Debug with the send and net categories.
  for (const auto& record : fixture.log.Records()) {
    if (record.message.find("worker_ready") != std::string::npos) {
      EXPECT_EQ(record.level, logging::Level::kDebug);
      EXPECT_EQ(record.categories, logging::Category::kSend | logging::Category::kNet);
    }
  }
}

// Three bad first messages are tried: bytes that don't parse, an update where the configuration
// belongs, and a configuration with default format 5. Each error is logged once and no
// worker-ready is written. Only the first two shut the receive side down.
TEST(LegacyConnectionTest, FirstMessageFailures) {
  const struct {
    std::string first;
    ErrorCode code;
    std::string message;
    bool shut_down;
  } cases[] = {
      {"\x0a\x7f", ErrorCode::PAYLOAD, "couldn't parse ToWorker message", true},
      {ToWorkerUpdate(1, kComponent, "x"), ErrorCode::PAYLOAD, "missing configuration update", true},
      {Configuration(5), ErrorCode::PAYLOAD,
       "error applying component diff settings: DefaultFormat is UNKNOWN.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture fixture;
    ASSERT_TRUE(fixture.connection->Connect(loopback::LoopbackAddress(loopback::AddressFamily::IPv4, 1), 0));
    fixture.Bridge()->Push(c.first);
    ExpectError(fixture.connection->WaitForWorkerInitialConfiguration(nullptr, 0, 20000), c.code, c.message);
    // The log line is the error code's name, ": ", then the message.
    EXPECT_EQ(fixture.log.Count(std::string(shunt::ErrorCodeName(c.code)) + ": " + c.message), 1u);
    EXPECT_EQ(fixture.Bridge()->ShutDownReceive(), c.shut_down);
    EXPECT_TRUE(fixture.Bridge()->Sent().empty());
  }
}

TEST(LegacyConnectionTest, WatchdogEndsASilentWaitAndTimeZeroDoesNotWait) {
  // Nothing is connected or queued, so nothing can arrive. With 0 the wait ends at once, and with
  // 100 ms it ends when the watchdog fires. Both shut the receive side down and log the time-out
  // once.
  for (std::uint64_t timeout : {0u, 100u}) {
    SCOPED_TRACE(timeout);
    Fixture fixture;
    ExpectError(fixture.connection->WaitForWorkerInitialConfiguration(nullptr, 0, timeout),
                ErrorCode::TIMEOUT, "timeout while waiting for initial configuration");
    EXPECT_TRUE(fixture.Bridge()->ShutDownReceive());
    EXPECT_EQ(fixture.log.Count("TIMEOUT: timeout while waiting for initial configuration"), 1u);
  }
}

TEST(LegacyConnectionTest, AReadReleasedAsTheWatchdogFiresStillTimesOut) {
  // The configuration is queued, but the watchdog (time 0) shuts the
  // transport down first or at the same moment: either way, a time-out.
  for (int round = 0; round < 20; ++round) {
    Fixture fixture;
    fixture.Bridge()->Push(Configuration(std::nullopt));
    auto result = fixture.connection->WaitForWorkerInitialConfiguration(nullptr, 0, 0);
    if (result) continue;  // the read won: a whole configuration came first
    ExpectError(result, ErrorCode::TIMEOUT, "timeout while waiting for initial configuration");
  }
}

TEST(LegacyConnectionTest, WorkerReadyThatCannotBeWrittenFailsTheConnect) {
  Fixture fixture;
  // The write error is set before the configuration arrives, so writing the worker-ready fails.
  // The error comes back unchanged and the receive side is shut down.
  fixture.Bridge()->send_error = shunt::TransportError(ErrorCode::TRANSPORT, "scripted write failure");
  fixture.Bridge()->Push(Configuration(std::nullopt));
  ExpectError(fixture.connection->WaitForWorkerInitialConfiguration(nullptr, 0, 20000),
              ErrorCode::TRANSPORT, "scripted write failure");
  EXPECT_TRUE(fixture.Bridge()->ShutDownReceive());
}

TEST(LegacyConnectionTest, UpdatesPassUnchangedWithoutDiffSettings) {
  Fixture fixture;
  fixture.Start();
  // With no diff settings, both directions pass through byte for byte, and the channel 9 given to
  // Send reaches the transport.
  const std::string outgoing = FromWorkerUpdate(1, kComponent, std::string(200, 'a'));
  ASSERT_TRUE(fixture.SendText(outgoing, 9));
  EXPECT_EQ(fixture.Bridge()->Sent().back(), std::make_pair(std::uint64_t{9}, outgoing));
  const std::string incoming = ToWorkerUpdate(1, kComponent, std::string(200, 'b'));
  fixture.Bridge()->Push(incoming);
  EXPECT_EQ(fixture.RecvText(), incoming);
}

TEST(LegacyConnectionTest, UpdatesOfComponentsLeftPlainPassUnchanged) {
  // Settings that encode nothing, and settings that encode only another
  // component: repeated updates of the component go out as they came.
  const struct {
    std::optional<std::int32_t> default_format;
    std::vector<std::pair<std::uint32_t, std::int32_t>> map;
  } cases[] = {{1, {}}, {1, {{kComponent + 1, 2}}}, {4, {{kComponent, 1}}}};
  // Format 1 leaves a component plain. In the third case the default is 4, but kComponent is
  // mapped to 1, so the entry for the component overrides the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "default " << *c.default_format << ", " << c.map.size()
                                    << " components");
    Fixture fixture;
    fixture.Start(Configuration(c.default_format, c.map));
    // Three nearly equal 201-byte values would give a diff format something to encode, yet each
    // must go out exactly as it came.
    for (int i = 0; i < 3; ++i) {
      const std::string outgoing =
          FromWorkerUpdate(1, kComponent, std::string(200, 'a') + static_cast<char>('0' + i));
      ASSERT_TRUE(fixture.SendText(outgoing, 5));
      EXPECT_EQ(fixture.Bridge()->Sent().back(), std::make_pair(std::uint64_t{5}, outgoing));
    }
  }
}

// The bridge's side of the settings, built from the same numbers as the Configuration the worker
// received.
shunt::DeltaEncodingSettings BridgeSettings(std::int32_t default_format,
                                           std::vector<std::pair<std::uint32_t, std::int32_t>> map) {
  shunt::DeltaEncodingSettings settings;
  settings.default_setting = diff::ToDiffFormat(default_format);
  for (const auto& [id, format] : map) settings.component_settings[id] = diff::ToDiffFormat(format);
  return settings;
}

TEST(LegacyConnectionTest, DiffFormatsRoundTripBothWays) {
  const struct {
    std::int32_t default_format;
    std::vector<std::pair<std::uint32_t, std::int32_t>> map;
  } cases[] = {{2, {}}, {3, {}}, {4, {}}, {1, {{kComponent, 2}}}, {1, {{kComponent, 4}, {8, 3}}}};
  // Default formats 2, 3 and 4 are tried, then kComponent mapped to 2, then to 4 beside component
  // 8 mapped to 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_format);
    Fixture fixture;
    fixture.Start(Configuration(c.default_format, c.map));
    InternalMetrics bridge_metrics;
    // The test plays the bridge with its own caches: ingress decodes what the worker sends, and
    // egress encodes what the bridge sends back.
    diff::DiffCache bridge_ingress(diff::DiffCache::Direction::kIngress, bridge_metrics);
    diff::DiffCache bridge_egress(diff::DiffCache::Direction::kEgress, bridge_metrics);
    const auto settings = BridgeSettings(c.default_format, c.map);
    ASSERT_TRUE(bridge_ingress.ApplyDiffSettings(settings));
    ASSERT_TRUE(bridge_egress.ApplyDiffSettings(settings));

    // Starts as 400 'v' bytes. Round 0 drops the first 20 and appends 20 'A', leaving 380 'v' then
    // 20 'A', and each later round does the same with the next letter.
    std::string value(400, 'v');
    std::uint32_t diffs_seen = 0;
    for (int i = 0; i < 5; ++i) {
      // A sliding window: every format finds the overlap.
      value = value.substr(20) + std::string(20, static_cast<char>('A' + i));
      // Worker to bridge.
      ASSERT_TRUE(fixture.SendText(FromWorkerUpdate(3, kComponent, value)));
      // The value must match after the bridge's decode, and the diffs counted before decoding are
      // summed over the rounds.
      const auto wire = ReadUpdate<proto::FromWorker>(fixture.Bridge()->Sent().back().second, &bridge_ingress);
      EXPECT_EQ(wire.value, value);
      diffs_seen += wire.diffs;
      // Bridge to worker.
      auto message = CreateOwnedPbioMessage<proto::ToWorker>();
      const std::string plain = ToWorkerUpdate(3, kComponent, value);
      ASSERT_TRUE(PbioParseMessage(message.Root(), PbioByteSpan(reinterpret_cast<const unsigned char*>(plain.data()), plain.size())));
      // The bridge's egress cache encodes the plain update in place before it is serialized and
      // queued.
      ASSERT_TRUE(bridge_egress.EncodeComponentUpdate(message.Root().component_update().second));
      auto encoded = PbioSerializeMessage(message.Root());
      fixture.Bridge()->Push(std::string(encoded.Value().begin(), encoded.Value().end()));
      const auto received = ReadUpdate<proto::ToWorker>(fixture.RecvText());
      EXPECT_EQ(received.value, value);
      // Zero diffs in what Recv returns shows the connection decodes incoming diffs before handing
      // updates up.
      EXPECT_EQ(received.diffs, 0u);
    }
    // A field's bytes start with its tag, so the prefix overlap of format 3
    // seldom pays here; the other formats must send diffs.
    if (c.default_format != 3) {
      // Over five rounds, each format other than 3 must have sent at least one diff.
      EXPECT_GT(diffs_seen, 0u);
    }
  }
}

TEST(LegacyConnectionTest, RemoveEntityBesideAnUpdateDropsTheEntityFirst) {
  Fixture fixture;
  // Default format 2 applies to every component, including kComponent.
  fixture.Start(Configuration(2));
  InternalMetrics bridge_metrics;
  diff::DiffCache bridge_egress(diff::DiffCache::Direction::kEgress, bridge_metrics);
  ASSERT_TRUE(bridge_egress.ApplyDiffSettings(BridgeSettings(2, {})));
  const std::string value(300, 'q');
  // The worker's ingress cache learns the entity's field.
  fixture.Bridge()->Push(ToWorkerUpdate(5, kComponent, value));
  EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, value);
  // remove_entity and a full update in one message: decoded against an
  // empty entry, and the next diff against that update.
  const std::string both =
      WireBytes().Message(3, WireBytes().Varint(1, 5)).str() + ToWorkerUpdate(5, kComponent, "fresh");
  fixture.Bridge()->Push(both);
  // The update in the combined message is the full "fresh" value, and that is what the worker
  // receives.
  EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, "fresh");
}

TEST(LegacyConnectionTest, ReceiveFailuresShutTheConnectionDown) {
  const struct {
    std::string bytes;
    std::string message;
    bool prefix = false;
  } cases[] = {
      {"\x0a\x7f", "failed to parse incoming message: ", true},
      {LastMessageFromOldBridge(), "received unexpected last message from old bridge"},
      {WireBytes().Message(8, WireBytes().Varint(1, 1).Varint(2, kComponent).Message(4, WireBytes().Varint(1, 1).Bytes(2, "zz"))).str(),
       "received delta-encoded update for component ID 7 that should not be encoded"},
      {WireBytes().Message(8, WireBytes().Varint(1, 1).Varint(2, 9).Message(4, WireBytes().Varint(1, 1).Bytes(2, "\xff\xff\xff"))).str(),
       "error delta-decoding incoming update: ", true},
  };
  // The configuration maps component 9 to format 2 and leaves kComponent plain. The cases are:
  // bytes that don't parse, a last-message marker with no migration, a diff entry for the plain
  // component 7, and diff bytes for component 9 that fail to decode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture fixture;
    fixture.Start(Configuration(1, {{9, 2}}));
    fixture.Bridge()->Push(c.bytes);
    auto received = fixture.connection->Recv();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.Error().code, ErrorCode::PAYLOAD);
    const std::string message(received.Error().message);
    // Messages that end in parser detail are matched by prefix only.
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Each failure is logged once under PAYLOAD, then the receive side is shut down and the
    // shutdown is logged.
    EXPECT_EQ(fixture.log.Count("PAYLOAD: " + message), 1u);
    EXPECT_TRUE(fixture.Bridge()->ShutDownReceive());
    EXPECT_TRUE(fixture.log.Contains("Info shutting down connection"));
  }
}

TEST(LegacyConnectionTest, SendFailures) {
  const struct {
    std::string bytes;
    std::string message;
    bool prefix = false;
  } cases[] = {
      {"\x0a\x7f", "failed to parse outgoing message: ", true},
      {WireBytes().Message(2, WireBytes()).str(), "outgoing message uses reserved internal field ID"},
      {kLastMessageToOldBridge, "outgoing message uses reserved internal field ID"},
  };
  // Each refused Send writes nothing and shuts down the send side. Field 2 and the old-bridge
  // marker are both refused as reserved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture fixture;
    fixture.Start();
    const std::size_t before = fixture.Bridge()->Sent().size();
    auto sent = fixture.SendText(c.bytes);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.Error().code, ErrorCode::PAYLOAD);
    const std::string message(sent.Error().message);
    EXPECT_TRUE(c.prefix ? message.starts_with(c.message) : message == c.message) << message;
    EXPECT_EQ(fixture.log.Count("PAYLOAD: " + message), 1u);
    EXPECT_EQ(fixture.Bridge()->Sent().size(), before);
    EXPECT_TRUE(fixture.Bridge()->ShutDownSend());
  }
  // A write error is returned only.
  Fixture fixture;
  fixture.Start();
  fixture.Bridge()->send_error = shunt::TransportError(ErrorCode::TRANSPORT, "scripted write failure");
  ExpectError(fixture.SendText(FromWorkerUpdate(1, 2, "x")), ErrorCode::TRANSPORT, "scripted write failure");
  // Unlike a refused message, a write error leaves the send side open.
  EXPECT_FALSE(fixture.Bridge()->ShutDownSend());
}

TEST(LegacyConnectionTest, ByteCountersMoveByTheMessageLengthsAndLogLinesHaveTheirLevels) {
  Fixture fixture;
  const std::string configuration = Configuration(std::nullopt);
  const std::string ready = fixture.Start(configuration);
  const std::string out = FromWorkerUpdate(1, 2, "abc");
  ASSERT_TRUE(fixture.SendText(out));
  // The incoming message also carries channel field 16 set to 4. Recv hands those bytes up
  // unchanged, but its log line must leave out channel_id.
  const std::string in = ToWorkerUpdate(1, 2, "defg") + WireBytes().Varint(16, 4).str();
  fixture.Bridge()->Push(in);
  EXPECT_EQ(fixture.RecvText(), in);
  // Egress counts the worker-ready plus the one update, and the rate gauge reports the same total
  // here.
  EXPECT_EQ(test_support::MetricValue(fixture.metrics, "connection_egress_bytes"),
            static_cast<double>(ready.size() + out.size()));
  EXPECT_EQ(test_support::MetricValue(fixture.metrics, "connection_egress_bytes_rate"),
            static_cast<double>(ready.size() + out.size()));
  // Ingress counts the configuration plus the whole incoming message, field 16 included.
  EXPECT_EQ(test_support::MetricValue(fixture.metrics, "connection_ingress_bytes"),
            static_cast<double>(configuration.size() + in.size()));
  // Handed up at Info, without the channel id.
  bool found = false;
  for (const auto& record : fixture.log.Records()) {
    if (record.categories == (logging::Category::kReceive | logging::Category::kNet) &&
        record.message.find("component_update") != std::string::npos) {
      found = true;
      EXPECT_EQ(record.level, logging::Level::kInfo);
      EXPECT_EQ(record.message.find("channel_id"), std::string::npos) << record.message;
    }
  }
  EXPECT_TRUE(found);
}

// Migration ----------------------------------------------------------------

TEST(LegacyMigrationTest, SwitchesAtTheLastMarkerOfEveryStreamAndLosesNothing) {
  // The old bridge gets 1, 3 or 32 streams. The migration target always gets 2.
  for (std::uint32_t streams : {1u, 3u, 32u}) {
    SCOPED_TRACE(streams);
    Fixture fixture({streams, 2});
    fixture.Start();
    auto old_bridge = fixture.Bridge(0);
    old_bridge->Push(ChangeBridge("external.invalid", "127.0.0.1", 70000));
    old_bridge->Push(ToWorkerUpdate(1, 2, "before"));
    // An update queued behind the change still arrives from the old bridge.
    EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, "before");
    // The migration thread connects, then ends the old bridge's streams.
    ASSERT_TRUE(old_bridge->WaitForSent(1 + streams));
    auto new_bridge = fixture.Bridge(1);
    ASSERT_NE(new_bridge, nullptr);
    EXPECT_EQ(new_bridge->connected_to, std::optional<std::string>("127.0.0.1:65535"));
    const auto sent = old_bridge->Sent();
    for (std::uint32_t i = 0; i < streams; ++i) {
      // Marker i goes out on channel i, so each old stream gets exactly one.
      EXPECT_EQ(sent[1 + i], std::make_pair(std::uint64_t{i}, kLastMessageToOldBridge));
    }
    // Sends now reach the new bridge, in order.
    ASSERT_TRUE(fixture.SendText(FromWorkerUpdate(1, 2, "after-1")));
    ASSERT_TRUE(fixture.SendText(FromWorkerUpdate(1, 2, "after-2")));
    // Both sends after the markers reach only the new bridge, in order.
    ASSERT_EQ(new_bridge->Sent().size(), 2u);
    EXPECT_EQ(ReadUpdate<proto::FromWorker>(new_bridge->Sent()[1].second).value, "after-2");

    // The new bridge's first message waits until the old one has finished.
    new_bridge->Push(ToWorkerUpdate(1, 2, "new"));
    // Markers for every stream but the last, then an update, then the last marker. "old-last" must
    // come out before "new" even though "new" was queued first, so the switch waits for the final
    // marker.
    for (std::uint32_t i = 0; i + 1 < streams; ++i) old_bridge->Push(LastMessageFromOldBridge(i));
    old_bridge->Push(ToWorkerUpdate(1, 2, "old-last"));
    old_bridge->Push(LastMessageFromOldBridge(streams - 1));
    EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, "old-last");
    EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, "new");
    // A second migration later joins the first thread and starts anew.
    new_bridge->Push(ChangeBridge("x", "127.0.0.1", 5));
    new_bridge->Push(ToWorkerUpdate(1, 2, "third"));
    EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, "third");
    // The change on the new bridge starts another migration, which connects a third transport.
    ASSERT_TRUE(new_bridge->WaitForSent(3));
    EXPECT_TRUE(fixture.Bridge(2)->WaitForConnect());
  }
}

TEST(LegacyMigrationTest, UseExternalIpPicksTheExternalHost) {
  ConnectionSettings settings;
  settings.use_external_ip = true;
  // The internal host cannot resolve and the external one is loopback, so only the external choice
  // can reach port 4000.
  Fixture fixture({}, settings);
  fixture.Start();
  fixture.Bridge()->Push(ChangeBridge("127.0.0.1", "not-a-host.invalid", 4000));
  fixture.Bridge()->Push(ToWorkerUpdate(1, 2, "x"));
  // Receiving the update queued behind the change means the change has been read.
  fixture.RecvText();
  while (fixture.factory.Count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The migration target connected to the external host, with the port unchanged.
  ASSERT_TRUE(fixture.Bridge(1)->WaitForConnect());
  EXPECT_EQ(fixture.Bridge(1)->connected_to, std::optional<std::string>("127.0.0.1:4000"));
}

TEST(LegacyMigrationTest, EarlyMarkersWaitForTheNewBridgeAndLoseNothing) {
  Fixture fixture({2, 1});
  fixture.Start();
  auto old_bridge = fixture.Bridge(0);
  // Both markers arrive with the change itself, before any new transport.
  old_bridge->Push(ChangeBridge("", "127.0.0.1", 6000));
  old_bridge->Push(LastMessageFromOldBridge(0));
  old_bridge->Push(LastMessageFromOldBridge(1));
  // The new transport exists only once the migration builds it, so this thread polls the factory
  // before queuing on the new bridge.
  std::thread bridge([&] {
    while (fixture.factory.Count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fixture.Bridge(1)->Push(ToWorkerUpdate(1, 2, "from new"));
  });
  // Recv blocks until the new bridge's update arrives, so the early markers were kept, not
  // dropped.
  EXPECT_EQ(ReadUpdate<proto::ToWorker>(fixture.RecvText()).value, "from new");
  bridge.join();
  // The worker-ready plus one marker on each of the old bridge's two streams.
  ASSERT_TRUE(old_bridge->WaitForSent(3));
  ASSERT_TRUE(fixture.SendText(FromWorkerUpdate(1, 2, "to new")));
  EXPECT_EQ(fixture.Bridge(1)->Sent().size(), 1u);
}

TEST(LegacyMigrationTest, FailedMigrationsLeaveTheirErrorForEveryLaterCall) {
  const std::string long_label(64, 'a');
  const struct {
    std::string internal_host;
    bool connect_fails;
    bool silent_old_bridge;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {long_label + ".invalid", false, false, ErrorCode::RESOLUTION,
       "couldn't resolve migration target address " + long_label + ".invalid: "},
      {"127.0.0.1", true, false, ErrorCode::REMOTE_SHUTDOWN,
       "couldn't connect to new bridge: in-process connection rejected"},
      {"127.0.0.1", false, true, ErrorCode::TIMEOUT, "migration timed out while waiting for last message"},
  };
  // The cases are a 64-byte label that cannot resolve, a scripted rejection of the second
  // transport's connect (nullopt keeps the first), and an old bridge that sends no last message
  // until the 300 ms time-out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ConnectionSettings settings;
    settings.connect_timeout_millis = 300;
    Fixture fixture({}, settings);
    if (c.connect_fails) {
      fixture.factory.connect_errors = {
          std::nullopt, shunt::TransportError(ErrorCode::REMOTE_SHUTDOWN, "in-process connection rejected")};
    }
    fixture.Start();
    fixture.Bridge()->Push(ChangeBridge("", c.internal_host, 1));
    auto received = fixture.connection->Recv();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.Error().code, c.code);
    // Matched by prefix, since the resolution message ends with resolver detail.
    EXPECT_TRUE(std::string(received.Error().message).starts_with(c.message)) << received.Error().message;
    const std::size_t sent = fixture.Bridge()->Sent().size();
    // After a failed migration, Send returns the same message, writes nothing, and a later Recv
    // fails too.
    auto again = fixture.SendText(FromWorkerUpdate(1, 2, "x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(std::string(again.Error().message), std::string(received.Error().message));
    EXPECT_EQ(fixture.Bridge()->Sent().size(), sent);
    EXPECT_FALSE(fixture.connection->Recv());
  }
}

TEST(LegacyMigrationTest, SecondChangeBridgeDuringAMigrationIsAnError) {
  Fixture fixture({1, 1});
  fixture.Start();
  fixture.Bridge()->Push(ChangeBridge("", "127.0.0.1", 1));
  // The second change arrives while the first migration is still running.
  fixture.Bridge()->Push(ChangeBridge("", "127.0.0.1", 2));
  ExpectError(fixture.connection->Recv(), ErrorCode::PAYLOAD,
              "received change bridge message while a migration is already in progress");
  EXPECT_EQ(fixture.log.Count("PAYLOAD: received change bridge message while a migration is already in progress"), 1u);
  // The error is logged once and the receive side is shut down.
  EXPECT_TRUE(fixture.Bridge()->ShutDownReceive());
}

TEST(LegacyMigrationTest, EscapesTheBridgeHostInTheLog) {
  ConnectionSettings settings;
  settings.connect_timeout_millis = 300;
  Fixture fixture({}, settings);
  fixture.Start();
  // The host holds a newline, a 0x01 byte and a 64-byte label, so the migration fails while
  // logging it. No logged line may contain either raw byte.
  fixture.Bridge()->Push(ChangeBridge("", std::string("bad\nhost\x01") + std::string(64, 'b'), 1));
  EXPECT_FALSE(fixture.connection->Recv());
  for (const std::string& line : fixture.log.Lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x01'), std::string::npos) << line;
  }
}

TEST(LegacyMigrationTest, DestructionWhileWaitingForTheOldBridgeStoresNothing) {
  // Both transports have one stream. Once the marker is written, the migration waits for the old
  // bridge's last message, which never comes.
  Fixture fixture({1, 1});
  fixture.Start();
  fixture.Bridge()->Push(ChangeBridge("", "127.0.0.1", 1));
  fixture.Bridge()->Push(ToWorkerUpdate(1, 2, "x"));
  fixture.RecvText();
  ASSERT_TRUE(fixture.Bridge(0)->WaitForSent(2));  // the marker: step 12 is next
  const auto start = std::chrono::steady_clock::now();
  // Destroying the connection mid-wait must return well inside the time-out, log no migration
  // time-out, and destroy both transports.
  fixture.connection.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fixture.log.Contains("migration timed out"));
  EXPECT_TRUE(fixture.Bridge(0)->destroyed);
  EXPECT_TRUE(fixture.Bridge(1)->destroyed);
}

TEST(LegacyMigrationTest, SendRecvMigrationsAndShutdownOnThreeThreads) {
  for (int round = 0; round < 10; ++round) {
    // Four transports with 1, 2, 1 and 3 streams, for the first bridge and the targets of two
    // migrations. Main drives the migrations while one thread sends and another receives.
    Fixture fixture({1, 2, 1, 3});
    fixture.Start();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      // The sender and receiver stop on the first failed call, so their joins depend on Shutdown
      // making both calls fail.
      for (int i = 0; !stop.load(); ++i) {
        if (!fixture.SendText(FromWorkerUpdate(1, 2, std::to_string(i)))) break;
      }
    });
    std::thread receiver([&] {
      for (;;) {
        if (!fixture.connection->Recv()) break;
      }
    });
    // Drive two migrations from the bridges' side.
    for (std::size_t bridge = 0; bridge < 2; ++bridge) {
      // The old bridge gets its markers only after the factory has built the next transport, and
      // then the new bridge sends one update.
      fixture.Bridge(bridge)->Push(ChangeBridge("", "127.0.0.1", 1));
      while (fixture.factory.Count() < bridge + 2) std::this_thread::yield();
      for (std::uint32_t i = 0; i < fixture.Bridge(bridge)->streams; ++i) {
        fixture.Bridge(bridge)->Push(LastMessageFromOldBridge(i));
      }
      fixture.Bridge(bridge + 1)->Push(ToWorkerUpdate(1, 2, "on new"));
    }
    // Sleeping round milliseconds moves the moment of Shutdown relative to the migrations across
    // the rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    fixture.connection->Shutdown();
    stop = true;
    sender.join();
    receiver.join();
  }
}

TEST(LegacyMigrationTest, FailingSendAgainstTheMigrationsMarkerStepNeverDeadlocks) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Runs up to 200 rounds, or until three seconds have passed.
  for (int round = 0; std::chrono::steady_clock::now() < until && round < 200; ++round) {
    Fixture fixture({1, 1});
    fixture.Start();
    std::thread receiver([&] {
      for (;;) {
        if (!fixture.connection->Recv()) break;
      }
    });
    fixture.Bridge()->Push(ChangeBridge("", "127.0.0.1", 1));
    // Fails in preparation (reserved field) while the migration may hold the
    // connection mutex and wait for the old instance.
    (void)fixture.SendText(WireBytes().Message(2, WireBytes()).str());
    // The refused Send's result does not matter: the round passes once Shutdown and the receiver's
    // join both return.
    fixture.connection->Shutdown();
    receiver.join();
  }
}

}  // namespace
}  // namespace legacy_test
