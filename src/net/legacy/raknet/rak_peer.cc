/*
 * Runs a RakNet-style peer over one datagram layer, with one KCP stream per ordering channel in
 * each connection. Every datagram starts with a kind byte and a 32-bit connection id: control
 * kinds drive the handshake, pings and the disconnect exchange, and kData carries KCP segments.
 * SendList cuts a message into chunks for the channel's KCP block, whose Output callback fills the
 * outbox that SendOutbox sends as one batch. A step reads datagrams into HandleDatagram, then Tick
 * runs each connection's timers and DrainMessages turns complete messages into packets for
 * Receive. All peer state is under mutex_, and steps run on the peer's thread or on waiting
 * callers.
 */
#include "net/legacy/raknet/rak_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "foundation/clock.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/modular/protocol/kcp_fragmentation.h"

namespace RakNet {

namespace netcore = shunt::netcore;
namespace protocol = shunt::protocol;

namespace {

// The first byte of every datagram. kData carries KCP segments; the other kinds drive the
// handshake, pings and the disconnect exchange.
enum Kind : std::uint8_t {
  kRequest = 1,
  kAccept = 2,
  kReject = 3,
  kData = 4,
  kPing = 5,
  kPong = 6,
  kDisconnect = 7,
  kDisconnectAck = 8,
};

// The id is 4 little-endian bytes from Put32, so HandleDatagram drops anything shorter than 5
// bytes.
constexpr std::size_t kHeaderSize = 5;  // kind, connection id
constexpr std::uint64_t kPingIntervalMs = 1000;
constexpr std::uint64_t kDisconnectResendMs = 50;
constexpr std::uint64_t kStatisticsWindowMs = 1000;
constexpr int kWindowSegments = 512;
// EstimateRto clamps every result to the range kMinRtoMs to kMaxRtoMs; kInitialRtoMs is each
// block's RTO until the first sample arrives.
constexpr std::int32_t kInitialRtoMs = 200;
constexpr std::int32_t kMinRtoMs = 30;
constexpr std::int32_t kMaxRtoMs = 5000;
constexpr std::uint32_t kKcpIntervalMs = 10;
// Requested for both socket buffers in OpenUdpLayer.
constexpr std::int32_t kSocketBufferBytes = 2 * 1024 * 1024;
// Sends closer together than this form a burst that the peer's thread sends.
constexpr std::uint64_t kBurstGapNs = 20000;
// The longest the thread waits for a burst to end before it sends what has
// been queued.
constexpr std::uint64_t kMaxBurstWaitNs = 1000000;
// Datagrams one step takes before it turns to the timers.
constexpr std::size_t kMaxDatagramsPerStep = 4096;
// Datagrams read by one receive call, and the room of each.
constexpr std::size_t kReceiveSlots = 32;
// OpenLayer makes each slot the larger of this and the layer's largest datagram.
constexpr std::size_t kReceiveSlotBytes = shunt::datagram::UdpDatagramLayer::kReceiveBufferSize;
// Data datagrams gathered before they go out together.
constexpr std::size_t kOutboxDatagrams = netcore::UdpSocket::kMaxBatch;

// Little-endian whatever the host order, with Get32 as its inverse; for example, 0x01020304 is
// written as 04 03 02 01.
void Put32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t Get32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

// True when sequence number a is at or after b.
bool SequenceReached(std::uint32_t a, std::uint32_t b) {
  // The wrapping difference is read as signed: with a = 2 and b = 0xFFFFFFFE the difference is 4,
  // so a counts as reached although it is numerically smaller. This holds while the two are less
  // than 2^31 apart.
  return static_cast<std::int32_t>(a - b) >= 0;
}

// Parses numeric literals only and never resolves names. IPv4 is tried first unless the family is
// IPv6. An empty host gives the wildcard address of the first family allowed, so Unspecified with
// "" yields the IPv4 wildcard. Returns nothing when the text is not a literal of an allowed
// family.
std::optional<netcore::Address> ParseNumeric(const char* host, unsigned short port,
                                             netcore::AddressFamily family) {
  netcore::AddressImpl impl;
  if (family != netcore::AddressFamily::IPv6) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (host[0] == '\0' || inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
      std::memcpy(&impl.storage, &v4, sizeof(v4));
      impl.length = sizeof(v4);
      return netcore::Address(std::move(impl));
    }
  }
  if (family != netcore::AddressFamily::IPv4) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (host[0] == '\0' || inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
      std::memcpy(&impl.storage, &v6, sizeof(v6));
      impl.length = sizeof(v6);
      return netcore::Address(std::move(impl));
    }
  }
  return std::nullopt;
}

// Creates a socket of the bind address's family, enlarges its buffers and binds it. Errors are
// returned so that OpenLayer can map them to startup results.
netcore::NetResult<shunt::datagram::UdpDatagramLayer> OpenUdpLayer(
    const netcore::Address& bind) {
  auto socket = netcore::UdpSocket::Create(bind.Family());
  if (!socket) return std::move(socket).Error();
  // Room for a window of segments on several channels at once; the system
  // may grant less, which only costs retransmissions.
  (void)socket.Value().SetReceiveBufferSize(kSocketBufferBytes);
  (void)socket.Value().SetSendBufferSize(kSocketBufferBytes);
  if (auto bound = socket.Value().Bind(bind); !bound) return std::move(bound).Error();
  return shunt::datagram::UdpDatagramLayer::Create(std::move(socket).Value(), false);
}

}  // namespace

// The copy stops one byte short of the array; Startup forces that last byte to zero before reading
// the host.
SocketDescriptor::SocketDescriptor(unsigned short port_in, const char* host) : port(port_in) {
  if (host != nullptr) {
    const std::size_t length = std::min<std::size_t>(std::strlen(host), sizeof(hostAddress) - 1);
    std::memcpy(hostAddress, host, length);
  }
}

// A null, empty or non-numeric host leaves address default-constructed, which IsAssigned reports
// through its Unspecified family; names are never resolved here.
SystemAddress::SystemAddress(const char* host, unsigned short port) {
  if (host == nullptr || host[0] == '\0') return;
  if (auto parsed = ParseNumeric(host, port, netcore::AddressFamily::Unspecified)) {
    address = std::move(*parsed);
  }
}

bool SystemAddress::IsAssigned() const {
  return address.Family() != netcore::AddressFamily::Unspecified;
}

// Ownership passes to the caller as a raw pointer. DestroyInstance takes it back and deletes it,
// and the destructor shuts the peer down without waiting.
RakPeerInterface* RakPeerInterface::GetInstance() {
  usl::UniquePtr<RakPeerInterface> peer = usl::MakeUnique<RakPeer>(PeerEnvironment{});
  return peer.release();
}

void RakPeerInterface::DestroyInstance(RakPeerInterface* peer) {
  usl::UniquePtr<RakPeerInterface> owned(peer);
}

// One connection: its handshake or link state, its 32 channels and its
// statistics. Belongs to the peer and is used under its mutex.
struct RakPeer::Connection {
  // Only outgoing attempts pass through kConnecting; an incoming connection is made kConnected as
  // soon as its request is taken.
  enum class State { kConnecting, kConnected };

  // A message accepted by SendList: it has been sent once when the
  // channel's snd_nxt reaches end.
  struct Pending {
    std::uint8_t priority;
    std::uint64_t bytes;
    // The channel's enqueued count just after the message's segments were handed to KCP.
    std::uint32_t end;
  };

