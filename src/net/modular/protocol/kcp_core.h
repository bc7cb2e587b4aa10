#pragma once
// The KCP core: an automatic-repeat-request engine that turns an unreliable
// datagram path into one reliable, ordered message stream per conversation
// (24-byte little-endian segment headers; data, acknowledgement, window ask
// and window tell; selective and cumulative acknowledgement, fast
// retransmission and a slow-start congestion window).
//
// Unlike a plain engine it keeps no round-trip estimate of its own (each
// acknowledgement hands the measured round-trip time to the caller's RTO
// estimator, whose answer becomes rx_rto), reports acknowledgements and
// retransmissions to a transmission hook, counts every acknowledged segment's
// transmissions into caller-owned counters, and keeps complete_messages, the
// number of whole messages waiting in the receive queue.
//
// A plain C-style engine: one control block per conversation, free functions
// over it, no I/O, no clock, no threads and no locks. Time is the caller's
// 32-bit millisecond clock handed to KcpUpdate / KcpCheck (or written to
// `current`). A block and everything it owns (segments, acknowledgement list,
// output buffer) belong to the caller from KcpCreate to KcpRelease; all calls
// on one block come from one thread at a time. Memory comes from the
// process-wide allocator pair (KcpSetAllocator / KcpInitAllocatorOnce).
//
// Calling order: KcpCreate, KcpSetOutput, optionally KcpSetMtu, KcpNoDelay and
// KcpWndSize, then KcpUpdate once, then any mix of send, input, receive,
// update and flush, finally KcpRelease. The MTU is set before anything is
// sent.

#include <cstddef>
#include <cstdint>

