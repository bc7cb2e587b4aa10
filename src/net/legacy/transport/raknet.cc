/*
 * Carries a transport's messages over one connection of the reliable-UDP peer. Listen then Accept,
 * or Connect, starts the peer and polls it until the first connection packet arrives. Establish
 * then publishes the peer's address record through connected_, which Send, Receive and the
 * statistics thread read to tell whether a connection exists. Send passes each message through the
 * insert function, and Receive passes each user packet back through the extract function. Shutdown
 * sends end-of-stream markers and stops the peer once both halves are requested, and the
 * destructor joins the statistics thread before destroying the peer that thread reads.
 */
#include "net/legacy/transport/raknet.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "foundation/clock.h"
#include "foundation/small_devector.h"
#include "foundation/thread.h"
#include "metrics/catalogue.h"
#include "net/legacy/log_net_status.h"

namespace shunt::transport {

namespace rk = ::RakNet;

namespace {

// Caps every timeout so that SteadyNowMs() plus the wait cannot overflow: a timeout_ms of
// UINT64_MAX becomes a deadline of now + 604800000.
constexpr std::uint64_t kMaxWaitMs = 604800000;
// The largest value the int length list handed to SendList can hold; a longer piece is refused
// before the cast to int.
constexpr std::size_t kMaxPieceSize = 2147483647;
// The peer's own retry plan for Connect: three attempts spaced kConnectAttemptIntervalMs apart,
// all inside the remaining deadline.
constexpr unsigned kConnectAttempts = 3;
constexpr unsigned kConnectAttemptIntervalMs = 1000;
// How long the peer's Shutdown may block to flush outgoing data once both halves are shut down.
constexpr unsigned kShutdownBlockMs = 1000;
// Pieces of a message (its identifier byte included) listed inline.
constexpr std::size_t kInlinePieces = 8;

// Builds a log text as a, the decimal number, then b; for example Text("timeout ", 5, " ms") gives
// "timeout 5 ms". Twenty-four characters hold any 64-bit value's 20 digits and the terminator.
usl::string Text(std::string_view a, std::uint64_t number, std::string_view b = {}) {
  usl::string text(a);
  char digits[24];
  const int length = std::snprintf(digits, sizeof(digits), "%llu",
                                   static_cast<unsigned long long>(number));
  text.append(digits, static_cast<std::size_t>(length));
  text.append(b);
  return text;
}

// The four refusals a server can answer a connection request with; Connect reports them as
// REMOTE_SHUTDOWN rather than as a transport failure.
bool IsRejection(unsigned char id) {
  return id == rk::ID_NO_FREE_INCOMING_CONNECTIONS || id == rk::ID_CONNECTION_BANNED ||
         id == rk::ID_INVALID_PASSWORD || id == rk::ID_IP_RECENTLY_CONNECTED;
}

}  // namespace

// Takes a fresh peer instance from the library together with its matching destroy function.
RakNet::RakNet(RakNetSettings settings, ThreadAffinityMasks masks,
               std::shared_ptr<logging::Logger> logger, InternalMetrics* metrics,
               InsertFunction insert, ExtractFunction extract)
    : RakNet(settings, masks, std::move(logger), metrics, std::move(insert), std::move(extract),
             PeerHandle{rk::RakPeerInterface::GetInstance(),
                        &rk::RakPeerInterface::DestroyInstance}) {}

RakNet::RakNet(RakNetSettings settings, ThreadAffinityMasks masks,
               std::shared_ptr<logging::Logger> logger, InternalMetrics* metrics,
               InsertFunction insert, ExtractFunction extract, PeerHandle peer)
    : settings_(settings),
      masks_(masks),
      logger_(std::move(logger)),
      insert_(std::move(insert)),
      extract_(std::move(extract)),
      metrics_(metrics),
      peer_(peer) {
  // With null metrics nothing is enabled, and PublishStatistics later returns before touching any
  // gauge.
  if (metrics_ != nullptr) {
    EnableMetricGroup(std::span<MetricInstance>(metrics_->data(), metrics_->size()),
                      metric_groups::raknet);
  }
}

// The order matters: the peer is shut down first, then the statistics thread is stopped and
// joined, and only then is the peer destroyed, because PublishStatistics calls the peer without a
// lock.
RakNet::~RakNet() {
  Shutdown(kShutdownBoth);
  {
    // statistics_stop_ is set under the mutex so the loop's wait predicate cannot miss it between
    // its check and its sleep.
    std::lock_guard lock(statistics_mutex_);
    statistics_stop_ = true;
  }
  statistics_wake_.notify_all();
  if (statistics_thread_.joinable()) statistics_thread_.join();
  if (peer_.peer != nullptr) peer_.destroy(peer_.peer);
}

// Logs the error and returns it as a failed result; Receive turns that into its own result with
// .Error().
TransportResult RakNet::Fail(TransportError error) {
  return LogNetStatusError(*logger_, std::move(error));
}

void RakNet::PollSleep() const {
  // With an interval of 0 the poll loops spin without sleeping.
  if (settings_.poll_interval_millis != 0) {
    SleepClosely(std::chrono::milliseconds(settings_.poll_interval_millis));
  }
}

TransportResult RakNet::Listen(const netcore::Address& address) {
  LogNetStatusInfo(*logger_, usl::string("RakNet::Listen on ").append(address.ToString()));
  // One transport serves only one role: a second Listen, or a Listen after Connect, is refused.
  if (listening_.load() || connected_.load() != nullptr) return Fail(AlreadyInUseError());
  const usl::string host = address.HostToString();
  rk::SocketDescriptor descriptor(address.Port(), host.c_str());
  // An address family other than IPv4 or IPv6 leaves the family at 0 for the peer to interpret.
  switch (address.Family()) {
    case netcore::AddressFamily::IPv4:
      descriptor.socketFamily = rk::kFamilyIPv4;
      break;
    case netcore::AddressFamily::IPv6:
      descriptor.socketFamily = rk::kFamilyIPv6;
      break;
    default:
      descriptor.socketFamily = 0;
  }
  LogNetStatusInfo(*logger_, "calling RakPeerInterface::Startup");
  std::lock_guard lock(peer_mutex_);
  // One socket, at most one connection.
  const rk::StartupResult started = peer_.peer->Startup(1, &descriptor, 1, -99999);
  if (started != rk::RAKNET_STARTED) {
    // Startup codes that blame the arguments (unsupported family, wrong descriptor count) map to
    // INVALID_ARGUMENT; every other failure maps to TRANSPORT.
    const ErrorCode code =
        started == rk::SOCKET_FAMILY_NOT_SUPPORTED || started == rk::INVALID_SOCKET_DESCRIPTOR_COUNT
            ? ErrorCode::INVALID_ARGUMENT
            : ErrorCode::TRANSPORT;
    return Fail(TransportError(
        code, Text("RakNet startup failed with code: ", static_cast<std::uint64_t>(started))));
  }
  // Only one remote peer may connect to the listener.
  peer_.peer->SetMaximumIncomingConnections(1);
  LogNetStatusInfo(*logger_, "RakNet::Listen successful");
  listening_.store(true);
  return {};
}

// Returns the packet's first byte (0 to 255) or -1 when there is no packet or it is empty, so
// callers can test id >= 0 for "some packet arrived".
int RakNet::LogInitialPacket(const rk::Packet* packet) {
  if (packet == nullptr) {
    LogNetStatusInfo(*logger_, "initial RakPeerInterface::Receive returned no packet");
    return -1;
  }
  if (packet->length == 0) {
    LogNetStatusInfo(*logger_, "initial RakPeerInterface::Receive returned zero-length packet");
    return -1;
  }
  LogNetStatusInfo(*logger_,
                   Text("initial RakPeerInterface::Receive returned packet with message identifier ",
                        packet->data[0]));
  return packet->data[0];
}

void RakNet::Establish() {
  // Publishing the record's address is what marks the transport connected; peer_address_ owns the
  // record and keeps it until destruction, so the pointer stays valid.
  connected_.store(peer_address_.get());
  peer_.peer->SetTimeoutTime(settings_.timeout_millis, peer_address_->systemAddress);
  peer_.peer->SetOccasionalPing(true);
}

TransportResult RakNet::Accept(std::uint64_t timeout_ms) {
  LogNetStatusInfo(*logger_, Text("RakNet::Accept with timeout ", timeout_ms, " ms"));
  if (connected_.load() != nullptr) return Fail(AlreadyInUseError());
  if (!listening_.load()) return Fail(NotListeningError());
  // The timeout is checked only after a poll and a sleep, so even timeout_ms 0 polls the peer once
  // before failing.
  const std::uint64_t deadline = SteadyNowMs() + std::min(timeout_ms, kMaxWaitMs);
  while (true) {
    // A Shutdown of both halves from another thread ends the wait, both before and after each
    // poll.
    if (BothHalvesShutDown()) return Fail(ShutDownLocallyError());
    LogNetStatusInfo(*logger_, "calling initial RakPeerInterface::Receive");
    {
      std::unique_lock lock(peer_mutex_);
      rk::Packet* packet = peer_.peer->Receive();
      const int id = LogInitialPacket(packet);
      // Packets other than a new incoming connection are released and ignored while Accept waits.
      if (id == rk::ID_NEW_INCOMING_CONNECTION) {
        peer_address_ = usl::MakeUnique<rk::AddressOrGUID>(packet->systemAddress);
        Establish();
        peer_.peer->DeallocatePacket(packet);
        // The peer lock is released before the statistics thread starts.
        lock.unlock();
        StartStatisticsThread();
        LogNetStatusInfo(*logger_, "RakNet::Accept successful");
        return {};
      }
      if (packet != nullptr) peer_.peer->DeallocatePacket(packet);
    }
    if (BothHalvesShutDown()) {
      return Fail(TransportError(ErrorCode::LOCAL_SHUTDOWN, "shutdown called during accept"));
    }
    PollSleep();
    if (SteadyNowMs() >= deadline) {
      return Fail(TransportError(ErrorCode::TIMEOUT,
                                 "timed out while waiting for incoming RakNet connection"));
    }
  }
}

void RakNet::StopPeerAfterFailedConnect() { peer_.peer->Shutdown(0, 0, rk::LOW_PRIORITY); }

TransportResult RakNet::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  LogNetStatusInfo(*logger_, usl::string("RakNet::Connect to ")
                                 .append(address.ToString())
                                 .append(Text(" with timeout ", timeout_ms, " ms")));
  if (listening_.load() || connected_.load() != nullptr) return Fail(AlreadyInUseError());
  const std::uint64_t deadline = SteadyNowMs() + std::min(timeout_ms, kMaxWaitMs);
  const usl::string host = address.HostToString();
  // The target record is built before the connection succeeds and moves into peer_address_ only on
  // acceptance.
  auto prepared = usl::MakeUnique<rk::AddressOrGUID>(rk::SystemAddress(address));
  // A default descriptor lets the peer choose its local port.
  rk::SocketDescriptor descriptor;

