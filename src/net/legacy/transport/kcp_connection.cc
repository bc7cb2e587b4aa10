/*
 * Runs a control stream 0 and data streams 1 to multiplex_level, one KCP block each, over a
 * datagram path with optional FEC. Send fragments a message onto a data stream chosen by channel
 * and queues the fragments. A single update thread repeats Pass: it updates due blocks, waits on
 * the path for payloads, and feeds each packet into its block. It then moves complete messages
 * into the received queue within a segment budget, advances shutdown, pumps the send queue, and
 * handles heartbeats and metrics. Shutdown uses one-byte end markers on data streams and a close
 * flag on the control stream, with atomics shared between callers and the update thread.
 */
#include "net/legacy/transport/kcp_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/thread.h"
#include "metrics/catalogue.h"
#include "net/legacy/log_net_status.h"
#include "net/modular/protocol/kcp_core.h"

namespace shunt::transport::detail {

namespace {

// Largest value passed where the KCP API takes an int.
constexpr std::uint64_t kMaxInt32 = 2147483647u;
constexpr std::uint64_t kMaxDeadlineMs = 604800000;
// Smallest MTU CreateStream accepts for a stream.
constexpr std::uint64_t kMinKcpMtu = 50;

// Truncated to 32 bits, which wraps about every 49.7 days; Reached compares such times modulo
// 2^32.
std::uint32_t NowMs32() { return static_cast<std::uint32_t>(SteadyNowMs()); }

// t has reached `next`, compared as 32-bit serial numbers.
bool Reached(std::uint32_t t, std::uint32_t next) { return t - next < 0x80000000u; }

std::span<MetricInstance> Span(InternalMetrics& metrics) {
  return std::span<MetricInstance>(metrics.data(), metrics.size());
}

ErrorT<ErrorCode> PayloadError(std::string_view message) {
  return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, message);
}

}  // namespace

Result<usl::UniquePtr<KcpConnection>, ErrorCode> KcpConnection::Create(
    const KcpTransportSettings& settings, logging::Logger& logger,
    usl::UniquePtr<KcpDatagramPath> path, std::shared_ptr<InternalMetrics> metrics) {
  // Stream count is multiplex_level + 1, so zero leaves no data stream and 0xFFFFFFFF would
  // overflow the loop below.
  if (settings.multiplex_level == 0 || settings.multiplex_level == 0xFFFFFFFFu)
    return LogNetStatusError(logger, InvalidMultiplexLevelError());
  auto connection =
      usl::MakeUnique<KcpConnection>(settings, logger, std::move(path), std::move(metrics));
  // Ids run from 0 to multiplex_level inclusive and are created in order, so a stream's index in
  // streams_ equals its conv id, which OnPacket relies on.
  for (std::uint32_t id = 0; id <= settings.multiplex_level; ++id) {
    auto created = connection->CreateStream(id);
    // On failure the partly built connection is destroyed before any thread has started.
    if (!created) return created.ErrorWithContext("failed to create stream");
  }
  // Built after all streams exist because it keeps a span over streams_, so streams_ must not grow
  // afterwards.
  connection->send_queue_ = usl::MakeUnique<KcpSendQueue>(
      settings.send_window_size,
      std::span<KcpStream>(connection->streams_.data(), connection->streams_.size()),
      Span(*connection->metrics_));
  return connection;
}

// budget_ counts receive segments still allowed into the received queue; both it and the queue are
// sized by the effective receive window.
KcpConnection::KcpConnection(const KcpTransportSettings& settings, logging::Logger& logger,
                             usl::UniquePtr<KcpDatagramPath> path,
                             std::shared_ptr<InternalMetrics> metrics)
    : path_(std::move(path)),
      logger_(logger),
      rto_(KcpMinimumRto(settings), settings.flush_interval_millis),
      multiplex_level_(settings.multiplex_level),
      flush_interval_(settings.flush_interval_millis),
      shutdown_timeout_(settings.shutdown_timeout_millis),
      heartbeat_(settings.heartbeat),
      settings_(settings),
      budget_(KcpEffectiveWindow(settings.receive_window_size)),
      received_(KcpEffectiveWindow(settings.receive_window_size)),
      metrics_(std::move(metrics)) {
  // reassembly_ and accounted_ hold one entry per stream, indexed by stream id.
  streams_.reserve(static_cast<std::size_t>(settings.multiplex_level) + 1);
  reassembly_.resize(static_cast<std::size_t>(settings.multiplex_level) + 1);
  accounted_.resize(static_cast<std::size_t>(settings.multiplex_level) + 1);
}

