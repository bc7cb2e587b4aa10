/*
 * Tests the UdpSocket and TcpSocket wrappers over loopback, most of them once per address family
 * through value-parameterized fixtures. Every call returns a NetResult, and the tests fix which
 * ErrorCode each outcome maps to: WOULD_BLOCK when no data waits in non-blocking mode or a receive
 * timeout expires, CONNECTION_CLOSED when the peer closes, resets or refuses, and SHUTDOWN when
 * the socket itself was shut down. The UDP tests cover single, batched and truncated datagrams and
 * the wake-up datagram a socket sends to itself. The TCP tests cover connect, accept, scatter and
 * gather transfers, options, shutdown and moves.
 */
#include "net/core/socket.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/core/loopback.h"
#include "net/core/resolve.h"
#include "net/core/selector.h"

namespace {

using namespace shunt::netcore;
using loopback::Bytes;
using loopback::LoopbackAddress;

using Span = std::span<const std::uint8_t>;

// The fixture is parameterized by address family; SetUp passes the family to SKIP_WITHOUT_FAMILY
// before each test body.
class UdpSocketTest : public testing::TestWithParam<AddressFamily> {
 protected:
  void SetUp() override { SKIP_WITHOUT_FAMILY(GetParam()); }
};

TEST_P(UdpSocketTest, SendsAndReceivesADatagramWithItsSender) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  UdpSocket b = loopback::BoundUdp(GetParam());
  const Address a_address = a.LocalAddress().Value();
  const auto payload = Bytes("hello datagram");
  ASSERT_TRUE(b.SendTo(a_address, payload));

  std::array<std::uint8_t, 64> buffer{};
  Address sender;
  auto received = a.ReceiveFrom(&sender, buffer);
  ASSERT_TRUE(received) << received.Error().message;
  EXPECT_EQ(received.Value(), payload.size());
  EXPECT_EQ(std::memcmp(buffer.data(), payload.data(), payload.size()), 0);
  // The reported sender is b's address, including its Length.
  EXPECT_EQ(sender, b.LocalAddress().Value());
  EXPECT_EQ(sender.Length(), b.LocalAddress().Value().Length());
}

TEST_P(UdpSocketTest, TruncatedDatagramIsAMessageSizeErrorAndIsConsumed) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  UdpSocket b = loopback::BoundUdp(GetParam());
  const Address to = a.LocalAddress().Value();
  ASSERT_TRUE(b.SendTo(to, std::vector<std::uint8_t>(100, 7)));
  ASSERT_TRUE(b.SendTo(to, Bytes("next")));

  std::array<std::uint8_t, 10> small{};
  // The 100-byte datagram does not fit the 10-byte buffer, so ReceiveFrom fails with MESSAGE_SIZE
  // rather than returning a partial count.
  auto truncated = a.ReceiveFrom(nullptr, small);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.Error().code, ErrorCode::MESSAGE_SIZE);

  // The next read gets the 4-byte "next", so the truncated datagram was dropped whole and nothing
  // of it is left for a second read.
  auto next = a.ReceiveFrom(nullptr, small);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.Value(), 4u);
}

TEST_P(UdpSocketTest, ReceiveManyFillsOnlyTheFirstSlot) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  UdpSocket b = loopback::BoundUdp(GetParam());
  ASSERT_TRUE(b.SendTo(a.LocalAddress().Value(), Bytes("one")));
  ASSERT_TRUE(b.SendTo(a.LocalAddress().Value(), Bytes("two")));

  std::array<std::array<std::uint8_t, 16>, 3> buffers{};
  std::array<Address, 3> sources;
  std::array<ReceiveSlot, 3> slots;
  // Every slot starts with a 16-byte buffer and marked truncated, so slots that ReceiveMany does
  // not write keep those marks and show as untouched.
  for (std::size_t i = 0; i < 3; ++i) slots[i] = {&sources[i], buffers[i], true};
  auto received = a.ReceiveMany(slots);
  ASSERT_TRUE(received);
  // Two datagrams wait, yet ReceiveMany fills only slot 0 and returns 1. Slot 0's span shrinks to
  // the 3 bytes read and its mark is cleared; slot 1 keeps its 16 bytes, its mark and an
  // Unspecified source.
  EXPECT_EQ(received.Value(), 1u);
  EXPECT_EQ(slots[0].buffer.size(), 3u);
  EXPECT_FALSE(slots[0].truncated);
  EXPECT_EQ(sources[0], b.LocalAddress().Value());
  EXPECT_EQ(slots[1].buffer.size(), 16u);
  EXPECT_TRUE(slots[1].truncated);
  EXPECT_EQ(sources[1].Family(), AddressFamily::Unspecified);

  // With no slots it returns 0 without waiting.
  EXPECT_EQ(a.ReceiveMany({}).Value(), 0u);
}

