#pragma once
// Loopback peers for the socket tests: addresses, listeners and connected
// pairs over 127.0.0.1 or ::1.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/core/resolve.h"
#include "net/core/socket.h"

namespace loopback {

using shunt::netcore::Address;
using shunt::netcore::AddressFamily;
using shunt::netcore::TcpSocket;
using shunt::netcore::UdpSocket;

// True when the machine can bind ::1.
bool HasIPv6();

// 127.0.0.1 or ::1 with the port.
Address LoopbackAddress(AddressFamily family, std::uint16_t port);

// A TCP socket listening on the loopback address of the family.
TcpSocket Listener(AddressFamily family);

// A UDP socket bound to the loopback address of the family.
UdpSocket BoundUdp(AddressFamily family);

struct TcpPair {
  TcpSocket client;
  TcpSocket server;
};
// A connected client and the server side that accepted it.
TcpPair ConnectedPair(AddressFamily family);

std::vector<std::uint8_t> Bytes(const std::string& text);

// What `socket` receives within two seconds, up to `size` bytes. Leaves the
// socket non-blocking.
std::string ReceiveUpTo(TcpSocket& socket, std::size_t size);

// The families to run a test over; IPv6 only where ::1 exists.
std::vector<AddressFamily> Families();
std::string FamilyName(const testing::TestParamInfo<AddressFamily>& info);

}  // namespace loopback

// Skips an IPv6 case on machines without ::1.
#define SKIP_WITHOUT_FAMILY(family)                                                 \
  do {                                                                              \
    if ((family) == shunt::netcore::AddressFamily::IPv6 && !loopback::HasIPv6()) { \
      GTEST_SKIP() << "no IPv6 loopback";                                           \
    }                                                                               \
  } while (0)
