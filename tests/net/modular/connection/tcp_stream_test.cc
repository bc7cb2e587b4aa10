/*
 * Tests TcpStream and TcpStreamSet over real loopback connections. StreamPair places a stream,
 * with reading on, in a set over one end of a connected pair and keeps the other end as a plain
 * peer socket. The tests drive the set with Poll and read or write the peer directly. They cover
 * reading into Incoming, recording the first failure, framing with queued, batched and deferred
 * writes under partial sends, removal from the set, the open-stream and egress metrics, and the
 * text helpers for ids, kinds, errors and address lists.
 */
#include "net/modular/connection/tcp_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/core/loopback.h"

namespace shunt::connection {
namespace {

using loopback::AddressFamily;
using loopback::ReceiveUpTo;
using netcore::TcpSocket;

// S copies a string_view into a std::string so that results compare and print as text; Text does
// the same for a byte span.
std::string S(std::string_view text) { return std::string(text); }
std::string Text(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }
// A view of the string's own bytes, not a copy, so it is only valid while that string lives.
ByteSpan Bytes(const std::string& text) {
  return ByteSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A stream in a set over one end of a loopback pair; the other end is the
// test's blocking peer socket.
struct StreamPair {
  // The set owns the stream and Add returns a raw pointer to it; that pointer stays usable only
  // while the stream is in the set or held by whoever Remove hands it to.
  explicit StreamPair(InternalMetrics& metrics, AddressFamily family = AddressFamily::IPv4) {
    loopback::TcpPair pair = loopback::ConnectedPair(family);
    peer = std::move(pair.server);
    stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.client), metrics));
    stream->SetReading(true);
  }

  // Polls until pred holds or two seconds pass.
  template <class Pred>
  bool PollUntil(Pred pred) {
    // Each round polls for at most 1 ms, so the predicate is checked about every millisecond until
    // the two-second deadline.
    const std::uint64_t end = SteadyNowMs() + 2000;
    while (!pred()) {
      if (SteadyNowMs() >= end) return false;
      (void)set.Poll(1);
    }
    return true;
  }

  TcpStreamSet set;
  TcpStream* stream;
  TcpSocket peer;
};

TEST(TcpStream, PeerCloseFailsTheStreamWithRemoteShutdown) {
  InternalMetrics metrics;
  StreamPair pair(metrics);
  ASSERT_TRUE(pair.peer.SendFully(loopback::Bytes("tail")));
  // Closing the peer right after "tail" means the stream must read the bytes first and only then
  // see the close.
  pair.peer = TcpSocket();
  ASSERT_TRUE(pair.PollUntil([&] { return pair.stream->Failed(); }));
  EXPECT_EQ(pair.stream->Error().Error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(S(pair.stream->Error().Error().message), "connection closed by remote peer");
  // Bytes read before the close stay in Incoming after the stream has failed.
  EXPECT_EQ(Text(pair.stream->Incoming().span()), "tail");
  EXPECT_EQ(pair.stream->Readiness() & TcpStream::kError, TcpStream::kError);
}

// A read that fills the free room (16384 bytes at least) reads again; a
// socket that then has nothing more is drained, not failed.
TEST(TcpStream, ReadsDrainTheSocketInSteps) {
  InternalMetrics metrics;
  // 16383, 16384 and 16385 sit just below, at and just above one full read, and 3 * 16384 needs
  // several full reads in a row.
  for (std::size_t size : {std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                           std::size_t{3 * 16384}}) {
    StreamPair pair(metrics);
    const std::string bytes(size, 'r');
    ASSERT_TRUE(pair.peer.SendFully(Bytes(bytes)));
    ASSERT_TRUE(pair.PollUntil([&] { return pair.stream->Incoming().size() == size; })) << size;
    (void)pair.set.Poll(0);
    // The extra Poll(0) after all bytes have arrived finds an empty socket, which must not count
    // as a failure.
    EXPECT_FALSE(pair.stream->Failed()) << size << ": " << pair.stream->Error().Error().message;
  }
}

// Whole payloads, and payloads given as parts (split at a different place
// each time, with an empty part among them), so that the socket's partial
// writes cut the parts anywhere: the peer reads the same frames.
TEST(TcpStream, QueuedMessagesReachAPeerThatReadsLate) {
  for (const bool as_parts : {false, true}) {
    InternalMetrics metrics;
    StreamPair pair(metrics);
    (void)pair.stream->Socket().SetSendBufferSize(8192);
    std::string expected;
    std::string payload(1000, 'm');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const ByteSpan bytes = Bytes(payload);
    ByteBuffer frame;
    // The frame is built once and appended 4000 times to expected, since every queued message has
    // the same payload.
    ASSERT_TRUE(WriteDataFrame(frame, bytes));
    for (std::size_t i = 0; i < 4000; ++i) {
      if (as_parts) {
        // cut runs from 1 to 998. For i = 0 the parts are 1 byte, empty, empty and 999 bytes; for
        // i = 997 they are 1, 997, empty and 2 bytes. The split point therefore moves on every
        // message.
        const std::size_t cut = 1 + i % 998;
        const ByteSpan parts[] = {bytes.first(1), bytes.subspan(1, cut - 1), {},
                                  bytes.subspan(cut)};
        QueueMessageParts(*pair.stream, parts);
      } else {
        QueueMessage(*pair.stream, bytes);
      }
      expected.append(Text(frame.span()));
    }
    // All 4000 messages are queued before the peer reads anything, so queuing alone must not fail
    // the stream.
    EXPECT_FALSE(pair.stream->Failed()) << pair.stream->Error().Error().message;

    std::string received;
    std::vector<std::uint8_t> chunk(65536);
    (void)pair.peer.SetBlockingMode(netcore::BlockingMode::NonBlocking);
    const std::uint64_t end = SteadyNowMs() + 30000;
    // Each round polls the set so that the stream writes more, then takes whatever the
    // non-blocking peer has, with a 30-second limit.
    while (received.size() < expected.size() && SteadyNowMs() < end) {
      (void)pair.set.Poll(1);
      auto got = pair.peer.Receive(chunk);
      if (got) {
        received.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.Value()));
      }
    }
    EXPECT_FALSE(pair.stream->Failed()) << as_parts;
    EXPECT_TRUE(received == expected) << as_parts;
    EXPECT_EQ(TcpEgressMessages(metrics).counter->value(), 4000u) << as_parts;
    // Egress bytes count whole frames, length prefixes included, because expected is built from
    // frames.
    EXPECT_EQ(TcpEgressBytes(metrics).counter->value(), expected.size()) << as_parts;
  }
}

