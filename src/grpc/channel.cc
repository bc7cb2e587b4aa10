/*
 * Runs gRPC unary calls over one nghttp2 HTTP/2 client session, doing its I/O through transport
 * callbacks the caller supplies. Connect builds the session with the channel as its user data and
 * flushes the client SETTINGS. StartCall registers a CallState under a counter id and hands out a
 * Call that shares ownership of the channel. Send submits the headers and then one length-prefixed
 * body; Send and Receive then drive the shared session through Pump until a predicate on the call
 * holds. Meanwhile the static session callbacks update whichever open call owns the stream. A call
 * goes Send, Receive, Finish; Finish also ends it early.
 */
#include "grpc/channel.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ngrpc {

namespace {

// Sent as the user-agent header of every request.
constexpr char kUserAgent[] = "grpc-c++-ngrpc/0.1.0 (solvenmark)";

// The most one nghttp2_session_recv takes from the transport, so that a
// server that never stops sending cannot keep a pump from its deadline
// check.
constexpr std::size_t kReceiveBytesPerRound = 256 * 1024;

// Adapters with nghttp2's allocator signatures; the trailing user-data argument is unused and each
// request goes to the matching Hooked function.
void* SessionMalloc(std::size_t size, void*) { return HookedMalloc(size); }
void SessionFree(void* pointer, void*) { HookedFree(pointer); }
void* SessionCalloc(std::size_t count, std::size_t size, void*) { return HookedCalloc(count, size); }
void* SessionRealloc(void* pointer, std::size_t size, void*) { return HookedRealloc(pointer, size); }

// The first field is the allocator's user data, left null since the adapters ignore it.
nghttp2_mem SessionMemory() {
  return nghttp2_mem{nullptr, &SessionMalloc, &SessionFree, &SessionCalloc, &SessionRealloc};
}

usl::string Text(std::string_view a, std::string_view b) {
  usl::string text(a);
  text.append(b);
  return text;
}

// strtol with base 10, clamped to 32 bits: leading blanks and a sign, digits
// up to the first other character, 0 without digits.
std::int32_t ParseStatusCode(std::string_view value) {
  // The copy gives strtol a terminated string, which a view into a header buffer does not provide.
  const std::string text(value);
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  // Clamping matters where long is 64 bits: "99999999999" gives INT32_MAX, " -3x" gives -3 and ""
  // gives 0.
  if (parsed > INT32_MAX) return INT32_MAX;
  if (parsed < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(parsed);
}

// The four listed codes have statuses of their own, any other code up to 12 becomes INTERNAL and
// anything above 12 UNKNOWN; for example 1 gives INTERNAL and 20 gives UNKNOWN.
ErrorCode RstStreamStatus(std::uint32_t http2_code) {
  switch (http2_code) {
    case NGHTTP2_REFUSED_STREAM: return ErrorCode::UNAVAILABLE;
    case NGHTTP2_CANCEL: return ErrorCode::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM: return ErrorCode::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY: return ErrorCode::PERMISSION_DENIED;
    default: return http2_code > 12 ? ErrorCode::UNKNOWN : ErrorCode::INTERNAL;
  }
}

// Value of one hex digit in either case, or -1 so that the caller can reject the escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A grpc-message value as the server wrote it: "%XX" escapes become their
// bytes; a '%' not followed by two hex digits stays as it stands.
usl::string PercentDecoded(std::string_view value) {
  usl::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie inside the value: "a%41" decodes to "aA", while "%4" at the end or
    // "%zz" is copied unchanged.
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = HexDigit(value[i + 1]), low = HexDigit(value[i + 2]);
      if (high >= 0 && low >= 0) {
        text.push_back(static_cast<char>(high << 4 | low));
        // Skips the two digits just used; the loop's ++i then passes the '%'.
        i += 2;
        continue;
      }
    }
    text.push_back(value[i]);
  }
  return text;
}

// Borrows the bytes of a reference-counted header buffer without copying; the view is only used
// inside the callback that received it.
std::string_view View(nghttp2_rcbuf* buffer) {
  const nghttp2_vec vec = nghttp2_rcbuf_get_buf(buffer);
  return std::string_view(reinterpret_cast<const char*>(vec.base), vec.len);
}