  RakPeer* peer = nullptr;
  SystemAddress address;
  std::uint32_t id = 0;
  State state = State::kConnecting;
  bool incoming = false;

  // These drive the outgoing handshake: Tick sends a request every attempt_interval_ms until
  // attempts_left runs out or give_up_ms passes.
  unsigned attempts_left = 0;
  std::uint64_t attempt_interval_ms = 0;
  std::uint64_t next_attempt_ms = 0;
  std::uint64_t give_up_ms = 0;  // 0: no time limit of its own

  // Every datagram accepted for the connection refreshes last_receive_ms, and Tick drops the
  // connection once timeout_ms passes without one. last_ping stays -1 until a pong arrives.
  std::uint64_t last_receive_ms = 0;
  std::uint32_t timeout_ms = 0;
  std::uint64_t next_ping_ms = 0;
  int last_ping = -1;

  // One block per ordering channel, whose KCP conv number is the channel; the destructor releases
  // them. The blocks keep a pointer to this object as callback context, which stays valid because
  // connections_ holds each connection by unique pointer.
  protocol::KcpControlBlock* blocks[kOrderingChannels] = {};
  std::vector<protocol::MessageDefragmenter, usl::allocator<protocol::MessageDefragmenter>>
      defragmenters;
  // The same counter is handed to every block of the connection through KcpCreate.
  std::uint32_t resend_bucket = 0;
  std::uint32_t flush_mask = 0;  // channels with acknowledgements to send
  std::uint32_t send_mask = 0;   // channels with messages the thread is to send
  std::uint64_t last_timer_ms = 0;  // the millisecond of the last full timer pass
  std::int64_t srtt = 0;  // ms, at most 2^31 - 1
  std::int64_t rttvar = 0;

  // Per channel, in send order, the messages that have not yet been fully sent once. unsent_bytes
  // is their total, and SendList compares it to kSendWindowBytes.
  std::deque<Pending, usl::allocator<Pending>> pending[kOrderingChannels];
  std::uint64_t unsent_bytes = 0;  // the bytes of the pending messages
  unsigned drain_channel = 0;      // where the next DrainMessages starts
  // enqueued counts the segments handed to KCP per channel, in the same wrapping units as snd_nxt;
  // counted_nxt is the snd_nxt seen by the last CountSends.
  std::uint32_t enqueued[kOrderingChannels] = {};
  std::uint32_t counted_nxt[kOrderingChannels] = {};
  // first_sends and retransmissions are running totals. The window_ fields hold their values at
  // the start of the current statistics window, from which Tick computes loss_last_second once per
  // kStatisticsWindowMs.
  std::uint64_t first_sends = 0;
  std::uint64_t retransmissions = 0;
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_first_sends = 0;
  std::uint64_t window_retransmissions = 0;
  float loss_last_second = 0.0f;

  bool broken = false;  // a channel carried more chunks than a message has
  std::uint32_t assembling = 0;  // channels whose defragmenter holds part of a message
  // remote_ends holds the per-channel snd_nxt that the peer's disconnect announced. local_closing
  // makes Tick resend kDisconnect every kDisconnectResendMs until disconnect_acknowledged is set.
  bool remote_closing = false;
  std::uint32_t remote_ends[kOrderingChannels] = {};
  bool local_closing = false;
  bool disconnect_acknowledged = false;
  std::uint64_t next_disconnect_ms = 0;

  ~Connection() {
    for (auto* block : blocks) protocol::KcpRelease(block);
  }

  // The sample is the time since the timestamp that the acknowledgement
  // echoes, which the other end may make up: anything from 0 to 2^31 - 1 ms.
  // The averages stay within that range, and the sums are 64-bit.
  static std::int32_t EstimateRto(void* context, std::int32_t sample) {
    auto& c = *static_cast<Connection*>(context);
    const std::int64_t rtt = std::clamp<std::int64_t>(sample, 0, 0x7FFFFFFF);
    // The first sample sets srtt, at least 1 so that 0 keeps meaning "no sample yet", and sets
    // rttvar to half the sample.
    if (c.srtt == 0) {
      c.srtt = std::max<std::int64_t>(rtt, 1);
      c.rttvar = rtt / 2;
    } else {
      const std::int64_t delta = rtt > c.srtt ? rtt - c.srtt : c.srtt - rtt;
      // rttvar moves a quarter of the way toward the deviation and srtt an eighth toward the
      // sample. Example: srtt 100, rttvar 20 and a sample of 140 give delta 40, rttvar (60 + 40) /
      // 4 = 25 and srtt 840 / 8 = 105.
      c.rttvar = (3 * c.rttvar + delta) / 4;
      c.srtt = std::max<std::int64_t>((7 * c.srtt + rtt) / 8, 1);
    }
    // The variance term is at least the KCP interval. Continuing the example, 105 + max(10, 100) =
    // 205 ms, which is inside the clamp.
    const std::int64_t rto =
        c.srtt + std::max<std::int64_t>(kKcpIntervalMs, 4 * c.rttvar);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(rto, kMinRtoMs, kMaxRtoMs));
  }

  // Counts one retransmission for each call with acknowledged false; first transmissions are
  // counted by CountSends instead.
  static void TrackTransmission(void* context, bool acknowledged) {
    if (!acknowledged) ++static_cast<Connection*>(context)->retransmissions;
  }

  // Counts first transmissions and retires messages that have gone out once.
  void CountSends() {
    for (unsigned c = 0; c < kOrderingChannels; ++c) {
      const std::uint32_t nxt = blocks[c]->snd_nxt;
      // snd_nxt grows by one for each segment put on the wire for the first time, so its growth
      // since the last call is the number of new first sends; the unsigned subtraction survives
      // wraparound.
      first_sends += nxt - counted_nxt[c];
      counted_nxt[c] = nxt;
      auto& queue = pending[c];
      // A message is retired once snd_nxt reaches its end. For example, with end 10 a snd_nxt of
      // 10 retires it and a snd_nxt of 9 keeps it, along with its bytes in unsent_bytes.
      while (!queue.empty() && SequenceReached(nxt, queue.front().end)) {
        unsent_bytes -= queue.front().bytes;
        queue.pop_front();
      }
    }
  }

  // True when KcpWaitSnd reports zero on every channel; Shutdown waits for this before it sends
  // disconnects.
  bool AllAcknowledged() const {
    for (auto* block : blocks) {
      if (protocol::KcpWaitSnd(block) != 0) return false;
    }
    return true;
  }

  // Everything the closing peer sent has been taken out of KCP.
  bool RemoteStreamsComplete() const {
    for (unsigned c = 0; c < kOrderingChannels; ++c) {
      // Each channel needs rcv_nxt at the announced end and an empty receive queue, so the
      // disconnection notice is posted only after the peer's last message.
      if (!SequenceReached(blocks[c]->rcv_nxt, remote_ends[c])) return false;
      if (blocks[c]->nrcv_que != 0) return false;
    }
    return true;
  }

  // Flushes at once the channels whose messages wait for the thread's next
  // step (a burst); the caller sends the outbox.
  void FlushBurst(std::uint32_t now32) {
    for (unsigned channel = 0; channel < kOrderingChannels; ++channel) {
      if ((send_mask >> channel) & 1u) {
        // The block is stamped with the current time before the forced flush.
        blocks[channel]->current = now32;
        protocol::KcpFlush(blocks[channel]);
      }
    }
    send_mask = 0;
  }
};

