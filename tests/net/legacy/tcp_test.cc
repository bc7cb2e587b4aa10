/*
 * Tests the multiplexed Tcp transport against itself, against raw loopback sockets, and against
 * external socat and Python peers. Raw sockets let a test write exact prefix bytes, close single
 * streams, or read back exactly what was sent. The tests cover ordering within and across streams,
 * framing, limits on size and prefix length, and the order in which argument and state errors are
 * checked. They also cover Shutdown ending blocked Connect, Accept and Receive calls from another
 * thread, and the text and count of log records. Several tests read the shared LogCapture both as
 * a sync point (WaitForLog) and as an expected result.
 */
#include "net/legacy/transport/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/legacy/tcp_peer.h"
#include "support/background_command.h"
#include "support/hex.h"
#include "support/loopback_listener.h"
#include "support/python_server.h"

namespace legacy_test {
namespace {

using shunt::ErrorCode;
using shunt::transport::InsertResult;
using shunt::transport::kShutdownBoth;
using shunt::transport::ReceiveResult;
using test_support::Hex;

// ASSERT_FALSE comes first so that Error() is read only from a failed result; if the call
// succeeded, the helper returns early.
void ExpectError(const auto& result, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, code);
  EXPECT_EQ(std::string(result.Error().message), message);
}

// Waits (bounded) until the log holds the text.
bool WaitForLog(test_support::LogCapture& log, const std::string& text) {
  // 3000 polls of 10 ms give a bound of about 30 seconds, matching kLongWaitMs.
  for (int i = 0; i < 3000; ++i) {
    if (log.Contains(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A listener whose transport accepted `count` raw connections, made in order
// (so raw socket i is stream i on the listening side).
struct RawClients {
  test_support::LogCapture log;
  std::unique_ptr<Tcp> tcp;
  std::vector<int> fds;
  std::uint16_t port = 0;

  // All raw connections are made before the test calls Accept, so they wait in the listen backlog.
  // Accept then takes them in the order they were made.
  explicit RawClients(std::uint8_t count) : tcp(MakeTcp(log, count)) {
    port = ListenOnLoopback(*tcp);
    for (int i = 0; i < count; ++i) fds.push_back(RawConnect(port));
  }
  ~RawClients() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  // Setting the slot to -1 keeps the destructor from closing the descriptor a second time.
  void Close(std::size_t i) {
    close(fds[i]);
    fds[i] = -1;
  }
};

TEST(TcpTest, ChannelsSharingAStreamKeepTheirOrderAndAnEmptyMessageArrivesEmpty) {
  // Channels 3, 35 and 67 all leave 3 modulo 32, so the test expects them to share one stream and
  // keep their send order there.
  auto pair = ConnectedPair(32);
  EXPECT_EQ(pair->connector->StreamCount(), 32u);
  ASSERT_TRUE(SendText(*pair->connector, "three", 3));
  // The empty message checks that a zero-length frame is delivered as an empty message rather than
  // skipped.
  ASSERT_TRUE(SendText(*pair->connector, "", 35));
  ASSERT_TRUE(SendText(*pair->connector, "sixty-seven", 67));
  std::vector<std::string> texts;
  std::vector<std::uint64_t> streams;
  for (int i = 0; i < 3; ++i) {
    ReceiveResult received = pair->listener->Receive();
    ASSERT_TRUE(received);
    texts.push_back(Text(received.Value().data));
    streams.push_back(received.Value().stream);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"three", "", "sixty-seven"}));
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(streams[1], streams[2]);
  // And back the other way.
  ASSERT_TRUE(SendText(*pair->listener, "reply", 1000));
  ReceiveResult back = pair->connector->Receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(back.Value().data), "reply");
}

TEST(TcpTest, WritesAPrefixAndTheBytesAndNothingElse) {
  LoopbackListener raw;
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 1);
  ASSERT_TRUE(tcp->Connect(Loopback(raw.port()), kLongWaitMs));
  const int fd = raw.Accept();
  // Channel 7 with a single stream still goes to stream 0.
  ASSERT_TRUE(SendText(*tcp, "", 0));
  ASSERT_TRUE(SendText(*tcp, "hello", 7));
  const std::string long_message(300, 'x');
  ASSERT_TRUE(SendText(*tcp, long_message, 0));
  // Destroying the transport closes its socket, so RawRead below ends at end of stream instead of
  // waiting.
  tcp.reset();
  // Expected bytes are 1 prefix byte for the empty message, 1 + 5 for "hello", and 2 + 300 for the
  // long one. 300 = 44 + 2 × 128, so its prefix is 0x2c with the continuation bit (0xac) followed
  // by 0x02. The extra byte requested shows that nothing follows.
  EXPECT_EQ(Hex(RawRead(fd, 1 + 6 + 2 + 300 + 1)),
            "00 05 68 65 6c 6c 6f ac 02 " + Hex(long_message));
  close(fd);
}

TEST(TcpTest, BufferedMessagesOfTwoStreamsAlternate) {
  RawClients raw(2);
  // Both streams hold two whole messages before Accept runs, so Receive has data ready on each
  // stream from the start.
  RawWrite(raw.fds[0], Framed("a1") + Framed("a2"));
  RawWrite(raw.fds[1], Framed("b1") + Framed("b2"));
  ASSERT_TRUE(raw.tcp->Accept(kLongWaitMs));
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    ReceiveResult received = raw.tcp->Receive();
    ASSERT_TRUE(received);
    order.push_back(std::to_string(received.Value().stream) + ":" + Text(received.Value().data));
  }
  // Receive is expected to take one message from each stream in turn, starting here with stream 1,
  // rather than draining one stream first.
  EXPECT_EQ(order, (std::vector<std::string>{"1:b1", "0:a1", "1:b2", "0:a2"}));
}