// The pair points into the given views without copying, so the strings behind them must live until
// the headers are submitted.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Transport unavailability becomes UNAVAILABLE, a transport timeout DEADLINE_EXCEEDED, and every
// other code INTERNAL.
ErrorCode TransportCodeToStatus(ErrorCode transport_code) noexcept {
  switch (transport_code) {
    case ErrorCode::TRANSPORT_UNAVAILABLE: return ErrorCode::UNAVAILABLE;
    case ErrorCode::TRANSPORT_TIMED_OUT: return ErrorCode::DEADLINE_EXCEEDED;
    default: return ErrorCode::INTERNAL;
  }
}

// The message is the context prefix followed by the transport's own message.
Status TransportErrorToStatus(const Error& error, std::string_view context) {
  return Status{static_cast<std::int32_t>(TransportCodeToStatus(error.code)),
                Text(context, error.message)};
}

namespace {

// The status of a failed nghttp2_session_send or nghttp2_session_recv: the
// transport's own error where a callback failed, the library's text otherwise.
Status SessionFailure(int error, std::string_view context, const GrpcResult<>& transport_error) {
  // A callback failure means OnSend or OnRecv stored the transport error in the channel's last
  // transport error, so that error is reported instead of nghttp2's generic text.
  if (error == NGHTTP2_ERR_CALLBACK_FAILURE) return TransportErrorToStatus(transport_error.Error(), context);
  return Status{static_cast<std::int32_t>(ErrorCode::INTERNAL), Text(context, nghttp2_strerror(error))};
}

}  // namespace

// Only a finished call has a final status; before that an INTERNAL status is returned and the
// call's state is not touched.
Status CallState::GetStatus() const {
  if (state == kFinished) return final_status;
  return Status{static_cast<std::int32_t>(ErrorCode::INTERNAL),
                usl::string("get status called before stream finished")};
}

// --- Call ---

