/*
 * Wraps one UDP socket in the datagram layer interface. All state lives in one heap block that
 * Create fills in: the non-blocking socket, a selector over it, a single receive slot with its
 * buffer, and, for buffered layers, a send queue. Receive reads through ReadOne and waits on the
 * selector only when nothing is ready. Buffered sends go through the queue, which FlushStep drains
 * one datagram at a time under flush_mutex, called from both SendTo and Flush.
 */
#include "net/datagram/udp_datagram_layer.h"

namespace shunt::datagram {

using netcore::ErrorCode;
using netcore::NetError;
using netcore::NetResult;

NetResult<UdpDatagramLayer> UdpDatagramLayer::Create(netcore::UdpSocket&& socket, bool buffered) {
  // The state sits on the heap so the pointers set below (selector entry to socket, slot to source
  // address) stay valid when the layer is moved.
  auto state = usl::MakeUnique<State>();
  state->socket = std::move(socket);
  if (auto mode = state->socket.SetBlockingMode(netcore::BlockingMode::NonBlocking); !mode)
    return std::move(mode).Error();
  state->selector_entry.udp_socket = &state->socket;
  state->selector_entry.wanted = netcore::SelectFlag::Readable;
  auto selector = netcore::SocketSelector::Create(std::span(&state->selector_entry, 1));
  if (!selector) return std::move(selector).Error();
  state->selector.emplace(std::move(selector).Value());
  state->slot.source = &state->source;
  if (buffered) state->send = usl::MakeUnique<SendSide>();
  auto local = state->socket.LocalAddress();
  // Only an IPv6 local address raises the limit to 1232; any other family, or a failed
  // LocalAddress, keeps 1200.
  if (local && local.Value().Family() == netcore::AddressFamily::IPv6)
    state->max_datagram_size = kMaxDatagramSizeIPv6;
  return UdpDatagramLayer(std::move(state));
}

UdpDatagramLayer::~UdpDatagramLayer() = default;

DatagramLayer::Status UdpDatagramLayer::SetBlockingMode(bool non_blocking) {
  return state_->socket.SetBlockingMode(non_blocking ? netcore::BlockingMode::NonBlocking
                                                     : netcore::BlockingMode::Blocking);
}

DatagramLayer::Status UdpDatagramLayer::Bind(const netcore::Address& address) {
  return state_->socket.Bind(address);
}

NetResult<Datagram> UdpDatagramLayer::Receive(const ReceiveOptions& options) {
  // A waiting receive reads first and waits only when nothing is there, so
  // a busy socket costs one system call per datagram.
  NetResult<Datagram> read = ReadOne();
  // Returns at once on success, when the caller does not wait, or on any error other than
  // WOULD_BLOCK.
  if (read || !options.wait || read.Error().code != ErrorCode::WOULD_BLOCK) return read;
  auto ready = state_->selector->Select(options.timeout_ms);
  if (!ready) return std::move(ready).Error();
  // No ready socket means TIMED_OUT; the second read can still report WOULD_BLOCK.
  if (ready.Value() == 0) return NetError(ErrorCode::TIMED_OUT, "unknown");
  return ReadOne();
}

NetResult<std::size_t> UdpDatagramLayer::ReceiveBatch(std::span<netcore::ReceiveSlot> slots) {
  // The socket is non-blocking: the batch takes only what waits.
  return state_->socket.ReceiveBatch(slots);
}

DatagramLayer::Status UdpDatagramLayer::SendBatch(std::span<const netcore::SendEntry> datagrams) {
  if (state_->send) return DatagramLayer::SendBatch(datagrams);
  // A batch cut short by a failure goes on from the failed datagram, which
  // then fails first and gives its error.
  for (std::size_t done = 0; done < datagrams.size();) {
    auto sent = state_->socket.SendMany(datagrams.subspan(done));
    if (!sent) return std::move(sent).Error();
    done += sent.Value();
  }
  return {};
}

NetResult<Datagram> UdpDatagramLayer::ReadOne() {
  State& s = *state_;
  // Each read starts with the full 2048-byte buffer and a cleared truncated flag, whatever the
  // previous read left in the slot.
  s.slot.buffer = std::span<std::uint8_t>(s.buffer, kReceiveBufferSize);
  s.slot.truncated = false;
  auto received = s.socket.ReceiveMany(std::span(&s.slot, 1));
  if (!received) return std::move(received).Error();
  // A read that gets nothing becomes WOULD_BLOCK, which is what lets Receive wait.
  if (received.Value() == 0) return NetError(ErrorCode::WOULD_BLOCK, "unknown");
  return Datagram{s.slot.source, s.slot.buffer};
}

DatagramLayer::Status UdpDatagramLayer::SendTo(const netcore::Address& destination,
                                               std::span<const unsigned char> datagram) {
  State& s = *state_;
  if (!s.send) return s.socket.SendTo(destination, datagram);
  SendSide& send = *s.send;
  // The enqueue fails when the queue is full. The flush attempt below still runs, and the caller
  // then gets WOULD_BLOCK.
  const bool queued =
      send.queue.try_enqueue(QueuedDatagram(destination, Bytes(datagram.begin(), datagram.end())));
  // Opportunistic flush: never waits for a flush that another thread runs.
  if (!s.flushing.load(std::memory_order_acquire) && send.queue.size_approx() != 0) {
    std::unique_lock<std::mutex> lock(send.flush_mutex, std::try_to_lock);
    // The size is checked again under the lock because another thread may have drained the queue
    // in the meantime.
    if (lock.owns_lock() && send.queue.size_approx() != 0) {
      auto step = FlushStep();
      // A socket error from the flush step is returned even when this datagram was queued.
      if (!step) return std::move(step).Error();
    }
  }
  if (!queued) return NetError(ErrorCode::WOULD_BLOCK, "buffered UDP queue is full");
  return {};
}

NetResult<bool> UdpDatagramLayer::FlushStep() {
  SendSide& send = *state_->send;
  // staged and entry are shared members, so this runs only under flush_mutex, which both callers
  // hold.
  if (!send.queue.try_dequeue(send.consumer, send.staged)) return false;
  send.entry.destination = &send.staged.first;
  send.entry.payload = send.staged.second.span();
  auto sent = state_->socket.SendMany(std::span(&send.entry, 1));
  if (!sent) return std::move(sent).Error();
  // A send that sends nothing but reports no error counts as WOULD_BLOCK.
  if (sent.Value() < 1) return NetError(ErrorCode::WOULD_BLOCK, "buffered_send socket would block");
  return true;
}

DatagramLayer::Status UdpDatagramLayer::Flush() {
  State& s = *state_;
  if (!s.send) return {};
  // Setting flushing before taking the lock makes senders stop their own flush attempts; the lock
  // then waits for any attempt that is still running.
  s.flushing.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(s.send->flush_mutex);
  // The step count is bounded by the queue size at the start plus 4. With 10 queued datagrams, at
  // most 14 steps run, so datagrams queued during the flush cannot keep it running forever.
  const std::size_t steps = s.send->queue.size_approx() + 4;
  Status result;
  for (std::size_t i = 0; i < steps; ++i) {
    auto step = FlushStep();
    if (!step) {
      result = std::move(step).Error();
      break;
    }
    if (!step.Value()) break;
  }
  // Clearing the flag also ends the state set by SetFlushingForTesting.
  s.flushing.store(false, std::memory_order_release);
  return result;
}

}  // namespace shunt::datagram
