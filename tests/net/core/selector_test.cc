/*
 * Tests SocketSelector and the one-shot Select function over loopback UDP and TCP sockets. Each
 * SelectorEntry names at most one socket and the flags it wants, and a wait writes each entry's
 * ready flags into its result field. A wait returns how many entries are ready, so two entries on
 * one socket count twice. Create checks an entry array, Refresh reads the wanted flags again or
 * takes a new array, and Select waits up to a timeout in milliseconds. Other tests check the limit
 * of 1024 distinct handles per set, descriptors numbered above 1024, and waits ended by shutdown
 * or a UDP WakeUp.
 */
#include "net/core/selector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <vector>

#include "net/core/loopback.h"
#include "net/core/socket.h"

namespace {

using namespace shunt::netcore;
using loopback::Bytes;

// Results are compared as whole bytes, so an entry that is both readable and in error equals kRead
// | kError.
constexpr std::uint8_t kRead = SelectFlag::Readable;
constexpr std::uint8_t kWrite = SelectFlag::Writable;
constexpr std::uint8_t kError = SelectFlag::Error;

// The TCP slot stays null and the result starts at 0, so a test can tell which results a wait
// wrote.
SelectorEntry UdpEntry(UdpSocket& socket, std::uint8_t wanted) {
  return SelectorEntry{nullptr, nullptr, &socket, wanted, 0};
}
// Same as UdpEntry, but only the TCP slot is set.
SelectorEntry TcpEntry(TcpSocket& socket, std::uint8_t wanted) {
  return SelectorEntry{nullptr, &socket, nullptr, wanted, 0};
}

// Makes room for more descriptors than one set takes.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A soft limit that is already high enough is left as it is, so this helper never lowers it.
  if (limit.rlim_cur >= wanted) return;
  // Without privilege only the soft limit can be raised, and only up to the hard limit, so a hard
  // limit below the wanted count skips the test.
  if (limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit below " << wanted;
  limit.rlim_cur = wanted;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST(SocketSelector, EntryWithBothSocketsIsInvalid) {
  UdpSocket udp = loopback::BoundUdp(AddressFamily::IPv4);
  TcpSocket tcp = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  // The second entry names both a TCP and a UDP socket, which makes the whole array invalid even
  // though the first entry is fine.
  SelectorEntry entries[] = {UdpEntry(udp, kRead), {nullptr, &tcp, &udp, kRead, 0}};
  auto selector = SocketSelector::Create(entries);
  ASSERT_FALSE(selector);
  EXPECT_EQ(selector.Error().code, ErrorCode::INVALID);
  EXPECT_EQ(selector.Error().message, "invalid socket selector");
  // The one-shot Select checks the array the same way and returns the same message.
  auto once = Select(entries, 0);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.Error().message, "invalid socket selector");
}

TEST(SocketSelector, WithoutSocketsSleepsForTheTimeout) {
  // An entry with no socket is accepted, and its preset result of 0xff comes back as 0.
  SelectorEntry entries[] = {{nullptr, nullptr, nullptr, kRead, 0xff}};
  auto selector = SocketSelector::Create(entries);
  ASSERT_TRUE(selector);
  EXPECT_EQ(selector.Value().Select(0).Value(), 0u);
  EXPECT_EQ(entries[0].result, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(selector.Value().Select(30).Value(), 0u);
  // With nothing to watch, the wait still lasts the full timeout; checking 29 ms rather than 30
  // leaves room for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

TEST(SocketSelector, ReportsReadyEntriesAndSkipsEmptyOnes) {
  UdpSocket a = loopback::BoundUdp(AddressFamily::IPv4);
  UdpSocket b = loopback::BoundUdp(AddressFamily::IPv4);
  SelectorEntry entries[] = {UdpEntry(a, kRead), {nullptr, nullptr, nullptr, kRead, 0},
                             UdpEntry(b, kRead), UdpEntry(a, kRead | kWrite)};
  auto created = SocketSelector::Create(entries);
  ASSERT_TRUE(created);
  SocketSelector& selector = created.Value();

  // Nothing to read: a timed-out wait clears every result.
  for (auto& entry : entries) entry.result = 0xff;
  // A fresh UDP socket is writable at once (entry 2 shows this later), so entry 3 is cut to read
  // only, and Refresh applies that before the wait that must time out.
  entries[3].wanted = kRead;
  ASSERT_TRUE(selector.Refresh());
  EXPECT_EQ(selector.Select(0).Value(), 0u);
  for (const auto& entry : entries) EXPECT_EQ(entry.result, 0);

  ASSERT_TRUE(b.SendTo(a.LocalAddress().Value(), Bytes("x")));
  // Only a has data, yet the count is 2: entries 0 and 3 both name a.
  ASSERT_EQ(selector.Select(5000).Value(), 2u);
  // The same socket named twice is reported on both entries.
  EXPECT_EQ(entries[0].result, kRead);
  EXPECT_EQ(entries[1].result, 0);
  EXPECT_EQ(entries[2].result, 0);
  EXPECT_EQ(entries[3].result, kRead);

  // Wanted flags changed between waits take effect on Refresh.
  entries[2].wanted = kWrite;
  ASSERT_TRUE(selector.Refresh());
  // The count is now 3: entries 0 and 3 still see the unread datagram, and entry 2 sees b as
  // writable.
  EXPECT_EQ(selector.Select(0).Value(), 3u);
  EXPECT_EQ(entries[2].result, kWrite);
}

TEST(SocketSelector, RefreshCanTakeANewEntryArray) {
  UdpSocket a = loopback::BoundUdp(AddressFamily::IPv4);
  SelectorEntry first[] = {UdpEntry(a, kRead)};
  auto created = SocketSelector::Create(first);
  ASSERT_TRUE(created);
  std::vector<SelectorEntry> second = {UdpEntry(a, kRead), UdpEntry(a, kWrite)};
  // After Refresh the selector watches only the new array. Just the write entry is ready because
  // nothing was sent, and the old array's result stays 0.
  ASSERT_TRUE(created.Value().Refresh(second));
  EXPECT_EQ(created.Value().Select(0).Value(), 1u);
  EXPECT_EQ(second[1].result, kWrite);
  EXPECT_EQ(first[0].result, 0);
}

TEST(SocketSelector, WritableOnlyEntryGetsErrorButNeverReadable) {
  TcpSocket bound = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  ASSERT_TRUE(bound.Bind(loopback::LoopbackAddress(AddressFamily::IPv4, 0)));
  TcpSocket client = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  ASSERT_TRUE(client.SetBlockingMode(BlockingMode::NonBlocking));
  // The test needs the refusal to arrive after Connect returns; if Connect already fails, the test
  // is skipped.
  auto connecting = client.Connect(bound.LocalAddress().Value(), 0);  // refused
  if (!connecting) GTEST_SKIP() << "refused at once: " << connecting.Error().message;

  SelectorEntry entries[] = {TcpEntry(client, kWrite)};
  // Only write was wanted, yet the entry is ready with the error bit and never the read bit.
  // GetError then reports the refusal as CONNECTION_CLOSED.
  ASSERT_EQ(Select(entries, 5000).Value(), 1u);
  EXPECT_TRUE(entries[0].result & kError);
  EXPECT_FALSE(entries[0].result & kRead);
  auto pending = client.GetError();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.Error().code, ErrorCode::CONNECTION_CLOSED);
}

TEST(SocketSelector, ShutDownTcpSocketReportsReadableAndErrorOnEveryWait) {
  loopback::TcpPair pair = loopback::ConnectedPair(AddressFamily::IPv4);
  SelectorEntry entries[] = {TcpEntry(pair.server, kRead), TcpEntry(pair.client, kRead)};
  auto created = SocketSelector::Create(entries);
  ASSERT_TRUE(created);
  EXPECT_EQ(created.Value().Select(0).Value(), 0u);

  // After the server shuts down its receive side, all three waits report read and error on its
  // entry, so a wait does not use up that state. The client's entry stays clear.
  ASSERT_TRUE(pair.server.Shutdown(ShutdownType::Receive));
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_EQ(created.Value().Select(60000).Value(), 1u);
    EXPECT_EQ(entries[0].result, kRead | kError);
    EXPECT_EQ(entries[1].result, 0);
  }
}

TEST(SocketSelector, SetsHoldAtMost1024DistinctHandles) {
  RaiseDescriptorLimit(4096);
  std::vector<UdpSocket> sockets;
  for (int i = 0; i < 1025; ++i) sockets.push_back(std::move(UdpSocket::Create(AddressFamily::IPv4)).Value());

  std::vector<SelectorEntry> entries;
  for (int i = 0; i < 1024; ++i) entries.push_back(UdpEntry(sockets[i], kRead));
  entries.push_back(UdpEntry(sockets[0], kRead));  // a repeat takes no room
  // 1024 distinct handles fit, and the repeated socket adds none.
  EXPECT_TRUE(SocketSelector::Create(entries));

  entries.push_back(UdpEntry(sockets[1024], kRead));
  // A 1025th distinct handle makes Create refuse the array as INVALID.
  auto too_many = SocketSelector::Create(entries);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.Error().code, ErrorCode::INVALID);

