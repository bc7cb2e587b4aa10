#include "diff/op_stream.h"

#include <atomic>
#include <cstring>

#include "diff/bounded_writer.h"
#include "diff/byte_match.h"

namespace diff {

namespace {

using detail::BoundedWriter;

// A varint of at most five bytes whose fifth byte carries only bits 28-31.
// Never reads past `end`; accepts non-minimal forms.
bool ReadVarint(const unsigned char*& cursor, const unsigned char* end, std::uint32_t& value) {
  std::uint32_t result = 0;
  for (int index = 0; index < 5; ++index) {
    if (cursor == end) return false;
    const unsigned char byte = *cursor++;
    if (index == 4) {
      if ((byte & 0xF0) != 0) return false;
      value = result | (std::uint32_t{byte} << 28);
      return true;
    }
    result |= std::uint32_t{byte & 0x7Fu} << (7 * index);
    if ((byte & 0x80) == 0) {
      value = result;
      return true;
    }
  }
  return false;  // not reached
}

// The same read of a validated diff: no end, no corrupt fifth byte.
inline std::uint32_t ReadValidatedVarint(const unsigned char*& cursor) {
  std::uint32_t value = cursor[0];
  if (value < 0x80) [[likely]] {
    cursor += 1;
    return value;
  }
  const std::uint32_t second = cursor[1];
  value = (value & 0x7F) | ((second & 0x7F) << 7);
  cursor += 2;
  if (second < 0x80) [[likely]] return value;
  for (int shift = 14;; shift += 7) {
    const std::uint32_t byte = *cursor++;
    value |= (byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// Where validation stands between two triples.
struct Progress {
  const unsigned char* cursor;
  std::uint32_t old_left;  // old bytes not yet copied or skipped
  std::uint32_t total;     // length of the result so far
};

// The counts of one triple that passed every check.
struct Triple {
  std::uint32_t copy, skip, insert;
};

// Reads one triple with every check in its order: the text of the first
// that fails, or null with `progress` moved past the triple and its counts
// in `triple`.
[[gnu::noinline]] const char* CheckTriple(Progress& progress, const unsigned char* end,
                                          Triple& triple) {
  const unsigned char*& cursor = progress.cursor;
  std::uint32_t copy, skip, insert;
  if (!ReadVarint(cursor, end, copy))
    return "Bad diff: truncated or corrupt varint for bytes to copy.";
  if (copy > progress.old_left) return "Bad diff: attempt to copy beyond end of input.";
  progress.old_left -= copy;
  progress.total += copy;
  if (!ReadVarint(cursor, end, skip))
    return "Bad diff: truncated or corrupt varint for bytes to skip.";
  if (skip > progress.old_left) return "Bad diff: attempt to skip beyond end of input.";
  progress.old_left -= skip;
  if (!ReadVarint(cursor, end, insert))
    return "Bad diff: truncated or corrupt varint for bytes to insert.";
  if (insert > static_cast<std::size_t>(end - cursor))
    return "Bad diff: attempt to read beyond end of diff.";
  cursor += insert;
  progress.total += insert;
  triple = {copy, skip, insert};
  return nullptr;
}

// The common triple, whose copy count takes one or two bytes and whose skip
// and insert counts take one byte each, read without a loop when at least
// four bytes remain and every check passes: true with `cursor` moved to the
// literal bytes. False leaves `cursor` as it was, for CheckTriple to read
// the triple again and name the first failure.
inline bool ReadShortTriple(const unsigned char*& cursor, const unsigned char* end,
                            std::uint32_t old_left, Triple& triple) {
  if (end - cursor < 4) return false;
  std::uint32_t copy = cursor[0];
  const unsigned char* next = cursor + 1;
  if (copy >= 0x80) {
    const std::uint32_t second = cursor[1];
    if (second >= 0x80) return false;
    copy = (copy & 0x7F) | (second << 7);
    next = cursor + 2;
  }
  const std::uint32_t skip = next[0];
  const std::uint32_t insert = next[1];
  if ((skip | insert) >= 0x80) return false;
  if (copy + skip > old_left) return false;  // both below 2^15: no overflow
  next += 2;
  if (insert > static_cast<std::size_t>(end - next)) return false;
  triple = {copy, skip, insert};
  cursor = next;
  return true;
}

[[gnu::cold, gnu::noinline]] Result<std::uint32_t> Refused(const char* text) {
  return Result<std::uint32_t>::FromError({}, text);
}

// The first check of every diff, before any byte of it is read: the result's
// length, the sum of copies and literals, then always fits in 32 bits.
inline bool MayOverflow(std::uint32_t old_length, std::uint32_t diff_length) {
  return std::uint64_t{old_length} + diff_length > 0xFFFFFFFFu;
}

[[gnu::cold, gnu::noinline]] Result<std::uint32_t> RefuseOverflow() {
  return Refused("Abandoned due to potential overflow");
}

// Copies `count` bytes, sizeof(Word) <= count <= 2 * sizeof(Word), as two
// word moves that overlap in the middle.
template <class Word>
inline void CopyHeadAndTail(unsigned char* output, const unsigned char* input,
                            std::uint32_t count) {
  Word head, tail;
  std::memcpy(&head, input, sizeof(Word));
  std::memcpy(&tail, input + count - sizeof(Word), sizeof(Word));
  std::memcpy(output, &head, sizeof(Word));
  std::memcpy(output + count - sizeof(Word), &tail, sizeof(Word));
}

struct Bytes16 {
  unsigned char bytes[16];
};

// Copies up to 32 bytes inline: two overlapping moves of 16, 8 or 4 bytes,
// or three single bytes below 4.
inline void CopyShort(unsigned char* output, const unsigned char* input, std::uint32_t count) {
  if (count >= 16) {
    CopyHeadAndTail<Bytes16>(output, input, count);
  } else if (count >= 8) {
    CopyHeadAndTail<std::uint64_t>(output, input, count);
  } else if (count >= 4) {
    CopyHeadAndTail<std::uint32_t>(output, input, count);
  } else if (count != 0) {
    output[0] = input[0];
    output[count / 2] = input[count / 2];
    output[count - 1] = input[count - 1];
  }
}

// memcpy with the short counts inline.
inline void CopyBytes(unsigned char* output, const unsigned char* input, std::uint32_t count) {
  if (count > 32) {
    std::memcpy(output, input, count);
  } else {
    CopyShort(output, input, count);
  }
}

}  // namespace

const usl::string& NotEnoughSpaceMessage() {
  static const usl::string message("Not enough space in output buffer.");
  return message;
}

Result<std::uint32_t> ValidateDiffOps(const unsigned char* /*old_bytes*/,
                                      std::uint32_t old_length, const unsigned char* diff_bytes,
                                      std::uint32_t diff_length) {
  if (MayOverflow(old_length, diff_length)) return RefuseOverflow();
  if (diff_length == 0) return 0u;

  // Short triples that pass every check are taken in the first loop; the
  // rest of the diff from the first other triple goes through CheckTriple.
  const unsigned char* cursor = diff_bytes;
  const unsigned char* const end = diff_bytes + diff_length;
  std::uint32_t old_left = old_length;
  std::uint32_t total = 0;
  Triple triple;
  while (ReadShortTriple(cursor, end, old_left, triple)) {
    old_left -= triple.copy + triple.skip;
    total += triple.copy + triple.insert;
    cursor += triple.insert;
  }
  while (cursor != end) {
    Progress progress{cursor, old_left, total};
    if (const char* fault = CheckTriple(progress, end, triple)) return Refused(fault);
    cursor = progress.cursor;
    old_left = progress.old_left;
    total = progress.total;
  }
  return total;
}

void ApplyDiffOps(const unsigned char* old_bytes, std::uint32_t /*old_length*/,
                  const unsigned char* diff_bytes, std::uint32_t diff_length,
                  unsigned char* output) {
  const unsigned char* cursor = diff_bytes;
  const unsigned char* const end = diff_bytes + diff_length;
  if (cursor == end) return;
  const unsigned char* old_position = old_bytes;
  std::uint32_t copy = ReadValidatedVarint(cursor);
  std::uint32_t skip = ReadValidatedVarint(cursor);
  std::uint32_t insert = ReadValidatedVarint(cursor);
  for (;;) {
    CopyBytes(output, old_position, copy);
    output += copy;
    old_position += copy + skip;
    const unsigned char* literal = cursor;
    cursor += insert;
    if (cursor == end) {
      CopyBytes(output, literal, insert);
      return;
    }
    // The next triple's copy writes after the literal: a literal of up to
    // 16 bytes moves as one block when that copy covers the rest of it.
    const std::uint32_t next_copy = ReadValidatedVarint(cursor);
    skip = ReadValidatedVarint(cursor);
    const std::uint32_t next_insert = ReadValidatedVarint(cursor);
    if (insert <= 16 && next_copy >= 16 - insert && end - literal >= 16) [[likely]] {
      std::memcpy(output, literal, 16);
    } else {
      CopyBytes(output, literal, insert);
    }
    output += insert;
    copy = next_copy;
    insert = next_insert;
  }
}

namespace {

// 32 and 64 bytes moved as one unit: one register move in a function
// compiled for AVX-512, smaller moves elsewhere.
typedef unsigned char Block32 __attribute__((vector_size(32)));
typedef unsigned char Block64 __attribute__((vector_size(64)));

// Copies `count` >= sizeof(Block) bytes in blocks, the last one overlapping
// the one before: no call and no choice by size.
template <class Block>
[[gnu::always_inline]] inline void CopyBlocks(unsigned char* output, const unsigned char* input,
                                              std::uint32_t count) {
  constexpr std::uint32_t kSize = sizeof(Block);
  Block tail, block;
  std::memcpy(&tail, input + count - kSize, kSize);
  for (std::uint32_t at = 0; at < count - kSize; at += kSize) {
    std::memcpy(&block, input + at, kSize);
    std::memcpy(output + at, &block, kSize);
  }
  std::memcpy(output + count - kSize, &tail, kSize);
}

// The one-pass reader. With `kBlocks`, copies of more than 32 bytes go in
// blocks of 64 bytes (of 32 below 64) instead of through memcpy.
template <bool kBlocks>
[[gnu::always_inline]] inline Result<std::uint32_t> ValidateAndApply(
    const unsigned char* old_bytes, std::uint32_t old_length, const unsigned char* diff_bytes,
    std::uint32_t diff_length, unsigned char* output) {
  const auto copy_bytes = [](unsigned char* to, const unsigned char* from, std::uint32_t count) {
    if (!kBlocks || count <= 32) {
      CopyBytes(to, from, count);
    } else if (count >= 64) {
      CopyBlocks<Block64>(to, from, count);
    } else {
      CopyBlocks<Block32>(to, from, count);
    }
  };
  if (MayOverflow(old_length, diff_length)) return RefuseOverflow();

  // The checks are those of ValidateDiffOps in the same order; each triple
  // is applied as soon as it passed them.
  const unsigned char* cursor = diff_bytes;
  const unsigned char* const end = diff_bytes + diff_length;
  const unsigned char* old_position = old_bytes;
  std::uint32_t old_left = old_length;
  unsigned char* written = output;
  Triple triple;
  while (cursor != end) {
    if (!ReadShortTriple(cursor, end, old_left, triple)) [[unlikely]] {
      Progress progress{cursor, old_left, 0};
      Triple checked;
      if (const char* fault = CheckTriple(progress, end, checked)) return Refused(fault);
      triple = checked;
      cursor = progress.cursor - triple.insert;
    }
    copy_bytes(written, old_position, triple.copy);
    written += triple.copy;
    old_position += triple.copy + triple.skip;
    old_left -= triple.copy + triple.skip;
    const unsigned char* const literal = cursor;
    cursor += triple.insert;
    // A literal of up to 16 bytes moves as one block when the diff holds 16
    // bytes from it. The output then has room for them too: what is written
    // so far is at most the old bytes passed plus the diff bytes before the
    // literal less the three count bytes of each triple, so the room left is
    // at least the diff bytes from the literal on plus three.
    if (triple.insert <= 16 && end - literal >= 16) [[likely]] {
      std::memcpy(written, literal, 16);
    } else {
      copy_bytes(written, literal, triple.insert);
    }
    written += triple.insert;
  }
  return static_cast<std::uint32_t>(written - output);
}

// Without wider registers: memcpy for the long copies.
[[gnu::noinline]] Result<std::uint32_t> ValidateAndApplyPlain(
    const unsigned char* old_bytes, std::uint32_t old_length, const unsigned char* diff_bytes,
    std::uint32_t diff_length, unsigned char* output) {
  return ValidateAndApply<false>(old_bytes, old_length, diff_bytes, diff_length, output);
}

#if defined(__x86_64__)
#define WORKER_DIFF_BLOCK_COPIES
// Most of the time of a long result goes into copies of a few hundred
// bytes, which memcpy takes in several steps chosen by size; a loop of
// 64-byte moves is cheaper for them.
[[gnu::target("avx512f"), gnu::noinline]] Result<std::uint32_t> ValidateAndApplyAvx512(
    const unsigned char* old_bytes, std::uint32_t old_length, const unsigned char* diff_bytes,
    std::uint32_t diff_length, unsigned char* output) {
  return ValidateAndApply<true>(old_bytes, old_length, diff_bytes, diff_length, output);
}
#endif

Result<std::uint32_t> ChooseValidateAndApply(const unsigned char* old_bytes,
                                             std::uint32_t old_length,
                                             const unsigned char* diff_bytes,
                                             std::uint32_t diff_length, unsigned char* output);

}  // namespace

namespace detail {

// Every thread that calls before the choice is stored makes the same choice.
constinit std::atomic<ValidateAndApplyFunction> g_validate_and_apply{&ChooseValidateAndApply};

}  // namespace detail

namespace {

[[gnu::cold]] Result<std::uint32_t> ChooseValidateAndApply(const unsigned char* old_bytes,
                                                           std::uint32_t old_length,
                                                           const unsigned char* diff_bytes,
                                                           std::uint32_t diff_length,
                                                           unsigned char* output) {
  detail::ValidateAndApplyFunction chosen = &ValidateAndApplyPlain;
#ifdef WORKER_DIFF_BLOCK_COPIES
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) chosen = &ValidateAndApplyAvx512;
#endif
  detail::g_validate_and_apply.store(chosen, std::memory_order_relaxed);
  return chosen(old_bytes, old_length, diff_bytes, diff_length, output);
}

}  // namespace

Result<std::uint32_t> EncodeDiffOps(const SnakeFinder& finder, const unsigned char* old_bytes,
                                    std::uint32_t old_length, const unsigned char* new_bytes,
                                    std::uint32_t new_length, unsigned char* output,
                                    std::uint32_t capacity) {
  if (new_length == 0) return 0u;
  const std::uint32_t shorter = old_length < new_length ? old_length : new_length;
  const std::uint32_t prefix = MatchForward(old_bytes, new_bytes, shorter);

  BoundedWriter writer(output, capacity);
  if (!writer.Varint(prefix)) return NotEnoughSpaceError();

  const unsigned char* const old_rest = old_bytes + prefix;
  const unsigned char* const new_rest = new_bytes + prefix;
  const std::uint32_t old_rest_length = old_length - prefix;
  const std::uint32_t new_rest_length = new_length - prefix;
  // Every byte by which the new value grows is written as a literal: when
  // the growth exceeds the room left, no run list can make it fit, and the
  // search is not worth its cost.
  if (new_rest_length > old_rest_length && new_rest_length - old_rest_length > writer.left())
    return NotEnoughSpaceError();
  const std::uint32_t budget = old_rest_length >= new_rest_length
                                   ? writer.left()
                                   : writer.left() - (new_rest_length - old_rest_length);

  std::optional<SnakeList> runs =
      finder(old_rest, old_rest_length, new_rest, new_rest_length, kMinimumRun, budget);
  if (!runs) return NotEnoughSpaceError();
  runs->push_back({old_rest_length, new_rest_length, 0});

  std::uint32_t old_position = 0;
  std::uint32_t new_position = 0;
  for (std::size_t index = 0;; ++index) {
    const Snake<unsigned int>& run = (*runs)[index];
    const std::uint32_t skip = run.old_pos == old_rest_length ? 0 : run.old_pos - old_position;
    if (!writer.Varint(skip)) return NotEnoughSpaceError();
    const std::uint32_t insert = run.new_pos - new_position;
    if (!writer.Varint(insert)) return NotEnoughSpaceError();
    if (!writer.Bytes(new_rest + new_position, insert)) return NotEnoughSpaceError();
    if (index + 1 == runs->size()) return writer.written();
    if (!writer.Varint(run.length)) return NotEnoughSpaceError();
    old_position = run.old_pos + run.length;
    new_position = run.new_pos + run.length;
  }
}

}  // namespace diff
