#pragma once
// The runtime end to end: a worker-side runtime (Create) connects to a
// server-side runtime on loopback, directly or through a lossy UDP relay, and
// both carry messages both ways until the worker's connection is destroyed.
// Test-only.

#include <cstdint>

namespace runtime_test {

struct EndToEndCase {
  const char* name;
  bool tcp;
  bool secure;
  std::uint32_t level = 1;
  std::uint32_t flush_delay_ms = 0;
  bool shove = false;  // datagrams: Shove in place of KCP
  bool compression_and_fec = false;
  // The KCP version the worker announces; the server answers with it.
  std::uint8_t kcp_version = 2;
};

// A run through the lossy relay: its seed, and what the relay saw.
struct LossyLink {
  std::uint64_t seed = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

inline const EndToEndCase kEndToEndCases[] = {
    {"TCP shards, insecure, level 1, no flush delay", true, false, 1, 0},
    {"TCP shards, TLS, level 4, flush delay 5", true, true, 4, 5},
    {"TCP shards, insecure, level 4, flush delay 5", true, false, 4, 5},
    {"TCP shards, TLS, level 1, no flush delay", true, true, 1, 0},
    {"datagram sessions, KCP, insecure", false, false},
    {"datagram sessions, KCP, DTLS", false, true},
    {"datagram sessions, Shove, insecure", false, false, 1, 0, true},
    {"datagram sessions, KCP, insecure, compression and FEC", false, false, 1, 0, false, true},
    {"datagram sessions, KCP, DTLS, compression and FEC", false, true, 1, 0, false, true},
    {"datagram sessions, Shove, insecure, compression and FEC", false, false, 1, 0, true, true},
    {"datagram sessions, KCP version 0, insecure", false, false, 1, 0, false, false, 0},
    {"datagram sessions, KCP version 0, insecure, compression and FEC", false, false, 1, 0, false,
     true, 0},
    {"datagram sessions, KCP version 1, DTLS", false, true, 1, 0, false, false, 1},
    {"datagram sessions, KCP version 1, DTLS, compression and FEC", false, true, 1, 0, false, true,
     1},
};

// One case end to end, then what must hold once both runtimes are gone: no
// thread of theirs is left, every block the library allocated was returned,
// and the worker's replay file is complete. Given a lossy link, datagrams go
// through a lossy relay between the two runtimes.
void RunEndToEndAndCheckCleanUp(const EndToEndCase& c, LossyLink* lossy);

}  // namespace runtime_test
