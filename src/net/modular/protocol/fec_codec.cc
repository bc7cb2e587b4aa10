#include "net/modular/protocol/fec_codec.h"

#include <cm256cc/cm256.h>

#include <algorithm>
#include <utility>

#include "metrics/catalogue.h"

namespace shunt::protocol {
namespace {

constexpr std::size_t kMaxPayload = 65535;
constexpr std::size_t kRecoveryHeadroom = 128;

// Shared by every codec of the process; only its constant tables are used
// after construction.
CM256& Cm256() {
  static CM256 instance;
  return instance;
}

ErrorT<> Fail(const char* message) { return ErrorT<>(std::string_view(message)); }

void PutHeader(unsigned char* p, std::uint32_t group_id, std::uint8_t index) {
  p[0] = static_cast<unsigned char>(group_id >> 24);
  p[1] = static_cast<unsigned char>(group_id >> 16);
  p[2] = static_cast<unsigned char>(group_id >> 8);
  p[3] = static_cast<unsigned char>(group_id);
  p[4] = index;
}

std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

Result<> ValidateFecParameters(std::uint8_t original_packets, std::uint8_t recovery_packets) {
  if (original_packets == 0 || recovery_packets == 0 ||
      unsigned{original_packets} + unsigned{recovery_packets} > 256) {
    return Fail("invalid forward error-correction parameters");
  }
  return {};
}

int InitCm256Once() {
  static const int result = Cm256().isInitialized() ? 0 : -1;
  return result;
}

// --- encoder ---------------------------------------------------------------

Result<FecEncoder> FecEncoder::Create(FecEncoderParameters parameters) {
  if (InitCm256Once() != 0) return Fail("couldn't initialize cm256");
  if (Result<> valid =
          ValidateFecParameters(parameters.original_packets, parameters.recovery_packets);
      !valid) {
    return std::move(valid).Error();
  }
  return FecEncoder(parameters.original_packets, parameters.recovery_packets);
}

Result<> FecEncoder::Encode(FecBuffer& packet, const FecOutput& output) {
  const std::size_t size = packet.size();
  if (size > kMaxPayload) return Fail("payload size exceeds 16-bit FEC limit");
  unsigned char* header = packet.extend_front(Overhead());
  PutHeader(header, group_id_, static_cast<std::uint8_t>(group_size_));
  header[5] = static_cast<unsigned char>(size >> 8);
  header[6] = static_cast<unsigned char>(size);

  if (blocks_.size() <= group_size_) blocks_.emplace_back();
  FecBuffer& block = blocks_[group_size_++];
  block.clear();
  block.append(packet.begin() + FecHeaderSize(), packet.end());

  output(packet);
  if (group_size_ == original_packets_) {
    EmitRecovery(output);
    group_size_ = 0;
    ++group_id_;
  }
  return {};
}

void FecEncoder::EmitRecovery(const FecOutput& output) {
  std::size_t block_bytes = 0;
  for (std::size_t i = 0; i < group_size_; ++i) block_bytes = std::max(block_bytes, blocks_[i].size());
  CM256::cm256_block originals[256];
  for (std::size_t i = 0; i < group_size_; ++i) {
    blocks_[i].resize(block_bytes, 0);
    originals[i].Block = blocks_[i].data();
    originals[i].Index = static_cast<unsigned char>(i);
  }
  const CM256::cm256_encoder_params params{original_packets_, recovery_packets_,
                                           static_cast<int>(block_bytes)};
  recovery_.resize(block_bytes * recovery_packets_);
  // Fails only for parameters that Create refused; blocks hold at least the
  // two length bytes.
  Cm256().cm256_encode(params, originals, recovery_.data());

  for (std::size_t j = 0; j < recovery_packets_; ++j) {
    FecBuffer packet = FecBuffer::with_capacity(kRecoveryHeadroom + block_bytes, kRecoveryHeadroom);
    const unsigned char* data = recovery_.data() + j * block_bytes;
    packet.append(data, data + block_bytes);
    PutHeader(packet.extend_front(FecHeaderSize()), group_id_,
              static_cast<std::uint8_t>(original_packets_ + j));
    output(packet);
  }
}

// --- decoder ---------------------------------------------------------------

void FecDecoder::Release(Group& group) {
  const std::size_t keep = std::size_t{original_packets_} + recovery_packets_;
  for (BufferList* list : {&group.originals, &group.recovery}) {
    for (FecBuffer& buffer : *list) {
      if (buffer.capacity() != 0 && spare_buffers_.size() < keep) {
        spare_buffers_.push_back(std::move(buffer));
      }
      buffer = FecBuffer();
    }
  }
  if (spare_originals_.empty() && !group.originals.empty()) {
    spare_originals_ = std::move(group.originals);
  }
  if (spare_recovery_.empty() && !group.recovery.empty()) {
    spare_recovery_ = std::move(group.recovery);
  }
  group.originals = BufferList();
  group.recovery = BufferList();
}

FecBuffer FecDecoder::TakeSpareBuffer() {
  if (spare_buffers_.empty()) return FecBuffer();
  FecBuffer buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  buffer.clear();
  return buffer;
}

// A list of `size` empty buffers, the spare one when there is one.
void FecDecoder::TakeList(BufferList& list, BufferList& spare, std::size_t size) {
  if (!spare.empty()) list = std::move(spare);
  spare = BufferList();
  list.resize(size);
}

FecDecoder::FecDecoder(FecDecoderParameters parameters, std::span<MetricInstance> metrics)
    : original_packets_(parameters.original_packets),
      recovery_packets_(parameters.recovery_packets),
      window_size_(parameters.window_size),
      completed_(ResolveMetric(metrics, metric_handles::erasure_coding::erasure_coding_completed_batches)),
      recovered_(ResolveMetric(metrics, metric_handles::erasure_coding::erasure_coding_recovered_batches)),
      unrecoverable_(
          ResolveMetric(metrics, metric_handles::erasure_coding::erasure_coding_unrecoverable_batches)) {}

Result<FecDecoder> FecDecoder::Create(FecDecoderParameters parameters,
                                      std::span<MetricInstance> metrics) {
  if (InitCm256Once() != 0) return Fail("couldn't initialize cm256");
  if (parameters.window_size == 0) return Fail("invalid forward error-correction parameters");
  if (Result<> valid =
          ValidateFecParameters(parameters.original_packets, parameters.recovery_packets);
      !valid) {
    return std::move(valid).Error();
  }
  EnableMetricGroup(metrics, metric_groups::erasure_coding);
  return FecDecoder(parameters, metrics);
}

FecDecoder::Group& FecDecoder::FindOrAddGroup(std::uint32_t id) {
  for (Group& group : groups_) {
    if (group.id == id) return group;
  }
  Group& added = groups_.emplace_back();
  added.id = id;
  if (groups_.size() > window_size_) {
    if (groups_.front().received < original_packets_) unrecoverable_.Add(1);
    Release(groups_.front());
    groups_.pop_front();
  }
  return added;
}

Result<> FecDecoder::Decode(FecBuffer& packet, const FecOutput& output) {
  if (packet.size() < FecHeaderSize()) return Fail("buffer size was smaller than FEC header size");
  const unsigned char* header = packet.data();
  const std::uint32_t id = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                           std::uint32_t{header[2]} << 8 | header[3];
  const std::uint8_t index = header[4];
  packet.drop_front(FecHeaderSize());
  Group& group = FindOrAddGroup(id);

  const unsigned total = unsigned{original_packets_} + recovery_packets_;
  if (group.received >= original_packets_) {
    // Resolved: whatever this carries was delivered or rebuilt already.
    if (index < total && !group.Seen(index)) {
      group.MarkSeen(index);
      if (++group.received == total) completed_.Add(1);
    }
    return {};
  }

  Result<> taken = index < original_packets_ ? TakeOriginal(group, index, packet, output)
                                             : TakeRecovery(group, index, packet);
  if (!taken || group.received < original_packets_) return taken;
  if (!group.has_recovery) {
    Release(group);
    return {};
  }
  Result<> rebuilt = Reconstruct(group, output);
  Release(group);
  return rebuilt;
}

Result<> FecDecoder::TakeOriginal(Group& group, std::uint8_t index, FecBuffer& packet,
                                  const FecOutput& output) {
  if (group.originals.empty()) TakeList(group.originals, spare_originals_, original_packets_);
  if (group.Seen(index)) return {};
  if (packet.size() < 2 || packet.size() != 2u + Get16(packet.data())) {
    return Fail("invalid encoding of original FEC packet");
  }
  group.MarkSeen(index);
  ++group.received;
  FecBuffer& stored = group.originals[index] = TakeSpareBuffer();
  stored.append(packet.begin(), packet.end());
  packet.drop_front(2);
  output(packet);
  return {};
}

Result<> FecDecoder::TakeRecovery(Group& group, std::uint8_t index, FecBuffer& packet) {
  if (index >= unsigned{original_packets_} + recovery_packets_) {
    return Fail("FEC packet ID out of range");
  }
  if (group.recovery.empty()) TakeList(group.recovery, spare_recovery_, recovery_packets_);
  if (group.Seen(index)) return {};
  if (group.has_recovery && packet.size() != group.recovery_block_size) {
    return Fail("mismatched FEC recovery packets");
  }
  group.MarkSeen(index);
  ++group.received;
  group.has_recovery = true;
  group.recovery_block_size = packet.size();
  group.recovery[index - original_packets_] = std::move(packet);
  return {};
}

Result<> FecDecoder::Reconstruct(Group& group, const FecOutput& output) {
  const std::size_t block_bytes = group.recovery_block_size;
  CM256::cm256_block blocks[256];
  FecBuffer* sources[256];
  std::size_t next_recovery = 0;
  for (std::size_t i = 0; i < original_packets_; ++i) {
    if (group.Seen(static_cast<std::uint8_t>(i))) {
      FecBuffer& original = group.originals[i];
      if (original.size() < block_bytes) original.resize(block_bytes, 0);
      blocks[i].Index = static_cast<unsigned char>(i);
      sources[i] = &original;
    } else {
      while (!group.Seen(static_cast<std::uint8_t>(original_packets_ + next_recovery))) {
        ++next_recovery;
      }
      blocks[i].Index = static_cast<unsigned char>(original_packets_ + next_recovery);
      sources[i] = &group.recovery[next_recovery++];
    }
    blocks[i].Block = sources[i]->data();
  }
  const CM256::cm256_encoder_params params{original_packets_, recovery_packets_,
                                           static_cast<int>(block_bytes)};
  if (Cm256().cm256_decode(params, blocks) != 0) return Fail("cm256_decode failed");

  for (std::size_t i = 0; i < original_packets_; ++i) {
    const unsigned char rebuilt = blocks[i].Index;
    if (rebuilt >= original_packets_ || group.Seen(rebuilt)) continue;
    FecBuffer& block = *sources[i];
    if (block.size() < 2 || block.size() - 2 < Get16(block.data())) {
      return Fail("invalid encoding of recovered FEC packet");
    }
    const std::size_t length = Get16(block.data());
    block.drop_front(2);
    block.resize(length);
    output(block);
  }
  recovered_.Add(1);
  return {};
}

}  // namespace shunt::protocol