KcpConnection::~KcpConnection() {
  // The update thread touches every member, so it is stopped before anything is torn down.
  StopUpdateThread();
  received_.Shutdown();
  if (send_queue_) send_queue_->Close();
  send_queue_.reset();
  reassembly_.clear();
  streams_.clear();
  path_.reset();
}

KcpConnection::Status KcpConnection::CreateStream(std::uint32_t id) {
  protocol::KcpCreateParams params{};
  // conv is the stream id that travels in every packet. user lets Output find this connection.
  params.conv = id;
  params.user = this;
  params.resend_bucket_count = 4;
  // All streams share the four send-count buckets and the RTO estimator, so ReportMetrics reports
  // them for the connection as a whole.
  params.resend_buckets = send_counts_;
  params.rto_estimator = &KcpStreamRtoEstimator::Call;
  params.rto_estimator_context = &rto_;
  KcpBlockPtr block(protocol::KcpCreate(params));
  if (!block)
    return LogNetStatusError(logger_,
                             ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "KCP initialization failed"));
  protocol::KcpSetOutput(block.get(), &KcpConnection::Output);
  std::uint64_t payload = path_->MaxPayloadSize();
  // With FEC, each KCP packet must leave room for the encoder's overhead inside the path's
  // payload.
  if (path_->fec_encoder) {
    if (payload < protocol::FecEncoder::Overhead())
      return ErrorT<ErrorCode>(ErrorCode::TRANSPORT,
                               "FEC was enabled but MTU is too small to use it");
    payload -= protocol::FecEncoder::Overhead();
  }
  const std::uint64_t mtu = std::min(payload, kMaxInt32);
  // Example: without FEC, a path payload of 1200 gives an MTU of 1200, while one of 40 is
  // rejected.
  if (mtu < kMinKcpMtu)
    return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "MTU is too small for KCP");
  (void)protocol::KcpSetMtu(block.get(), static_cast<int>(mtu));
  const int interval = static_cast<int>(std::min<std::uint64_t>(flush_interval_, kMaxInt32));
  (void)protocol::KcpNoDelay(block.get(), settings_.fast_retransmission != 0 ? 1 : 0, interval,
                             settings_.early_retransmission != 0 ? 2 : 0,
                             settings_.disable_congestion_control != 0 ? 1 : 0);
  // Stores the configured interval directly after KcpNoDelay.
  block->interval = static_cast<std::uint32_t>(interval);
  (void)protocol::KcpWndSize(block.get(),
                             static_cast<int>(KcpEffectiveWindow(settings_.send_window_size)),
                             static_cast<int>(KcpEffectiveWindow(settings_.receive_window_size)));
  KcpStream& stream = streams_.emplace_back();
  stream.block = std::move(block);
  stream.id = id;
  stream.mtu = mtu;
  // Set to now so the first update pass updates the block immediately.
  stream.next_update = NowMs32();
  return {};
}

int KcpConnection::Output(const std::uint8_t* bytes, int length, protocol::KcpControlBlock*,
                          void* user) {
  // Called from inside KCP for each outgoing packet; it always reports success to KCP.
  static_cast<KcpConnection*>(user)->SendPacket(bytes, static_cast<std::size_t>(length));
  return 0;
}

void KcpConnection::SendPacket(const std::uint8_t* bytes, std::size_t length) {
  // The bytes are copied because KCP owns the buffer it passes to the output callback.
  datagram::DatagramBuffer packet(bytes, bytes + length);
  if (!path_->fec_encoder) {
    path_->Send(std::move(packet));
    return;
  }
  (void)path_->fec_encoder->Encode(packet, protocol::FecOutput([this](protocol::FecBuffer& out) {
    path_->Send(std::move(out));
  }));
}

