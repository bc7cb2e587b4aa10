// The Shove protocol inside shunt::connection::ConnectionImpl: two of them
// over the seeded lossy datagram pipe on a fake clock deliver every message
// once and in order in both directions; the protocol factory's choice; the
// refusals that end a connection; and a captured packet read by real peers
// (the zstd tool and a few lines of python).

#include "net/modular/protocol/shove_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kcp_protocol_pair.h"
#include "net/modular/protocol/kcp_protocol.h"
#include "net/modular/protocol/protocol_factory.h"
#include "net/modular/protocol/tcp_protocol.h"
#include "support/fake_clock.h"
#include "support/python_peer.h"
#include "test_bytes.h"

namespace {

using kcp_protocol_test::PipeTransport;
using shunt::ProtocolSettings;
using shunt::ProtocolSupport;
using shunt::connection::ConnectionImpl;
using shunt::protocol::ProtocolFactoryImpl;
using shunt::protocol::ShoveProtocol;
using shunt::protocol::ShovePacketHeader;
using Buffer = shunt::connection::ConnectionProtocol::Buffer;
using protocol_test::Bytes;
using protocol_test::RandomBytes;
using protocol_test::Text;

// Sets only the Shove field, so the factory builds a ShoveProtocol; the factory test below shows
// Shove still wins when TCP settings are present too.
ProtocolSettings ShoveSettings() {
  ProtocolSettings settings;
  settings.shove_settings = shunt::ShoveSettings{1};
  return settings;
}

// Support for both endpoints; Pair passes kNoMaxMessageSize unless a test gives a limit, as the
// 4096 case does.
ProtocolSupport Support(std::uint32_t max_message_size) {
  ProtocolSupport support;
  support.max_message_size_bytes = max_message_size;
  return support;
}

// One side: a ConnectionImpl whose protocol comes from ProtocolFactoryImpl.
using Endpoint = kcp_protocol_test::PipeEndpoint<ProtocolFactoryImpl>;

// Drains the endpoint's received queue until PopReceived returns nothing, so one call returns
// every message completed so far, in the order they were popped.
std::vector<std::string> Popped(Endpoint& endpoint) {
  std::vector<std::string> out;
  while (std::optional<Buffer> message = endpoint.impl->PopReceived()) {
    out.push_back(Text(message->span()));
  }
  return out;
}

struct Pair {
  explicit Pair(std::uint32_t max_message_size = ProtocolSupport::kNoMaxMessageSize,
                DatagramPipe::Faults faults = {}, std::uint64_t seed = 1)
      : pipe(seed, faults),
        client(false, &pipe, MakeTestAddress("10.0.0.1", 1), MakeTestAddress("10.0.0.2", 2), 1200,
               ShoveSettings(), Support(max_message_size), std::make_shared<logging::Logger>()),
        server(true, &pipe, MakeTestAddress("10.0.0.2", 2), MakeTestAddress("10.0.0.1", 1), 1200,
               ShoveSettings(), Support(max_message_size), std::make_shared<logging::Logger>()) {}

  // One step of both sides: time passes, each runs its due update, and
  // every datagram in the pipe arrives (or not).
  void Step(FakeClock& clock, std::uint64_t ms) {
    // The clock moves first so each Update sees the elapsed time; datagrams those updates put in
    // the pipe are then delivered within this same step.
    clock.AdvanceMs(ms);
    client.impl->Update();
    server.impl->Update();
    for (Endpoint* to : {&client, &server}) {
      // Each side's queue is read until Receive returns nothing, so nothing sent to it is left
      // over for the next step.
      while (std::optional<DatagramPipe::Datagram> datagram = pipe.Receive(to->address)) {
        to->Receive(datagram->bytes);
      }
    }
  }

