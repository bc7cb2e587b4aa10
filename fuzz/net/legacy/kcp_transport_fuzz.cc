// The legacy KCP transport's own receive path, whole: a transport connects
// over loopback UDP (insecure session) to a peer made of the datagram
// session manager alone, which sends the input's payloads on the session;
// they go through the transport's socket, session, FEC decoder and update
// thread (KcpSession::Receive, KcpConnection::Pass) to Kcp::Receive.
//
// Input: [settings][records]. Settings % 6 picks the transport: bit 0 turns
// FEC (3, 2) on, the rest (/ 2) 1 to 3 data streams (the window is 32
// segments, so the receive budget runs short). Records are [op][length][length bytes]:
//   op bit 7 set:    the bytes as one payload (with FEC, op bit 6 clear
//                    frames them as the next FEC original packet first);
//   op bits 7-6 01:  receive what the transport has queued, after a sync;
//   op bits 7-6 00:  a KCP data segment on stream op % 4 (modulo the
//                    streams and the control stream) carrying the bytes,
//                    fragment number (op >> 2) & 3, numbered by the harness
//                    per stream, FEC-framed when FEC is on.
// At the end the harness syncs and receives until nothing more is queued.
//
// A sync asks every stream for its window (a KCP window probe, which needs
// no sequence number and so gets through whatever the input did to the
// streams) and waits for every answer, which the update thread sends only
// after a pass that took in everything sent before; or until the
// connection ended. The probes go again every 20 ms and the wait ends
// after two seconds, so an input that kills the update thread's socket
// still ends.
//
// Per process: the peer's socket, session manager and thread, and four
// threads that connect transports ahead. A transport is kept for the next
// input of its settings while the inputs leave it as a fresh one would be
// (every message the harness's own segments make delivered, no fragment
// waiting, the connection up); an input that sends raw payloads or on the
// control stream, or that the harness cannot follow, gets it shut down
// (the harness checks that it refuses then) and the next input takes a
// transport connected ahead. libFuzzer's per-input leak check is off by
// default (LLVMFuzzerInitialize): the threads of the peer, the transports
// and the connector allocate while an input runs, so every input would
// look like one that leaks and the check would rerun it; the leak check at
// exit still runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>
#include <utility>

#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/datagram/session_manager.h"
#include "net/datagram/session_registry.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/legacy/transport/kcp.h"
#include "net/modular/connection/socket_drivers.h"
#include "support/fuzz_leak_check.h"

namespace {

using shunt::datagram::DatagramBuffer;
using shunt::datagram::Session;

constexpr std::uint8_t kPush = 81;
constexpr std::uint8_t kWindowAsk = 83;
constexpr std::uint8_t kWindowTell = 84;
constexpr std::uint8_t kFecOriginals = 3;

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

DatagramBuffer Segment(std::uint32_t conv, std::uint8_t cmd, std::uint8_t frg, std::uint32_t sn,
                       const std::uint8_t* bytes, std::size_t length) {
  DatagramBuffer segment(24 + length);
  std::uint8_t* header = segment.data();
  Put32(header, conv);
  header[4] = cmd;
  header[5] = frg;
  header[6] = 128;
  header[7] = 0;
  Put32(header + 8, 0);
  Put32(header + 12, sn);
  Put32(header + 16, 0);
  Put32(header + 20, static_cast<std::uint32_t>(length));
  if (length != 0) std::memcpy(header + 24, bytes, length);
  return segment;
}

DatagramBuffer FecOriginal(std::uint32_t group, std::uint8_t index, const DatagramBuffer& inner) {
  DatagramBuffer framed(7 + inner.size());
  framed[0] = static_cast<std::uint8_t>(group >> 24);
  framed[1] = static_cast<std::uint8_t>(group >> 16);
  framed[2] = static_cast<std::uint8_t>(group >> 8);
  framed[3] = static_cast<std::uint8_t>(group);
  framed[4] = index;
  framed[5] = static_cast<std::uint8_t>(inner.size() >> 8);
  framed[6] = static_cast<std::uint8_t>(inner.size());
  if (!inner.empty()) std::memcpy(framed.data() + 7, inner.data(), inner.size());
  return framed;
}

// The remote side: a session manager that accepts insecure sessions, on a
// thread of its own, noting the window answers of the current session.
class Peer final : public shunt::datagram::SessionManager::Callbacks {
 public:
  Peer()
      : metrics_(std::make_shared<InternalMetrics>()),
        layer_(MakeLayer(address_)),
        registry_(layer_, logger_, *metrics_),
        manager_({}, registry_, layer_, logger_, *metrics_),
        driver_(layer_, manager_, metrics_) {
    manager_.SetCallbacks(this);
    manager_.SetAccepting(true, 60000);
    thread_ = std::thread([this] {
      while (!stop_.load()) driver_.Pass(2, true);
    });
  }
  // Ends the thread, before the process's static objects go.
  void Stop() {
    stop_.store(true);
    thread_.join();
  }