void KcpConnection::StartUpdateThread(std::uint64_t affinity_mask) {
  update_thread_ = ::detail::ThreadAffinityThunk(affinity_mask, [this] { Run(); });
}

void KcpConnection::StopUpdateThread() {
  // running_ is cleared before the wake-up so the loop exits after the blocked path Receive
  // returns. joinable() is false if the thread was never started or is already joined.
  running_.store(false, std::memory_order_release);
  if (update_thread_.joinable()) {
    path_->WakeUp();
    update_thread_.join();
  }
}

// --- Send and receive ------------------------------------------------------

KcpConnection::Status KcpConnection::Send(const std::uint8_t* data, std::size_t length,
                                          std::size_t channel) {
  if (send_closed_.load(std::memory_order_acquire))
    return LogNetStatusError(logger_, ShutDownLocallyError());
  if (peer_timed_out_.load(std::memory_order_acquire))
    return LogNetStatusError(logger_, RemotePeerTimedOutError());
  // Stream 0 never carries user data. Example: with multiplex_level 4, channel 6 goes to stream 6
  // % 4 + 1 = 3.
  const auto stream = static_cast<std::uint32_t>(channel % multiplex_level_) + 1;
  auto fragmented = FragmentKcpMessage(std::span<const std::uint8_t>(data, length), stream,
                                       streams_[stream].mtu, fragments_);
  if (!fragmented) return fragmented;
  auto queued = send_queue_->Enqueue(fragments_, streams_[stream].mss());
  // Only a thread blocked in the path wait needs waking; otherwise it pumps the queue on its next
  // pass anyway.
  if (queued && waiting_.load(std::memory_order_acquire)) path_->WakeUp();
  return queued;
}

Result<Message, ErrorCode> KcpConnection::Receive() {
  // Peer timeout wins over local close. Remote close is reported only once the queue is empty, so
  // messages already received are still delivered.
  for (;;) {
    if (peer_timed_out_.load(std::memory_order_acquire))
      return LogNetStatusError(logger_, RemotePeerTimedOutError());
    if (receive_closed_.load(std::memory_order_acquire))
      return LogNetStatusError(logger_, ShutDownLocallyError());
    ReceivedElement element;
    if (received_.Dequeue(element)) {
      queued_messages_.fetch_sub(1, std::memory_order_relaxed);
      // Taking a message returns its segments to the budget, which lets TakeOne move more messages
      // in.
      budget_.fetch_add(static_cast<std::int64_t>(element.segments), std::memory_order_acq_rel);
      return std::move(element.message);
    }
    if (remote_send_closed_.load(std::memory_order_acquire))
      return LogNetStatusError(logger_, RemotePeerClosedError());
  }
}

// --- Shutdown --------------------------------------------------------------

void KcpConnection::CloseReceivedQueue() { received_.Shutdown(); }

void KcpConnection::ShutdownReceive() {
  // exchange makes repeat calls, including the one from ShutdownFull, do nothing.
  if (!receive_closed_.exchange(true, std::memory_order_acq_rel)) CloseReceivedQueue();
}

void KcpConnection::ShutdownSend(std::uint64_t timeout_ms) {
  if (send_closed_.exchange(true, std::memory_order_acq_rel)) return;
  concurrency::Event finished;
  // Watchdog: if queuing the end markers outlasts the timeout, it closes the send queue, which
  // makes a blocked Enqueue fail and ends the loop below.
  std::thread waiter([this, &finished, timeout_ms] {
    const std::int64_t timeout_ns =
        static_cast<std::int64_t>(std::min(timeout_ms, kMaxDeadlineMs) * 1000000u);
    if (finished.WaitFor(timeout_ns)) return;
    send_queue_->Close();
    LogNetStatusError(logger_,
                      ErrorT<ErrorCode>(ErrorCode::TIMEOUT, "KCP send half-shutdown timed out"));
  });
  KcpItemList marker;
  // One end marker per data stream; the peer treats its send side as closed after receiving
  // multiplex_level of them.
  for (std::uint32_t i = 1; i <= multiplex_level_; ++i) {
    usl::string line("sending shutdown message on stream ");
    line.append(std::to_string(i));
    LogNetStatusInfo(logger_, line);
    marker.clear();
    KcpQueuedItem& item = marker.emplace_back();
    item.bytes.push_back(kKcpEndMarker);
    item.stream = i;
    if (!send_queue_->Enqueue(marker, streams_[i].mss())) break;
  }
  // Setting the event before joining lets the watchdog return without closing the queue.
  finished.Set();
  waiter.join();
}

