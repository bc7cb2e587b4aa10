// The count-byte framing of large KCP payloads: chunk boundaries at the
// chunk size, the 256-chunk limit, empty payloads, reassembly through one
// defragmenter and its size limit with the framing allowance.

#include "net/modular/protocol/kcp_fragmentation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

using shunt::ErrorCode;
using shunt::protocol::KcpBuffer;
using shunt::protocol::KcpFragmentation;
using shunt::protocol::MessageDefragmenter;
using shunt::protocol::MessageFragmenter;
using protocol_test::ErrorText;
using protocol_test::RandomBytes;
using protocol_test::Text;

// Tests count-byte framing. MessageFragmenter puts one byte holding the chunk count less one
// before the payload and cuts the result into chunks of the chunk size. MessageDefragmenter reads
// that byte from the first chunk and joins chunks until the payload is whole, refusing payloads
// over its limit plus allowance. KcpFragmentation keeps one such reassembly per stream. Buffer
// copies a string's bytes into a KcpBuffer.
KcpBuffer Buffer(const std::string& bytes) { return KcpBuffer(bytes.begin(), bytes.end()); }

TEST(MessageFragmenter, CutsAtTheChunkSizeWithALeadingCountByte) {
  constexpr std::uint64_t c = 10;
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> chunk_sizes;
  };
  // With chunk size 10 the count byte takes one slot. 9 bytes fit one chunk, 10 need two (10 + 1),
  // and 2559 fill exactly 256 chunks, the most a count byte of 255 can announce.
  const Case cases[] = {
      {0, {1}},
      {c - 1, {c}},
      {c, {c, 1}},
      {2 * c - 1, {c, c}},
      {256 * c - 1, std::vector<std::size_t>(256, c)},
  };
  for (const Case& test : cases) {
    const std::string payload = RandomBytes(test.payload, 7);
    auto chunks = MessageFragmenter::Fragment(Buffer(payload), c);
    ASSERT_TRUE(chunks) << test.payload;
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const KcpBuffer& chunk : chunks.Value()) {
      sizes.push_back(chunk.size());
      joined += Text(chunk);
    }
    EXPECT_EQ(sizes, test.chunk_sizes) << test.payload;
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(joined[0])), sizes.size() - 1);
    EXPECT_EQ(joined.substr(1), payload);
  }
  // 2560 bytes plus the count byte need 257 chunks, one past the limit.
  auto too_large = MessageFragmenter::Fragment(Buffer(std::string(256 * c, 'x')), c);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(ErrorText(too_large), "outgoing message too large");
}

TEST(MessageFragmenter, OneChunkPayloadKeepsItsStorage) {
  KcpBuffer payload = KcpBuffer::with_capacity(64, 16);
  payload.append(protocol_test::Bytes("abc"));
  const unsigned char* storage = payload.data();
  auto chunks = MessageFragmenter::Fragment(std::move(payload), 100);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks.Value().size(), 1u);
  // The count byte goes into the byte just before the payload in the payload's own storage, so the
  // single chunk starts one byte earlier in the same memory.
  EXPECT_EQ(chunks.Value()[0].data() + 1, storage);
  EXPECT_EQ(Text(chunks.Value()[0]), std::string("\0abc", 4));
}

TEST(MessageDefragmenter, ReassemblesEveryFragmentedPayloadInTurn) {
  MessageDefragmenter defragmenter(1 << 20);
  for (std::size_t size : {0, 1, 6, 7, 8, 50, 700}) {
    const std::string payload = RandomBytes(size, static_cast<unsigned>(size));
    auto chunks = MessageFragmenter::Fragment(Buffer(payload), 7);
    ASSERT_TRUE(chunks);
    for (std::size_t i = 0; i < chunks.Value().size(); ++i) {
      auto added = defragmenter.Add(std::move(chunks.Value()[i]));
      ASSERT_TRUE(added);
      // An empty KCP message between chunks is ignored.
      ASSERT_FALSE(defragmenter.Add(KcpBuffer()).Value());
      const bool last = i + 1 == chunks.Value().size();
      // Add yields the payload only with the last chunk; every earlier chunk gives an empty
      // optional.
      ASSERT_EQ(added.Value().has_value(), last) << size;
      if (last) {
        EXPECT_EQ(Text(*added.Value()), payload);
      }
    }
  }
}

TEST(MessageDefragmenter, RefusesAPayloadAboveTheLimitAndNamesItsSize) {
  struct Case {
    std::uint64_t allowance;
    std::size_t payload;
    const char* error;  // null: accepted
  };
  // With a 1000-byte limit, the allowance lets the payload exceed it by that many bytes. 1005
  // passes with 5 and 1006 fails, yet the error still names the limit of 1000.
  const Case cases[] = {
      {0, 1000, nullptr},
      {0, 1001, "defragmented message of size 1001B exceeds maximum message size of 1000B"},
      {5, 1005, nullptr},
      {5, 1006, "defragmented message of size 1006B exceeds maximum message size of 1000B"},
  };
  for (const Case& test : cases) {
    MessageDefragmenter defragmenter(1000, test.allowance);
    auto chunks = MessageFragmenter::Fragment(Buffer(std::string(test.payload, 'p')), 300);
    ASSERT_TRUE(chunks);
    Result<std::optional<KcpBuffer>> added;
    for (KcpBuffer& chunk : chunks.Value()) {
      added = defragmenter.Add(std::move(chunk));
      // Stops at the first refused chunk, so added holds its error.
      if (!added) break;
    }
    if (test.error) {
      EXPECT_EQ(ErrorText(added), test.error);
    } else {
      ASSERT_TRUE(added && added.Value());
      EXPECT_EQ(added.Value()->size(), test.payload);
    }
  }
}

TEST(KcpFragmentation, KeepsOneReassemblyPerStream) {
  KcpFragmentation fragmentation(4, 1000, 0, 2);
  auto a = fragmentation.Fragment(Buffer("aaaaaa"), 0);
  auto b = fragmentation.Fragment(Buffer("bbbbbbbb"), 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b.Value().stream, 1u);
  // Interleaved chunks of two streams arrive whole on each.
  std::vector<std::string> done;
  // Three rounds cover the chunks of the longer payload; a stream whose chunks have run out is
  // skipped.
  for (std::size_t i = 0; i < 3; ++i) {
    for (auto* f : {&a.Value(), &b.Value()}) {
      if (i >= f->chunks.size()) continue;
      auto added = fragmentation.Add(std::move(f->chunks[i]), f->stream);
      ASSERT_TRUE(added);
      if (added.Value()) done.push_back(Text(*added.Value()));
    }
  }
  EXPECT_EQ(done, (std::vector<std::string>{"aaaaaa", "bbbbbbbb"}));
}

}  // namespace