  LogNetStatusInfo(*logger_, "calling RakPeerInterface::Startup");
  {
    std::lock_guard lock(peer_mutex_);
    const rk::StartupResult started = peer_.peer->Startup(1, &descriptor, 1, -99999);
    if (started != rk::RAKNET_STARTED) {
      const ErrorCode code = started == rk::SOCKET_FAMILY_NOT_SUPPORTED ||
                                     started == rk::INVALID_SOCKET_DESCRIPTOR_COUNT
                                 ? ErrorCode::INVALID_ARGUMENT
                                 : ErrorCode::TRANSPORT;
      return Fail(TransportError(
          code, Text("RakNet startup failed with code: ", static_cast<std::uint64_t>(started))));
    }
    LogNetStatusInfo(*logger_, "calling RakPeerInterface::Connect");
    const std::uint64_t now = SteadyNowMs();
    // The time left may already be 0 if Startup took the whole budget; it is clamped to 32 bits
    // for the peer's time-out parameter.
    const std::uint64_t remaining = deadline > now ? deadline - now : 0;
    const rk::ConnectionAttemptStarted attempt = peer_.peer->Connect(
        host.c_str(), address.Port(), "", 0, nullptr, 0, kConnectAttempts,
        kConnectAttemptIntervalMs, static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, 0xFFFFFFFF)));
    if (attempt != rk::CONNECTION_ATTEMPT_STARTED) {
      // Only an unresolvable host name maps to RESOLUTION.
      const ErrorCode code = attempt == rk::CANNOT_RESOLVE_DOMAIN_NAME ? ErrorCode::RESOLUTION
                                                                       : ErrorCode::TRANSPORT;
      return Fail(TransportError(code, Text("RakNet connection attempt failed with code: ",
                                            static_cast<std::uint64_t>(attempt))));
    }
  }

  while (true) {
    if (BothHalvesShutDown()) return Fail(ShutDownLocallyError());
    LogNetStatusInfo(*logger_, "calling initial RakPeerInterface::Receive");
    {
      std::unique_lock lock(peer_mutex_);
      rk::Packet* packet = peer_.peer->Receive();
      const int id = LogInitialPacket(packet);
      if (id == rk::ID_CONNECTION_REQUEST_ACCEPTED) {
        peer_address_ = std::move(prepared);
        Establish();
        peer_.peer->DeallocatePacket(packet);
        lock.unlock();
        StartStatisticsThread();
        LogNetStatusInfo(*logger_, "RakNet::Connect successful");
        return {};
      }
      if (packet != nullptr) peer_.peer->DeallocatePacket(packet);
      // Any packet other than acceptance ends the attempt: the peer is stopped at once, and the
      // identifier decides the error code.
      if (id >= 0) {
        StopPeerAfterFailedConnect();
        if (id == rk::ID_CONNECTION_ATTEMPT_FAILED) {
          return Fail(
              TransportError(ErrorCode::TRANSPORT, "failed to establish RakNet connection"));
        }
        if (IsRejection(static_cast<unsigned char>(id))) {
          return Fail(TransportError(
              ErrorCode::REMOTE_SHUTDOWN,
              Text("RakNet connection attempt rejected with message ID ", id)));
        }
        return Fail(TransportError(
            ErrorCode::TRANSPORT,
            Text("RakNet connection attempt failed with unexpected packet ID ", id)));
      }
    }
    if (BothHalvesShutDown()) {
      return Fail(TransportError(ErrorCode::LOCAL_SHUTDOWN, "shutdown called during connect"));
    }
    PollSleep();
    // On a timeout the peer is stopped under the lock, so that a later Connect or Listen can call
    // Startup again.
    if (SteadyNowMs() >= deadline) {
      {
        std::lock_guard lock(peer_mutex_);
        StopPeerAfterFailedConnect();
      }
      return Fail(
          TransportError(ErrorCode::TIMEOUT, "timed out while establishing RakNet connection"));
    }
  }
}

