// Legacy transports, messages per second from one sending thread to one
// receiving thread.
//
// legacy_tcp<N>/{ours,peer}/<size>: `Tcp` with N streams (loopback, no-delay,
// pass-through insert) against a raw loopback TCP socket pair carrying the
// same messages with a LEB128 prefix: the sender writes prefix and payload
// with one writev, the receiver reads up to 64 KiB at a time into one buffer
// and cuts messages out of it, copying each payload into a vector as ours
// does.
//
// legacy_tcp32_streams/{ours,peer}/<size>: `Tcp` with 32 streams against 32
// raw loopback pairs doing the same (TcpPeerStreams), apart from the pair
// above, which carries everything on one connection.
//
// The TCP pairs run pinned alike (bench_cpus.h): the sending thread on one
// CPU, the receiving (benchmark) thread on another. They count the context
// switches of the process per message ("voluntary_switches_per_message",
// "forced_switches_per_message").
//
// legacy_in_process/{ours,peer}/<size>: `InProcess` Send to Receive (queue
// capacity 1024) against `concurrency::BlockingQueue` of byte vectors used
// directly, with the same copy on the sending side.
//
// The heap keeps freed memory mapped, for every pair alike (bench_heap.h):
// with the C library's defaults the sending thread's heap gave its top back
// to the kernel as the receiver freed the 64 KiB messages and faulted it in
// again, and whether a run did so depended on what had run before it in the
// process, not on the transport (two full runs read the in-process 64 KiB
// ratio as 4.7 and 0.27, with 40-90 us per message against 2 us without the
// faults). The in-process pairs report their page faults per message.
//
// Under callgrind (--instr-atstart=no) each run takes 2000 messages and only
// their way from the sender to the receiver is counted, on both threads:
//   valgrind --tool=callgrind --instr-atstart=no legacy_transport_bench
//     --benchmark_filter='legacy_tcp32/ours/65536/'
// Note that callgrind counts a string instruction (rep movsb, rep stosb) once
// per byte, so copies and clears by the C library weigh far more there than
// in time.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_cpus.h"
#include "bench_heap.h"
#include "bench_instrument.h"
#include "foundation/blocking_queue.h"
#include "logging/logger.h"
#include "net/core/resolve.h"
#include "net/legacy/transport/in_process.h"
#include "net/legacy/transport/tcp.h"

namespace {

using namespace shunt::transport;
using bench_cpus::BenchCpus;
using bench_cpus::ScopedPin;
using bench_cpus::SwitchCounter;

// Under callgrind (--instr-atstart=no) only the messages' way is counted, on
// both threads: from before the sending thread starts to the last receive.
// Each run prints its message count, so that counts divide into a figure per
// message.
void Instrumented(bool on, const benchmark::State& state) {
  WORKER_BENCH_INSTRUMENT(on);
  if (!on && RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %llu\n",
                 static_cast<unsigned long long>(state.iterations()));
  }
}

std::shared_ptr<logging::Logger> QuietLogger() { return usl::MakeShared<logging::Logger>(); }

shunt::netcore::Address Loopback(std::uint16_t port) {
  auto resolved = shunt::netcore::Resolve(shunt::netcore::AddressFamily::IPv4, "127.0.0.1", port, 1000);
  return resolved.Value()[0];
}

void RunTcp(benchmark::State& state, std::uint8_t streams) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TcpSettings settings;
  settings.no_delay = 1;
  settings.multiplex_level = streams;
  auto logger = QuietLogger();
  Tcp listener(settings, {}, 8388608, logger, InsertFunction(&InsertPassThrough));
  Tcp connector(settings, {}, 8388608, logger, InsertFunction(&InsertPassThrough));
  if (!listener.Listen(Loopback(0))) return state.SkipWithError("listen");
  const std::uint16_t port = listener.ListenAddress().Value().Port();
  std::thread accept([&] { (void)listener.Accept(30000); });
  if (!connector.Connect(Loopback(port), 30000)) return state.SkipWithError("connect");
  accept.join();
  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
  const ScopedPin receiving(BenchCpus().receive);
  const SwitchCounter switches;
  Instrumented(true, state);
  std::thread sender([&] {
    const ScopedPin sending(BenchCpus().send);
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!connector.Send(message.data(), message.size(), i)) return;
    }
  });
  for (auto _ : state) {
    ReceiveResult received = listener.Receive();
    if (!received) {
      state.SkipWithError("receive");
      break;
    }
    benchmark::DoNotOptimize(received.Value().data.data());
  }
  Instrumented(false, state);
  switches.Report(state, static_cast<std::int64_t>(state.iterations()));
  listener.Shutdown(kShutdownBoth);
  connector.Shutdown(kShutdownBoth);
  sender.join();
  state.SetItemsProcessed(state.iterations());
}

constexpr std::size_t kPeerReadBytes = 65536;