namespace shunt::protocol {

struct KcpControlBlock;

// Returns the retransmission timeout in ms for a measured round-trip time.
using KcpRtoEstimator = std::int32_t (*)(void* context, std::int32_t round_trip_ms);
// true for an acknowledgement, false for a retransmission.
using KcpTransmissionHook = void (*)(void* context, bool acknowledged);
// Sends one datagram; the result is ignored.
using KcpOutput = int (*)(const std::uint8_t* bytes, int length, KcpControlBlock* block,
                          void* user);
using KcpAllocate = void* (*)(std::size_t size);
using KcpDeallocate = void (*)(void* pointer);

inline constexpr std::uint32_t kKcpHeaderSize = 24;
inline constexpr std::uint32_t kKcpCommandPush = 81;
inline constexpr std::uint32_t kKcpCommandAck = 82;
inline constexpr std::uint32_t kKcpCommandWindowAsk = 83;
inline constexpr std::uint32_t kKcpCommandWindowTell = 84;
inline constexpr std::uint32_t kKcpProbeAsk = 1;
inline constexpr std::uint32_t kKcpProbeTell = 2;
inline constexpr std::uint32_t kKcpDeadState = 0xFFFFFFFFu;
// A message may span at most this many segments less one.
inline constexpr std::uint32_t kKcpMaxFragments = 128;

struct KcpCreateParams {
  std::uint32_t conv;
  void* user;
  std::uint8_t resend_bucket_count;  // at least 1
  std::uint32_t* resend_buckets;     // caller-owned, resend_bucket_count counters
  KcpRtoEstimator rto_estimator;
  void* rto_estimator_context;
  KcpTransmissionHook transmission_hook;  // may be null
  void* transmission_hook_context;
};

// Links of the circular segment lists; the control block holds the heads.
struct KcpListNode {
  KcpListNode* prev;
  KcpListNode* next;
};

// Plain record; callers may read and write the fields (times are the caller's
// milliseconds).
struct KcpControlBlock {
  std::uint32_t conv;
  std::uint32_t mtu;
  std::uint32_t mss;
  std::uint32_t state;
  std::uint32_t snd_una;
  std::uint32_t snd_nxt;
  std::uint32_t rcv_nxt;
  std::uint32_t ssthresh;
  KcpRtoEstimator rto_estimator;
  void* rto_estimator_context;
  KcpTransmissionHook transmission_hook;
  void* transmission_hook_context;
  std::int32_t rx_rto;
  std::uint32_t snd_wnd;
  std::uint32_t rcv_wnd;
  std::uint32_t rmt_wnd;
  std::uint32_t cwnd;
  std::uint32_t probe;
  std::uint32_t current;
  std::uint32_t interval;
  std::uint32_t ts_flush;
  std::uint32_t xmit;
  std::uint32_t nrcv_buf;
  std::uint32_t nsnd_buf;
  std::uint32_t nrcv_que;
  std::uint32_t nsnd_que;
  std::uint32_t complete_messages;
  std::uint32_t nodelay;
  std::uint32_t updated;
  std::uint32_t ts_probe;
  std::uint32_t probe_wait;
  std::uint32_t dead_link;
  std::uint32_t incr;
  KcpListNode snd_queue;
  KcpListNode rcv_queue;
  KcpListNode snd_buf;
  KcpListNode rcv_buf;
  std::uint32_t* acklist;  // (sn, ts) pairs
  std::uint32_t ackcount;
  std::uint32_t ackblock;
  void* user;
  std::uint8_t* buffer;  // (mtu + 24) × 3 bytes
  std::uint8_t* output_storage;  // caller storage for datagrams, or null (KcpSetOutputStorage)
  std::int32_t fastresend;
  std::int32_t nocwnd;
  std::uint8_t resend_bucket_count;
  std::uint32_t* resend_buckets;
  KcpOutput output;
};

// Installs HookedMalloc / HookedFree once per process (thread-safe); every
// creator of control blocks calls it before its first KcpCreate.
void KcpInitAllocatorOnce();
// Sets the process-wide allocator pair; null pointers mean the process heap.
void KcpSetAllocator(KcpAllocate allocate, KcpDeallocate release);

// Null when the block or its output buffer cannot be allocated.
KcpControlBlock* KcpCreate(const KcpCreateParams& params);
// Frees the block and everything it owns; null is ignored.
void KcpRelease(KcpControlBlock* block);
void KcpSetOutput(KcpControlBlock* block, KcpOutput output);
// Makes KcpFlush build each datagram in caller storage of at least mtu bytes
// (null: in the block's own buffer again), so that the output can keep the
// bytes it is handed without a copy: it then calls this again with fresh
// storage before it returns. The storage stays the caller's. Set the MTU first.
void KcpSetOutputStorage(KcpControlBlock* block, std::uint8_t* storage);
// −1 when mtu < 50, −2 when the new buffer cannot be allocated, else 0.
int KcpSetMtu(KcpControlBlock* block, int mtu);
// Each argument applies only when ≥ 0; interval is clamped to 10..5000.
int KcpNoDelay(KcpControlBlock* block, int nodelay, int interval, int resend, int nc);
// Values ≤ 0 leave a window unchanged; the receive window is at least 128.
int KcpWndSize(KcpControlBlock* block, int sndwnd, int rcvwnd);

// Queues one message: 0, −1 for len < 0, −2 when it needs 128 or more
// segments or a segment cannot be allocated (segments already queued stay).
// A null data queues a message of len zero bytes.
int KcpSend(KcpControlBlock* block, const std::uint8_t* data, int len);
// Takes the next complete message into buffer (null discards it); a negative
// len peeks with capacity |len|. Returns its size, −1 for an empty queue, −2
// when the first message is incomplete, −3 when it is larger than |len|.
int KcpRecv(KcpControlBlock* block, std::uint8_t* buffer, int len);
int KcpPeekSize(const KcpControlBlock* block);
int KcpPeekSegmentCount(const KcpControlBlock* block);
std::uint32_t KcpCompleteMessageCount(const KcpControlBlock* block);

// Processes a datagram of segments: 0; −1 for null data, size < 24 or a
// foreign conv; −2 for a length beyond the datagram; −3 for an unknown
// command. Segments before the failing one stay processed.
int KcpInput(KcpControlBlock* block, const std::uint8_t* data, long size);

void KcpUpdate(KcpControlBlock* block, std::uint32_t current);
// The time at which KcpUpdate should next be called (sets ts_flush to it).
std::uint32_t KcpCheck(KcpControlBlock* block, std::uint32_t current);
void KcpFlush(KcpControlBlock* block);
int KcpWaitSnd(const KcpControlBlock* block);
// Payload bytes of the segments sent and not yet acknowledged (walks snd_buf).
std::uint64_t KcpSendBufferBytes(const KcpControlBlock* block);
std::uint32_t KcpReadConv(const std::uint8_t* data);

}  // namespace shunt::protocol
