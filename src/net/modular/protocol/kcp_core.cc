/*
 * Implements the KCP engine over a caller-owned control block. KcpSend splits a message into
 * segments on snd_queue. KcpFlush moves as many as the window allows into snd_buf and writes them
 * into MTU-sized datagrams for the output callback, along with queued acknowledgements and window
 * probes. KcpInput parses incoming datagrams, retires acknowledged segments from snd_buf, stores
 * data in the sn-ordered rcv_buf and moves the in-order run to rcv_queue, from which KcpRecv takes
 * whole messages. KcpUpdate and KcpCheck drive flushing from the caller's clock, and KcpFlush
 * sends nothing until KcpUpdate has run once.
 */
#include "net/modular/protocol/kcp_core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/allocator.h"

namespace shunt::protocol {
namespace {

// Defaults that KcpCreate writes into a new block; kWindowReceive is also the floor that
// KcpWndSize keeps under rcv_wnd.
constexpr std::uint32_t kInitialMtu = 1400;
constexpr std::uint32_t kInitialRto = 200;
constexpr std::uint32_t kInitialInterval = 100;
constexpr std::uint32_t kWindowSend = 32;
constexpr std::uint32_t kWindowReceive = 128;
constexpr std::uint32_t kMinSsthresh = 2;
// A segment whose transmission count reaches this marks the block dead in KcpFlush.
constexpr std::uint32_t kDeadLink = 20;
constexpr std::uint32_t kProbeInitialMs = 7000;
constexpr std::uint32_t kProbeLimitMs = 120000;
// KcpUpdate and KcpCheck treat a gap of this size or more between current and ts_flush, in either
// direction, as a clock jump and restart the schedule from current.
constexpr std::int32_t kClockJumpMs = 10000;
constexpr std::uint32_t kFirstAckBlock = 8;

// One allocation holds this header followed by len payload bytes, so a segment is freed with a
// single Release.
struct Segment {
  KcpListNode node;  // first, so a node pointer is a segment pointer
  std::uint32_t conv;
  std::uint32_t cmd;
  std::uint32_t frg;
  std::uint32_t wnd;
  std::uint32_t ts;
  std::uint32_t sn;
  std::uint32_t una;
  std::uint32_t len;
  std::uint32_t resendts;
  std::uint32_t rto;
  std::uint32_t fastack;
  std::uint32_t xmit;