TransportResult RakNet::Send(const std::uint8_t* data, std::size_t length, std::size_t channel) {
  // Channels wrap onto the 31 streams, and stream s uses ordering channel s + 1; channel 33 gives
  // stream 2 on ordering channel 3, so ordering channel 0 is never used here.
  const auto stream = static_cast<std::uint8_t>(channel % kStreamCount);
  return SendOn(data, length, stream, static_cast<unsigned char>(stream + 1));
}

TransportResult RakNet::SendOn(const std::uint8_t* data, std::size_t length, std::uint8_t stream,
                               unsigned char ordering_channel) {
  // Send reads the connection without the peer mutex; connected_ is only ever set to a record that
  // lives until destruction.
  const rk::AddressOrGUID* target = connected_.load();
  if (target == nullptr) return Fail(NotConnectedError());
  // The stream byte goes to the insert function, and its pieces are sent behind the user-packet
  // identifier byte.
  InsertResult inserted = insert_(data, length, stream);
  if (!inserted.Valid()) {
    return Fail(TransportError(ErrorCode::PAYLOAD, "insert function returned invalid result"));
  }
  // Static, so the identifier byte's pointer stays valid for the whole SendList call.
  static const char kUserPacket = static_cast<char>(rk::ID_USER_PACKET_ENUM);
  const std::size_t count = inserted.pieces.size() + 1;
  // A message of a few pieces lists them without touching the heap.
  usl::small_devector<const char*, kInlinePieces> pieces;
  usl::small_devector<int, kInlinePieces> lengths;
  // Reserving the full count up front means the pushes below never reallocate midway.
  pieces.reserve_back(count);
  lengths.reserve_back(count);
  pieces.push_back(&kUserPacket);
  lengths.push_back(1);
  for (std::size_t i = 0; i < inserted.pieces.size(); ++i) {
    // Oversized pieces are refused before the shutdown and connection checks, so that error wins
    // when both apply.
    if (inserted.sizes[i] > kMaxPieceSize) return Fail(MessageTooLargeError());
    pieces.push_back(reinterpret_cast<const char*>(inserted.pieces[i]));
    lengths.push_back(static_cast<int>(inserted.sizes[i]));
  }
  // Checked after the insert function ran: Shutdown sends its markers through this function before
  // setting this flag, otherwise the markers themselves would be refused here.
  if (send_shut_down_.load()) return Fail(ShutDownLocallyError());
  if (connection_lost_.load()) {
    return Fail(TransportError(ErrorCode::TRANSPORT, "RakNet connection lost"));
  }
  const std::uint32_t accepted = peer_.peer->SendList(
      pieces.data(), lengths.data(), static_cast<int>(count), rk::MEDIUM_PRIORITY,
      rk::RELIABLE_ORDERED, static_cast<char>(ordering_channel), *target, false, 0);
  // SendList returns 0 when the peer did not take the message.
  if (accepted == 0) {
    return Fail(TransportError(ErrorCode::PAYLOAD, "failed writing RakNet message"));
  }
  return {};
}