TEST_P(UdpSocketTest, NonBlockingReceiveWithNothingWaitingWouldBlock) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  ASSERT_TRUE(a.SetBlockingMode(BlockingMode::NonBlocking));
  std::array<ReceiveSlot, 1> slots;
  std::array<std::uint8_t, 8> buffer{};
  slots[0].buffer = buffer;
  auto received = a.ReceiveMany(slots);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().code, ErrorCode::WOULD_BLOCK);
  // A failed receive leaves the slot's span at its full 8 bytes.
  EXPECT_EQ(slots[0].buffer.size(), 8u);
}

TEST_P(UdpSocketTest, ExpiredReceiveTimeoutWouldBlock) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  // timeval {0, 20000} is 20 ms. When this receive timeout, set directly on the handle, expires,
  // the wrapper reports WOULD_BLOCK, the same as a non-blocking socket with no data.
  const timeval timeout{0, 20000};
  ASSERT_EQ(setsockopt(a.NativeHandle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  std::array<std::uint8_t, 8> buffer{};
  auto received = a.ReceiveFrom(nullptr, buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().code, ErrorCode::WOULD_BLOCK);
}

TEST_P(UdpSocketTest, SendManyStopsAtTheFirstFailure) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  UdpSocket b = loopback::BoundUdp(GetParam());
  (void)a.SetReceiveBufferSize(-1);
  const Address good = a.LocalAddress().Value();
  const Address nowhere = LoopbackAddress(GetParam(), 0);  // port 0 takes nothing
  const auto payload = Bytes("x");

  const SendEntry second_fails[] = {{&good, payload}, {&nowhere, payload}, {&good, payload}};
  // The second entry fails, so SendMany stops there and returns 1; the third entry is never sent,
  // as the count of one-byte reads below confirms.
  auto sent = b.SendMany(second_fails);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.Value(), 1u);

  const SendEntry first_fails[] = {{&nowhere, payload}, {&good, payload}};
  // When the first entry fails nothing has been sent, so the error itself is returned, INVALID
  // here.
  auto failed = b.SendMany(first_fails);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.Error().code, ErrorCode::INVALID);

  const SendEntry all[] = {{&good, payload}, {&good, payload}};
  EXPECT_EQ(b.SendMany(all).Value(), 2u);

  // More than one system call's worth, each datagram its own number.
  std::vector<std::vector<std::uint8_t>> numbered;
  // Each payload is its index in two bytes, low byte first: index 300 becomes {44, 1}, which reads
  // back as 44 | 1 << 8.
  for (std::size_t i = 0; i < UdpSocket::kMaxBatch + 6; ++i) {
    numbered.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  }
  std::vector<SendEntry> entries;
  for (const auto& bytes : numbered) entries.push_back({&good, bytes});
  auto many = b.SendMany(entries);
  ASSERT_TRUE(many);
  EXPECT_EQ(many.Value(), numbered.size());

  std::array<std::uint8_t, 8> buffer{};
  // The first three datagrams in a's queue are the one-byte "x" sends: one from the batch that
  // stopped early and two from the batch where all entries were good.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.ReceiveFrom(nullptr, buffer).Value(), 1u);
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    auto received = a.ReceiveFrom(nullptr, buffer);
    ASSERT_TRUE(received);
    ASSERT_EQ(received.Value(), 2u);
    // Every index arrives in order, so splitting the batch across calls lost nothing and changed
    // no order.
    EXPECT_EQ(buffer[0] | buffer[1] << 8, static_cast<int>(i));
  }
}

