#pragma once
// A KCP control block wrapped for tests: it records every datagram it
// outputs, counts the transmission hook's calls, owns its four resend
// counters and answers the RTO estimator with a fixed timeout (the measured
// round-trip times are kept). Segments of a peer are written by hand with
// SegmentBytes, independently of the core's own encoder.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net/modular/protocol/kcp_core.h"

namespace kcp_test {

using shunt::protocol::KcpControlBlock;

struct SegmentFields {
  std::uint32_t conv = 1;
  std::uint8_t cmd = shunt::protocol::kKcpCommandPush;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 128;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::string payload = {};
  // Written as the length field instead of payload.size() when set.
  std::int64_t length_override = -1;
};

inline void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline std::string SegmentBytes(const SegmentFields& s) {
  std::string out;
  PutLe(out, s.conv, 4);
  PutLe(out, s.cmd, 1);
  PutLe(out, s.frg, 1);
  PutLe(out, s.wnd, 2);
  PutLe(out, s.ts, 4);
  PutLe(out, s.sn, 4);
  PutLe(out, s.una, 4);
  PutLe(out, s.length_override >= 0 ? static_cast<std::uint64_t>(s.length_override)
                                    : s.payload.size(),
        4);
  out += s.payload;
  return out;
}

struct DecodedSegment {
  std::uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
};

inline std::uint32_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The segments of one datagram (stops at the first truncated one).
inline std::vector<DecodedSegment> Segments(const std::string& datagram) {
  std::vector<DecodedSegment> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(datagram.data());
  std::size_t left = datagram.size();
  while (left >= 24) {
    DecodedSegment s{GetLe(p, 4),      p[4],             p[5],
                     GetLe(p + 6, 2),  GetLe(p + 8, 4),  GetLe(p + 12, 4),
                     GetLe(p + 16, 4), GetLe(p + 20, 4)};
    if (left - 24 < s.len) break;
    out.push_back(s);
    p += 24 + s.len;
    left -= 24 + s.len;
  }
  return out;
}

class Endpoint {
 public:
  explicit Endpoint(std::uint32_t conv = 1, std::int32_t rto = 200) : rto_(rto) {
    shunt::protocol::KcpInitAllocatorOnce();
    shunt::protocol::KcpCreateParams params{};
    params.conv = conv;
    params.user = this;
    params.resend_bucket_count = 4;
    params.resend_buckets = buckets;
    params.rto_estimator = &Endpoint::Estimate;
    params.rto_estimator_context = this;
    params.transmission_hook = &Endpoint::Hook;
    params.transmission_hook_context = this;
    kcp = shunt::protocol::KcpCreate(params);
    shunt::protocol::KcpSetOutput(kcp, &Endpoint::Output);
  }
  ~Endpoint() { shunt::protocol::KcpRelease(kcp); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int Input(const std::string& datagram) {
    return shunt::protocol::KcpInput(kcp, reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                     static_cast<long>(datagram.size()));
  }
  int Send(const std::string& message) {
    return shunt::protocol::KcpSend(kcp, reinterpret_cast<const std::uint8_t*>(message.data()),
                                    static_cast<int>(message.size()));
  }
  // Takes the next complete message; false when there is none.
  bool Receive(std::string& message) {
    const int size = shunt::protocol::KcpPeekSize(kcp);
    if (size < 0) return false;
    message.assign(static_cast<std::size_t>(size), '\0');
    const int got =
        shunt::protocol::KcpRecv(kcp, reinterpret_cast<std::uint8_t*>(message.data()), size);
    return got == size;
  }
  // Everything output since the last call.
  std::vector<std::string> TakeOutput() { return std::exchange(output, {}); }
  // Data segments (cmd 81) in the output since the last call.
  std::vector<DecodedSegment> TakeDataSegments() {
    std::vector<DecodedSegment> data;
    for (const std::string& datagram : TakeOutput()) {
      for (const DecodedSegment& s : Segments(datagram)) {
        if (s.cmd == shunt::protocol::kKcpCommandPush) data.push_back(s);
      }
    }
    return data;
  }

  KcpControlBlock* kcp = nullptr;
  std::uint32_t buckets[4] = {};
  int acknowledged = 0;
  int retransmitted = 0;
  std::vector<std::int32_t> round_trips;
  std::vector<std::string> output;

 private:
  static std::int32_t Estimate(void* context, std::int32_t rtt) {
    auto* self = static_cast<Endpoint*>(context);
    self->round_trips.push_back(rtt);
    return self->rto_;
  }
  static void Hook(void* context, bool acknowledged) {
    auto* self = static_cast<Endpoint*>(context);
    (acknowledged ? self->acknowledged : self->retransmitted) += 1;
  }
  static int Output(const std::uint8_t* bytes, int length, KcpControlBlock*, void* user) {
    static_cast<Endpoint*>(user)->output.emplace_back(reinterpret_cast<const char*>(bytes),
                                                      static_cast<std::size_t>(length));
    return 0;
  }

  std::int32_t rto_;
};

}  // namespace kcp_test