// Frames the polling thread queues inside its batch wait for the batch's
// end, or a flush, and leave together, in order; a stream removed from the
// set during the batch sends them first.
TEST(TcpStreamSet, FramesQueuedInABatchLeaveWhenItEndsOrFlushes) {
  InternalMetrics metrics;
  // Each frame is a one-byte length followed by its text: 3 for "one" and "two", 5 for "three".
  const std::string expected = S("\x03one\x03two\x05three");
  for (const char* how : {"end", "remove", "flush"}) {
    StreamPair pair(metrics);
    // removed is declared outside the batch so that a stream taken from the set stays alive past
    // the batch and for the SetWriting check at the end.
    TcpStreamPtr removed;
    {
      TcpStreamSet::WriteBatch batch(pair.set);
      for (const char* text : {"one", "two", "three"}) QueueMessage(*pair.stream, Bytes(text));
      (void)pair.peer.SetBlockingMode(netcore::BlockingMode::NonBlocking);
      std::vector<std::uint8_t> chunk(64);
      EXPECT_FALSE(pair.peer.Receive(chunk)) << how;  // nothing has left yet
      if (S(how) == "remove") {
        removed = pair.set.Remove(pair.stream);
        ASSERT_TRUE(removed);
      }
      if (S(how) == "flush") {
        // Flush sends what has been queued so far but keeps the batch open, so "more" is held
        // until the scope ends.
        batch.Flush();
        EXPECT_EQ(ReceiveUpTo(pair.peer, expected.size()), expected);
        QueueMessage(*pair.stream, Bytes("more"));
        EXPECT_FALSE(pair.peer.Receive(chunk)) << "a flushed batch goes on batching";
      }
    }
    if (S(how) == "flush") {
      EXPECT_EQ(ReceiveUpTo(pair.peer, 5), S("\x04more"));
    } else {
      EXPECT_EQ(ReceiveUpTo(pair.peer, expected.size()), expected) << how;
    }
    // Once everything has left, SetWriting(false) returns false in every case, including for the
    // removed stream.
    EXPECT_FALSE(pair.stream->SetWriting(false)) << how;
  }
}