  // The payload starts right after the struct, inside the block NewSegment sized as
  // sizeof(Segment) + length.
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};

// Written only by KcpSetAllocator (inside the one-time initialisation).
KcpAllocate g_allocate = nullptr;
KcpDeallocate g_release = nullptr;

// Goes through the installed allocator when one is set, otherwise the C heap; Release must pair
// with the same choice.
void* Allocate(std::size_t size) {
  return g_allocate != nullptr ? g_allocate(size) : std::malloc(size);
}
void Release(void* pointer) {
  if (g_release != nullptr) {
    g_release(pointer);
  } else {
    std::free(pointer);
  }
}

// a − b on the 32-bit circle: negative when a is before b.
inline std::int32_t Diff(std::uint32_t a, std::uint32_t b) {
  // Unsigned subtraction wraps, so order survives sequence wrap-around: Diff(1, 0xFFFFFFFF) is 2,
  // and Diff(0xFFFFFFFF, 1) is −2.
  return static_cast<std::int32_t>(a - b);
}

// --- lists -----------------------------------------------------------------

inline void ListInit(KcpListNode& head) { head.prev = head.next = &head; }
inline bool ListEmpty(const KcpListNode& head) { return head.next == &head; }
inline Segment* AsSegment(KcpListNode* node) { return reinterpret_cast<Segment*>(node); }
inline const Segment* AsSegment(const KcpListNode* node) {
  return reinterpret_cast<const Segment*>(node);
}
// Inserts node after position.
inline void ListInsertAfter(KcpListNode* position, KcpListNode* node) {
  // The lists are circular with the head as sentinel, so an empty list points to itself and
  // insertion needs no null checks.
  node->prev = position;
  node->next = position->next;
  position->next->prev = node;
  position->next = node;
}
inline void ListPushBack(KcpListNode& head, KcpListNode* node) {
  ListInsertAfter(head.prev, node);
}
// Clears the links so a stale node is not mistaken for a member.
inline void ListUnlink(KcpListNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}
void ListFreeAll(KcpListNode& head) {
  while (!ListEmpty(head)) {
    KcpListNode* node = head.next;
    ListUnlink(node);
    Release(node);
  }
}

// Zeroes only the header; the payload is left for the caller to fill.
Segment* NewSegment(std::uint32_t length) {
  void* block = Allocate(sizeof(Segment) + length);
  if (block == nullptr) return nullptr;
  auto* segment = static_cast<Segment*>(block);
  std::memset(segment, 0, sizeof(Segment));
  segment->len = length;
  return segment;
}

// --- wire ------------------------------------------------------------------

inline std::uint8_t* Put32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
  return p + 4;
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Writes the 24-byte wire header in this order: conv(4), cmd(1), frg(1), wnd(2), ts(4), sn(4),
// una(4), len(4), all little-endian. cmd and frg are truncated to one byte and wnd to two.
std::uint8_t* EncodeHeader(std::uint8_t* p, const Segment& s) {
  p = Put32(p, s.conv);
  *p++ = static_cast<std::uint8_t>(s.cmd);
  *p++ = static_cast<std::uint8_t>(s.frg);
  *p++ = static_cast<std::uint8_t>(s.wnd);
  *p++ = static_cast<std::uint8_t>(s.wnd >> 8);
  p = Put32(p, s.ts);
  p = Put32(p, s.sn);
  p = Put32(p, s.una);
  return Put32(p, s.len);
}

// Free receive-queue slots, as advertised.
inline std::uint32_t UnusedReceiveWindow(const KcpControlBlock& kcp) {
  // Saturates at zero, because KcpWndSize may shrink rcv_wnd below a queue already filled.
  return kcp.nrcv_que < kcp.rcv_wnd ? kcp.rcv_wnd - kcp.nrcv_que : 0;
}

// --- acknowledgement -------------------------------------------------------

// Counts the transmissions of an acknowledged segment and frees it.
void RetireSegment(KcpControlBlock& kcp, Segment* segment) {
  // Bucket i counts segments acknowledged after i + 1 transmissions, and the last bucket absorbs
  // the rest. With 4 buckets, xmit 6 lands in bucket 3. resend_bucket_count must be at least 1, or
  // last wraps.
  const std::uint32_t last = kcp.resend_bucket_count - 1u;
  const std::uint32_t bucket = segment->xmit == 0 ? 0 : std::min(segment->xmit - 1, last);
  ++kcp.resend_buckets[bucket];
  ListUnlink(&segment->node);
  Release(segment);
  --kcp.nsnd_buf;
}

void ShrinkBuffer(KcpControlBlock& kcp) {
  // snd_buf is kept in increasing sn order, so its head is the oldest unacknowledged segment; an
  // empty buffer means everything up to snd_nxt is acknowledged.
  kcp.snd_una = ListEmpty(kcp.snd_buf) ? kcp.snd_nxt : AsSegment(kcp.snd_buf.next)->sn;
}

void AcknowledgeBelow(KcpControlBlock& kcp, std::uint32_t una) {
  while (!ListEmpty(kcp.snd_buf)) {
    Segment* segment = AsSegment(kcp.snd_buf.next);
    // Stops at the first segment not below una. With una 10, segments 7, 8 and 9 are retired and
    // 10 stays.
    if (Diff(una, segment->sn) <= 0) break;
    RetireSegment(kcp, segment);
    if (kcp.transmission_hook != nullptr) kcp.transmission_hook(kcp.transmission_hook_context, true);
  }
}

void AcknowledgeOne(KcpControlBlock& kcp, std::uint32_t sn) {
  // Ignores an sn outside [snd_una, snd_nxt): it is either already retired or was never sent.
  if (Diff(sn, kcp.snd_una) < 0 || Diff(sn, kcp.snd_nxt) >= 0) return;
  for (KcpListNode* node = kcp.snd_buf.next; node != &kcp.snd_buf; node = node->next) {
    Segment* segment = AsSegment(node);
    if (segment->sn == sn) {
      RetireSegment(kcp, segment);
      break;
    }
    // The buffer is sorted, so once sn is below the current segment it cannot appear further on.
    if (Diff(sn, segment->sn) < 0) break;
  }
}

// Every unacknowledged segment sent before maxack gains one fast-ack vote. With maxack 10 and
// segments 7, 9, 10 and 12, segments 7 and 9 gain a vote, 10 is skipped and the walk stops at 12.
void CountFastAcks(KcpControlBlock& kcp, std::uint32_t maxack) {
  if (Diff(maxack, kcp.snd_una) < 0 || Diff(maxack, kcp.snd_nxt) >= 0) return;
  for (KcpListNode* node = kcp.snd_buf.next; node != &kcp.snd_buf; node = node->next) {
    Segment* segment = AsSegment(node);
    if (Diff(maxack, segment->sn) < 0) break;
    if (segment->sn != maxack) ++segment->fastack;
  }
}

void PushAck(KcpControlBlock& kcp, std::uint32_t sn, std::uint32_t ts) {
  if (kcp.ackcount >= kcp.ackblock) [[unlikely]] {
    // The list of (sn, ts) pairs grows 0 → 8 → 16 → 32 pairs. Allocation failure aborts the
    // process rather than drop an acknowledgement.
    const std::uint32_t grown = kcp.ackblock == 0 ? kFirstAckBlock : kcp.ackblock * 2;
    auto* list = static_cast<std::uint32_t*>(Allocate(std::size_t{grown} * 2 * sizeof(std::uint32_t)));
    if (list == nullptr) std::abort();
    if (kcp.acklist != nullptr) {
      std::memcpy(list, kcp.acklist, std::size_t{kcp.ackcount} * 2 * sizeof(std::uint32_t));
      Release(kcp.acklist);
    }
    kcp.acklist = list;
    kcp.ackblock = grown;
  }
  kcp.acklist[kcp.ackcount * 2] = sn;
  kcp.acklist[kcp.ackcount * 2 + 1] = ts;
  ++kcp.ackcount;
}

// --- receiving -------------------------------------------------------------

// Moves the in-order head of rcv_buf to rcv_queue while the queue has room.
void MoveReady(KcpControlBlock& kcp) {
  while (!ListEmpty(kcp.rcv_buf)) {
    Segment* segment = AsSegment(kcp.rcv_buf.next);
    // Stops at a gap in sn, or when rcv_queue already holds rcv_wnd segments; the rest waits in
    // rcv_buf until KcpRecv makes room.
    if (segment->sn != kcp.rcv_nxt || kcp.nrcv_que >= kcp.rcv_wnd) break;
    ListUnlink(&segment->node);
    --kcp.nrcv_buf;
    ListPushBack(kcp.rcv_queue, &segment->node);
    ++kcp.nrcv_que;
    ++kcp.rcv_nxt;
    // frg 0 marks the last fragment of a message, so complete_messages counts messages whose final
    // piece has reached the queue.
    if (segment->frg == 0) ++kcp.complete_messages;
  }
}

// Where a data segment of this sn goes in rcv_buf (the node to insert after),
// or null when rcv_buf already holds it.
KcpListNode* FindInsertPosition(KcpControlBlock& kcp, std::uint32_t sn) {
  // Walks backwards from the tail because data mostly arrives in order. With buffered sns 5, 7 and
  // 9 and sn 8, the walk passes 9, stops at 7 and returns 7. If every buffered sn is larger, it
  // returns the head.
  KcpListNode* node = kcp.rcv_buf.prev;
  for (; node != &kcp.rcv_buf; node = node->prev) {
    const Segment* segment = AsSegment(node);
    if (segment->sn == sn) return nullptr;
    if (Diff(sn, segment->sn) > 0) break;
  }
  return node;
}

enum class Stored { kYes, kDuplicate, kRefused };

// Stores a data segment inside the receive window (so rcv_buf never holds
// more than rcv_wnd segments). Refuses it (so that it is not acknowledged)
// only when memory runs out.
Stored StoreData(KcpControlBlock& kcp, std::uint32_t sn, const Segment& header,
                 const std::uint8_t* payload) {
  // A duplicate is still reported as not refused, so the caller acknowledges it again; the peer
  // may have missed the first acknowledgement.
  KcpListNode* position = FindInsertPosition(kcp, sn);
  if (position == nullptr) return Stored::kDuplicate;
  Segment* segment = NewSegment(header.len);
  if (segment == nullptr) return Stored::kRefused;
  segment->conv = header.conv;
  segment->cmd = header.cmd;
  segment->frg = header.frg;
  segment->wnd = header.wnd;
  segment->ts = header.ts;
  segment->sn = sn;
  segment->una = header.una;
  if (header.len != 0) std::memcpy(segment->data(), payload, header.len);
  ListInsertAfter(position, &segment->node);
  ++kcp.nrcv_buf;
  return Stored::kYes;
}

// --- flushing --------------------------------------------------------------

// The datagram being built, in the caller's storage when there is one.
class OutputBuffer {
 public:
  // Picks the output storage, or else the block's own buffer, at construction and again after
  // every Flush.
  explicit OutputBuffer(KcpControlBlock& kcp) : kcp_(kcp), start_(Start(kcp)), end_(start_) {}