// Writes prefix and message with writev, finishing partial writes.
bool WriteMessage(int socket, std::uint8_t* prefix, std::size_t prefix_size,
                  const std::vector<std::uint8_t>& message) {
  iovec parts[2] = {{prefix, prefix_size},
                    {const_cast<std::uint8_t*>(message.data()), message.size()}};
  std::size_t left = prefix_size + message.size();
  int first = 0;
  while (left != 0) {
    const ssize_t n = writev(socket, parts + first, 2 - first);
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
    std::size_t done = static_cast<std::size_t>(n);
    while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return true;
}

void TcpOurs1(benchmark::State& state) { RunTcp(state, 1); }
void TcpOurs32(benchmark::State& state) { RunTcp(state, 32); }

// A listening loopback socket on a free port, and its address.
struct RawListener {
  int fd;
  sockaddr_in address;
};

RawListener ListenOnLoopback(int backlog) {
  RawListener listener{socket(AF_INET, SOCK_STREAM, 0), {}};
  listener.address.sin_family = AF_INET;
  listener.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof listener.address;
  bind(listener.fd, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address);
  listen(listener.fd, backlog);
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&listener.address), &length);
  return listener;
}

// One connection through the listener: its client and accepted ends, both
// without Nagle's delay.
std::pair<int, int> ConnectRawPair(const RawListener& listener) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address);
  const int accepted = accept(listener.fd, nullptr, nullptr);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, accepted};
}

// The raw pairs' sender, on the sending CPU: `total` messages with a
// varint prefix, message i on clients[i % clients.size()], until a write
// fails.
std::thread StartRawSender(std::uint64_t total, const std::vector<std::uint8_t>& message,
                           std::vector<int> clients) {
  return std::thread([total, &message, clients = std::move(clients)] {
    const ScopedPin sending(BenchCpus().send);
    std::uint8_t prefix[kMaxLengthPrefixBytes];
    const std::size_t prefix_size =
        EncodeLengthPrefix(static_cast<std::uint32_t>(message.size()), prefix);
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!WriteMessage(clients[i % clients.size()], prefix, prefix_size, message)) return;
    }
  });
}

void TcpPeer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const RawListener listener = ListenOnLoopback(1);
  const int server = listener.fd;
  const auto [client, accepted] = ConnectRawPair(listener);

  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
  const ScopedPin receiving(BenchCpus().receive);
  const SwitchCounter switches;
  Instrumented(true, state);
  std::thread sender = StartRawSender(total, message, {client});
  // Room for one unfinished message and one read, cleared once.
  std::vector<std::uint8_t> buffer(kMaxLengthPrefixBytes + size + kPeerReadBytes);
  std::size_t head = 0;
  std::size_t tail = 0;
  for (auto _ : state) {
    for (;;) {
      const LengthPrefix prefix =
          DecodeLengthPrefix(std::span<const std::uint8_t>(buffer.data() + head, tail - head));
      if (prefix.status == LengthPrefix::Status::kComplete &&
          tail - head >= prefix.size + prefix.length) {
        const std::uint8_t* payload = buffer.data() + head + prefix.size;
        ByteVector copy(payload, payload + prefix.length);
        benchmark::DoNotOptimize(copy.data());
        head += prefix.size + prefix.length;
        break;
      }
      std::memmove(buffer.data(), buffer.data() + head, tail - head);
      tail -= head;
      head = 0;
      const ssize_t n =
          read(accepted, buffer.data() + tail, std::min(kPeerReadBytes, buffer.size() - tail));
      if (n <= 0) {
        state.SkipWithError("read");
        break;
      }
      tail += static_cast<std::size_t>(n);
    }
  }
  Instrumented(false, state);
  switches.Report(state, static_cast<std::int64_t>(state.iterations()));
  shutdown(client, SHUT_RDWR);
  shutdown(accepted, SHUT_RDWR);
  sender.join();
  close(client);
  close(accepted);
  close(server);
  state.SetItemsProcessed(state.iterations());
}

