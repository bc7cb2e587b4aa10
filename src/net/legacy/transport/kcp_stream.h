#pragma once
// One KCP stream of a legacy KCP connection: a KCP control block whose
// conversation id is the stream's index. Stream 0 carries the two-byte
// control messages, streams 1 to the multiplex level the caller's messages.

#include <cstdint>
#include <memory>

#include "foundation/allocator.h"
#include "net/modular/protocol/kcp_core.h"

namespace shunt::transport {

struct KcpBlockDeleter {
  void operator()(protocol::KcpControlBlock* block) const { protocol::KcpRelease(block); }
};
using KcpBlockPtr = std::unique_ptr<protocol::KcpControlBlock, KcpBlockDeleter>;

struct KcpStream {
  KcpBlockPtr block;
  std::uint32_t id = 0;            // also the conversation id
  std::uint64_t mtu = 0;           // handed to the block
  std::uint32_t next_update = 0;   // steady-clock ms, wrapping

  // The segment payload size: what one KCP segment carries.
  std::uint64_t mss() const { return mtu - protocol::kKcpHeaderSize; }
};

// "KCP control stream" for stream 0, "KCP stream <id - 1>" for a data stream.
usl::string KcpStreamName(std::uint32_t id);

}  // namespace shunt::transport