TEST(TcpTest, OneClosedStreamLeavesTheOthersAndAllClosedEndsAfterTheBufferedMessages) {
  RawClients raw(3);
  ASSERT_TRUE(raw.tcp->Accept(kLongWaitMs));
  // Stream 0 closes before anything is sent on it, and stream 1 must still deliver.
  raw.Close(0);
  RawWrite(raw.fds[1], Framed("one"));
  ReceiveResult received = raw.tcp->Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received.Value().stream, 1u);
  EXPECT_EQ(Text(received.Value().data), "one");

  // A half-finished message is lost with its stream; whole ones are not.
  RawWrite(raw.fds[1], Framed("two") + Framed("three"));
  // The literal is split after \x05 because "\x05ab" would read as one hex escape. Prefix 5
  // followed by only 2 bytes leaves a half-finished message on stream 2.
  RawWrite(raw.fds[2], Framed("four") + "\x05" "ab");
  raw.Close(1);
  raw.Close(2);
  std::vector<std::string> rest;
  for (;;) {
    ReceiveResult next = raw.tcp->Receive();
    if (!next) {
      ExpectError(next, ErrorCode::REMOTE_SHUTDOWN, "transport remote peer closed the connection");
      break;
    }
    rest.push_back(Text(next.Value().data));
  }
  // Streams 1 and 2 are read in no fixed order against each other, so the texts are sorted before
  // comparing.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"four", "three", "two"}));
  // After every stream has closed, REMOTE_SHUTDOWN is returned again on each later call.
  ExpectError(raw.tcp->Receive(), ErrorCode::REMOTE_SHUTDOWN,
              "transport remote peer closed the connection");
  // Each failing Receive writes its own log record, so the two REMOTE_SHUTDOWN results above give
  // two records.
  EXPECT_EQ(raw.log.Count("REMOTE_SHUTDOWN: transport remote peer closed the connection"), 2u);
}

