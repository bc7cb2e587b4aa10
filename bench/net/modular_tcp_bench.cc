// Messages through the whole modular TCP path on loopback.
//
// modular_tcp/<size>: messages of <size> bytes from a worker-side runtime's
// shunt::Connection::Send (blocking, one routing key) to the server-side
// runtime's connection, which takes them with PopReceived in its OnMessages
// on the server's network thread. One TCP shard each side, insecure,
// multiplex level 1, flush delay 0, no log sink, no replay log. The peer is
// a raw loopback TCP socket pair carrying the same messages behind a varint
// length prefix: the benchmark thread writes each message with one writev,
// a receiving thread reads and parses them.
//
// modular_tcp_tls/<size> and modular_tcp_flush5/<size> run ours alone, under
// TLS and with a flush delay of 5 ms (nothing calls Flush, so a burst leaves
// when the delay runs out).
//
// An iteration sends a burst of messages and waits for the last to arrive.
// Each message carries its send time, so the receiving side measures its
// latency from the start of Send to delivery; p50_us and p99_us are taken
// over all messages of the run (a message waits behind those sent before it
// in its burst, on both sides alike).
//
// Both pairs run pinned alike, so that the ratio measures the code and not
// where the scheduler put the threads: the sending side on one CPU, the
// receiving side on another. The receiving thread is the server runtime's
// network thread, which delivers, or the peer's receiving thread; the server
// runtime's other threads (UDP socket, listener, dispatchers: idle here)
// share its CPU. The sending side is the benchmark thread, with the worker
// runtime's threads: its network thread takes in the window updates and
// wakes a sender that waits for room, its dispatcher idles. They have no
// counterpart in the peer, and they run on the sending CPU because that is
// where they are fastest: given a third CPU of their own, every window
// update costs two wake-ups across CPUs (network thread, then sender) in
// place of one, and the 64 KiB row ran about twice as slow. The two CPUs are
// the first two this process may use, or those named in WORKER_BENCH_CPUS
// ("3,5"); with fewer than two (WORKER_BENCH_CPUS= set empty, for one)
// nothing is pinned.
//
// switches_per_msg counts the context switches of the whole process (every
// thread, voluntary and not) during the bursts, per message.
//
// Under callgrind (--instr-atstart=no) only the bursts are instrumented, on
// every thread, and each run writes its message count to stderr, so that
// the instructions per message leave set-up and tear-down out:
//   valgrind --tool=callgrind --instr-atstart=no modular_tcp_bench
//     --benchmark_filter='modular_tcp/ours/64/' --benchmark_min_time=0

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpus.h"
#include "bench_instrument.h"
#include "foundation/bit_codec.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/modular/connection/connection_manager_fixture.h"
#include "net/modular/runtime/connection_manager_runtime.h"
#include "support/self_signed.h"

namespace {

using shunt::netcore::AddressFamily;
using shunt::netcore::TcpSocket;
using Clock = std::chrono::steady_clock;

using bench_cpus::BenchCpus;
using bench_cpus::ScopedPin;

std::size_t BurstSize(std::size_t size) { return std::clamp<std::size_t>((1u << 20) / size, 16, 256); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The context switches of every thread of the process so far.
std::int64_t ContextSwitches() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// A message of `size` bytes (at least 8) whose first 8 bytes are its send time.
void Stamp(std::vector<std::uint8_t>& message) {
  const std::int64_t now = NowNs();
  std::memcpy(message.data(), &now, sizeof(now));
}

// The receiving side's record: latencies, and a wait for a delivered count.
class Delivery {
 public:
  explicit Delivery(std::size_t expected_messages) { latencies_ns_.reserve(expected_messages); }

  // Receiving thread.
  void Record(std::span<const std::uint8_t> message) {
    std::int64_t sent = 0;
    std::memcpy(&sent, message.data(), sizeof(sent));
    latencies_ns_.push_back(NowNs() - sent);
    delivered_.fetch_add(1, std::memory_order_release);
  }
  // Receiving thread, after a batch of Record calls.
  void Notify() {
    if (delivered_.load(std::memory_order_relaxed) < target_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_.notify_one();
  }
  // Benchmark thread: sets the count to wait for, before the burst.
  void Expect(std::uint64_t count) { target_.store(count, std::memory_order_relaxed); }
  // False when the burst has not arrived within 30 s.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] {
      return delivered_.load(std::memory_order_acquire) >= target_.load(std::memory_order_relaxed);
    });
  }
  std::uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }

  // After the last Wait.
  void Report(benchmark::State& state, std::size_t size) {
    auto& l = latencies_ns_;
    if (l.empty()) return;
    const auto percentile = [&](double p) {
      const auto at = static_cast<std::size_t>(p * static_cast<double>(l.size() - 1));
      std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(at), l.end());
      return static_cast<double>(l[at]) / 1e3;
    };
    state.counters["p50_us"] = percentile(0.5);
    state.counters["p99_us"] = percentile(0.99);
    const auto messages = static_cast<std::int64_t>(delivered());
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(messages * static_cast<std::int64_t>(size));
  }

 private:
  std::vector<std::int64_t> latencies_ns_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
  std::mutex mutex_;
  std::condition_variable arrived_;
};