TEST_P(UdpSocketTest, ReceiveBatchTakesWhatWaitsAndMarksATruncatedDatagram) {
  UdpSocket a = loopback::BoundUdp(GetParam());
  UdpSocket b = loopback::BoundUdp(GetParam());
  // In non-blocking mode ReceiveBatch returns with what is waiting instead of waiting for all four
  // slots to fill.
  ASSERT_TRUE(a.SetBlockingMode(BlockingMode::NonBlocking));
  const Address to = a.LocalAddress().Value();
  ASSERT_TRUE(b.SendTo(to, Bytes("one")));
  ASSERT_TRUE(b.SendTo(to, std::vector<std::uint8_t>(40, 7)));
  ASSERT_TRUE(b.SendTo(to, Bytes("three")));

  std::array<std::array<std::uint8_t, 16>, 4> buffers{};
  std::array<Address, 4> sources;
  std::array<ReceiveSlot, 4> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {&sources[i], buffers[i], true};
  // Loopback delivers at once; a loaded machine may still hand the three
  // over in more than one batch.
  std::size_t taken = 0;
  for (int attempt = 0; attempt < 1000 && taken < 3; ++attempt) {
    // Each retry passes only the slots not yet filled, so later datagrams land after the earlier
    // ones.
    auto received = a.ReceiveBatch(std::span(slots).subspan(taken));
    if (received) taken += received.Value();
  }
  ASSERT_EQ(taken, 3u);
  EXPECT_EQ(std::string(slots[0].buffer.begin(), slots[0].buffer.end()), "one");
  EXPECT_FALSE(slots[0].truncated);
  // Unlike ReceiveFrom, a batch keeps the 40-byte datagram: its slot holds the first 16 bytes and
  // is marked truncated.
  EXPECT_EQ(slots[1].buffer.size(), 16u);
  EXPECT_TRUE(slots[1].truncated);
  EXPECT_EQ(std::string(slots[2].buffer.begin(), slots[2].buffer.end()), "three");
  EXPECT_FALSE(slots[2].truncated);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sources[i], b.LocalAddress().Value());
  // The fourth slot was never written and keeps its full span.
  EXPECT_EQ(slots[3].buffer.size(), 16u);

  // With the queue empty, the non-blocking batch fails with WOULD_BLOCK, while an empty slot span
  // returns 0.
  auto none = a.ReceiveBatch(slots);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Error().code, ErrorCode::WOULD_BLOCK);
  EXPECT_EQ(a.ReceiveBatch({}).Value(), 0u);
}

TEST_P(UdpSocketTest, WakeUpSendsAnEmptyDatagramToItself) {
  // Bound to the wildcard: the wake-up goes through the family's loopback.
  auto created = UdpSocket::Create(GetParam());
  ASSERT_TRUE(created);
  UdpSocket socket = std::move(created).Value();
  ASSERT_TRUE(socket.Bind(AnyAddress(GetParam(), 0).Value()));
  ASSERT_TRUE(socket.WakeUp());

  std::array<std::uint8_t, 8> buffer{};
  auto received = socket.ReceiveFrom(nullptr, buffer);
  ASSERT_TRUE(received) << received.Error().message;
  // The wake-up is a zero-byte datagram, so it shows as a successful receive of 0 bytes.
  EXPECT_EQ(received.Value(), 0u);
}

// Runs each fixture test once for every family in loopback::Families, with test names from
// FamilyName.
INSTANTIATE_TEST_SUITE_P(Families, UdpSocketTest, testing::ValuesIn(loopback::Families()),
                         loopback::FamilyName);

TEST(UdpSocket, OversizedDatagramIsRefusedWithoutASystemCall) {
  UdpSocket socket = loopback::BoundUdp(AddressFamily::IPv4);
  // A span of 2^31 bytes whose data is never read: the size check must refuse it as INVALID,
  // "datagram too large", before any system call.
  const std::span<const std::uint8_t> huge(reinterpret_cast<const std::uint8_t*>(1), 1ull << 31);
  auto sent = socket.SendTo(socket.LocalAddress().Value(), huge);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().code, ErrorCode::INVALID);
  EXPECT_EQ(sent.Error().message, "datagram too large");
}

TEST(Sockets, UnspecifiedFamilyIsRefused) {
  // Both socket types refuse the Unspecified family with the same message.
  auto udp = UdpSocket::Create(AddressFamily::Unspecified);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.Error().code, ErrorCode::INVALID);
  EXPECT_EQ(udp.Error().message, "cannot create socket with unspecified family");
  auto tcp = TcpSocket::Create(AddressFamily::Unspecified);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.Error().message, "cannot create socket with unspecified family");
}

