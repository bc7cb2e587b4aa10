// Legacy transports, messages per second from one sending thread to one
// receiving thread.
//
// legacy_tcp<N>/{ours,peer}/<size>: `Tcp` with N streams (loopback, no-delay,
// pass-through insert) against a raw loopback TCP socket pair carrying the
// same messages with a LEB128 prefix: the sender writes prefix and payload
// with one writev, the receiver reads 64 KiB at a time and cuts messages out
// of its buffer, copying each payload into a vector as ours does.
//
// legacy_in_process/{ours,peer}/<size>: `InProcess` Send to Receive (queue
// capacity 1024) against `concurrency::BlockingQueue` of byte vectors used
// directly, with the same copy on the sending side.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/blocking_queue.h"
#include "logging/logger.h"
#include "net/core/resolve.h"
#include "net/legacy/transport/in_process.h"
#include "net/legacy/transport/tcp.h"

namespace {

using namespace shunt::transport;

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
  std::thread sender([&] {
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
  listener.Shutdown(kShutdownBoth);
  connector.Shutdown(kShutdownBoth);
  sender.join();
  state.SetItemsProcessed(state.iterations());
}

void TcpOurs1(benchmark::State& state) { RunTcp(state, 1); }
void TcpOurs32(benchmark::State& state) { RunTcp(state, 32); }

void TcpPeer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(server, 1);
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int accepted = accept(server, nullptr, nullptr);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
  std::thread sender([&] {
    std::uint8_t prefix[kMaxLengthPrefixBytes];
    const std::size_t prefix_size = EncodeLengthPrefix(static_cast<std::uint32_t>(size), prefix);
    for (std::uint64_t i = 0; i < total; ++i) {
      iovec parts[2] = {{prefix, prefix_size},
                        {const_cast<std::uint8_t*>(message.data()), message.size()}};
      std::size_t left = prefix_size + size;
      int first = 0;
      while (left != 0) {
        const ssize_t n = writev(client, parts + first, 2 - first);
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
        std::size_t done = static_cast<std::size_t>(n);
        while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
        if (first < 2) {
          parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
          parts[first].iov_len -= done;
        }
      }
    }
  });
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;
  for (auto _ : state) {
    for (;;) {
      const LengthPrefix prefix =
          DecodeLengthPrefix(std::span<const std::uint8_t>(buffer.data() + head, buffer.size() - head));
      if (prefix.status == LengthPrefix::Status::kComplete &&
          buffer.size() - head >= prefix.size + prefix.length) {
        ByteVector payload(buffer.begin() + static_cast<std::ptrdiff_t>(head + prefix.size),
                           buffer.begin() + static_cast<std::ptrdiff_t>(head + prefix.size + prefix.length));
        benchmark::DoNotOptimize(payload.data());
        head += prefix.size + prefix.length;
        break;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
      const std::size_t used = buffer.size();
      buffer.resize(used + 65536);
      const ssize_t n = read(accepted, buffer.data() + used, 65536);
      buffer.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n <= 0) {
        state.SkipWithError("read");
        break;
      }
    }
  }
  shutdown(client, SHUT_RDWR);
  shutdown(accepted, SHUT_RDWR);
  sender.join();
  close(client);
  close(accepted);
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
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!connector.Send(message.data(), message.size(), 0)) return;
    }
  });
  for (auto _ : state) {
    ReceiveResult received = listener.Receive();
    benchmark::DoNotOptimize(received.Value().data.data());
  }
  sender.join();
  state.SetItemsProcessed(state.iterations());
}

void InProcessPeer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  concurrency::BlockingQueue<ByteVector> queue(1024, 192);
  const std::vector<std::uint8_t> message(size, 0x5a);
  const std::uint64_t total = state.max_iterations;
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
  sender.join();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(TcpOurs1)->Name("legacy_tcp1/ours")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(TcpPeer)->Name("legacy_tcp1/peer")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(TcpOurs32)->Name("legacy_tcp32/ours")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(TcpPeer)->Name("legacy_tcp32/peer")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(InProcessOurs)->Name("legacy_in_process/ours")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(InProcessPeer)->Name("legacy_in_process/peer")->Arg(100)->Arg(65536)->UseRealTime();