  const shunt::netcore::Address& address() const { return address_; }

  // The peer's side of the session with the identifier, once established
  // (null after ten seconds).
  Session* WaitForSession(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return established_.contains(id); });
    const auto found = established_.find(id);
    if (found == established_.end()) return nullptr;
    Session* session = found->second;
    established_.erase(found);
    return session;
  }
  // The session whose window answers count from now on.
  void Begin(Session* session, bool fec) {
    std::lock_guard lock(mutex_);
    session_ = session;
    fec_ = fec;
    told_ = 0;
  }
  void Send(Session* session, DatagramBuffer payload) { manager_.Send(session, std::move(payload)); }
  // Streams (bits) whose window answer arrived since the last call; waits at
  // most wait_ms for one.
  std::uint32_t TakeTold(std::uint64_t wait_ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return told_ != 0; });
    const std::uint32_t told = told_;
    told_ = 0;
    return told;
  }
  void End(Session* session) {
    {
      std::lock_guard lock(mutex_);
      if (session_ == session) session_ = nullptr;
    }
    manager_.ReleaseSession(session);
  }

  void OnSessionEstablished(Session* session) override {
    std::lock_guard lock(mutex_);
    established_[session->id] = session;
    changed_.notify_all();
  }
  void OnSessionClosed(Session*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnSessionData(Session* session, DatagramBuffer& payload) override {
    std::lock_guard lock(mutex_);
    if (session != session_) return;
    const std::uint8_t* packet = payload.data();
    std::size_t size = payload.size();
    if (fec_) {
      if (size < 7 || packet[4] >= kFecOriginals) return;  // recovery packets
      size = std::min<std::size_t>(size - 7, std::size_t{packet[5]} << 8 | packet[6]);
      packet += 7;
    }
    while (size >= 24) {
      const std::uint32_t conv = Get32(packet);
      const std::size_t length = Get32(packet + 20);
      if (packet[4] == kWindowTell && conv < 32) told_ |= 1u << conv;
      if (length > size - 24) break;
      packet += 24 + length;
      size -= 24 + length;
    }
    changed_.notify_all();
  }
  void OnSessionRemoved(Session*) override {}
  void OnTick() override {}

 private:
  static shunt::datagram::UdpDatagramLayer MakeLayer(shunt::netcore::Address& address) {
    auto socket = shunt::netcore::UdpSocket::Create(shunt::netcore::AddressFamily::IPv4).Value();
    auto loopback =
        shunt::netcore::Resolve(shunt::netcore::AddressFamily::IPv4, "127.0.0.1", 0, 0).Value();
    if (!socket.Bind(loopback.front())) std::abort();
    address = socket.LocalAddress().Value();
    return shunt::datagram::UdpDatagramLayer::Create(std::move(socket), false).Value();
  }

  logging::Logger logger_;
  std::shared_ptr<InternalMetrics> metrics_;
  shunt::netcore::Address address_;
  shunt::datagram::UdpDatagramLayer layer_;
  shunt::datagram::SessionRegistry registry_;
  shunt::datagram::SessionManager manager_;
  shunt::datagram::SocketDriver driver_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::uint64_t, Session*> established_;
  bool fec_ = false;
  Session* session_ = nullptr;
  std::uint32_t told_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A transport connected to the peer, with the peer's side of its session.
struct Connected {
  std::unique_ptr<shunt::transport::Kcp> kcp;
  Session* session = nullptr;
};

shunt::transport::KcpTransportSettings SettingsOf(unsigned kind) {
  shunt::transport::KcpTransportSettings settings;
  settings.multiplex_level = 1 + kind / 2;
  settings.flush_interval_millis = 1;
  settings.send_window_size = 32;
  settings.receive_window_size = 32;
  settings.shutdown_timeout_millis = 0;
  settings.insecure = 1;
  if ((kind & 1) != 0) settings.erasure_codec = shunt::transport::KcpErasureCodec{kFecOriginals, 2, 4};
  return settings;
}

// Shuts the transport down, checks that it refuses, and lets both sides go.
void ShutDown(Connected& connected, Peer& peer) {
  shunt::transport::Kcp* const kcp = connected.kcp.get();
  shunt::transport::detail::KcpConnection& connection = *kcp->connection();
  // A transport that ended, or whose peer closed every stream, refuses now.
  if (connection.queued_messages() == 0 &&
      (connection.shutdown_done() || connection.remote_send_closed())) {
    if (kcp->Receive()) std::abort();
  }
  kcp->Shutdown(shunt::transport::kShutdownBoth);
  if (kcp->Receive()) std::abort();
  connected.kcp.reset();
  peer.End(connected.session);
}

// Connects transports ahead, two for each kind of settings, on four
// threads: a connect spends most of its time waiting for the session's
// handshake steps, so the harness takes a connected one instead of waiting.
// The same threads shut down the transports the harness is done with, which
// takes a while too (the update thread's last pass).
class Connector {
 public:
  static constexpr unsigned kKinds = 6;  // FEC off and on, 1 to 3 streams
  static constexpr std::size_t kAhead = 2;

  Connector(Peer& peer, logging::Logger& logger, std::shared_ptr<InternalMetrics> metrics)
      : peer_(peer), logger_(logger), metrics_(std::move(metrics)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { Run(); });
  }
  // Ends the threads and the transports connected ahead, before the
  // process's static objects go.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
    for (Connected& done : done_) ShutDown(done, peer_);
    done_.clear();
    for (auto& ready : ready_) ready.clear();
  }

  void Retire(Connected connected) {
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(connected));
    changed_.notify_all();
  }

  Connected Take(unsigned kind) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_[kind].empty(); });
    Connected taken = std::move(ready_[kind].front());
    ready_[kind].pop_front();
    changed_.notify_all();
    return taken;
  }

 private:
  void Run() {
    for (;;) {
      unsigned kind = 0;
      std::optional<Connected> done;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          if (stop_ || !done_.empty()) return true;
          for (kind = 0; kind < kKinds; ++kind) {
            if (ready_[kind].size() + making_[kind] < kAhead) return true;
          }
          return false;
        });
        if (stop_) return;
        if (!done_.empty()) {
          done.emplace(std::move(done_.front()));
          done_.pop_front();
        } else {
          ++making_[kind];
        }
      }
      if (done) {
        ShutDown(*done, peer_);
        continue;
      }
      Connected made = Make(kind);
      std::lock_guard lock(mutex_);
      ready_[kind].push_back(std::move(made));
      --making_[kind];
      changed_.notify_all();
    }
  }

  Connected Make(unsigned kind) {
    for (;;) {
      auto kcp = std::make_unique<shunt::transport::Kcp>(
          SettingsOf(kind), shunt::ThreadAffinityMasks{}, logger_, metrics_);
      if (!kcp->Connect(peer_.address(), 10000)) continue;
      auto& path = static_cast<shunt::transport::detail::KcpSession&>(kcp->connection()->path());
      Session* session = peer_.WaitForSession(path.session()->id);
      if (session == nullptr) std::abort();
      return Connected{std::move(kcp), session};
    }
  }

  Peer& peer_;
  logging::Logger& logger_;
  std::shared_ptr<InternalMetrics> metrics_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Connected> ready_[kKinds];
  std::deque<Connected> done_;
  std::size_t making_[kKinds] = {};
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A connected transport kept for the next inputs of its kind while the
// inputs leave it as a fresh one would be but for the sequence numbers:
// the harness numbers its segments on from where the last input ended.
struct Live {
  Connected connected;
  std::uint32_t next_sn[4] = {};
  std::uint32_t fec_packet = 0;
  std::uint32_t probe_group = 0x80000000u;
};