  // Members initialize in declaration order, so the pipe exists before either endpoint is built
  // with a pointer to it and is destroyed after both.
  DatagramPipe pipe;
  Endpoint client, server;
};

// Sizes from empty to several datagrams, some compressible.
std::vector<std::string> Messages(int count, unsigned seed) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) {
    // One index in five takes the large branch, so sizes reach 3999 bytes, well past the 1200
    // passed to each endpoint. The rest stay below 300.
    const std::size_t size = (i * 7919u + seed) % 5 == 0 ? (i * 131u) % 4000 : (i * 37u) % 300;
    messages.push_back(i % 3 == 0 ? std::string(size, static_cast<char>('a' + i % 26))
                                  : RandomBytes(size, seed + i));
  }
  return messages;
}

// Three seeds with faults enabled. Each 5 ms step sends one message each way and then delivers.
// Comparing whole vectors catches a lost, repeated or reordered message.
TEST(ShoveProtocol, DeliversEveryMessageOnceAndInOrderOverALossyPipe) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    FakeClock clock;
    Pair pair(ProtocolSupport::kNoMaxMessageSize, {0.05, 0.05, 0.05}, seed);
    ASSERT_TRUE(pair.client.created);
    ASSERT_TRUE(pair.server.created);
    const std::vector<std::string> up = Messages(150, 10 + seed);
    const std::vector<std::string> down = Messages(150, 20 + seed);
    std::vector<std::string> got_up, got_down;
    // One index serves both directions because up and down both hold 150 messages.
    std::size_t next = 0;
    // The 20000-step cap ends a run that stalls, so the vector comparison reports how far it got
    // instead of hanging.
    for (int step = 0; step < 20000 && (got_up.size() < up.size() || got_down.size() < down.size());
         ++step) {
      if (next < up.size()) {
        pair.client.impl->Send(Bytes(up[next]), 0, false);
        pair.server.impl->Send(Bytes(down[next]), 0, false);
        ++next;
      }
      pair.Step(clock, 5);
      for (std::string& m : Popped(pair.server)) got_up.push_back(std::move(m));
      for (std::string& m : Popped(pair.client)) got_down.push_back(std::move(m));
    }
    EXPECT_TRUE(got_up == up) << "seed " << seed << ": " << got_up.size() << " of " << up.size();
    EXPECT_TRUE(got_down == down) << "seed " << seed << ": " << got_down.size();
    // "none" is the Reason while the connection has not been ended; the limit test below shows the
    // text it takes when one is.
    EXPECT_EQ(pair.client.Reason(), "none");
    EXPECT_EQ(pair.server.Reason(), "none");
  }
}

TEST(ShoveProtocol, EndsTheConnectionForMessagesAboveTheLimitAndBrokenDatagrams) {
  FakeClock clock;
  Pair pair(4096);
  // A message of exactly the limit is accepted; only 4097 bytes ends the connection.
  pair.client.impl->Send(Bytes(std::string(4096, 'x')), 0, false);
  EXPECT_EQ(pair.client.Reason(), "none");
  pair.client.impl->Send(Bytes(std::string(4097, 'x')), 0, false);
  EXPECT_EQ(pair.client.Reason(),
            "PAYLOAD trying to send a message of size 4097B which exceeds the limit of 4096B");

  // A data frame (kind 0) holding a header and a bundle entry that runs past
  // the end of the datagram.
  const std::string broken = std::string("\x04\x00\x05\x00\x01\x00\x09", 7) + "short";
  // Handed straight to the server, bypassing the pipe and its faults.
  pair.server.Receive(Bytes(broken));
  EXPECT_EQ(pair.server.Reason(), "PAYLOAD failed to deserialize: invalid data");
}

