/*
 * Tests a registry that files datagram sessions by peer address, gives each session the shortest
 * identifier width that tells it apart from the other sessions at its address, and routes incoming
 * datagrams by truncated identifiers. The fixture connects a pipe-backed datagram layer to the
 * registry. Add registers sessions through UpdateSession, and Route feeds in one datagram and
 * reads back whatever the registry sent to its sender. Width tests compare the registry with
 * DefinedWidths, an independent statement of the rule, after registrations, moves and removals;
 * routing tests check lookups, reset replies, counters and log lines.
 */
#include "net/datagram/session_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "datagram_test_util.h"

namespace shunt::datagram {
namespace {

using datagram_test::Counter;
using datagram_test::PipeDatagramLayer;

class RegistryTest : public testing::Test {
 protected:
  // Members are built in declaration order, so pipe_ exists before layer_ wraps it, and layer_,
  // log_ and metrics_ exist before registry_ takes them.
  RegistryTest()
      : layer_(pipe_, MakeTestAddress("10.0.0.1", 4000)),
        registry_(layer_, log_.logger(), metrics_),
        peer_(MakeTestAddress("10.0.0.2", 5000)) {}

  Session& Add(std::uint64_t id, const netcore::Address& address) {
    // Sessions live on the heap under sessions_, so the returned reference stays valid as the
    // vector grows and after the registry unregisters the session.
    sessions_.push_back(
        std::make_unique<Session>(nullptr, id, kInsecureProtocol, false, false, 1191));
    Session& session = *sessions_.back();
    session.peer_address = address;
    registry_.UpdateSession(session, nullptr, &address);
    return session;
  }

  std::vector<std::uint8_t> Route(const netcore::Address& from, std::vector<std::uint8_t> bytes,
                                  SessionLookup* lookup) {
    *lookup = registry_.RouteDatagram(from, bytes);
    // An empty vector means the registry sent nothing back to the sender.
    auto sent = pipe_.Receive(from);
    return sent ? sent->bytes : std::vector<std::uint8_t>{};
  }