  // Hands the datagram to output first when `bytes` more would exceed the MTU.
  std::uint8_t* Reserve(std::uint32_t bytes) {
    // Flushes first whenever the next piece would push the datagram past mtu. One header plus an
    // mss payload is exactly mtu, so a lone segment always fits.
    if (static_cast<std::size_t>(end_ - start_) + bytes > kcp_.mtu) Flush();
    return end_;
  }
  void Advance(std::uint8_t* end) { end_ = end; }
  void Flush() {
    // An empty datagram or a missing output callback is dropped silently, yet the buffer is still
    // reset.
    const auto length = static_cast<int>(end_ - start_);
    if (length > 0 && kcp_.output != nullptr) kcp_.output(start_, length, &kcp_, kcp_.user);
    // The output may have kept the storage and given fresh storage.
    start_ = end_ = Start(kcp_);
  }

 private:
  static std::uint8_t* Start(const KcpControlBlock& kcp) {
    return kcp.output_storage != nullptr ? kcp.output_storage : kcp.buffer;
  }

  KcpControlBlock& kcp_;
  std::uint8_t* start_;
  std::uint8_t* end_;
};

void ReportRetransmission(const KcpControlBlock& kcp) {
  if (kcp.transmission_hook != nullptr) kcp.transmission_hook(kcp.transmission_hook_context, false);
}

}  // namespace

void KcpSetAllocator(KcpAllocate allocate, KcpDeallocate release) {
  g_allocate = allocate;
  g_release = release;
}

void KcpInitAllocatorOnce() {
  static std::once_flag once;
  // call_once makes the allocator install race-free even when several threads create blocks at
  // once.
  std::call_once(once, [] { KcpSetAllocator(&HookedMalloc, &HookedFree); });
}

KcpControlBlock* KcpCreate(const KcpCreateParams& params) {
  // The memset leaves every unnamed field at zero, including cwnd, which KcpFlush raises to 1 at
  // its end.
  auto* kcp = static_cast<KcpControlBlock*>(Allocate(sizeof(KcpControlBlock)));
  if (kcp == nullptr) return nullptr;
  std::memset(kcp, 0, sizeof(KcpControlBlock));
  // Three MTUs of room, while OutputBuffer never fills more than one.
  kcp->buffer = static_cast<std::uint8_t*>(Allocate((kInitialMtu + kKcpHeaderSize) * 3));
  if (kcp->buffer == nullptr) {
    Release(kcp);
    return nullptr;
  }
  kcp->conv = params.conv;
  kcp->user = params.user;
  kcp->mtu = kInitialMtu;
  // With the default 1400-byte MTU, each segment carries at most 1376 payload bytes.
  kcp->mss = kInitialMtu - kKcpHeaderSize;
  kcp->ssthresh = kMinSsthresh;
  kcp->rto_estimator = params.rto_estimator;
  kcp->rto_estimator_context = params.rto_estimator_context;
  kcp->transmission_hook = params.transmission_hook;
  kcp->transmission_hook_context = params.transmission_hook_context;
  kcp->rx_rto = static_cast<std::int32_t>(kInitialRto);
  kcp->snd_wnd = kWindowSend;
  kcp->rcv_wnd = kWindowReceive;
  kcp->rmt_wnd = kWindowReceive;
  kcp->interval = kInitialInterval;
  kcp->ts_flush = kInitialInterval;
  kcp->dead_link = kDeadLink;
  ListInit(kcp->snd_queue);
  ListInit(kcp->rcv_queue);
  ListInit(kcp->snd_buf);
  ListInit(kcp->rcv_buf);
  kcp->resend_bucket_count = params.resend_bucket_count;
  kcp->resend_buckets = params.resend_buckets;
  return kcp;
}

// Frees the segments in all four lists, the acknowledgement list and the output buffer.
// resend_buckets and output_storage stay with the caller.
void KcpRelease(KcpControlBlock* kcp) {
  if (kcp == nullptr) return;
  ListFreeAll(kcp->snd_buf);
  ListFreeAll(kcp->rcv_buf);
  ListFreeAll(kcp->snd_queue);
  ListFreeAll(kcp->rcv_queue);
  Release(kcp->buffer);
  Release(kcp->acklist);
  Release(kcp);
}

void KcpSetOutput(KcpControlBlock* kcp, KcpOutput output) { kcp->output = output; }

void KcpSetOutputStorage(KcpControlBlock* kcp, std::uint8_t* storage) {
  kcp->output_storage = storage;
}

int KcpSetMtu(KcpControlBlock* kcp, int mtu) {
  if (mtu < 50) return -1;
  // Allocates the new buffer before releasing the old one, so on −2 the block keeps its previous
  // MTU and buffer. Segments already queued keep the size they were cut to.
  auto* buffer = static_cast<std::uint8_t*>(
      Allocate((static_cast<std::size_t>(mtu) + kKcpHeaderSize) * 3));
  if (buffer == nullptr) return -2;
  kcp->mtu = static_cast<std::uint32_t>(mtu);
  kcp->mss = kcp->mtu - kKcpHeaderSize;
  Release(kcp->buffer);
  kcp->buffer = buffer;
  return 0;
}

int KcpNoDelay(KcpControlBlock* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) kcp->nodelay = static_cast<std::uint32_t>(nodelay);
  // Clamps out-of-range values: 1 becomes 10 and 9000 becomes 5000.
  if (interval >= 0) kcp->interval = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

int KcpWndSize(KcpControlBlock* kcp, int sndwnd, int rcvwnd) {
  if (kcp == nullptr) return 0;
  if (sndwnd > 0) kcp->snd_wnd = static_cast<std::uint32_t>(sndwnd);
  // A request below 128, such as 64, still yields 128.
  if (rcvwnd > 0) kcp->rcv_wnd = std::max(static_cast<std::uint32_t>(rcvwnd), kWindowReceive);
  return 0;
}

int KcpSend(KcpControlBlock* kcp, const std::uint8_t* data, int len) {
  if (len < 0) return -1;
  const auto length = static_cast<std::uint32_t>(len);
  // Rounds up, and a zero-length message still takes one segment. With mss 1376 and len 3000,
  // count is 3, with sizes 1376, 1376 and 248.
  const std::uint32_t count = length <= kcp->mss ? 1 : (length + kcp->mss - 1) / kcp->mss;
  // The largest message is therefore 127 × mss bytes.
  if (count >= kKcpMaxFragments) return -2;
  std::uint32_t remaining = length;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = std::min(remaining, kcp->mss);
    Segment* segment = NewSegment(size);
    if (segment == nullptr) return -2;
    if (size != 0) {
      if (data != nullptr) {
        std::memcpy(segment->data(), data, size);
        data += size;
      } else {
        std::memset(segment->data(), 0, size);
      }
    }
    // Fragments count down, 2, 1, 0 for three segments, so the receiver knows a message is
    // complete when it reaches frg 0.
    segment->frg = count - i - 1;
    ListPushBack(kcp->snd_queue, &segment->node);
    ++kcp->nsnd_que;
    remaining -= size;
  }
  return 0;
}