void KcpConnection::ShutdownFull() {
  // After a peer timeout the queues are already closed and nothing can be exchanged.
  if (peer_timed_out_.load(std::memory_order_acquire)) return;
  const std::uint64_t start = SteadyNowMs();
  const std::uint64_t deadline = start + std::min(shutdown_timeout_, kMaxDeadlineMs);
  ShutdownReceive();
  // Mode 2: the peer's close flag has already arrived, so no end markers are sent and sending is
  // simply closed. Mode 1 does a send half-shutdown within the time left.
  const std::uint32_t mode = close_received_.load(std::memory_order_acquire) ? 2 : 1;
  if (mode == 2) {
    send_closed_.store(true, std::memory_order_release);
  } else {
    const std::uint64_t now = SteadyNowMs();
    ShutdownSend(deadline > now ? deadline - now : 0);
  }
  send_queue_->EnqueueControl(kKcpCloseFlag);
  // The update thread judges the exchange only once the end markers and
  // "CF" are queued: before, an empty queue would look finished.
  shutdown_mode_.store(mode, std::memory_order_release);
  {
    std::unique_lock<std::mutex> lock(shutdown_mutex_);
    // Waits until the update thread, through AdvanceShutdown or EndAfterError, sets
    // shutdown_done_, or until the deadline passes.
    const bool done = shutdown_cv_.wait_for(
        lock, std::chrono::milliseconds(deadline > SteadyNowMs() ? deadline - SteadyNowMs() : 0),
        [this] { return shutdown_done_; });
    if (!done) {
      lock.unlock();
      LogNetStatusError(logger_, ErrorT<ErrorCode>(ErrorCode::TIMEOUT, "KCP shutdown timed out"));
    }
  }
  // Closing the queue before stopping the thread releases any sender still blocked on it.
  send_queue_->Close();
  StopUpdateThread();
}

bool KcpConnection::shutdown_done() {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  return shutdown_done_;
}

// Notifies after releasing the lock so the woken ShutdownFull does not block on it.
void KcpConnection::SetShutdownDone() {
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    shutdown_done_ = true;
  }
  shutdown_cv_.notify_all();
}

// --- Update loop -------------------------------------------------------------

void KcpConnection::Run() {
  // The loop ends when StopUpdateThread clears running_ or a pass fails.
  while (running_.load(std::memory_order_acquire)) {
    if (!Pass()) {
      EndAfterError();
      return;
    }
  }
  // After a normal stop each block is flushed once, so queued data and acknowledgements go out.
  for (KcpStream& stream : streams_) protocol::KcpFlush(stream.block.get());
}

void KcpConnection::EndAfterError() {
  ShutdownReceive();
  // Nothing leaves any more: senders and a full shutdown must not wait for
  // it.
  send_closed_.store(true, std::memory_order_release);
  send_queue_->Close();
  // Wakes a ShutdownFull waiting on the condition variable.
  SetShutdownDone();
}

// Updates only blocks that are due and returns the milliseconds until the earliest next update, at
// least 1. Example: next updates 5 and 12 ms ahead give 5; a block due again at once gives 1.
std::uint32_t KcpConnection::UpdateStreams(std::uint32_t now) {
  std::uint32_t wait = std::numeric_limits<std::uint32_t>::max();
  for (KcpStream& stream : streams_) {
    if (Reached(now, stream.next_update)) {
      protocol::KcpUpdate(stream.block.get(), now);
      stream.next_update = protocol::KcpCheck(stream.block.get(), now);
    }
    const std::uint32_t until = Reached(now, stream.next_update) ? 0 : stream.next_update - now;
    wait = std::min(wait, until);
  }
  return std::max<std::uint32_t>(wait, 1);
}

