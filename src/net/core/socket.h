#pragma once
// The socket wrappers through which the whole library opens, configures,
// reads, writes and closes its sockets. Every operation returns a Result whose
// error is a socket-layer code with a message (error_codes.h); nothing throws.
//
// `UdpSocket` and `TcpSocket` are move-only owners of one heap object each
// (allocated through the library allocator), so a socket keeps its identity
// while the owning value moves; destruction closes the handle. A moved-from
// socket owns nothing. `Socket` holds what the two kinds share: the handle,
// binding and the buffer and address-reuse options.
//
// Sockets carry no lock: one thread uses a socket at a time, with one
// exception. TcpSocket::Shutdown may run on another thread while a thread
// waits in Accept or Connect on the same socket, or in a selector that
// watches it for reading; a receive or both shutdown raises the socket's
// wake-up signal (wake_up.h) and so ends those waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "foundation/allocator.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/core/wake_up.h"
#include "net/core/winsock_startup.h"

namespace shunt::netcore {

enum class BlockingMode : std::uint8_t {
  Blocking = 0,
  NonBlocking = 1,
};

enum class ShutdownType : std::uint8_t {
  Send = 0,
  Receive = 1,
  Both = 2,
};

// One datagram to receive: the sender is written to *source when given, and
// buffer is cut to the datagram's length.
struct ReceiveSlot {
  Address* source = nullptr;
  std::span<std::uint8_t> buffer;
  bool truncated = false;
};

struct SendEntry {
  const Address* destination = nullptr;
  std::span<const std::uint8_t> payload;
};

namespace detail {

// The heap object of a socket. The handle closes first, then the wake-up
// signal, then the start-up reference goes.
struct SocketState {
  SocketState(ScopedWinsockStartup winsock_in, int handle_in, WakeUpSocket wake_up_in) noexcept
      : winsock(std::move(winsock_in)), wake_up(std::move(wake_up_in)), handle(handle_in) {}
  ~SocketState();
  SocketState(const SocketState&) = delete;
  SocketState& operator=(const SocketState&) = delete;

  static constexpr std::uint8_t kSendShutDown = 1;
  static constexpr std::uint8_t kReceiveShutDown = 2;

  ScopedWinsockStartup winsock;
  WakeUpSocket wake_up;  // TCP only
  int handle;
  BlockingMode mode = BlockingMode::Blocking;  // TCP: the mode last set through the socket
  // Directions this side has shut down (TCP), so that the end of a stream
  // and a refused send read as a local shutdown, not the peer's.
  std::atomic<std::uint8_t> local_shutdown{0};
};

}  // namespace detail

class Socket {
 public:
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;
  ~Socket() = default;

  NetResult<> Bind(const Address& address);
  // SO_RCVBUF / SO_SNDBUF; a negative size asks for the largest.
  NetResult<> SetReceiveBufferSize(std::int32_t bytes);
  NetResult<> SetSendBufferSize(std::int32_t bytes);
  // SO_REUSEADDR.
  NetResult<> SetReusePort(bool enabled);

  // The system handle; -1 for a moved-from socket.
  int NativeHandle() const noexcept { return state_ ? state_->handle : -1; }

 protected:
  Socket() noexcept = default;
  explicit Socket(usl::UniquePtr<detail::SocketState> state) noexcept : state_(std::move(state)) {}

  NetResult<Address> QueryAddress(bool peer) const;

  usl::UniquePtr<detail::SocketState> state_;
};

class UdpSocket : public Socket {
 public:
  UdpSocket() noexcept = default;  // owns nothing

  // A datagram socket of the family (not Unspecified).
  static NetResult<UdpSocket> Create(AddressFamily family);

  NetResult<> SetBlockingMode(BlockingMode mode);