RakPeer::RakPeer(PeerEnvironment environment) : environment_(std::move(environment)) {
  protocol::KcpInitAllocatorOnce();
  packet_pool_.reserve(kPooledPackets);
  std::uint64_t seed = environment_.seed;
  // A seed of 0 draws 64 bits from random_device; a nonzero seed makes the connection ids
  // repeatable.
  if (seed == 0) {
    std::random_device device;
    seed = (std::uint64_t{device()} << 32) | device();
  }
  random_.seed(seed);
}

RakPeer::~RakPeer() {
  // Sends disconnects once without waiting and stops the thread before the pooled blocks are
  // freed.
  Shutdown(0, 0, LOW_PRIORITY);
  for (void* block : packet_pool_) usl::Deallocate(block, kPooledPacketBlock);
}

StartupResult RakPeer::Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                               unsigned socketDescriptorCount, int /*threadPriority*/) {
  std::lock_guard lock(mutex_);
  if (started_) return RAKNET_ALREADY_STARTED;
  // Exactly one descriptor of IPv4 or IPv6 is accepted; the thread priority is ignored.
  if (socketDescriptors == nullptr || socketDescriptorCount != 1) {
    return INVALID_SOCKET_DESCRIPTOR_COUNT;
  }
  if (maxConnections == 0) return INVALID_MAX_CONNECTIONS;
  const SocketDescriptor& descriptor = socketDescriptors[0];
  netcore::AddressFamily family;
  if (descriptor.socketFamily == kFamilyIPv4) {
    family = netcore::AddressFamily::IPv4;
  } else if (descriptor.socketFamily == kFamilyIPv6) {
    family = netcore::AddressFamily::IPv6;
  } else {
    return SOCKET_FAMILY_NOT_SUPPORTED;
  }
  // The descriptor's host may fill the array without a terminator, so a local copy is terminated
  // at its last byte.
  char host[sizeof(descriptor.hostAddress)];
  std::memcpy(host, descriptor.hostAddress, sizeof(host));
  host[sizeof(host) - 1] = '\0';
  auto bind = ParseNumeric(host, descriptor.port, family);
  // A host that is not a numeric literal of the chosen family is reported as an unsupported
  // family.
  if (!bind) return SOCKET_FAMILY_NOT_SUPPORTED;
  family_ = family;
  // With port 0 and no host, no socket is opened here. Connect opens one later, bound to the
  // wildcard address of the target's family.
  if (descriptor.port != 0 || host[0] != '\0') {
    StartupResult error = RAKNET_STARTED;
    if (!OpenLayer(*bind, &error)) return error;
  }
  max_connections_ = maxConnections;
  // Incoming connections stay refused until SetMaximumIncomingConnections raises this limit.
  max_incoming_ = 0;
  started_ = true;
  // The stepping thread starts only once a layer is open.
  if (layer_) StartThread();
  return RAKNET_STARTED;
}

bool RakPeer::OpenLayer(const netcore::Address& bind, StartupResult* startup_error) {
  std::optional<netcore::NetError> error;
  // The environment's layer factory, when given, replaces the built-in UDP layer.
  if (environment_.open_layer) {
    auto opened = environment_.open_layer(bind);
    if (opened) {
      opened_ = std::move(opened).Value();
      layer_ = opened_.get();
    } else {
      error = std::move(opened).Error();
    }
  } else {
    auto opened = OpenUdpLayer(bind);
    if (opened) {
      udp_.emplace(std::move(opened).Value());
      layer_ = &*udp_;
    } else {
      error = std::move(opened).Error();
    }
  }
  if (error) {
    *startup_error = error->code == netcore::ErrorCode::ADDRESS ? SOCKET_PORT_ALREADY_IN_USE
                                                                : SOCKET_FAILED_TO_BIND;
    return false;
  }
  family_ = bind.Family();
  // All sizes derive from the layer's largest datagram, taken as at least 128 bytes. mtu leaves
  // room for the 5-byte header, mss also leaves out the KCP header, and a chunk is
  // kSegmentsPerChunk segments. For example, a 1400-byte limit gives an mtu of 1395.
  const std::uint64_t max_datagram = std::max<std::uint64_t>(layer_->MaxDatagramSize(), 128);
  const std::uint64_t mtu = std::min<std::uint64_t>(max_datagram - kHeaderSize, 0x7FFFFFFF);
  mss_ = mtu - protocol::kKcpHeaderSize;
  chunk_size_ = mss_ * kSegmentsPerChunk;
  // The outbox has room for kOutboxDatagrams full datagrams, so Output sends early only when
  // either the count or the bytes run out.
  outbox_bytes_.resize(kOutboxDatagrams * max_datagram);
  outbox_used_ = 0;
  outbox_.clear();
  outbox_.reserve(kOutboxDatagrams);
  const std::size_t slot_bytes = std::max<std::size_t>(kReceiveSlotBytes, max_datagram);
  receive_bytes_.resize(kReceiveSlots * slot_bytes);
  receive_sources_.resize(kReceiveSlots);
  receive_slots_.resize(kReceiveSlots);
  return true;
}

std::uint64_t RakPeer::MaxMessageSize() const {
  std::lock_guard lock(mutex_);
  // The fragmenter adds one count byte to the message.
  return chunk_size_ * protocol::kKcpMaxChunks - 1;
}

void RakPeer::SetMaximumIncomingConnections(unsigned short numberAllowed) {
  std::lock_guard lock(mutex_);
  max_incoming_ = numberAllowed;
}

ConnectionAttemptStarted RakPeer::Connect(const char* host, unsigned short remotePort,
                                          const char* /*passwordData*/,
                                          int /*passwordDataLength*/, void* /*publicKey*/,
                                          unsigned /*connectionSocketIndex*/,
                                          unsigned sendConnectionAttemptCount,
                                          unsigned timeBetweenSendConnectionAttemptsMS,
                                          std::uint32_t timeoutTime) {
  // Only the host, port, attempt count, interval and timeout are used; the password, key and
  // socket index are ignored.
  if (host == nullptr || host[0] == '\0' || remotePort == 0 || sendConnectionAttemptCount == 0) {
    return INVALID_PARAMETER;
  }
  netcore::AddressFamily family;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return PEER_NOT_STARTED;
    // Without a layer the family stays Unspecified, so a name may resolve to either family.
    family = layer_ ? family_ : netcore::AddressFamily::Unspecified;
  }
  std::optional<netcore::Address> target =
      ParseNumeric(host, remotePort, netcore::AddressFamily::Unspecified);
  if (!target) {
    // A name: resolved on the calling thread, outside the lock.
    const std::uint64_t wait = timeoutTime != 0 ? timeoutTime : 10000;
    auto resolved = netcore::Resolve(family, host, remotePort, wait);
    if (!resolved || resolved.Value().empty()) return CANNOT_RESOLVE_DOMAIN_NAME;
    target = resolved.Value().front();
  }

  std::lock_guard lock(mutex_);
  // Checked again because Shutdown may have run while the lock was released for resolving.
  if (!started_) return PEER_NOT_STARTED;
  if (Connection* existing = Find(*target)) {
    return existing->state == Connection::State::kConnected ? ALREADY_CONNECTED_TO_ENDPOINT
                                                            : CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS;
  }
  if (connections_.size() >= max_connections_) return NO_FREE_CONNECTIONS;
  // The first outgoing connection of an unbound peer binds port 0 on the wildcard address of the
  // target's family. After that, a target of the other family is refused.
  if (!layer_) {
    auto any = ParseNumeric("", 0, target->Family());
    StartupResult ignored = RAKNET_STARTED;
    if (!any || !OpenLayer(*any, &ignored)) return SOCKET_FAILED;
    StartThread();
  } else if (target->Family() != family_) {
    return SOCKET_FAILED;
  }
  const std::uint64_t now = SteadyNowMs();
  // An id is never 0, because HandleDatagram drops requests with id 0.
  std::uint32_t id = 0;
  while (id == 0) id = static_cast<std::uint32_t>(random_());
  Connection& connection = Add(*target, id, false, now);
  connection.attempts_left = sendConnectionAttemptCount;
  connection.attempt_interval_ms = timeBetweenSendConnectionAttemptsMS;
  // Setting next_attempt_ms to now makes the Tick below send the first request at once.
  connection.next_attempt_ms = now;
  // A timeoutTime of 0 leaves only the attempt count to end the attempt.
  connection.give_up_ms = timeoutTime != 0 ? now + timeoutTime : 0;
  Tick(connection, now);
  SendOutbox();
  return CONNECTION_ATTEMPT_STARTED;
}

