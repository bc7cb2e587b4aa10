/*
 * Implements the stream, its set and the write path of varint-length-prefixed frames. A stream
 * reads into its incoming buffer and writes its outgoing buffer when the set's poll reports it
 * ready, while senders on any thread try to write a frame straight to the socket under the
 * stream's write mutex and queue only what it did not take. Two thread-local pointers let the
 * calling thread defer writes: a set's WriteBatch collects the streams whose frames were queued
 * and writes them when it flushes or ends, and a DeferredFrameWrite holds one frame, with its
 * write mutex, until it finishes or another frame must go first. The remaining functions format
 * identifiers, connection kinds, addresses and errors for log lines.
 */
#include "net/modular/connection/tcp_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace shunt::connection {
namespace {

// The least free room asked of the incoming buffer for each read.
constexpr std::size_t kReadStep = 16384;
// Every socket call's length is capped at this, 2^31 − 1 bytes.
constexpr std::size_t kMaxIoSize = 0x7FFFFFFF;  // per socket call

// The set whose write batch the calling thread holds, if any.
thread_local TcpStreamSet* t_batching_set = nullptr;
// The innermost DeferredFrameWrite of the calling thread, if any.
thread_local DeferredFrameWrite* t_deferred_write = nullptr;

TransportError Converted(const netcore::NetError& error) {
  return TransportError(ConvertNetcoreErrorCode(error.code), error.message);
}

const TransportResult& SharedSuccess() {
  // A static success lets Error return a reference whether or not the stream has failed.
  static const TransportResult success;
  return success;
}

}  // namespace

TcpStream::TcpStream(netcore::TcpSocket socket, InternalMetrics& metrics)
    : socket_(std::move(socket)), metrics_(metrics) {
  EnableTcpStreamMetrics(metrics_);
  TcpOpenStreams(metrics_).Add(1);
  (void)socket_.SetBlockingMode(netcore::BlockingMode::NonBlocking);
}

TcpStream::~TcpStream() {
  { const std::lock_guard lock(write_mutex_); }
  (void)socket_.Shutdown(netcore::ShutdownType::Both);
  TcpOpenStreams(metrics_).Subtract(1);
}

void TcpStream::Fail(TransportError error) {
  // Checked without the lock first, then again under it, so only the first error is kept; the
  // release store publishes error_ before the flag.
  if (Failed()) return;
  std::lock_guard lock(error_mutex_);
  if (failed_.load(std::memory_order_relaxed)) return;
  error_ = TransportResult(std::move(error));
  failed_.store(true, std::memory_order_release);
}

const TransportResult& TcpStream::Error() const {
  return Failed() ? error_ : SharedSuccess();
}

std::uint8_t TcpStream::WantedFlags() const {
  // A failed stream wants nothing, so the poll stops watching it.
  if (Failed()) return 0;
  std::uint8_t wanted = 0;
  if (reading_.load(std::memory_order_relaxed) != 0 ||
      accepting_.load(std::memory_order_relaxed) != 0) {
    wanted |= kReadable;
  }
  if (writing_.load(std::memory_order_relaxed) != 0) wanted |= kWritable;
  return wanted;
}

