/*
 * Tests UdpDatagramLayer over loopback sockets, each test building a layer with MakeLayer and,
 * where it needs a far end, a plain Peer socket that sends to or receives from it. The tests cover
 * the maximum datagram size per family, skipping an oversized datagram while reusing one receive
 * buffer, batch sends and receives, idle receives that poll or wait, WakeUp, and buffered against
 * unbuffered sending. The last test uses MinimalLayer to check the DatagramLayer base's fallback
 * for SendBatch and ReceiveBatch.
 */
#include "net/datagram/udp_datagram_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../core/loopback.h"

namespace {

using shunt::datagram::Datagram;
using shunt::datagram::ReceiveOptions;
using shunt::datagram::UdpDatagramLayer;
using shunt::netcore::Address;
using shunt::netcore::AddressFamily;
using shunt::netcore::ErrorCode;
using shunt::netcore::UdpSocket;

// Views the string's own bytes without copying, so the string must outlive every use of the span.
std::span<const unsigned char> Span(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
// Copies the bytes out, because a Datagram's span may point into a buffer the layer reuses on the
// next Receive.
std::string Text(const Datagram& datagram) {
  return std::string(datagram.bytes.begin(), datagram.bytes.end());
}

// With buffered true, SendTo queues datagrams until Flush; with false it sends them at once, as
// the two send tests below show.
UdpDatagramLayer MakeLayer(AddressFamily family, bool buffered) {
  auto layer = UdpDatagramLayer::Create(loopback::BoundUdp(family), buffered);
  EXPECT_TRUE(layer) << layer.Error().message;
  return std::move(layer).Value();
}

Address LocalOf(UdpDatagramLayer& layer) { return layer.LocalAddress().Value(); }

// A plain peer socket on the same family.
struct Peer {
  explicit Peer(AddressFamily family) : socket(loopback::BoundUdp(family)) {
    (void)socket.SetReceiveBufferSize(-1);
    address = socket.LocalAddress().Value();
  }
  // ASSERT_TRUE here ends only this helper on failure, not the calling test.
  void Send(const Address& to, const std::string& text) { ASSERT_TRUE(socket.SendTo(to, Span(text))); }
  // The next datagram within the time, or nullopt.
  std::optional<std::string> Receive(std::uint64_t timeout_ms = 2000) {
    shunt::netcore::SelectorEntry entry{nullptr, nullptr, &socket, 1, 0};
    // Returns nullopt when Select fails or reports the socket not ready (result 0) within the
    // timeout.
    if (!shunt::netcore::Select(std::span(&entry, 1), timeout_ms) || entry.result == 0)
      return std::nullopt;
    std::uint8_t buffer[4096];
    // The sender's address is not needed here, so nullptr is passed for it.
    auto n = socket.ReceiveFrom(nullptr, buffer);
    if (!n) return std::nullopt;
    return std::string(buffer, buffer + n.Value());
  }
  UdpSocket socket;
  Address address;
};

class UdpLayerFamilyTest : public testing::TestWithParam<AddressFamily> {};

TEST_P(UdpLayerFamilyTest, MaxDatagramSizeFollowsTheSocketFamily) {
  SKIP_WITHOUT_FAMILY(GetParam());
  UdpDatagramLayer layer = MakeLayer(GetParam(), false);
  // IPv6 sockets allow 1232 bytes; every other family allows 1200.
  EXPECT_EQ(layer.MaxDatagramSize(), GetParam() == AddressFamily::IPv6 ? 1232u : 1200u);
}

TEST_P(UdpLayerFamilyTest, OversizedDatagramIsSkippedAndEachReceiveHandsOutTheNextOne) {
  SKIP_WITHOUT_FAMILY(GetParam());
  UdpDatagramLayer layer = MakeLayer(GetParam(), false);
  Peer peer(GetParam());
  peer.Send(LocalOf(layer), "first");
  // At 3000 bytes this exceeds both limits, so the layer must report it rather than hand it out.
  peer.Send(LocalOf(layer), std::string(3000, 'x'));
  peer.Send(LocalOf(layer), "after");
  const ReceiveOptions wait{true, 2000};

  auto first = layer.Receive(wait);
  ASSERT_TRUE(first);
  // Copying the Datagram copies only the span, not the bytes it points to.
  const Datagram held = first.Value();
  EXPECT_EQ(Text(held), "first");
  EXPECT_EQ(held.source->Port(), peer.address.Port());

  // The oversized datagram is consumed by this call, so the next Receive gets "after" instead of
  // failing again.
  auto oversized = layer.Receive(wait);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.Error().code, ErrorCode::MESSAGE_SIZE);

  auto after = layer.Receive(wait);
  ASSERT_TRUE(after);
  EXPECT_EQ(Text(after.Value()), "after");
  // The first datagram's bytes were the layer's buffer, now overwritten.
  EXPECT_EQ(held.bytes.data(), after.Value().bytes.data());
  EXPECT_EQ(std::string(held.bytes.begin(), held.bytes.begin() + 5), "after");

  // With no wait, an empty socket returns WOULD_BLOCK at once.
  auto none = layer.Receive(ReceiveOptions{false, 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Error().code, ErrorCode::WOULD_BLOCK);
}

TEST_P(UdpLayerFamilyTest, BatchesGoOutInOrderAndComeInWithTheirSenders) {
  SKIP_WITHOUT_FAMILY(GetParam());
  UdpDatagramLayer sender = MakeLayer(GetParam(), false);
  UdpDatagramLayer receiver = MakeLayer(GetParam(), false);
  const Address to = LocalOf(receiver);
  const std::string texts[] = {"alpha", "beta", "gamma"};
  std::vector<shunt::netcore::SendEntry> batch;
  for (const auto& text : texts) {
    // Each entry holds a pointer to `to` and a span into texts, so both must outlive SendBatch.
    batch.push_back({&to, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
  }
  ASSERT_TRUE(sender.SendBatch(batch));

  // Four slots for three datagrams, so a single call can take them all.
  std::array<std::array<std::uint8_t, 2048>, 4> buffers{};
  std::array<Address, 4> sources;
  std::vector<std::string> received;
  // A failed call is retried, up to 1000 calls in total.
  for (int attempt = 0; attempt < 1000 && received.size() < 3; ++attempt) {
    std::array<shunt::netcore::ReceiveSlot, 4> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {&sources[i], buffers[i], false};
    auto taken = receiver.ReceiveBatch(slots);
    if (!taken) continue;
    for (std::size_t i = 0; i < taken.Value(); ++i) {
      received.emplace_back(slots[i].buffer.begin(), slots[i].buffer.end());
      EXPECT_EQ(sources[i].Port(), LocalOf(sender).Port());
    }
  }
  // The datagrams must arrive whole and in the order SendBatch sent them.
  EXPECT_EQ(received, std::vector<std::string>(std::begin(texts), std::end(texts)));
}

INSTANTIATE_TEST_SUITE_P(Families, UdpLayerFamilyTest, testing::ValuesIn(loopback::Families()),
                         loopback::FamilyName);

TEST(UdpDatagramLayerTest, IdleReceiveReturnsAtOnceOrAfterItsWait) {
  UdpDatagramLayer layer = MakeLayer(AddressFamily::IPv4, false);
  using Clock = std::chrono::steady_clock;

  auto start = Clock::now();
  auto polled = layer.Receive(ReceiveOptions{false, 0});
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.Error().code, ErrorCode::WOULD_BLOCK);
  // The bounds only catch a receive that hangs: a loaded machine may stall
  // this thread for a long time.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

  start = Clock::now();
  auto waited = layer.Receive(ReceiveOptions{true, 1});
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.Error().code, ErrorCode::TIMED_OUT);
  // A timed-out wait carries the message "unknown".
  EXPECT_EQ(waited.Error().message, "unknown");
  // A 1 ms wait must last at least 900 µs, which allows a little clock slack.
  EXPECT_GE(elapsed, std::chrono::microseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(UdpDatagramLayerTest, WakeUpEndsAWaitingReceive) {
  UdpDatagramLayer layer = MakeLayer(AddressFamily::IPv4, false);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Runs about 20 ms after the Receive below has started its 10 s wait.
    EXPECT_TRUE(layer.WakeUp());
  });
  const auto start = std::chrono::steady_clock::now();
  auto woken = layer.Receive(ReceiveOptions{true, 10000});
  waker.join();
  // The woken Receive succeeds, and the 5 s bound separates a wake-up from the full 10 s timeout.
  EXPECT_TRUE(woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(UdpDatagramLayerTest, UnbufferedSendsAtOnceAndFlushHasNothingToDo) {
  UdpDatagramLayer layer = MakeLayer(AddressFamily::IPv4, false);
  Peer peer(AddressFamily::IPv4);
  ASSERT_TRUE(layer.SendTo(peer.address, Span("now")));
  EXPECT_EQ(peer.Receive(), "now");
  EXPECT_TRUE(layer.Flush());
  // A 20 ms poll finding nothing shows that Flush sent no second copy of "now".
  EXPECT_EQ(peer.Receive(20), std::nullopt);
}

TEST(UdpDatagramLayerTest, FullSendQueueDropsUntilAFlushFreesStorage) {
  UdpDatagramLayer layer = MakeLayer(AddressFamily::IPv4, true);
  Peer peer(AddressFamily::IPv4);
  // From here on, datagrams stay queued until this test calls Flush itself.
  layer.SetFlushingForTesting();  // nobody flushes

  std::size_t accepted = 0;
  for (; accepted < 20000; ++accepted) {
    auto sent = layer.SendTo(peer.address, Span("d" + std::to_string(accepted)));
    if (!sent) {
      EXPECT_EQ(sent.Error().code, ErrorCode::WOULD_BLOCK);
      EXPECT_EQ(sent.Error().message, "buffered UDP queue is full");
      break;
    }
  }
  ASSERT_GT(accepted, 0u);
  ASSERT_LT(accepted, 20000u) << "the queue never filled";
  EXPECT_EQ(peer.Receive(20), std::nullopt) << "sent before any flush";
  // A full queue keeps refusing new datagrams with the same error until a Flush runs.
  auto again = layer.SendTo(peer.address, Span("dropped"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Error().message, "buffered UDP queue is full");

  EXPECT_TRUE(layer.Flush());
  // The flush sends the queued datagrams in the order they were accepted.
  EXPECT_EQ(peer.Receive(), "d0");
  EXPECT_EQ(peer.Receive(), "d1");
  // Storage is free again, and with nobody flushing the sender sends it on.
  EXPECT_TRUE(layer.SendTo(peer.address, Span("later")));
}

TEST(UdpDatagramLayerTest, ConcurrentSendersWhileTheDrivingThreadFlushes) {
  UdpDatagramLayer layer = MakeLayer(AddressFamily::IPv4, true);
  Peer peer(AddressFamily::IPv4);
  constexpr int kThreads = 4;
  constexpr int kEach = 40;

  std::atomic<int> running{kThreads};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each of the 4 threads sends 40 numbered texts "t:i", 160 in total, all distinct.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(layer.SendTo(peer.address, Span(std::to_string(t) + ":" + std::to_string(i))));
        // Yields at i = 0, 8, 16, 24 and 32 so the threads' sends interleave.
        if (i % 8 == 0) std::this_thread::yield();
      }
      running.fetch_sub(1);
    });
  }
  std::set<std::string> received;
  while (running.load() != 0) {
    EXPECT_TRUE(layer.Flush());
    while (auto datagram = peer.Receive(0)) EXPECT_TRUE(received.insert(*datagram).second);
  }
  for (auto& sender : senders) sender.join();
  // Sends whatever was queued after the loop's last flush.
  EXPECT_TRUE(layer.Flush());
  // Stops at 160 datagrams, or when a 2 s wait receives nothing.
  while (received.size() < kThreads * kEach) {
    auto datagram = peer.Receive();
    if (!datagram) break;
    EXPECT_TRUE(received.insert(*datagram).second) << "duplicate " << *datagram;
  }
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kThreads * kEach));
  // "3:39" is the last datagram of the last thread.
  EXPECT_TRUE(received.count("3:39"));
}

