#pragma once
// shunt::transport::detail::KcpConnection: one running connection of the
// legacy KCP transport over an established datagram path. It holds one KCP
// control block per stream (conversation id = stream index; stream 0 the
// control stream, 1 to the multiplex level the data streams), the send queue
// with its credits, the received-message queue with the receive budget, the
// reassembly states and the shutdown and keep-alive state.
//
// The update thread runs the loop of Pass: KCP timers, one receive step,
// taking messages out of the data streams, shutdown progress, the pump of the
// send queue, the keep-alive and the metrics. Pass and its parts (OnPayload,
// TakeMessagesOut, Pump) may also be driven by hand from one thread when no
// update thread runs (tests, the fuzz target).
//
// Threads: the blocks, the path, the reassembly and the readable-stream queue
// belong to the update thread. Send, Receive and the shutdowns may be called
// from any thread (one Send and one Receive at a time); they meet the update
// thread through the send queue (mutex), the received-message queue (lock-free
// with semaphores), atomic flags and the shutdown-done condition. The
// destructor stops and joins the update thread, so it must not run there.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/blocking_queue.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/legacy/transport/kcp_messages.h"
#include "net/legacy/transport/kcp_session.h"
#include "net/legacy/transport/kcp_stream.h"
#include "net/legacy/transport/transport.h"

namespace shunt::transport::detail {

class KcpConnection {
 public:
  using Status = Result<result_detail::PlaceholderT, ErrorCode>;

  // Connection set-up: checks the multiplex level (logged), creates the
  // streams over the path (errors with context "failed to create stream",
  // unlogged unless the KCP core fails) and the send queue.
  static Result<usl::UniquePtr<KcpConnection>, ErrorCode> Create(
      const KcpTransportSettings& settings, logging::Logger& logger,
      usl::UniquePtr<KcpDatagramPath> path, std::shared_ptr<InternalMetrics> metrics);

  KcpConnection(const KcpTransportSettings& settings, logging::Logger& logger,
                usl::UniquePtr<KcpDatagramPath> path, std::shared_ptr<InternalMetrics> metrics);
  ~KcpConnection();
  KcpConnection(const KcpConnection&) = delete;
  KcpConnection& operator=(const KcpConnection&) = delete;

  // Starts the update thread, which applies the mask first. Once.
  void StartUpdateThread(std::uint64_t affinity_mask);

  Status Send(const std::uint8_t* data, std::size_t length, std::size_t channel);
  Result<Message, ErrorCode> Receive();

  void ShutdownReceive();
  // Sets send-closed and queues an end marker on every data stream; gives up
  // after timeout_ms by closing the send queue.
  void ShutdownSend(std::uint64_t timeout_ms);
  // Half-closes (or answers the peer's "CF"), queues "CF", waits for the
  // update thread to finish the exchange within the shutdown time-out, then
  // closes the send queue and stops the update thread.
  void ShutdownFull();

  // --- One update pass and its parts (update thread, or one driving thread).

  // Steps 2 to 7 of the update loop; false when an error ended the loop
  // (already logged; EndAfterError still to run).
  bool Pass();
  // The end of a loop that an error stopped: closes both queues and
  // releases a full shutdown that waits.
  void EndAfterError();
  // One payload from the path: through the FEC decoder when there is one,
  // then the packet input. Errors are logged.
  Status OnPayload(datagram::DatagramBuffer& payload);
  // Packet input of one KCP packet. Errors are logged.
  Status OnPacket(std::span<const std::uint8_t> packet);
  // Takes complete messages out of the readable data streams. Errors logged.
  Status TakeMessagesOut();
  // Runs the KCP timers of every stream due at `now`; returns the wait until
  // the next is due (at least 1 ms).
  std::uint32_t UpdateStreams(std::uint32_t now);

