#pragma once
// A reliable-UDP peer: connections between two UDP endpoints with 32 ordered,
// reliable message channels each, connection notices delivered as one-byte
// packets, pings, time-outs and a graceful disconnection. It offers exactly
// the calls and records that the legacy RakNet transport uses, with that
// interface's numbers for message identifiers, priorities and reliabilities.
//
// RakPeerInterface::GetInstance makes a peer that runs its own thread once
// started; every call may come from any thread (the peer serialises them with
// one mutex). Packets handed out by Receive belong to the caller until it
// gives them back with DeallocatePacket, which it must do before the peer is
// destroyed with DestroyInstance.
//
// Not offered: broadcast, reliabilities other than reliable-ordered,
// passwords, bans and security.

#include <cstdint>

#include "net/core/address.h"

namespace RakNet {

// First byte of a packet from Receive. Notices are packets of this one byte;
// user messages start with a byte of their sender's choice, normally
// ID_USER_PACKET_ENUM or above.
enum MessageIdentifier : unsigned char {
  ID_CONNECTION_REQUEST_ACCEPTED = 16,
  ID_CONNECTION_ATTEMPT_FAILED = 17,
  ID_NEW_INCOMING_CONNECTION = 19,
  ID_NO_FREE_INCOMING_CONNECTIONS = 20,
  ID_DISCONNECTION_NOTIFICATION = 21,
  ID_CONNECTION_LOST = 22,
  // Rejections that this peer never sends (it has no bans, passwords or
  // reconnection limits); a transport still recognises them.
  ID_CONNECTION_BANNED = 23,
  ID_INVALID_PASSWORD = 24,
  ID_IP_RECENTLY_CONNECTED = 26,
  ID_USER_PACKET_ENUM = 134,
};

enum PacketPriority : int {
  IMMEDIATE_PRIORITY = 0,
  HIGH_PRIORITY = 1,
  MEDIUM_PRIORITY = 2,
  LOW_PRIORITY = 3,
  NUMBER_OF_PRIORITIES = 4,
};

enum PacketReliability : int {
  UNRELIABLE = 0,
  UNRELIABLE_SEQUENCED = 1,
  RELIABLE = 2,
  RELIABLE_ORDERED = 3,
};

enum StartupResult : int {
  RAKNET_STARTED = 0,
  RAKNET_ALREADY_STARTED = 1,
  INVALID_MAX_CONNECTIONS = 3,
  // A family other than 2 and 23, or a host that is not a numeric address of
  // the family.
  SOCKET_FAMILY_NOT_SUPPORTED = 4,
  SOCKET_PORT_ALREADY_IN_USE = 5,
  SOCKET_FAILED_TO_BIND = 6,
  // A descriptor count other than 1.
  INVALID_SOCKET_DESCRIPTOR_COUNT = 8,
};

enum ConnectionAttemptStarted : int {
  CONNECTION_ATTEMPT_STARTED = 0,
  INVALID_PARAMETER = 1,
  CANNOT_RESOLVE_DOMAIN_NAME = 2,
  ALREADY_CONNECTED_TO_ENDPOINT = 3,
  CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS = 4,
  PEER_NOT_STARTED = 5,
  SOCKET_FAILED = 6,
  NO_FREE_CONNECTIONS = 7,
};

inline constexpr unsigned short kFamilyIPv4 = 2;
inline constexpr unsigned short kFamilyIPv6 = 23;
// Ordering channels per connection (0 to 31).
inline constexpr unsigned kOrderingChannels = 32;

// What Startup binds. The default binds nothing: Connect then opens a socket
// of the target's family on any port.
struct SocketDescriptor {
  SocketDescriptor() = default;
  // host may be null or empty (any address); it is cut to 31 characters.
  SocketDescriptor(unsigned short port_in, const char* host);

  unsigned short port = 0;
  char hostAddress[32] = {};
  unsigned short socketFamily = kFamilyIPv4;
};

// A UDP endpoint; unassigned until set.
struct SystemAddress {
  SystemAddress() = default;
  explicit SystemAddress(shunt::netcore::Address address_in) : address(std::move(address_in)) {}
  // A numeric IPv4 or IPv6 host text; an unassigned address otherwise.
  SystemAddress(const char* host, unsigned short port);

  bool IsAssigned() const;
  unsigned short GetPort() const { return address.Port(); }
  bool operator==(const SystemAddress& other) const { return address == other.address; }

