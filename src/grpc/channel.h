#pragma once
// One HTTP/2 client connection carrying unary gRPC calls over a transport
// bundle. The channel has no thread of its own: every operation runs on the
// caller's thread and pumps the session (polling the non-blocking
// transport) until its goal is met, its call fails or the call's deadline
// passes. A call sends one length-prefixed request and receives one response
// message and the trailers with its status.
//
// Ownership: a channel is always held by std::shared_ptr; every Call handle
// holds the channel, so a channel outlives its calls. Not thread-safe: one
// thread at a time drives a channel and its calls; only the shared pointer's
// count may be touched elsewhere.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/function.h"
#include "grpc/transport.h"

namespace ngrpc {

struct Status {
  std::int32_t code = 0;  // an ErrorCode value, or what the server sent
  usl::string message;
  friend bool operator==(const Status&, const Status&) = default;
};

// Ascending byte-wise key order; entries of one key keep the order added.
using Metadata = std::multimap<usl::string, usl::string, std::less<>,
                               usl::allocator<std::pair<const usl::string, usl::string>>>;

struct CallOptions {
  std::uint64_t timeout_ms = 0;  // 0: no deadline
  Metadata metadata;
};

// UNAVAILABLE for TRANSPORT_UNAVAILABLE, DEADLINE_EXCEEDED for
// TRANSPORT_TIMED_OUT, INTERNAL for anything else.
ErrorCode TransportCodeToStatus(ErrorCode transport_code) noexcept;
// The status of a failed transport operation; `context` ends with its own
// separator ("error sending: ").
Status TransportErrorToStatus(const Error& error, std::string_view context);

// The record of one call. Its address is stable while it lives: nghttp2
// holds it as the stream's user data.
struct CallState {
  enum : std::uint32_t { kCreated = 0, kOpen = 1, kFinished = 2 };

  ByteVector response_body;  // grows with the bytes received
  std::uint8_t prefix[5] = {};
  std::uint8_t prefix_received = 0;  // 5 once the length prefix is complete
  std::uint32_t announced_length = 0;
  bool status_seen = false;
  std::int32_t status_code = 0;
  std::optional<usl::string> status_message;
  bool headers_sent = false;  // the request headers are on the transport
  bool request_complete = false;
  bool response_taken = false;
  usl::string path;
  std::int32_t stream_id = -1;
  std::optional<Deadline> deadline;
  Metadata metadata;
  std::uint32_t state = kCreated;
  Status final_status;

  bool finished() const { return state == kFinished; }
  bool failed() const { return state == kFinished && final_status.code != 0; }
  // The final status of a finished call; INTERNAL "get status called
  // before stream finished" otherwise.
  Status GetStatus() const;
};

class ProtocolChannel;

// The caller's handle of one call. Move-only; destroying the owning handle
// detaches the call from its stream and removes its record.
class Call {
 public:
  Call() = default;
  Call(std::uint64_t id, std::shared_ptr<ProtocolChannel> channel)
      : id_(id), channel_(std::move(channel)) {}
  Call(Call&& other) noexcept : id_(other.id_), channel_(std::move(other.channel_)) {}
  Call& operator=(Call&& other) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { Release(); }

  // True when the request headers and the whole prefixed message were
  // written.
  bool Send(const std::uint8_t* message, std::uint32_t length);
  // True, at most once, when the call finished with OK; the response is
  // then moved into `message`.
  bool Receive(ByteVector& message);
  // The call's status, finishing it (CANCELLED) first if it is still going.
  Status Finish();

  std::uint64_t id() const { return id_; }

 private:
  void Release();

  std::uint64_t id_ = 0;
  std::shared_ptr<ProtocolChannel> channel_;
};

class ProtocolChannel : public std::enable_shared_from_this<ProtocolChannel> {
 public:
  // Connects the transport and writes the connection preface and SETTINGS.
  // Does not wait for the server's SETTINGS.
  static GrpcResult<std::shared_ptr<ProtocolChannel>> Connect(const usl::string& host,
                                                             std::uint16_t port,
                                                             const TransportCallbacks& transport);

  ~ProtocolChannel();
  ProtocolChannel(const ProtocolChannel&) = delete;
  ProtocolChannel& operator=(const ProtocolChannel&) = delete;

  // Makes the call record; sends nothing.
  Call StartCall(const usl::string& path, const CallOptions& options);

  bool Send(std::uint64_t call_id, const std::uint8_t* message, std::uint32_t length);
  bool Receive(std::uint64_t call_id, ByteVector& message);
  Status Finish(std::uint64_t call_id);
  void DestroyCall(std::uint64_t call_id);

  // Number of live call records and of request bodies nghttp2 may still
  // read (kept until their streams close).
  std::size_t CallCount() const { return calls_.size(); }
  std::size_t PendingRequestBodies() const { return request_bodies_.size(); }

 private:
  // A prefixed request body, kept until its stream closes so that nghttp2
  // never reads released memory.
  struct RequestBody {
    ByteVector bytes;
    std::size_t offset = 0;
  };

  struct Private {};

 public:
  explicit ProtocolChannel(Private) {}

 private:
  CallState& Lookup(std::uint64_t call_id);
  CallState* OpenCall(std::int32_t stream_id);
  static void FinishCall(CallState& call, std::int32_t code, std::string_view message);
  static void FinishCall(CallState& call, ErrorCode code, std::string_view message) {
    FinishCall(call, static_cast<std::int32_t>(code), message);
  }
  // Pumps the session until `done` holds or the call fails; false when the
  // call finished with a code other than OK.
  bool Pump(CallState& call, const usl::function<bool()>& done);
  void OnEndOfStream(CallState& call);

  static ssize_t OnSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                        void* user_data);
  static ssize_t OnRecv(nghttp2_session*, std::uint8_t* buffer, std::size_t length, int,
                        void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                      nghttp2_rcbuf* value, std::uint8_t, void* user_data);
  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t length, void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                           void* user_data);
  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                 std::size_t length, std::uint32_t* data_flags,
                                 nghttp2_data_source* source, void*);

  usl::function<void(nghttp2_session*)> session_deleter_;
  nghttp2_session* session_ = nullptr;
  usl::string host_;
  GrpcResult<> last_transport_error_;
  std::size_t received_this_round_ = 0;  // by the current nghttp2_session_recv
  TransportCallbacks transport_;
  std::unordered_map<std::uint64_t, usl::UniquePtr<CallState>, std::hash<std::uint64_t>,
                     std::equal_to<>,
                     usl::allocator<std::pair<const std::uint64_t, usl::UniquePtr<CallState>>>>
      calls_;
  std::uint64_t call_counter_ = 0;
  std::unordered_map<std::int32_t, usl::UniquePtr<RequestBody>, std::hash<std::int32_t>,
                     std::equal_to<>,
                     usl::allocator<std::pair<const std::int32_t, usl::UniquePtr<RequestBody>>>>
      request_bodies_;
};

}  // namespace ngrpc