ReceiveResult RakNet::Receive() {
  if (connected_.load() == nullptr) return Fail(NotConnectedError()).Error();
  // Receive holds the peer lock while polling and drops it only during the sleep, so Shutdown and
  // the other lockers can get in between polls.
  std::unique_lock lock(peer_mutex_);
  while (true) {
    rk::Packet* packet = peer_.peer->Receive();
    if (packet == nullptr) {
      // Closed-state errors are reported only when the queue is empty, so every message queued
      // ahead of the markers or the disconnection notice is delivered first. A local receive
      // shutdown wins over a remote close, and a remote close wins over a lost connection.
      if (receive_shut_down_.load()) return Fail(ShutDownLocallyError()).Error();
      if (markers_received_ >= kStreamCount || disconnection_seen_.load()) {
        return Fail(RemotePeerClosedError()).Error();
      }
      if (connection_lost_.load()) {
        return Fail(TransportError(ErrorCode::TRANSPORT, "RakNet connection lost")).Error();
      }
      lock.unlock();
      PollSleep();
      lock.lock();
      continue;
    }
    // Releases the packet on every exit from this iteration, including continue and return; the
    // message below is copied out before that happens.
    struct Release {
      rk::RakPeerInterface* peer;
      rk::Packet* packet;
      ~Release() { peer->DeallocatePacket(packet); }
    } release{peer_.peer, packet};
    if (packet->length == 0) continue;
    const unsigned char id = packet->data[0];
    // Disconnection and connection-lost packets only set flags here; the matching error is raised
    // once the queue runs dry.
    if (id == rk::ID_DISCONNECTION_NOTIFICATION) disconnection_seen_.store(true);
    if (id == rk::ID_CONNECTION_LOST) connection_lost_.store(true);
    if (id != rk::ID_USER_PACKET_ENUM) continue;
    ExtractResult extracted = extract_(packet->data + 1, packet->length - 1);
    if (!extracted.Valid()) {
      return Fail(TransportError(ErrorCode::PAYLOAD, "extract function returned invalid result"))
          .Error();
    }
    if (extracted.stream == kMarkerStream) {
      // Saturates at 255 so the 8-bit count cannot wrap back below kStreamCount.
      if (markers_received_ < 0xFF) ++markers_received_;
      continue;
    }
    Message message;
    message.stream = extracted.stream;
    std::size_t total = 0;
    // Sums the piece sizes first so the message storage is allocated once.
    for (std::size_t size : extracted.sizes) total += size;
    message.data.reserve(total);
    for (std::size_t i = 0; i < extracted.pieces.size(); ++i) {
      message.data.insert(message.data.end(), extracted.pieces[i],
                          extracted.pieces[i] + extracted.sizes[i]);
    }
    return message;
  }
}