// Sends `burst` stamped messages per iteration through `send` and waits for
// their delivery.
template <class Send>
void RunBursts(benchmark::State& state, Delivery& delivery, std::size_t size, Send send) {
  std::vector<std::uint8_t> message(size, 'm');
  const std::size_t burst = BurstSize(size);
  std::uint64_t sent = 0;
  const std::int64_t switches_before = ContextSwitches();
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    sent += burst;
    delivery.Expect(sent);
    for (std::size_t i = 0; i < burst; ++i) {
      Stamp(message);
      send(message);
    }
    if (!delivery.Wait()) {
      WORKER_BENCH_INSTRUMENT(false);
      state.SkipWithError("messages were lost");
      return;
    }
  }
  WORKER_BENCH_INSTRUMENT(false);
  if (sent != 0) {
    state.counters["switches_per_msg"] =
        static_cast<double>(ContextSwitches() - switches_before) / static_cast<double>(sent);
  }
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented messages: %llu\n", static_cast<unsigned long long>(sent));
  }
  delivery.Report(state, size);
}

// Enough room for the latencies of any run Google Benchmark makes here.
constexpr std::size_t kExpectedMessages = 1 << 20;

// --- ours ------------------------------------------------------------------

// The server's side of the registered connection.
class ServerSide : public shunt::connection::ConnectionManager::Callbacks {
 public:
  explicit ServerSide(Delivery& delivery) : delivery_(delivery) {}
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {}
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>&) override {}
  void OnMessages() override {
    while (auto message = link->PopReceived()) delivery_.Record(message->span());
    delivery_.Notify();
  }
  void OnDisconnected(const ErrorT<shunt::ErrorCode>&) override {}

  std::shared_ptr<shunt::connection::ConnectionImpl> link;

 private:
  Delivery& delivery_;
};

// A server-side runtime with the token registered and a worker-side runtime
// connected to it over TCP shards. Members in destruction order: the
// connection goes first, then the worker, then the server, then what the
// server calls.
class RuntimePair {
 public:
  RuntimePair(Delivery& delivery, bool tls, std::uint32_t flush_delay_ms) : server_side_(delivery) {
    shunt::ConnectionManagerSettings settings;
    settings.bind_host = "127.0.0.1";
    settings.udp_thread_count = 0;
    settings.tcp_thread_count = 1;
    settings.thread_affinity_mask = BenchCpus().SendMask();
    shunt::ServerSettings server_only;
    server_only.negotiation_limits = connection_test::TestLimits();
    server_only.certificate_pem = test_support::SelfSigned().certificate;
    server_only.private_key_pem = test_support::SelfSigned().key;
    // The listener shares the UDP socket's port.
    shunt::ConnectionManagerSettings server_settings = settings;
    server_settings.udp_thread_count = 1;
    server_settings.thread_affinity_mask = BenchCpus().ReceiveMask();
    // The listener takes the port the system gave the UDP socket, which
    // another process may hold for TCP: try again then.
    auto server = shunt::detail::ConnectionManagerImpl::Build(server_settings, logger_, server_only);
    for (int attempt = 1; !server && attempt < 5; ++attempt) {
      server = shunt::detail::ConnectionManagerImpl::Build(server_settings, logger_, server_only);
    }
    if (!server) return;
    server_.emplace(std::move(server).Value());
    server_side_.link = server_->impl().RegisterServerConnection(
        connection_test::ServerParameters("bench"), &server_side_, logger_, {});

    auto worker = shunt::ConnectionManager::Create(settings, logger_);
    if (!worker) return;
    worker_.emplace(std::move(worker).Value());
    auto parameters = connection_test::ConnectRequestFor("bench", true);
    parameters.requested_settings.tcp_settings =
        shunt::TcpSettings{{1, flush_delay_ms}, {1, flush_delay_ms}};
    if (tls) {
      parameters.security_layer = 1;
      parameters.trusted_certificate = test_support::SelfSigned().certificate;
    }
    shunt::detail::MessageCallbacks callbacks;
    callbacks.on_message = [](shunt::detail::MessageBytes&&) {};
    callbacks.on_disconnected = [](const ErrorT<shunt::ErrorCode>&) {};
    auto pending = worker_->Connect("127.0.0.1", server_->impl().udp_port(), parameters, logger_,
                                    std::move(callbacks), {});
    pending.SetCallback([this](Result<shunt::Connection, shunt::ErrorCode> result) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result) connection_ = std::move(result).Value();
      done_ = true;
      completed_.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    completed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
  }