bool KcpConnection::Pass() {
  const std::uint32_t wait = UpdateStreams(NowMs32());
  bool failed = false;
  // Reset each pass. The payload handler returns false, ending the wait early, once a payload
  // fails or produces work to act on.
  work_arrived_ = false;
  // Tells Send that a wake-up is needed to reach this thread promptly.
  waiting_.store(true, std::memory_order_release);
  path_->Receive(wait, KcpDatagramPath::PayloadHandler([this, &failed](datagram::DatagramBuffer& p) {
    failed = !OnPayload(p);
    return !failed && !work_arrived_;
  }));
  waiting_.store(false, std::memory_order_release);
  // The order matters: messages move out before shutdown is judged, and the queue is pumped after
  // control replies are queued.
  if (failed || !TakeMessagesOut()) return false;
  AdvanceShutdown();
  auto pumped = send_queue_->Pump();
  if (!pumped) {
    LogNetStatusError(logger_, std::move(pumped).Error());
    return false;
  }
  KeepAlive();
  ReportMetrics();
  return true;
}

KcpConnection::Status KcpConnection::OnPayload(datagram::DatagramBuffer& payload) {
  // Without FEC a payload is exactly one KCP packet.
  if (!path_->fec_decoder) return OnPacket(std::span<const std::uint8_t>(payload.data(), payload.size()));
  Status result;
  (void)path_->fec_decoder->Decode(
      payload, protocol::FecPayloadOutput([this, &result](std::span<const unsigned char> packet) {
        // The decoder may produce several packets. After the first failure the rest are skipped
        // and that error is returned.
        if (result) result = OnPacket(packet);
      }));
  return result;
}

KcpConnection::Status KcpConnection::OnPacket(std::span<const std::uint8_t> packet) {
  // Four bytes are the least needed to read the conv id.
  if (packet.size() < 4) return LogNetStatusError(logger_, PayloadError("invalid KCP packet received"));
  const std::uint32_t id = protocol::KcpReadConv(packet.data());
  if (id >= streams_.size())
    return LogNetStatusError(logger_, PayloadError("invalid KCP packet received"));
  // Keeps the length in range for the conversion passed to KcpInput.
  if (packet.size() >= 2147483648u)
    return LogNetStatusError(logger_, PayloadError("received packet too large"));
  KcpStream& stream = streams_[id];
  // Gives KCP the current time for RTT samples taken from this input.
  stream.block->current = NowMs32();
  // Sampled before input so a drop afterwards shows that acknowledgements freed send-buffer
  // segments.
  const int waiting = protocol::KcpWaitSnd(stream.block.get());
  const int result = protocol::KcpInput(stream.block.get(), packet.data(),
                                        static_cast<long>(packet.size()));
  if (result < 0) {
    usl::string message = KcpStreamName(id);
    message.append(" input returned error code: ").append(std::to_string(result));
    return LogNetStatusError(logger_, ErrorT<ErrorCode>(ErrorCode::TRANSPORT, message));
  }
  // The control stream is handled at once and never enters reassembly or the received queue.
  if (id == 0) {
    HandleControlMessages();
    return {};
  }
  // Acknowledgements freed segments that a waiting sender needs: pump now
  // rather than at the end of the wait, which is the next flush, so that
  // its fragments leave with that flush and not the one after.
  if (protocol::KcpWaitSnd(stream.block.get()) < waiting && send_queue_->starved())
    work_arrived_ = true;
  NoteComplete(id);
  return {};
}

// accounted_ holds how many of the stream's complete messages are already recorded in readable_.
// Only the increase is recorded. Example: accounted 2 and complete 5 push a record of 3 and set
// accounted to 5.
void KcpConnection::NoteComplete(std::uint32_t s) {
  const std::uint64_t complete = protocol::KcpCompleteMessageCount(streams_[s].block.get());
  if (complete <= accounted_[s]) return;
  readable_.push_back({s, complete - accounted_[s]});
  accounted_[s] = complete;
  work_arrived_ = true;
}