TEST(TcpTest, MessageOfTheMaximumSizeArrivesAndOneByteMoreFailsOnReceiptEveryTime) {
  auto pair = ConnectedPair(1);
  const std::string largest(kMaxMessage, 'm');
  // An 8 MiB send blocks until the receiver reads it, so sending runs on its own thread while the
  // main thread receives.
  std::thread sender([&] {
    EXPECT_TRUE(SendText(*pair->connector, largest, 0));
    // Sending does not check the maximum: this send is held only by the
    // receiver, which stops reading, until the test shuts the sender down.
    auto sent = SendText(*pair->connector, largest + "!", 0);
    // The send is allowed to succeed. Only a failure has its code checked.
    if (!sent) {
      EXPECT_EQ(sent.Error().code, ErrorCode::LOCAL_SHUTDOWN);
    }
  });
  ReceiveResult received = pair->listener->Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received.Value().data.size(), kMaxMessage);
  // 8388609 is the second message, "largest" plus one byte.
  const std::string text =
      "TCP stream 0 received a message of size 8388609B which exceeds the maximum message size "
      "of 8388608B";
  ExpectError(pair->listener->Receive(), ErrorCode::PAYLOAD, text);
  // The failure repeats on every later Receive, and each call logs it again, which gives the count
  // of 2 below.
  ExpectError(pair->listener->Receive(), ErrorCode::PAYLOAD, text);
  EXPECT_EQ(pair->log.Count(text), 2u);
  // Shutting the sender down ends the send it is blocked in, so the thread can be joined.
  pair->connector->Shutdown(kShutdownBoth);
  sender.join();
}

TEST(TcpTest, RefusesLengthPrefixesBeyondThirtyTwoBits) {
  // Each prefix gets fresh raw clients. The first has five bytes that all carry the continuation
  // bit. In the second, the fifth byte 0x10 sits at shift 28, giving 2^32, one above the 32-bit
  // maximum.
  for (const char* hex : {"80 80 80 80 80", "80 80 80 80 10 00"}) {
    SCOPED_TRACE(hex);
    RawClients raw(1);
    ASSERT_TRUE(raw.tcp->Accept(kLongWaitMs));
    RawWrite(raw.fds[0], test_support::FromHex(hex));
    const std::string text = "TCP stream 0 received too-large length prefix";
    ExpectError(raw.tcp->Receive(), ErrorCode::PAYLOAD, text);
    // The error stays in place on later Receive calls.
    ExpectError(raw.tcp->Receive(), ErrorCode::PAYLOAD, text);
  }
}

TEST(TcpTest, StateChecksComeBeforeTheMultiplexLevel) {
  test_support::LogCapture log;
  // A multiplex level of 0 is accepted at construction, and the transport reports 0 streams.
  auto tcp = MakeTcp(log, 0);
  EXPECT_EQ(tcp->StreamCount(), 0u);
  // Accept checks that the transport is listening before it checks the level, while Connect
  // rejects the level at once.
  ExpectError(tcp->Accept(10), ErrorCode::INVALID_ARGUMENT, "transport not listening");
  ExpectError(tcp->Connect(Loopback(1), 10), ErrorCode::INVALID_ARGUMENT, "invalid multiplex level");
  // Listen itself succeeds with level 0; the helper's EXPECT checks that.
  ListenOnLoopback(*tcp);
  ExpectError(tcp->Listen(Loopback(0)), ErrorCode::INVALID_ARGUMENT, "transport already listening");
  ExpectError(tcp->Connect(Loopback(1), 10), ErrorCode::INVALID_ARGUMENT,
              "transport already listening");
  // Now that the transport is listening, Accept gets past the state check and fails on the level
  // instead.
  ExpectError(tcp->Accept(10), ErrorCode::INVALID_ARGUMENT, "invalid multiplex level");

  auto pair = ConnectedPair(1);
  for (Tcp* side : {pair->listener.get(), pair->connector.get()}) {
    // Once connected, both the listening and the connecting side refuse any further Listen, Accept
    // or Connect with the same message.
    ExpectError(side->Listen(Loopback(0)), ErrorCode::INVALID_ARGUMENT, "transport already in use");
    ExpectError(side->Accept(10), ErrorCode::INVALID_ARGUMENT, "transport already in use");
    ExpectError(side->Connect(Loopback(1), 10), ErrorCode::INVALID_ARGUMENT,
                "transport already in use");
  }
}

TEST(TcpTest, NeverConnectedTransportReportsNotConnectedEvenAfterShutdown) {
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 2);
  // Shutdown does not move a transport that was never connected into a shutdown state, so the
  // errors below still say not connected.
  tcp->Shutdown(kShutdownBoth);
  ExpectError(SendText(*tcp, "x", 0), ErrorCode::INVALID_ARGUMENT, "transport not connected");
  ExpectError(tcp->Receive(), ErrorCode::INVALID_ARGUMENT, "transport not connected");
  EXPECT_EQ(log.Count("INVALID_ARGUMENT: transport not connected"), 2u);
  EXPECT_TRUE(log.Contains("Tcp::Shutdown with type both"));
  // 7 matches no shutdown type; it is only logged as unknown and returns nothing to check.
  tcp->Shutdown(7);
  EXPECT_TRUE(log.Contains("Tcp::Shutdown with type unknown"));
}