TEST(Sockets, BindingATakenAddressIsAnAddressError) {
  UdpSocket first = loopback::BoundUdp(AddressFamily::IPv4);
  UdpSocket second = std::move(UdpSocket::Create(AddressFamily::IPv4)).Value();
  // Binding to an address that another socket holds fails with ADDRESS.
  auto bound = second.Bind(first.LocalAddress().Value());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.Error().code, ErrorCode::ADDRESS);
}

TEST(Sockets, OptionsTakeTheirValues) {
  TcpSocket tcp = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  const int handle = tcp.NativeHandle();
  // Reads an int option directly from the handle, so each check sees the value the system holds
  // rather than one the wrapper stored.
  auto option = [&](int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(handle, level, name, &value, &length), 0);
    return value;
  };
  // SetReusePort is checked through SO_REUSEADDR.
  ASSERT_TRUE(tcp.SetReusePort(true));
  EXPECT_EQ(option(SOL_SOCKET, SO_REUSEADDR), 1);
  ASSERT_TRUE(tcp.SetNoDelay(true));
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  // Keep-alive times are given in milliseconds and turned into whole seconds, rounded up: 60000 ms
  // gives 60 s idle and 1500 ms gives 2 s between probes. An idle time of 0 becomes 1 s.
  ASSERT_TRUE(tcp.SetKeepAlive(true, 60000, 1500));
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
  ASSERT_TRUE(tcp.SetKeepAlive(true, 0, 0));
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 1);
  // Disabling keep-alive turns SO_KEEPALIVE off.
  ASSERT_TRUE(tcp.SetKeepAlive(false, 0, 0));
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 0);

  ASSERT_TRUE(tcp.SetSendBufferSize(-1));  // the largest the system allows
  const int largest = option(SOL_SOCKET, SO_SNDBUF);
  ASSERT_TRUE(tcp.SetSendBufferSize(4096));
  // 4096 must give a smaller buffer than the maximum, which shows the size was applied.
  EXPECT_LT(option(SOL_SOCKET, SO_SNDBUF), largest);
  ASSERT_TRUE(tcp.SetReceiveBufferSize(-1));
  // The largest receive buffer must be more than 8192, twice 4096.
  EXPECT_GT(option(SOL_SOCKET, SO_RCVBUF), 4096 * 2);

  ASSERT_TRUE(tcp.SetBlockingMode(BlockingMode::NonBlocking));
  EXPECT_EQ(tcp.Mode(), BlockingMode::NonBlocking);
}

class TcpSocketTest : public testing::TestWithParam<AddressFamily> {
 protected:
  // Same per-family skip as UdpSocketTest.
  void SetUp() override { SKIP_WITHOUT_FAMILY(GetParam()); }
};

TEST_P(TcpSocketTest, ConnectsAcceptsAndExchangesBytes) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  // Each end's local address is the other end's peer address.
  EXPECT_EQ(pair.client.LocalAddress().Value(), pair.server.PeerAddress().Value());
  EXPECT_EQ(pair.server.LocalAddress().Value(), pair.client.PeerAddress().Value());

  ASSERT_TRUE(pair.client.SendFully(Bytes("ping")));
  std::array<std::uint8_t, 16> buffer{};
  auto received = pair.server.Receive(buffer);
  ASSERT_TRUE(received);
  EXPECT_EQ(received.Value(), 4u);
  EXPECT_EQ(pair.server.Receive({}).Value(), 0u);  // an empty buffer reads nothing
}

