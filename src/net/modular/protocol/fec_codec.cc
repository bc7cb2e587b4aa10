#include "net/modular/protocol/fec_codec.h"

#include <cm256cc/gf256.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "metrics/catalogue.h"
#include "net/modular/protocol/gf256_bulk.h"

namespace shunt::protocol {
namespace {

constexpr std::size_t kMaxPayload = 65535;
constexpr std::size_t kRecoveryHeadroom = 128;

// The coefficient of original `original` in recovery block `recovery` of a
// group of k originals.
std::uint8_t MatrixElement(gf256_ctx& gf, std::size_t k, std::size_t recovery,
                           std::size_t original) {
  return gf.getMatrixElement(static_cast<unsigned char>(k + recovery), k,
                             static_cast<unsigned char>(original));
}

// Empties `buffer` with `room` free in front of its first byte and `bytes`
// behind it, keeping its storage when that is large enough.
void ResetWithFrontRoom(FecBuffer& buffer, std::size_t room, std::size_t bytes) {
  if (buffer.capacity() < room + bytes) {
    buffer = FecBuffer::with_capacity(room + bytes, room);
    return;
  }
  buffer.clear();
  const std::size_t front = buffer.front_room();
  if (front > room) {
    buffer.extend_front(front - room);
    buffer.clear();
  } else if (front < room) {
    buffer.extend_back(room - front);
    buffer.drop_front(room - front);
  }
}

// Pads `buffer` with zeros to `size` bytes, keeping its front room.
void ZeroExtend(FecBuffer& buffer, std::size_t size) {
  if (buffer.back_room() < size - buffer.size()) {
    FecBuffer grown = FecBuffer::with_capacity(buffer.front_room() + size, buffer.front_room());
    grown.append(buffer.begin(), buffer.end());
    buffer = std::move(grown);
  }
  const std::size_t added = size - buffer.size();
  std::memset(buffer.extend_back(added), 0, added);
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
  static const int result = Gf256Field().isInitialized() ? 0 : -1;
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
  AddToRecovery(header + FecHeaderSize(), size + 2);
  ++group_size_;

  output(packet);
  if (group_size_ == original_packets_) {
    EmitRecovery(output);
    group_size_ = 0;
    ++group_id_;
  }
  return {};
}

// Recovery block j is the sum over the originals i of c(j, i) x block i,
// c being cm256's Cauchy matrix (x_j = k + j, x_0 = k, y_i = i), whose first
// row is all ones; with k = 1 every recovery block is the original itself.
// Blocks shorter than the longest count as zero-padded, which adds nothing.
void FecEncoder::AddToRecovery(const unsigned char* block, std::size_t size) {
  gf256_ctx& gf = Gf256Field();
  const Gf256Bulk& bulk = Gf256BulkOps();
  const int bytes = static_cast<int>(size);
  if (recovery_.size() < recovery_packets_) recovery_.resize(recovery_packets_);
  for (std::size_t j = 0; j < recovery_packets_; ++j) {
    FecBuffer& sum = recovery_[j];
    if (group_size_ == 0) {
      ResetWithFrontRoom(sum, kRecoveryHeadroom, size);
      unsigned char* out = sum.extend_back(size);
      if (j == 0 || original_packets_ == 1) {
        std::memcpy(out, block, size);
      } else {
        gf.gf256_mul_mem(out, block, MatrixElement(gf, original_packets_, j, 0), bytes);
      }
      continue;
    }
    if (sum.size() < size) ZeroExtend(sum, size);
    bulk.mul_add(sum.data(), j == 0 ? 1 : MatrixElement(gf, original_packets_, j, group_size_),
                 block, size);
  }
}

void FecEncoder::EmitRecovery(const FecOutput& output) {
  for (std::size_t j = 0; j < recovery_packets_; ++j) {
    FecBuffer& packet = recovery_[j];
    PutHeader(packet.extend_front(FecHeaderSize()), group_id_,
              static_cast<std::uint8_t>(original_packets_ + j));
    output(packet);
  }
}

// --- decoder ---------------------------------------------------------------

void FecDecoder::Release(Group& group) {
  for (auto [list, spare] : {std::pair{&group.originals, &spare_originals_},
                             std::pair{&group.recovery, &spare_recovery_}}) {
    if (spare->empty()) {
      *spare = std::move(*list);
    }
    *list = BufferList();
  }
}

void FecDecoder::Keep(FecBuffer& slot, FecBuffer& packet) {
  std::swap(slot, packet);
  packet.clear();
}

// A list of `size` buffers, the spare one when there is one.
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
  // Newest first: most packets belong to the group being received.
  if (!groups_.empty() && groups_.back().id == id) [[likely]] return groups_.back();
  for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
    if (group->id == id) return *group;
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

Result<> FecDecoder::Decode(FecBuffer& packet, const FecPayloadOutput& output) {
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
                                  const FecPayloadOutput& output) {
  if (group.originals.empty()) TakeList(group.originals, spare_originals_, original_packets_);
  if (group.Seen(index)) return {};
  if (packet.size() < 2 || packet.size() != 2u + Get16(packet.data())) {
    return Fail("invalid encoding of original FEC packet");
  }
  group.MarkSeen(index);
  ++group.received;
  FecBuffer& stored = group.originals[index];
  Keep(stored, packet);
  output(std::span<const unsigned char>(stored.data() + 2, stored.size() - 2));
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
  Keep(group.recovery[index - original_packets_], packet);
  return {};
}

// Recovery packet j holds the sum over the originals i of c(j, i) · block i
// (blocks zero-padded to the recovery length). Taking the originals that
// arrived out of the e recovery packets present leaves e equations in the e
// lost blocks, whose matrix (c at the packets' rows and the lost blocks'
// columns) is a Cauchy matrix with non-zero column factors: every square part
// of it is invertible, so it factors as L · U without pivoting, and the two
// triangular solves run in place, leaving lost block l where the l-th
// recovery packet was. The solution is unique, so the bytes are those any
// exact decoder of the code gives.
Result<> FecDecoder::Reconstruct(Group& group, const FecPayloadOutput& output) {
  const std::size_t block_bytes = group.recovery_block_size;
  if (block_bytes == 0 || block_bytes > INT_MAX) return Fail("cm256_decode failed");
  const std::size_t k = original_packets_;
  std::uint8_t lost[256];
  std::uint8_t rows[256];
  unsigned char* sums[256];
  std::size_t count = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (!group.Seen(static_cast<std::uint8_t>(i))) lost[count++] = static_cast<std::uint8_t>(i);
  }
  // A resolved group holds exactly as many recovery packets as lost originals.
  std::size_t present = 0;
  for (std::size_t j = 0; j < recovery_packets_ && present < count; ++j) {
    if (!group.Seen(static_cast<std::uint8_t>(k + j))) continue;
    rows[present] = static_cast<std::uint8_t>(j);
    sums[present++] = group.recovery[j].data();
  }
  if (present != count) return Fail("cm256_decode failed");

