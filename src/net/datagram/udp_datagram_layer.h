#pragma once
// shunt::datagram::UdpDatagramLayer: the datagram layer over one bound UDP
// socket. It owns the socket (made non-blocking) and receives into one
// 2048-byte buffer of its own; a waiting receive that finds nothing waits for
// readability with a selector over the socket. Sends
// go to the socket at once, or, for a buffered layer, into a lock-free queue
// whose storage is reserved at creation; Flush drains the queue, and a sender
// that finds nobody flushing sends one queued datagram on its way out.
//
// Threads: Receive, Flush and the socket operations belong to the one thread
// that drives the layer; SendTo may run on any number of threads at once.
// The layer is movable (its state lives on the heap, so a datagram handed out
// by Receive survives a move) and not copyable.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/concurrent_queue_traits.h"
#include "foundation/small_devector.h"
#include "net/core/address.h"
#include "net/core/selector.h"
#include "net/core/socket.h"
#include "net/datagram/datagram_layer.h"

namespace shunt::datagram {

class UdpDatagramLayer final : public DatagramLayer {
 public:
  static constexpr std::size_t kReceiveBufferSize = 2048;
  static constexpr std::size_t kSendQueueReserve = 8096;
  static constexpr std::uint64_t kMaxDatagramSizeIPv4 = 1200;
  static constexpr std::uint64_t kMaxDatagramSizeIPv6 = 1232;

  // Takes the socket (normally bound already) and makes it non-blocking.
  static netcore::NetResult<UdpDatagramLayer> Create(netcore::UdpSocket&& socket, bool buffered);

  UdpDatagramLayer(UdpDatagramLayer&&) noexcept = default;
  UdpDatagramLayer& operator=(UdpDatagramLayer&&) noexcept = default;
  ~UdpDatagramLayer() override;

  std::uint64_t MaxDatagramSize() const override { return state_->max_datagram_size; }
  Status SetBlockingMode(bool non_blocking) override;
  Status Bind(const netcore::Address& address) override;
  Status WakeUp() override { return state_->socket.WakeUp(); }
  Status SendTo(const netcore::Address& destination,
                std::span<const unsigned char> datagram) override;
  netcore::NetResult<Datagram> Receive(const ReceiveOptions& options) override;
  // An unbuffered layer sends a batch with as few system calls as the
  // socket allows; a buffered one queues each datagram as SendTo does.
  Status SendBatch(std::span<const netcore::SendEntry> datagrams) override;
  netcore::NetResult<std::size_t> ReceiveBatch(std::span<netcore::ReceiveSlot> slots) override;
  Status Flush() override;
  netcore::NetResult<netcore::Address> LocalAddress() override {
    return state_->socket.LocalAddress();
  }

  // Makes SendTo only enqueue, as while a flush runs, so that a test can fill
  // the send queue. Flush clears it.
  void SetFlushingForTesting() { state_->flushing.store(true, std::memory_order_release); }

 private:
  using Bytes = usl::small_devector<unsigned char>;
  using QueuedDatagram = std::pair<netcore::Address, Bytes>;
  using SendQueue = moodycamel::ConcurrentQueue<QueuedDatagram,
                                                concurrency::relaxed_queue_default_traits>;

  struct SendSide {
    SendSide() : queue(kSendQueueReserve), consumer(queue) {}
    QueuedDatagram staged;
    netcore::SendEntry entry;
    SendQueue queue;
    moodycamel::ConsumerToken consumer;
    std::mutex flush_mutex;
  };

  struct State {
    netcore::UdpSocket socket;
    netcore::SelectorEntry selector_entry;
    std::optional<netcore::SocketSelector> selector;
    netcore::Address source;
    unsigned char buffer[kReceiveBufferSize];
    netcore::ReceiveSlot slot;
    usl::UniquePtr<SendSide> send;  // buffered layers only
    std::atomic<bool> flushing{false};
    std::uint64_t max_datagram_size = kMaxDatagramSizeIPv4;
  };

  explicit UdpDatagramLayer(usl::UniquePtr<State> state) : state_(std::move(state)) {}

  // Reads one datagram from the socket into the receive buffer.
  netcore::NetResult<Datagram> ReadOne();
  // Sends at most one queued datagram; false when the queue gave none.
  netcore::NetResult<bool> FlushStep();

  usl::UniquePtr<State> state_;
};

}  // namespace shunt::datagram
