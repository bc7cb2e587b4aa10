/*
 * Checks the insecure datagram layer: a 4-byte header (big-endian sequence, then checksum) in
 * front of each payload, the checksum's two accepted forms, the hello, cookie, echo and
 * acknowledgement handshake, cookie expiry and address binding, sequence wrap, the replay window,
 * and how the cookie functions allocate. The helpers build frames by hand, so a test can feed a
 * layer valid, forged or malformed datagrams through Unprotect. It then inspects what the layer
 * queued in outgoing or delivered to received. InsecurePair wires a client and a server Session
 * from InsecureSessionFactory and moves datagrams between them with Pump, on a fake clock that the
 * tests advance.
 */
#include "net/datagram/insecure_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "datagram_test_util.h"
#include "net/datagram/openssl_setup.h"
#include "net/datagram/session.h"
#include "net/datagram/session_cookie.h"
#include "support/counting_allocator.h"
#include "support/fake_clock.h"

namespace shunt::datagram {
namespace {

using datagram_test::Bytes;
using datagram_test::Text;

constexpr std::uint64_t kId = 0x0000000100000002ull;  // 16-bit pieces 2, 0, 1, 0

// Prepends the 4-byte header, sequence then checksum, each big-endian; sequence 0x0102 becomes
// bytes 0x01 0x02 ahead of the checksum's two bytes. The checksum is taken as given, so tests can
// forge wrong ones.
DatagramBuffer Frame(std::uint16_t sequence, std::uint16_t checksum, std::string_view payload) {
  DatagramBuffer datagram = Bytes(payload);
  unsigned char* header = datagram.extend_front(4);
  header[0] = static_cast<unsigned char>(sequence >> 8);
  header[1] = static_cast<unsigned char>(sequence);
  header[2] = static_cast<unsigned char>(checksum >> 8);
  header[3] = static_cast<unsigned char>(checksum);
  return datagram;
}

// Builds the same frame, but with the written form of InsecureChecksum computed over this
// sequence, kId and the payload, so the layer's check passes.
DatagramBuffer ValidFrame(std::uint16_t sequence, std::string_view payload) {
  const DatagramBuffer bytes = Bytes(payload);
  return Frame(sequence, InsecureChecksum(sequence, kId, bytes.span()).written, payload);
}

// Reads the big-endian sequence back from the first two header bytes; the datagram needs at least
// 2 bytes.
std::uint16_t SequenceOf(const DatagramBuffer& datagram) {
  return static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
}

// A client and a server session talking through their lists, on a fake clock.
class InsecurePair : public testing::Test {
 protected:
  // Both sessions share kId and the insecure protocol, and the fourth argument marks the server.
  // MaxPayloadSize later reports 1187, which is 1191 less the 4-byte header.
  InsecurePair()
      : client_(nullptr, kId, kInsecureProtocol, false, false, 1191),
        server_(nullptr, kId, kInsecureProtocol, true, false, 1191) {
    // Each side's peer_address is the other's address; the server's cookie is bound to it, as
    // CookieIsBoundToTheAddressAndIdentifier shows.
    client_.peer_address = MakeTestAddress("10.0.0.2", 7777);
    server_.peer_address = MakeTestAddress("10.0.0.1", 5555);
    client_.impl = InsecureSessionFactory().CreateClient(client_, std::nullopt).Value();
    server_.impl = InsecureSessionFactory().CreateServer(server_).Value();
  }

  // Moves every queued datagram of from into to's layer; returns how many.
  static std::size_t Pump(Session& from, Session& to) {
    // Swapping the queue out empties from.outgoing before delivery, so each datagram is delivered
    // once and the count covers only what was queued before this call.
    DatagramList datagrams;
    datagrams.swap(from.outgoing);
    for (DatagramBuffer& datagram : datagrams) to.impl->Unprotect(datagram);
    return datagrams.size();
  }

  // Client Handshake() stays false until the acknowledgement arrives, and the server is verified
  // once the echoed cookie checks out. ASSERT in a void helper only returns from the helper, so a
  // failing caller keeps running after it.
  void Establish() {
    ASSERT_FALSE(client_.impl->Handshake().Value());
    ASSERT_EQ(Pump(client_, server_), 1u);  // hello
    ASSERT_EQ(server_.outgoing.size(), 1u);
    ASSERT_EQ(server_.outgoing[0].size(), 4u + kSessionCookieSize);
    ASSERT_EQ(Pump(server_, client_), 1u);  // cookie
    ASSERT_EQ(Pump(client_, server_), 1u);  // echo
    ASSERT_TRUE(server_.verified);
    ASSERT_TRUE(server_.impl->Handshake().Value());
    ASSERT_EQ(Pump(server_, client_), 1u);  // acknowledgement
    ASSERT_TRUE(client_.impl->Handshake().Value());
  }

