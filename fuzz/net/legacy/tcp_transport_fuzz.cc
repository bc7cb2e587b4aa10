// The legacy TCP transport's own receive path (Receive, ReadReadyStreams,
// ReadStream, TakeBuffered) over real loopback streams: raw sockets stand in
// for the peer and write the input's bytes, which the kernel hands over in
// whatever pieces it makes of the writes.
//
// Input: [streams][limit][records]. The first byte picks 1 to 4 streams,
// the second the maximum message size. Records are [op][length][length
// bytes]; op bits 2-3 pick a stream and bits 4-7 a parameter p; op % 4:
//   0  writes the bytes on the stream;
//   1  writes the bytes and p * 4096 bytes 0x80 after them (the body of a
//      long message, or a prefix that never ends);
//   2  closes the stream;
//   3  receives up to p + 1 times, as long as something is due.
// At the end every stream is closed and the transport receives until it
// fails. What it hands out must be what each stream's bytes hold when read
// as one buffer: each stream's whole messages in order, its refusal once its
// messages are out, and "closed" only when nothing is left.
//
// Receive blocks, so the harness asks only when it knows something is due
// from what was written; a writer thread (one per process) does the
// writes in order, so that a write the socket buffers cannot take yet waits
// for the transport's reads instead of stopping the harness. Per input: one
// listening transport, the raw connections it accepts, and their closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "net/core/resolve.h"
#include "net/legacy/framing.h"
#include "net/legacy/transport/stream_buffer.h"
#include "net/legacy/transport/tcp.h"
#include "support/loopback_listener.h"

namespace {

using shunt::transport::DecodeLengthPrefix;
using shunt::transport::LengthPrefix;
using shunt::transport::Tcp;

// Writes and closes raw sockets in the order asked, on its own thread.
class Writer {
 public:
  Writer() : thread_([this] { Run(); }) { thread_.detach(); }