void RakNet::Shutdown(ShutdownType type) {
  LogNetStatusInfo(*logger_,
                   usl::string("RakNet::Shutdown with type ").append(ShutdownTypeName(type)));
  std::lock_guard lock(peer_mutex_);
  // Only a first request of kShutdownSend, before any other request, sends markers: one empty
  // message per stream, each on that stream's own ordering channel, so each marker arrives after
  // the data sent ahead of it. The stream byte is kMarkerStream. SendOn is called directly,
  // without Send's channel mapping, while this function holds the peer lock.
  if (type == kShutdownSend && !send_requested_ && !receive_requested_) {
    for (std::uint8_t stream = 0; stream < kStreamCount; ++stream) {
      LogNetStatusInfo(*logger_, Text("sending empty shutdown message on stream ", stream));
      TransportResult sent = SendOn(nullptr, 0, kMarkerStream, static_cast<unsigned char>(stream + 1));
      if (!sent) LogNetStatusError(*logger_, sent.Error());
    }
    send_shut_down_.store(true);
  }
  // The local receive flag is set only for a receive-only request; a kShutdownBoth request gets it
  // only once both halves are requested below.
  if (type == kShutdownReceive) receive_shut_down_.store(true);
  if (ShutsDownSend(type)) send_requested_ = true;
  if (type != kShutdownSend) receive_requested_ = true;
  // Once both halves have been requested, across one or several calls, the peer is stopped,
  // blocking up to kShutdownBlockMs, and both flags are set so that waiting calls end. For
  // example, Shutdown(kShutdownSend) followed by Shutdown(kShutdownReceive) first sends 31 markers
  // and then stops the peer.
  if (send_requested_ && receive_requested_) {
    LogNetStatusInfo(*logger_, Text("calling RakPeerInterface::Shutdown with timeout ",
                                    kShutdownBlockMs, " ms"));
    peer_.peer->Shutdown(kShutdownBlockMs, 0, rk::LOW_PRIORITY);
    send_shut_down_.store(true);
    receive_shut_down_.store(true);
    LogNetStatusInfo(*logger_, "RakNet::Shutdown successful");
  }
}