// A sender's deferral holds back the first frame it would write at once:
// the headers are copied (the caller may reuse them), the message is kept by
// reference, and the frame leaves when the deferral finishes. A second frame
// sends the taken one first; a header that is not the message's and too long
// to copy leaves at once.
TEST(TcpStream, DeferredWriteSendsTheTakenFrameWhenItFinishes) {
  InternalMetrics metrics;
  StreamPair pair(metrics);
  (void)pair.peer.SetBlockingMode(netcore::BlockingMode::NonBlocking);
  std::vector<std::uint8_t> chunk(256);
  const std::string message(100, 'm');
  {
    DeferredFrameWrite deferred(Bytes(message));
    // The message is 100 bytes and its four header bytes make 104 = 0x68, the one-byte length that
    // comes before them on the wire.
    unsigned char header[4] = {0x80, 1, 2, 3};
    const ByteSpan parts[] = {ByteSpan(header, 1), ByteSpan(header + 1, 3), {}, Bytes(message)};
    QueueMessageParts(*pair.stream, parts);
    // The header is overwritten before Finish, yet the peer still gets 80 01 02 03, which shows
    // the header bytes were copied when the frame was queued.
    header[0] = header[1] = 0;
    EXPECT_FALSE(pair.peer.Receive(chunk)) << "nothing has left yet";
    deferred.Finish();
    EXPECT_EQ(ReceiveUpTo(pair.peer, 105), S("\x68\x80\x01\x02\x03") + message);

    QueueMessage(*pair.stream, Bytes(message).first(10));
    QueueMessage(*pair.stream, Bytes("second"));
    // After both frames are queued, only the 10-byte one (length 0x0a) has arrived; "second"
    // arrives only once the deferral's scope has ended.
    EXPECT_EQ(ReceiveUpTo(pair.peer, 11), S("\x0a") + message.substr(0, 10));
    EXPECT_FALSE(pair.peer.Receive(chunk)) << "the second frame waits in its turn";
  }
  EXPECT_EQ(ReceiveUpTo(pair.peer, 7), S("\x06second"));
  {
    DeferredFrameWrite deferred(Bytes(message));
    const std::string other(40, 'o');
    const ByteSpan parts[] = {Bytes(other), Bytes(message)};
    QueueMessageParts(*pair.stream, parts);
    // A 40-byte header that is not the message goes out at once with the message. 140 bytes give
    // 140 & 0x7F = 12, plus the continuation bit, as 0x8c, then 140 >> 7 = 1 as 0x01.
    EXPECT_EQ(ReceiveUpTo(pair.peer, 142), S("\x8c\x01") + other + message);
  }
  EXPECT_EQ(TcpEgressMessages(metrics).counter->value(), 4u);
  // Four frames in total: 105 + 11 + 7 + 142 = 265 bytes.
  EXPECT_EQ(TcpEgressBytes(metrics).counter->value(), 105u + 11u + 7u + 142u);
}

