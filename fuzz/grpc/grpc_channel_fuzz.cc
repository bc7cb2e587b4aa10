// The server's side of an HTTP/2 connection is the fuzzer's input: a test
// transport hands it to the channel in chunks (the first byte picks the
// chunk size) and reports the connection closed once it is used up. Two
// calls run on the channel. Memory, counted through the allocator hook, must
// stay within a small multiple of the input: an announced length never
// becomes an allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/allocator.h"
#include "grpc/channel.h"
#include "grpc/transport.h"

namespace {

// Counts through the library's own default functions, so that a block made
// while counting (a process-wide table, say) may be freed after the hook is
// restored.
struct Counting {
  usl::detail::AllocatorHook inner;
  std::size_t live = 0;
  std::size_t peak = 0;
};
Counting g_counting;

void* CountingAllocate(std::size_t size, void* state) {
  auto* counting = static_cast<Counting*>(state);
  counting->live += size;
  if (counting->live > counting->peak) counting->peak = counting->live;
  return counting->inner.allocate(size, counting->inner.state);
}
void CountingDeallocate(void* pointer, std::size_t size, void* state) {
  auto* counting = static_cast<Counting*>(state);
  counting->live -= size;
  counting->inner.deallocate(pointer, size, counting->inner.state);
}

struct FuzzStream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;
  std::size_t chunk;
};

ngrpc::TransportCallbacks FuzzTransport(std::shared_ptr<FuzzStream> stream) {
  ngrpc::TransportCallbacks transport;
  transport.connect = [](const usl::string&, std::uint16_t, const ngrpc::ByteVectorList&) {
    return ngrpc::GrpcResult<>();
  };
  transport.shutdown = [] { return ngrpc::GrpcResult<>(); };
  transport.scheme = [] { return usl::string("http"); };
  transport.write = [](const std::uint8_t*, std::uint64_t length) {
    return ngrpc::GrpcResult<std::uint64_t>(length);
  };
  transport.read = [stream](std::uint8_t* buffer,
                            std::uint64_t capacity) -> ngrpc::GrpcResult<std::uint64_t> {
    if (stream->offset == stream->size)
      return ngrpc::Error(ngrpc::ErrorCode::TRANSPORT_CLOSED, "closed");
    std::size_t count = stream->size - stream->offset;
    if (count > stream->chunk) count = stream->chunk;
    if (count > capacity) count = static_cast<std::size_t>(capacity);
    std::memcpy(buffer, stream->data + stream->offset, count);
    stream->offset += count;
    return std::uint64_t{count};
  };
  return transport;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const usl::detail::AllocatorHook saved = usl::detail::g_allocator_hook;
  g_counting = Counting{saved, 0, 0};
  usl::SetAllocatorHook(&CountingAllocate, &CountingDeallocate, &g_counting);
  {
    auto stream = std::make_shared<FuzzStream>(FuzzStream{data + 1, size - 1, 0, std::size_t{data[0]} % 97 + 1});
    auto channel = ngrpc::ProtocolChannel::Connect("fuzz", 1, FuzzTransport(stream));
    if (channel) {
      for (int round = 0; round < 2; ++round) {
        ngrpc::Call call = channel.Value()->StartCall("/svc/Method", {});
        const std::uint8_t request[] = {1, 2, 3};
        if (call.Send(request, sizeof request)) {
          ngrpc::ByteVector response;
          (void)call.Receive(response);
        }
        (void)call.Finish();
      }
    }
  }
  // The session's own tables plus what arrived; never an announced length.
  if (g_counting.peak > (std::size_t{1} << 20) + 4 * size) __builtin_trap();
  usl::detail::g_allocator_hook = saved;
  return 0;
}