// Builds the connection's state and one KCP block per channel; a failed allocation throws
// bad_alloc.
RakPeer::Connection& RakPeer::Add(const netcore::Address& address, std::uint32_t id,
                                  bool incoming, std::uint64_t now) {
  auto connection = usl::MakeUnique<Connection>();
  Connection& c = *connection;
  c.peer = this;
  c.address = SystemAddress(address);
  c.id = id;
  c.incoming = incoming;
  c.timeout_ms = default_timeout_ms_;
  c.last_receive_ms = now;
  c.window_start_ms = now;
  // Each defragmenter accepts up to kKcpMaxChunks chunks, the most that SendList lets one message
  // use.
  c.defragmenters.assign(kOrderingChannels,
                         protocol::MessageDefragmenter(chunk_size_ * protocol::kKcpMaxChunks));
  for (unsigned channel = 0; channel < kOrderingChannels; ++channel) {
    protocol::KcpCreateParams params{channel, &c, 1, &c.resend_bucket, &Connection::EstimateRto,
                                     &c, &Connection::TrackTransmission, &c};
    protocol::KcpControlBlock* block = protocol::KcpCreate(params);
    if (block == nullptr) throw std::bad_alloc();
    c.blocks[channel] = block;
    block->rx_rto = kInitialRtoMs;
    protocol::KcpSetOutput(block, &RakPeer::Output);
    // The KCP mtu is the datagram size minus the 5-byte header, so each KCP output plus that
    // header fits one datagram.
    if (protocol::KcpSetMtu(block, static_cast<int>(mss_ + protocol::kKcpHeaderSize)) < 0) {
      throw std::bad_alloc();
    }
    protocol::KcpNoDelay(block, 1, static_cast<int>(kKcpIntervalMs), 2, 1);
    // The receive window also bounds the out-of-order segments held.
    protocol::KcpWndSize(block, kWindowSegments, kWindowSegments);
    protocol::KcpUpdate(block, static_cast<std::uint32_t>(now));
  }
  connections_.push_back(std::move(connection));
  return c;
}

// Destroys the connection, so references to it dangle afterward; callers return right after
// calling it.
void RakPeer::Remove(Connection& connection) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [&](const auto& c) { return c.get() == &connection; });
  if (found != connections_.end()) connections_.erase(found);
}

// A linear search by source address. There is at most one connection per address, because Connect
// and request handling refuse duplicates.
RakPeer::Connection* RakPeer::Find(const netcore::Address& address) const {
  for (const auto& c : connections_) {
    if (c->address.address == address) return c.get();
  }
  return nullptr;
}

RakPeer::Connection* RakPeer::FindConnected(const netcore::Address& address) const {
  Connection* c = Find(address);
  return c != nullptr && c->state == Connection::State::kConnected ? c : nullptr;
}

Packet* RakPeer::Receive() {
  // The mutex is held only for a step: a poller that finds the thread
  // stepping waits for that step, which may be taking in the very datagrams
  // the poller is after, rather than report nothing and let its caller
  // sleep while they sit in the socket.
  std::lock_guard lock(mutex_);
  if (packets_.empty()) {
    StepForPoller();
    if (packets_.empty()) return nullptr;
  }
  Packet* packet = packets_.front();
  packets_.pop_front();
  // packet_count_ mirrors the queue length for GetReceiveBufferSize, which reads it without the
  // mutex.
  packet_count_.store(packets_.size(), std::memory_order_relaxed);
  queued_bytes_ -= packet->length;
  return packet;
}

void RakPeer::StepForPoller() {
  // Only the built-in UDP layer is stepped from the poller's thread; otherwise the poller only
  // reads the queue.
  if (!stepping_thread_ || !started_ || !udp_ || layer_ != &*udp_) return;
  wake_pending_ = false;  // as on the thread: this step sends what was queued
  StepLocked(SteadyNowMs());
}

void RakPeer::DeallocatePacket(Packet* packet) {
  if (packet == nullptr) return;
  // Freeing uses block_size rather than data, so a packet whose data pointer DrainMessages
  // advanced is still freed whole.
  auto* owned = static_cast<OwnedPacket*>(packet);
  const std::size_t size = owned->block_size;
  owned->~OwnedPacket();
  // Blocks of the pooled size go back to the pool until it holds kPooledPackets; other blocks, and
  // the overflow, go back to the allocator.
  if (size == kPooledPacketBlock) {
    std::lock_guard lock(pool_mutex_);
    if (packet_pool_.size() < kPooledPackets) {
      packet_pool_.push_back(owned);
      return;
    }
  }
  usl::Deallocate(owned, size);
}

RakPeer::OwnedPacket* RakPeer::NewPacket(const SystemAddress& from, std::size_t size) {
  void* block = nullptr;
  std::size_t block_size = sizeof(OwnedPacket) + size;
  if (block_size <= kPooledPacketBlock) {
    // Packets go back from the caller's thread while the next ones are
    // made on the stepping thread: blocks of one size, reused, spare the
    // allocator that hand-over.
    block_size = kPooledPacketBlock;
    std::lock_guard lock(pool_mutex_);
    if (!packet_pool_.empty()) {
      block = packet_pool_.back();
      packet_pool_.pop_back();
    }
  }
  if (block == nullptr) block = usl::Allocate(block_size);
  auto* packet = new (block) OwnedPacket();
  packet->block_size = block_size;
  packet->systemAddress = from;
  packet->length = static_cast<unsigned int>(size);
  // The payload lives right after the OwnedPacket header, in the same block.
  packet->data = reinterpret_cast<unsigned char*>(packet + 1);
  return packet;
}

void RakPeer::Enqueue(Packet* packet) {
  // queued_bytes_ is the figure that DrainMessages compares to kReceiveWindowBytes.
  queued_bytes_ += packet->length;
  packets_.push_back(packet);
  packet_count_.store(packets_.size(), std::memory_order_release);
}

void RakPeer::Post(const SystemAddress& from, const std::uint8_t* bytes, std::size_t size) {
  OwnedPacket* packet = NewPacket(from, size);
  if (size != 0) std::memcpy(packet->data, bytes, size);
  Enqueue(packet);
}

