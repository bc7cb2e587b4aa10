#pragma once
// shunt::transport::RakNet: the legacy transport over one connection of the
// reliable-UDP peer (net/legacy/raknet). It has 31 streams; stream s (mod
// 31) goes out on ordering channel s + 1 as one reliable-ordered message of
// the byte 134 followed by what the insert function makes of the message,
// and comes back through the extract function, which names the stream. A
// send-side shutdown sends one end-of-stream marker per stream (an empty
// message on stream byte 100); the receiver reports the peer closed once it
// has counted 31 of them, or heard the peer's disconnection, and has
// delivered everything that came before.
//
// The transport polls the peer: Accept, Connect and Receive take one packet
// at a time and sleep poll_interval_millis between polls. A statistics
// thread, started by the first connection and stopped by destruction,
// publishes the peer's figures into the ten "raknet_" gauges once a second.
//
// Threads: as every transport (transport.h). The peer mutex serialises the
// calls that start, poll or stop the peer; Send and the statistics thread
// use the peer without it. Send waits while the peer holds a window of
// unsent bytes for the connection (a receiver that does not read closes its
// window); a Shutdown of both halves from another thread ends the wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/legacy/framing.h"
#include "net/legacy/raknet/rak_peer_interface.h"
#include "net/legacy/transport/transport.h"

namespace shunt::transport {

struct RakNetSettings {
  // The peer's time-out for the connected peer.
  std::uint32_t timeout_millis = 60000;
  // The sleep between two polls of the peer; 0 polls without sleeping.
  std::uint32_t poll_interval_millis = 1;
};

class RakNet : public Transport {
 public:
  // The peer and how it is released; a test hands in a scripted peer.
  struct PeerHandle {
    ::RakNet::RakPeerInterface* peer = nullptr;
    void (*destroy)(::RakNet::RakPeerInterface*) = nullptr;
  };

  // metrics may be null (nothing is published).
  RakNet(RakNetSettings settings, ThreadAffinityMasks masks,
         std::shared_ptr<logging::Logger> logger, InternalMetrics* metrics,
         InsertFunction insert, ExtractFunction extract);
  // As above over the given peer, which the transport owns from now on.
  RakNet(RakNetSettings settings, ThreadAffinityMasks masks,
         std::shared_ptr<logging::Logger> logger, InternalMetrics* metrics,
         InsertFunction insert, ExtractFunction extract, PeerHandle peer);
  ~RakNet() override;
  RakNet(const RakNet&) = delete;
  RakNet& operator=(const RakNet&) = delete;

  static constexpr std::uint32_t kStreamCount = 31;
  // The stream byte of an end-of-stream marker.
  static constexpr std::uint8_t kMarkerStream = 100;

  std::uint32_t StreamCount() const override { return kStreamCount; }
  TransportResult Listen(const netcore::Address& address) override;
  TransportResult Accept(std::uint64_t timeout_ms) override;
  TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  TransportResult Send(const std::uint8_t* data, std::size_t length,
                       std::size_t channel) override;
  ReceiveResult Receive() override;

 private:
  TransportResult Fail(TransportError error);
  // Send steps 1 to 5 for a message with its stream byte and channel.
  TransportResult SendOn(const std::uint8_t* data, std::size_t length, std::uint8_t stream,
                         unsigned char ordering_channel);
  // Logs what an initial Receive gave; the identifier, or -1 for none.
  int LogInitialPacket(const ::RakNet::Packet* packet);
  // Takes the connection with the address record: timeout, pings and the
  // statistics thread.
  void Establish();
  void StopPeerAfterFailedConnect();
  void StartStatisticsThread();
  void PollSleep() const;
  void StatisticsLoop();
  void PublishStatistics();
  bool BothHalvesShutDown() const {
    return send_shut_down_.load() && receive_shut_down_.load();
  }

  RakNetSettings settings_;
  ThreadAffinityMasks masks_;
  std::shared_ptr<logging::Logger> logger_;
  InsertFunction insert_;
  ExtractFunction extract_;
  InternalMetrics* metrics_;

  std::thread statistics_thread_;
  bool statistics_stop_ = false;
  std::mutex statistics_mutex_;
  std::condition_variable statistics_wake_;
  ::RakNet::RakNetStatistics statistics_;  // the statistics thread's own

  usl::UniquePtr<::RakNet::AddressOrGUID> peer_address_;
  PeerHandle peer_;
  std::atomic<const ::RakNet::AddressOrGUID*> connected_{nullptr};

  std::atomic<bool> listening_{false};
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> receive_shut_down_{false};
  std::atomic<bool> disconnection_seen_{false};
  std::atomic<bool> connection_lost_{false};

  std::mutex peer_mutex_;
  bool send_requested_ = false;     // under peer_mutex_
  bool receive_requested_ = false;  // under peer_mutex_
  std::uint8_t markers_received_ = 0;  // Receive's thread only
};

}  // namespace shunt::transport