Call& Call::operator=(Call&& other) noexcept {
  // Self-move is skipped, since Release would destroy the very call being kept.
  if (this != &other) {
    // The current call is released first, so its state leaves the channel before this object takes
    // over the other call's id.
    Release();
    id_ = other.id_;
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void Call::Release() {
  // A Call without a channel has nothing to release; otherwise the channel forgets the call's
  // state and this Call drops its share of the channel.
  if (!channel_) return;
  channel_->DestroyCall(id_);
  channel_.reset();
}

// These forward to the channel by id, so the CallState itself stays owned by the channel.
bool Call::Send(const std::uint8_t* message, std::uint32_t length) {
  return channel_->Send(id_, message, length);
}
bool Call::Receive(ByteVector& message) { return channel_->Receive(id_, message); }
Status Call::Finish() { return channel_->Finish(id_); }

// --- ProtocolChannel ---

GrpcResult<std::shared_ptr<ProtocolChannel>> ProtocolChannel::Connect(
    const usl::string& host, std::uint16_t port, const TransportCallbacks& transport) {
  // All five callbacks are checked up front; the session and later calls invoke them without
  // checking again.
  if (!transport.connect || !transport.shutdown || !transport.scheme || !transport.write ||
      !transport.read)
    return Error(ErrorCode::NGRPC_CLIENT_ERROR, "Not all transport callbacks initialized");

  nghttp2_session_callbacks* callbacks = nullptr;
  if (const int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0)
    return Error(ErrorCode::INTERNAL, nghttp2_strerror(rv));
  nghttp2_session_callbacks_set_send_callback(callbacks, &OnSend);
  nghttp2_session_callbacks_set_recv_callback(callbacks, &OnRecv);
  nghttp2_session_callbacks_set_on_header_callback2(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);

  // The channel is created as a shared object because StartCall hands out Calls built from
  // shared_from_this.
  std::shared_ptr<ProtocolChannel> channel = usl::MakeShared<ProtocolChannel>(Private{});
  channel->host_ = host;
  channel->transport_ = transport;

  nghttp2_mem memory = SessionMemory();
  nghttp2_session* session = nullptr;
  // The channel is the session's user data, which is how every static callback finds it.
  const int created =
      nghttp2_session_client_new3(&session, callbacks, channel.get(), nullptr, &memory);
  // The callbacks object only configures the new session, which keeps its own copy, so it is
  // deleted whether creation succeeded or not.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return Error(ErrorCode::INTERNAL, nghttp2_strerror(created));
  // From here, a return that drops the channel runs its destructor, which deletes the session and
  // shuts the transport down.
  channel->session_ = session;
  channel->session_deleter_ = [](nghttp2_session* s) { nghttp2_session_del(s); };

  // The protocols offered while connecting, built once per process: h2 first, then h2c.
  static const ByteVectorList kAlpn = [] {
    ByteVectorList list;
    list.emplace_back(ByteVector{'h', '2'});
    list.emplace_back(ByteVector{'h', '2', 'c'});
    return list;
  }();
  GrpcResult<> connected = channel->transport_.connect(host, port, kAlpn);
  if (!connected) {
    usl::string message("error connecting to ");
    // Reads "error connecting to host:443: " followed by the transport's message, with the
    // transport code mapped to a status.
    message.append(host).append(":").append(std::to_string(port)).append(": ");
    message.append(connected.Error().message);
    return Error(TransportCodeToStatus(connected.Error().code), std::move(message));
  }

  // The client's SETTINGS frame goes out at once, so a transport that connects but then fails on
  // write is already reported by Connect.
  if (const int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0); rv != 0)
    return Error(ErrorCode::INTERNAL, nghttp2_strerror(rv));
  if (nghttp2_session_want_write(session)) {
    const int sent = nghttp2_session_send(session);
    if (sent != 0) {
      Status status = SessionFailure(sent, "error sending: ", channel->last_transport_error_);
      return Error(static_cast<ErrorCode>(status.code), std::move(status.message));
    }
  }
  return channel;
}

// The session is deleted before the transport is shut down; the shutdown's result is ignored.
ProtocolChannel::~ProtocolChannel() {
  if (session_ != nullptr) session_deleter_(session_);
  session_ = nullptr;
  if (transport_.shutdown) (void)transport_.shutdown();
}

Call ProtocolChannel::StartCall(const usl::string& path, const CallOptions& options) {
  // Ids start at 1 and only count up, so a destroyed call's id is never handed to a later call.
  const std::uint64_t id = ++call_counter_;
  usl::UniquePtr<CallState> call = usl::MakeUnique<CallState>();
  call->path = path;
  call->metadata = options.metadata;
  // A timeout of 0 leaves the call without a deadline, so Pump never times it out.
  if (options.timeout_ms != 0) call->deadline.emplace(options.timeout_ms);
  calls_.emplace(id, std::move(call));
  // The Call holds a share of the channel, so the session outlives every Call handed out.
  return Call(id, shared_from_this());
}

// The id must belong to a call that has not been destroyed.
CallState& ProtocolChannel::Lookup(std::uint64_t call_id) { return *calls_.at(call_id); }

CallState* ProtocolChannel::OpenCall(std::int32_t stream_id) {
  // Send stores the CallState as the stream's user data and DestroyCall clears it, so callbacks
  // for a destroyed call get null here; calls that are no longer open are also skipped, so the
  // first way a call ends is the one that sticks.
  auto* call = static_cast<CallState*>(nghttp2_session_get_stream_user_data(session_, stream_id));
  return call != nullptr && call->state == CallState::kOpen ? call : nullptr;
}

// Every way a call ends passes through here; later stream events find the call no longer open and
// leave its status alone.
void ProtocolChannel::FinishCall(CallState& call, std::int32_t code, std::string_view message) {
  call.state = CallState::kFinished;
  call.final_status = Status{code, usl::string(message)};
}

bool ProtocolChannel::Send(std::uint64_t call_id, const std::uint8_t* message,
                           std::uint32_t length) {
  CallState& call = Lookup(call_id);
  // A call takes one request: a second Send on an open call finishes it with a client error, a
  // finished call just reports failure, and only a created call goes on.
  if (call.state == CallState::kOpen) {
    FinishCall(call, ErrorCode::NGRPC_CLIENT_ERROR, "Cannot send multiple requests on a call");
    return false;
  }
  if (call.state == CallState::kFinished) return false;

  // scheme and timeout live in function scope because the header pairs only point at them until
  // nghttp2_submit_headers copies the pairs.
  const usl::string scheme = transport_.scheme();
  usl::string timeout;
  // Eight slots fit four pseudo-headers, the optional grpc-timeout and three fixed headers.
  nghttp2_nv headers_fixed[8];
  std::size_t fixed = 0;
  headers_fixed[fixed++] = Header(":method", "POST");
  headers_fixed[fixed++] = Header(":scheme", scheme);
  headers_fixed[fixed++] = Header(":path", call.path);
  headers_fixed[fixed++] = Header(":authority", host_);
  if (call.deadline) {
    char digits[32];
    // The time left goes out in milliseconds: with 1500 ms left the header is "grpc-timeout:
    // 1500m".
    std::snprintf(digits, sizeof digits, "%llu",
                  static_cast<unsigned long long>(call.deadline->RemainingMs()));
    timeout.assign(digits).append("m");
    headers_fixed[fixed++] = Header("grpc-timeout", timeout);
  }
  headers_fixed[fixed++] = Header("te", "trailers");
  headers_fixed[fixed++] = Header("content-type", "application/grpc+proto");
  headers_fixed[fixed++] = Header("user-agent", kUserAgent);

  std::vector<nghttp2_nv, usl::allocator<nghttp2_nv>> headers(headers_fixed, headers_fixed + fixed);
  // Metadata may not repeat any name in the fixed set, which includes grpc-timeout only when a
  // deadline exists; a key "te", for example, finishes the call with a client error before
  // anything is submitted.
  for (const auto& [key, value] : call.metadata) {
    for (std::size_t i = 0; i < fixed; ++i) {
      const std::string_view name(reinterpret_cast<const char*>(headers_fixed[i].name),
                                  headers_fixed[i].namelen);
      if (name == key) {
        FinishCall(call, ErrorCode::NGRPC_CLIENT_ERROR,
                   Text(Text("cannot manually override header '", key), "'"));
        return false;
      }
    }
  }
  for (const auto& [key, value] : call.metadata) headers.push_back(Header(key, value));

  // A stream id of -1 asks nghttp2 to pick a new stream, and the CallState becomes that stream's
  // user data; a negative result is an error code.
  const std::int32_t stream_id = nghttp2_submit_headers(
      session_, NGHTTP2_FLAG_END_HEADERS, -1, nullptr, headers.data(), headers.size(), &call);
  if (stream_id < 0) {
    FinishCall(call, ErrorCode::INTERNAL, Text("error submitting headers: ", nghttp2_strerror(stream_id)));
    return false;
  }
  call.stream_id = stream_id;
  // From here the session callbacks can reach the call through OpenCall.
  call.state = CallState::kOpen;

  // While the server's stream limit holds the headers back, the session has
  // nothing to write; the wait lasts until the headers went out (the stream
  // is open) or the call's deadline.
  if (!Pump(call, [&call] { return call.headers_sent || call.finished(); })) {
    // Headers still queued are cancelled, so that no stream opens later
    // without its request.
    if (!call.headers_sent) (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    return false;
  }
  // The server may already have ended the call while the headers went out.
  if (call.finished()) return false;

  // The body stays with the channel until its stream closes: nghttp2 may
  // read it during a later pump, after this call has returned.
  usl::UniquePtr<RequestBody> body = usl::MakeUnique<RequestBody>();
  // gRPC framing: a zero flag byte, then the length in big-endian order; a 300-byte message is
  // preceded by 00 00 00 01 2C.
  body->bytes.resize(std::size_t{5} + length);
  body->bytes[0] = 0;
  body->bytes[1] = static_cast<std::uint8_t>(length >> 24);
  body->bytes[2] = static_cast<std::uint8_t>(length >> 16);
  body->bytes[3] = static_cast<std::uint8_t>(length >> 8);
  body->bytes[4] = static_cast<std::uint8_t>(length);
  if (length != 0) std::memcpy(body->bytes.data() + 5, message, length);
  nghttp2_data_provider provider;
  provider.source.ptr = body.get();
  provider.read_callback = &ReadRequestBody;
  // END_STREAM on the data closes the request side once ReadRequestBody has handed over the last
  // byte.
  if (const int rv = nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, stream_id, &provider);
      rv != 0) {
    FinishCall(call, ErrorCode::INTERNAL, Text("error submitting data: ", nghttp2_strerror(rv)));
    return false;
  }
  // The body is stored only after submission succeeded; OnStreamClose frees it.
  request_bodies_[stream_id] = std::move(body);

  // A server may finish the call before it has read the whole request: the
  // request is then never complete, and the finished call ends the wait.
  return Pump(call, [&call] { return call.request_complete || call.finished(); });
}

bool ProtocolChannel::Receive(std::uint64_t call_id, ByteVector& message) {
  CallState& call = Lookup(call_id);
  // Receive works once per call and only after Send; response_taken is set even when the pump
  // fails, so a second Receive returns false without pumping.
  if (call.state == CallState::kCreated || call.response_taken) return false;
  // Waits for the whole call, trailers included, since only then are the body and the status both
  // known.
  const bool ok = Pump(call, [&call] { return call.finished(); });
  call.response_taken = true;
  if (!ok) return false;
  message = std::move(call.response_body);
  return true;
}

Status ProtocolChannel::Finish(std::uint64_t call_id) {
  CallState& call = Lookup(call_id);
  // An unfinished call ends here as CANCELLED; its stream stays in the session, and later frames
  // for it are skipped because the call is no longer open.
  if (!call.finished()) FinishCall(call, ErrorCode::CANCELLED, "client terminated call early");
  return call.GetStatus();
}

void ProtocolChannel::DestroyCall(std::uint64_t call_id) {
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return;
  // Clearing the stream's user data keeps later callbacks from reaching the freed CallState; only
  // a stream id of 0 or more names a stream to detach.
  if (it->second->stream_id >= 0 && session_ != nullptr)
    nghttp2_session_set_stream_user_data(session_, it->second->stream_id, nullptr);
  calls_.erase(it);
}

// Drives the shared session for one call until done holds, the call fails, the session has nothing
// left to do, or the deadline passes. Each round reads, which runs the callbacks and may end any
// open call, then writes. Streams of other calls advance along the way. The result is false when
// the call has failed.
bool ProtocolChannel::Pump(CallState& call, const usl::function<bool()>& done) {
  for (;;) {
    if (done()) break;
    if (call.failed()) break;
    // A session that wants neither to read nor to write is over; without this check the loop would
    // never end.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      FinishCall(call, ErrorCode::UNAVAILABLE, "http2 connection closed unexpectedly");
      break;
    }
    if (call.deadline && call.deadline->RemainingMs() == 0) {
      FinishCall(call, ErrorCode::DEADLINE_EXCEEDED, "client timeout expired");
      break;
    }
    // Resets the read budget that OnRecv draws from, so one round reads at most
    // kReceiveBytesPerRound before the deadline is checked again.
    received_this_round_ = 0;
    if (const int rv = nghttp2_session_recv(session_); rv != 0) {
      // End of input from the transport is reported as UNAVAILABLE rather than with nghttp2's
      // text.
      if (rv == NGHTTP2_ERR_EOF) {
        FinishCall(call, ErrorCode::UNAVAILABLE, "remote peer closed the connection");
      } else {
        const Status status = SessionFailure(rv, "error receiving: ", last_transport_error_);
        FinishCall(call, status.code, status.message);
      }
      break;
    }
    // Writing after reading also sends the frames the reads produced, such as acknowledgements,
    // along with queued headers and data.
    if (const int rv = nghttp2_session_send(session_); rv != 0) {
      const Status status = SessionFailure(rv, "error sending: ", last_transport_error_);
      FinishCall(call, status.code, status.message);
      break;
    }
  }
  return !call.failed();
}