std::uint32_t RakPeer::SendList(const char** data, const int* lengths, int numParameters,
                                PacketPriority priority, PacketReliability reliability,
                                char orderingChannel, const AddressOrGUID systemIdentifier,
                                bool broadcast, std::uint32_t /*forceReceiptNumber*/) {
  const auto channel = static_cast<unsigned char>(orderingChannel);
  // Only reliable, ordered, unicast sends on a valid channel and priority are taken. Anything else
  // returns receipt 0, as do the failures below.
  if (reliability != RELIABLE_ORDERED || channel >= kOrderingChannels || broadcast ||
      priority < IMMEDIATE_PRIORITY || priority >= NUMBER_OF_PRIORITIES || numParameters < 0 ||
      (numParameters > 0 && (data == nullptr || lengths == nullptr))) {
    return 0;
  }
  std::uint64_t total = 0;
  for (int i = 0; i < numParameters; ++i) {
    if (lengths[i] < 0 || (lengths[i] > 0 && data[i] == nullptr)) return 0;
    total += static_cast<std::uint64_t>(lengths[i]);
  }

  std::unique_lock lock(mutex_);
  Connection* connection = FindConnected(systemIdentifier.systemAddress.address);
  if (connection == nullptr || connection->local_closing || connection->remote_closing) return 0;
  // The message plus the fragmenter's count byte must fit in kKcpMaxChunks chunks, found as the
  // ceiling of (total + 1) / chunk_size_. For example, a chunk of 1000 and a total of 1999 give
  // 2999 / 1000 = 2 chunks.
  if ((total + 1 + chunk_size_ - 1) / chunk_size_ > protocol::kKcpMaxChunks) return 0;
  // The caller blocks while the window is full. The check counts only bytes queued before this
  // message, so one large message can push unsent_bytes above kSendWindowBytes.
  if (connection->unsent_bytes > kSendWindowBytes) {
    // The connection may have changed during the wait, so the one that is returned is used from
    // here on.
    connection = WaitForSendRoom(lock, *connection);
    if (connection == nullptr) return 0;
  }

  protocol::KcpControlBlock* block = connection->blocks[channel];
  const auto queue = [&](const unsigned char* chunk, std::uint64_t size) {
    if (protocol::KcpSend(block, chunk, static_cast<int>(size)) < 0) {
      throw std::bad_alloc();  // chunks fit KCP; only allocation fails
    }
    // Counts the segments KCP will make of the chunk, at least one even when the chunk is empty,
    // so that enqueued follows snd_nxt. For example, an mss of 1000 and a 2500-byte chunk add 3.
    connection->enqueued[channel] +=
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (size + mss_ - 1) / mss_));
  };
  if (total + 1 <= chunk_size_) {
    // One chunk: the fragmenter's count byte 0 and the message, joined in the
    // peer's buffer that KCP copies from.
    send_buffer_.clear();
    send_buffer_.push_back(0);
    for (int i = 0; i < numParameters; ++i) {
      const auto* piece = reinterpret_cast<const unsigned char*>(data[i]);
      send_buffer_.insert(send_buffer_.end(), piece, piece + lengths[i]);
    }
    queue(send_buffer_.data(), send_buffer_.size());
  } else {
    protocol::KcpBuffer payload = protocol::KcpBuffer::with_capacity(total + 1, 1);
    for (int i = 0; i < numParameters; ++i) {
      const auto* piece = reinterpret_cast<const unsigned char*>(data[i]);
      payload.append(piece, piece + lengths[i]);
    }
    auto chunks = protocol::MessageFragmenter::Fragment(std::move(payload), chunk_size_);
    // Fragmentation can only fail before anything was queued, so a refused message leaves the
    // channel untouched.
    if (!chunks) return 0;
    for (const auto& chunk : chunks.Value()) queue(chunk.data(), chunk.size());
  }
  // end is where snd_nxt will stand once every segment of the message has gone out once.
  connection->pending[channel].push_back(
      {static_cast<std::uint8_t>(priority), total, connection->enqueued[channel]});
  connection->unsent_bytes += total;
  // A message that follows the previous one closely is part of a burst: the
  // peer's thread sends it, with whatever else the channel has queued by
  // then, and a thread waiting for datagrams is woken once for them all. A
  // lone message goes out at once.
  const std::uint64_t now_ns = SteadyNowNs();
  const bool burst = now_ns - last_send_ns_ < kBurstGapNs;
  last_send_ns_ = now_ns;
  // Without a stepping thread every message is flushed at once.
  if (stepping_thread_ && burst) {
    connection->send_mask |= 1u << channel;
    // One wake per burst: wake_pending_ stays set until a step sends the queued channels.
    if (!wake_pending_) {
      wake_pending_ = true;
      (void)layer_->WakeUp();
    }
  } else {
    block->current = static_cast<std::uint32_t>(SteadyNowMs());
    protocol::KcpFlush(block);
    SendOutbox();
  }
  // Receipts skip 0, which callers read as failure.
  if (++receipt_ == 0) ++receipt_;
  return receipt_;
}

RakPeer::Connection* RakPeer::WaitForSendRoom(std::unique_lock<std::mutex>& lock,
                                              Connection& waiting) {
  // The id and address are copied because the connection may be destroyed while the lock is
  // released; a connection found again under a different id is treated as gone.
  const std::uint32_t id = waiting.id;
  const netcore::Address address = waiting.address.address;
  // What waits for the thread goes out now, as far as the window lets it.
  if (waiting.send_mask != 0) {
    waiting.FlushBurst(static_cast<std::uint32_t>(SteadyNowMs()));
    SendOutbox();
  }
  while (true) {
    Connection* connection = FindConnected(address);
    if (connection == nullptr || connection->id != id || connection->local_closing ||
        connection->remote_closing || shutting_down_) {
      return nullptr;
    }
    // Retires the messages that have gone out once since the last count, which lowers
    // unsent_bytes.
    connection->CountSends();
    if (connection->unsent_bytes <= kSendWindowBytes) return connection;
    if (stepping_thread_) {
      // The thread's steps send, take acknowledgements and drop lost
      // connections; each wakes the waiters.
      ++send_waiters_;
      send_room_.wait(lock);
      --send_waiters_;
    } else {
      // Without a thread the waiter steps the peer itself, after the environment's optional sleep.
      lock.unlock();
      if (environment_.sleep) environment_.sleep(1);
      Step();
      lock.lock();
    }
  }
}

void RakPeer::SetTimeoutTime(std::uint32_t timeMS, const SystemAddress target) {
  std::lock_guard lock(mutex_);
  // An unassigned target sets the default for later connections and for every current one.
  if (!target.IsAssigned()) {
    default_timeout_ms_ = timeMS;
    for (auto& c : connections_) c->timeout_ms = timeMS;
  } else if (Connection* c = Find(target.address)) {
    c->timeout_ms = timeMS;
  }
}

void RakPeer::SetOccasionalPing(bool doPing) {
  std::lock_guard lock(mutex_);
  occasional_ping_ = doPing;
}

