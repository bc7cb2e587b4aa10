// Two KCP protocols in their connections over the seeded lossy datagram
// pipe, on a fake clock: every version with and without compression and
// forward error correction carries messages both ways, in order per stream
// and within the flow-control window; the framing of each version, the size
// limit, the flush timing, refused settings, and dropped foreign datagrams.

#include "net/modular/protocol/kcp_protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kcp_protocol_pair.h"
#include "kcp_test_util.h"
#include "metrics/catalogue.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "test_bytes.h"

namespace {

using kcp_protocol_test::Buffer;
using kcp_protocol_test::KcpEndpoint;
using kcp_protocol_test::KcpPair;
using kcp_protocol_test::KcpSettings;
using shunt::ErrorCode;
using shunt::ProtocolSettings;
using shunt::ProtocolSupport;
using protocol_test::Bytes;
using protocol_test::Text;

// The transport payload size given to most pairs here. The FEC test derives its expected block
// MTUs from it: 300 − 1 without coding, and 300 − 1 − 7 with it.
constexpr std::uint64_t kTransportPayload = 300;

// Reads the sender's gauge of the peer's remaining receive window. The transfer loop stops sending
// while it reads 0, so it never sends more than the peer admits.
std::uint64_t Credit(KcpEndpoint& endpoint) {
  return endpoint.metrics
      ->Resolve(metric_handles::receive_window::remote_receive_window_available_bytes)
      .value();
}

// Pops until PopReceived returns an empty optional, so the result is in arrival order and is empty
// when nothing is waiting.
std::vector<std::string> PopAll(KcpEndpoint& endpoint) {
  std::vector<std::string> messages;
  while (std::optional<Buffer> message = endpoint.impl->PopReceived()) {
    messages.push_back(Text(*message));
  }
  return messages;
}

// The messages one side sends: tagged with their index, part repetitive and
// part random, one of exactly the maximum size.
struct Outgoing {
  std::vector<std::string> messages;
  std::vector<std::uint64_t> keys;
};

// For every fifth index the size is 4 + r % 6000, otherwise 4 + r % 300. Index count / 2 gets
// exactly max_size, which is index 20 for 40 messages. The first half of each message is random
// bytes seeded per index and the rest repeats one letter. For example, i = 7 gives random bytes
// then 'h' repeated. The tag "7:" then overwrites the first bytes so the receiver can recover the
// index. A second draw per message becomes its routing key.
Outgoing MakeMessages(std::size_t count, std::size_t max_size, unsigned seed) {
  std::mt19937 random(seed);
  Outgoing out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = 4 + random() % (i % 5 == 0 ? 6000 : 300);
    if (i == count / 2) size = max_size;
    std::string message = protocol_test::RandomBytes(size / 2, seed * 1000 + static_cast<unsigned>(i)) +
                          std::string(size - size / 2, static_cast<char>('a' + i % 26));
    const std::string tag = std::to_string(i) + ":";
    message.replace(0, tag.size(), tag);
    out.messages.push_back(std::move(message));
    out.keys.push_back(random());
  }
  return out;
}

// The messages of each stream in the order sent.
std::map<std::uint64_t, std::vector<std::string>> ByStream(const Outgoing& out,
                                                            std::uint64_t streams) {
  // Groups the sent messages by key % streams in send order. This is the expected side of the
  // per-stream comparison.
  std::map<std::uint64_t, std::vector<std::string>> result;
  for (std::size_t i = 0; i < out.messages.size(); ++i) {
    result[out.keys[i] % streams].push_back(out.messages[i]);
  }
  return result;
}

// Recovers each message's index from the digits before the first ':', which the tag placed at the
// front, and files it under that message's stream in arrival order. Comparing the result with the
// sent grouping checks order within each stream only, not across streams.
std::map<std::uint64_t, std::vector<std::string>> ByStream(const std::vector<std::string>& received,
                                                            const Outgoing& out,
                                                            std::uint64_t streams) {
  std::map<std::uint64_t, std::vector<std::string>> result;
  for (const std::string& message : received) {
    const std::size_t index = std::stoul(message.substr(0, message.find(':')));
    result[out.keys[index] % streams].push_back(message);
  }
  return result;
}

struct TransferCase {
  std::uint8_t version;
  bool compression;
  bool fec;
  double loss;  // duplication and reordering are 5% throughout
};