void RakNet::StartStatisticsThread() {
  // Runs on the second affinity mask; Accept and Connect call this after each successful
  // connection.
  statistics_thread_ = detail::ThreadAffinityThunk(masks_.second, [this] { StatisticsLoop(); });
}

void RakNet::StatisticsLoop() {
  std::unique_lock lock(statistics_mutex_);
  // Publishes with the mutex released, then waits up to one second or until statistics_stop_ is
  // set; the predicate also covers spurious wake-ups and a stop set before the wait.
  while (!statistics_stop_) {
    lock.unlock();
    PublishStatistics();
    lock.lock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    statistics_wake_.wait_until(lock, until, [this] { return statistics_stop_; });
  }
}

void RakNet::PublishStatistics() {
  const rk::AddressOrGUID* target = connected_.load();
  if (target == nullptr) return;
  // Without figures for the address (the connection is gone) the record
  // keeps, and the gauges show again, the previous ones.
  peer_.peer->GetStatistics(target->systemAddress, &statistics_);
  const unsigned receive_buffer = peer_.peer->GetReceiveBufferSize();
  const int ping_ms = peer_.peer->GetLastPing(*target);
  if (metrics_ == nullptr) return;
  const rk::RakNetStatistics& s = statistics_;
  std::uint64_t messages = 0;
  double bytes = 0.0;
  // The send-buffer gauges sum all priority levels.
  for (int priority = 0; priority < rk::NUMBER_OF_PRIORITIES; ++priority) {
    messages += s.messageInSendBuffer[priority];
    bytes += s.bytesInSendBuffer[priority];
  }
  namespace handles = metric_handles::raknet;
  InternalMetrics& m = *metrics_;
  m.Resolve(handles::raknet_receive_buffer_size).Set(receive_buffer);
  m.Resolve(handles::raknet_send_buffer_size).Set(messages);
  m.Resolve(handles::raknet_send_buffer_size_bytes).Set(bytes);
  m.Resolve(handles::raknet_resend_buffer_size).Set(s.messagesInResendBuffer);
  m.Resolve(handles::raknet_resend_buffer_size_bytes).Set(s.bytesInResendBuffer);
  m.Resolve(handles::raknet_packet_loss_last_second).Set(s.packetlossLastSecond);
  m.Resolve(handles::raknet_packet_loss_lifetime).Set(s.packetlossTotal);
  // The ping is converted from milliseconds to seconds: 250 ms is published as 0.25.
  m.Resolve(handles::raknet_last_ping_seconds).Set(static_cast<double>(ping_ms) / 1000.0);
  m.Resolve(handles::raknet_congestion_control_bytes_per_second_limit)
      .Set(s.BPSLimitByCongestionControl);
  m.Resolve(handles::raknet_outgoing_bandwidth_bytes_per_second_limit)
      .Set(s.BPSLimitByOutgoingBandwidthLimit);
}

}  // namespace shunt::transport