int KcpPeekSize(const KcpControlBlock* kcp) {
  if (ListEmpty(kcp->rcv_queue)) return -1;
  const Segment* first = AsSegment(kcp->rcv_queue.next);
  if (first->frg == 0) return static_cast<int>(first->len);
  // The first segment's frg says how many more segments follow. The message is complete only when
  // all frg + 1 are queued, since MoveReady queues them in order.
  if (kcp->nrcv_que < first->frg + 1) return -1;
  std::uint32_t length = 0;
  for (const KcpListNode* node = kcp->rcv_queue.next; node != &kcp->rcv_queue; node = node->next) {
    const Segment* segment = AsSegment(node);
    length += segment->len;
    if (segment->frg == 0) break;
  }
  return static_cast<int>(length);
}

int KcpPeekSegmentCount(const KcpControlBlock* kcp) {
  if (ListEmpty(kcp->rcv_queue)) return -1;
  const Segment* first = AsSegment(kcp->rcv_queue.next);
  if (kcp->nrcv_que < first->frg + 1) return -1;
  return static_cast<int>(first->frg + 1);
}

std::uint32_t KcpCompleteMessageCount(const KcpControlBlock* kcp) { return kcp->complete_messages; }

int KcpRecv(KcpControlBlock* kcp, std::uint8_t* buffer, int len) {
  if (ListEmpty(kcp->rcv_queue)) return -1;
  const bool peek = len < 0;
  // Widened to 64 bits so that negating INT_MIN cannot overflow.
  const std::int64_t capacity = peek ? -static_cast<std::int64_t>(len) : len;
  const int size = KcpPeekSize(kcp);
  if (size < 0) return -2;
  if (size > capacity) return -3;
  // Records whether the queue was full before this read, that is, whether the advertised window
  // was zero.
  const bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

  std::uint32_t copied = 0;
  for (KcpListNode* node = kcp->rcv_queue.next; node != &kcp->rcv_queue;) {
    Segment* segment = AsSegment(node);
    node = node->next;
    if (buffer != nullptr && segment->len != 0) {
      std::memcpy(buffer, segment->data(), segment->len);
      buffer += segment->len;
    }
    copied += segment->len;
    const std::uint32_t fragment = segment->frg;
    if (!peek) {
      ListUnlink(&segment->node);
      Release(segment);
      --kcp->nrcv_que;
      if (fragment == 0) --kcp->complete_messages;
    }
    if (fragment == 0) break;
  }

  MoveReady(*kcp);
  // A receiver whose window reopens tells the peer at the next flush, instead of waiting for the
  // peer's probe.
  if (recover && kcp->nrcv_que < kcp->rcv_wnd) kcp->probe |= kKcpProbeTell;
  return static_cast<int>(copied);
}