InsertResult TwoPiecesOneSize(const std::uint8_t* data, std::size_t size, std::uint8_t) {
  InsertResult result;
  // Two pieces with one size do not match, which makes the result invalid.
  result.pieces = {data, data};
  result.sizes = {size};
  return result;
}

InsertResult HeaderInStorage(const std::uint8_t* data, std::size_t size, std::uint8_t stream) {
  InsertResult result;
  // The header bytes live in result.storage and the first piece points into them. '0' + stream
  // gives one digit for streams 0 to 9.
  result.storage = {'[', static_cast<std::uint8_t>('0' + stream), ']'};
  result.pieces = {result.storage.data(), data};
  result.sizes = {result.storage.size(), size};
  return result;
}

TEST(TcpTest, InsertFunctionPiecesAreWrittenAsOneMessageAndAnInvalidResultIsRefused) {
  LoopbackListener raw;
  test_support::LogCapture log;
  auto bad = MakeTcp(log, 1, shunt::transport::InsertFunction(&TwoPiecesOneSize));
  ASSERT_TRUE(bad->Connect(Loopback(raw.port()), kLongWaitMs));
  // The invalid insert result fails the send with PAYLOAD before anything is written, and it is
  // logged once.
  ExpectError(SendText(*bad, "x", 0), ErrorCode::PAYLOAD, "insert function returned invalid result");
  EXPECT_EQ(log.Count("PAYLOAD: insert function returned invalid result"), 1u);
  bad.reset();
  // The refused transport's connection still waits in the raw listener and is accepted and closed
  // here to clear it.
  close(raw.Accept());

  auto good = MakeTcp(log, 2, shunt::transport::InsertFunction(&HeaderInStorage));
  ASSERT_TRUE(good->Connect(Loopback(raw.port()), kLongWaitMs));
  const int first = raw.Accept();
  const int second = raw.Accept();
  // With two streams, channel 3 goes to stream 1, so the header reads "[1]".
  ASSERT_TRUE(SendText(*good, "ab", 3));
  good.reset();
  // Which accepted socket carries stream 1 is not fixed, so both are read. After good.reset() the
  // idle one reaches end of stream and gives nothing. Framed("[1]ab") is 1 prefix byte + 5 = 6
  // bytes.
  const std::string bytes = RawRead(first, 6) + RawRead(second, 6);
  EXPECT_EQ(bytes, Framed("[1]ab"));
  close(first);
  close(second);
}

TEST(TcpTest, SendAfterASendShutdownFailsLocally) {
  auto pair = ConnectedPair(1);
  // Only the sending half is shut down; the connection stays open for the peer to see end of
  // stream.
  pair->connector->Shutdown(shunt::transport::kShutdownSend);
  ExpectError(SendText(*pair->connector, "x", 0), ErrorCode::LOCAL_SHUTDOWN,
              "transport was shut down locally");
  // The peer sees the end of the stream.
  ExpectError(pair->listener->Receive(), ErrorCode::REMOTE_SHUTDOWN,
              "transport remote peer closed the connection");
}

