// Forward error correction throughput: one group of k 1200-byte payloads.
//
// fec_encode: FecEncoder framing and sending the k originals and its m
// recovery packets, against cm256_encode called directly on the same k
// padded blocks. fec_decode: FecDecoder taking a group that lost two
// originals (k − 2 originals and 2 recovery packets, each in a buffer of its
// own) and delivering all k payloads, against copying the two recovery blocks
// into work buffers and calling cm256_decode directly. Both sides' inputs are
// made outside the timing, afresh for each batch of groups (ours consumes its
// packets), so both pay the same pauses and find their inputs alike in the
// caches.

#include <benchmark/benchmark.h>
#include <cm256cc/cm256.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "metrics/instances.h"
#include "net/modular/protocol/fec_codec.h"

namespace {

using namespace shunt::protocol;

constexpr std::size_t kPayload = 1200;
constexpr std::size_t kBlock = kPayload + 2;
constexpr std::size_t kHeadroom = 64;

std::vector<std::uint8_t> PayloadBytes(std::size_t seed) {
  std::vector<std::uint8_t> bytes(kPayload);
  for (std::size_t i = 0; i < kPayload; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7);
  return bytes;
}

FecBuffer Framed(const std::vector<std::uint8_t>& bytes) {
  FecBuffer buffer = FecBuffer::with_capacity(kHeadroom + bytes.size(), kHeadroom);
  buffer.append(bytes.begin(), bytes.end());
  return buffer;
}

CM256& Cm256() {
  static CM256 instance;
  return instance;
}

void EncodeOurs(benchmark::State& state, int group_k, int group_m) {
  const auto k = static_cast<std::uint8_t>(group_k);
  const auto m = static_cast<std::uint8_t>(group_m);
  FecEncoder encoder = std::move(FecEncoder::Create({k, m})).Value();
  std::vector<FecBuffer> packets;
  for (std::size_t i = 0; i < k; ++i) packets.push_back(Framed(PayloadBytes(i)));
  std::size_t sent = 0;
  const FecOutput output = [&sent](FecBuffer& packet) { sent += packet.size(); };
  for (auto _ : state) {
    for (FecBuffer& packet : packets) {
      (void)encoder.Encode(packet, output);
      packet.drop_front(FecEncoder::Overhead());  // ready for the next round
    }
  }
  benchmark::DoNotOptimize(sent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kPayload);
}

void EncodePeer(benchmark::State& state, int group_k, int group_m) {
  const int k = group_k;
  const int m = group_m;
  std::vector<std::vector<std::uint8_t>> blocks(k);
  std::vector<CM256::cm256_block> descriptors(k);
  for (int i = 0; i < k; ++i) {
    blocks[i] = {0x04, 0xb0};  // the u16 length 1200
    const auto payload = PayloadBytes(i);
    blocks[i].insert(blocks[i].end(), payload.begin(), payload.end());
    descriptors[i] = {blocks[i].data(), static_cast<unsigned char>(i)};
  }
  std::vector<std::uint8_t> recovery(kBlock * m);
  for (auto _ : state) {
    Cm256().cm256_encode({k, m, static_cast<int>(kBlock)}, descriptors.data(), recovery.data());
    benchmark::DoNotOptimize(recovery.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kPayload);
}

// Groups of encoded packets with originals 2 and 5 lost: what arrives.
struct LossyGroups {
  LossyGroups(std::uint8_t k, std::uint8_t m, std::size_t count) {
    FecEncoder encoder = std::move(FecEncoder::Create({k, m})).Value();
    for (std::size_t g = 0; g < count; ++g) {
      std::vector<std::vector<std::uint8_t>> group;
      std::size_t index = 0;
      const FecOutput output = [&](FecBuffer& packet) {
        if (index != 2 && index != 5 && group.size() < k) group.emplace_back(packet.begin(), packet.end());
        ++index;
      };
      for (std::size_t i = 0; i < k; ++i) {
        FecBuffer packet = Framed(PayloadBytes(g * k + i));
        (void)encoder.Encode(packet, output);
      }
      groups.push_back(std::move(group));
    }
  }
  std::vector<std::vector<std::vector<std::uint8_t>>> groups;
};

void DecodeOurs(benchmark::State& state, int group_k, int group_m) {
  const auto k = static_cast<std::uint8_t>(group_k);
  const auto m = static_cast<std::uint8_t>(group_m);
  const LossyGroups lossy(k, m, 64);
  InternalMetrics metrics;
  FecDecoder decoder = std::move(FecDecoder::Create({k, m, 8}, metrics)).Value();
  std::size_t delivered = 0;
  const FecPayloadOutput output = [&delivered](std::span<const unsigned char> payload) {
    delivered += payload.size();
  };
  // Packets arrive in buffers of their own; they are made outside the timing,
  // a batch of groups at a time.
  std::vector<std::vector<FecBuffer>> arrived(lossy.groups.size());
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == 0) {
      state.PauseTiming();
      for (std::size_t g = 0; g < lossy.groups.size(); ++g) {
        arrived[g].clear();
        for (const auto& bytes : lossy.groups[g]) arrived[g].push_back(Framed(bytes));
      }
      state.ResumeTiming();
    }
    for (FecBuffer& packet : arrived[next]) (void)decoder.Decode(packet, output);
    next = (next + 1) % lossy.groups.size();
  }
  if (delivered != state.iterations() * k * kPayload) state.SkipWithError("payloads went missing");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kPayload);
}