int KcpInput(KcpControlBlock* kcp, const std::uint8_t* data, long size) {
  if (data == nullptr || size < static_cast<long>(kKcpHeaderSize)) return -1;
  const std::uint32_t prev_una = kcp->snd_una;
  bool acked = false;
  std::uint32_t maxack = 0;

  // One datagram may carry several segments back to back; each iteration consumes one header and
  // its payload.
  while (size >= static_cast<long>(kKcpHeaderSize)) {
    Segment header{};
    header.conv = Get32(data);
    if (header.conv != kcp->conv) return -1;
    header.cmd = data[4];
    header.frg = data[5];
    header.wnd = static_cast<std::uint32_t>(data[6]) | static_cast<std::uint32_t>(data[7]) << 8;
    header.ts = Get32(data + 8);
    header.sn = Get32(data + 12);
    header.una = Get32(data + 16);
    header.len = Get32(data + 20);
    data += kKcpHeaderSize;
    size -= kKcpHeaderSize;
    // Treating len as signed rejects values of 2^31 or more before they can be compared with size.
    if (static_cast<std::int32_t>(header.len) < 0 || size < static_cast<long>(header.len)) return -2;
    if (header.cmd < kKcpCommandPush || header.cmd > kKcpCommandWindowTell) return -3;

    // Every segment, whatever its command, carries the peer's free receive window and its
    // cumulative una.
    kcp->rmt_wnd = header.wnd;
    AcknowledgeBelow(*kcp, header.una);
    ShrinkBuffer(*kcp);

    switch (header.cmd) {
      case kKcpCommandAck: {
        // ts is the sender's send time echoed back, so current − ts is the round trip. A negative
        // value, from a clock jump, is not given to the estimator.
        const auto rtt = Diff(kcp->current, header.ts);
        if (rtt >= 0 && kcp->rto_estimator != nullptr) {
          kcp->rx_rto = kcp->rto_estimator(kcp->rto_estimator_context, rtt);
        }
        AcknowledgeOne(*kcp, header.sn);
        ShrinkBuffer(*kcp);
        // Tracks the largest sn acknowledged in this datagram, for the fast-ack count after the
        // loop.
        if (!acked || Diff(header.sn, maxack) > 0) maxack = header.sn;
        acked = true;
        if (kcp->transmission_hook != nullptr) {
          kcp->transmission_hook(kcp->transmission_hook_context, true);
        }
        break;
      }
      case kKcpCommandPush:
        // Data at or beyond rcv_nxt + rcv_wnd is dropped unacknowledged, which bounds rcv_buf to
        // rcv_wnd segments.
        if (Diff(header.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
          bool acknowledge = true;
          // Data below rcv_nxt was already delivered; it is acknowledged again but not stored.
          if (Diff(header.sn, kcp->rcv_nxt) >= 0) {
            acknowledge = StoreData(*kcp, header.sn, header, data) != Stored::kRefused;
          }
          if (acknowledge) PushAck(*kcp, header.sn, header.ts);
          MoveReady(*kcp);
        }
        break;
      case kKcpCommandWindowAsk:
        kcp->probe |= kKcpProbeTell;
        break;
      default:  // window tell: the window was taken above
        break;
    }
    data += header.len;
    size -= static_cast<long>(header.len);
  }

  if (acked) CountFastAcks(*kcp, maxack);

  // The window grows only when this datagram moved snd_una forward and the peer's window still has
  // room.
  if (Diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
    const std::uint32_t mss = kcp->mss;
    // Slow start adds one segment per advancing datagram. Past ssthresh, incr grows by about
    // mss²/incr + mss/16 bytes. With mss 1376 and incr 2752, incr grows by 688 + 86 to 3526, which
    // stays below 3 × 1376, so cwnd stays at 2.
    if (kcp->cwnd < kcp->ssthresh) {
      ++kcp->cwnd;
      kcp->incr += mss;
    } else {
      kcp->incr = std::max(kcp->incr, mss);
      kcp->incr += (mss * mss) / kcp->incr + mss / 16;
      if ((kcp->cwnd + 1) * mss <= kcp->incr) ++kcp->cwnd;
    }
    // Never lets cwnd exceed what the peer can hold, and keeps incr consistent with the clamped
    // value.
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
  return 0;
}

void KcpFlush(KcpControlBlock* kcp) {
  // Sends nothing until KcpUpdate has run once.
  if (kcp->updated == 0) return;
  const std::uint32_t current = kcp->current;
  const std::uint32_t wnd = UnusedReceiveWindow(*kcp);
  OutputBuffer out(*kcp);

  // Acknowledgements.
  Segment control{};
  control.conv = kcp->conv;
  control.wnd = wnd;
  control.una = kcp->rcv_nxt;
  control.cmd = kKcpCommandAck;
  // Each acknowledgement header shares the same wnd and una; only sn and ts differ. ackcount is
  // reset, but the list's memory is kept.
  for (std::uint32_t i = 0; i < kcp->ackcount; ++i) {
    control.sn = kcp->acklist[i * 2];
    control.ts = kcp->acklist[i * 2 + 1];
    out.Advance(EncodeHeader(out.Reserve(kKcpHeaderSize), control));
  }
  kcp->ackcount = 0;

  // Window probing.
  if (kcp->rmt_wnd == 0) {
    // While the peer's window is zero, probes back off. The first wait is 7000 ms, then each due
    // probe grows it by half, to 10500 and then 15750 ms, capped at 120000 ms. A nonzero window
    // resets the schedule.
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = kProbeInitialMs;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (Diff(current, kcp->ts_probe) >= 0) {
      kcp->probe_wait = std::max(kcp->probe_wait, kProbeInitialMs);
      kcp->probe_wait += kcp->probe_wait / 2;
      kcp->probe_wait = std::min(kcp->probe_wait, kProbeLimitMs);
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= kKcpProbeAsk;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  if ((kcp->probe & kKcpProbeAsk) != 0) {
    control.cmd = kKcpCommandWindowAsk;
    out.Advance(EncodeHeader(out.Reserve(kKcpHeaderSize), control));
  }
  if ((kcp->probe & kKcpProbeTell) != 0) {
    control.cmd = kKcpCommandWindowTell;
    out.Advance(EncodeHeader(out.Reserve(kKcpHeaderSize), control));
  }
  kcp->probe = 0;

  // Move what the window allows from the send queue to the send buffer.
  std::uint32_t window = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  if (kcp->nocwnd == 0) window = std::min(kcp->cwnd, window);
  // Keeps at most window segments in flight. With snd_una 10 and window 4, sn 10 to 13 may be
  // outstanding.
  while (Diff(kcp->snd_nxt, kcp->snd_una + window) < 0 && !ListEmpty(kcp->snd_queue)) {
    Segment* segment = AsSegment(kcp->snd_queue.next);
    ListUnlink(&segment->node);
    ListPushBack(kcp->snd_buf, &segment->node);
    --kcp->nsnd_que;
    ++kcp->nsnd_buf;
    segment->conv = kcp->conv;
    segment->cmd = kKcpCommandPush;
    segment->wnd = wnd;
    segment->ts = current;
    segment->sn = kcp->snd_nxt++;
    segment->una = kcp->rcv_nxt;
    segment->resendts = current;
    // rx_rto comes from the caller's estimator and is trusted to be non-negative when it is cast.
    segment->rto = static_cast<std::uint32_t>(kcp->rx_rto);
    segment->fastack = 0;
    segment->xmit = 0;
  }

  // Send what is new, due or fast-acknowledged.
  const std::uint32_t resent =
      kcp->fastresend > 0 ? static_cast<std::uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
  // fastresend 0 sets the threshold so high that no segment is fast-retransmitted. Without
  // nodelay, a first send waits an extra rx_rto / 8; for rx_rto 200, it resends at current + 225.
  const std::uint32_t rtomin =
      kcp->nodelay == 0 ? static_cast<std::uint32_t>(kcp->rx_rto >> 3) : 0;
  bool lost = false;
  std::uint32_t fast_retransmissions = 0;
  for (KcpListNode* node = kcp->snd_buf.next; node != &kcp->snd_buf; node = node->next) {
    Segment* segment = AsSegment(node);
    // First transmission.
    if (segment->xmit == 0) {
      segment->xmit = 1;
      segment->rto = static_cast<std::uint32_t>(kcp->rx_rto);
      segment->resendts = current + segment->rto + rtomin;
    } else if (Diff(current, segment->resendts) >= 0) {
      ++segment->xmit;
      ++kcp->xmit;
      segment->rto += static_cast<std::uint32_t>(kcp->nodelay != 0 ? kcp->rx_rto / 2 : kcp->rx_rto);
      segment->resendts = current + segment->rto;
      lost = true;
      ReportRetransmission(*kcp);
    } else if (segment->fastack >= resent) {
      ++segment->xmit;
      segment->fastack = 0;
      segment->resendts = current + segment->rto;
      ++fast_retransmissions;
      ReportRetransmission(*kcp);
    } else {
      continue;
    }
    segment->ts = current;
    segment->wnd = wnd;
    segment->una = kcp->rcv_nxt;
    std::uint8_t* p = out.Reserve(kKcpHeaderSize + segment->len);
    p = EncodeHeader(p, *segment);
    if (segment->len != 0) {
      std::memcpy(p, segment->data(), segment->len);
      p += segment->len;
    }
    out.Advance(p);
    // Only marks the state; the caller decides what a dead block means.
    if (segment->xmit >= kcp->dead_link) kcp->state = kKcpDeadState;
  }
  out.Flush();

  // Fast retransmission halves ssthresh to half the segments in flight, with a minimum of 2, and
  // keeps cwnd above it by the fast-resend threshold.
  if (fast_retransmissions != 0) {
    kcp->ssthresh = std::max((kcp->snd_nxt - kcp->snd_una) / 2, kMinSsthresh);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // A timeout runs after the fast-retransmit branch, so when both happen, the timeout's reset to
  // cwnd 1 wins.
  if (lost) {
    kcp->ssthresh = std::max(window / 2, kMinSsthresh);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  // Also lifts the zero cwnd of a fresh block to 1.
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void KcpUpdate(KcpControlBlock* kcp, std::uint32_t current) {
  kcp->current = current;
  // The first call anchors the flush schedule at the caller's clock.
  if (kcp->updated == 0) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  std::int32_t slap = Diff(current, kcp->ts_flush);
  if (slap >= kClockJumpMs || slap < -kClockJumpMs) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    // Advances by one interval. If the call is late by more than an interval, the schedule
    // restarts from now instead of firing several flushes. With interval 100 and ts_flush 1000,
    // current 1050 moves it to 1100, while current 1250 moves it to 1350.
    kcp->ts_flush += kcp->interval;
    if (Diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    KcpFlush(kcp);
  }
}

std::uint32_t KcpCheck(KcpControlBlock* kcp, std::uint32_t current) {
  if (kcp->updated == 0) return current;
  std::uint32_t flush_at = kcp->ts_flush;
  const std::int32_t since = Diff(current, flush_at);
  if (since >= kClockJumpMs || since < -kClockJumpMs) flush_at = current;
  // Returns now when a flush is already due, the clock jumped, or KcpUpdate has never run.
  if (Diff(current, flush_at) >= 0) return current;

  std::int32_t until_packet = 0x7FFFFFFF;
  // Any segment already due for resend makes the answer now. Otherwise the answer is the nearest
  // of the next resend, the next flush and one interval: resend in 30, flush in 80 and interval
  // 100 give 30.
  for (const KcpListNode* node = kcp->snd_buf.next; node != &kcp->snd_buf; node = node->next) {
    const std::int32_t d = Diff(AsSegment(node)->resendts, current);
    if (d <= 0) {
      kcp->ts_flush = current;
      return current;
    }
    until_packet = std::min(until_packet, d);
  }
  std::uint32_t minimal =
      static_cast<std::uint32_t>(std::min(until_packet, Diff(flush_at, current)));
  minimal = std::min(minimal, kcp->interval);
  kcp->ts_flush = current + minimal;
  return kcp->ts_flush;
}

int KcpWaitSnd(const KcpControlBlock* kcp) {
  // Counts segments in flight plus segments still queued, not bytes.
  return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que);
}

std::uint64_t KcpSendBufferBytes(const KcpControlBlock* kcp) {
  std::uint64_t bytes = 0;
  for (const KcpListNode* node = kcp->snd_buf.next; node != &kcp->snd_buf; node = node->next) {
    bytes += reinterpret_cast<const Segment*>(node)->len;
  }
  return bytes;
}

// Reads the first four bytes as little-endian conv; the caller must supply at least four bytes.
std::uint32_t KcpReadConv(const std::uint8_t* data) { return Get32(data); }

}  // namespace shunt::protocol