  // With one original, every recovery packet is that original.
  if (k > 1) {
    const Gf256Bulk& bulk = Gf256BulkOps();
    gf256_ctx& gf = Gf256Field();
    for (std::size_t i = 0; i < k; ++i) {
      if (!group.Seen(static_cast<std::uint8_t>(i))) continue;
      const FecBuffer& original = group.originals[i];
      const std::size_t bytes = std::min<std::size_t>(original.size(), block_bytes);
      for (std::size_t r = 0; r < count; ++r) {
        bulk.mul_add(sums[r], MatrixElement(gf, k, rows[r], i), original.data(), bytes);
      }
    }
    matrix_.resize(count * count);
    std::uint8_t* m = matrix_.data();
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t l = 0; l < count; ++l) m[r * count + l] = MatrixElement(gf, k, rows[r], lost[l]);
    }
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint8_t pivot = m[p * count + p];
      for (std::size_t r = p + 1; r < count; ++r) {
        const std::uint8_t factor = gf.gf256_div(m[r * count + p], pivot);
        m[r * count + p] = factor;
        for (std::size_t q = p + 1; q < count; ++q) {
          m[r * count + q] ^= gf.gf256_mul(factor, m[p * count + q]);
        }
      }
    }
    for (std::size_t r = 1; r < count; ++r) {
      for (std::size_t s = 0; s < r; ++s) bulk.mul_add(sums[r], m[r * count + s], sums[s], block_bytes);
    }
    for (std::size_t r = count; r-- > 0;) {
      for (std::size_t s = r + 1; s < count; ++s) {
        bulk.mul_add(sums[r], m[r * count + s], sums[s], block_bytes);
      }
      bulk.mul(sums[r], gf.gf256_inv(m[r * count + r]), block_bytes);
    }
  }

  for (std::size_t r = 0; r < count; ++r) {
    const FecBuffer& block = group.recovery[rows[r]];
    if (block.size() < 2 || block.size() - 2 < Get16(block.data())) {
      return Fail("invalid encoding of recovered FEC packet");
    }
    output(std::span<const unsigned char>(block.data() + 2, Get16(block.data())));
  }
  recovered_.Add(1);
  return {};
}

}  // namespace shunt::protocol