// The 32-stream work on raw sockets: 32 loopback pairs, the sender writes
// message i on pair i % 32 as ours does, the receiver polls all 32, reads up
// to 64 KiB from each ready one into its buffer and hands out whole messages
// one per pair in turn. It shows what the 32 connections cost the kernel,
// apart from the transport.
void TcpPeerStreams(benchmark::State& state) {
  constexpr int kStreams = 32;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const RawListener listener = ListenOnLoopback(kStreams);
  const int server = listener.fd;
  struct Stream {
    int client = -1;
    int accepted = -1;
    std::vector<std::uint8_t> buffer;
    std::size_t head = 0;
    std::size_t tail = 0;
  };
  std::vector<Stream> streams(kStreams);
  std::vector<pollfd> polled(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    Stream& stream = streams[static_cast<std::size_t>(i)];
    std::tie(stream.client, stream.accepted) = ConnectRawPair(listener);
    stream.buffer.resize(kMaxLengthPrefixBytes + size + kPeerReadBytes);
    polled[static_cast<std::size_t>(i)] = pollfd{stream.accepted, POLLIN, 0};
  }

  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
  const ScopedPin receiving(BenchCpus().receive);
  const SwitchCounter switches;
  std::vector<int> clients;
  for (const Stream& stream : streams) clients.push_back(stream.client);
  Instrumented(true, state);
  std::thread sender = StartRawSender(total, message, std::move(clients));
  std::size_t turn = 0;
  // Hands out the next whole message, reading when none is buffered.
  const auto next = [&]() -> bool {
    for (;;) {
      for (int step = 0; step < kStreams; ++step) {
        turn = (turn + 1) % kStreams;
        Stream& stream = streams[turn];
        std::uint8_t* const buffered = stream.buffer.data() + stream.head;
        const LengthPrefix prefix =
            DecodeLengthPrefix(std::span<const std::uint8_t>(buffered, stream.tail - stream.head));
        if (prefix.status != LengthPrefix::Status::kComplete ||
            stream.tail - stream.head < prefix.size + prefix.length) {
          continue;
        }
        ByteVector copy(buffered + prefix.size, buffered + prefix.size + prefix.length);
        benchmark::DoNotOptimize(copy.data());
        stream.head += prefix.size + prefix.length;
        return true;
      }
      if (poll(polled.data(), kStreams, -1) <= 0) return false;
      for (std::size_t i = 0; i < kStreams; ++i) {
        if (polled[i].revents == 0) continue;
        Stream& stream = streams[i];
        std::uint8_t* const front = stream.buffer.data();
        std::memmove(front, front + stream.head, stream.tail - stream.head);
        stream.tail -= stream.head;
        stream.head = 0;
        const ssize_t n = read(stream.accepted, stream.buffer.data() + stream.tail,
                               std::min(kPeerReadBytes, stream.buffer.size() - stream.tail));
        if (n <= 0) return false;
        stream.tail += static_cast<std::size_t>(n);
      }
    }
  };
  for (auto _ : state) {
    if (!next()) {
      state.SkipWithError("read");
      break;
    }
  }
  Instrumented(false, state);
  switches.Report(state, static_cast<std::int64_t>(state.iterations()));
  for (Stream& stream : streams) {
    shutdown(stream.client, SHUT_RDWR);
    shutdown(stream.accepted, SHUT_RDWR);
  }
  sender.join();
  for (Stream& stream : streams) {
    close(stream.client);
    close(stream.accepted);
  }
  close(server);
  state.SetItemsProcessed(state.iterations());
}

void InProcessOurs(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  static std::uint16_t port = 20000;
  auto logger = QuietLogger();
  InProcess listener(InProcessSettings{1, 1024}, logger);
  InProcess connector(InProcessSettings{1, 1024}, logger);
  (void)listener.Listen(Loopback(++port));
  (void)connector.Connect(Loopback(port), 0);
  (void)listener.Accept(0);
  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
  const bench_heap::FaultCounter faults;
  Instrumented(true, state);
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!connector.Send(message.data(), message.size(), 0)) return;
    }
  });
  for (auto _ : state) {
    ReceiveResult received = listener.Receive();
    benchmark::DoNotOptimize(received.Value().data.data());
  }
  Instrumented(false, state);
  sender.join();
  faults.Report(state);
  state.SetItemsProcessed(state.iterations());
}

void InProcessPeer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  concurrency::BlockingQueue<ByteVector> queue(1024, 192);
  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
  const bench_heap::FaultCounter faults;
  Instrumented(true, state);
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!queue.Enqueue(ByteVector(message.begin(), message.end()))) return;
    }
  });
  for (auto _ : state) {
    ByteVector out;
    queue.Dequeue(out);
    benchmark::DoNotOptimize(out.data());
  }
  Instrumented(false, state);
  sender.join();
  faults.Report(state);
  state.SetItemsProcessed(state.iterations());
}

// Under callgrind a run of a fixed count of messages, enough to reach the
// steady state.
void FixedUnderValgrind(benchmark::internal::Benchmark* b) {
  if (RUNNING_ON_VALGRIND) b->Iterations(2000);
}

const bool kHeapSettled = (bench_heap::KeepFreedMemoryMapped(), true);

}  // namespace

BENCHMARK(TcpOurs1)->Name("legacy_tcp1/ours")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(TcpPeer)->Name("legacy_tcp1/peer")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(TcpOurs32)->Name("legacy_tcp32/ours")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(TcpPeer)->Name("legacy_tcp32/peer")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(TcpOurs32)->Name("legacy_tcp32_streams/ours")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(TcpPeerStreams)->Name("legacy_tcp32_streams/peer")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(InProcessOurs)->Name("legacy_in_process/ours")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
BENCHMARK(InProcessPeer)->Name("legacy_in_process/peer")->Arg(100)->Arg(65536)
    ->UseRealTime()
    ->Apply(FixedUnderValgrind);