TEST(TcpTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
  // One stream is read before it is waited for; several are waited for.
  for (const std::uint8_t streams : {1, 4}) {
    SCOPED_TRACE(streams);
    auto pair = ConnectedPair(streams);
    std::thread stopper([&] {
      // ConnectedPair has already logged a successful Connect, so this returns at once; the 50 ms
      // sleep gives Receive time to block first.
      ASSERT_TRUE(WaitForLog(pair->log, "Tcp::Connect successful"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pair->listener->Shutdown(kShutdownBoth);
    });
    ExpectError(pair->listener->Receive(), ErrorCode::LOCAL_SHUTDOWN,
                "transport was shut down locally");
    stopper.join();
    // After a local Shutdown, every later Receive keeps returning LOCAL_SHUTDOWN.
    ExpectError(pair->listener->Receive(), ErrorCode::LOCAL_SHUTDOWN,
                "transport was shut down locally");
  }
}

TEST(TcpTest, ShutdownBeforeConnectStartsItsThreadsInterruptsIt) {
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 2);
  // Shutting down the two halves in separate calls also counts as a shutdown before Connect.
  tcp->Shutdown(shunt::transport::kShutdownSend);
  tcp->Shutdown(shunt::transport::kShutdownReceive);
  // Connect fails with LOCAL_SHUTDOWN before reaching port 1, so the port needs no listener.
  ExpectError(tcp->Connect(Loopback(1), kLongWaitMs), ErrorCode::LOCAL_SHUTDOWN,
              "Tcp::Connect was interrupted by local Tcp::Shutdown");
}

TEST(TcpTest, ShutdownDuringTheConnectThreadsFailsWithTheLowestStreamsError) {
  // A listener whose backlog is full never completes another handshake.
  const int full = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets bind pick a port, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(full, 0), 0);
  ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  std::vector<int> fillers;
  // Four nonblocking connects are made to fill the queue of the backlog-0 listener. Their results
  // are ignored because a nonblocking connect may still be in progress.
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }

  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 3);
  std::thread stopper([&] {
    // The stopper waits until Connect has logged that it is connecting the 3 streams, then sleeps
    // 100 ms so the streams are stuck in their handshakes.
    ASSERT_TRUE(WaitForLog(log, "connecting 3 TCP streams"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tcp->Shutdown(kShutdownBoth);
  });
  shunt::transport::TransportResult connected = tcp->Connect(Loopback(port), kLongWaitMs);
  stopper.join();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.Error().code, ErrorCode::LOCAL_SHUTDOWN);
  // Although every stream fails, the returned error names stream 0, the lowest.
  EXPECT_TRUE(connected.Error().message.starts_with("TCP stream 0 failed to connect from "))
      << connected.Error().message;
  EXPECT_NE(connected.Error().message.find(" to 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos)
      << connected.Error().message;
  for (int fd : fillers) close(fd);
  close(full);
}

TEST(TcpTest, AcceptTimingOutAfterSomeStreamsClosesThemAndKeepsTheListener) {
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 3);
  const std::uint16_t port = ListenOnLoopback(*tcp);
  // Only one of the three streams connects, so Accept gets stream 0 and then times out waiting for
  // stream 1.
  const int early = RawConnect(port);
  shunt::transport::TransportResult accepted = tcp->Accept(200);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.Error().code, ErrorCode::TIMEOUT);
  EXPECT_TRUE(accepted.Error().message.starts_with("TCP stream 1 failed to accept: "))
      << accepted.Error().message;
  // Reading one byte gives an empty string only at end of stream. That shows the early connection
  // was closed, not left open.
  EXPECT_EQ(RawRead(early, 1), "");  // closed by the failed accept
  close(early);

  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(RawConnect(port));
  // The listener survives the failed Accept, and a second Accept takes three new connections.
  ASSERT_TRUE(tcp->Accept(kLongWaitMs));
  // Each Accept call logs the stream-0 line once, which gives 2 for the two calls.
  EXPECT_EQ(log.Count("accepting on TCP stream 0 with timeout"), 2u);
  // fds[2] was connected third, so its message arrives on stream 2.
  RawWrite(fds[2], Framed("last"));
  ReceiveResult received = tcp->Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received.Value().stream, 2u);
  for (int fd : fds) close(fd);
}

TEST(TcpTest, ShutdownDuringAcceptEndsIt) {
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 2);
  ListenOnLoopback(*tcp);
  std::thread stopper([&] {
    // Shutdown runs as soon as Accept has logged that it is waiting on stream 0, with no extra
    // delay.
    ASSERT_TRUE(WaitForLog(log, "accepting on TCP stream 0"));
    tcp->Shutdown(kShutdownBoth);
  });
  shunt::transport::TransportResult accepted = tcp->Accept(kLongWaitMs);
  stopper.join();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.Error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(log.Count("LOCAL_SHUTDOWN: TCP stream 0 failed to accept: "), 1u);
}