// --- session callbacks ---

ssize_t ProtocolChannel::OnSend(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                                int, void* user_data) {
  // A partial write returns the count written, and nghttp2 offers the rest later; would-block ends
  // this send round without failing, and any other error is kept for SessionFailure.
  auto* channel = static_cast<ProtocolChannel*>(user_data);
  GrpcResult<std::uint64_t> written = channel->transport_.write(data, length);
  if (written) return static_cast<ssize_t>(written.Value());
  if (written.Error().code == ErrorCode::TRANSPORT_WOULD_BLOCK) return NGHTTP2_ERR_WOULDBLOCK;
  channel->last_transport_error_ = std::move(written).Error();
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

ssize_t ProtocolChannel::OnRecv(nghttp2_session*, std::uint8_t* buffer, std::size_t length, int,
                                void* user_data) {
  auto* channel = static_cast<ProtocolChannel*>(user_data);
  // Budget left in this round: once 256 KiB are read the callback reports would-block and
  // nghttp2_session_recv returns to Pump. With 200 KiB already read, a 64 KiB buffer gets at most
  // 56 KiB.
  const std::size_t budget = kReceiveBytesPerRound - channel->received_this_round_;
  if (budget == 0) return NGHTTP2_ERR_WOULDBLOCK;
  GrpcResult<std::uint64_t> read = channel->transport_.read(buffer, length < budget ? length : budget);
  if (read) {
    channel->received_this_round_ += read.Value();
    return static_cast<ssize_t>(read.Value());
  }
  switch (read.Error().code) {
    // A closed transport becomes NGHTTP2_ERR_EOF, which Pump reports as the peer closing the
    // connection.
    case ErrorCode::TRANSPORT_CLOSED: return NGHTTP2_ERR_EOF;
    case ErrorCode::TRANSPORT_WOULD_BLOCK: return NGHTTP2_ERR_WOULDBLOCK;
    default:
      channel->last_transport_error_ = std::move(read).Error();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int ProtocolChannel::OnHeader(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                              nghttp2_rcbuf* value, std::uint8_t, void* user_data) {
  // Headers and trailers both pass through here; only grpc-status and grpc-message are kept, and a
  // later value replaces an earlier one.
  CallState* call = static_cast<ProtocolChannel*>(user_data)->OpenCall(frame->hd.stream_id);
  if (call == nullptr) return 0;
  const std::string_view header = View(name);
  if (header == "grpc-status") {
    call->status_code = ParseStatusCode(View(value));
    call->status_seen = true;
  } else if (header == "grpc-message") {
    call->status_message.emplace(PercentDecoded(View(value)));
  }
  return 0;
}

int ProtocolChannel::OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                 const std::uint8_t* data, std::size_t length, void* user_data) {
  CallState* call = static_cast<ProtocolChannel*>(user_data)->OpenCall(stream_id);
  if (call == nullptr) return 0;
  // The length prefix may arrive split over several chunks.
  if (call->prefix_received < 5) {
    while (call->prefix_received < 5 && length > 0) {
      call->prefix[call->prefix_received++] = *data++;
      --length;
    }
    if (call->prefix_received < 5) return 0;
    // For example, the prefix bytes 00 00 00 01 00 announce 256 bytes.
    call->announced_length = (std::uint32_t{call->prefix[1]} << 24) |
                             (std::uint32_t{call->prefix[2]} << 16) |
                             (std::uint32_t{call->prefix[3]} << 8) | call->prefix[4];
  }
  if (length == 0) return 0;
  const std::size_t received = call->response_body.size();
  // received never exceeds announced_length, so the subtraction cannot wrap; with 10 announced, 8
  // received and a 3-byte chunk, 3 > 2 ends the call as INTERNAL.
  if (length > call->announced_length - received) {
    FinishCall(*call, ErrorCode::INTERNAL, "more response data received than expected");
    return 0;
  }
  // Memory follows the bytes that arrived, never past the announced length.
  ByteVector& body = call->response_body;
  // Capacity doubles but is capped at the announced length: for a 1000-byte message, a first
  // 100-byte chunk reserves 100, the next 50 bytes reserve 200, and near the end the cap holds the
  // reservation at 1000.
  if (received + length > body.capacity()) {
    const std::size_t doubled = body.capacity() * 2;
    const std::size_t wanted = doubled > received + length ? doubled : received + length;
    body.reserve(wanted < call->announced_length ? wanted : call->announced_length);
  }
  body.insert(body.end(), data, data + length);
  return 0;
}

// Runs when the server ends its stream. A nonzero grpc-status wins; with status 0, a partial
// prefix or a short body becomes INTERNAL. A message without a status is INTERNAL. With neither,
// the call stays open, and OnStreamClose finishes it.
void ProtocolChannel::OnEndOfStream(CallState& call) {
  if (call.status_seen) {
    // A server's own failure says more than what its body lacks.
    if (call.status_code != 0) {
      FinishCall(call, call.status_code, call.status_message ? *call.status_message : usl::string());
    } else if (call.prefix_received > 0 && call.prefix_received < 5) {
      FinishCall(call, ErrorCode::INTERNAL, "malformed response message: incomplete length prefix");
    } else if (call.response_body.size() < call.announced_length) {
      FinishCall(call, ErrorCode::INTERNAL, "less response data received than expected");
    } else {
      FinishCall(call, call.status_code, call.status_message ? *call.status_message : usl::string());
    }
  } else if (call.status_message) {
    FinishCall(call, ErrorCode::INTERNAL, Text("received no status code with message :", *call.status_message));
  }
}

int ProtocolChannel::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  CallState* call = static_cast<ProtocolChannel*>(user_data)->OpenCall(frame->hd.stream_id);
  if (call == nullptr) return 0;
  // END_STREAM may come on a HEADERS frame, which carries the trailers, or on a DATA frame when
  // the stream ends without trailers.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    static_cast<ProtocolChannel*>(user_data)->OnEndOfStream(*call);
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    char text[80];
    std::snprintf(text, sizeof text, "http2 RST_STREAM frame received with code %d",
                  static_cast<std::int32_t>(frame->rst_stream.error_code));
    // The text carries the raw HTTP/2 code, while RstStreamStatus picks the status, for example
    // CANCELLED for NGHTTP2_CANCEL.
    FinishCall(*call, RstStreamStatus(frame->rst_stream.error_code), text);
  }
  return 0;
}

