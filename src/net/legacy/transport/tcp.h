#pragma once
// The legacy TCP transport: N parallel TCP connections (its streams), each
// carrying messages as a LEB128 length prefix and the message bytes
// (stream_buffer.h), and nothing else. The connecting side opens the N
// connections at once, one short-lived thread each; the accepting side takes
// the first N connections that reach its listening socket. Streams are
// numbered by each side in its own order (creation or acceptance), so the two
// numberings of one connection may differ; each stream keeps its order.
//
// Receive watches every stream with one selector and makes one read per
// ready stream per wait: 8192 bytes, or, while a message whose prefix is
// known is still arriving, the rest of that message and 8192 bytes after it
// (so that a stream never holds more than that message and one chunk; a
// message over 16 KiB goes straight into its own vector). It hands out
// whole messages round-robin over the streams, one per call and stream in
// turn.
// Sending does not check the maximum message size; receiving does.
//
// Threads: as the Transport interface says. The mutex guards the stream
// list, the listener and the sockets of a connect in progress and is never
// held while waiting on the network; Send and Receive read the streams
// without it once connected, after which the list no longer changes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "net/core/selector.h"
#include "net/core/socket.h"
#include "net/legacy/framing.h"
#include "net/legacy/transport/stream_buffer.h"
#include "net/legacy/transport/transport.h"

namespace shunt::transport {

struct TcpSettings {
  std::uint8_t no_delay = 0;             // non-zero sets TCP_NODELAY
  std::uint8_t multiplex_level = 0;      // the number of streams
  std::uint32_t send_buffer_size = 0;    // SO_SNDBUF; 0 keeps the default
  std::uint32_t receive_buffer_size = 0; // SO_RCVBUF; 0 keeps the default
};

class Tcp : public Transport {
 public:
  static constexpr std::size_t kReadChunkBytes = 8192;
  static constexpr std::uint64_t kSelectWaitMs = 16000;

  // The connect threads apply the third affinity mask. The insert function
  // rewrites every outgoing message.
  Tcp(const TcpSettings& settings, const ThreadAffinityMasks& masks,
      std::uint64_t max_message_size, std::shared_ptr<logging::Logger> logger,
      InsertFunction insert);
  ~Tcp() override;
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  std::uint32_t StreamCount() const override { return settings_.multiplex_level; }
  TransportResult Listen(const netcore::Address& address) override;
  TransportResult Accept(std::uint64_t timeout_ms) override;
  TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  TransportResult Send(const std::uint8_t* data, std::size_t length,
                       std::size_t channel) override;
  ReceiveResult Receive() override;

  // The local address of the listening socket (tests listen on port 0).
  netcore::NetResult<netcore::Address> ListenAddress();

 private:
  template <class T>
  using List = std::vector<T, usl::allocator<T>>;
  using SocketList = List<netcore::TcpSocket>;

  TransportError Fail(TransportError error);
  void Info(std::string_view text);
  void ApplyStreamOptions(netcore::TcpSocket& socket) const;
  // Builds the selector over the sockets and installs them as the streams;
  // the caller holds the mutex.
  TransportResult InstallStreams(SocketList sockets);
  // One pass of Receive's step 2: a whole message, a failure, or nothing.
  std::optional<ReceiveResult> TakeBuffered();
  // Waits for readiness and reads what arrived. A single stream is read
  // first and waited for only when nothing is there, so that a busy stream
  // costs one system call per read.
  std::optional<TransportError> ReadReadyStreams();
  // One read on stream i, waiting or not; false when it would have waited.
  // Any receive failure, the peer's close included, ends the stream: what it
  // buffered stays deliverable, and *ended is set.
  bool ReadStream(std::size_t i, bool wait, bool* ended);
  std::optional<TransportError> RefreshSelector();

  const TcpSettings settings_;
  const ThreadAffinityMasks masks_;
  const std::uint64_t max_message_size_;
  const std::shared_ptr<logging::Logger> logger_;
  InsertFunction insert_;

  std::mutex mutex_;
  SocketList streams_;
  SocketList* connecting_ = nullptr;
  std::optional<netcore::TcpSocket> listener_;

  // Receive's own state, installed with the streams.
  List<netcore::SelectorEntry> entries_;
  List<StreamBuffer> buffers_;
  std::optional<netcore::SocketSelector> selector_;
  std::uint64_t round_robin_ = 0;
  std::uint64_t closed_streams_ = 0;

  std::atomic<bool> connected_{false};
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> receive_shut_down_{false};
};

}  // namespace shunt::transport