RakNetStatistics* RakPeer::GetStatistics(const SystemAddress systemAddress,
                                         RakNetStatistics* rns) {
  if (rns == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  Connection* c = FindConnected(systemAddress.address);
  if (c == nullptr) return nullptr;
  // Counting first keeps the send-buffer figures free of messages that have already gone out.
  c->CountSends();
  RakNetStatistics s;
  for (const auto& queue : c->pending) {
    for (const auto& message : queue) {
      // Messages are bucketed by the priority given to SendList.
      ++s.messageInSendBuffer[message.priority];
      s.bytesInSendBuffer[message.priority] += static_cast<double>(message.bytes);
    }
  }
  for (auto* block : c->blocks) {
    s.messagesInResendBuffer += block->nsnd_buf;
    s.bytesInResendBuffer += protocol::KcpSendBufferBytes(block);
  }
  s.packetlossLastSecond = c->loss_last_second;
  // Total loss is retransmissions over all transmissions; for example, 90 first sends and 10
  // retransmissions give 0.1.
  const std::uint64_t sent = c->first_sends + c->retransmissions;
  s.packetlossTotal =
      sent == 0 ? 0.0f
                : static_cast<float>(static_cast<double>(c->retransmissions) /
                                     static_cast<double>(sent));
  *rns = s;
  return rns;
}

unsigned int RakPeer::GetReceiveBufferSize() {
  // Read without the mutex, so the value may lag the queue.
  return static_cast<unsigned int>(packet_count_.load(std::memory_order_relaxed));
}

int RakPeer::GetLastPing(const AddressOrGUID systemIdentifier) const {
  std::lock_guard lock(mutex_);
  Connection* c = FindConnected(systemIdentifier.systemAddress.address);
  return c == nullptr ? -1 : c->last_ping;
}

SystemAddress RakPeer::GetLocalAddress() const {
  std::lock_guard lock(mutex_);
  if (!layer_) return {};
  auto local = layer_->LocalAddress();
  return local ? SystemAddress(std::move(local).Value()) : SystemAddress();
}

void RakPeer::SendControl(const netcore::Address& to, std::uint8_t kind, std::uint32_t id,
                          const std::uint8_t* body, std::size_t body_size) {
  // The buffer fits the largest body, the disconnect's 4 bytes per channel. Control datagrams
  // bypass the outbox and go out at once.
  std::uint8_t datagram[kHeaderSize + 4 * kOrderingChannels];
  datagram[0] = kind;
  Put32(datagram + 1, id);
  if (body_size != 0) std::memcpy(datagram + kHeaderSize, body, body_size);
  (void)layer_->SendTo(to, std::span<const unsigned char>(datagram, kHeaderSize + body_size));
}

// KCP's output callback. Each segment gets the data header and joins the outbox, and a full outbox
// is sent first, so the new datagram always fits the room OpenLayer sized for a whole datagram.
int RakPeer::Output(const std::uint8_t* bytes, int length, protocol::KcpControlBlock*,
                    void* user) {
  auto& connection = *static_cast<Connection*>(user);
  RakPeer& peer = *connection.peer;
  const std::size_t size = kHeaderSize + static_cast<std::size_t>(length);
  if (peer.outbox_.size() == kOutboxDatagrams ||
      peer.outbox_bytes_.size() - peer.outbox_used_ < size) {
    peer.SendOutbox();
  }
  std::uint8_t* out = peer.outbox_bytes_.data() + peer.outbox_used_;
  out[0] = kData;
  Put32(out + 1, connection.id);
  std::memcpy(out + kHeaderSize, bytes, static_cast<std::size_t>(length));
  peer.outbox_used_ += size;
  // The outbox keeps a pointer to the connection's address, so it has to be sent before that
  // connection is erased; StepLocked sends it after every Tick.
  peer.outbox_.push_back({&connection.address.address, std::span<const std::uint8_t>(out, size)});
  return 0;
}

void RakPeer::SendOutbox() {
  if (outbox_.empty()) return;
  (void)layer_->SendBatch(outbox_);
  // Sending the batch frees the whole outbox, so its memory is reused from the start.
  outbox_.clear();
  outbox_used_ = 0;
}

// Reads batches of up to kReceiveSlots datagrams until the socket is empty or about
// kMaxDatagramsPerStep have been taken, so that timers still run under a flood.
void RakPeer::ReceiveWaiting(std::uint64_t now) {
  const std::size_t slot_bytes = receive_bytes_.size() / kReceiveSlots;
  for (std::size_t taken = 0; taken < kMaxDatagramsPerStep;) {
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
      // The layer narrows each slot's buffer to the datagram it received, so every batch restores
      // the full slot.
      receive_slots_[i] = {&receive_sources_[i],
                           std::span<std::uint8_t>(receive_bytes_.data() + i * slot_bytes,
                                                   slot_bytes),
                           false};
    }
    auto received = layer_->ReceiveBatch(receive_slots_);
    if (!received) {
      // A datagram too large for the layer is gone; anything else ends the
      // batch.
      if (received.Error().code != netcore::ErrorCode::MESSAGE_SIZE) break;
      // Counted so that a stream of oversized datagrams still ends the loop.
      ++taken;
      continue;
    }
    for (std::size_t i = 0; i < received.Value(); ++i) {
      const netcore::ReceiveSlot& slot = receive_slots_[i];
      // Truncated datagrams are dropped.
      if (slot.truncated) continue;
      HandleDatagram(receive_sources_[i], slot.buffer.data(), slot.buffer.size(), now);
    }
    // A batch that is not full took the last datagram waiting.
    if (received.Value() < kReceiveSlots) break;
    taken += received.Value();
  }
}

// The body lists every channel's snd_nxt, 4 little-endian bytes each, so the other side knows
// where each stream ends before it closes.
void RakPeer::SendDisconnect(Connection& connection) {
  std::uint8_t body[4 * kOrderingChannels];
  for (unsigned c = 0; c < kOrderingChannels; ++c) {
    Put32(body + 4 * c, connection.blocks[c]->snd_nxt);
  }
  SendControl(connection.address.address, kDisconnect, connection.id, body, sizeof(body));
}

void RakPeer::Step() {
  std::lock_guard lock(mutex_);
  // Does nothing before Startup or without a layer.
  if (!started_ || !layer_) return;
  StepLocked(SteadyNowMs());
}

