#pragma once
// RakPeer: the peer behind RakPeerInterface. One DatagramLayer carries every
// connection. Each connection has 32 KCP control blocks (conversation =
// ordering channel) and a MessageDefragmenter per channel, so a message of
// any size up to 256 chunks travels reliably and in order on its channel.
//
// A datagram is a kind byte, the connection's random 32-bit id
// (little-endian) and a body:
//   1 request, 2 accept, 3 reject (body: the rejection's message id),
//   4 data (body: KCP segments of one channel), 5 ping and 6 pong (body: the
//   pinger's 32-bit ms clock), 7 disconnect (body: 32 × the count of
//   segments sent per channel), 8 disconnect acknowledged.
// A datagram that does not parse, names another connection or is refused by
// KCP is dropped; the connection stays.
//
// Step (input, timers, output) runs under the peer's one mutex, every
// millisecond and on every datagram on the peer's thread, or, for a peer
// without a thread, when its owner calls it. Time is SteadyNowMs, so a fake
// clock drives a peer without a thread deterministically: connection ids
// come from a generator seeded by the environment.
//
// SendList sends a message at once, except one that follows the previous
// message within 20 us: that one waits for the peer's thread (woken through
// the layer once per burst), which sends each channel's queued messages
// together once the burst has ended (no message for 20 us) or has gone on
// for a millisecond, or for a Receive that finds no packet, which then steps
// the peer on its caller's thread.
// Acknowledgements and KCP's timers run in the first step of each
// millisecond, unless a message on the channel carries the acknowledgements
// sooner.
//
// Both directions hold a bounded amount for a reader or a link that does not
// keep up. A step moves complete messages out of KCP into the packet queue
// only while the queue holds at most kReceiveWindowBytes; the rest waits in
// KCP, whose receive window then fills and closes, so that the sender stops.
// A SendList whose connection has more than kSendWindowBytes of accepted
// messages not yet sent once waits until the peer's steps have sent enough
// of them (on a peer without a thread it steps itself, as Shutdown does), or
// until the connection is gone or Shutdown begins, which refuse the message.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/core/socket.h"
#include "net/datagram/datagram_layer.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/legacy/raknet/rak_peer_interface.h"
#include "net/modular/protocol/kcp_core.h"

namespace RakNet {

// How a peer reaches the network and passes time; tests replace it.
struct PeerEnvironment {
  using LayerResult =
      shunt::netcore::NetResult<usl::UniquePtr<shunt::datagram::DatagramLayer>>;
  // Opens a layer bound to the address (port 0: any port). Empty: a UDP
  // socket.
  usl::function<LayerResult(const shunt::netcore::Address&)> open_layer;
  // Whether the peer runs Step on a thread of its own. Without one, waits in
  // Shutdown call sleep(1) and then Step, once per millisecond waited.
  bool run_thread = true;
  usl::function<void(std::uint32_t ms)> sleep;
  // Seeds the connection ids; 0 takes a random seed.
  std::uint64_t seed = 0;
};

class RakPeer : public RakPeerInterface {
 public:
  explicit RakPeer(PeerEnvironment environment);
  ~RakPeer() override;
  RakPeer(const RakPeer&) = delete;
  RakPeer& operator=(const RakPeer&) = delete;

