/*
 * Implements the accessors, text rendering, equality and hashing of Address over the
 * sockaddr_storage held in AddressImpl. Each operation branches on ss_family and reinterprets the
 * storage as sockaddr_in or sockaddr_in6, so it reads only the fields of that family. Any other
 * family yields Unspecified, port 0 or "[invalid address]". Equality and Hash read the same fields
 * (family, port and address bytes), so equal addresses hash equally and can serve as hash-map
 * keys.
 */
#include "net/core/address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace shunt::netcore {
namespace {

// Family numbers as the address hash sees them, fixed across platforms so
// that hash values are the same everywhere.
constexpr std::uint16_t kHashFamilyIPv4 = 2;
constexpr std::uint16_t kHashFamilyIPv6 = 23;

// This is 64-bit FNV-1a over count bytes. Each byte is XORed in before the multiply, so an empty
// range returns the starting value unchanged.
constexpr std::uint64_t Fnv1a(const unsigned char* bytes, std::size_t count) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

// Serializes the value low byte first, so the hash does not depend on machine byte order; for
// example, 443 becomes the bytes 0xbb, 0x01.
constexpr std::uint64_t Fnv1a16(std::uint16_t value) noexcept {
  const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xff),
                                  static_cast<unsigned char>(value >> 8)};
  return Fnv1a(bytes, 2);
}

// The seed is shifted into the mix, so the order of Combine calls changes the result: family, then
// port, then address.
constexpr std::uint64_t Combine(std::uint64_t seed, std::uint64_t h) noexcept {
  return seed ^ (h + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
}

const char kInvalidAddress[] = "[invalid address]";

}  // namespace

int NativeFamily(AddressFamily family) noexcept {
  switch (family) {
    case AddressFamily::IPv4:
      return AF_INET;
    case AddressFamily::IPv6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

AddressFamily Address::Family() const noexcept {
  switch (impl_.storage.ss_family) {
    case AF_INET:
      return AddressFamily::IPv4;
    case AF_INET6:
      return AddressFamily::IPv6;
    default:
      return AddressFamily::Unspecified;
  }
}

std::uint16_t Address::Port() const noexcept {
  switch (impl_.storage.ss_family) {
    case AF_INET:
      // sin_port is stored in network byte order, and ntohs returns it in host order, so port 443
      // reads as 443 on either endianness.
      return ntohs(reinterpret_cast<const sockaddr_in&>(impl_.storage).sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6&>(impl_.storage).sin6_port);
    default:
      return 0;
  }
}

usl::string Address::HostToString() const {
  char text[INET6_ADDRSTRLEN + 1] = {};
  const void* bytes = nullptr;
  switch (impl_.storage.ss_family) {
    case AF_INET:
      bytes = &reinterpret_cast<const sockaddr_in&>(impl_.storage).sin_addr;
      break;
    case AF_INET6:
      bytes = &reinterpret_cast<const sockaddr_in6&>(impl_.storage).sin6_addr;
      break;
    default:
      return usl::string(kInvalidAddress);
  }
  if (inet_ntop(impl_.storage.ss_family, bytes, text, sizeof text) == nullptr) {
    return usl::string(kInvalidAddress);
  }
  return usl::string(text);
}

usl::string Address::ToString() const {
  const AddressFamily family = Family();
  if (family == AddressFamily::Unspecified) return usl::string(kInvalidAddress);
  char port[8];
  // A 16-bit port has at most five digits, so "65535" plus its terminator fits in eight bytes, and
  // port_length is the digit count.
  const int port_length = std::snprintf(port, sizeof port, "%u", unsigned{Port()});
  usl::string text;
  text.reserve(INET6_ADDRSTRLEN + 10);
  // IPv6 hosts are bracketed so that the colon before the port cannot be read as part of the
  // address, giving "[::1]:443".
  if (family == AddressFamily::IPv6) text.push_back('[');
  text.append(HostToString());
  text.append(family == AddressFamily::IPv6 ? "]:" : ":");
  text.append(port, static_cast<std::size_t>(port_length));
  return text;
}

bool EqualAddresses(const AddressImpl& left, const AddressImpl& right) noexcept {
  // Two addresses of any other family, including two default-constructed ones, fall through to
  // false.
  const sa_family_t family = left.storage.ss_family;
  if (family != right.storage.ss_family) return false;
  if (family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(left.storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(right.storage);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(left.storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(right.storage);
    // Both sides are compared as stored, in network order; sin6_flowinfo and sin6_scope_id are not
    // read.
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

std::uint64_t Address::Hash() const noexcept {
  const sa_family_t family = impl_.storage.ss_family;
  // IPv4 and IPv6 are replaced by the fixed values above, and any other family is hashed as its
  // raw number.
  const std::uint16_t hashed_family = family == AF_INET    ? kHashFamilyIPv4
                                      : family == AF_INET6 ? kHashFamilyIPv6
                                                           : family;
  std::uint64_t seed = Combine(0, Fnv1a16(hashed_family));
  seed = Combine(seed, Fnv1a16(Port()));
  if (family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(impl_.storage);
    seed = Combine(seed, Fnv1a(reinterpret_cast<const unsigned char*>(&a.sin_addr), 4));
  } else if (family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(impl_.storage);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
    // The 16 IPv6 address bytes are hashed as two 8-byte halves, each combined into the seed
    // separately.
    seed = Combine(seed, Fnv1a(bytes, 8));
    seed = Combine(seed, Fnv1a(bytes + 8, 8));
  }
  return seed;
}

}  // namespace shunt::netcore
