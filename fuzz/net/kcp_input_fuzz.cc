// Feeds arbitrary datagrams to a live KCP control block, interleaved with
// sends, clock steps, receives and flushes, so that input lands on every
// state the block can be in (segments in flight, out of order, queued).
//
// Input: one settings byte (bit 0 fast mode, bit 1 no congestion window,
// bit 2 a bound on out-of-order segments, bits 3-4 fast resend, bit 5 a
// small MTU), then records of [op byte][length byte][length bytes]:
// op % 4 = 0 input the bytes as one datagram, 1 send them as a message,
// 2 advance the clock by length × 16 ms and update, 3 receive (peeking when
// the length is odd).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/modular/protocol/kcp_core.h"

namespace {

using namespace shunt::protocol;

std::int32_t Estimate(void*, std::int32_t rtt) { return rtt < 30 ? 30 : rtt > 5000 ? 5000 : rtt; }
int Output(const std::uint8_t*, int, KcpControlBlock*, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  KcpInitAllocatorOnce();
  std::uint32_t buckets[4] = {};
  KcpCreateParams params{};
  params.conv = 1;
  params.resend_bucket_count = 4;
  params.resend_buckets = buckets;
  params.rto_estimator = &Estimate;
  KcpControlBlock* kcp = KcpCreate(params);
  KcpSetOutput(kcp, &Output);
  const std::uint8_t settings = data[0];
  if (settings & 32) KcpSetMtu(kcp, 80);
  KcpNoDelay(kcp, settings & 1, 10, (settings >> 3) & 3, (settings >> 1) & 1);
  KcpWndSize(kcp, 64, (settings & 4) ? 8 : 256);
  std::uint32_t now = 0x7FFFFF00u;  // wraps during the run
  KcpUpdate(kcp, now);

  static std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    std::size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const std::uint8_t* bytes = data + at;
    at += length;
    switch (op % 4) {
      case 0:
        kcp->current = now;
        KcpInput(kcp, bytes, static_cast<long>(length));
        break;
      case 1:
        KcpSend(kcp, bytes, static_cast<int>(length));
        break;
      case 2:
        now += static_cast<std::uint32_t>(length) * 16;
        KcpUpdate(kcp, now);
        KcpCheck(kcp, now);
        break;
      default: {
        const int peeked = KcpPeekSize(kcp);
        KcpPeekSegmentCount(kcp);
        const int got = KcpRecv(kcp, buffer.data(),
                                (length & 1) ? -static_cast<int>(buffer.size())
                                             : static_cast<int>(buffer.size()));
        if (peeked >= 0 && got != peeked) __builtin_trap();
        break;
      }
    }
    // Whatever the input, the block keeps its bookkeeping straight.
    if (kcp->nrcv_que > kcp->rcv_wnd) __builtin_trap();
    if (KcpCompleteMessageCount(kcp) > kcp->nrcv_que) __builtin_trap();
    if (kcp->nrcv_buf > kcp->rcv_wnd) __builtin_trap();
  }
  KcpFlush(kcp);
  KcpRelease(kcp);
  return 0;
}