  StartupResult Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                        unsigned socketDescriptorCount, int threadPriority) override;
  void SetMaximumIncomingConnections(unsigned short numberAllowed) override;
  ConnectionAttemptStarted Connect(const char* host, unsigned short remotePort,
                                   const char* passwordData, int passwordDataLength,
                                   void* publicKey, unsigned connectionSocketIndex,
                                   unsigned sendConnectionAttemptCount,
                                   unsigned timeBetweenSendConnectionAttemptsMS,
                                   std::uint32_t timeoutTime) override;
  Packet* Receive() override;
  void DeallocatePacket(Packet* packet) override;
  std::uint32_t SendList(const char** data, const int* lengths, int numParameters,
                         PacketPriority priority, PacketReliability reliability,
                         char orderingChannel, const AddressOrGUID systemIdentifier,
                         bool broadcast, std::uint32_t forceReceiptNumber) override;
  void SetTimeoutTime(std::uint32_t timeMS, const SystemAddress target) override;
  void SetOccasionalPing(bool doPing) override;
  RakNetStatistics* GetStatistics(const SystemAddress systemAddress,
                                  RakNetStatistics* rns) override;
  unsigned int GetReceiveBufferSize() override;
  int GetLastPing(const AddressOrGUID systemIdentifier) const override;
  void Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                PacketPriority disconnectionNotificationPriority) override;

  // One step: every waiting datagram, then the timers and output of every
  // connection.
  void Step();
  // The bound local address (unassigned before a socket is open).
  SystemAddress GetLocalAddress() const;
  // The largest message SendList accepts.
  std::uint64_t MaxMessageSize() const;

  struct Connection;

 private:
  void StepLocked(std::uint64_t now);
  // Waits, with the lock, until the connection's unsent bytes are within
  // kSendWindowBytes: the connection then, or null when it is gone, closing,
  // or the peer shuts down.
  Connection* WaitForSendRoom(std::unique_lock<std::mutex>& lock, Connection& waiting);
  // A Receive that finds no packet runs a step itself (under the mutex) when
  // the peer has its thread and its own UDP socket (whose batch reads may
  // run beside the thread's wait): what reached the socket, and what the
  // caller queued for the thread, need not wait for the thread to be
  // scheduled.
  void StepForPoller();
  void HandleDatagram(const shunt::netcore::Address& from, const std::uint8_t* bytes,
                      std::size_t size, std::uint64_t now);
  bool Tick(Connection& connection, std::uint64_t now);
  void DrainMessages(Connection& connection);
  Connection* Find(const shunt::netcore::Address& address) const;
  Connection* FindConnected(const shunt::netcore::Address& address) const;
  Connection& Add(const shunt::netcore::Address& address, std::uint32_t id, bool incoming,
                  std::uint64_t now);
  void Remove(Connection& connection);
  // A packet and its bytes in one block.
  struct OwnedPacket : Packet {
    std::size_t block_size = 0;
  };
  // A packet with room for size bytes, its length size.
  OwnedPacket* NewPacket(const SystemAddress& from, std::size_t size);
  // Small packets come in blocks of one size, and up to kPooledPackets
  // handed-back blocks wait in packet_pool_ for the next ones.
  static constexpr std::size_t kPooledPacketBlock = 2048;
  static constexpr std::size_t kPooledPackets = 64;
  void Enqueue(Packet* packet);
  void Post(const SystemAddress& from, const std::uint8_t* bytes, std::size_t size);
  void PostNotice(const SystemAddress& from, unsigned char id) { Post(from, &id, 1); }
  void SendControl(const shunt::netcore::Address& to, std::uint8_t kind, std::uint32_t id,
                   const std::uint8_t* body, std::size_t body_size);
  void SendDisconnect(Connection& connection);
  bool OpenLayer(const shunt::netcore::Address& bind, StartupResult* startup_error);
  void StartThread();
  void StopThread();
  // Waits (stepping when there is no thread) until done says so or the
  // deadline passes.
  template <class Done>
  void WaitUntil(std::uint64_t deadline_ms, Done done);
  void ThreadBody();
  void ReleaseAll();

  static int Output(const std::uint8_t* bytes, int length, shunt::protocol::KcpControlBlock*,
                    void* user);
  // Sends the data datagrams that KCP made since the last call, in order,
  // in as few system calls as the layer allows. Every pass that flushes KCP
  // ends with it, before any connection can go away.
  void SendOutbox();
  // Reads every waiting datagram, in batches, into HandleDatagram.
  void ReceiveWaiting(std::uint64_t now);

  PeerEnvironment environment_;
  mutable std::mutex mutex_;
  // The layer in use: udp_, or one that the environment opened.
  shunt::datagram::DatagramLayer* layer_ = nullptr;
  std::optional<shunt::datagram::UdpDatagramLayer> udp_;
  usl::UniquePtr<shunt::datagram::DatagramLayer> opened_;
  shunt::netcore::AddressFamily family_ = shunt::netcore::AddressFamily::Unspecified;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool stepping_thread_ = false;  // the thread runs the steps and sends messages
  bool wake_pending_ = false;     // a wake-up is on its way to the thread
  std::uint64_t last_send_ns_ = 0;  // when SendList last took a message
  bool started_ = false;
  unsigned max_connections_ = 0;
  unsigned max_incoming_ = 0;
  bool occasional_ping_ = false;
  std::uint32_t default_timeout_ms_ = 10000;
  std::uint64_t mss_ = 0;
  std::uint64_t chunk_size_ = 1;
  std::uint32_t receipt_ = 0;
  std::vector<usl::UniquePtr<Connection>, usl::allocator<usl::UniquePtr<Connection>>>
      connections_;
  std::deque<Packet*, usl::allocator<Packet*>> packets_;
  std::atomic<std::size_t> packet_count_{0};  // packets_.size(), read without the mutex
  std::uint64_t queued_bytes_ = 0;              // the bytes of the packets in packets_
  std::condition_variable send_room_;           // steps wake senders waiting for room
  unsigned send_waiters_ = 0;
  bool shutting_down_ = false;  // Shutdown has begun: waiting senders give up
  std::mutex pool_mutex_;  // guards packet_pool_ only; taken after mutex_ or alone
  std::vector<void*, usl::allocator<void*>> packet_pool_;
  // Data datagrams waiting for SendOutbox: their bytes one after another in
  // outbox_bytes_, whose size is fixed when the layer opens, so that the
  // entries' spans stay valid.
  std::vector<std::uint8_t, usl::allocator<std::uint8_t>> outbox_bytes_;
  std::size_t outbox_used_ = 0;
  std::vector<shunt::netcore::SendEntry, usl::allocator<shunt::netcore::SendEntry>> outbox_;
  // Receive batches: a buffer and a source address per slot.
  std::vector<std::uint8_t, usl::allocator<std::uint8_t>> receive_bytes_;
  std::vector<shunt::netcore::Address, usl::allocator<shunt::netcore::Address>> receive_sources_;
  std::vector<shunt::netcore::ReceiveSlot, usl::allocator<shunt::netcore::ReceiveSlot>>
      receive_slots_;
  // A message of one chunk, joined by SendList; kept for its storage.
  std::vector<std::uint8_t, usl::allocator<std::uint8_t>> send_buffer_;
  std::mt19937_64 random_;
};

// Messages of at most this many bytes go in one chunk per KCP message; larger
// ones are cut by the fragmenter. A KCP message spans at most 127 segments.
inline constexpr std::uint64_t kSegmentsPerChunk = 127;

// The bounds of what waits for a reader and for the link (see above): about
// what the legacy KCP transport holds before its sender waits.
inline constexpr std::uint64_t kReceiveWindowBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kSendWindowBytes = 2 * 1024 * 1024;

}  // namespace RakNet