  // One datagram into buffer; the sender into *source when given. A receive
  // timeout gives WOULD_BLOCK; a datagram longer than the buffer gives
  // MESSAGE_SIZE and is consumed.
  NetResult<std::size_t> ReceiveFrom(Address* source, std::span<std::uint8_t> buffer);
  NetResult<> SendTo(const Address& destination, std::span<const std::uint8_t> payload);
  // At most one datagram, into slot 0: 0 or 1.
  NetResult<std::size_t> ReceiveMany(std::span<ReceiveSlot> slots);
  // Sends in order, with one system call per kMaxBatch datagrams; a failure
  // after the first ends the batch with the count sent so far.
  NetResult<std::size_t> SendMany(std::span<const SendEntry> entries);
  // As ReceiveMany, but fills up to every slot (at most kMaxBatch) from the
  // datagrams waiting, in one system call: the first read waits as
  // ReceiveFrom does, the rest take only what is there, so that a batch
  // short of the slots (and of kMaxBatch) left none waiting. A datagram
  // longer than its slot's buffer sets the slot's truncated flag and is
  // consumed.
  NetResult<std::size_t> ReceiveBatch(std::span<ReceiveSlot> slots);
  static constexpr std::size_t kMaxBatch = 64;
  NetResult<Address> LocalAddress() const { return QueryAddress(false); }

  // Makes a wait on this socket return by sending it an empty datagram from
  // itself: to its own address, or to the loopback address of its family
  // when it is bound to the wildcard. The owner takes the datagram off with
  // its next receive.
  NetResult<> WakeUp();

 private:
  using Socket::Socket;
};

class TcpSocket : public Socket {
 public:
  TcpSocket() noexcept = default;  // owns nothing

  // A stream socket of the family (not Unspecified) in blocking mode, with
  // its own wake-up signal.
  static NetResult<TcpSocket> Create(AddressFamily family);

  // A backlog below 1 asks for the system maximum.
  NetResult<> Listen(std::int32_t backlog);
  NetResult<> SetNoDelay(bool enabled);
  // Keep-alive probes after time_ms of silence and then every interval_ms
  // (whole seconds, rounded up, within what the system accepts).
  NetResult<> SetKeepAlive(bool enabled, std::uint32_t time_ms, std::uint32_t interval_ms);
  NetResult<> SetBlockingMode(BlockingMode mode);
  BlockingMode Mode() const noexcept { return state_->mode; }

  // Receive and Both first raise the wake-up signal, ending Accept, Connect
  // and selector waits on this socket, now and for good. May run on any
  // thread.
  NetResult<> Shutdown(ShutdownType type);
  // The pending socket error, as an error.
  NetResult<> GetError() const;

  // Waits at most timeout_ms (clamped to 7 days) for a connection. A socket
  // set NonBlocking does not wait (WOULD_BLOCK). The new socket is blocking
  // and has its own wake-up signal.
  NetResult<TcpSocket> Accept(std::uint64_t timeout_ms);
  // Waits at most timeout_ms for the connection. A socket set NonBlocking
  // returns success while the connection is still being made.
  NetResult<> Connect(const Address& address, std::uint64_t timeout_ms);

  // At most 2147483647 bytes per call. An empty buffer gives 0; the peer's
  // orderly close gives CONNECTION_CLOSED "connection closed by remote peer".
  NetResult<std::size_t> Receive(std::span<std::uint8_t> buffer);
  // One scatter receive into the buffers in order (as many of them as one
  // call takes, at most 2147483647 bytes together): the bytes received, with
  // the results of Receive.
  NetResult<std::size_t> ScatterReceive(std::span<const std::span<std::uint8_t>> buffers);
  // The same without waiting, whatever the socket's mode: WOULD_BLOCK when
  // nothing is there.
  NetResult<std::size_t> TryScatterReceive(std::span<const std::span<std::uint8_t>> buffers);
  // One send call: the bytes the socket took.
  NetResult<std::size_t> Send(std::span<const std::uint8_t> data);
  NetResult<> SendFully(std::span<const std::uint8_t> data);
  // One gather send over the buffers in order: the bytes the socket took.
  NetResult<std::size_t> GatherSend(std::span<const std::span<const std::uint8_t>> buffers);
  // Every byte of every buffer, in order.
  NetResult<> SendAll(std::span<const std::span<const std::uint8_t>> buffers);

  NetResult<Address> LocalAddress() const { return QueryAddress(false); }
  NetResult<Address> PeerAddress() const { return QueryAddress(true); }

  // What selectors watch besides the socket itself when it is wanted for
  // reading.
  const WakeUpSocket& WakeUpSignal() const noexcept { return state_->wake_up; }

 private:
  using Socket::Socket;
  NetError SendError(int native_error) const;
  // The result of one receive call that returned `received`.
  NetResult<std::size_t> Received(std::ptrdiff_t received) const;
  NetResult<std::size_t> ScatterReceiveWithFlags(std::span<const std::span<std::uint8_t>> buffers,
                                                 int flags);
};

}  // namespace shunt::netcore