  void Write(int fd, std::vector<std::uint8_t> bytes) { Push(Command{fd, std::move(bytes), false}); }
  void Close(int fd) { Push(Command{fd, {}, true}); }
  // Waits until every command so far is done.
  void WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return commands_.empty() && !busy_; });
  }

 private:
  struct Command {
    int fd;
    std::vector<std::uint8_t> bytes;
    bool close;
  };

  void Push(Command command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
    wake_.notify_one();
  }

  void Run() {
    for (;;) {
      Command command;
      {
        std::unique_lock lock(mutex_);
        busy_ = false;
        idle_.notify_all();
        wake_.wait(lock, [this] { return !commands_.empty(); });
        command = std::move(commands_.front());
        commands_.pop_front();
        busy_ = true;
      }
      if (command.close) {
        close(command.fd);
        continue;
      }
      std::size_t done = 0;
      while (done < command.bytes.size()) {
        const ssize_t n = send(command.fd, command.bytes.data() + done, command.bytes.size() - done,
                               MSG_NOSIGNAL);
        if (n <= 0) break;  // the transport is gone
        done += static_cast<std::size_t>(n);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Command> commands_;
  bool busy_ = false;
  std::thread thread_;
};

// What one stream's bytes hold, read as one buffer.
struct StreamModel {
  std::vector<std::uint8_t> bytes;
  std::size_t parsed = 0;
  std::vector<std::string> messages;
  std::optional<std::string> refusal;  // the transport's error text
  std::size_t delivered = 0;
  bool closed = false;

  void Add(const std::uint8_t* data, std::size_t size, std::size_t index, std::uint64_t limit) {
    bytes.insert(bytes.end(), data, data + size);
    while (!refusal && parsed < bytes.size()) {
      const LengthPrefix prefix =
          DecodeLengthPrefix(std::span<const std::uint8_t>(bytes).subspan(parsed));
      if (prefix.status == LengthPrefix::Status::kIncomplete) return;
      if (prefix.status == LengthPrefix::Status::kTooLarge) {
        refusal = "TCP stream " + std::to_string(index) + " received too-large length prefix";
        return;
      }
      if (prefix.length > limit) {
        refusal = "TCP stream " + std::to_string(index) + " received a message of size " +
                  std::to_string(prefix.length) +
                  "B which exceeds the maximum message size of " + std::to_string(limit) + "B";
        return;
      }
      const std::size_t whole = std::size_t{prefix.size} + prefix.length;
      if (bytes.size() - parsed < whole) return;
      messages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(parsed + prefix.size),
                            bytes.begin() + static_cast<std::ptrdiff_t>(parsed + whole));
      parsed += whole;
    }
  }
  bool MessageDue() const { return delivered < messages.size(); }
  bool RefusalDue() const { return refusal && delivered == messages.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Writer* const writer = new Writer;
  static const auto logger = std::make_shared<logging::Logger>();
  if (size < 2) return 0;
  const std::size_t count = 1 + data[0] % 4;
  const std::uint64_t limits[] = {8388608, 0, 1, 10, 300, 20000, 70000};
  const std::uint64_t limit = limits[data[1] % std::size(limits)];

  shunt::transport::TcpSettings settings;
  settings.no_delay = 1;
  settings.multiplex_level = static_cast<std::uint8_t>(count);
  auto tcp = std::make_unique<Tcp>(settings, shunt::ThreadAffinityMasks{}, limit, logger,
                                   shunt::transport::InsertFunction(&shunt::transport::InsertPassThrough));
  static const shunt::netcore::Address loopback =
      shunt::netcore::Resolve(shunt::netcore::AddressFamily::IPv4, "127.0.0.1", 0, 0).Value().front();
  if (!tcp->Listen(loopback)) return 0;
  auto listening = tcp->ListenAddress();
  if (!listening) return 0;
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = RawConnect(listening.Value().Port());
    if (fd < 0) {
      for (int open : fds) close(open);
      return 0;
    }
    fds.push_back(fd);
  }
  if (!tcp->Accept(10000)) {
    for (int fd : fds) close(fd);
    return 0;
  }

  std::vector<StreamModel> streams(count);
  bool failed = false;
  // One Receive, checked against the streams; false once the transport
  // failed (as it must, then).
  const auto receive_one = [&]() {
    shunt::transport::ReceiveResult received = tcp->Receive();
    if (received) {
      const std::uint64_t s = received.Value().stream;
      if (s >= count || !streams[s].MessageDue()) std::abort();
      const auto& bytes = received.Value().data;
      if (std::string(bytes.begin(), bytes.end()) != streams[s].messages[streams[s].delivered])
        std::abort();
      ++streams[s].delivered;
      return true;
    }
    const std::string text(received.Error().message);
    bool refused = false;
    for (const StreamModel& stream : streams) refused |= stream.RefusalDue() && *stream.refusal == text;
    if (!refused) {
      // Closed: every stream closed, nothing left to hand out.
      for (const StreamModel& stream : streams) {
        if (!stream.closed || stream.MessageDue() || stream.RefusalDue()) std::abort();
      }
    }
    failed = true;
    return false;
  };
  const auto due = [&] {
    bool all_closed = true;
    for (const StreamModel& stream : streams) {
      if (stream.MessageDue() || stream.RefusalDue()) return true;
      all_closed = all_closed && stream.closed;
    }
    return all_closed;
  };

  std::size_t at = 2;
  while (at + 2 <= size && !failed) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* bytes = data + at + 2;
    at += 2 + length;
    const std::size_t s = (op >> 2) % count;
    const std::size_t parameter = static_cast<std::size_t>(op >> 4);
    StreamModel& stream = streams[s];
    switch (op % 4) {
      case 0:
      case 1: {
        if (stream.closed) break;
        std::vector<std::uint8_t> written(bytes, bytes + length);
        if (op % 4 == 1) written.resize(length + parameter * 4096, 0x80);
        if (written.empty()) break;
        stream.Add(written.data(), written.size(), s, limit);
        writer->Write(fds[s], std::move(written));
        break;
      }
      case 2:
        if (stream.closed) break;
        stream.closed = true;
        writer->Close(fds[s]);
        break;
      default:
        for (std::size_t i = 0; i <= parameter && due() && !failed; ++i) (void)receive_one();
        break;
    }
  }
  for (std::size_t s = 0; s < count; ++s) {
    if (streams[s].closed) continue;
    streams[s].closed = true;
    writer->Close(fds[s]);
  }
  // Everything written, then closed: the transport hands out the rest and
  // then fails, one way or the other.
  while (!failed) (void)receive_one();
  tcp.reset();
  writer->WaitIdle();
  return 0;
}