TEST(KcpProtocolTransfer, EveryVersionCarriesMessagesBothWaysInOrderPerStream) {
  // All twelve combinations of the three versions, compression and FEC at 5% loss, plus two
  // combinations at 20% loss.
  const TransferCase cases[] = {
      {0, false, false, 0.05}, {0, false, true, 0.05}, {0, true, false, 0.05}, {0, true, true, 0.05},
      {1, false, false, 0.05}, {1, false, true, 0.05}, {1, true, false, 0.05}, {1, true, true, 0.05},
      {2, false, false, 0.05}, {2, false, true, 0.05}, {2, true, false, 0.05}, {2, true, true, 0.05},
      {1, true, true, 0.20},   {2, false, true, 0.20},
  };
  constexpr std::uint32_t kLevel = 3;
  constexpr std::size_t kMaxMessage = 40000;  // two chunks with its framing
  for (const TransferCase& test : cases) {
    SCOPED_TRACE("version " + std::to_string(test.version) + " compression " +
                 std::to_string(test.compression) + " fec " + std::to_string(test.fec) +
                 " loss " + std::to_string(test.loss));
    // A fresh clock and pair per case, so no timing or window state carries between cases.
    FakeClock clock;
    ProtocolSettings settings = KcpSettings(kLevel, 10);
    // Smaller than the largest message, which the window admits whole.
    settings.flow_control = shunt::FlowControlSettings{16384, 16384};
    ProtocolSupport support;
    support.supported_kcp_version = test.version;
    support.max_message_size_bytes = kMaxMessage;
    if (test.compression) {
      settings.compression_upstream = settings.compression_downstream =
          shunt::CompressionSettings{3, 1 << 20};
      support.supported_compression_version = 1;
    }
    if (test.fec) {
      settings.erasure_codec_upstream = settings.erasure_codec_downstream =
          shunt::ErasureCodecSettings{4, 2, 16};
    }
    // The seed differs for each version/compression/FEC combination. For example, version 1 with
    // compression and no FEC gives 10 + 2 + 0 + 1 = 13. The two 20% cases reuse the seeds of their
    // 5% twins.
    KcpPair pair(settings, support, kTransportPayload, {test.loss, 0.05, 0.05},
                 test.version * 10 + test.compression * 2 + test.fec + 1);
    ASSERT_TRUE(pair.client.created) << pair.client.created.Error().message;
    ASSERT_TRUE(pair.server.created);
    // Versions 0 and 1 run one stream more than the level, and version 2 exactly the level: 4 or 3
    // streams here.
    const std::uint64_t streams = kLevel + (test.version <= 1 ? 1 : 0);
    ASSERT_EQ(pair.client.protocol->multiplexer().StreamCount(), streams);

    // Per-direction state: the sender, the receiver, the messages with their keys, the index of
    // the next one to send, and what has arrived so far.
    struct Direction {
      KcpEndpoint* from;
      KcpEndpoint* to;
      Outgoing out;
      std::size_t next = 0;
      std::vector<std::string> received;
    };
    Direction directions[] = {{&pair.client, &pair.server, MakeMessages(40, kMaxMessage, 1), 0, {}},
                              {&pair.server, &pair.client, MakeMessages(40, kMaxMessage, 2), 0, {}}};
    // The cap is 60000 steps of 5 ms, which is 300 s of simulated time. The asserts after the loop
    // report a transfer that did not finish.
    for (int step = 0; step < 60000; ++step) {
      bool done = true;
      for (Direction& d : directions) {
        // Only what the peer's window admits: a refusal would end the connection.
        while (d.next < d.out.messages.size() && Credit(*d.from) > 0) {
          d.from->impl->Send(Bytes(d.out.messages[d.next]), d.out.keys[d.next], false);
          ++d.next;
        }
      }
      // Moves the datagrams queued in the pipe, with its loss, duplication and reordering, to the
      // other side.
      pair.Deliver();
      for (Direction& d : directions) {
        for (std::string& message : PopAll(*d.to)) d.received.push_back(std::move(message));
        // The loop ends only when both directions have received every message.
        done &= d.received.size() == d.out.messages.size();
      }
      // The check comes before advancing the clock, so the last step does not tick the pair
      // needlessly.
      if (done) break;
      // Each step advances 5 ms and then runs both sides' timers, which drive flushes,
      // acknowledgements and resends.
      clock.AdvanceMs(5);
      pair.Update();
    }
    for (Direction& d : directions) {
      // Counts are asserted first, so the grouping compares complete sets.
      ASSERT_EQ(d.received.size(), d.out.messages.size());
      EXPECT_EQ(ByStream(d.received, d.out, streams), ByStream(d.out, streams));
    }
    // "none" means neither side disconnected during the transfer.
    EXPECT_EQ(pair.client.Reason(), "none");
    EXPECT_EQ(pair.server.Reason(), "none");
  }
}

