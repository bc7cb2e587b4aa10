// Streams used from several threads: concurrent senders and a shutdown that
// ends a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/core/loopback.h"
#include "net/datagram/datagram_test_util.h"
#include "net/modular/connection/tcp_stream.h"
#include "net/modular/connection/tls_pair.h"

namespace shunt::connection {
namespace {

using loopback::AddressFamily;

ByteSpan Bytes(const std::string& text) {
  return ByteSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Each of two senders sent per_thread copies of its payload: every frame is
// one of the two payloads, whole, and each payload arrived per_thread times.
void ExpectWholeFrames(const std::vector<std::string>& frames, const std::string& a,
                       const std::string& b, int per_thread) {
  ASSERT_EQ(frames.size(), 2u * per_thread);
  int as = 0;
  for (const std::string& frame : frames) {
    ASSERT_TRUE(frame == a || frame == b);
    as += frame == a;
  }
  EXPECT_EQ(as, per_thread);
}

// Polls the set (which writes what its streams queued) while the peer reads
// and decodes, until `count` frames have come; the frames' payloads.
std::vector<std::string> PollAndRead(TcpStreamSet& set, netcore::TcpSocket& peer,
                                     std::size_t count, InternalMetrics& metrics) {
  ByteBuffer incoming;
  std::vector<std::string> frames;
  std::vector<std::uint8_t> chunk(65536);
  (void)peer.SetBlockingMode(netcore::BlockingMode::NonBlocking);
  const std::uint64_t end = SteadyNowMs() + 240000;  // only stops a hung test
  while (frames.size() < count && SteadyNowMs() < end) {
    (void)set.Poll(1);
    auto got = peer.Receive(chunk);
    if (!got) continue;
    incoming.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.Value()));
    const auto delivered = DeliverFrames(incoming, kUnlimitedMessageSize, metrics,
                                         [&](ByteSpan payload) {
                                           frames.emplace_back(payload.begin(), payload.end());
                                         });
    EXPECT_TRUE(delivered);
    if (!delivered) break;
  }
  return frames;
}

TEST(TcpStreamThreads, ConcurrentSendersNeverInterleaveFrames) {
  InternalMetrics metrics;
  loopback::TcpPair pair = loopback::ConnectedPair(AddressFamily::IPv4);
  TcpStreamSet set;
  TcpStream* stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.client), metrics));
  constexpr int kPerThread = 300;
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  std::atomic<bool> go{false};
  auto sender = [&](const std::string& payload) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) QueueMessage(*stream, Bytes(payload));
  };
  std::thread first(sender, std::cref(a));
  std::thread second(sender, std::cref(b));
  go = true;

  // The peer reads and decodes while the polling thread writes.
  const std::vector<std::string> frames = PollAndRead(set, pair.server, 2 * kPerThread, metrics);
  first.join();
  second.join();
  ExpectWholeFrames(frames, a, b, kPerThread);
  EXPECT_FALSE(stream->Failed());
}

// Senders that write their frames after leaving a lock (DeferredFrameWrite)
// still never interleave, beside one that writes at once; a stream destroyed
// while a sender holds a taken frame waits for it to leave.
TEST(TcpStreamThreads, DeferredWritesKeepFramesWholeAndOutliveNoStream) {
  InternalMetrics metrics;
  loopback::TcpPair pair = loopback::ConnectedPair(AddressFamily::IPv4);
  TcpStreamSet set;
  TcpStream* stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.client), metrics));
  constexpr int kPerThread = 300;
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  std::atomic<bool> go{false};
  std::thread first([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      DeferredFrameWrite deferred(Bytes(a));
      const unsigned char header = 0x40;
      const ByteSpan parts[] = {ByteSpan(&header, 1), Bytes(a).subspan(1)};
      QueueMessageParts(*stream, parts);
    }
  });
  std::thread second([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) QueueMessage(*stream, Bytes(b));
  });
  go = true;
  const std::vector<std::string> frames = PollAndRead(set, pair.server, 2 * kPerThread, metrics);
  first.join();
  second.join();
  std::string a_sent = a;
  a_sent[0] = 0x40;
  ExpectWholeFrames(frames, a_sent, b, kPerThread);

  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  std::thread sender([&] {
    DeferredFrameWrite deferred(Bytes(a));
    QueueMessage(*stream, Bytes(a));
    taken = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!taken.load()) std::this_thread::yield();
  TcpStreamPtr owned = set.Remove(stream);
  std::thread destroyer([&] { owned.reset(); });
  release = true;
  sender.join();
  destroyer.join();
  (void)pair.server.SetBlockingMode(netcore::BlockingMode::Blocking);
  EXPECT_EQ(loopback::ReceiveUpTo(pair.server, 3002), std::string("\xb8\x17") + a);
}

// A batch holds back only its own thread's frames: a sender elsewhere
// writes at once while the batch is open.
TEST(TcpStreamThreads, OtherThreadsWriteAtOnceDuringABatch) {
  InternalMetrics metrics;
  loopback::TcpPair pair = loopback::ConnectedPair(AddressFamily::IPv4);
  TcpStreamSet set;
  TcpStream* stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.client), metrics));
  TcpStreamSet::WriteBatch batch(set);
  std::thread([&] { QueueMessage(*stream, Bytes("other")); }).join();
  EXPECT_EQ(loopback::ReceiveUpTo(pair.server, 6), "\x05other");
}

TEST(TcpStreamThreads, ConcurrentTlsSendersProduceWholeRecords) {
  InternalMetrics metrics;
  const auto& certs = datagram_test::Certificates();
  tls_test::TlsPair pair(metrics, certs.server_cert, certs.server_cert, certs.server_key);
  ASSERT_TRUE(pair.Handshake());
  constexpr int kPerThread = 200;
  const std::string a(3000, 'a');
  const std::string b(20000, 'b');
  std::atomic<bool> go{false};
  auto sender = [&](const std::string& text) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      ByteBuffer payload(text.begin(), text.end());
      TlsSend(pair.client, payload);
    }
  };
  std::thread first(sender, std::cref(a));
  std::thread second(sender, std::cref(b));
  go = true;

  std::vector<std::string> frames;
  const std::uint64_t end = SteadyNowMs() + 240000;  // only stops a hung test
  while (frames.size() < 2 * kPerThread && SteadyNowMs() < end) {
    (void)pair.set.Poll(1);
    TlsReceived received =
        TlsReceive(pair.server, kUnlimitedMessageSize, metrics,
                   [&](ByteBuffer& p) { frames.emplace_back(p.begin(), p.end()); });
    ASSERT_TRUE(received.decrypted);
    ASSERT_TRUE(received.delivered);
  }
  first.join();
  second.join();
  ExpectWholeFrames(frames, a, b, kPerThread);
}

TEST(TcpStreamThreads, ShutdownFromAnotherThreadEndsThePollAndFailsTheStream) {
  InternalMetrics metrics;
  loopback::TcpPair pair = loopback::ConnectedPair(AddressFamily::IPv4);
  TcpStreamSet set;
  TcpStream* stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.client), metrics));
  stream->SetReading(true);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)stream->Socket().Shutdown(netcore::ShutdownType::Both);
  });
  const std::uint64_t start = SteadyNowMs();
  TransportResult polled = set.Poll(5000);
  closer.join();
  EXPECT_LT(SteadyNowMs() - start, 4000u);
  EXPECT_TRUE(polled);
  EXPECT_TRUE(stream->Failed());
  EXPECT_EQ(stream->Readiness() & TcpStream::kError, TcpStream::kError);
}

}  // namespace
}  // namespace shunt::connection