// A layer with only the required calls: the batches fall back to one
// SendTo each and to one Receive copied into the first slot.
class MinimalLayer : public shunt::datagram::DatagramLayer {
 public:
  // Only these four calls are overridden; SendBatch and ReceiveBatch come from the DatagramLayer
  // base.
  std::uint64_t MaxDatagramSize() const override { return 1200; }
  Status SendTo(const Address& destination, std::span<const unsigned char> datagram) override {
    // Port 0 fails here, giving the batch test an entry that fails partway through.
    if (destination.Port() == 0) return shunt::netcore::NetError(ErrorCode::INVALID, "port 0");
    sent.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  shunt::netcore::NetResult<Datagram> Receive(const ReceiveOptions&) override {
    if (waiting.empty()) return shunt::netcore::NetError(ErrorCode::WOULD_BLOCK, "none");
    // held keeps the bytes alive, so the returned span stays valid until the next Receive
    // overwrites it.
    held = waiting.front();
    waiting.erase(waiting.begin());
    return Datagram{&source, std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(held.data()), held.size())};
  }
  Status Flush() override { return {}; }

  std::vector<std::string> sent;
  std::vector<std::string> waiting;
  std::string held;
  Address source = loopback::LoopbackAddress(AddressFamily::IPv4, 4000);
};

