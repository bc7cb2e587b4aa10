// The server's side of an HTTP/2 connection is the fuzzer's input: a test
// transport hands it to the channel in chunks and reports the connection
// closed once it is used up. The first byte picks the chunk size (its low
// seven bits) and whether the calls go through the exported Ngrpc_*
// functions (its high bit) or the channel's own; the second byte paces the
// reads: bit k%8 set makes the transport say "would block" once before the
// k-th chunk, so that the channel writes (opens its stream, sends its
// request) between the server's frames as over a socket. Two calls run on
// the channel. Memory, counted through the allocator hook, must stay within
// a small multiple of the input: an announced length never becomes an
// allocation. A response is handed out only with status OK, at most once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/allocator.h"
#include "grpc/c_api.h"
#include "grpc/channel.h"
#include "grpc/transport.h"
#include "worker_sdk/ngrpc.h"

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
  std::uint8_t pacing;
  std::size_t reads = 0;  // chunks handed out (the end counts as one)
  bool blocked = false;   // the last read said "would block"
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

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
    if (!stream->blocked && ((stream->pacing >> (stream->reads % 8)) & 1) != 0) {
      stream->blocked = true;
      return ngrpc::Error(ngrpc::ErrorCode::TRANSPORT_WOULD_BLOCK, "would block");
    }
    stream->blocked = false;
    ++stream->reads;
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

const std::uint8_t kRequest[] = {1, 2, 3};

// Two calls on the channel itself.
void RunOnChannel(const ngrpc::TransportCallbacks& transport, std::size_t input_size) {
  auto channel = ngrpc::ProtocolChannel::Connect("fuzz", 1, transport);
  if (!channel) return;
  for (int round = 0; round < 2; ++round) {
    ngrpc::Call call = channel.Value()->StartCall("/svc/Method", {});
    bool received = false;
    if (call.Send(kRequest, sizeof kRequest)) {
      ngrpc::ByteVector response;
      received = call.Receive(response);
      Check(response.size() <= input_size);
      ngrpc::ByteVector again;
      Check(!call.Receive(again));
    }
    const ngrpc::Status status = call.Finish();
    if (received) Check(status.code == 0);
  }
}

// Two calls through the exported functions.
void RunOnHandle(const ngrpc::TransportCallbacks& transport, std::size_t input_size) {
  Ngrpc_Channel* channel = ngrpc::CreateChannelHandle("fuzz", 1, transport);
  const Ngrpc_Status created = Ngrpc_GetStatus(channel);
  Check(created.message != nullptr);
  if (created.code == 0) {
    for (int round = 0; round < 2; ++round) {
      const Ngrpc_CallParameters parameters{0, 0, nullptr};
      Ngrpc_Call* call = Ngrpc_MakeCall(channel, "/svc/Method", &parameters);
      (void)Ngrpc_Send(call, kRequest, sizeof kRequest);
      const Ngrpc_Message message = Ngrpc_Receive(call);
      Check(message.data != nullptr || message.size == 0);
      Check(message.size <= input_size);
      const Ngrpc_Message again = Ngrpc_Receive(call);
      Check(again.data == nullptr && again.size == 0);
      const Ngrpc_Status status = Ngrpc_FinishCall(call);
      Check(status.message != nullptr);
      Check((message.data != nullptr) == (status.code == 0));
      // The first call is left for Ngrpc_Destroy to remove.
      if (round == 1) Ngrpc_DestroyCall(call);
    }
  }
  Ngrpc_Destroy(channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const usl::detail::AllocatorHook saved = usl::detail::g_allocator_hook;
  g_counting = Counting{saved, 0, 0};
  usl::SetAllocatorHook(&CountingAllocate, &CountingDeallocate, &g_counting);
  {
    auto stream = std::make_shared<FuzzStream>(
        FuzzStream{data + 2, size - 2, 0, std::size_t{data[0] & 0x7fu} + 1, data[1]});
    if ((data[0] & 0x80) != 0) {
      RunOnHandle(FuzzTransport(stream), size);
    } else {
      RunOnChannel(FuzzTransport(stream), size);
    }
  }
  // The session's own tables plus what arrived; never an announced length.
  if (g_counting.peak > (std::size_t{1} << 20) + 4 * size) __builtin_trap();
  usl::detail::g_allocator_hook = saved;
  return 0;
}