// What the transport's data stream holds after the harness's own segments,
// as far as the harness can tell: KCP messages made of fragment numbers
// that count down to 0, then the legacy fragments they carry (the first
// byte counts the fragments still to come, the first fragment's all of
// them). `known` turns false at anything else.
struct StreamModel {
  bool known = true;
  int open_fragments = -1;  // of the KCP message being sent; -1 between
  std::uint8_t message_first = 0;
  bool message_empty = true;
  std::uint8_t expected = 0, collected = 0;  // the legacy reassembly
  std::size_t segments = 0;
  std::size_t complete = 0;  // legacy messages the transport must deliver

  void Segment(std::uint8_t frg, const std::uint8_t* bytes, std::size_t length) {
    if (++segments > 24) known = false;  // the window may drop the rest
    if (open_fragments < 0) {
      message_empty = true;
    } else if (frg + 1 != open_fragments) {
      known = false;
    }
    if (message_empty && length != 0) {
      message_first = bytes[0];
      message_empty = false;
    }
    open_fragments = frg;
    if (frg != 0) return;
    open_fragments = -1;
    if (message_empty || message_first == 0) return;  // refused, no change
    const std::uint8_t count = message_first;
    if (expected != 0 && count != expected - collected) return;
    if (expected == 0 && count == 1) {
      ++complete;
      return;
    }
    if (expected == 0) expected = count;
    if (++collected == expected) {
      ++complete;
      expected = collected = 0;
    }
  }
  bool Idle() const { return known && open_fragments < 0 && expected == 0; }
};