// The KCP segments of the datagrams a side sent (mode 0 or 1 framing, no FEC).
std::vector<kcp_test::DecodedSegment> SentSegments(const std::vector<std::string>& datagrams,
                                                    std::vector<std::string>* payloads) {
  // Each segment is a 24-byte header (the field layout SegmentBytes writes) followed by len
  // payload bytes. offset walks the datagram so that each payload is cut from its own position.
  std::vector<kcp_test::DecodedSegment> segments;
  for (const std::string& datagram : datagrams) {
    const std::string kcp = datagram.substr(1);  // the control frame header
    std::size_t offset = 0;
    for (const kcp_test::DecodedSegment& s : kcp_test::Segments(kcp)) {
      segments.push_back(s);
      payloads->push_back(kcp.substr(offset + 24, s.len));
      offset += 24 + s.len;
    }
  }
  return segments;
}

TEST(KcpProtocolFraming, VersionsDecideStreamsAndTheTypeByte) {
  struct Case {
    std::uint8_t version;
    std::uint32_t stream;         // of routing key 7 at level 4
    std::string payload_prefix;   // count byte, [type byte], plain flow-control header
  };
  // Version 2 inserts a type byte after the count byte. Version 1 has none, so its prefix is one
  // byte shorter.
  const Case cases[] = {{1, 2, std::string("\x00\x40", 2)}, {2, 3, std::string("\x00\x00\x40", 3)}};
  for (const Case& test : cases) {
    FakeClock clock;
    ProtocolSupport support;
    support.supported_kcp_version = test.version;
    // With these settings the datagram leaves during Send itself. The assertions below run before
    // any Update or Deliver and rely on that.
    KcpPair pair(KcpSettings(4, 0), support, kTransportPayload);
    std::vector<std::string> datagrams;
    // Records every datagram the client's transport sends.
    pair.client.transport->tap = [&](const Buffer& payload) { datagrams.push_back(Text(payload)); };
    pair.client.impl->Send(Bytes("seven"), 7, false);
    std::vector<std::string> payloads;
    const auto segments = SentSegments(datagrams, &payloads);
    // "seven" fits in one segment, so exactly one is expected.
    ASSERT_EQ(segments.size(), 1u) << int{test.version};
    EXPECT_EQ(segments[0].conv, test.stream);
    EXPECT_EQ(payloads[0], test.payload_prefix + "seven");
    // After delivery the server pops only the message text, with the prefix removed.
    pair.Deliver();
    EXPECT_EQ(PopAll(pair.server), std::vector<std::string>{"seven"});
  }
}

TEST(KcpProtocolSend, MessageOfExactlyTheMaximumPassesOneByteMoreDisconnects) {
  struct Case {
    std::uint8_t version;
    std::uint32_t compression_version;  // at version 2: 0 none, 1 frames, 2 one stream
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}};
  // Incompressible, so that a compressed payload is larger than the message.
  const std::string largest = protocol_test::RandomBytes(1000, 5);
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.version) + "/" + std::to_string(test.compression_version));
    FakeClock clock;
    ProtocolSettings settings = KcpSettings(2, 0);
    ProtocolSupport support;
    support.supported_kcp_version = test.version;
    // The limit applies to the message itself, not to its framed or compressed size, as the
    // expected reason for 1001 bytes shows.
    support.max_message_size_bytes = 1000;
    if (test.compression_version != 0) {
      settings.compression_upstream = settings.compression_downstream =
          shunt::CompressionSettings{3, 1 << 20};
      support.supported_compression_version = test.compression_version - 1;
    }
    KcpPair pair(settings, support, kTransportPayload);
    // The client consumes a sixteenth of its window, so that its next message
    // carries the long flow-control header (and at version 2 a type byte).
    for (int i = 0; i < 17; ++i) pair.server.impl->Send(Bytes(std::string(1000, 's')), 0, false);
    pair.Deliver();
    // All 17 must arrive so that the client has consumed that much of its window.
    EXPECT_EQ(PopAll(pair.client).size(), 17u);
    // Exactly at the limit and on routing key 1: it must pass despite the long header and any
    // growth from compression.
    pair.client.impl->Send(Bytes(largest), 1, false);
    pair.Deliver();
    EXPECT_EQ(PopAll(pair.server), std::vector<std::string>{largest});
    EXPECT_EQ(pair.server.Reason(), "none");
    // One byte over the limit ends the connection at the Send call itself, before any delivery.
    pair.client.impl->Send(Bytes(largest + "m"), 1, false);
    EXPECT_EQ(pair.client.Reason(),
              "PAYLOAD trying to send a message of size 1001B which exceeds the limit of 1000B");
  }
}