  // A TCP socket wanted for reading brings its wake-up signal into the read
  // set too; all the signals together take one handle there.
  std::vector<TcpSocket> tcp;
  std::vector<SelectorEntry> tcp_entries;
  for (int i = 0; i < 1024; ++i) tcp.push_back(std::move(TcpSocket::Create(AddressFamily::IPv4)).Value());
  // 1023 TCP sockets plus the one shared wake-up handle fill the read set's 1024. A 1024th read
  // entry overflows it, while moving that entry to write leaves 1024 in the read set and 1 in the
  // write set.
  for (int i = 0; i < 1023; ++i) tcp_entries.push_back(TcpEntry(tcp[i], kRead));
  auto full = SocketSelector::Create(tcp_entries);
  ASSERT_TRUE(full) << full.Error().message;
  EXPECT_TRUE(full.Value().Select(0));
  tcp_entries.push_back(TcpEntry(tcp[1023], kRead));
  EXPECT_FALSE(SocketSelector::Create(tcp_entries));
  tcp_entries.back().wanted = kWrite;
  EXPECT_TRUE(SocketSelector::Create(tcp_entries));
}

TEST(SocketSelector, WatchesDescriptorsAbove1024) {
  RaiseDescriptorLimit(4096);
  std::vector<UdpSocket> sockets;
  // Opens sockets until one gets descriptor 1200 or above, so the last 1000 reach past 1024.
  while (sockets.empty() || sockets.back().NativeHandle() < 1200) {
    sockets.push_back(loopback::BoundUdp(AddressFamily::IPv4));
  }
  // The last 1000 sockets, most of them above descriptor 1024.
  std::vector<SelectorEntry> entries;
  for (std::size_t i = sockets.size() - 1000; i < sockets.size(); ++i) {
    entries.push_back(UdpEntry(sockets[i], kRead));
  }
  auto created = SocketSelector::Create(entries);
  ASSERT_TRUE(created) << created.Error().message;
  EXPECT_EQ(created.Value().Select(0).Value(), 0u);

  UdpSocket sender = loopback::BoundUdp(AddressFamily::IPv4);
  const std::size_t picks[] = {0, 500, 999};
  for (std::size_t pick : picks) {
    ASSERT_TRUE(sender.SendTo(entries[pick].udp_socket->LocalAddress().Value(), Bytes("x")));
  }
  ASSERT_GT(entries[999].udp_socket->NativeHandle(), 1024);
  // Datagrams over loopback arrive at once, but allow for them one by one.
  std::size_t seen = 0;
  // The datagrams are never read, so each wait reports every entry that is still readable. seen
  // therefore rises to 3, with up to 100 waits of 50 ms allowed.
  for (int wait = 0; wait < 100 && seen < 3; ++wait) {
    seen = created.Value().Select(50).Value();
  }
  EXPECT_EQ(seen, 3u);
  for (std::size_t pick : picks) EXPECT_EQ(entries[pick].result, kRead);
}

TEST(SocketSelector, UdpWakeUpMakesAWaitReturn) {
  for (AddressFamily family : loopback::Families()) {
    if (family == AddressFamily::IPv6 && !loopback::HasIPv6()) continue;
    UdpSocket socket = loopback::BoundUdp(family);
    SelectorEntry entries[] = {UdpEntry(socket, kRead)};
    // WakeUp before the wait leaves the socket readable, so the one-shot Select returns at once
    // with entry 0 ready for reading.
    ASSERT_TRUE(socket.WakeUp());
    ASSERT_EQ(Select(entries, 5000).Value(), 1u);
    EXPECT_EQ(entries[0].result, kRead);
  }
}

}  // namespace
