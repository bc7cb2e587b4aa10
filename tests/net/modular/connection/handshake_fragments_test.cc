/*
 * Tests that FragmentMessage cuts a handshake message into indexed chunks that each fit an
 * encoded-size limit, and that FragmentReassembler rebuilds the message from chunks arriving in
 * any order, with duplicates or with stray indices. Each chunk carries is_last, an index and a
 * payload view. The reassembler buffers accepted chunks until every index up to the last one is
 * present; TakeMessage then hands out the joined bytes and empties the buffer. The asserted sizes
 * show one byte of per-chunk overhead below index 64 and two bytes from there on.
 */
#include "net/modular/connection/handshake_fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace shunt::connection {
namespace {

// Views the text's bytes without copying, so the text must outlive the span and any chunk built on
// it.
ByteSpan Span(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
std::string Text(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// Aggregate order is is_last, index, payload; the payload views the literal passed in.
HandshakeChunk Chunk(std::uint64_t index, std::string_view payload, bool is_last = false) {
  return {is_last, index, Span(payload)};
}

std::string Take(FragmentReassembler& reassembler) {
  const std::optional<HandshakeBytes> message = reassembler.TakeMessage();
  return message ? std::string(message->begin(), message->end()) : "<none>";
}

TEST(FragmentMessage, CutsToTheLargestChunkThatFits) {
  const std::string message(250, 'm');
  const ChunkVector chunks = FragmentMessage(Span(message), 100);
  ASSERT_EQ(chunks.size(), 3u);
  // With one overhead byte per chunk, a limit of 100 leaves 99 bytes of data: 99 + 99 + 52 = 250.
  const std::size_t sizes[] = {99, 99, 52};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].index, i);
    EXPECT_EQ(chunks[i].payload.size(), sizes[i]);
    EXPECT_EQ(chunks[i].is_last, i == 2);
    EXPECT_LE(HandshakeChunkEncodedSize(chunks[i]), 100u);
  }
  // The chunks therefore view the caller's message, which must stay alive until they are sent.
  EXPECT_EQ(chunks[0].payload.data(), Span(message).data());  // no copy when sending
}

TEST(FragmentMessage, ChunksFromIndex64OnLeaveOneByteLessForData) {
  const std::string message(200, 'm');
  const ChunkVector chunks = FragmentMessage(Span(message), 3);
  // Chunks 0 to 63 carry 2 bytes each, 128 in all; the remaining 72 bytes need one chunk apiece,
  // so 64 + 72 = 136 chunks.
  ASSERT_EQ(chunks.size(), 64u + (200 - 64 * 2) / 1);
  EXPECT_EQ(chunks[63].payload.size(), 2u);
  EXPECT_EQ(chunks[64].payload.size(), 1u);
  std::string joined;
  for (const HandshakeChunk& chunk : chunks) joined += Text(chunk.payload);
  EXPECT_EQ(joined, message);
}

TEST(FragmentMessage, TooSmallChunksGiveNothing) {
  const std::string message = "abc";
  // A one-byte limit leaves no room for data once the header is counted, so a non-empty message
  // yields no chunks at all rather than an endless cut.
  EXPECT_TRUE(FragmentMessage(Span(message), 1).empty());
  EXPECT_TRUE(FragmentMessage(Span(message), 0).empty());
  EXPECT_TRUE(FragmentMessage({}, 0).empty());
  // With one byte, only an empty message fits: one empty last chunk.
  const ChunkVector empty = FragmentMessage({}, 1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].is_last);
  EXPECT_EQ(empty[0].index, 0u);
  EXPECT_TRUE(empty[0].payload.empty());
  // Index 64 needs two bytes: a 2-byte limit runs out of room there.
  EXPECT_TRUE(FragmentMessage(Span(std::string(65, 'x')), 2).empty());
}

TEST(FragmentReassembler, AssemblesChunksInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<HandshakeChunk> chunks;
    std::string want;
  } cases[] = {
      {"in order", {Chunk(0, "ab"), Chunk(1, "cd"), Chunk(2, "e", true)}, "abcde"},
      {"last first", {Chunk(2, "e", true), Chunk(0, "ab"), Chunk(1, "cd")}, "abcde"},
      {"first copy wins", {Chunk(0, "ab"), Chunk(1, "cd"), Chunk(1, "XX"), Chunk(2, "e", true)},
       "abcde"},
      {"chunk beyond the last is ignored",
       {Chunk(0, "ab"), Chunk(2, "e", true), Chunk(3, "zz", true), Chunk(1, "cd")}, "abcde"},
      {"a shorter last chunk drops what lies beyond",
       {Chunk(0, "ab"), Chunk(3, "zz"), Chunk(1, "cd", true)}, "abcd"},
      {"one empty chunk", {Chunk(0, "", true)}, ""},
  };
  for (const Case& c : cases) {
    // A fresh reassembler per case keeps the buffered chunks of one case from completing another.
    FragmentReassembler reassembler;
    for (const HandshakeChunk& chunk : c.chunks) reassembler.AddChunk(chunk);
    EXPECT_EQ(Take(reassembler), c.want) << c.name;
  }
}