  DatagramPipe pipe_;
  PipeDatagramLayer layer_;
  test_support::LogCapture log_;
  InternalMetrics metrics_;
  SessionRegistry registry_;
  netcore::Address peer_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

TEST_F(RegistryTest, WidthsTellSessionsOfOneAddressApart) {
  struct Case {
    std::uint64_t a, b;
    SessionIdWidth width;
  };
  // Case two shares the low byte 0x12 but not the low 16 bits; cases three and four share the low
  // 16 bits 0x0012, so even a difference in bits 16 to 23 takes the full width.
  const Case cases[] = {
      {0x1000000000000012ull, 0x2000000000000034ull, kIdWidthOne},
      {0x0000000000000012ull, 0x0000000000001012ull, kIdWidthTwo},
      {0x0000000100000012ull, 0x0000000200000012ull, kIdWidthFull},
      {0x0000000000010012ull, 0x0000000000020012ull, kIdWidthFull},  // never 3 bytes
  };
  // A fresh port per case keeps sessions left from earlier cases off the new pair's address.
  int port = 6000;
  for (const Case& c : cases) {
    const netcore::Address address =
        MakeTestAddress("10.0.0.3", static_cast<std::uint16_t>(port++));
    Session& a = Add(c.a, address);
    EXPECT_EQ(a.own_width.load(), kIdWidthNone);
    Session& b = Add(c.b, address);
    EXPECT_EQ(a.own_width.load(), c.width) << std::hex << c.a;
    EXPECT_EQ(b.own_width.load(), c.width) << std::hex << c.b;
    // Unregistering b leaves a alone, which takes a back to no width.
    registry_.UpdateSession(b, &address, nullptr);
    EXPECT_EQ(a.own_width.load(), kIdWidthNone);
  }
}

// The widths the definition gives the sessions of one address: a session
// needs one byte when no other identifier shares its low 8 bits, two when none
// shares its low 16 bits, else all eight; none when it is alone.
std::map<const Session*, SessionIdWidth> DefinedWidths(const SessionList& sessions) {
  // Equal identifiers collapse here, so two sessions both with id 0x12 alone at an address each
  // get width one: the size is 2 and low8[0x12] is 1.
  std::set<std::uint64_t> distinct;
  for (const Session* s : sessions) distinct.insert(s->id);
  std::map<std::uint64_t, int> low8, low16;
  for (std::uint64_t id : distinct) {
    ++low8[id & 0xFF];
    ++low16[id & 0xFFFF];
  }
  std::map<const Session*, SessionIdWidth> widths;
  for (const Session* s : sessions) {
    widths[s] = sessions.size() == 1         ? kIdWidthNone
                : low8[s->id & 0xFF] == 1    ? kIdWidthOne
                : low16[s->id & 0xFFFF] == 1 ? kIdWidthTwo
                                             : kIdWidthFull;
  }
  return widths;
}

// Checks every registered session's width, and that each truncated form of
// its identifier resolves to it exactly when no other identifier shares it.
void ExpectDefinedWidths(SessionRegistry& registry, const netcore::Address& address) {
  const SessionList sessions = registry.SessionsOfPeer(address);
  // Mask 0 files every session under key 0, so width none resolves only when the address has
  // exactly one session.
  std::map<std::uint64_t, std::size_t> sharing[3];  // sessions by low 0, 8, 16 bits
  const std::uint64_t masks[3] = {0, 0xFF, 0xFFFF};
  for (const Session* s : sessions)
    for (int w = 0; w < 3; ++w) ++sharing[w][s->id & masks[w]];
  for (const auto& [session, width] : DefinedWidths(sessions)) {
    ASSERT_EQ(session->own_width.load(), width) << std::hex << session->id;
    for (int w = 0; w < 3; ++w) {
      SessionHeader header;
      header.session_id = TruncateSessionId(session->id, static_cast<SessionIdWidth>(w));
      const SessionLookup lookup = registry.ResolveSessionId(header, address);
      const bool unique = sharing[w][session->id & masks[w]] == 1;
      // Uniqueness counts sessions rather than distinct identifiers, so equal identifiers never
      // resolve at a truncated width, even when DefinedWidths gives them a short width.
      ASSERT_EQ(lookup.found, unique) << std::hex << session->id << " at width " << w;
      if (unique) {
        ASSERT_EQ(lookup.session_id, session->id);
      }
    }
  }
}

TEST_F(RegistryTest, WidthsFollowRegistrationsMovesAndRemovalsAtRandom) {
  std::mt19937_64 random(12);
  const netcore::Address addresses[2] = {peer_, MakeTestAddress("10.0.0.2", 5001)};
  // Identifiers that often share their low 8 or 16 bits, and sometimes are
  // equal to another.
  const std::uint64_t low_bits[] = {0x0012, 0x1012, 0x0034, 0x2034, 0xA034, 0x00FF};
  std::vector<Session*> registered;
  for (int step = 0; step < 1000; ++step) {
    const int action = static_cast<int>(random() % 4);
    // Actions 0 and 1 add, 2 removes and 3 moves to the other address; an empty list always adds.
    if (action < 2 || registered.empty()) {
      // The shift clears the low 16 bits, so they equal the chosen entry: 0x0012 and 0x1012 share
      // a low byte, and two picks of the same entry share the low 16 bits.
      std::uint64_t id = (random() << 16) | low_bits[random() % std::size(low_bits)];
      if (!registered.empty() && random() % 8 == 0)
        id = registered[random() % registered.size()]->id;
      registered.push_back(&Add(id, addresses[random() % 2]));
    } else {
      const std::size_t index = random() % registered.size();
      Session& session = *registered[index];
      if (action == 2) {
        registry_.UpdateSession(session, &session.peer_address, nullptr);
        registered.erase(registered.begin() + static_cast<std::ptrdiff_t>(index));
      } else {
        const netcore::Address& to = addresses[session.peer_address == addresses[0] ? 1 : 0];
        registry_.UpdateSession(session, &session.peer_address, &to);
        // The old address is passed as a pointer to this same field, so assigning it before the
        // call would make the old and new addresses equal.
        session.peer_address = to;
      }
    }
    for (const netcore::Address& address : addresses) ExpectDefinedWidths(registry_, address);
    // ASSERT failures inside ExpectDefinedWidths only return from the helper, so the loop stops
    // here at the first one.
    if (HasFatalFailure()) return;
  }
  // Each Add makes a distinct Session, so duplicate identifiers count separately.
  EXPECT_EQ(registry_.TotalSessionCount(), registered.size());
}

TEST_F(RegistryTest, ManySessionsOfOneAddressKeepTheirWidths) {
  // Each registration and removal costs only its neighbours' widths, so tens
  // of thousands of sessions of one address stay cheap to keep.
  std::mt19937_64 random(34);
  std::vector<Session*> registered;
  for (int i = 0; i < 20000; ++i) registered.push_back(&Add(random() | 1, peer_));
  ExpectDefinedWidths(registry_, peer_);
  // Removing indices 0, 2, ... 19998 drops 10000 of the 20000 sessions.
  for (std::size_t i = 0; i < registered.size(); i += 2)
    registry_.UpdateSession(*registered[i], &peer_, nullptr);
  ExpectDefinedWidths(registry_, peer_);
  EXPECT_EQ(registry_.PeerSessionCount(peer_), 10000u);
}

TEST_F(RegistryTest, CountsRegistrationsAndMoves) {
  Session& a = Add(1, peer_);
  Session& b = Add(2, peer_);
  const netcore::Address other_port = MakeTestAddress("10.0.0.2", 5001);
  Session& c = Add(3, other_port);
  EXPECT_EQ(registry_.TotalSessionCount(), 3u);
  EXPECT_EQ(registry_.PeerSessionCount(peer_), 2u);
  EXPECT_EQ(registry_.PeerSessionCount(other_port), 1u);

  // Unregistering from an address it is not registered with changes nothing.
  registry_.UpdateSession(c, &peer_, nullptr);
  EXPECT_EQ(registry_.TotalSessionCount(), 3u);

  // A move keeps the total and recomputes both addresses.
  registry_.UpdateSession(b, &peer_, &other_port);
  EXPECT_EQ(registry_.TotalSessionCount(), 3u);
  // After the move a is alone at peer_, while b (2) and c (3) differ in their low byte and both
  // take width one.
  EXPECT_EQ(a.own_width.load(), kIdWidthNone);
  EXPECT_EQ(b.own_width.load(), kIdWidthOne);
  EXPECT_EQ(c.own_width.load(), kIdWidthOne);
  EXPECT_EQ(registry_.SessionsOfPeer(other_port).size(), 2u);
  EXPECT_TRUE(registry_.SessionsOfPeer(MakeTestAddress("10.9.9.9", 1)).empty());
}

TEST_F(RegistryTest, RoutesTruncatedIdentifiersOfKnownPeers) {
  Add(0x1111111111111112ull, peer_);
  SessionLookup lookup;
  // The only session of the peer: no identifier at all.
  EXPECT_TRUE(Route(peer_, {0x00, 'x'}, &lookup).empty());
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.session_id, 0x1111111111111112ull);

