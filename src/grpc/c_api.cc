// The exported Ngrpc_* functions: C handles over the protocol channel and
// its calls, with the TCP or TLS transport.

#include "grpc/c_api.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "grpc/channel.h"
#include "grpc/root_certificates.h"
#include "grpc/tls_transport.h"
#include "grpc/transport.h"
#include "worker_sdk/ngrpc.h"

// Per-call handle: the channel's call, plus the response buffer and final status whose pointers
// are handed to C callers.
struct Ngrpc_Call {
  Ngrpc_Channel* channel = nullptr;
  ngrpc::Call call;
  // Owns the bytes that the last Ngrpc_Receive pointed to.
  ngrpc::ByteVector message;
  std::int32_t status_code = 0;
  // Holds the text whose c_str Ngrpc_FinishCall returns; that pointer stays valid until the call
  // is destroyed or finished again.
  usl::string status_message;

  // Replacing the vector frees the previous response, so a pointer from an earlier Ngrpc_Receive
  // is no longer valid after the next Receive or FinishCall.
  void ReleaseMessage() { message = ngrpc::ByteVector(); }
};

// Channel handle that owns every Ngrpc_Call made on it; a connection failure is kept in
// status_code and status_message rather than returned as a null handle.
struct Ngrpc_Channel {
  std::shared_ptr<ngrpc::ProtocolChannel> channel;
  std::int32_t status_code = 0;
  usl::string status_message;
  // Each call sits behind its own pointer, so growing the vector does not move the Ngrpc_Call a
  // caller holds.
  std::vector<usl::UniquePtr<Ngrpc_Call>, usl::allocator<usl::UniquePtr<Ngrpc_Call>>> calls;
};

namespace {

// Where an empty response points: readable as zero bytes, never NULL.
constexpr std::uint8_t kEmptyMessage[1] = {0};

ngrpc::TransportCallbacks MakeTransport(const Ngrpc_ChannelParameters& parameters) {
  // A connect timeout of 0 means no limit and is passed on as the largest 64-bit value.
  const std::uint64_t timeout = parameters.connect_timeout_millis == 0
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : parameters.connect_timeout_millis;
  if (parameters.use_tls == 0) return ngrpc::MakeTcpTransport(timeout);
  ngrpc::TlsOptions options;
  // With TLS the root certificates must be given; each entry is copied into the options.
  const Ngrpc_RootCertificates& roots = *parameters.root_certificates;
  options.root_certificates.reserve(roots.certificate_count);
  for (std::uint32_t i = 0; i < roots.certificate_count; ++i)
    options.root_certificates.emplace_back(roots.certificates[i]);
  options.minimum_version = 0;
  options.maximum_version = 1;
  return ngrpc::MakeTlsTransport(options, timeout);
}

}  // namespace

// On a failed connect the handle has no protocol channel, and its status holds the connect error's
// code and message.
Ngrpc_Channel* ngrpc::CreateChannelHandle(const usl::string& host, std::uint16_t port,
                                          const TransportCallbacks& transport) {
  usl::UniquePtr<Ngrpc_Channel> handle = usl::MakeUnique<Ngrpc_Channel>();
  GrpcResult<std::shared_ptr<ProtocolChannel>> connected =
      ProtocolChannel::Connect(host, port, transport);
  if (connected) {
    handle->channel = std::move(connected).Value();
  } else {
    handle->status_code = static_cast<std::int32_t>(connected.Error().code);
    handle->status_message = connected.Error().message;
  }
  return handle.release();
}

extern "C" {

WORKER_API Ngrpc_Channel* Ngrpc_Create(const char* host, uint16_t port,
                                       const Ngrpc_ChannelParameters* parameters) {
  return ngrpc::CreateChannelHandle(usl::string(host), port, MakeTransport(*parameters));
}

WORKER_API Ngrpc_Status Ngrpc_GetStatus(const Ngrpc_Channel* channel) {
  // The message pointer belongs to the handle and stays valid until Ngrpc_Destroy.
  return Ngrpc_Status{channel->status_code, channel->status_message.c_str()};
}

WORKER_API Ngrpc_Call* Ngrpc_MakeCall(Ngrpc_Channel* channel, const char* method,
                                      const Ngrpc_CallParameters* parameters) {
  ngrpc::CallOptions options;
  options.timeout_ms = parameters->timeout_millis;
  // Metadata entries are copied into strings, so the caller's arrays need not outlive this call.
  for (std::uint32_t i = 0; i < parameters->metadata_count; ++i) {
    const Ngrpc_MetadataEntry& entry = parameters->metadata[i];
    options.metadata.emplace(usl::string(entry.key), usl::string(entry.value));
  }
  usl::UniquePtr<Ngrpc_Call> call = usl::MakeUnique<Ngrpc_Call>();
  call->channel = channel;
  call->call = channel->channel->StartCall(usl::string(method), options);
  channel->calls.push_back(std::move(call));
  // The returned pointer is owned by the channel and is released by Ngrpc_DestroyCall or
  // Ngrpc_Destroy.
  return channel->calls.back().get();
}

WORKER_API uint8_t Ngrpc_Send(Ngrpc_Call* call, const uint8_t* data, uint32_t size) {
  return call->call.Send(data, size) ? 1 : 0;
}

WORKER_API Ngrpc_Message Ngrpc_Receive(Ngrpc_Call* call) {
  call->ReleaseMessage();
  // A NULL pointer with size 0 means no response; an empty response gets a non-NULL pointer
  // instead, so callers can tell the two apart.
  if (!call->call.Receive(call->message)) return Ngrpc_Message{nullptr, 0};
  const std::uint8_t* data = call->message.empty() ? kEmptyMessage : call->message.data();
  return Ngrpc_Message{data, static_cast<std::uint32_t>(call->message.size())};
}

WORKER_API Ngrpc_Status Ngrpc_FinishCall(Ngrpc_Call* call) {
  // The response buffer is dropped first, which ends the validity of the last Ngrpc_Receive
  // result.
  call->ReleaseMessage();
  ngrpc::Status status = call->call.Finish();
  call->status_code = status.code;
  call->status_message = std::move(status.message);
  return Ngrpc_Status{call->status_code, call->status_message.c_str()};
}

WORKER_API void Ngrpc_DestroyCall(Ngrpc_Call* call) {
  // A pointer not found among the channel's calls is ignored; erasing the owning pointer deletes
  // the Ngrpc_Call.
  auto& calls = call->channel->calls;
  auto found = std::find_if(calls.begin(), calls.end(),
                            [call](const usl::UniquePtr<Ngrpc_Call>& held) { return held.get() == call; });
  if (found != calls.end()) calls.erase(found);
}

WORKER_API void Ngrpc_Destroy(Ngrpc_Channel* channel) {
  if (channel == nullptr) return;
  // Calls go from the front, each as Ngrpc_DestroyCall would remove it.
  while (!channel->calls.empty()) channel->calls.erase(channel->calls.begin());
  // The handle is deleted when owned goes out of scope, after all its calls are gone.
  usl::UniquePtr<Ngrpc_Channel> owned(channel);
}

WORKER_API const char* Ngrpc_StatusCodeToString(Ngrpc_StatusCode code) {
  return ngrpc::StatusCodeName(code);
}

WORKER_API const char* Ngrpc_GetSolvenmarkRootCertificate(void) {
  return ngrpc::kSolvenmarkRootCertificate;
}

}  // extern "C"