TEST(TcpTest, LogsEachStepAtInfoInNetStatus) {
  auto pair = ConnectedPair(2);
  for (const char* line :
       {"Info Tcp::Listen on 127.0.0.1:0", "Info creating TCP socket with family ipv4",
        "Info binding TCP socket", "Info Tcp::Listen successful", "Info Tcp::Accept with timeout 30000 ms",
        "Info accepting on TCP stream 1 with timeout ", "Info Tcp::Accept successful",
        "Info creating 2 TCP streams with family ipv4", "Info connecting 2 TCP streams with timeout ",
        "Info Tcp::Connect successful"}) {
    // Both sides share pair->log, so each step must appear exactly once across the listener and
    // the connector.
    EXPECT_EQ(pair->log.Count(line), 1u) << line;
  }
  // The Connect line contains the ephemeral port, so only a prefix of it is looked for.
  EXPECT_TRUE(pair->log.Contains("Info Tcp::Connect to 127.0.0.1:"));
  for (const auto& record : pair->log.Records()) {
    EXPECT_EQ(record.categories, logging::Categories(logging::Category::kNetStatus));
  }
}

// Real peers ---------------------------------------------------------------

std::uint16_t FreePort() {
  // The probe's port is released when the probe goes out of scope, and the caller then uses it.
  LoopbackListener probe;
  return probe.port();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, so the caller keeps polling.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TcpPeerTest, SocatListeningReceivesTheFramedMessage) {
  // The process id in the file name keeps test runs in parallel from sharing a file.
  const std::string path = ::testing::TempDir() + "/legacy_tcp_socat_" + std::to_string(getpid());
  const std::uint16_t port = FreePort();
  Background socat("exec socat -u TCP-LISTEN:" + std::to_string(port) +
                   ",bind=127.0.0.1,reuseaddr OPEN:" + path + ",creat,trunc");
  test_support::LogCapture log;
  bool connected = false;
  // socat may not be listening yet, so up to 300 attempts are made, each with a new transport, a 1
  // s timeout and 20 ms between tries. A transport is destroyed at the end of its attempt.
  for (int attempt = 0; attempt < 300 && !connected; ++attempt) {
    auto tcp = MakeTcp(log, 1);
    if (tcp->Connect(Loopback(port), 1000)) {
      connected = true;
      ASSERT_TRUE(SendText(*tcp, "hello", 0));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(connected);
  std::string written;
  // The file is polled until its 6 bytes are present: 1 prefix byte and "hello".
  for (int i = 0; i < 1000 && written.size() < 6; ++i) {
    written = ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Hex(written), "05 68 65 6c 6c 6f");
  std::remove(path.c_str());
}

TEST(TcpPeerTest, SocatWritingToOurListenerDelivers) {
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, 1);
  const std::uint16_t port = ListenOnLoopback(*tcp);
  // printf writes '\003' as one byte of value 3, the length prefix for "abc". socat -u copies that
  // stream to the listener in one direction.
  Background socat("printf '\\003abc' | exec socat -u - TCP:127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(tcp->Accept(kLongWaitMs));
  ReceiveResult received = tcp->Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(Text(received.Value().data), "abc");
}

// Accepts 32 connections, sends 40 numbered frames on each in random splits,
// and checks the numbered frames that arrive on each; prints "ok" and the
// count of frames it received, or what went wrong.
constexpr char kPythonPeer[] = R"PY(
import random, selectors, socket, sys
count, frames = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(count)
print(listener.getsockname()[1], flush=True)
conns = [listener.accept()[0] for _ in range(count)]
rng = random.Random(7)

def leb(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)

pending = []
for i, c in enumerate(conns):
    data = b"".join(leb(len(p)) + p for p in
                    (("py%d:%d:" % (i, k)).encode() + b"x" * rng.randrange(0, 3000) for k in range(frames)))
    pending.append(bytearray(data))
while any(pending):
    i = rng.randrange(count)
    if pending[i]:
        n = rng.randrange(1, 200)
        conns[i].sendall(bytes(pending[i][:n]))
        del pending[i][:n]

sel = selectors.DefaultSelector()
buffers, expected, received = {}, {}, 0
for c in conns:
    sel.register(c, selectors.EVENT_READ)
    buffers[c] = bytearray()
open_conns = count
problem = None
while open_conns and problem is None:
    for key, _ in sel.select(30):
        c = key.fileobj
        chunk = c.recv(65536)
        if not chunk:
            sel.unregister(c)
            open_conns -= 1
            continue
        buf = buffers[c]
        buf += chunk
        while True:
            n, shift, pos = 0, 0, 0
            while pos < len(buf) and buf[pos] & 0x80:
                n |= (buf[pos] & 0x7F) << shift
                shift += 7
                pos += 1
            if pos >= len(buf):
                break
            n |= buf[pos] << shift
            pos += 1
            if len(buf) < pos + n:
                break
            channel, seq = buf[pos:pos + n].split(b":")[:2]
            del buf[:pos + n]
            channel, seq = int(channel), int(seq)
            key_ = (c, channel)
            if expected.get(key_, 0) != seq:
                problem = "out of order on channel %d: %d" % (channel, seq)
            expected[key_] = seq + 1
            received += 1
print(problem or "ok", received, flush=True)
)PY";

TEST(TcpPeerTest, PythonPeerKeepsEveryStreamsOrderBothWays) {
  constexpr int kStreams = 32;
  constexpr int kFrames = 40;
  // The arguments are the number of connections the peer accepts and the number of frames it sends
  // on each.
  PythonServer peer(kPythonPeer, std::to_string(kStreams) + " " + std::to_string(kFrames));
  ASSERT_TRUE(peer.ok());
  test_support::LogCapture log;
  auto tcp = MakeTcp(log, kStreams);
  // Connect opens 32 streams, and the peer accepts each one as one of its connections.
  ASSERT_TRUE(tcp->Connect(Loopback(peer.port()), kLongWaitMs));

  // The peer sends all its frames before it reads, so sending runs on a thread of its own while
  // the main thread receives. Otherwise both sides could block on full buffers.
  std::thread sender([&] {
    for (int seq = 0; seq < kFrames; ++seq) {
      // 64 channels on 32 streams put two channels on each peer connection, and the peer checks
      // order per connection and channel. The padding length is seq × 37 mod 500; seq 3, for
      // example, gives 111 bytes.
      for (int channel = 0; channel < 2 * kStreams; ++channel) {
        const std::string text = std::to_string(channel) + ":" + std::to_string(seq) + ":" +
                                 std::string(static_cast<std::size_t>(seq * 37 % 500), 'y');
        ASSERT_TRUE(SendText(*tcp, text, static_cast<std::size_t>(channel)));
      }
    }
  });
  // Per stream of ours, one peer connection, whose frames come in order.
  std::map<std::uint64_t, std::pair<std::string, int>> next;
  // The peer sends 40 frames on each of its 32 connections, 1280 in all. Each frame starts with
  // the peer's connection tag and a sequence number.
  for (int i = 0; i < kStreams * kFrames; ++i) {
    ReceiveResult received = tcp->Receive();
    // The message is streamed only when the assertion fails, so Error() is never read from a
    // successful result.
    ASSERT_TRUE(received) << received.Error().message;
    const std::string text = Text(received.Value().data);
    const std::size_t colon = text.find(':');
    const std::size_t second = text.find(':', colon + 1);
    const std::string connection = text.substr(0, colon);
    const int seq = std::stoi(text.substr(colon + 1, second - colon - 1));
    // The first frame seen on a stream records its tag with an expected sequence of 0. Later
    // frames must carry the same tag and the next number.
    auto [entry, fresh] = next.try_emplace(received.Value().stream, connection, 0);
    EXPECT_EQ(entry->second.first, connection);
    EXPECT_EQ(entry->second.second, seq);
    entry->second.second = seq + 1;
  }
  sender.join();
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kStreams));
  // Shutting down sending gives every peer connection end of stream. That lets the peer's read
  // loop finish and report 2 × 32 × 40 = 2560 frames.
  tcp->Shutdown(shunt::transport::kShutdownSend);
  EXPECT_EQ(peer.ReadLine(std::chrono::seconds(60)),
            "ok " + std::to_string(2 * kStreams * kFrames));
}

}  // namespace
}  // namespace legacy_test