TEST(DatagramLayerTest, BatchesFallBackToSingleCalls) {
  MinimalLayer layer;
  const Address good = loopback::LoopbackAddress(AddressFamily::IPv4, 5000);
  const Address nowhere = loopback::LoopbackAddress(AddressFamily::IPv4, 0);
  const std::string a = "a", b = "b", c = "c";
  const shunt::netcore::SendEntry batch[] = {{&good, Span(a)}, {&nowhere, Span(b)}, {&good, Span(c)}};
  // The base stops at the first failing entry: "a" goes out, "b" fails with INVALID, and "c" is
  // never sent.
  auto sent = layer.SendBatch(batch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().code, ErrorCode::INVALID);
  EXPECT_EQ(layer.sent, std::vector<std::string>{"a"});

  // "0123456789" has 10 bytes, more than the 6-byte slot, so it is cut to "012345" and marked
  // truncated.
  layer.waiting = {"0123456789", "short", "third"};
  std::array<std::uint8_t, 6> first{};
  std::array<std::uint8_t, 6> second{};
  Address from;
  // The second slot has no source address, and its truncated flag starts true so the test can see
  // the call clear it.
  shunt::netcore::ReceiveSlot slots[] = {{&from, first, false}, {nullptr, second, true}};
  auto full = layer.ReceiveBatch(slots);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.Value(), 2u);
  EXPECT_TRUE(slots[0].truncated);
  EXPECT_EQ(std::string(slots[0].buffer.begin(), slots[0].buffer.end()), "012345");
  EXPECT_EQ(from, layer.source);
  EXPECT_FALSE(slots[1].truncated);
  // "short" fits in 6 bytes, so the buffer shrinks to 5 and the flag is reset to false.
  EXPECT_EQ(std::string(slots[1].buffer.begin(), slots[1].buffer.end()), "short");

  // Short of the slots: nothing more waits.
  slots[0] = {&from, first, false};
  slots[1] = {nullptr, second, false};
  auto last = layer.ReceiveBatch(slots);
  ASSERT_TRUE(last);
  // Only "third" was left, so one slot is filled and the count is 1.
  EXPECT_EQ(last.Value(), 1u);
  EXPECT_EQ(std::string(slots[0].buffer.begin(), slots[0].buffer.end()), "third");
  // An unfilled slot keeps its full 6-byte buffer.
  EXPECT_EQ(slots[1].buffer.size(), 6u);
  auto none = layer.ReceiveBatch(slots);
  ASSERT_FALSE(none);
  // With nothing waiting at all, the batch returns the single Receive's WOULD_BLOCK error instead
  // of a count of 0.
  EXPECT_EQ(none.Error().code, ErrorCode::WOULD_BLOCK);
}

}  // namespace