bool Healthy(shunt::transport::detail::KcpConnection& connection) {
  return !connection.shutdown_done() && !connection.remote_send_closed() &&
         !connection.close_received() && !connection.peer_timed_out() &&
         connection.queued_messages() == 0;
}

Peer* peer = nullptr;
Connector* connector = nullptr;
Live* lives = nullptr;  // one for each kind of settings

void StopThreads() {
  for (unsigned kind = 0; kind < Connector::kKinds; ++kind) {
    if (lives[kind].connected.kcp) ShutDown(lives[kind].connected, *peer);
  }
  connector->Stop();
  peer->Stop();
}

// Hands the transport to the connector's threads to shut down.
void Retire(Live& live) {
  connector->Retire(std::move(live.connected));
  live = Live{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return TurnPerInputLeakCheckOff(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    peer = new Peer;
    connector = new Connector(*peer, *new logging::Logger(), std::make_shared<InternalMetrics>());
    lives = new Live[Connector::kKinds];
    std::atexit(StopThreads);
    return true;
  }();
  (void)started;
  if (size < 1) return 0;

  const unsigned kind = data[0] % Connector::kKinds;
  const bool fec = (kind & 1) != 0;
  const std::uint32_t level = 1 + kind / 2;
  Live& live = lives[kind];
  // A kept transport whose session ended meanwhile goes.
  if (live.connected.kcp && !Healthy(*live.connected.kcp->connection())) Retire(live);
  if (!live.connected.kcp) live.connected = connector->Take(kind);
  shunt::transport::Kcp* const kcp = live.connected.kcp.get();
  Session* const session = live.connected.session;
  peer->Begin(session, fec);
  shunt::transport::detail::KcpConnection& connection = *kcp->connection();

  std::uint32_t* const next_sn = live.next_sn;
  StreamModel models[4];
  bool keep = true;  // nothing the harness cannot follow
  std::size_t received = 0;
  const std::uint32_t all_streams = (2u << level) - 1;
  const auto send = [&](DatagramBuffer payload, bool frame) {
    if (fec && frame) {
      payload = FecOriginal(live.fec_packet / kFecOriginals,
                            static_cast<std::uint8_t>(live.fec_packet % kFecOriginals), payload);
      ++live.fec_packet;
    }
    peer->Send(session, std::move(payload));
  };
  // True once every stream answered a probe sent after everything before;
  // false when the connection ended (or two seconds passed).
  const auto sync = [&] {
    (void)peer->TakeTold(0);
    std::uint32_t told = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end && !connection.shutdown_done()) {
      for (std::uint32_t conv = 0; conv <= level; ++conv) {
        if ((told >> conv & 1) != 0) continue;
        DatagramBuffer probe = Segment(conv, kWindowAsk, 0, 0, nullptr, 0);
        if (fec) probe = FecOriginal(live.probe_group++, 0, probe);
        peer->Send(session, std::move(probe));
      }
      for (int i = 0; i < 20 && told != all_streams && !connection.shutdown_done(); ++i) {
        told |= peer->TakeTold(1);
      }
      if (told == all_streams) return true;
    }
    return false;
  };
  // Takes what the transport queued; a Receive with nothing queued would wait.
  const auto receive = [&](std::size_t most) {
    std::size_t taken = 0;
    while (taken < most && connection.queued_messages() > 0) {
      if (!kcp->Receive()) break;
      ++taken;
    }
    received += taken;
    return taken;
  };

  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* bytes = data + at + 2;
    at += 2 + length;
    if ((op & 0x80) != 0) {
      keep = false;
      send(DatagramBuffer(bytes, bytes + length), (op & 0x40) == 0);
    } else if ((op & 0x40) != 0) {
      if (!sync()) break;
      (void)receive(static_cast<std::size_t>(op & 0x3f) + 1);
    } else {
      const std::uint32_t conv = (op % 4) % (level + 1);
      const auto frg = static_cast<std::uint8_t>((op >> 2) & 3);
      if (conv == 0) keep = false;
      models[conv].Segment(frg, bytes, length);
      send(Segment(conv, kPush, frg, next_sn[conv]++, bytes, length), true);
    }
  }
  bool synced = true;
  for (int round = 0; round < 8 && (synced = sync()) && receive(SIZE_MAX) != 0; ++round) {
  }
  std::size_t complete = 0;
  for (std::uint32_t conv = 1; conv <= level; ++conv) {
    keep = keep && models[conv].Idle();
    complete += models[conv].complete;
  }
  keep = keep && synced && received == complete && Healthy(connection);
  if (!keep) Retire(live);
  return 0;
}
