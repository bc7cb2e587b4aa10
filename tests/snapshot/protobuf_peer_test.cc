// libprotobuf's gzip streams with delimited messages as the peer: it reads
// our binary snapshot files record by record, and we read files it wrote.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <string>
#include <vector>

#include "snapshot/snapshot_fixture.h"
#include "snapshot_records.pb.h"

namespace {

using namespace snapshot_test;
namespace pbio = google::protobuf::io;

// "id:c1,c2" per entity, then "eof", as libprotobuf sees the file.
std::vector<std::string> ReadWithProtobuf(const std::string& path) {
  // Each string is one record as libprotobuf parsed it, so a test compares the whole file at once;
  // the last string tells why reading stopped: "eof" for our end marker, "end of data" when the
  // stream ended cleanly without one, "bad record" for a parse failure, or "no header".
  std::vector<std::string> lines;
  const int fd = open(path.c_str(), O_RDONLY);
  // Non-fatal: a failed open still reaches the parse below, which then fails and yields "no
  // header" instead of aborting the helper.
  EXPECT_GE(fd, 0);
  {
    // The streams live in this block so they are destroyed before close(fd); FileInputStream
    // leaves the descriptor open by default, hence the explicit close.
    pbio::FileInputStream file(fd);
    // GZIP mode expects a gzip header, not raw zlib data or auto-detection.
    pbio::GzipInputStream gzip(&file, pbio::GzipInputStream::GZIP);
    snapshot_records::SnapshotHeader header;
    bool clean_eof = false;
    bool done = false;
    // A failure here ends the read before the loop; clean_eof only matters for the entries.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&header, &gzip, &clean_eof)) {
      lines.push_back("no header");
      done = true;
    }
    // The guard caps the loop at 1000 entries so a file whose eof marker never comes cannot keep
    // it running; the 300 entities written below fit well under it.
    for (int guard = 0; guard < 1000 && !done; ++guard) {
      snapshot_records::SnapshotEntry entry;
      // clean_eof is true only when the stream ended exactly at a record boundary, which separates
      // a missing eof marker from a truncated or corrupt record.
      if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&entry, &gzip, &clean_eof)) {
        lines.push_back(clean_eof ? "end of data" : "bad record");
        break;
      }
      // The end marker is an entry of its own with eof set and no entity, so it is checked before
      // entity() is read.
      if (entry.eof()) {
        lines.push_back("eof");
        break;
      }
      // The state is parsed without a schema: each component is one field whose number is its
      // component ID, so the field numbers in encoding order are the component IDs as written.
      google::protobuf::UnknownFieldSet state;
      // ParseFromString fails on malformed wire data, which would flag a state blob our writer
      // encoded wrongly.
      EXPECT_TRUE(state.ParseFromString(entry.entity().entity_state()));
      std::string line = std::to_string(entry.entity().entity_id()) + ":";
      for (int i = 0; i < state.field_count(); ++i) {
        line += (i == 0 ? "" : ",") + std::to_string(state.field(i).number());
      }
      lines.push_back(line);
    }
  }
  close(fd);
  return lines;
}

TEST(ProtobufPeerTest, LibprotobufReadsOurRecords) {
  TempDir dir;
  const std::string path = dir.File("ours.snapshot");
  const Parameters parameters;
  const Worker_SnapshotParameters p = parameters.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  std::vector<std::string> expected;
  for (std::int64_t id = 1; id <= 300; ++id) {
    // Components 50, 54 and 55 are the three required on every entity; 100 carries the payload.
    TestEntity entity(id, {50, 54, 55, 100});
    // The payload grows with the ID, 7 bytes for entity 1 and 2100 for entity 300, so records vary
    // in size across the gzip stream.
    const std::string bytes(static_cast<std::size_t>(id) * 7, 'z');
    // Fields(3) is component 100, the fourth in the list.
    Schema_AddBytes(entity.Fields(3), 1, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()));
    Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
    expected.push_back(std::to_string(id) + ":50,54,55,100");
  }
  // Destroy finishes the file; "eof" comes last in the expected lines, so the end marker is
  // written here.
  Worker_SnapshotOutputStream_Destroy(out);
  expected.push_back("eof");
  EXPECT_EQ(ReadWithProtobuf(path), expected);
}