void TcpStream::ReadAvailable() {
  // Reset on every call and set only when the buffer gives no room.
  stopped_at_frame_ = false;
  if (reading_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(read_mutex_);
  for (;;) {
    // At least one step, and whatever free room the buffer already has;
    // none while a frame of its own waits for delivery.
    const std::span<unsigned char> room = incoming_.ReadRoom(kReadStep);
    if (room.empty()) {
      stopped_at_frame_ = true;
      return;
    }
    // A read that completes a frame of its own brings the next prefix too.
    const std::span<unsigned char> rooms[] = {room.first(std::min(room.size(), kMaxIoSize)),
                                              incoming_.NextRoom()};
    // The count expected when the socket holds enough bytes; a shorter read means it has been
    // drained.
    const std::size_t wanted = std::min(rooms[0].size() + rooms[1].size(), kMaxIoSize);
    auto received = rooms[1].empty() ? socket_.Receive(rooms[0]) : socket_.ScatterReceive(rooms);
    if (!received) {
      // Drained: the last read filled the room exactly, or nothing waited.
      if (received.Error().code == netcore::ErrorCode::WOULD_BLOCK) return;
      lock.unlock();
      Fail(Converted(received.Error()));
      return;
    }
    const std::size_t count = received.Value();
    TcpIngressBytes(metrics_).Add(count);
    incoming_.Commit(count);
    // Example: with 16384 bytes of room and 16384 received the loop reads again; receiving 1000
    // ends it.
    if (count != wanted) return;
  }
}

void TcpStream::WritePending() {
  std::unique_lock lock(write_mutex_);
  // An empty buffer clears writing_ so the poll stops waiting for writability.
  if (outgoing_.empty()) {
    writing_.store(0);
    return;
  }
  auto sent = socket_.Send(std::span<const unsigned char>(
      outgoing_.data(), std::min(outgoing_.size(), kMaxIoSize)));
  if (!sent) {
    // The socket's buffer is full: the bytes wait for the next writable poll.
    if (sent.Error().code == netcore::ErrorCode::WOULD_BLOCK) {
      writing_.store(1);
      return;
    }
    lock.unlock();
    Fail(Converted(sent.Error()));
    return;
  }
  TcpEgressBytes(metrics_).Add(sent.Value());
  // A partial send keeps the rest and leaves writing_ as it is for the next writable poll.
  if (sent.Value() < outgoing_.size()) {
    outgoing_.drop_front(sent.Value());
    return;
  }
  outgoing_.clear_centred();
  writing_.store(0);
}

TcpStreamSet::~TcpStreamSet() = default;

// Batches nest: the enclosing batch's set is kept and restored when this one ends.
TcpStreamSet::WriteBatch::WriteBatch(TcpStreamSet& set) : set_(set), outer_(t_batching_set) {
  t_batching_set = &set;
}

TcpStreamSet::WriteBatch::~WriteBatch() {
  t_batching_set = outer_;
  // A batch nested in one for the same set leaves the writes to the outer batch.
  if (outer_ != &set_) set_.WriteBatched();
}

void TcpStreamSet::WriteBatch::Flush() {
  if (outer_ != &set_) set_.WriteBatched();
}

// True only when the calling thread batches for the set that holds the stream; each stream is
// listed once however many frames it queues.
bool TcpStreamSet::Batched(TcpStream& stream) {
  TcpStreamSet* const set = t_batching_set;
  if (set == nullptr || stream.set_.load(std::memory_order_relaxed) != set) return false;
  if (!stream.batched_) {
    stream.batched_ = true;
    set->batched_.push_back(&stream);
  }
  return true;
}

void TcpStreamSet::WriteBatched() {
  // Writing may not add to the list: it queues nothing.
  for (TcpStream* stream : batched_) {
    // Failed streams are skipped and their bytes are not written.
    stream->batched_ = false;
    if (!stream->Failed()) stream->WritePending();
  }
  batched_.clear();
}

TcpStream* TcpStreamSet::Add(TcpStreamPtr stream) {
  TcpStream* raw = stream.get();
  raw->set_.store(this, std::memory_order_relaxed);
  streams_.push_back(std::move(stream));
  // Dropping the selector makes the next Poll rebuild its entries, the new stream included.
  selector_.reset();
  return raw;
}

TcpStreamPtr TcpStreamSet::Remove(TcpStream* stream) {
  auto found = std::find_if(streams_.begin(), streams_.end(),
                            [&](const TcpStreamPtr& p) { return p.get() == stream; });
  // A stream not in the set gives null.
  if (found == streams_.end()) return nullptr;
  TcpStreamPtr owned = std::move(*found);
  streams_.erase(found);
  if (owned->batched_) {
    // What the batch holds for it leaves before the stream does.
    owned->batched_ = false;
    std::erase(batched_, stream);
    if (!owned->Failed()) owned->WritePending();
  }
  // Cleared so Batched no longer counts the stream as part of this set.
  owned->set_.store(nullptr, std::memory_order_relaxed);
  selector_.reset();
  return owned;
}

void TcpStreamSet::ClearReadiness() {
  for (TcpStreamPtr& stream : streams_) stream->readiness_.store(0);
}

TransportResult TcpStreamSet::Poll(std::uint64_t timeout_ms) {
  // An existing selector is only refreshed, and only when some stream's wanted flags changed.
  if (selector_) {
    bool changed = false;
    for (netcore::SelectorEntry& entry : entries_) {
      const std::uint8_t wanted = static_cast<TcpStream*>(entry.tag)->WantedFlags();
      if (wanted != entry.wanted) {
        entry.wanted = wanted;
        changed = true;
      }
    }
    if (changed) {
      if (auto refreshed = selector_->Refresh(); !refreshed) {
        // Dropped after a failed refresh so the next Poll rebuilds it from every stream.
        selector_.reset();
        ClearReadiness();
        return Converted(refreshed.Error());
      }
    }
  } else {
    // Rebuilt from every stream, each entry tagged with its stream.
    entries_.clear();
    for (TcpStreamPtr& stream : streams_) {
      entries_.push_back(
          {stream.get(), &stream->socket_, nullptr, stream->WantedFlags(), 0});
    }
    auto created = netcore::SocketSelector::Create(entries_);
    if (!created) {
      ClearReadiness();
      return Converted(created.Error());
    }
    selector_.emplace(std::move(created).Value());
  }

  auto ready = selector_->Select(timeout_ms);
  if (!ready) {
    ClearReadiness();
    return Converted(ready.Error());
  }
  // No stream ready: reported as a TIMEOUT, with every readiness cleared so stale flags do not
  // count as activity.
  if (ready.Value() == 0) {
    ClearReadiness();
    return TransportError(ErrorCode::TIMEOUT, "unknown");
  }
  for (netcore::SelectorEntry& entry : entries_) {
    auto* stream = static_cast<TcpStream*>(entry.tag);
    const std::uint8_t flags = entry.result;
    // Writes go before reads, and an error flag fails the stream after both.
    stream->readiness_.exchange(flags);
    if ((flags & TcpStream::kWritable) != 0) stream->WritePending();
    if ((flags & TcpStream::kReadable) != 0) stream->ReadAvailable();
    if ((flags & TcpStream::kError) != 0) {
      if (auto pending = stream->socket_.GetError(); !pending) {
        stream->Fail(Converted(pending.Error()));
      } else {
        stream->Fail(TransportError(ErrorCode::TRANSPORT, "unknown TCP socket error"));
      }
    }
  }
  return {};
}

void QueueMessage(TcpStream& stream, ByteSpan payload) {
  // The one-span case of QueueMessageParts.
  QueueMessageParts(stream, std::span<const ByteSpan>(&payload, 1));
}

namespace {

// Writes the gathered frame (prefix first) of frame_size bytes at once and
// buffers what the socket did not take, then releases the write mutex. The
// writing flag rises only then, so that the polling thread does not wake for
// a socket that has nothing to send.
void WriteFrameNow(TcpStream& stream, std::span<const ByteSpan> gathered, std::size_t frame_size,
                   std::unique_lock<std::mutex>& lock) {
  // The stream may go once the mutex is released.
  InternalMetrics& metrics = stream.Metrics();
  // A would-block leaves taken at 0 so the whole frame is buffered; any other error fails the
  // stream and buffers nothing.
  auto sent = stream.Socket().GatherSend(gathered);
  std::size_t taken = 0;
  if (sent) {
    taken = sent.Value();
    TcpEgressBytes(metrics).Add(taken);
  } else if (sent.Error().code != netcore::ErrorCode::WOULD_BLOCK) {
    stream.Fail(Converted(sent.Error()));
    lock.unlock();
    TcpEgressMessages(metrics).Add(1);
    return;
  }
  // The parts are skipped by what the socket took: with a 2-byte prefix, a 10-byte part and 5
  // bytes taken, the prefix is skipped whole, 3 bytes of the part are skipped and its last 7
  // buffered.
  if (taken < frame_size) {
    ByteBuffer& outgoing = stream.OutgoingBuffer();
    for (const ByteSpan part : gathered) {
      const std::size_t skipped = std::min(taken, part.size());
      taken -= skipped;
      outgoing.append(part.begin() + static_cast<std::ptrdiff_t>(skipped), part.end());
    }
  }
  lock.unlock();
  // Counted after unlocking, through the metrics reference taken before.
  TcpEgressMessages(metrics).Add(1);
}

}  // namespace

void QueueMessageParts(TcpStream& stream, std::span<const ByteSpan> parts) {
  std::uint64_t size = 0;
  for (const ByteSpan part : parts) size += part.size();
  // A frame taken earlier on this thread goes first.
  DeferredFrameWrite* const deferred = t_deferred_write;
  if (deferred != nullptr) deferred->Finish();
  std::unique_lock lock(stream.WriteMutex());
  // The frame is queued instead when bytes already wait (keeping their order), the stream has
  // failed, the prefixed frame could exceed one socket call, or the thread batches for this
  // stream's set.
  if (stream.HasQueuedBytes() || stream.Failed() || size > kMaxIoSize - 5 ||
      TcpStreamSet::Batched(stream)) {
    // The polling thread sends what is queued once the socket is writable,
    // or when its batch ends.
    if (auto written = WriteDataFrameParts(stream.OutgoingBuffer(), parts); !written) [[unlikely]] {
      stream.Fail(TransportError(ErrorCode::PAYLOAD, written.Error().message));
    }
    lock.unlock();
    TcpEgressMessages(stream.Metrics()).Add(1);
    return;
  }
  // A deferred write keeps the frame and the held mutex; when it cannot take the frame the lock is
  // still held here and the frame is written at once.
  if (deferred != nullptr && deferred->Take(stream, parts, size, lock)) return;
  // The buffer was empty: write the frame at once, straight from the
  // parts, and keep only what the socket did not take.
  unsigned char prefix[5];
  // The varint32 prefix takes 1 to 5 bytes; empty parts are left out of the gather.
  const std::size_t prefix_size = EncodeVarint32(static_cast<std::uint32_t>(size), prefix);
  usl::small_devector<ByteSpan, 6> gathered;
  gathered.push_back(ByteSpan(prefix, prefix_size));
  for (const ByteSpan part : parts) {
    if (!part.empty()) gathered.push_back(part);
  }
  WriteFrameNow(stream, gathered.span(), prefix_size + size, lock);
}

DeferredFrameWrite::DeferredFrameWrite(ByteSpan message)
    : message_(message), outer_(t_deferred_write) {
  // An outer one's frame goes first.
  if (outer_ != nullptr) outer_->Finish();
  t_deferred_write = this;
}

DeferredFrameWrite::~DeferredFrameWrite() {
  // The held frame is written before the outer write becomes current again.
  Finish();
  t_deferred_write = outer_;
}

bool DeferredFrameWrite::Take(TcpStream& stream, std::span<const ByteSpan> parts,
                              std::uint64_t size, std::unique_lock<std::mutex>& lock) {
  const unsigned char* const begin = message_.data();
  const unsigned char* const end = begin + message_.size();
  // The prefix is encoded at the front of copied_, and any copied parts follow it.
  std::size_t copied = EncodeVarint32(static_cast<std::uint32_t>(size), copied_);
  gathered_.clear();
  gathered_.push_back(ByteSpan(copied_, copied));
  for (const ByteSpan part : parts) {
    if (part.empty()) continue;
    // Compared as addresses: a part either lies within the message or is
    // some other object.
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    if (at >= reinterpret_cast<std::uintptr_t>(begin) &&
        at + part.size() <= reinterpret_cast<std::uintptr_t>(end)) {
      gathered_.push_back(part);
      continue;
    }
    // When copied_ cannot hold the part, nothing is kept and the caller writes the frame itself,
    // still holding the lock.
    if (part.size() > kCopiedBytes - copied) return false;
    std::memcpy(copied_ + copied, part.data(), part.size());
    gathered_.push_back(ByteSpan(copied_ + copied, part.size()));
    copied += part.size();
  }
  stream_ = &stream;
  frame_size_ = static_cast<std::size_t>(size) + gathered_[0].size();
  // The write mutex stays held from here until WriteTaken, so no other frame can enter the stream
  // in between.
  lock_ = std::move(lock);
  return true;
}

void DeferredFrameWrite::WriteTaken() {
  TcpStream& stream = *stream_;
  stream_ = nullptr;
  // WriteFrameNow releases the mutex held since Take.
  WriteFrameNow(stream, gathered_.span(), frame_size_, lock_);
}

usl::string FormatConnectionId(std::uint64_t connection_id) {
  char text[17];
  // Zero-padded to 16 hex digits: 0x1f gives 000000000000001f.
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(connection_id));
  return usl::string(text, 16);
}