void KcpConnection::HandleControlMessages() {
  protocol::KcpControlBlock* block = streams_[0].block.get();
  std::uint8_t buffer[2];
  // Every valid control message is exactly two bytes. Any other size is read and discarded so the
  // loop moves past it.
  for (int size; (size = protocol::KcpPeekSize(block)) >= 0;) {
    if (size != 2) {
      (void)protocol::KcpRecv(block, nullptr, size);
      LogNetStatusError(logger_, PayloadError("unexpected KCP control message received"));
      continue;
    }
    (void)protocol::KcpRecv(block, buffer, 2);
    const std::string_view message(reinterpret_cast<const char*>(buffer), 2);
    if (message == kKcpPing) {
      // The pong is queued and the wait ended so it leaves on this pass.
      send_queue_->EnqueueControl(kKcpPong);
      work_arrived_ = true;
    } else if (message == kKcpPong) {
      // Clearing the deadline lets KeepAlive send the next ping when its interval is due.
      reply_deadline_ms_.reset();
    } else if (message == kKcpCloseFlag) {
      // Read by ShutdownFull to choose its mode and by AdvanceShutdown to judge completion.
      close_received_.store(true, std::memory_order_release);
    } else {
      LogNetStatusError(logger_, PayloadError("unexpected KCP control message received"));
    }
  }
}

// Records are handled in arrival order. When the front stream cannot produce, for lack of budget
// or data, later records wait for the next pass.
KcpConnection::Status KcpConnection::TakeMessagesOut() {
  while (!readable_.empty()) {
    ReadableRecord& record = readable_.front();
    auto produced = TakeOne(record.stream);
    if (!produced) return LogNetStatusError(logger_, std::move(produced).Error());
    if (!produced.Value()) break;
    if (--record.count == 0) readable_.pop_front();
  }
  return {};
}

Result<bool, ErrorCode> KcpConnection::TakeOne(std::uint32_t s) {
  protocol::KcpControlBlock* block = streams_[s].block.get();
  const int segments = protocol::KcpPeekSegmentCount(block);
  // A negative count means no complete message is waiting.
  if (segments < 0) return false;
  // A message is taken only if the budget covers its segments, or when nothing is queued, so a
  // message larger than the budget still moves. Example: budget 10, 16 segments, 0 queued: it is
  // taken and the budget becomes -6.
  if (budget_.load(std::memory_order_acquire) < segments &&
      queued_messages_.load(std::memory_order_acquire) > 0)
    return false;
  const int size = protocol::KcpPeekSize(block);
  if (size < 0) return false;
  receive_buffer_.resize(static_cast<std::size_t>(size));
  const int got = protocol::KcpRecv(block, receive_buffer_.data(), size);
  if (got < 0) {
    usl::string message = KcpStreamName(s);
    message.append(" receive returned error code: ").append(std::to_string(got));
    return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, message);
  }
  if (got != size) return PayloadError("KCP message size mismatch");
  // The receive may have moved further complete messages into the queue.
  --accounted_[s];
  NoteComplete(s);
  // A single end-marker byte is a shutdown message. Markers are counted across all data streams,
  // and reaching multiplex_level closes the remote side.
  if (size == 1 && receive_buffer_[0] == kKcpEndMarker) {
    if (++end_markers_ == multiplex_level_) {
      remote_send_closed_.store(true, std::memory_order_release);
      CloseReceivedQueue();
    }
    return true;
  }
  // After a receive shutdown the message is dropped, but it counts as taken
  // so that the stream's record shrinks and the other streams go on.
  if (receive_closed_.load(std::memory_order_acquire)) return true;
  Message message;
  // Streams are numbered from 1 on the wire, but a Message's stream is 0-based like Send's
  // channel.
  message.stream = s - 1;
  std::uint64_t total = 0;
  const auto outcome =
      reassembly_[s].Add(receive_buffer_, static_cast<std::uint32_t>(segments), message.data, total);
  if (outcome == KcpReassembly::Outcome::kInvalid)
    return PayloadError("invalid KCP fragment received");
  // Segments are charged only for valid fragments, whether or not they complete a message.
  budget_.fetch_sub(segments, std::memory_order_acq_rel);
  // An incomplete message's fragments stay in the stream's reassembly until the last arrives.
  if (outcome == KcpReassembly::Outcome::kIncomplete) return true;
  // Enqueue fails once the queue is shut down, and then the message is not counted.
  if (received_.Enqueue(ReceivedElement{std::move(message), total}))
    queued_messages_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void KcpConnection::AdvanceShutdown() {
  const std::uint32_t mode = shutdown_mode_.load(std::memory_order_acquire);
  // Nothing happens until ShutdownFull has set a mode, or once shutdown has finished.
  if (mode == 0 || shutdown_done()) return;
  (void)send_queue_->Pump();
  bool done = false;
  // Mode 1 ends when the peer's close flag arrives or when no block has unsent or unacknowledged
  // data.
  if (mode == 1) {
    done = close_received_.load(std::memory_order_acquire);
    if (!done) {
      done = true;
      for (KcpStream& stream : streams_) {
        if (protocol::KcpWaitSnd(stream.block.get()) != 0) {
          done = false;
          break;
        }
      }
    }
  } else {
    // Mode 2 ends when the peer has both closed and sent all its end markers, or when the control
    // stream's close flag has nothing left to send.
    done = (close_received_.load(std::memory_order_acquire) &&
            remote_send_closed_.load(std::memory_order_acquire)) ||
           protocol::KcpWaitSnd(streams_[0].block.get()) == 0;
  }
  if (done) SetShutdownDone();
}