TEST(KcpProtocolSend, TickBeforeTheIntervalWaitsOutTheRestOfIt) {
  FakeClock clock;
  ProtocolSupport support;
  support.supported_kcp_version = 1;
  // A flush interval of 10 ms on a single-level pair.
  KcpPair pair(KcpSettings(1, 10), support, kTransportPayload);
  std::vector<std::string> datagrams;
  pair.client.transport->tap = [&](const Buffer& payload) { datagrams.push_back(Text(payload)); };
  clock.AdvanceMs(10);
  pair.client.impl->Update();  // flushes and schedules 10 ms
  clock.AdvanceMs(6);
  // An explicit flush 6 ms after the update. The steps below measure the next interval from here.
  pair.client.impl->Flush();
  clock.AdvanceMs(4);
  pair.client.impl->Send(Bytes("late"), 0, false);
  pair.client.impl->Update();  // 4 ms after the flush: schedules 6 ms
  // With a 10 ms interval, Send alone emits nothing.
  EXPECT_TRUE(datagrams.empty());
  // Now 9 ms after the flush, still one short of the interval.
  clock.AdvanceMs(5);
  pair.client.impl->Update();
  EXPECT_TRUE(datagrams.empty());
  clock.AdvanceMs(1);
  pair.client.impl->Update();  // 10 ms after the flush
  EXPECT_EQ(datagrams.size(), 1u);
}

TEST(KcpProtocolSend, VersionTwoFlushesTheFullestStreamOnceAQuarterOfTheWindowWaits) {
  for (std::uint8_t version : {1, 2}) {
    FakeClock clock;
    ProtocolSupport support;
    support.supported_kcp_version = version;
    // A 1400-byte transport payload on two streams with a 10 ms interval.
    KcpPair pair(KcpSettings(2, 10), support, 1400);
    std::size_t sent = 0;
    pair.client.transport->tap = [&](const Buffer&) { ++sent; };
    // 65532 bytes waiting with their one-byte headers; "c" adds its own and
    // the length records of stream 0's two messages: 65538.
    pair.client.impl->Send(Bytes(std::string(40000, 'a')), 0, false);
    pair.client.impl->Send(Bytes(std::string(25530, 'b')), 1, false);
    // Below the threshold, so nothing has been sent yet in either version.
    EXPECT_EQ(sent, 0u);
    pair.client.impl->Send(Bytes("c"), 0, false);
    if (version == 2) {
      EXPECT_GT(sent, 0u);  // stream 0, the fullest, left at once
    } else {
      EXPECT_EQ(sent, 0u);  // queued in the KCP streams until the periodic flush
    }
    // After one interval, version 1 also flushes.
    clock.AdvanceMs(10);
    pair.client.impl->Update();
    EXPECT_GT(sent, 0u);
    // Twenty rounds of 10 ms let acknowledgements and any resends finish before counting.
    for (int i = 0; i < 20; ++i) {
      pair.Deliver();
      clock.AdvanceMs(10);
      pair.Update();
    }
    // Both parts of stream 0 and the one of stream 1 arrive.
    EXPECT_EQ(PopAll(pair.server).size(), 3u);
  }
}

