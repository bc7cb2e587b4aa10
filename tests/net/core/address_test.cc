/*
 * Builds IPv4 and IPv6 socket addresses by hand and checks how Address renders them as text and
 * which fields its equality and hash use. It also checks that the hash values are fixed, that
 * Address works as an unordered_set key, and that live Address and socket objects each hold a
 * ScopedWinsockStartup reference. The two helpers fill an AddressImpl's raw storage and length and
 * then move it into an Address, so each test controls every field, scope id and flow info
 * included.
 */
#include "net/core/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

#include "net/core/resolve.h"
#include "net/core/socket.h"

namespace {

using shunt::netcore::Address;
using shunt::netcore::AddressFamily;
using shunt::netcore::AddressImpl;
using shunt::netcore::ScopedWinsockStartup;

// Writes a sockaddr_in into the AddressImpl storage and sets the length to sizeof(sockaddr_in),
// which marks how much of the storage is meaningful. A malformed literal fails the inet_pton check
// without stopping the test.
Address IPv4(const char* host, std::uint16_t port) {
  AddressImpl impl;
  auto& v4 = reinterpret_cast<sockaddr_in&>(impl.storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, host, &v4.sin_addr), 1);
  impl.length = sizeof(sockaddr_in);
  return Address(std::move(impl));
}

// Scope id and flow info default to 0, and the equality test sets them to different values to show
// that comparison ignores them.
Address IPv6(const char* host, std::uint16_t port, std::uint32_t scope = 0,
             std::uint32_t flow = 0) {
  AddressImpl impl;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(impl.storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_scope_id = scope;
  v6.sin6_flowinfo = flow;
  EXPECT_EQ(inet_pton(AF_INET6, host, &v6.sin6_addr), 1);
  impl.length = sizeof(sockaddr_in6);
  return Address(std::move(impl));
}

TEST(Address, RendersNumericText) {
  const Address v4 = IPv4("10.0.0.1", 7777);
  EXPECT_EQ(v4.ToString(), "10.0.0.1:7777");
  EXPECT_EQ(v4.HostToString(), "10.0.0.1");
  EXPECT_EQ(v4.Port(), 7777);
  EXPECT_EQ(v4.Family(), AddressFamily::IPv4);

  // Scope id 3 is set here but does not appear in the rendered text "[::1]:443".
  const Address v6 = IPv6("::1", 443, 3);
  EXPECT_EQ(v6.ToString(), "[::1]:443");
  EXPECT_EQ(v6.HostToString(), "::1");
  EXPECT_EQ(v6.Port(), 443);
  EXPECT_EQ(v6.Family(), AddressFamily::IPv6);

  // Port 65535 is the top of the 16-bit range, so the whole port range renders unsigned.
  EXPECT_EQ(IPv6("2001:db8::ff00:42:8329", 65535).ToString(), "[2001:db8::ff00:42:8329]:65535");
}

TEST(Address, EmptyAddressIsNoAddress) {
  const Address empty;
  // A default Address reports length 128 with an unspecified family and port 0, and both text
  // forms give the fixed invalid marker.
  EXPECT_EQ(empty.Length(), 128);
  EXPECT_EQ(empty.Family(), AddressFamily::Unspecified);
  EXPECT_EQ(empty.Port(), 0);
  EXPECT_EQ(empty.ToString(), "[invalid address]");
  EXPECT_EQ(empty.HostToString(), "[invalid address]");
  // Two default addresses compare unequal, so an empty address is never equal to another empty
  // one.
  EXPECT_NE(empty, Address());
}

TEST(Address, ComparesFamilyPortAndAddressOnly) {
  EXPECT_EQ(IPv4("127.0.0.1", 80), IPv4("127.0.0.1", 80));
  EXPECT_NE(IPv4("127.0.0.1", 80), IPv4("127.0.0.1", 81));
  EXPECT_NE(IPv4("127.0.0.1", 80), IPv4("127.0.0.2", 80));
  // Both addresses are all-zero with the same port, so only the family tells them apart.
  EXPECT_NE(IPv4("0.0.0.0", 80), IPv6("::", 80));

  // These two differ only in scope id (1 against 2) and flow info (0 against 77), and they are
  // expected to be equal with equal hashes.
  const Address a = IPv6("fe80::1", 9000, 1, 0);
  const Address b = IPv6("fe80::1", 9000, 2, 77);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, IPv6("fe80::2", 9000));
}

TEST(Address, HashesTheSameOnEveryPlatform) {
  // The hashes are fixed constants, so any change to the hashed fields or to the hash function
  // breaks these checks on every platform alike.
  EXPECT_EQ(IPv4("127.0.0.1", 80).Hash(), 0xc631fec0977713c5ull);
  EXPECT_EQ(IPv4("10.0.0.1", 7777).Hash(), 0xd27ae566a85bb2c7ull);
  EXPECT_EQ(IPv6("::1", 443).Hash(), 0x9e7717697949b6c6ull);
}

TEST(Address, KeysHashSets) {
  std::unordered_set<Address> set;
  set.insert(IPv4("127.0.0.1", 80));
  set.insert(IPv4("127.0.0.1", 80));
  // Of the four inserts, the second IPv4 one is identical and the second IPv6 one differs only by
  // scope id, so the set keeps 2.
  set.insert(IPv6("::1", 80, 5));
  set.insert(IPv6("::1", 80, 6));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(IPv4("127.0.0.1", 80)), 1u);
}

TEST(ScopedWinsockStartup, SocketsAndAddressesHoldAReferenceWhileTheyLive) {
  // Counts are taken relative to this baseline because other objects in the process may already
  // hold references.
  const std::size_t before = ScopedWinsockStartup::LiveReferences();
  {
    Address address;
    Address copy = address;
    Address moved = std::move(address);
    // There are three Address objects but only two references, so the move is expected to hand
    // over its source's reference rather than add one.
    EXPECT_EQ(ScopedWinsockStartup::LiveReferences(), before + 2);
    auto socket = shunt::netcore::UdpSocket::Create(AddressFamily::IPv4);
    ASSERT_TRUE(socket);
    EXPECT_EQ(ScopedWinsockStartup::LiveReferences(), before + 3);
    // The temporary ScopedWinsockStartup takes a reference only for this expression, and it is
    // gone again by the final check.
    EXPECT_TRUE(ScopedWinsockStartup().Status());
  }
  // Leaving the scope destroys the addresses and the socket, which brings the count back to the
  // baseline.
  EXPECT_EQ(ScopedWinsockStartup::LiveReferences(), before);
}

}  // namespace