void RakPeer::StepLocked(std::uint64_t now) {
  ReceiveWaiting(now);
  for (std::size_t i = 0; i < connections_.size();) {
    const bool alive = Tick(*connections_[i], now);
    // Sent after each Tick so that no queued datagram outlives the address of a connection about
    // to be erased.
    SendOutbox();
    if (alive) {
      ++i;
    } else {
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Wakes senders blocked in WaitForSendRoom so that they count again.
  if (send_waiters_ != 0) send_room_.notify_all();
}

void RakPeer::HandleDatagram(const netcore::Address& from, const std::uint8_t* bytes,
                             std::size_t size, std::uint64_t now) {
  if (size < kHeaderSize) return;
  const std::uint8_t kind = bytes[0];
  const std::uint32_t id = Get32(bytes + 1);
  const std::uint8_t* body = bytes + kHeaderSize;
  const std::size_t body_size = size - kHeaderSize;
  // Connections are keyed by source address, and the header's id must match as well.
  Connection* connection = Find(from);

  if (kind == kRequest) {
    if (id == 0) return;
    if (connection != nullptr) {
      // The answer to a repeated request may have been lost: give it again.
      if (connection->incoming && connection->id == id) {
        SendControl(from, kAccept, id, nullptr, 0);
      } else {
        // A request from an address that already holds a different connection is refused.
        const std::uint8_t reason = ID_NO_FREE_INCOMING_CONNECTIONS;
        SendControl(from, kReject, id, &reason, 1);
      }
      return;
    }
    unsigned incoming = 0;
    for (const auto& c : connections_) incoming += c->incoming ? 1 : 0;
    // max_incoming_ caps incoming connections only, while max_connections_ caps all of them.
    if (incoming >= max_incoming_ || connections_.size() >= max_connections_) {
      const std::uint8_t reason = ID_NO_FREE_INCOMING_CONNECTIONS;
      SendControl(from, kReject, id, &reason, 1);
      return;
    }
    Connection& added = Add(from, id, true, now);
    // An incoming connection counts as connected at once; if the accept is lost, a repeated
    // request gets it again.
    added.state = Connection::State::kConnected;
    added.next_ping_ms = now + kPingIntervalMs;
    SendControl(from, kAccept, id, nullptr, 0);
    PostNotice(added.address, ID_NEW_INCOMING_CONNECTION);
    return;
  }
  if (kind == kDisconnect && (connection == nullptr || connection->id != id)) {
    // The connection is gone already (its notice posted): the sender only
    // needs to hear that the disconnection arrived.
    if (body_size == 4 * kOrderingChannels) SendControl(from, kDisconnectAck, id, nullptr, 0);
    return;
  }
  if (connection == nullptr || connection->id != id) return;

  // While connecting, only an accept or a no-free-connections reject counts. Other datagrams are
  // ignored and do not refresh the receive time.
  if (connection->state == Connection::State::kConnecting) {
    if (kind == kAccept) {
      connection->state = Connection::State::kConnected;
      connection->last_receive_ms = now;
      connection->next_ping_ms = now + kPingIntervalMs;
      PostNotice(connection->address, ID_CONNECTION_REQUEST_ACCEPTED);
    } else if (kind == kReject && body_size == 1 &&
               body[0] == ID_NO_FREE_INCOMING_CONNECTIONS) {
      PostNotice(connection->address, body[0]);
      // Rejects with any other reason are ignored, and the attempts go on.
      Remove(*connection);
    }
    return;
  }

  switch (kind) {
    case kData: {
      if (body_size < protocol::kKcpHeaderSize) return;
      // The KCP conv number names the channel.
      const std::uint32_t channel = protocol::KcpReadConv(body);
      if (channel >= kOrderingChannels) return;
      protocol::KcpControlBlock* block = connection->blocks[channel];
      block->current = static_cast<std::uint32_t>(now);
      // Input that KCP refuses is dropped without refreshing last_receive_ms.
      if (protocol::KcpInput(block, body, static_cast<long>(body_size)) < 0) return;
      // The channel's acknowledgement waits for the next timer pass in Tick.
      connection->flush_mask |= 1u << channel;
      break;
    }
    case kPing:
      if (body_size != 4) return;
      // The pong echoes the sender's 4-byte clock.
      SendControl(from, kPong, id, body, 4);
      break;
    case kPong: {
      if (body_size != 4) return;
      // The ping carried the low 32 bits of this peer's clock. A difference above 2^31 - 1 is a
      // stale or made-up stamp and is ignored.
      const std::uint32_t elapsed = static_cast<std::uint32_t>(now) - Get32(body);
      if (elapsed > 0x7FFFFFFF) return;
      connection->last_ping = static_cast<int>(elapsed);
      break;
    }
    case kDisconnect:
      if (body_size != 4 * kOrderingChannels) return;
      // Only the first disconnect records the ends. Repeats are acknowledged again, because an
      // earlier acknowledgement may have been lost.
      if (!connection->remote_closing) {
        connection->remote_closing = true;
        for (unsigned c = 0; c < kOrderingChannels; ++c) {
          connection->remote_ends[c] = Get32(body + 4 * c);
        }
      }
      SendControl(from, kDisconnectAck, id, nullptr, 0);
      break;
    case kDisconnectAck:
      if (connection->local_closing) connection->disconnect_acknowledged = true;
      break;
    // A repeated accept, the answer to a resent request, only refreshes the receive time.
    case kAccept:
      break;
    default:
      return;
  }
  connection->last_receive_ms = now;
}

// Timers and output of one connection; false when it has ended.
bool RakPeer::Tick(Connection& c, std::uint64_t now) {
  if (c.state == Connection::State::kConnecting) {
    if (c.give_up_ms != 0 && now >= c.give_up_ms) {
      PostNotice(c.address, ID_CONNECTION_ATTEMPT_FAILED);
      return false;
    }
    if (now >= c.next_attempt_ms) {
      // Example: 3 attempts 500 ms apart send at 0, 500 and 1000 ms and give up at 1500 ms, unless
      // give_up_ms comes first.
      if (c.attempts_left == 0) {
        PostNotice(c.address, ID_CONNECTION_ATTEMPT_FAILED);
        return false;
      }
      --c.attempts_left;
      c.next_attempt_ms = now + c.attempt_interval_ms;
      SendControl(c.address.address, kRequest, c.id, nullptr, 0);
    }
    return true;
  }

  if (now - c.last_receive_ms >= c.timeout_ms) {
    PostNotice(c.address, ID_CONNECTION_LOST);
    return false;
  }
  if (occasional_ping_ && now >= c.next_ping_ms) {
    c.next_ping_ms = now + kPingIntervalMs;
    std::uint8_t body[4];
    // The low 32 bits of this peer's clock, echoed back in the pong.
    Put32(body, static_cast<std::uint32_t>(now));
    SendControl(c.address.address, kPing, c.id, body, sizeof(body));
  }
  if (c.local_closing && !c.disconnect_acknowledged && now >= c.next_disconnect_ms) {
    c.next_disconnect_ms = now + kDisconnectResendMs;
    SendDisconnect(c);
  }

  // Messages go out at once; acknowledgements and KCP's timers wait for the
  // first step of the next millisecond (acknowledgements ride along with a
  // message sent before then), so that a burst of datagrams is acknowledged
  // in one datagram per channel.
  const auto now32 = static_cast<std::uint32_t>(now);
  // true only for the first Tick of a given millisecond.
  const bool timers = now != c.last_timer_ms;
  c.last_timer_ms = now;
  for (unsigned channel = 0; channel < kOrderingChannels; ++channel) {
    protocol::KcpControlBlock* block = c.blocks[channel];
    const std::uint32_t bit = 1u << channel;
    // Channels with queued messages flush at once, channels owing acknowledgements only on a timer
    // pass, and all other channels just run KCP's update on a timer pass.
    if ((c.send_mask & bit) != 0 || (timers && (c.flush_mask & bit) != 0)) {
      block->current = now32;
      protocol::KcpFlush(block);
      c.flush_mask &= ~bit;
    } else if (timers) {
      protocol::KcpUpdate(block, now32);
    }
  }
  c.send_mask = 0;

  c.CountSends();
  // Example: 45 first sends and 5 retransmissions within the window give a loss of 5 / 50 = 0.1.
  if (now - c.window_start_ms >= kStatisticsWindowMs) {
    const std::uint64_t first = c.first_sends - c.window_first_sends;
    const std::uint64_t again = c.retransmissions - c.window_retransmissions;
    c.loss_last_second =
        first + again == 0
            ? 0.0f
            : static_cast<float>(static_cast<double>(again) / static_cast<double>(first + again));
    c.window_start_ms = now;
    c.window_first_sends = c.first_sends;
    c.window_retransmissions = c.retransmissions;
  }

  DrainMessages(c);
  // A broken connection was already posted as lost by DrainMessages.
  if (c.broken) return false;
  if (c.remote_closing && c.RemoteStreamsComplete()) {
    PostNotice(c.address, ID_DISCONNECTION_NOTIFICATION);
    return false;
  }
  return true;
}

// Moves complete KCP messages into the packet queue. Each pass starts at drain_channel, so a pass
// cut short by the receive window resumes where it stopped.
void RakPeer::DrainMessages(Connection& c) {
  for (unsigned turn = 0; turn < kOrderingChannels; ++turn) {
    const unsigned channel = (c.drain_channel + turn) % kOrderingChannels;
    protocol::KcpControlBlock* block = c.blocks[channel];
    while (protocol::KcpCompleteMessageCount(block) != 0) {
      if (queued_bytes_ > kReceiveWindowBytes) {
        // Nobody takes the packets: the rest stays in KCP, whose receive
        // window closes once it holds a window of segments. The next drain
        // starts with this channel.
        c.drain_channel = channel;
        return;
      }
      const int size = protocol::KcpPeekSize(block);
      // A negative size means nothing can be taken yet, so the channel is left for the next drain.
      if (size < 0) break;
      const std::uint32_t bit = 1u << channel;
      // Taking from a full window opens it: the next timer pass tells the
      // sender.
      if (block->nrcv_que >= block->rcv_wnd) c.flush_mask |= bit;
      // KCP hands the chunk straight to the packet that will carry it.
      OwnedPacket* packet = NewPacket(c.address, static_cast<std::size_t>(size));
      // On a short read the packet is freed and the channel left as it is.
      if (protocol::KcpRecv(block, packet->data, size) != size) {
        DeallocatePacket(packet);
        break;
      }
      // A count byte of 0 marks a single-chunk message; on a channel that is in the middle of
      // assembling, every chunk goes to the defragmenter.
      if (size != 0 && (c.assembling & bit) == 0 && packet->data[0] == 0) {
        // A whole message in one chunk: all that follows its count byte 0.
        ++packet->data;
        --packet->length;
        Enqueue(packet);
        continue;
      }
      // Fragments are copied out and the packet freed; the defragmenter returns the message once
      // its last chunk has arrived.
      protocol::KcpBuffer chunk(packet->data, packet->data + size);
      DeallocatePacket(packet);
      // Empty chunks carry nothing and are skipped.
      if (chunk.empty()) continue;
      auto added = c.defragmenters[channel].Add(std::move(chunk));
      if (!added) {
        // Only a broken peer sends more chunks than a message may have.
        PostNotice(c.address, ID_CONNECTION_LOST);
        c.broken = true;
        return;
      }
      if (added.Value()) {
        c.assembling &= ~bit;
        const protocol::KcpBuffer& message = *added.Value();
        Post(c.address, message.data(), message.size());
      } else {
        c.assembling |= bit;
      }
    }
  }
  // A complete pass resets the rotation to channel 0.
  c.drain_channel = 0;
}

void RakPeer::StartThread() {
  // Starts only when the environment asks for a thread, and only once.
  if (!environment_.run_thread || thread_.joinable()) return;
  stepping_thread_ = true;
  wake_pending_ = false;
  stop_.store(false);
  thread_ = std::thread([this] { ThreadBody(); });
}

void RakPeer::StopThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the lock so that SendList flushes at once, instead of deferring to a thread
    // that is stopping.
    stepping_thread_ = false;
  }
  stop_.store(true);
  thread_.join();
}