  shunt::netcore::Address address;
};

struct RakNetGUID {
  std::uint64_t g = ~std::uint64_t{0};
  bool operator==(const RakNetGUID& other) const = default;
};
inline constexpr RakNetGUID UNASSIGNED_RAKNET_GUID{};

// A connection named by its address (this peer has no GUIDs to offer).
struct AddressOrGUID {
  AddressOrGUID() = default;
  explicit AddressOrGUID(const SystemAddress& address) : systemAddress(address) {}

  RakNetGUID rakNetGuid = UNASSIGNED_RAKNET_GUID;
  SystemAddress systemAddress;
};

// One received message or notice. data holds length bytes.
struct Packet {
  SystemAddress systemAddress;
  RakNetGUID guid;
  unsigned int length = 0;
  unsigned char* data = nullptr;
};

struct RakNetStatistics {
  // Per priority: messages accepted by SendList and not yet sent once.
  std::uint64_t messageInSendBuffer[NUMBER_OF_PRIORITIES] = {};
  double bytesInSendBuffer[NUMBER_OF_PRIORITIES] = {};
  // Segments sent and not yet acknowledged.
  std::uint32_t messagesInResendBuffer = 0;
  std::uint64_t bytesInResendBuffer = 0;
  // Retransmitted over all sent segments: in the last whole second, and
  // over the life of the connection.
  float packetlossLastSecond = 0.0f;
  float packetlossTotal = 0.0f;
  // The peer limits neither: both stay 0.
  std::uint64_t BPSLimitByCongestionControl = 0;
  std::uint64_t BPSLimitByOutgoingBandwidthLimit = 0;
};

class RakPeerInterface {
 public:
  static RakPeerInterface* GetInstance();
  static void DestroyInstance(RakPeerInterface* peer);

  virtual ~RakPeerInterface() = default;

  // Binds the one descriptor (when it names a port or host) and starts the
  // peer's thread. maxConnections limits all connections, incoming and
  // outgoing.
  virtual StartupResult Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                                unsigned socketDescriptorCount, int threadPriority) = 0;
  virtual void SetMaximumIncomingConnections(unsigned short numberAllowed) = 0;
  // Starts a connection attempt: the request goes out every
  // timeBetweenSendConnectionAttemptsMS, up to sendConnectionAttemptCount
  // times; then ID_CONNECTION_REQUEST_ACCEPTED, or
  // ID_CONNECTION_ATTEMPT_FAILED one interval after the last request or at
  // timeoutTime (0: no limit of its own), or the listener's rejection.
  virtual ConnectionAttemptStarted Connect(const char* host, unsigned short remotePort,
                                           const char* passwordData, int passwordDataLength,
                                           void* publicKey, unsigned connectionSocketIndex,
                                           unsigned sendConnectionAttemptCount,
                                           unsigned timeBetweenSendConnectionAttemptsMS,
                                           std::uint32_t timeoutTime) = 0;
  // The next packet, or null.
  virtual Packet* Receive() = 0;
  virtual void DeallocatePacket(Packet* packet) = 0;
  // Sends the pieces joined as one message: non-zero when accepted. Only
  // RELIABLE_ORDERED on channels 0 to 31 to a connected peer is accepted,
  // up to the largest message the channel carries; priority is only
  // counted in the statistics. While the connection has a window of
  // accepted bytes not yet sent, waits for the link to take them; a
  // connection lost or a Shutdown begun meanwhile refuses the message.
  virtual std::uint32_t SendList(const char** data, const int* lengths, int numParameters,
                                 PacketPriority priority, PacketReliability reliability,
                                 char orderingChannel, const AddressOrGUID systemIdentifier,
                                 bool broadcast, std::uint32_t forceReceiptNumber) = 0;
  // A connection that hears nothing for timeMS is lost (ID_CONNECTION_LOST).
  virtual void SetTimeoutTime(std::uint32_t timeMS, const SystemAddress target) = 0;
  // With true, every connection is pinged once a second.
  virtual void SetOccasionalPing(bool doPing) = 0;
  // Null for an address that has no connection.
  virtual RakNetStatistics* GetStatistics(const SystemAddress systemAddress,
                                          RakNetStatistics* rns) = 0;
  virtual unsigned int GetReceiveBufferSize() = 0;
  // The last round-trip time in ms; -1 before the first answer.
  virtual int GetLastPing(const AddressOrGUID systemIdentifier) const = 0;
  // With blockDuration above 0: waits up to that long for everything sent to
  // be acknowledged, then tells every peer until it acknowledges or the time
  // is up. 0 tells once and closes at once. Packets not yet taken are freed.
  virtual void Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                        PacketPriority disconnectionNotificationPriority) = 0;
};

}  // namespace RakNet