TEST(KcpProtocolReceive, DatagramsForUnknownStreamsOrGarbageAreDroppedAndTheConnectionStays) {
  FakeClock clock;
  ProtocolSupport support;
  support.supported_kcp_version = 1;
  KcpPair pair(KcpSettings(4, 0), support, kTransportPayload);
  // A handwritten segment for conv 9, which is outside the five streams that level 4 gives at
  // version 1.
  kcp_test::SegmentFields fields;
  fields.conv = 9;
  fields.payload = "x";
  // Three inputs: a segment for an unknown stream, 5 bytes (shorter than one 24-byte segment
  // header), and 30 bytes of 0xff.
  for (const std::string& kcp : {kcp_test::SegmentBytes(fields), std::string("short"),
                                 std::string(30, '\xff')}) {
    Buffer datagram(kcp.begin(), kcp.end());
    // These are fed straight into the server, bypassing the pipe.
    pair.server.impl->OnData(datagram, 0, 0);
  }
  EXPECT_EQ(pair.server.Reason(), "none");
  // Normal traffic on routing key 3 still flows after the rejected input.
  pair.client.impl->Send(Bytes("after"), 3, false);
  pair.Deliver();
  EXPECT_EQ(PopAll(pair.server), std::vector<std::string>{"after"});
}

TEST(KcpProtocolFec, ServerWithOnlyDownstreamCodingEncodesWhatItSendsAndPassesWhatItReceives) {
  FakeClock clock;
  ProtocolSettings settings = KcpSettings(2, 0);
  // Coding runs in the downstream direction only, so the server encodes and the client decodes.
  settings.erasure_codec_downstream = shunt::ErasureCodecSettings{2, 1, 8};
  ProtocolSupport support;
  support.supported_kcp_version = 2;
  KcpPair pair(settings, support, kTransportPayload);
  ASSERT_TRUE(pair.server.created);
  // The server's blocks lose 7 more bytes of each datagram to the FEC header. The client's blocks
  // lose only the control header byte.
  EXPECT_EQ(pair.server.protocol->multiplexer().stream(0).block->mtu, kTransportPayload - 1 - 7);
  EXPECT_EQ(pair.client.protocol->multiplexer().stream(0).block->mtu, kTransportPayload - 1);
  std::vector<std::string> from_server, from_client;
  pair.server.transport->tap = [&](const Buffer& p) { from_server.push_back(Text(p)); };
  pair.client.transport->tap = [&](const Buffer& p) { from_client.push_back(Text(p)); };
  pair.server.impl->Send(Bytes("down"), 1, false);
  pair.client.impl->Send(Bytes("up"), 1, false);
  // After the control header: the FEC header of group 0, original 0; and a
  // plain KCP segment of stream 1.
  ASSERT_FALSE(from_server.empty());
  EXPECT_EQ(from_server[0].substr(1, 5), std::string(5, '\0'));
  // Uncoded upstream sends no parity, so exactly one datagram leaves the client.
  ASSERT_EQ(from_client.size(), 1u);
  // These four bytes are the segment's conv field, written little-endian at the start of each
  // segment as in SegmentBytes.
  EXPECT_EQ(from_client[0].substr(1, 4), std::string("\x01\0\0\0", 4));
  pair.Deliver();
  EXPECT_EQ(PopAll(pair.client), std::vector<std::string>{"down"});
  EXPECT_EQ(PopAll(pair.server), std::vector<std::string>{"up"});
}

TEST(KcpProtocolCreate, RefusesUnusableSettings) {
  struct Case {
    const char* name;
    void (*adjust)(ProtocolSettings&);
    const char* error;
  };
  const Case cases[] = {
      {"client window 0",
       [](ProtocolSettings& s) { s.flow_control = shunt::FlowControlSettings{0, 100}; },
       "invalid receive window size"},
      {"server window rounds to 0",
       [](ProtocolSettings& s) { s.flow_control = shunt::FlowControlSettings{100, 4294967290u}; },
       "invalid receive window size"},
      {"level 0", [](ProtocolSettings& s) { s.kcp_settings->client.multiplex_level = 0; },
       "invalid KCP multiplex level"},
      {"fec without recovery",
       [](ProtocolSettings& s) { s.erasure_codec_upstream = shunt::ErasureCodecSettings{4, 0, 8}; },
       "invalid forward error-correction parameters"},
  };
  for (const Case& test : cases) {
    FakeClock clock;
    // The base settings are valid, and each case breaks one field.
    ProtocolSettings settings = KcpSettings(2, 10);
    test.adjust(settings);
    // Default support is used and only the client's creation is checked. A refusal carries
    // INVALID_ARGUMENT and the message given in the case.
    KcpPair pair(settings, {}, kTransportPayload);
    ASSERT_FALSE(pair.client.created) << test.name;
    EXPECT_EQ(pair.client.created.Error().code, ErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(std::string(pair.client.created.Error().message), test.error) << test.name;
  }
}

}  // namespace