TEST_P(TcpSocketTest, ScatterReceiveFillsTheBuffersInOrderAndEndsLikeReceive) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  ASSERT_TRUE(pair.client.SendFully(Bytes("abcdef")));
  ASSERT_TRUE(pair.client.Shutdown(ShutdownType::Send));

  std::array<std::uint8_t, 3> first{};
  std::array<std::uint8_t, 16> second{};
  const std::span<std::uint8_t> buffers[] = {first, second};
  // The six bytes may arrive in more than one piece.
  for (std::size_t received = 0; received < 6;) {
    // While first is not full, its unfilled tail and all of second are passed. For example, after
    // 2 bytes the call gets first[2..] (1 byte) and second; from 3 bytes on, only second's tail is
    // passed.
    const std::span<std::uint8_t> rest[] = {
        received < 3 ? std::span<std::uint8_t>(first).subspan(received)
                     : std::span<std::uint8_t>(second).subspan(received - 3),
        second};
    // The count of 1 drops the extra second entry once first is full, so the pieces keep their
    // order.
    auto got = pair.server.ScatterReceive(std::span(rest, received < 3 ? 2 : 1));
    ASSERT_TRUE(got) << got.Error().message;
    received += got.Value();
  }
  EXPECT_EQ(std::string(first.begin(), first.end()), "abc");
  EXPECT_EQ(std::string(second.begin(), second.begin() + 3), "def");
  // After all six bytes and the peer's send shutdown, an empty buffer list returns 0 without
  // reaching the closed stream, while a read with room reports CONNECTION_CLOSED.
  EXPECT_EQ(pair.server.ScatterReceive({}).Value(), 0u);  // no room reads nothing
  auto closed = pair.server.ScatterReceive(buffers);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.Error().code, ErrorCode::CONNECTION_CLOSED);
}

