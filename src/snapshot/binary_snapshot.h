#pragma once
// The binary snapshot format: a gzip member whose uncompressed content is a
// sequence of records, each a length prefix (LEB128, at most five bytes, the
// fifth at most 0x0F) and one message in the schema wire format:
//
//   header     SnapshotHeader, no fields (the record is the byte 00)
//   per entity SnapshotEntry { 2: SnapshotEntryEntity { 1: id (varint),
//                                                       3: EntityState bytes } }
//   end        SnapshotEntry { 1: true } (02 08 01)
//
// An EntityState has one field per component, numbered by the component id,
// holding the component's fields object.

#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <vector>

#include "foundation/allocator.h"
#include "schema/pbio_message.h"
#include "snapshot/component_arenas.h"
#include "snapshot/gzip_stream.h"
#include "snapshot/snapshot_io.h"

namespace snapshot {

// Field numbers of the record messages.
inline constexpr std::uint32_t kEntryEofField = 1;
inline constexpr std::uint32_t kEntryEntityField = 2;
inline constexpr std::uint32_t kEntityIdField = 1;
inline constexpr std::uint32_t kEntityStateField = 3;

// The longest record body the writer can produce (its serializer stops below
// 2 GiB) and so the longest the reader accepts.
inline constexpr std::uint32_t kMaxRecordLength = 0x7FFFFFFF;
// Test seam: lowers the reader's cap, so that a fuzzer never buffers more
// than this for one record. Not for production use.
void SetMaxRecordLengthForTesting(std::uint32_t length);

// The length prefix of a record body: at most five bytes.
struct RecordPrefix {
  unsigned char bytes[5];
  std::uint32_t size;
};
RecordPrefix EncodeRecordPrefix(std::uint32_t length);

enum class PrefixStatus { kDecoded, kNeedMore, kInvalid };
struct DecodedPrefix {
  PrefixStatus status;
  std::uint32_t length;  // when decoded
  std::uint32_t size;    // bytes of the prefix, when decoded
};
// kInvalid: five bytes with bit 7 set, or a fifth byte above 0x0F; such a
// prefix never decodes whatever follows.
DecodedPrefix DecodeRecordPrefix(std::span<const unsigned char> bytes);

class BinarySnapshotWriter : public SnapshotWriter {
 public:
  explicit BinarySnapshotWriter(std::ostream& out);

  SnapshotResult<> WriteHeader() override;
  SnapshotResult<> WriteEntity(std::int64_t entity_id, ComponentList& components) override;
  SnapshotResult<> Finish() override;

  // A component of the entity being written, with the encoded size of its
  // fields.
  struct SizedComponent {
    std::uint32_t component_id;
    std::uint64_t size;
    Schema_Object* fields;
  };

 private:
  bool FlushRecord();

  usl::UniquePtr<GzipOutputStream> gzip_;
  PbioByteVector record_;
  std::vector<SizedComponent, usl::allocator<SizedComponent>> sized_;
};

class BinarySnapshotReader : public SnapshotReader {
 public:
  // The components read get their arenas from `arenas`, which outlives them.
  BinarySnapshotReader(std::istream& in, ComponentArenas& arenas);

  SnapshotResult<> ReadHeader() override;
  // True while an entry that could not be read waits to be reported.
  bool HasNext() override { return next_unreadable_ || !next_.eof; }
  SnapshotResult<> ReadEntity(SnapshotEntityData& data) override;

  // A length-delimited value of a component field of the state, or (with no
  // bytes) a value of another wire type, which adds no fields.
  struct StatePiece {
    std::uint32_t component_id;
    std::uint32_t length;
    const unsigned char* bytes;
  };

 private:
  // What ReadEntity needs of the entry after the last one returned.
  struct NextEntry {
    bool eof = false;
    bool has_entity = false;
    std::int64_t entity_id = 0;
    std::span<const unsigned char> state;
  };

  bool ReadRecord();
  SnapshotResult<> PreReadEntry();
  // The general path of PreReadEntry: the record parsed as a message.
  SnapshotResult<> ParseEntry();
  // The state's component pieces in ascending id, equal ids in file order;
  // fills `pieces_` and, on the general path, keeps its parse in `state`.
  SnapshotResult<> CollectStatePieces(OwnedPbioMessage<>& state);

  usl::UniquePtr<GzipInputStream> gzip_;
  ComponentArenas& arenas_;
  // Uncompressed bytes not yet framed start at input_start_.
  PbioByteVector input_;
  std::size_t input_start_ = 0;
  // The last record's body, within input_ until the next ReadRecord.
  std::span<const unsigned char> record_;
  NextEntry next_;
  // The entry after the last one returned could not be read: every further
  // ReadEntity reports that, as the entity before it was returned whole.
  bool next_unreadable_ = false;
  // The entry parsed as a message, when it took the general path; the
  // entity's state may lie in its arena.
  OwnedPbioMessage<> entry_;
  std::vector<StatePiece, usl::allocator<StatePiece>> pieces_;
};

}  // namespace snapshot
