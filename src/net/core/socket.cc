/*
 * Wraps POSIX socket descriptors for UDP and TCP. Each SocketState holds the descriptor, closed by
 * its destructor, along with the startup object from creation, a wake-up socket, the blocking mode
 * a TCP socket's owner last set and the directions shut down locally. TCP Accept and Connect
 * switch the descriptor to non-blocking through BlockingModeGuard. When the owner's mode is
 * blocking, they wait in poll on both the descriptor and the wake-up signal, so Shutdown from
 * another thread ends the wait. Shutdown marks local_shutdown before shutting the descriptor,
 * which lets Received and SendError report a local shutdown instead of a closed connection or
 * broken pipe.
 */
#include "net/core/socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/small_devector.h"
#include "net/core/selector.h"

namespace shunt::netcore {
namespace {

// Longer buffers are passed as INT_MAX bytes, so one call moves at most that much and its count
// fits in an int.
constexpr std::size_t kMaxIoBytes = INT_MAX;  // per system call
// Payloads of 2^31 bytes or more are refused before any system call.
constexpr std::uint64_t kMaxDatagramBytes = 1ull << 31;
// The largest total GatherSend accepts across all its buffers, 2^32 - 1 bytes.
constexpr std::uint64_t kMaxGatherBytes = 0xffffffffull;
// The system's limit on the buffers of one gather send; a longer list is
// sent in parts (GatherSend reports a partial send).
constexpr std::size_t kMaxGatherBuffers = IOV_MAX;
// The kernel's range for keep-alive idle time and interval, in seconds.
constexpr std::uint32_t kMaxKeepAliveSeconds = 32767;

// Repeats the call while it returns a negative value with errno EINTR. The result keeps the call's
// own return type, such as ssize_t for recv and int for sendmmsg.
template <class F>
auto RetryOnInterrupt(F&& call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

NetResult<> SetIntOption(int handle, int level, int name, int value) {
  if (::setsockopt(handle, level, name, &value, sizeof value) != 0) return LastSocketError();
  return {};
}

// Changes only the descriptor. TcpSocket records the mode in its state separately; UdpSocket does
// not record it.
NetResult<> SetNonBlocking(int handle, bool non_blocking) {
  int value = non_blocking ? 1 : 0;
  if (::ioctl(handle, FIONBIO, &value) != 0) return LastSocketError();
  return {};
}

// Rounds milliseconds up to whole seconds within 1..32767. Example: 1500 ms gives 2; 0 gives 1;
// 100000000 ms gives 32767.
std::uint32_t KeepAliveSeconds(std::uint32_t ms) {
  const std::uint32_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  return std::clamp<std::uint32_t>(seconds, 1, kMaxKeepAliveSeconds);
}

// The loopback address of the socket's family in place of a wildcard host.
void ReplaceWildcardWithLoopback(Address& address) {
  sockaddr* raw = address.MutableSockAddr();
  // Addresses of other families, and non-wildcard hosts, stay as they are.
  if (raw->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(raw);
    if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (raw->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(raw);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
  }
}

NetError UnspecifiedFamilyError() {
  return NetError(ErrorCode::INVALID, "cannot create socket with unspecified family");
}

// Puts a TcpSocket into non-blocking mode for an accept or connect and gives
// it back the mode its owner set when the operation ends.
class BlockingModeGuard {
 public:
  // Notes the owner's mode before switching. The recorded mode changes only if the switch worked;
  // if it failed, Entered holds the error and Leave does nothing.
  explicit BlockingModeGuard(detail::SocketState& state)
      : state_(state), noted_(state.mode), entered_(SetNonBlocking(state.handle, true)) {
    if (entered_) state_.mode = BlockingMode::NonBlocking;
  }
  // Restores the mode on every early return; an error here is dropped. Callers that need the error
  // call Leave first.
  ~BlockingModeGuard() { (void)Leave(); }
  BlockingModeGuard(const BlockingModeGuard&) = delete;
  BlockingModeGuard& operator=(const BlockingModeGuard&) = delete;

  const NetResult<>& Entered() const { return entered_; }
  BlockingMode Noted() const { return noted_; }

  // Restores the noted mode once; later calls return success.
  NetResult<> Leave() {
    // A guard that never entered non-blocking mode has nothing to restore.
    if (!entered_ || left_) return {};
    left_ = true;
    NetResult<> restored = SetNonBlocking(state_.handle, noted_ == BlockingMode::NonBlocking);
    if (restored) state_.mode = noted_;
    return restored;
  }

 private:
  detail::SocketState& state_;
  BlockingMode noted_;
  NetResult<> entered_;
  bool left_ = false;
};

// The outcome of an accept or connect wait on the socket and its wake-up
// signal.
struct PairWait {
  // The count poll returned; 0 means the wait timed out.
  std::size_t ready = 0;
  std::uint8_t socket_flags = 0;
  bool woken = false;
};

// One poll over the socket, watched for the wanted events, and its wake-up signal, watched for
// input. Both results are returned so the caller can decide between timeout, shutdown and
// readiness.
NetResult<PairWait> WaitForSocketOrWakeUp(int handle, std::uint8_t wanted,
                                          const WakeUpSocket& wake_up,
                                          std::uint64_t timeout_ms) {
  pollfd descriptors[2] = {};
  descriptors[0].fd = handle;
  descriptors[0].events = static_cast<short>(((wanted & SelectFlag::Readable) ? POLLIN : 0) |
                                             ((wanted & SelectFlag::Writable) ? POLLOUT : 0));
  descriptors[1].fd = wake_up.NativeHandle();
  descriptors[1].events = POLLIN;
  NetResult<std::size_t> polled = detail::PollFor(descriptors, 2, timeout_ms);
  if (!polled) return std::move(polled).Error();
  PairWait wait;
  wait.ready = polled.Value();
  wait.socket_flags = detail::ReadinessFlags(descriptors[0].revents, wanted);
  // The flag also covers a wait that saw only the effect of the shutdown on
  // the socket and not yet the signal.
  wait.woken = (descriptors[1].revents & POLLIN) != 0 || wake_up.IsRaised();
  return wait;
}

}  // namespace

// A negative handle means no descriptor is owned.
detail::SocketState::~SocketState() {
  if (handle >= 0) ::close(handle);
}

// ---------------------------------------------------------------- Socket

NetResult<> Socket::Bind(const Address& address) {
  // Binds with the address's own length, so IPv4 and IPv6 addresses both pass.
  if (::bind(state_->handle, address.SockAddr(), static_cast<socklen_t>(address.Length())) != 0) {
    return LastSocketError();
  }
  return {};
}

NetResult<> Socket::SetReceiveBufferSize(std::int32_t bytes) {
  // A negative size asks for INT_MAX bytes.
  return SetIntOption(state_->handle, SOL_SOCKET, SO_RCVBUF, bytes < 0 ? INT_MAX : bytes);
}

NetResult<> Socket::SetSendBufferSize(std::int32_t bytes) {
  return SetIntOption(state_->handle, SOL_SOCKET, SO_SNDBUF, bytes < 0 ? INT_MAX : bytes);
}

NetResult<> Socket::SetReusePort(bool enabled) {
  // SetReusePort sets SO_REUSEADDR.
  return SetIntOption(state_->handle, SOL_SOCKET, SO_REUSEADDR, enabled ? 1 : 0);
}

NetResult<Address> Socket::QueryAddress(bool peer) const {
  // Starts with the full storage size; the kernel writes the real length, which SetLength then
  // stores.
  Address address(AddressImpl{state_->winsock, {}, AddressImpl::kStorageSize});
  socklen_t length = AddressImpl::kStorageSize;
  const int result = peer ? ::getpeername(state_->handle, address.MutableSockAddr(), &length)
                          : ::getsockname(state_->handle, address.MutableSockAddr(), &length);
  if (result != 0) return LastSocketError();
  address.SetLength(static_cast<std::int32_t>(length));
  return address;
}

// ------------------------------------------------------------- UdpSocket

NetResult<UdpSocket> UdpSocket::Create(AddressFamily family) {
  // An unspecified family is refused before any resource is acquired.
  if (family == AddressFamily::Unspecified) return UnspecifiedFamilyError();
  ScopedWinsockStartup winsock;
  // The startup status is checked before the descriptor is made; the startup object then moves
  // into the state for the socket's lifetime.
  if (NetResult<> status = winsock.Status(); !status) return std::move(status).Error();
  const int handle = ::socket(NativeFamily(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) return LastSocketError();
  // A UDP socket gets a default WakeUpSocket; its waits end through WakeUp instead.
  return UdpSocket(usl::MakeUnique<detail::SocketState>(std::move(winsock), handle, WakeUpSocket()));
}

NetResult<> UdpSocket::SetBlockingMode(BlockingMode mode) {
  return SetNonBlocking(state_->handle, mode == BlockingMode::NonBlocking);
}

// Receives one datagram into buffer. The sender's address is written only when source is given,
// and its length comes from the kernel.
NetResult<std::size_t> UdpSocket::ReceiveFrom(Address* source, std::span<std::uint8_t> buffer) {
  iovec io{buffer.data(), std::min(buffer.size(), kMaxIoBytes)};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (source != nullptr) {
    message.msg_name = source->MutableSockAddr();
    message.msg_namelen = AddressImpl::kStorageSize;
  }
  const ssize_t received = RetryOnInterrupt([&] { return ::recvmsg(state_->handle, &message, 0); });
  if (received < 0) {
    NetError error = LastSocketError();
    // An expired receive timeout reads as "nothing there yet".
    if (error.code == ErrorCode::TIMED_OUT) return MakeSocketError(kWsaWouldBlock);
    return error;
  }
  if (source != nullptr) source->SetLength(static_cast<std::int32_t>(message.msg_namelen));
  // The rest of a longer datagram is gone with it.
  if (message.msg_flags & MSG_TRUNC) return MakeSocketError(kWsaMessageSize);
  return static_cast<std::size_t>(received);
}

// MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
NetResult<> UdpSocket::SendTo(const Address& destination, std::span<const std::uint8_t> payload) {
  if (payload.size() >= kMaxDatagramBytes) return NetError(ErrorCode::INVALID, "datagram too large");
  const ssize_t sent = RetryOnInterrupt([&] {
    return ::sendto(state_->handle, payload.data(), payload.size(), MSG_NOSIGNAL,
                    destination.SockAddr(), static_cast<socklen_t>(destination.Length()));
  });
  if (sent < 0) return LastSocketError();
  return {};
}

// Receives only one datagram, into the first slot, and narrows its buffer to the bytes received.
// truncated is false because ReceiveFrom reports a truncated datagram as an error.
NetResult<std::size_t> UdpSocket::ReceiveMany(std::span<ReceiveSlot> slots) {
  if (slots.empty()) return std::size_t{0};
  ReceiveSlot& slot = slots.front();
  NetResult<std::size_t> received = ReceiveFrom(slot.source, slot.buffer);
  if (!received) return std::move(received).Error();
  slot.truncated = false;
  slot.buffer = slot.buffer.first(received.Value());
  return std::size_t{1};
}

// Fills up to kMaxBatch slots in one recvmmsg call. MSG_WAITFORONE waits only for the first
// datagram and then takes what is already queued. Unlike ReceiveFrom, a truncated datagram is
// flagged in its slot rather than failing the call.
NetResult<std::size_t> UdpSocket::ReceiveBatch(std::span<ReceiveSlot> slots) {
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  iovec io[kMaxBatch];
  mmsghdr messages[kMaxBatch];
  for (std::size_t i = 0; i < count; ++i) {
    ReceiveSlot& slot = slots[i];
    io[i] = {slot.buffer.data(), std::min(slot.buffer.size(), kMaxIoBytes)};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &io[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if (slot.source != nullptr) {
      messages[i].msg_hdr.msg_name = slot.source->MutableSockAddr();
      messages[i].msg_hdr.msg_namelen = AddressImpl::kStorageSize;
    }
  }
  const int received = RetryOnInterrupt([&] {
    return ::recvmmsg(state_->handle, messages, static_cast<unsigned>(count), MSG_WAITFORONE,
                      nullptr);
  });
  if (received < 0) {
    NetError error = LastSocketError();
    if (error.code == ErrorCode::TIMED_OUT) return MakeSocketError(kWsaWouldBlock);
    return error;
  }
  for (int i = 0; i < received; ++i) {
    ReceiveSlot& slot = slots[static_cast<std::size_t>(i)];
    const msghdr& header = messages[i].msg_hdr;
    if (slot.source != nullptr) slot.source->SetLength(static_cast<std::int32_t>(header.msg_namelen));
    slot.truncated = (header.msg_flags & MSG_TRUNC) != 0;
    // Each slot's buffer shrinks to the bytes written into it, never beyond its own size.
    slot.buffer = slot.buffer.first(std::min<std::size_t>(messages[i].msg_len, slot.buffer.size()));
  }
  return static_cast<std::size_t>(received);
}

// Up to kMaxBatch datagrams per system call; sendmmsg reports an error only
// when the first of a call fails, so a later failure ends the batch with
// the count sent before it.
NetResult<std::size_t> UdpSocket::SendMany(std::span<const SendEntry> entries) {
  std::size_t sent = 0;
  while (sent < entries.size()) {
    const std::span<const SendEntry> part =
        entries.subspan(sent, std::min(entries.size() - sent, kMaxBatch));
    iovec io[kMaxBatch];
    mmsghdr messages[kMaxBatch];
    std::size_t count = 0;
    for (const SendEntry& entry : part) {
      // An oversized entry ends this part. The entries before it are still sent, and the loop
      // stops after them.
      if (entry.payload.size() >= kMaxDatagramBytes) break;
      io[count] = {const_cast<std::uint8_t*>(entry.payload.data()), entry.payload.size()};
      messages[count] = {};
      messages[count].msg_hdr.msg_iov = &io[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(entry.destination->SockAddr());
      messages[count].msg_hdr.msg_namelen = static_cast<socklen_t>(entry.destination->Length());
      ++count;
    }
    if (count == 0) {
      // Only an oversized first entry fails the whole call; later ones cut it short.
      if (sent == 0) return NetError(ErrorCode::INVALID, "datagram too large");
      break;
    }
    const int result = RetryOnInterrupt([&] {
      return ::sendmmsg(state_->handle, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    });
    if (result < 0) {
      if (sent == 0) return LastSocketError();
      break;
    }
    sent += static_cast<std::size_t>(result);
    // A short result means the kernel sent fewer or an oversized entry cut the part. Example:
    // three entries whose second is too large give count 1, result 1, and SendMany returns 1.
    if (static_cast<std::size_t>(result) < part.size()) break;
  }
  return sent;
}

// Sends an empty datagram to the socket's own address, which makes the socket readable for a
// thread waiting on it. A wildcard local address is replaced by loopback so that the datagram has
// a destination.
NetResult<> UdpSocket::WakeUp() {
  NetResult<Address> local = LocalAddress();
  if (!local) return std::move(local).Error();
  Address& target = local.Value();
  ReplaceWildcardWithLoopback(target);
  return SendTo(target, {});
}

// ------------------------------------------------------------- TcpSocket

NetResult<TcpSocket> TcpSocket::Create(AddressFamily family) {
  if (family == AddressFamily::Unspecified) return UnspecifiedFamilyError();
  // The wake-up socket is made first, so its failure leaves no TCP descriptor behind.
  NetResult<WakeUpSocket> wake_up = CreateWakeUpSocket();
  if (!wake_up) return std::move(wake_up).Error();
  ScopedWinsockStartup winsock;
  if (NetResult<> status = winsock.Status(); !status) return std::move(status).Error();
  const int handle = ::socket(NativeFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) return LastSocketError();
  return TcpSocket(usl::MakeUnique<detail::SocketState>(std::move(winsock), handle,
                                                        std::move(wake_up.Value())));
}

NetResult<> TcpSocket::Listen(std::int32_t backlog) {
  // A backlog below 1 asks for INT_MAX pending connections.
  if (::listen(state_->handle, backlog < 1 ? INT_MAX : backlog) != 0) return LastSocketError();
  return {};
}

NetResult<> TcpSocket::SetNoDelay(bool enabled) {
  return SetIntOption(state_->handle, IPPROTO_TCP, TCP_NODELAY, enabled ? 1 : 0);
}

NetResult<> TcpSocket::SetKeepAlive(bool enabled, std::uint32_t time_ms,
                                    std::uint32_t interval_ms) {
  // Disabling, or a failure to set SO_KEEPALIVE, returns without touching the timings.
  if (NetResult<> on = SetIntOption(state_->handle, SOL_SOCKET, SO_KEEPALIVE, enabled ? 1 : 0);
      !on || !enabled) {
    return on;
  }
  const int idle = static_cast<int>(KeepAliveSeconds(time_ms));
  if (NetResult<> set = SetIntOption(state_->handle, IPPROTO_TCP, TCP_KEEPIDLE, idle); !set) {
    return set;
  }
  const int interval = static_cast<int>(KeepAliveSeconds(interval_ms));
  return SetIntOption(state_->handle, IPPROTO_TCP, TCP_KEEPINTVL, interval);
}

// The recorded mode is what BlockingModeGuard restores after Accept and Connect, so it must follow
// every successful change.
NetResult<> TcpSocket::SetBlockingMode(BlockingMode mode) {
  NetResult<> result = SetNonBlocking(state_->handle, mode == BlockingMode::NonBlocking);
  if (result) state_->mode = mode;
  return result;
}

// A send-only shutdown just shuts the write side. Receive and Both first set a 1 ms receive
// timeout and raise the wake-up signal, so blocked receives and selector or accept/connect waits
// end. A failure at any step returns before local_shutdown is marked.
NetResult<> TcpSocket::Shutdown(ShutdownType type) {
  std::uint8_t directions = detail::SocketState::kSendShutDown;
  int how = SHUT_WR;
  if (type != ShutdownType::Send) {
    // A receive that starts now gives up within about a millisecond.
    const timeval one_ms{0, 1000};
    if (::setsockopt(state_->handle, SOL_SOCKET, SO_RCVTIMEO, &one_ms, sizeof one_ms) != 0) {
      return LastSocketError();
    }
    if (NetResult<> woken = state_->wake_up.WakeUp(); !woken) return woken;
    directions = type == ShutdownType::Receive
                     ? detail::SocketState::kReceiveShutDown
                     : detail::SocketState::kReceiveShutDown | detail::SocketState::kSendShutDown;
    how = type == ShutdownType::Receive ? SHUT_RD : SHUT_RDWR;
  }
  // Marked before the call: a receive blocked on another thread returns as
  // soon as the call takes effect.
  state_->local_shutdown.fetch_or(directions, std::memory_order_acq_rel);
  if (::shutdown(state_->handle, how) != 0) return LastSocketError();
  return {};
}

// Returns the pending error stored on the socket as a socket error, or success when there is none.
NetResult<> TcpSocket::GetError() const {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(state_->handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    return LastSocketError();
  }
  if (pending != 0) return MakeNativeSocketError(pending);
  return {};
}

// The deadline spans every retry. An EAGAIN returns at once in the owner's non-blocking mode;
// otherwise it waits for the remaining time and then tries accept4 again.
NetResult<TcpSocket> TcpSocket::Accept(std::uint64_t timeout_ms) {
  BlockingModeGuard guard(*state_);
  if (!guard.Entered()) return guard.Entered().Error();
  const Deadline deadline(timeout_ms);

  int accepted;
  while ((accepted = ::accept4(state_->handle, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
    const int failure = errno;
    if (failure == EINTR) continue;
    if (failure != EAGAIN) {
      // Shutting a listening socket down for receiving ends its listening,
      // so accept fails outright where it would otherwise have waited.
      if (state_->wake_up.IsRaised()) {
        return NetError(ErrorCode::SHUTDOWN, "shutdown called during accept");
      }
      return MakeNativeSocketError(failure);
    }
    // guard.Noted() is the owner's mode; the descriptor itself is non-blocking here in either
    // case.
    if (guard.Noted() == BlockingMode::NonBlocking) return MakeNativeSocketError(failure);

    NetResult<PairWait> waited = WaitForSocketOrWakeUp(state_->handle, SelectFlag::Readable,
                                                       state_->wake_up, deadline.RemainingMs());
    if (!waited) return std::move(waited).Error();
    const PairWait& wait = waited.Value();
    if (wait.ready == 0) return NetError(ErrorCode::TIMED_OUT, "connection timed out");
    if (wait.woken) return NetError(ErrorCode::SHUTDOWN, "shutdown called during accept");
    // A pending error on the listening socket ends the accept with that error.
    if (NetResult<> pending = GetError(); !pending) return pending.Error();
    if (!(wait.socket_flags & SelectFlag::Readable)) {
      return NetError(ErrorCode::UNKNOWN, "unknown accept error");
    }
  }

  // The mode is restored first, but its error is reported only after the new socket exists. The
  // new socket's state then closes the accepted descriptor on that return.
  NetResult<> restored = guard.Leave();
  // Linux accepted sockets do not take over the listening socket's
  // non-blocking mode, so the new socket is already blocking.
  TcpSocket socket(usl::MakeUnique<detail::SocketState>(state_->winsock, accepted, WakeUpSocket()));
  // If no wake-up socket can be made, the accepted connection is closed as socket goes out of
  // scope.
  NetResult<WakeUpSocket> wake_up = CreateWakeUpSocket();
  if (!wake_up) return std::move(wake_up).Error();
  socket.state_->wake_up = std::move(wake_up.Value());
  if (!restored) return std::move(restored).Error();
  return socket;
}

// Unlike Accept, the single wait gets timeout_ms directly. In the owner's non-blocking mode, an
// in-progress connect returns success right away and keeps going in the background.
NetResult<> TcpSocket::Connect(const Address& address, std::uint64_t timeout_ms) {
  BlockingModeGuard guard(*state_);
  if (!guard.Entered()) return guard.Entered();

  const int result = ::connect(state_->handle, address.SockAddr(),
                               static_cast<socklen_t>(address.Length()));
  if (result != 0) {
    const int failure = errno;
    // A non-blocking connect that goes on in the background, also after an
    // interrupted call.
    if (failure != EINPROGRESS && failure != EINTR) return MakeNativeSocketError(failure);
    if (guard.Noted() == BlockingMode::NonBlocking) return guard.Leave();

    NetResult<PairWait> waited = WaitForSocketOrWakeUp(state_->handle, SelectFlag::Writable,
                                                       state_->wake_up, timeout_ms);
    if (!waited) return std::move(waited).Error();
    const PairWait& wait = waited.Value();
    if (wait.ready == 0) return NetError(ErrorCode::TIMED_OUT, "connection timed out");
    if (wait.woken) return NetError(ErrorCode::SHUTDOWN, "shutdown called during connect");
    // A failed connection surfaces here as the socket's pending error.
    if (NetResult<> pending = GetError(); !pending) return pending;
    if (!(wait.socket_flags & SelectFlag::Writable)) {
      return NetError(ErrorCode::CONNECT_FAILED, "unknown connection error");
    }
  }
  // Restoring the owner's mode is the last step, and its result is the result of the connect.
  return guard.Leave();
}

NetResult<std::size_t> TcpSocket::Receive(std::span<std::uint8_t> buffer) {
  // An empty buffer returns 0 without a call, because a 0 from recv would read as a closed
  // connection.
  if (buffer.empty()) return std::size_t{0};
  const ssize_t received = RetryOnInterrupt([&] {
    return ::recv(state_->handle, buffer.data(), std::min(buffer.size(), kMaxIoBytes), 0);
  });
  return Received(received);
}

NetResult<std::size_t> TcpSocket::ScatterReceive(std::span<const std::span<std::uint8_t>> buffers) {
  return ScatterReceiveWithFlags(buffers, 0);
}

NetResult<std::size_t> TcpSocket::TryScatterReceive(
    std::span<const std::span<std::uint8_t>> buffers) {
  return ScatterReceiveWithFlags(buffers, MSG_DONTWAIT);
}

// Takes buffers in order up to IOV_MAX of them and INT_MAX bytes in total, stopping at the first
// buffer that would exceed either limit. With nothing to receive into, it returns 0 without a
// call.
NetResult<std::size_t> TcpSocket::ScatterReceiveWithFlags(
    std::span<const std::span<std::uint8_t>> buffers, int flags) {
  usl::small_devector<iovec, 4> list;
  list.reserve(std::min(buffers.size(), kMaxGatherBuffers));
  std::size_t total = 0;
  for (const std::span<std::uint8_t>& buffer : buffers) {
    if (list.size() == kMaxGatherBuffers || buffer.size() > kMaxIoBytes - total) break;
    list.push_back(iovec{buffer.data(), buffer.size()});
    total += buffer.size();
  }
  if (total == 0) return std::size_t{0};
  msghdr message{};
  message.msg_iov = list.data();
  message.msg_iovlen = list.size();
  return Received(RetryOnInterrupt([&] { return ::recvmsg(state_->handle, &message, flags); }));
}

// Zero bytes is told apart by local_shutdown: a local receive shutdown gives the shutdown error,
// otherwise the peer closed the connection.
NetResult<std::size_t> TcpSocket::Received(std::ptrdiff_t received) const {
  if (received < 0) return LastSocketError();
  if (received == 0) {
    if (state_->local_shutdown.load(std::memory_order_acquire) &
        detail::SocketState::kReceiveShutDown) {
      return MakeSocketError(kWsaShutdown);
    }
    return NetError(ErrorCode::CONNECTION_CLOSED, "connection closed by remote peer");
  }
  return static_cast<std::size_t>(received);
}

NetError TcpSocket::SendError(int native_error) const {
  // EPIPE after a local send shutdown reports the shutdown rather than a broken pipe.
  if (native_error == EPIPE && (state_->local_shutdown.load(std::memory_order_acquire) &
                                detail::SocketState::kSendShutDown)) {
    return MakeSocketError(kWsaShutdown);
  }
  return MakeNativeSocketError(native_error);
}

// May send fewer bytes than given; SendFully repeats it until all are sent.
NetResult<std::size_t> TcpSocket::Send(std::span<const std::uint8_t> data) {
  const ssize_t sent = RetryOnInterrupt([&] {
    return ::send(state_->handle, data.data(), std::min(data.size(), kMaxIoBytes), MSG_NOSIGNAL);
  });
  if (sent < 0) return SendError(errno);
  return static_cast<std::size_t>(sent);
}

NetResult<> TcpSocket::SendFully(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    NetResult<std::size_t> sent = Send(data);
    if (!sent) return std::move(sent).Error();
    data = data.subspan(sent.Value());
  }
  return {};
}

// Sends at most IOV_MAX buffers in one sendmsg, and the count may stop partway through any buffer.
// SendAll finishes what is left.
NetResult<std::size_t> TcpSocket::GatherSend(
    std::span<const std::span<const std::uint8_t>> buffers) {
  if (buffers.size() > 0xffffffffull) return NetError(ErrorCode::INVALID, "buffer array too large");
  std::uint64_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  if (total > kMaxGatherBytes) return NetError(ErrorCode::INVALID, "buffer too large");

  const std::size_t count = std::min(buffers.size(), kMaxGatherBuffers);
  usl::small_devector<iovec, 4> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(iovec{const_cast<std::uint8_t*>(buffers[i].data()), buffers[i].size()});
  }
  msghdr message{};
  message.msg_iov = list.data();
  message.msg_iovlen = list.size();
  const ssize_t sent =
      RetryOnInterrupt([&] { return ::sendmsg(state_->handle, &message, MSG_NOSIGNAL); });
  if (sent < 0) return SendError(errno);
  return static_cast<std::size_t>(sent);
}

// Example: buffers of 10, 20 and 30 bytes with a gather send of 25. The first buffer is skipped,
// leaving 15. The last 5 bytes of the second buffer then go out, followed by the whole third.
// Empty buffers are always skipped.
NetResult<> TcpSocket::SendAll(std::span<const std::span<const std::uint8_t>> buffers) {
  NetResult<std::size_t> gathered = GatherSend(buffers);
  if (!gathered) return std::move(gathered).Error();
  std::size_t sent = gathered.Value();
  std::size_t index = 0;
  // Skip the buffers that went whole, then finish the one the send ended in.
  while (index < buffers.size() && sent >= buffers[index].size()) {
    sent -= buffers[index].size();
    ++index;
  }
  if (index == buffers.size()) return {};
  if (NetResult<> rest = SendFully(buffers[index].subspan(sent)); !rest) return rest;
  for (++index; index < buffers.size(); ++index) {
    if (NetResult<> whole = SendFully(buffers[index]); !whole) return whole;
  }
  return {};
}

}  // namespace shunt::netcore