  // Null when the runtimes or the connection could not be made.
  shunt::Connection* connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_ ? &connection_ : nullptr;
  }

 private:
  std::shared_ptr<logging::Logger> logger_ = usl::MakeShared<logging::Logger>();
  ServerSide server_side_;
  std::optional<shunt::ConnectionManager> server_;
  std::optional<shunt::ConnectionManager> worker_;
  std::mutex mutex_;
  std::condition_variable completed_;
  bool done_ = false;
  shunt::Connection connection_;
};

void Ours(benchmark::State& state, bool tls, std::uint32_t flush_delay_ms) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const ScopedPin pin(BenchCpus().send);
  Delivery delivery(kExpectedMessages);
  RuntimePair pair(delivery, tls, flush_delay_ms);
  shunt::Connection* connection = pair.connection();
  if (connection == nullptr) {
    state.SkipWithError("the runtimes did not connect");
    return;
  }
  RunBursts(state, delivery, size, [&](const std::vector<std::uint8_t>& message) {
    connection->Send(message, 0, true);
  });
}

void OursInsecure(benchmark::State& state) { Ours(state, false, 0); }
void OursTls(benchmark::State& state) { Ours(state, true, 0); }
void OursFlushDelay(benchmark::State& state) { Ours(state, false, 5); }

// --- peer ------------------------------------------------------------------

// A connected loopback pair of blocking sockets.
struct RawPair {
  RawPair() {
    const auto loopback = shunt::ResolveAddress("127.0.0.1", 0, 0).Value();
    auto listener = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
    (void)listener.Bind(loopback);
    (void)listener.Listen(1);
    sender = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
    (void)sender.Connect(listener.LocalAddress().Value(), 5000);
    receiver = std::move(listener.Accept(5000)).Value();
    for (TcpSocket* socket : {&sender, &receiver}) (void)socket->SetNoDelay(true);
  }
  TcpSocket sender, receiver;
};

// Reads until the sender closes, handing each whole message to delivery.
void ReceiveFrames(int handle, Delivery& delivery) {
  std::vector<std::uint8_t> in(1 << 18);
  std::size_t begin = 0, end = 0;
  for (;;) {
    if (in.size() - end < 65536) {  // move the partial message to the front
      std::memmove(in.data(), in.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (in.size() - end < 65536) in.resize(in.size() * 2);
    }
    const ssize_t got = read(handle, in.data() + end, in.size() - end);
    if (got <= 0) return;
    end += static_cast<std::size_t>(got);
    for (;;) {
      std::uint32_t length = 0;
      std::size_t at = begin, shift = 0;
      bool ended = false;
      while (at < end && shift < 35) {
        const std::uint8_t byte = in[at++];
        length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        shift += 7;
        if (byte < 0x80) {
          ended = true;
          break;
        }
      }
      if (!ended || end - at < length) break;
      delivery.Record({in.data() + at, length});
      begin = at + length;
    }
    if (begin == end) begin = end = 0;
    delivery.Notify();
  }
}

void Peer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const ScopedPin pin(BenchCpus().send);
  Delivery delivery(kExpectedMessages);
  RawPair pair;
  std::thread receiver([&] {
    const ScopedPin receiving(BenchCpus().receive);
    ReceiveFrames(pair.receiver.NativeHandle(), delivery);
  });
  const int handle = pair.sender.NativeHandle();
  RunBursts(state, delivery, size, [&](const std::vector<std::uint8_t>& message) {
    unsigned char prefix[5];
    const std::size_t prefix_size = EncodeVarint32(static_cast<std::uint32_t>(message.size()), prefix);
    iovec parts[2] = {{prefix, prefix_size},
                      {const_cast<std::uint8_t*>(message.data()), message.size()}};
    std::size_t left = prefix_size + message.size();
    while (left > 0) {
      const ssize_t written = writev(handle, parts, 2);
      if (written <= 0) std::abort();
      left -= static_cast<std::size_t>(written);
      // A partial write: skip what went out.
      std::size_t skip = static_cast<std::size_t>(written);
      for (iovec& part : parts) {
        const std::size_t taken = std::min(skip, part.iov_len);
        part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + taken;
        part.iov_len -= taken;
        skip -= taken;
      }
    }
  });
  (void)shutdown(handle, SHUT_WR);
  receiver.join();
}

}  // namespace

BENCHMARK(OursInsecure)->Name("modular_tcp/ours")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(Peer)->Name("modular_tcp/peer")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(OursTls)->Name("modular_tcp_tls")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(OursFlushDelay)->Name("modular_tcp_flush5")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