TEST(ProtobufPeerTest, WeReadWhatLibprotobufWrote) {
  TempDir dir;
  const std::string path = dir.File("theirs.snapshot");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::string> expected;
  {
    pbio::FileOutputStream file(fd);
    pbio::GzipOutputStream gzip(&file);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(
        snapshot_records::SnapshotHeader(), &gzip));
    for (std::int64_t id = 1; id <= 200; ++id) {
      google::protobuf::UnknownFieldSet state;
      // The component fields go out of order (55, 50, 54) with empty payloads, yet the expected
      // lines list them ascending, so our reader hands them back in ID order here.
      for (const int component : {55, 50, 54}) state.AddLengthDelimited(component, "");
      // Component 60 gets a two-byte payload that varies with the ID; default Parameters accept it
      // through the default vtable, since no vtable names 60.
      state.AddLengthDelimited(60, std::string(1, '\x08') + static_cast<char>(id % 100));
      snapshot_records::SnapshotEntry entry;
      // IDs are multiples of 1000, so they differ from the loop counter.
      entry.mutable_entity()->set_entity_id(id * 1000);
      state.SerializeToString(entry.mutable_entity()->mutable_entity_state());
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(entry, &gzip));
      expected.push_back(std::to_string(id * 1000) + ":50,54,55,60");
    }
    snapshot_records::SnapshotEntry end;
    end.set_eof(true);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(end, &gzip));
    // gzip is closed before the file so its compressed tail and trailer reach the file stream
    // before that flushes and closes the descriptor; the other order would leave a truncated gzip
    // member.
    ASSERT_TRUE(gzip.Close());
    ASSERT_TRUE(file.Close());
  }
  // ReadAll stops once HasNext is 0 and never makes the failing read that sets end-of-file state
  // 3, so a clean file ends in state 0.
  expected.push_back("0 (none)");
  EXPECT_EQ(ReadAll(path), expected);
}

}  // namespace

namespace {

// Records longer than the reader's buffer, between short ones, come back
// whole: the buffer grows as their bytes arrive and framing goes on after.
TEST(ProtobufPeerTest, WeReadRecordsLongerThanTheReadBuffer) {
  TempDir dir;
  const std::string path = dir.File("long.snapshot");
  // Tiny records alternate with ones of tens and hundreds of thousands of bytes, so long records
  // sit between short ones and framing must resume after each.
  const std::vector<std::size_t> lengths = {10, 100'000, 5, 300'000, 65'530, 1};
  auto bytes_of = [](std::size_t entity, std::size_t length) {
    std::string bytes(length, '\0');
    // Each byte depends on its position and the entity, so a shifted, truncated or swapped record
    // cannot match: for entity 1, byte 0 is 1 and byte 1 is (7919 + 1) % 251 = 139.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7919 + entity) % 251);
    return bytes;
  };
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    pbio::FileOutputStream file(fd);
    pbio::GzipOutputStream gzip(&file);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(
        snapshot_records::SnapshotHeader(), &gzip));
    for (std::size_t e = 0; e < lengths.size(); ++e) {
      google::protobuf::UnknownFieldSet component;
      component.AddLengthDelimited(1, bytes_of(e, lengths[e]));
      google::protobuf::UnknownFieldSet state;
      // Each entity has one component, 60, whose field 1 holds the payload; AddLengthDelimited(60)
      // returns the string the serialized component is written into.
      component.SerializeToString(state.AddLengthDelimited(60));
      snapshot_records::SnapshotEntry entry;
      entry.mutable_entity()->set_entity_id(static_cast<std::int64_t>(e) + 1);
      state.SerializeToString(entry.mutable_entity()->mutable_entity_state());
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(entry, &gzip));
    }
    snapshot_records::SnapshotEntry end;
    end.set_eof(true);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(end, &gzip));
    ASSERT_TRUE(gzip.Close());
    ASSERT_TRUE(file.Close());
  }

  const Parameters parameters;
  const Worker_SnapshotParameters p = parameters.Get();
  // The default parameters' default vtable accepts component 60 and keeps its schema data, so the
  // bytes come straight from the schema object.
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    SCOPED_TRACE(e);
    const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->entity_id, static_cast<std::int64_t>(e) + 1);
    ASSERT_EQ(entity->component_count, 1u);
    Schema_Object* fields = Schema_GetComponentDataFields(entity->components[0].schema_data);
    const std::string read(reinterpret_cast<const char*>(Schema_GetBytes(fields, 1)),
                           Schema_GetBytesLength(fields, 1));
    // Compared with == rather than EXPECT_EQ, so a mismatch is reported without printing hundreds
    // of kilobytes.
    EXPECT_TRUE(read == bytes_of(e, lengths[e]));
  }
  // After the sixth entity only the eof marker is left, so HasNext is 0 and the state stays clean.
  EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 0);
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), "0 (none)");
  Worker_SnapshotInputStream_Destroy(in);
}

}  // namespace