int ProtocolChannel::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  CallState* call = static_cast<ProtocolChannel*>(user_data)->OpenCall(frame->hd.stream_id);
  if (call == nullptr) return 0;
  // These flags are what Send's pumps wait on: headers_sent once the HEADERS frame has gone out,
  // request_complete once the last body data has gone out.
  if (frame->hd.type == NGHTTP2_HEADERS) call->headers_sent = true;
  if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
    call->request_complete = true;
  return 0;
}

int ProtocolChannel::OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                   void* user_data) {
  auto* channel = static_cast<ProtocolChannel*>(user_data);
  // A closed stream's request body is no longer read, so it is freed here; a call still open at
  // close got no proper end and is finished as INTERNAL.
  channel->request_bodies_.erase(stream_id);
  if (CallState* call = channel->OpenCall(stream_id))
    FinishCall(*call, ErrorCode::INTERNAL, "nghttp2 stream closed prematurely");
  return 0;
}

ssize_t ProtocolChannel::ReadRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                         std::size_t length, std::uint32_t* data_flags,
                                         nghttp2_data_source* source, void*) {
  auto* body = static_cast<RequestBody*>(source->ptr);
  // Copies from the saved offset, limited by nghttp2's buffer; a 5-byte prefix and a 3-byte
  // message fit a 16384-byte buffer in one read that also sets EOF, and an empty message still
  // sends its 5-byte prefix.
  const std::size_t left = body->bytes.size() - body->offset;
  const std::size_t count = left < length ? left : length;
  if (count != 0) std::memcpy(buffer, body->bytes.data() + body->offset, count);
  body->offset += count;
  if (body->offset == body->bytes.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

}  // namespace ngrpc