TEST(ProtocolFactory, PicksShoveThenKcpThenTcp) {
  FakeClock clock;
  Pair pair;
  // Borrowed from the client endpoint; the factory is given the address of this pointer.
  ConnectionImpl* owner = pair.client.impl.get();
  ProtocolFactoryImpl factory;

  ProtocolSettings both = ShoveSettings();
  both.tcp_settings = shunt::TcpSettings{};
  both.tcp_settings->client.multiplex_level = 1;
  both.tcp_settings->server.multiplex_level = 1;
  auto shove = factory.CreateClientProtocol(&owner, both, Support(4096));
  ASSERT_TRUE(shove);
  EXPECT_NE(dynamic_cast<ShoveProtocol*>(shove.Value().get()), nullptr);

  ProtocolSettings tcp = both;
  tcp.shove_settings.reset();
  auto tcp_protocol = factory.CreateServerProtocol(&owner, tcp, Support(4096));
  ASSERT_TRUE(tcp_protocol);
  EXPECT_NE(dynamic_cast<shunt::protocol::TcpProtocol*>(tcp_protocol.Value().get()), nullptr);

  // TCP settings are present too, yet the error is KCP's window check: KCP is tried ahead of TCP
  // and its failure is returned rather than falling back.
  ProtocolSettings kcp = kcp_protocol_test::KcpSettings(1, 10);
  kcp.tcp_settings = both.tcp_settings;
  kcp.flow_control = shunt::FlowControlSettings{};  // windows of 0 bytes
  auto kcp_error = factory.CreateClientProtocol(&owner, kcp, Support(4096));
  ASSERT_TRUE(kcp_error.HasError());
  EXPECT_EQ(kcp_error.Error().code, shunt::ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(kcp_error.Error().message, "invalid receive window size");

  // With no protocol settings at all, the factory refuses.
  auto none = factory.CreateClientProtocol(&owner, ProtocolSettings{}, Support(4096));
  ASSERT_TRUE(none.HasError());
  EXPECT_EQ(none.Error().code, shunt::ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(none.Error().message, "Unsupported protocol");
}

// Captures the client's first compressed packet. It checks that the stock zstd tool decompresses
// its payload and that a short Python script walks the bundle inside.
TEST(ShoveProtocol, RealPeersReadACompressedPacket) {
  FakeClock clock;
  Pair pair;
  std::string payload;
  pair.client.transport->tap = [&](const Buffer& frame) {
    // Control frame byte, then the packet header; keep the first compressed
    // packet's payload.
    if (!payload.empty() || frame.size() < 4 || (frame[1] & 0x80) == 0) return;
    // Skips the one control byte and the packet header. The header's length is computed from
    // frame[3] by ShovePacketHeader::EncodedSize.
    payload = Text(frame.span().subspan(1 + ShovePacketHeader::EncodedSize(frame[3])));
  };
  const std::vector<std::string> sent = {"", std::string(300, 'r'), "tiny", std::string(500, 's')};
  for (const std::string& message : sent) pair.client.impl->Send(Bytes(message), 0, false);
  // A single 20 ms step is enough for all four messages to go out; the expected output shows them
  // in one packet.
  pair.Step(clock, 20);
  ASSERT_FALSE(payload.empty());

  const std::string dir = ::testing::TempDir();
  protocol_test::WriteFile(dir + "shove_payload.zst", Bytes(payload));
  ASSERT_EQ(protocol_test::RunZstdTool("-d " + dir + "shove_payload.zst -o " + dir + "shove_payload"), 0);
  const std::string bundle = protocol_test::ReadFile(dir + "shove_payload");

  // Reads a varint for the next id, then (id, length, bytes) entries, printing each entry's first
  // character. It prints "end" only if the entries use up the data exactly.
  const char* script = R"(
import sys
data = sys.stdin.buffer.read()
pos = 0
def varint():
    global pos
    value, shift = 0, 0
    while True:
        byte = data[pos]; pos += 1
        value |= (byte & 0x7f) << shift; shift += 7
        if byte < 0x80: return value
next_id = varint()
entries = []
while pos < len(data):
    message_id, length = varint(), varint()
    entries.append("%d:%d:%s" % (message_id, length, data[pos:pos + length][:1].decode()))
    pos += length
print(next_id, " ".join(entries), "end" if pos == len(data) else "overrun")
)";
  const auto walked = RunPython(script, bundle);
  ASSERT_EQ(walked.exit_code, 0);
  // Ids 0 to 3 in send order with next id 4. The empty message is entry 0:0 with nothing printed
  // after it.
  EXPECT_EQ(walked.output, "4 0:0: 1:300:r 2:4:t 3:500:s end\n");
}

}  // namespace