usl::string DescribeConnectionKind(std::uint8_t security_layer, std::uint8_t multiplex_level) {
  usl::string text;
  // Levels 0 and 1 both give singleplex; level 3 with layer 1 gives 3-multiplexed TLS.
  if (multiplex_level <= 1) {
    text = "singleplex";
  } else {
    text.append(std::to_string(multiplex_level)).append("-multiplexed");
  }
  switch (security_layer) {
    case 0:
      text.append(" insecure");
      break;
    case 1:
      text.append(" TLS");
      break;
    default:
      text.append(" [unknown security layer]");
      break;
  }
  return text;
}

usl::string DescribeStreamAddresses(std::span<TcpStream* const> streams, bool local) {
  if (streams.empty()) return "<none>";
  std::vector<std::optional<netcore::Address>, usl::allocator<std::optional<netcore::Address>>>
      addresses;
  addresses.reserve(streams.size());
  for (TcpStream* stream : streams) {
    auto address = local ? stream->Socket().LocalAddress() : stream->Socket().PeerAddress();
    if (address) {
      addresses.emplace_back(std::move(address).Value());
    } else {
      addresses.emplace_back();
    }
  }
  if (addresses.size() == 1) {
    return addresses[0] ? addresses[0]->ToString() : usl::string("<unknown>");
  }
  // With one host for all, the ports follow it in braces, as in H:{5000,5001}; otherwise each
  // whole address goes in the braces. An unreadable address makes the host not shared.
  const bool shared_host =
      std::all_of(addresses.begin(), addresses.end(), [&](const auto& address) {
        return address && address->HostToString() == addresses[0]->HostToString();
      });
  usl::string text;
  if (shared_host) {
    text.append(addresses[0]->HostToString()).append(":{");
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i != 0) text.push_back(',');
      text.append(std::to_string(addresses[i]->Port()));
    }
  } else {
    text.push_back('{');
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i != 0) text.push_back(',');
      text.append(addresses[i] ? addresses[i]->ToString() : usl::string("<unknown>"));
    }
  }
  text.push_back('}');
  return text;
}

usl::string DescribeError(const TransportError& error) {
  // Unlike DescribeErrorForLog, the message goes in as it is.
  usl::string text(ErrorCodeName(error.code));
  text.append(": ").append(error.message);
  return text;
}

usl::string WithError(std::string_view message, const TransportError* error) {
  usl::string text(message);
  // A null error leaves the message alone.
  if (error != nullptr) text.append(": ").append(DescribeError(*error));
  return text;
}

usl::string WithPeer(TcpStream& stream, std::string_view text) {
  auto peer = stream.Socket().PeerAddress();
  // Without a readable peer address the text is returned alone.
  if (!peer) return usl::string(text);
  usl::string line = peer.Value().ToString();
  line.append(": ").append(text);
  return line;
}

}  // namespace shunt::connection