TEST(TcpStream, FirstFailureWins) {
  InternalMetrics metrics;
  StreamPair pair(metrics);
  pair.stream->Fail(TransportError(ErrorCode::TIMEOUT, "first"));
  // The second Fail is ignored, and the stream keeps the first failure's code and text.
  pair.stream->Fail(TransportError(ErrorCode::TRANSPORT, "second"));
  EXPECT_EQ(pair.stream->Error().Error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(S(pair.stream->Error().Error().message), "first");
}

TEST(TcpStreamSet, EmptySetSleepsForTheTimeoutAndReportsTimeout) {
  TcpStreamSet set;
  const std::uint64_t start = SteadyNowMs();
  TransportResult polled = set.Poll(20);
  // Poll on an empty set still waits out its timeout; 19 rather than 20 leaves room for
  // millisecond rounding.
  EXPECT_GE(SteadyNowMs() - start, 19u);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.Error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(S(polled.Error().message), "unknown");
}

TEST(TcpStreamSet, RemovedStreamsAreNoLongerPolledAndCountAsClosedWhenDestroyed) {
  InternalMetrics metrics;
  StreamPair pair(metrics);
  EXPECT_EQ(TcpOpenStreams(metrics).value(), 1u);
  TcpStreamPtr owned = pair.set.Remove(pair.stream);
  ASSERT_TRUE(owned);
  // After Remove, the stream reports no owning set, and a second Remove of the same pointer
  // returns nothing.
  EXPECT_EQ(owned->Set(), nullptr);
  EXPECT_FALSE(pair.set.Remove(pair.stream));
  ASSERT_TRUE(pair.peer.SendFully(loopback::Bytes("x")));
  // The set is now empty, so the byte sent to the removed stream is neither polled nor read into
  // Incoming.
  EXPECT_FALSE(pair.set.Poll(10));
  EXPECT_TRUE(owned->Incoming().empty());
  // The open-streams gauge drops when the removed stream is destroyed, not when it is removed.
  owned.reset();
  EXPECT_EQ(TcpOpenStreams(metrics).value(), 0u);
}

TEST(TcpStreamTexts, IdentifiersKindsAndErrors) {
  // Ids are printed as 16 zero-padded lowercase hex digits; 1234 is 0x4d2.
  EXPECT_EQ(S(FormatConnectionId(1234)), "00000000000004d2");
  EXPECT_EQ(S(FormatConnectionId(0)), "0000000000000000");
  EXPECT_EQ(S(FormatConnectionId(~std::uint64_t{0})), "ffffffffffffffff");
  struct Kind {
    std::uint8_t layer, level;
    const char* text;
  };
  // Levels 0 and 1 are both described as singleplex, and a layer of 7 is shown as unknown while
  // the level is still shown.
  for (const Kind& k : {Kind{0, 0, "singleplex insecure"}, Kind{1, 1, "singleplex TLS"},
                        Kind{1, 4, "4-multiplexed TLS"}, Kind{0, 255, "255-multiplexed insecure"},
                        Kind{7, 2, "2-multiplexed [unknown security layer]"}}) {
    EXPECT_EQ(S(DescribeConnectionKind(k.layer, k.level)), k.text);
  }
  const TransportError timeout(ErrorCode::TIMEOUT, "timed out during TLS handshake");
  EXPECT_EQ(S(DescribeError(timeout)), "TIMEOUT: timed out during TLS handshake");
  EXPECT_EQ(S(WithError("TCP socket poll failed", &timeout)),
            "TCP socket poll failed: TIMEOUT: timed out during TLS handshake");
  // With no error passed, the text is returned without a suffix.
  EXPECT_EQ(S(WithError("TCP socket poll failed", nullptr)), "TCP socket poll failed");
}

class TcpStreamAddresses : public testing::TestWithParam<AddressFamily> {};

TEST_P(TcpStreamAddresses, ListsShareTheHostOrSpellEachAddress) {
  SKIP_WITHOUT_FAMILY(GetParam());
  InternalMetrics metrics;
  StreamPair first(metrics, GetParam());
  StreamPair second(metrics, GetParam());
  TcpStream* both[] = {first.stream, second.stream};
  const auto a = first.stream->Socket().PeerAddress().Value();
  const auto b = second.stream->Socket().PeerAddress().Value();

  EXPECT_EQ(S(DescribeStreamAddresses({}, false)), "<none>");
  EXPECT_EQ(S(DescribeStreamAddresses(std::span(both, 1), false)), S(a.ToString()));
  // Two streams to the same host share one host, followed by their ports in braces, in the order
  // they are given.
  EXPECT_EQ(S(DescribeStreamAddresses(both, false)),
            std::string(a.HostToString()) + ":{" + std::to_string(a.Port()) + "," +
                std::to_string(b.Port()) + "}");
  EXPECT_EQ(S(WithPeer(*first.stream, "text")), std::string(a.ToString()) + ": text");
}

INSTANTIATE_TEST_SUITE_P(Families, TcpStreamAddresses, testing::ValuesIn(loopback::Families()),
                         loopback::FamilyName);

TEST(TcpStreamAddresses, DifferentHostsAreSpelledInFull) {
  InternalMetrics metrics;
  StreamPair local(metrics);
  // A listener on 127.0.0.2 gives a second peer host on the loopback net.
  auto listener = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  auto other_host = loopback::LoopbackAddress(AddressFamily::IPv4, 0);
  reinterpret_cast<sockaddr_in*>(other_host.MutableSockAddr())->sin_addr.s_addr = htonl(0x7F000002);
  if (!listener.Bind(other_host) || !listener.Listen(0)) GTEST_SKIP() << "no 127.0.0.2";
  auto client = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
  ASSERT_TRUE(client.Connect(listener.LocalAddress().Value(), 2000));
  // This stream is built directly and belongs to no set; it only supplies a peer address on a
  // different host.
  TcpStream remote(std::move(client), metrics);
  TcpStream* both[] = {local.stream, &remote};
  // With different hosts, each address is written out in full inside the braces.
  EXPECT_EQ(S(DescribeStreamAddresses(both, false)),
            "{" + std::string(local.stream->Socket().PeerAddress().Value().ToString()) + "," +
                std::string(listener.LocalAddress().Value().ToString()) + "}");
}

}  // namespace
}  // namespace shunt::connection