TEST(FragmentReassembler, IncompleteMessagesStayUntilComplete) {
  FragmentReassembler reassembler;
  EXPECT_EQ(Take(reassembler), "<none>");
  reassembler.AddChunk(Chunk(0, "0123456789"));
  reassembler.AddChunk(Chunk(2, "x", true));
  EXPECT_EQ(Take(reassembler), "<none>");
  reassembler.AddChunk(Chunk(1, "0123456789"));
  // Each accepted chunk costs its payload plus 32 bytes: (10 + 32) + (1 + 32) + (10 + 32) = 117.
  EXPECT_EQ(reassembler.BufferedBytes(), 10u + 32 + 1 + 32 + 10 + 32);
  EXPECT_EQ(Take(reassembler), "01234567890123456789x");
  EXPECT_EQ(reassembler.BufferedBytes(), 0u);
  // It starts over.
  reassembler.AddChunk(Chunk(0, "again", true));
  EXPECT_EQ(Take(reassembler), "again");
}

TEST(FragmentReassembler, CountsAcceptedChunksOnly) {
  FragmentReassembler reassembler;
  reassembler.AddChunk(Chunk(0, "0123456789"));
  reassembler.AddChunk(Chunk(1, "0123456789"));
  // Two accepted chunks of 10 bytes each: 2 × (10 + 32) = 84.
  EXPECT_EQ(reassembler.BufferedBytes(), 84u);
  reassembler.AddChunk(Chunk(1, "0123456789"));  // duplicate
  reassembler.AddChunk(Chunk(1, "", true));      // duplicate index, even marked last
  EXPECT_EQ(reassembler.BufferedBytes(), 84u);
  // An empty last chunk still costs 32, giving 116; chunk 5 then lies beyond the last index and is
  // not stored.
  reassembler.AddChunk(Chunk(2, "", true));
  reassembler.AddChunk(Chunk(5, "0123456789"));  // beyond the last
  EXPECT_EQ(reassembler.BufferedBytes(), 116u);
}

TEST(FragmentReassembler, ALastChunkAtTheLargestIndexIsIgnored) {
  // Its count (index + 1) does not fit 64 bits; taken at face value it
  // would complete a message of that chunk alone.
  FragmentReassembler reassembler;
  reassembler.AddChunk(Chunk(0, "ab"));
  reassembler.AddChunk(Chunk(~std::uint64_t{0}, "evil", true));
  EXPECT_EQ(Take(reassembler), "<none>");
  // Only chunk 0 is buffered, 2 + 32 bytes; the oversized last chunk left no trace, so a proper
  // last chunk can still finish the message.
  EXPECT_EQ(reassembler.BufferedBytes(), 34u);
  reassembler.AddChunk(Chunk(1, "cd", true));
  EXPECT_EQ(Take(reassembler), "abcd");
}

TEST(FragmentReassembler, ReassemblesShuffledDuplicatedChunksOfRandomMessages) {
  // The fixed seed keeps every round reproducible.
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    std::string message(random() % 2000, '\0');
    for (char& c : message) c = static_cast<char>(random());
    // A limit of at least 3 leaves room for one data byte even past index 64, so fragmenting
    // succeeds for these message lengths, including an empty message.
    const ChunkVector chunks = FragmentMessage(Span(message), 3 + random() % 300);
    ASSERT_FALSE(chunks.empty());
    std::vector<HandshakeChunk> sent(chunks.begin(), chunks.end());
    // n is fixed before pushing so the copies are not themselves copied; about a quarter of the
    // chunks are sent twice.
    for (std::size_t i = 0, n = sent.size(); i < n; ++i) {
      if (random() % 4 == 0) sent.push_back(sent[i]);
    }
    // Shuffling can put the last chunk or a duplicate first, and the reassembler must cope with
    // either.
    std::shuffle(sent.begin(), sent.end(), random);
    FragmentReassembler reassembler;
    for (const HandshakeChunk& chunk : sent) reassembler.AddChunk(chunk);
    ASSERT_EQ(Take(reassembler), message) << round;
  }
}

}  // namespace
}  // namespace shunt::connection
