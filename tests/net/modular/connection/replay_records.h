/*
 * Splits raw log bytes into length-prefixed records and turns each record into an Entry by field
 * number. At the top level, 1 is the timestamp, 2 sent, 3 received, 4 the wall clock, 5 the
 * dropped flag and 6 the marker; payload, routing key and flag come from field 3 of the sent or
 * received object. ReadEntries chains ReadFile, SplitRecords and DecodeEntry over one file, while
 * the FIFO test calls SplitRecords and DecodeEntry directly on the bytes it read. A record that
 * fails to parse comes back with only its size set.
 */
#pragma once
// Reading replay-log files back in tests: records of an 8-byte big-endian
// length and an entry, each entry decoded through the schema object parser.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/object.h"
#include "schema/pbio_message.h"
#include "worker_sdk/schema.h"

namespace replay_test {

// kOther is the default, kept for a record that fails to parse or has none of the fields that set
// a kind.
enum class EntryKind { kStart, kSent, kReceived, kMarker, kOther };

struct Entry {
  std::uint64_t timestamp = 0;
  EntryKind kind = EntryKind::kOther;
  // Optional, so the tests can tell an absent wall clock or dropped field from a present zero or
  // false.
  std::optional<std::uint64_t> wall_clock;
  std::optional<bool> dropped;
  std::string payload;
  std::uint64_t routing_key = 0;
  std::uint32_t flag = 0;
  std::size_t size = 0;  // serialized entry bytes
};

// Splits the bytes into records; a cut record at the end is ignored.
inline std::vector<std::string> SplitRecords(const std::string& bytes) {
  std::vector<std::string> records;
  std::size_t at = 0;
  // at never exceeds bytes.size(), so the subtraction cannot wrap; fewer than eight bytes left
  // ends the loop.
  while (bytes.size() - at >= 8) {
    std::uint64_t length = 0;
    // Reads the prefix with the most significant byte first: the bytes 00 00 00 00 00 00 01 02
    // give 258.
    for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
    // Compares against the bytes that remain instead of computing at + 8 + length, which a huge
    // length could overflow; a record cut short ends the split.
    if (bytes.size() - at - 8 < length) break;
    records.push_back(bytes.substr(at + 8, length));
    at += 8 + length;
  }
  return records;
}

inline Entry DecodeEntry(const std::string& record) {
  // The deleter destroys the arena on every return, including a failed parse.
  std::unique_ptr<PbioArena, void (*)(PbioArena*)> arena(PbioCreateArena(), &PbioDestroyArena);
  Schema_Object* root = Arena::RootObject(arena.get());
  const auto* data = reinterpret_cast<const unsigned char*>(record.data());
  Entry entry;
  entry.size = record.size();
  if (!PbioParseObject(root, {data, record.size()})) return entry;
  entry.timestamp = Schema_GetUint64(root, 1);
  // Fields are tested by count, so an absent field leaves its optional empty.
  if (Schema_GetUint64Count(root, 4) != 0) entry.wall_clock = Schema_GetUint64(root, 4);
  if (Schema_GetBoolCount(root, 5) != 0) entry.dropped = Schema_GetBool(root, 5) != 0;
  const bool sent = Schema_GetObjectCount(root, 2) != 0;
  const bool received = Schema_GetObjectCount(root, 3) != 0;
  if (sent || received) {
    // If both sides were present, sent would win.
    entry.kind = sent ? EntryKind::kSent : EntryKind::kReceived;
    // Field 3 of the side's object holds the payload in 1, the routing key in 2 and the flag in 3.
    Schema_Object* serialized = Schema_GetObject(Schema_GetObject(root, sent ? 2 : 3), 3);
    const std::uint8_t* bytes = Schema_GetBytes(serialized, 1);
    // The length is passed explicitly, so zero bytes inside the payload are kept.
    entry.payload.assign(reinterpret_cast<const char*>(bytes), Schema_GetBytesLength(serialized, 1));
    entry.routing_key = Schema_GetUint64(serialized, 2);
    entry.flag = Schema_GetUint32(serialized, 3);
  } else if (Schema_GetObjectCount(root, 6) != 0) {
    entry.kind = EntryKind::kMarker;
  } else if (entry.wall_clock) {
    entry.kind = EntryKind::kStart;
  }
  return entry;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, and so no records.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<Entry> ReadEntries(const std::string& path) {
  std::vector<Entry> entries;
  for (const std::string& record : SplitRecords(ReadFile(path))) entries.push_back(DecodeEntry(record));
  return entries;
}

}  // namespace replay_test