void RakPeer::ThreadBody() {
  // The layer is only replaced while no thread runs.
  shunt::datagram::DatagramLayer& layer = *layer_;
  shunt::datagram::ReceiveOptions wait;
  wait.wait = true;
  // Waits at most 1 ms for a datagram, so timers run about every millisecond even when the peer is
  // idle.
  wait.timeout_ms = 1;
  while (!stop_.load(std::memory_order_acquire)) {
    auto received = layer.Receive(wait);
    std::unique_lock lock(mutex_);
    // A burst that is still being sent goes out when it ends, in one pass
    // (unless its sender's next Receive sends it first): a step per message
    // would take the mutex from the sender again and again. A sender that
    // never pauses still sees its messages go out each millisecond.
    const std::uint64_t wait_start_ns = SteadyNowNs();
    while (wake_pending_ && !stop_.load(std::memory_order_relaxed)) {
      const std::uint64_t now_ns = SteadyNowNs();
      // Example: a sender that sends every 10 µs keeps the burst open, and the thread sends after
      // at most 1 ms of waiting.
      if (now_ns - last_send_ns_ >= kBurstGapNs || now_ns - wait_start_ns >= kMaxBurstWaitNs) {
        break;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::nanoseconds(kBurstGapNs));
      lock.lock();
    }
    const std::uint64_t now = SteadyNowMs();
    wake_pending_ = false;  // this step sends what was queued so far
    // The datagram that woke the thread is handled first and the rest in StepLocked; a source of
    // null means nothing arrived.
    if (received && received.Value().source != nullptr) {
      HandleDatagram(*received.Value().source, received.Value().bytes.data(),
                     received.Value().bytes.size(), now);
    }
    StepLocked(now);
  }
}

// Checks done under the lock every millisecond until it holds or the deadline passes; without a
// thread the caller steps the peer in between.
template <class Done>
void RakPeer::WaitUntil(std::uint64_t deadline_ms, Done done) {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (done()) return;
    }
    if (SteadyNowMs() >= deadline_ms) return;
    if (environment_.run_thread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      if (environment_.sleep) environment_.sleep(1);
      Step();
    }
  }
}

// With a block duration, the peer waits for every connected channel to be acknowledged, then sends
// disconnects and waits for their acknowledgements, all within one deadline. Without one, it
// flushes queued bursts and sends one unacknowledged disconnect per connection. Either way the
// thread stops and everything is released.
void RakPeer::Shutdown(unsigned int blockDuration, unsigned char /*orderingChannel*/,
                       PacketPriority /*disconnectionNotificationPriority*/) {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    // Senders waiting for room give up.
    shutting_down_ = true;
    send_room_.notify_all();
  }
  const std::uint64_t deadline = SteadyNowMs() + blockDuration;
  if (blockDuration > 0) {
    WaitUntil(deadline, [&] {
      for (const auto& c : connections_) {
        if (c->state == Connection::State::kConnected && !c->AllAcknowledged()) return false;
      }
      return true;
    });
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) {
        if (c->state != Connection::State::kConnected) continue;
        c->local_closing = true;
        // 0 makes the next Tick send the disconnect.
        c->next_disconnect_ms = 0;  // the next step sends it
      }
    }
    WaitUntil(deadline, [&] {
      for (const auto& c : connections_) {
        if (c->local_closing && !c->disconnect_acknowledged) return false;
      }
      return true;
    });
  } else {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      if (c->state != Connection::State::kConnected) continue;
      // Messages still queued for the thread go out first, once.
      c->FlushBurst(static_cast<std::uint32_t>(SteadyNowMs()));
      SendOutbox();
      SendDisconnect(*c);
    }
  }
  // The thread is stopped before the release, since it uses the layer and the connections.
  StopThread();
  std::lock_guard lock(mutex_);
  ReleaseAll();
}

// Returns the peer to its unstarted state, so Startup may run again.
void RakPeer::ReleaseAll() {
  // Connections go first, releasing their KCP blocks, before the layer that their datagrams use.
  connections_.clear();
  for (Packet* packet : packets_) DeallocatePacket(packet);
  packets_.clear();
  packet_count_.store(0, std::memory_order_relaxed);
  queued_bytes_ = 0;
  layer_ = nullptr;
  udp_.reset();
  opened_.reset();
  family_ = netcore::AddressFamily::Unspecified;
  started_ = false;
  shutting_down_ = false;
  max_incoming_ = 0;
}

}  // namespace RakNet
