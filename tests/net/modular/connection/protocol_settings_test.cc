/*
 * Checks how protocol settings and protocol support are written to and read from a pbio message
 * object. Most tests write a struct into an owned message's root object, serialize it, parse the
 * bytes into a second message and read that back into a struct. Hand-built WireBytes inputs cover
 * how reading treats what peers send: saturation, repeated members, merges, skipped entries and
 * unknown enum values. Hex comparisons fix the exact encoding. The refusal cases check that
 * exactly one protocol must be set, that multiplex levels must match, and that a refused read or
 * write changes nothing.
 */
#include "net/modular/connection/protocol_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "schema/pbio_message.h"
#include "support/hex.h"
#include "support/wire_bytes.h"

namespace shunt {
namespace {

using test_support::Hex;

// A failed serialize records a test failure and yields an empty string. An object with nothing
// written also serializes to no bytes, which is what the refusal test compares against.
std::string Serialize(PbioMessage message) {
  Result<PbioByteVector> bytes = PbioSerializeMessage(message);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes.Value().begin(), bytes.Value().end()) : "";
}

// A message parsed from `bytes`, which must outlive it.
OwnedPbioMessage<> Parse(const std::string& bytes) {
  // A parse failure is recorded, but the message is still returned, so the caller's later read
  // fails in its own way.
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  const Result<> parsed = PbioParseMessage(
      message.Root(), {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(parsed);
  return message;
}

// Every member present, with values that show up if two are swapped.
ProtocolSettings FullKcpSettings() {
  ProtocolSettings s;
  // The client and server members differ everywhere, so a read that mixed up the two directions
  // would fail the comparison.
  s.kcp_settings = KcpSettings{{true, false, true, 4, 10, 30}, {false, true, false, 4, 20, 40}};
  s.flow_control = FlowControlSettings{262144, 131072};
  s.general_upstream = GeneralSettings{1, 2};
  s.general_downstream = GeneralSettings{3, 4};
  // 1ull << 40 does not fit in 32 bits, so a truncating heartbeat field would show.
  s.heartbeating_upstream = HeartbeatingSettings{5, 1ull << 40};
  s.heartbeating_downstream = HeartbeatingSettings{7, 8};
  s.erasure_codec_upstream = ErasureCodecSettings{9, 10, 11};
  s.erasure_codec_downstream = ErasureCodecSettings{12, 13, 14};
  // A negative compression level is included because it is written as a ten-byte-style varint of
  // its 32-bit pattern, as the wire-layout test shows.
  s.compression_upstream = CompressionSettings{-1, 15};
  s.compression_downstream = CompressionSettings{22, 16};
  s.delta_encoding_upstream = DeltaEncodingSettings{DiffFormat::MYERS, {{7, DiffFormat::SUFFIX_ARRAY}}};
  s.delta_encoding_downstream = DeltaEncodingSettings{DiffFormat::PREFIX_OVERLAP, {}};
  return s;
}

// The result starts as a default struct, so any member that is missing on the wire comes back
// empty and the equality check catches it.
ProtocolSettings RoundTrip(const ProtocolSettings& settings) {
  auto written = CreateOwnedPbioMessage();
  EXPECT_TRUE(WriteProtocolSettings(settings, written.Root().object));
  const std::string bytes = Serialize(written.Root());
  auto parsed = Parse(bytes);
  ProtocolSettings read;
  EXPECT_TRUE(ReadProtocolSettings(parsed.Root().object, read));
  return read;
}

TEST(ProtocolSettings, EveryMemberSurvivesARoundTrip) {
  const ProtocolSettings kcp = FullKcpSettings();
  EXPECT_EQ(RoundTrip(kcp), kcp);

  ProtocolSettings tcp;
  // 255 is the top of the level's range; reading saturates larger wire values to it, as the peer
  // cases show.
  tcp.tcp_settings = TcpSettings{{255, 5}, {255, 6}};
  EXPECT_EQ(RoundTrip(tcp), tcp);

  ProtocolSettings shove;
  shove.shove_settings = ShoveSettings{0xFFFFFFFF};
  // A delta-encoding member holding only defaults must still read back as present rather than
  // absent.
  shove.delta_encoding_upstream = DeltaEncodingSettings{};
  EXPECT_EQ(RoundTrip(shove), shove);
}

TEST(ProtocolSettings, WritesTheWireLayout) {
  ProtocolSettings s;
  s.shove_settings = ShoveSettings{2};
  s.compression_upstream = CompressionSettings{-1, 1};
  s.compression_downstream = CompressionSettings{3, 2};
  auto written = CreateOwnedPbioMessage();
  ASSERT_TRUE(WriteProtocolSettings(s, written.Root().object));
  // Downstream is field 15, upstream 16; a level of -1 is the five-byte
  // varint of 0xFFFFFFFF.
  EXPECT_EQ(Hex(Serialize(written.Root())),
            "0a 02 08 02 "
            "7a 04 08 02 10 03 "
            "82 01 08 08 01 10 ff ff ff ff 0f");
  // Reading undoes the 32-bit pattern, so the five-byte varint comes back as -1 rather than as a
  // large positive number.
  EXPECT_EQ(RoundTrip(s).compression_upstream->compression_level, -1);
}

TEST(ProtocolSettings, WritingReplacesWhatTheObjectHeld) {
  auto written = CreateOwnedPbioMessage();
  // The object is written twice. The second write replaces only the members that `second` sets.
  ASSERT_TRUE(WriteProtocolSettings(FullKcpSettings(), written.Root().object));
  ProtocolSettings second;
  second.kcp_settings = KcpSettings{};
  second.general_upstream = GeneralSettings{100, 200};
  ASSERT_TRUE(WriteProtocolSettings(second, written.Root().object));
  ProtocolSettings read;
  const std::string bytes = Serialize(written.Root());
  auto parsed = Parse(bytes);
  ASSERT_TRUE(ReadProtocolSettings(parsed.Root().object, read));
  // kcp_settings was set again by the second write, so its full values from the first write are
  // replaced by defaults.
  EXPECT_EQ(read.kcp_settings, KcpSettings{});
  EXPECT_EQ(read.general_upstream, (GeneralSettings{100, 200}));
  // `second` leaves general_downstream unset, so writing does not clear it and the first write's
  // value survives.
  EXPECT_EQ(read.general_downstream, FullKcpSettings().general_downstream);  // untouched field
}

TEST(ProtocolSettings, RefusesSettingsItCannotWrite) {
  ProtocolSettings none;
  ProtocolSettings two;
  two.shove_settings = ShoveSettings{};
  two.tcp_settings = TcpSettings{};
  ProtocolSettings kcp;
  kcp.kcp_settings = KcpSettings{};
  // The client and server levels are 4 and 8. Writing refuses them as mismatched.
  kcp.kcp_settings->client.multiplex_level = 4;
  kcp.kcp_settings->server.multiplex_level = 8;
  ProtocolSettings tcp;
  // The first member of each TCP direction is its multiplex level, so 1 against 2 is refused.
  tcp.tcp_settings = TcpSettings{{1, 0}, {2, 0}};
  const std::pair<ProtocolSettings, const char*> cases[] = {
      {none, "exactly one protocol should be set"},
      {two, "exactly one protocol should be set"},
      {kcp, "mismatched KCP multiplex levels"},
      {tcp, "mismatched TCP multiplex levels"},
  };
  for (const auto& [settings, message] : cases) {
    auto written = CreateOwnedPbioMessage();
    const NegotiationStatus status = WriteProtocolSettings(settings, written.Root().object);
    ASSERT_FALSE(status) << message;
    EXPECT_EQ(status.Error().code, ErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.Error().message, message);
    auto fresh = CreateOwnedPbioMessage();
    const NegotiationStatus with_support =
        WriteSettingsWithSupport(settings, LocalProtocolSupport(), fresh.Root().object);
    ASSERT_FALSE(with_support) << message;
    EXPECT_EQ(with_support.Error().message, message);
    // When the settings are refused, WriteSettingsWithSupport writes none of the support fields
    // either, so the fresh object stays empty.
    EXPECT_EQ(Serialize(fresh.Root()), "") << message;  // nothing written
  }
}

TEST(ProtocolSettings, WritingWithTheSupportIntoANewObjectMatchesWritingThemInTurn) {
  ProtocolSettings tcp;
  tcp.tcp_settings = TcpSettings{{3, 5}, {3, 6}};
  tcp.compression_downstream = CompressionSettings{-7, 1 << 20};
  ProtocolSettings shove;
  shove.shove_settings = ShoveSettings{2};
  shove.delta_encoding_downstream =
      DeltaEncodingSettings{DiffFormat::MYERS, {{1, DiffFormat::MYERS}, {2, DiffFormat::UNKNOWN}}};
  // These supports cover one narrowed format list, versions and formats this build does not know,
  // and an empty list. In each case the combined write must match a settings write followed by a
  // support write.
  ProtocolSupport one_format = LocalProtocolSupport();
  one_format.supported_diff_format = {DiffFormat::SUFFIX_ARRAY};
  ProtocolSupport unknown;
  unknown.supported_kcp_version = 3;
  unknown.supported_compression_version = 2;
  unknown.max_message_size_bytes = 0;
  unknown.supported_diff_format = {static_cast<DiffFormat>(9), DiffFormat::MYERS,
                                   static_cast<DiffFormat>(-2)};
  ProtocolSupport no_formats = LocalProtocolSupport();
  no_formats.supported_diff_format.clear();
  const std::pair<ProtocolSettings, ProtocolSupport> cases[] = {
      {FullKcpSettings(), LocalProtocolSupport()},
      {tcp, one_format},
      {shove, unknown},
      {FullKcpSettings(), no_formats},
  };
  for (const auto& [settings, support] : cases) {
    auto in_turn = CreateOwnedPbioMessage();
    ASSERT_TRUE(WriteProtocolSettings(settings, in_turn.Root().object));
    ASSERT_TRUE(WriteProtocolSupport(support, in_turn.Root().object));
    auto together = CreateOwnedPbioMessage();
    ASSERT_TRUE(WriteSettingsWithSupport(settings, support, together.Root().object));
    // Comparing the hex strings makes a mismatch print both encodings.
    EXPECT_EQ(Hex(Serialize(together.Root())), Hex(Serialize(in_turn.Root())));
    // The object itself reads back as the written support, before any
    // serializing (the JSON renderings read it so).
    ProtocolSupport read;
    ASSERT_TRUE(ReadProtocolSupport(together.Root().object, read));
    ProtocolSupport expected;
    ASSERT_TRUE(ReadProtocolSupport(in_turn.Root().object, expected));
    EXPECT_EQ(read, expected);
  }
}

TEST(ProtocolSettings, ReadsWhatPeersSend) {
  // Field 2 holds a KCP sub-message with only its level (field 1, value 6). Reading gives both
  // directions level 6.
  const WireBytes kcp_level_only = WireBytes().Message(2, WireBytes().Varint(1, 6));
  // In field 3 (TCP), the level is 300 and a field-2 sub-message sets 7. The level saturates to
  // 255 for both directions, and the unset server direction gets zeros otherwise.
  const WireBytes tcp = WireBytes().Message(
      3, WireBytes().Varint(1, 300).Message(2, WireBytes().Varint(1, 7)));
  struct Case {
    const char* name;
    WireBytes wire;
    std::function<void(const ProtocolSettings&)> check;
  } cases[] = {
      {"KCP with its level only", kcp_level_only,
       [](const ProtocolSettings& s) {
         KcpSettings want;
         want.client.multiplex_level = want.server.multiplex_level = 6;
         EXPECT_EQ(s.kcp_settings, want);
       }},
      {"a TCP level of 300 saturates; a missing server direction reads as zeros", tcp,
       [](const ProtocolSettings& s) { EXPECT_EQ(s.tcp_settings, (TcpSettings{{255, 7}, {255, 0}})); }},
      {"erasure values saturate at 255",
       WireBytes(kcp_level_only).Message(9, WireBytes().Varint(1, 1000).Varint(2, 256).Varint(3, 3)),
       [](const ProtocolSettings& s) {
         // Field 9 is the upstream erasure codec. 1000 and 256 both saturate to 255, 3 is kept,
         // and the absent downstream member stays unset.
         EXPECT_EQ(s.erasure_codec_upstream, (ErasureCodecSettings{255, 255, 3}));
         EXPECT_FALSE(s.erasure_codec_downstream);
       }},
      {"an empty sub-message is present with zeros",
       WireBytes(kcp_level_only).Bytes(14, "").Bytes(8, ""),
       [](const ProtocolSettings& s) {
         // Fields 14 and 8 are present but empty, so their members become present with all-zero
         // values rather than staying unset.
         EXPECT_EQ(s.flow_control, FlowControlSettings{});
         EXPECT_EQ(s.heartbeating_downstream, HeartbeatingSettings{});
       }},
      {"a member present twice reads as the merge",
       WireBytes(kcp_level_only)
           .Message(5, WireBytes().Varint(1, 10))
           .Message(5, WireBytes().Varint(2, 20).Varint(1, 11)),
       [](const ProtocolSettings& s) { EXPECT_EQ(s.general_upstream, (GeneralSettings{11, 20})); }},
      {"a scalar given twice gives the last value; 64-bit heartbeats",
       WireBytes(kcp_level_only)
           .Message(7, WireBytes().Varint(1, 1).Varint(1, 1ull << 33).Varint(2, 9)),
       [](const ProtocolSettings& s) {
         // Field 7 is upstream heartbeating. Its field 1 appears twice, and the later 1ull << 33
         // wins without being cut to 32 bits.
         EXPECT_EQ(s.heartbeating_upstream, (HeartbeatingSettings{1ull << 33, 9}));
       }},
      {"delta encoding: no default reads 0, the later entry wins, incomplete ones skipped",
       WireBytes(kcp_level_only)
           .Message(13, WireBytes()
                            .Message(2, WireBytes().Varint(1, 7).Varint(2, 2))
                            .Message(2, WireBytes().Varint(1, 7).Varint(2, 3))
                            .Message(2, WireBytes().Varint(1, 8))
                            .Message(2, WireBytes().Varint(2, 4))
                            .Message(2, WireBytes().Varint(1, 9).Varint(2, 77))),
       [](const ProtocolSettings& s) {
         ASSERT_TRUE(s.delta_encoding_downstream);
         // Field 13 has no default entry, so the default reads as UNKNOWN. Of the id 7 entries,
         // the later one (3) wins and reads as PREFIX_OVERLAP. Id 8 has no format and the next
         // entry has no id, so both are skipped, and 77 for id 9 reads as UNKNOWN.
         EXPECT_EQ(s.delta_encoding_downstream->default_setting, DiffFormat::UNKNOWN);
         EXPECT_EQ(s.delta_encoding_downstream->component_settings,
                   (ComponentDiffFormats{{7, DiffFormat::PREFIX_OVERLAP}, {9, DiffFormat::UNKNOWN}}));
       }},
      {"field 4 and the support fields are not read here",
       WireBytes(kcp_level_only).Varint(4, 5).Varint(17, 1).Varint(11, 2),
       [](const ProtocolSettings& s) {
         ProtocolSettings want;
         want.kcp_settings = KcpSettings{};
         want.kcp_settings->client.multiplex_level = want.kcp_settings->server.multiplex_level = 6;
         // Fields 4, 17 and 11 leave the read settings equal to the KCP-level-only result, so the
         // settings reader ignores them.
         EXPECT_EQ(s, want);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.wire.str());
    ProtocolSettings read;
    ASSERT_TRUE(ReadProtocolSettings(parsed.Root().object, read));
    c.check(read);
  }
}

TEST(ProtocolSettings, RefusesAnythingButOneProtocolAndLeavesTheRecord) {
  // None of these sets exactly one protocol. They are, in order: empty, a general member only, KCP
  // and TCP, all three protocols, and field 2 sent as a varint instead of a sub-message.
  const WireBytes cases[] = {
      WireBytes(),
      WireBytes().Message(5, WireBytes().Varint(1, 1)),
      WireBytes().Bytes(2, "").Bytes(3, ""),
      WireBytes().Bytes(1, "").Bytes(2, "").Bytes(3, ""),
      WireBytes().Varint(2, 1),  // a varint is not a message value
  };
  for (const WireBytes& wire : cases) {
    auto parsed = Parse(wire.str());
    // The record is pre-filled so the test can check that a refused read leaves every member as it
    // was.
    ProtocolSettings read = FullKcpSettings();
    const NegotiationStatus status = ReadProtocolSettings(parsed.Root().object, read);
    ASSERT_FALSE(status) << Hex(wire.str());
    // A refused read reports PAYLOAD, while a refused write of the same rule reports
    // INVALID_ARGUMENT.
    EXPECT_EQ(status.Error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(status.Error().message, "exactly one protocol should be set");
    EXPECT_EQ(read, FullKcpSettings());
  }
}

TEST(ProtocolSettings, AbsentMembersKeepWhatTheRecordHeld) {
  // Only field 1 (shove, value 3) is on the wire.
  const std::string bytes = WireBytes().Message(1, WireBytes().Varint(1, 3)).str();
  auto parsed = Parse(bytes);
  ProtocolSettings read = FullKcpSettings();
  ASSERT_TRUE(ReadProtocolSettings(parsed.Root().object, read));
  ProtocolSettings want = FullKcpSettings();
  want.shove_settings = ShoveSettings{3};
  // Reading sets shove and keeps every other member of the record, including its kcp_settings. So
  // a successful read does not clear the protocol it did not see.
  EXPECT_EQ(read, want);
}

TEST(ProtocolSupport, WritesAndReadsTheCapabilityFields) {
  auto written = CreateOwnedPbioMessage();
  ASSERT_TRUE(WriteProtocolSupport(LocalProtocolSupport(), written.Root().object));
  // This encoding is fixed, so it changes only if the encoding of LocalProtocolSupport changes.
  EXPECT_EQ(Hex(Serialize(written.Root())),
            "5a 04 01 02 03 04 88 01 02 90 01 01 98 01 ff ff ff ff 0f");
  ProtocolSupport read;
  ASSERT_TRUE(ReadProtocolSupport(written.Root().object, read));
  EXPECT_EQ(read, LocalProtocolSupport());

  // Versions this build does not know are not written.
  ProtocolSupport unknown;
  unknown.supported_kcp_version = 3;
  unknown.supported_compression_version = 2;
  unknown.max_message_size_bytes = 0;
  unknown.supported_diff_format = {static_cast<DiffFormat>(9)};
  auto other = CreateOwnedPbioMessage();
  ASSERT_TRUE(WriteProtocolSupport(unknown, other.Root().object));
  // The unknown KCP and compression versions and the unknown diff format are all left out, while
  // the other fields are still written.
  EXPECT_EQ(Hex(Serialize(other.Root())), "58 00 98 01 00");
}

TEST(ProtocolSupport, ReadsWhatPeersSend) {
  struct Case {
    const char* name;
    WireBytes wire;
    DiffFormatList formats;
    std::uint8_t kcp;
    std::uint32_t compression;
    std::uint32_t max_size;
  } cases[] = {
      {"nothing", WireBytes(), {}, 0, 0, 0xFFFFFFFF},
      {"unknown formats read as 0, versions map to ours",
       WireBytes().Varint(11, 1).Varint(11, 9).Varint(11, 4).Varint(17, 7).Varint(18, 5).Varint(19, 0),
       {DiffFormat::NOT_DELTA_ENCODED, DiffFormat::UNKNOWN, DiffFormat::SUFFIX_ARRAY}, 2, 1, 0},
      {"packed formats, known versions",
       WireBytes().Bytes(11, "\x01\x09\x04").Varint(17, 1).Varint(18, 1).Varint(19, 1000),
       {DiffFormat::NOT_DELTA_ENCODED, DiffFormat::UNKNOWN, DiffFormat::SUFFIX_ARRAY}, 1, 1, 1000},
      {"negative versions", WireBytes().Varint(17, 0xFFFFFFFF).Varint(18, ~0ull), {}, 2, 1,
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.wire.str());
    ProtocolSupport read;
    ASSERT_TRUE(ReadProtocolSupport(parsed.Root().object, read));
    EXPECT_EQ(read.supported_diff_format, c.formats) << c.name;
    EXPECT_EQ(read.supported_kcp_version, c.kcp) << c.name;
    EXPECT_EQ(read.supported_compression_version, c.compression) << c.name;
    EXPECT_EQ(read.max_message_size_bytes, c.max_size) << c.name;
  }
}

}  // namespace
}  // namespace shunt
