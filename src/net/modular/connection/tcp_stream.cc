#include "net/modular/connection/tcp_stream.h"

#include <algorithm>
#include <cstdio>

namespace shunt::connection {
namespace {

constexpr std::size_t kReadStep = 16384;
constexpr std::size_t kMaxSendSize = 0x7FFFFFFF;

TransportError Converted(const netcore::NetError& error) {
  return TransportError(ConvertNetcoreErrorCode(error.code), error.message);
}

const TransportResult& SharedSuccess() {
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
  (void)socket_.Shutdown(netcore::ShutdownType::Both);
  TcpOpenStreams(metrics_).Subtract(1);
}

void TcpStream::Fail(TransportError error) {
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
  if (reading_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(read_mutex_);
  for (;;) {
    incoming_.reserve_back(kReadStep);
    auto received = socket_.Receive(std::span(incoming_.end(), kReadStep));
    if (!received) {
      // Drained: the socket had exactly a multiple of the step, or nothing.
      if (received.Error().code == netcore::ErrorCode::WOULD_BLOCK) return;
      lock.unlock();
      Fail(Converted(received.Error()));
      return;
    }
    const std::size_t count = received.Value();
    TcpIngressBytes(metrics_).Add(count);
    incoming_.extend_back(count);
    if (count != kReadStep) return;
  }
}

void TcpStream::WritePending() {
  std::unique_lock lock(write_mutex_);
  if (outgoing_.empty()) {
    writing_.store(0);
    return;
  }
  auto sent = socket_.Send(std::span<const unsigned char>(
      outgoing_.data(), std::min(outgoing_.size(), kMaxSendSize)));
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
  if (sent.Value() < outgoing_.size()) {
    outgoing_.drop_front(sent.Value());
    return;
  }
  outgoing_.clear_centred();
  writing_.store(0);
}

TcpStreamSet::~TcpStreamSet() = default;

TcpStream* TcpStreamSet::Add(TcpStreamPtr stream) {
  TcpStream* raw = stream.get();
  raw->set_ = this;
  streams_.push_back(std::move(stream));
  selector_.reset();
  return raw;
}

TcpStreamPtr TcpStreamSet::Remove(TcpStream* stream) {
  auto found = std::find_if(streams_.begin(), streams_.end(),
                            [&](const TcpStreamPtr& p) { return p.get() == stream; });
  if (found == streams_.end()) return nullptr;
  TcpStreamPtr owned = std::move(*found);
  streams_.erase(found);
  owned->set_ = nullptr;
  selector_.reset();
  return owned;
}

TransportResult TcpStreamSet::Poll(std::uint64_t timeout_ms) {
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
      if (auto refreshed = selector_->Refresh(); !refreshed) return Converted(refreshed.Error());
    }
  } else {
    entries_.clear();
    for (TcpStreamPtr& stream : streams_) {
      entries_.push_back(
          {stream.get(), &stream->socket_, nullptr, stream->WantedFlags(), 0});
    }
    auto created = netcore::SocketSelector::Create(entries_);
    if (!created) return Converted(created.Error());
    selector_.emplace(std::move(created).Value());
  }

  auto ready = selector_->Select(timeout_ms);
  if (!ready) return Converted(ready.Error());
  if (ready.Value() == 0) {
    for (TcpStreamPtr& stream : streams_) stream->readiness_.store(0);
    return TransportError(ErrorCode::TIMEOUT, "unknown");
  }
  for (netcore::SelectorEntry& entry : entries_) {
    auto* stream = static_cast<TcpStream*>(entry.tag);
    const std::uint8_t flags = entry.result;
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
  bool was_empty;
  {
    std::lock_guard lock(stream.WriteMutex());
    ByteBuffer& outgoing = stream.OutgoingBuffer();
    was_empty = outgoing.empty();
    if (auto written = WriteDataFrame(outgoing, payload); !written) [[unlikely]] {
      stream.Fail(TransportError(ErrorCode::PAYLOAD, written.Error().message));
    }
  }
  TcpEgressMessages(stream.Metrics()).Add(1);
  if (was_empty) stream.WritePending();
}

usl::string FormatConnectionId(std::uint64_t connection_id) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(connection_id));
  return usl::string(text, 16);
}

usl::string DescribeConnectionKind(std::uint8_t security_layer, std::uint8_t multiplex_level) {
  usl::string text;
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
  usl::string text(ErrorCodeName(error.code));
  text.append(": ").append(error.message);
  return text;
}

usl::string WithError(std::string_view message, const TransportError* error) {
  usl::string text(message);
  if (error != nullptr) text.append(": ").append(DescribeError(*error));
  return text;
}

usl::string WithPeer(TcpStream& stream, std::string_view text) {
  auto peer = stream.Socket().PeerAddress();
  if (!peer) return usl::string(text);
  usl::string line = peer.Value().ToString();
  line.append(": ").append(text);
  return line;
}

}  // namespace shunt::connection