namespace {

// One 16 MiB message each way over the pipe with the default flow-control
// window, which admits each whole. The receiver keeps and acknowledges every
// segment inside its KCP window, so loss costs resends of what was lost only;
// the simulated time and the datagrams sent stay near what the bytes need.
TEST(KcpProtocolTransfer, SixteenMebibytesEachWayArriveWithinABoundedTimeAtLoss) {
  // max_ms caps the simulated time allowed for both messages to arrive.
  struct Case {
    double loss;
    double reorder;
    std::int64_t max_ms;
  };
  // No impairment is allowed 10 s. 5% loss, with and without 5% reordering, is allowed 20 s.
  const Case cases[] = {{0.0, 0.0, 10000}, {0.05, 0.0, 20000}, {0.05, 0.05, 20000}};
  // 16 MiB is 16777216 bytes, exactly the message limit set below.
  constexpr std::size_t kSize = 16u << 20;
  constexpr std::uint64_t kPayload = 1200;
  for (const Case& test : cases) {
    SCOPED_TRACE("loss " + std::to_string(test.loss) + " reorder " + std::to_string(test.reorder));
    FakeClock clock;
    // Level 1 at version 2 gives a single stream carrying both messages.
    ProtocolSettings settings = KcpSettings(1, 10);
    ProtocolSupport support;
    support.supported_kcp_version = 2;
    support.max_message_size_bytes = kSize;
    // The pipe applies the case's loss, no duplication and the case's reordering, with a fixed
    // seed of 7.
    KcpPair pair(settings, support, kPayload, {test.loss, 0.0, test.reorder}, 7);
    ASSERT_TRUE(pair.client.created) << pair.client.created.Error().message;
    ASSERT_TRUE(pair.server.created);
    const std::string up = protocol_test::RandomBytes(kSize, 1);
    const std::string down = protocol_test::RandomBytes(kSize, 2);
    // Both messages are queued at once, before any time passes.
    pair.client.impl->Send(Bytes(up), 0, false);
    pair.server.impl->Send(Bytes(down), 0, false);
    std::vector<std::string> at_server, at_client;
    std::int64_t elapsed_ms = 0;
    // Steps of 5 ms. elapsed_ms holds the time taken when the loop breaks, or max_ms when it runs
    // out.
    for (; elapsed_ms < test.max_ms; elapsed_ms += 5) {
      pair.Deliver();
      for (std::string& message : PopAll(pair.server)) at_server.push_back(std::move(message));
      for (std::string& message : PopAll(pair.client)) at_client.push_back(std::move(message));
      if (!at_server.empty() && !at_client.empty()) break;
      clock.AdvanceMs(5);
      pair.Update();
    }
    ASSERT_EQ(at_server.size(), 1u) << "after " << elapsed_ms << " ms";
    ASSERT_EQ(at_client.size(), 1u) << "after " << elapsed_ms << " ms";
    // EXPECT_TRUE on the comparison keeps a failure from printing both 16 MiB strings, as
    // EXPECT_EQ would.
    EXPECT_TRUE(at_server[0] == up);
    EXPECT_TRUE(at_client[0] == down);
    // Both ways together need about 2 × 14,300 datagrams of data.
    EXPECT_LT(pair.pipe.sent(), 2 * (kSize / (kPayload - 30)) * (1.0 + 3 * test.loss) + 2000)
        << "after " << elapsed_ms << " ms";
    // Prints the simulated time and datagram count of each case for inspection, whether or not the
    // case passes.
    std::printf("loss %.2f reorder %.2f: %lld ms simulated, %llu datagrams\n", test.loss,
                test.reorder, static_cast<long long>(elapsed_ms),
                static_cast<unsigned long long>(pair.pipe.sent()));
    EXPECT_EQ(pair.client.Reason(), "none");
    EXPECT_EQ(pair.server.Reason(), "none");
  }
}

}  // namespace