  // Tests advance this clock to drive hello repetition and cookie expiry.
  FakeClock clock_;
  Session client_;
  Session server_;
};

// For sequence 1, kId and "abc" the checksum has two 16-bit forms: written 0x00CB, which
// ValidFrame puts on the wire, and word 0x62CB.
TEST(InsecureChecksum, MatchesTheWorkedExample) {
  const DatagramBuffer abc = Bytes("abc");
  const InsecureChecksums sums = InsecureChecksum(1, kId, abc.span());
  EXPECT_EQ(sums.written, 0x00CB);
  EXPECT_EQ(sums.word, 0x62CB);
}

TEST_F(InsecurePair, AcceptsBothChecksumFormsAndNothingElse) {
  Establish();
  struct Case {
    std::uint16_t sequence;
    std::uint16_t checksum;
    bool delivered;
  };
  // Each case uses a new sequence, so the replay window never rejects a case for reuse and only
  // the checksum decides. Sequence 1 carries exactly the written form of the worked example;
  // sequences 3 and 4 carry checksums that must be dropped.
  const Case cases[] = {
      {1, 0x00CB, true}, {2, 0x62CC, true}, {3, 0x00CC, false}, {4, 0x62CF, false}};
  for (const Case& c : cases) {
    DatagramBuffer datagram = Frame(c.sequence, c.checksum, "abc");
    client_.impl->Unprotect(datagram);
    EXPECT_EQ(client_.received.size(), c.delivered ? 1u : 0u) << c.sequence;
    // Cleared each round so the size check counts only this case's delivery.
    client_.received.clear();
  }
}

TEST_F(InsecurePair, CookieExchangeEstablishesBothSides) {
  Establish();
  EXPECT_TRUE(server_.verified);
  DatagramBuffer payload = Bytes("hello");
  client_.impl->Protect(payload);
  ASSERT_EQ(Pump(client_, server_), 1u);
  ASSERT_EQ(server_.received.size(), 1u);
  EXPECT_EQ(Text(server_.received[0]), "hello");
  // 1191 less the 4-byte header.
  EXPECT_EQ(client_.impl->MaxPayloadSize(), 1187u);
}

// The hello is queued on the first call and repeated only after 500 ms: at 499 ms nothing is
// added, and at 500 ms a second copy appears, a bare header under sequence 0.
TEST_F(InsecurePair, ClientRepeatsItsHelloAtMostEvery500Ms) {
  EXPECT_FALSE(client_.impl->Handshake().Value());
  EXPECT_EQ(client_.outgoing.size(), 1u);
  clock_.AdvanceMs(499);
  EXPECT_FALSE(client_.impl->Handshake().Value());
  EXPECT_EQ(client_.outgoing.size(), 1u);
  clock_.AdvanceMs(1);
  EXPECT_FALSE(client_.impl->Handshake().Value());
  EXPECT_EQ(client_.outgoing.size(), 2u);
  EXPECT_EQ(Text(client_.outgoing[1]).size(), 4u);
  EXPECT_EQ(SequenceOf(client_.outgoing[1]), 0);
}

TEST_F(InsecurePair, DataStandsInForALostAcknowledgement) {
  ASSERT_FALSE(client_.impl->Handshake().Value());
  Pump(client_, server_);
  Pump(server_, client_);
  Pump(client_, server_);
  // Dropping the server's queue here discards the acknowledgement after the server has already
  // verified the echo.
  server_.outgoing.clear();  // the acknowledgement is lost
  DatagramBuffer payload = Bytes("x");
  // The server's first data datagram reaches the client before any acknowledgement. The client
  // takes it as proof of establishment and also delivers its payload.
  server_.impl->Protect(payload);
  Pump(server_, client_);
  EXPECT_TRUE(client_.impl->Handshake().Value());
  EXPECT_EQ(client_.received.size(), 1u);
  // A later hello is answered with another acknowledgement.
  DatagramBuffer hello = ValidFrame(0, "");
  server_.impl->Unprotect(hello);
  EXPECT_EQ(server_.outgoing.size(), 1u);
}

TEST_F(InsecurePair, DropsWhatTheTableDoesNotAllow) {
  struct Case {
    const char* name;
    bool to_server;
    DatagramBuffer datagram;
  };
  // Each case must leave its target silent: nothing queued, nothing delivered, DatagramAccepted
  // false. Three bytes is shorter than the header, and sequence 5 is data sent before the server
  // is established. The 15-, 16- and 5-byte payloads under sequence 0 are handshake datagrams that
  // the receiving side refuses.
  Case cases[] = {
      {"three bytes", true, Bytes("abc")},
      {"bad checksum", true, Frame(0, 1, "")},
      {"15-byte handshake at a server", true, ValidFrame(0, std::string(15, 'c'))},
      {"wrong cookie", true, ValidFrame(0, std::string(16, 'c'))},
      {"data at an unestablished server", true, ValidFrame(5, "data")},
      {"5-byte handshake at a client", false, ValidFrame(0, "12345")},
  };
  for (Case& c : cases) {
    Session& target = c.to_server ? server_ : client_;
    target.impl->Unprotect(c.datagram);
    EXPECT_TRUE(target.outgoing.empty()) << c.name;
    EXPECT_TRUE(target.received.empty()) << c.name;
    EXPECT_FALSE(target.impl->DatagramAccepted()) << c.name;
  }
  // None of the rejected datagrams advanced either handshake.
  EXPECT_FALSE(server_.verified);
  EXPECT_FALSE(server_.impl->Handshake().Value());
  EXPECT_FALSE(client_.impl->Handshake().Value());
}

TEST_F(InsecurePair, EstablishedClientDropsHandshakeDatagrams) {
  Establish();
  // A sequence-0 datagram with a 16-byte, cookie-shaped payload gets no echo once the client is
  // established.
  DatagramBuffer cookie = ValidFrame(0, std::string(16, 'c'));
  client_.impl->Unprotect(cookie);
  EXPECT_TRUE(client_.outgoing.empty());
}

TEST_F(InsecurePair, AFourByteHandshakeDatagramIsAnAcknowledgement) {
  // Even at a fresh client that never sent a hello, a header-only sequence-0 datagram completes
  // the handshake.
  DatagramBuffer ack = ValidFrame(0, "");
  ASSERT_EQ(ack.size(), 4u);
  client_.impl->Unprotect(ack);
  EXPECT_TRUE(client_.impl->Handshake().Value());
}

TEST_F(InsecurePair, SequenceNumbersWrapPastZero) {
  Establish();
  std::uint16_t last = 0;
  // Sequence numbers skip 0, which leaves 65535 values. The 65536th send therefore lands back on
  // the first value, which the final check shows is 1.
  for (int i = 0; i < 65536; ++i) {
    DatagramBuffer payload;
    client_.impl->Protect(payload);
    last = SequenceOf(client_.outgoing.back());
    ASSERT_NE(last, 0);
    client_.outgoing.clear();
  }
  EXPECT_EQ(last, 1);
}

TEST_F(InsecurePair, CookiesExpireAfterTwentySeconds) {
  struct Case {
    std::uint64_t age_ms;
    bool verifies;
  };
  // Each case builds a fresh server, so its cookie is issued at the current fake time. clock_
  // keeps running across cases, so the second cookie is made at 15000 ms and is 21000 ms old when
  // echoed.
  for (const Case c : {Case{15000, true}, Case{21000, false}}) {
    Session server(nullptr, kId, kInsecureProtocol, true, false, 1191);
    server.peer_address = server_.peer_address;
    server.impl = InsecureSessionFactory().CreateServer(server).Value();
    DatagramBuffer hello = ValidFrame(0, "");
    server.impl->Unprotect(hello);
    ASSERT_EQ(server.outgoing.size(), 1u);
    // The cookie is the server's reply without its 4-byte header.
    const std::string cookie = Text(server.outgoing[0]).substr(4);
    clock_.AdvanceMs(c.age_ms);
    DatagramBuffer echo = ValidFrame(0, cookie);
    server.impl->Unprotect(echo);
    EXPECT_EQ(server.verified != 0, c.verifies) << c.age_ms;
  }
}

TEST_F(InsecurePair, CookieIsBoundToTheAddressAndIdentifier) {
  DatagramBuffer hello = ValidFrame(0, "");
  server_.impl->Unprotect(hello);
  const std::string cookie = Text(server_.outgoing[0]).substr(4);
  // Only the port changes, 5555 to 5556, between issuing and echoing the cookie, and that alone
  // stops verification.
  server_.peer_address = MakeTestAddress("10.0.0.1", 5556);
  DatagramBuffer echo = ValidFrame(0, cookie);
  server_.impl->Unprotect(echo);
  EXPECT_FALSE(server_.verified);
}

TEST(ReplayWindow, DeliversEachNumberOnceWithinTheWindow) {
  // After 300 the base is 45, so the window spans the 256 numbers 45 through 300. 44 falls behind
  // it, while 45 is inside and not yet seen.
  ReplayWindow window;
  EXPECT_TRUE(window.Accept(1));
  EXPECT_TRUE(window.Accept(2));
  EXPECT_FALSE(window.Accept(2));
  EXPECT_TRUE(window.Accept(300));
  EXPECT_EQ(window.base(), 45);
  EXPECT_FALSE(window.Accept(44));
  EXPECT_TRUE(window.Accept(45));
  EXPECT_FALSE(window.Accept(45));
}

// Taking 510 after 255 moves the base to 510 minus 255, which is 255, so 255 stays inside and
// marked. Taking 511 moves the base to 256, so 255 falls out, and 256, never seen, is accepted.
TEST(ReplayWindow, AJumpOf511ClearsEverythingAndOf510KeepsTheTopBit) {
  {
    ReplayWindow window;
    ASSERT_TRUE(window.Accept(255));
    ASSERT_TRUE(window.Accept(510));
    EXPECT_EQ(window.base(), 255);
    EXPECT_FALSE(window.Accept(255));  // still inside and seen
  }
  {
    ReplayWindow window;
    ASSERT_TRUE(window.Accept(255));
    ASSERT_TRUE(window.Accept(511));
    EXPECT_EQ(window.base(), 256);
    EXPECT_FALSE(window.Accept(255));  // behind the window now
    EXPECT_TRUE(window.Accept(256));   // its old bit was cleared
  }
}

// From a fresh window 32768 is refused while 32767 is taken. The second window climbs from 400 in
// steps of 200, each within the 256-wide window, up to 65400. Then 65535 is 135 ahead, 1 is 2
// ahead across the wrap, and a repeat of 1 is refused.
TEST(ReplayWindow, RejectsNumbersFarAheadAndWrapsAround) {
  ReplayWindow window;
  EXPECT_FALSE(window.Accept(32768));
  EXPECT_TRUE(window.Accept(32767));
  ReplayWindow wrapping;
  ASSERT_TRUE(wrapping.Accept(400));
  for (std::uint32_t s = 600; s <= 65535; s += 200)
    ASSERT_TRUE(wrapping.Accept(static_cast<std::uint16_t>(s)));
  EXPECT_TRUE(wrapping.Accept(65535));
  EXPECT_TRUE(wrapping.Accept(1));
  EXPECT_FALSE(wrapping.Accept(1));
}

// A cookie verifies only for the address and session it was made for, and
// each computation returns every block it took: nothing of OpenSSL's stays
// allocated on the library's behalf between two handshakes.
TEST(SessionCookie, VerifiesForItsOwnPeerOnlyAndKeepsNothingAllocated) {
  unsigned char cookie[kSessionCookieSize];
  GenerateSessionCookie("127.0.0.1:4000", kId, cookie);  // OpenSSL's tables fill here
  {
    // Counts only the calls inside this scope, and live_blocks must return to 0 after generating
    // and verifying. The check that allocations is non-zero when OpenSSL uses the library
    // allocator shows the counter really saw that traffic, so a zero live count means something.
    CountingAllocator allocations;
    GenerateSessionCookie("127.0.0.1:4000", kId, cookie);
    EXPECT_TRUE(VerifySessionCookie("127.0.0.1:4000", kId, cookie));
    // Changing only the port, or only the identifier to kId + 1, makes the same cookie fail.
    EXPECT_FALSE(VerifySessionCookie("127.0.0.1:4001", kId, cookie));
    EXPECT_FALSE(VerifySessionCookie("127.0.0.1:4000", kId + 1, cookie));
    if (OpenSslUsesLibraryAllocator()) {
      EXPECT_GT(allocations.allocations(), 0u);
    }
    EXPECT_EQ(allocations.live_blocks(), 0u);
  }
}

}  // namespace
}  // namespace shunt::datagram