void KcpConnection::KeepAlive() {
  if (!heartbeat_ || peer_timed_out_.load(std::memory_order_acquire)) return;
  const std::uint64_t now = SteadyNowMs();
  if (!reply_deadline_ms_) {
    // At most one ping is outstanding; the first goes out on the first pass. Example: with
    // interval 1000 and timeout 3000, a ping at t needs a pong by t+3000, and the next ping waits
    // until t+1000 and the pong.
    if (!next_ping_ms_ || now >= *next_ping_ms_) {
      send_queue_->EnqueueControl(kKcpPing);
      reply_deadline_ms_ = now + std::min(heartbeat_->heartbeat_timeout_millis, kMaxDeadlineMs);
      next_ping_ms_ = now + std::min(heartbeat_->heartbeat_interval_millis, kMaxDeadlineMs);
    }
  } else if (now >= *reply_deadline_ms_) {
    // After a timeout both queues close, and Send and Receive report the peer as timed out.
    peer_timed_out_.store(true, std::memory_order_release);
    CloseReceivedQueue();
    send_queue_->Close();
  }
}

void KcpConnection::ReportMetrics() {
  const std::span<MetricInstance> set = Span(*metrics_);
  auto& histogram = ResolveMetric(set, metric_handles::kcp_transport::kcp_packet_send_count);
  // Bucket i is observed as value i+1 with its count and then zeroed, so each pass reports only
  // what happened since the last one.
  for (std::uint64_t i = 0; i < 4; ++i) {
    if (send_counts_[i] != 0) histogram.Observe(i + 1, send_counts_[i]);
    send_counts_[i] = 0;
  }
  // The estimator works in milliseconds and the metric in seconds.
  ResolveMetric(set, metric_handles::kcp_transport::kcp_smoothed_round_trip_time_seconds)
      .Set(rto_.smoothed() / 1000.0);
  ResolveMetric(set, metric_handles::kcp_transport::kcp_round_trip_time_variation_seconds)
      .Set(rto_.variation() / 1000.0);
  const std::int64_t budget = budget_.load(std::memory_order_relaxed);
  // The budget can go negative after an oversized message, and negative values are reported as 0.
  ResolveMetric(set, metric_handles::kcp_transport::kcp_recv_queue_size_packets)
      .Set(static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0)));
}

}  // namespace shunt::transport::detail