  Add(0x2222222222222234ull, peer_);
  // The byte 0x34 matches only the second session; the first ends in 0x12.
  Route(peer_, {0x01, 0x34, 'x'}, &lookup);
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.session_id, 0x2222222222222234ull);

  // A full identifier is taken as it is, known or not.
  Route(MakeTestAddress("10.7.7.7", 1), {0x03, 0, 0, 0, 0, 0, 0, 0, 9}, &lookup);
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.session_id, 9u);
}

TEST_F(RegistryTest, UnresolvableIdentifierAsksForFullIdentifiers) {
  Add(0x12, peer_);
  Add(0x1012, peer_);
  SessionLookup lookup;
  const std::vector<std::uint8_t> reset = {0x0F, 0, 0, 0, 0, 0, 0, 0, 0};
  const netcore::Address stranger = MakeTestAddress("10.0.0.9", 9000);
  EXPECT_EQ(Route(stranger, {0x01, 0x12, 'x'}, &lookup), reset);
  EXPECT_FALSE(lookup.found);
  EXPECT_EQ(Route(peer_, {0x01, 0x12, 'x'}, &lookup), reset);  // two sessions match
  EXPECT_FALSE(lookup.found);
  // Two nine-byte replies give 2 egress datagrams and 18 bytes.
  EXPECT_EQ(Counter(metrics_, metric_handles::udp::udp_session_id_truncation_resets_requested), 2u);
  EXPECT_EQ(Counter(metrics_, metric_handles::udp::udp_egress_datagrams), 2u);
  EXPECT_EQ(Counter(metrics_, metric_handles::udp::udp_egress_bytes), 18u);
}

TEST_F(RegistryTest, UnparseableDatagramIsDroppedSilently) {
  SessionLookup lookup;
  // This datagram gets no lookup, no reply and no reset request.
  EXPECT_TRUE(Route(peer_, {0x02}, &lookup).empty());
  EXPECT_FALSE(lookup.found);
  EXPECT_EQ(Counter(metrics_, metric_handles::udp::udp_session_id_truncation_resets_requested), 0u);
}

TEST_F(RegistryTest, ResetRequestRaisesPeerWidthsOfTheSendersSessions) {
  Session& a = Add(0x12, peer_);
  Session& b = Add(0x34, peer_);
  Session& failed = Add(0x56, peer_);
  Session& elsewhere = Add(0x78, MakeTestAddress("10.0.0.8", 5000));
  a.peer_width = kIdWidthNone;
  b.peer_width = kIdWidthFull;
  failed.peer_width = kIdWidthNone;
  failed.failure_reported = 1;
  elsewhere.peer_width = kIdWidthNone;

  SessionLookup lookup;
  EXPECT_TRUE(Route(peer_, {0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, &lookup).empty());
  EXPECT_FALSE(lookup.found);
  EXPECT_EQ(a.peer_width.load(), kIdWidthFull);
  EXPECT_EQ(b.peer_width.load(), kIdWidthFull);
  EXPECT_EQ(failed.peer_width.load(), kIdWidthNone);
  EXPECT_EQ(elsewhere.peer_width.load(), kIdWidthNone);
  // One request counts once, however many sessions it changes.
  EXPECT_EQ(Counter(metrics_, metric_handles::udp::udp_session_id_truncation_resets), 1u);
  EXPECT_EQ(log_.Count("reset ID truncation as requested by 10.0.0.2:5000"), 2u);
  EXPECT_TRUE(log_.Contains("Debug session 0000000000000012 reset ID truncation"));
}

}  // namespace
}  // namespace shunt::datagram