TEST_P(TcpSocketTest, TryScatterReceiveDoesNotWaitOnABlockingSocket) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  std::array<std::uint8_t, 8> buffer{};
  const std::span<std::uint8_t> buffers[] = {buffer};
  // With nothing waiting, TryScatterReceive fails with WOULD_BLOCK at once even on a blocking
  // socket, and afterwards the mode still reads Blocking.
  auto nothing = pair.server.TryScatterReceive(buffers);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.Error().code, ErrorCode::WOULD_BLOCK);
  EXPECT_EQ(pair.server.Mode(), BlockingMode::Blocking);

  ASSERT_TRUE(pair.client.SendFully(Bytes("abc")));
  ASSERT_TRUE(pair.client.Shutdown(ShutdownType::Send));
  std::size_t received = 0;
  // Polls up to 2000 times, 5 ms apart, because the bytes may arrive late or in parts; any failure
  // other than WOULD_BLOCK ends the test.
  for (int tries = 0; received < 3 && tries < 2000; ++tries) {
    auto got = pair.server.TryScatterReceive(buffers);
    if (got) {
      received += got.Value();
    } else {
      ASSERT_EQ(got.Error().code, ErrorCode::WOULD_BLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(received, 3u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");
  auto closed = pair.server.TryScatterReceive(buffers);
  // The peer's close may also arrive late, so WOULD_BLOCK is retried until the read reports
  // CONNECTION_CLOSED.
  for (int tries = 0; !closed && closed.Error().code == ErrorCode::WOULD_BLOCK && tries < 2000;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    closed = pair.server.TryScatterReceive(buffers);
  }
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.Error().code, ErrorCode::CONNECTION_CLOSED);
}

TEST_P(TcpSocketTest, AcceptedSocketIsBlockingWithItsOwnWakeUp) {
  TcpSocket listener = loopback::Listener(GetParam());
  ASSERT_TRUE(listener.SetBlockingMode(BlockingMode::NonBlocking));
  TcpSocket client = std::move(TcpSocket::Create(GetParam())).Value();
  ASSERT_TRUE(client.Connect(listener.LocalAddress().Value(), 5000));

  NetResult<TcpSocket> accepted = listener.Accept(0);
  // The listener is non-blocking, so Accept can fail before the connection is queued; the loop
  // retries up to 500 times.
  for (int tries = 0; !accepted && tries < 500; ++tries) accepted = listener.Accept(10);
  ASSERT_TRUE(accepted) << accepted.Error().message;
  TcpSocket& server = accepted.Value();
  // The accepted socket starts Blocking whatever the listener's mode. It has its own valid wake-up
  // signal, different from the listener's and not raised.
  EXPECT_EQ(server.Mode(), BlockingMode::Blocking);
  EXPECT_EQ(listener.Mode(), BlockingMode::NonBlocking);
  EXPECT_GE(server.WakeUpSignal().NativeHandle(), 0);
  EXPECT_NE(server.WakeUpSignal().NativeHandle(), listener.WakeUpSignal().NativeHandle());
  EXPECT_FALSE(server.WakeUpSignal().IsRaised());
}

TEST_P(TcpSocketTest, OrderlyCloseEndsTheStream) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  ASSERT_TRUE(pair.client.SendFully(Bytes("last")));
  ASSERT_TRUE(pair.client.Shutdown(ShutdownType::Send));

  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(pair.server.Receive(buffer).Value(), 4u);
  // Once the 4 bytes are read, the peer's send shutdown shows as CONNECTION_CLOSED with this
  // message.
  auto closed = pair.server.Receive(buffer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.Error().code, ErrorCode::CONNECTION_CLOSED);
  EXPECT_EQ(closed.Error().message, "connection closed by remote peer");

  // The side that shut its sending down reports its own shutdown on send.
  auto sent = pair.client.Send(Bytes("more"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().code, ErrorCode::SHUTDOWN);
}

TEST_P(TcpSocketTest, LocalReceiveShutdownIsNotThePeersClose) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  ASSERT_TRUE(pair.server.Shutdown(ShutdownType::Receive));
  // Shutting down its own receive side raises the server's wake-up signal. The next Receive
  // reports SHUTDOWN, not the CONNECTION_CLOSED that a peer's close gives.
  EXPECT_TRUE(pair.server.WakeUpSignal().IsRaised());
  std::array<std::uint8_t, 16> buffer{};
  auto received = pair.server.Receive(buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().code, ErrorCode::SHUTDOWN);
}

TEST_P(TcpSocketTest, SendAfterThePeerResetIsAConnectionError) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  // Linger on with a zero timeout makes closing the socket send a reset instead of an orderly
  // close.
  const linger abort_on_close{1, 0};
  ASSERT_EQ(setsockopt(pair.server.NativeHandle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                       sizeof abort_on_close),
            0);
  // Assigning an empty TcpSocket closes the server's handle.
  pair.server = TcpSocket();  // closes with a reset
  std::array<std::uint8_t, 16> buffer{};
  auto received = pair.client.Receive(buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().code, ErrorCode::CONNECTION_CLOSED);
  // Later sends fail without raising a signal in the process.
  NetResult<std::size_t> sent = pair.client.Send(Bytes("x"));
  // A send may still be accepted after the reset, so up to 100 more sends run until one fails.
  for (int i = 0; sent && i < 100; ++i) sent = pair.client.Send(Bytes("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().code, ErrorCode::CONNECTION_CLOSED);
}

TEST_P(TcpSocketTest, ConnectToAClosedPortIsRefused) {
  // A bound socket that does not listen refuses connections to its port.
  TcpSocket bound = std::move(TcpSocket::Create(GetParam())).Value();
  ASSERT_TRUE(bound.Bind(LoopbackAddress(GetParam(), 0)));
  TcpSocket client = std::move(TcpSocket::Create(GetParam())).Value();
  auto connected = client.Connect(bound.LocalAddress().Value(), 5000);
  ASSERT_FALSE(connected);
  // A refused connection maps to CONNECTION_CLOSED, and a Connect with a timeout leaves the socket
  // Blocking afterwards.
  EXPECT_EQ(connected.Error().code, ErrorCode::CONNECTION_CLOSED);
  EXPECT_EQ(client.Mode(), BlockingMode::Blocking);
}

TEST_P(TcpSocketTest, NonBlockingConnectSucceedsWhileInProgress) {
  TcpSocket listener = loopback::Listener(GetParam());
  TcpSocket client = std::move(TcpSocket::Create(GetParam())).Value();
  ASSERT_TRUE(client.SetBlockingMode(BlockingMode::NonBlocking));
  // In non-blocking mode with a 0 timeout, Connect succeeds while the connection is still in
  // progress and keeps the mode. Writability then marks the connection as complete, and GetError
  // finds no pending error.
  ASSERT_TRUE(client.Connect(listener.LocalAddress().Value(), 0));
  EXPECT_EQ(client.Mode(), BlockingMode::NonBlocking);

  SelectorEntry entry{nullptr, &client, nullptr, SelectFlag::Writable, 0};
  ASSERT_EQ(Select({&entry, 1}, 5000).Value(), 1u);
  EXPECT_TRUE(entry.result & SelectFlag::Writable);
  EXPECT_TRUE(client.GetError());
}

TEST_P(TcpSocketTest, AcceptTimeouts) {
  TcpSocket listener = loopback::Listener(GetParam());
  auto timed_out = listener.Accept(0);
  ASSERT_FALSE(timed_out);
  // Accept(0) returns TIMED_OUT at once when no client is waiting.
  EXPECT_EQ(timed_out.Error().code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(timed_out.Error().message, "connection timed out");

  const auto start = std::chrono::steady_clock::now();
  timed_out = listener.Accept(50);
  EXPECT_EQ(timed_out.Error().code, ErrorCode::TIMED_OUT);
  // Checking 49 ms rather than 50 leaves room for clock granularity, and the timed wait leaves the
  // listener Blocking.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
  EXPECT_EQ(listener.Mode(), BlockingMode::Blocking);

  ASSERT_TRUE(listener.SetBlockingMode(BlockingMode::NonBlocking));
  // In non-blocking mode the 5000 ms timeout does not apply: Accept fails with WOULD_BLOCK instead
  // of waiting.
  auto would_block = listener.Accept(5000);
  ASSERT_FALSE(would_block);
  EXPECT_EQ(would_block.Error().code, ErrorCode::WOULD_BLOCK);
  EXPECT_EQ(listener.Mode(), BlockingMode::NonBlocking);
}

TEST_P(TcpSocketTest, ReceiveOnANonBlockingSocketWithoutDataWouldBlock) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  ASSERT_TRUE(pair.server.SetBlockingMode(BlockingMode::NonBlocking));
  std::array<std::uint8_t, 4> buffer{};
  auto received = pair.server.Receive(buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().code, ErrorCode::WOULD_BLOCK);
}

TEST_P(TcpSocketTest, GatherSendSendsTheBuffersInOrder) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  const auto a = Bytes("alpha-");
  const auto b = Bytes("");
  const auto c = Bytes("gamma");
  const Span buffers[] = {a, b, c};
  auto sent = pair.client.GatherSend(buffers);
  ASSERT_TRUE(sent);
  // 11 is 6 + 0 + 5: the empty middle buffer adds nothing and does not stop the send.
  EXPECT_EQ(sent.Value(), 11u);
  ASSERT_TRUE(pair.client.SendAll(buffers));

  std::string text;
  std::array<std::uint8_t, 64> buffer{};
  // TCP may split the 22 bytes, so the loop keeps receiving until all of them have arrived.
  while (text.size() < 22) {
    auto received = pair.server.Receive(buffer);
    ASSERT_TRUE(received);
    text.append(buffer.begin(), buffer.begin() + received.Value());
  }
  EXPECT_EQ(text, "alpha-gammaalpha-gamma");
}

TEST_P(TcpSocketTest, GatherSendOverMoreBuffersThanTheSystemTakesAtOnce) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  std::vector<std::uint8_t> bytes(3000);
  // iota wraps in uint8_t, so the values run 0 to 255 again and again.
  std::iota(bytes.begin(), bytes.end(), 0);
  std::vector<Span> buffers;
  // 3000 one-byte buffers, more than the test name says the system takes at once, so SendAll must
  // make several calls.
  for (std::size_t i = 0; i < bytes.size(); ++i) buffers.emplace_back(&bytes[i], 1);
  ASSERT_TRUE(pair.client.SendAll(buffers));

  std::vector<std::uint8_t> received;
  std::array<std::uint8_t, 4096> buffer{};
  while (received.size() < bytes.size()) {
    auto count = pair.server.Receive(buffer);
    ASSERT_TRUE(count);
    received.insert(received.end(), buffer.begin(), buffer.begin() + count.Value());
  }
  EXPECT_EQ(received, bytes);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpSocketTest, testing::ValuesIn(loopback::Families()),
                         loopback::FamilyName);

TEST(TcpSocket, ShutdownOfAnUnconnectedSocketStillRaisesItsWakeUp) {
  TcpSocket socket = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  // Shutdown of an unconnected socket fails with INVALID, yet the wake-up signal is raised anyway.
  auto shut = socket.Shutdown(ShutdownType::Both);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.Error().code, ErrorCode::INVALID);
  EXPECT_TRUE(socket.WakeUpSignal().IsRaised());
}

TEST(TcpSocket, MovedSocketKeepsItsState) {
  TcpSocket listener = loopback::Listener(AddressFamily::IPv4);
  const int handle = listener.NativeHandle();
  TcpSocket moved = std::move(listener);
  // The moved-from socket holds handle -1, while the new one keeps the handle and its bound
  // address.
  EXPECT_EQ(listener.NativeHandle(), -1);
  EXPECT_EQ(moved.NativeHandle(), handle);
  EXPECT_TRUE(moved.LocalAddress());
}

}  // namespace