  // --- Observers.
  std::uint32_t stream_count() const { return static_cast<std::uint32_t>(streams_.size()); }
  KcpStream& stream(std::uint32_t id) { return streams_[id]; }
  KcpSendQueue& send_queue() { return *send_queue_; }
  std::int64_t receive_budget() const { return budget_.load(std::memory_order_relaxed); }
  const KcpStreamRtoEstimator& rto_estimator() const { return rto_; }
  std::uint32_t end_markers() const { return end_markers_; }
  bool remote_send_closed() const { return remote_send_closed_.load(); }
  bool close_received() const { return close_received_.load(); }
  bool peer_timed_out() const { return peer_timed_out_.load(); }
  bool shutdown_done();
  std::size_t readable_records() const { return readable_.size(); }
  // Messages waiting for Receive.
  std::int64_t queued_messages() const { return queued_messages_.load(std::memory_order_acquire); }
  KcpDatagramPath& path() { return *path_; }

 private:
  struct ReceivedElement {
    Message message;
    std::uint64_t segments = 0;
  };
  struct ReadableRecord {
    std::uint32_t stream;
    std::uint64_t count;
  };

  Status CreateStream(std::uint32_t id);
  static int Output(const std::uint8_t* bytes, int length, protocol::KcpControlBlock* block,
                    void* user);
  void SendPacket(const std::uint8_t* bytes, std::size_t length);
  // Takes one message out of data stream s; true when one was produced.
  Result<bool, ErrorCode> TakeOne(std::uint32_t s);
  void HandleControlMessages();
  // Adds a readable record for the complete messages of data stream s that
  // no record counts yet: after input, and after a receive, which may move
  // waiting segments into the block's receive queue.
  void NoteComplete(std::uint32_t s);
  void AdvanceShutdown();
  void KeepAlive();
  void ReportMetrics();
  void Run();
  void CloseReceivedQueue();
  void SetShutdownDone();
  void StopUpdateThread();

  usl::UniquePtr<KcpDatagramPath> path_;
  logging::Logger& logger_;
  std::vector<KcpStream, usl::allocator<KcpStream>> streams_;
  KcpStreamRtoEstimator rto_;
  const std::uint32_t multiplex_level_;
  const std::uint32_t flush_interval_;
  const std::uint64_t shutdown_timeout_;
  const std::optional<KcpHeartbeat> heartbeat_;
  const KcpTransportSettings settings_;
  std::vector<KcpReassembly, usl::allocator<KcpReassembly>> reassembly_;

  std::thread update_thread_;
  std::atomic<bool> running_{true};

  usl::UniquePtr<KcpSendQueue> send_queue_;
  std::atomic<std::int64_t> budget_;
  concurrency::BlockingQueue<ReceivedElement> received_;
  std::atomic<std::int64_t> queued_messages_{0};
  std::deque<ReadableRecord, usl::allocator<ReadableRecord>> readable_;
  // Per stream, the complete messages that the readable records count.
  std::vector<std::uint64_t, usl::allocator<std::uint64_t>> accounted_;

  std::uint32_t end_markers_ = 0;  // update thread
  std::atomic<std::uint32_t> shutdown_mode_{0};
  std::atomic<bool> remote_send_closed_{false};
  std::atomic<bool> close_received_{false};
  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_cv_;
  bool shutdown_done_ = false;

  std::atomic<bool> send_closed_{false};
  std::atomic<bool> receive_closed_{false};
  std::atomic<bool> peer_timed_out_{false};

  // Keep-alive (update thread).
  std::optional<std::uint64_t> next_ping_ms_;
  std::optional<std::uint64_t> reply_deadline_ms_;

  std::shared_ptr<InternalMetrics> metrics_;
  std::uint32_t send_counts_[4] = {};

  // A pass ends its receive wait early once a data stream became readable
  // or a control message queued an answer (update thread), and when a
  // sender queued fragments while it waits.
  bool work_arrived_ = false;
  std::atomic<bool> waiting_{false};

  KcpBytes receive_buffer_;
  KcpItemList fragments_;  // the sender's, reused
};

}  // namespace shunt::transport::detail