void DecodePeer(benchmark::State& state, int group_k, int group_m) {
  const int k = group_k;
  const int m = group_m;
  const LossyGroups lossy(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m), 64);
  // The blocks as cm256 takes them: originals without their 5-byte header,
  // recovery blocks copied into work buffers that decoding overwrites. Like
  // ours, they are made outside the timing in buffers of their own, a batch
  // of groups at a time.
  std::vector<std::vector<std::vector<std::uint8_t>>> blocks(lossy.groups.size());
  std::vector<std::uint8_t> work(2 * kBlock);
  std::vector<CM256::cm256_block> descriptors(k);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == 0) {
      state.PauseTiming();
      for (std::size_t g = 0; g < lossy.groups.size(); ++g) {
        blocks[g].clear();
        for (const auto& packet : lossy.groups[g]) blocks[g].emplace_back(packet.begin() + 5, packet.end());
      }
      state.ResumeTiming();
    }
    const auto& group = blocks[next];
    std::size_t original = 0, recovery = 0;
    for (int i = 0; i < k; ++i) {
      if (i == 2 || i == 5) {
        std::uint8_t* target = work.data() + recovery * kBlock;
        std::memcpy(target, group[k - 2 + recovery].data(), kBlock);
        descriptors[i] = {target, static_cast<unsigned char>(k + recovery++)};
      } else {
        descriptors[i] = {const_cast<std::uint8_t*>(group[original++].data()),
                          static_cast<unsigned char>(i)};
      }
    }
    Cm256().cm256_decode({k, m, static_cast<int>(kBlock)}, descriptors.data());
    benchmark::DoNotOptimize(work.data());
    next = (next + 1) % blocks.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kPayload);
}

// Pairs named <pair>/ours/<k>_<m> and <pair>/peer/<k>_<m>.
const bool kRegistered = [] {
  for (const auto& [k, m] : {std::pair{10, 2}, std::pair{20, 5}}) {
    auto named = [k, m](const char* pair) {
      char name[64];
      std::snprintf(name, sizeof(name), "%s/%d_%d", pair, k, m);
      return std::string(name);
    };
    benchmark::RegisterBenchmark(named("fec_encode/ours").c_str(), EncodeOurs, k, m);
    benchmark::RegisterBenchmark(named("fec_encode/peer").c_str(), EncodePeer, k, m);
    benchmark::RegisterBenchmark(named("fec_decode/ours").c_str(), DecodeOurs, k, m);
    benchmark::RegisterBenchmark(named("fec_decode/peer").c_str(), DecodePeer, k, m);
  }
  return true;
}();

}  // namespace
