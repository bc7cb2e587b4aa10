// Binary snapshot files byte for byte against gzip and python's gzip, the
// record framing with its bounds, and files made by hand.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "snapshot/binary_snapshot.h"
#include "snapshot/snapshot_fixture.h"
#include "support/counting_allocator.h"
#include "support/hex.h"

namespace {

using namespace snapshot_test;
using test_support::FromHex;
using test_support::Hex;

// Encodes value as a base-128 varint, low seven bits first, with the high bit set on every byte
// but the last. For example, 300 gives 0xAC (0x2C with the high bit) and then 0x02. Zero still
// gives one byte, 0x00, because the loop body runs once before the test.
std::string Varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}
// Builds a protobuf length-delimited field: the key field<<3|2, then the length, then the bytes.
// For field 50 with no bytes, the key 402 becomes 92 03 and the length becomes 00, so the result
// is "920300", as in the expected dumps below.
std::string LengthDelimited(std::uint32_t field, const std::string& bytes) {
  return Varint(field << 3 | 2) + Varint(bytes.size()) + bytes;
}
// Frames one record: its body's length as a varint, then the body.
std::string Record(const std::string& body) { return Varint(body.size()) + body; }
// A snapshot entry whose field 2 holds the entity message, framed as a record.
std::string EntityRecord(const std::string& entity) {
  return Record(LengthDelimited(2, entity));
}
// A record of length zero, which the reader takes as the header.
const std::string kHeader = std::string(1, '\0');
// A two-byte record whose body sets field 1 to 1, the entry that ends the file.
const std::string kEnd = FromHex("02 08 01");

// Writes each (id, components) pair with default parameters and expects the state to stay clean
// after every write. The file is complete only after Destroy, so callers read it only after this
// returns.
void WriteEntities(const std::string& path, const std::vector<std::pair<std::int64_t,
                                                                        std::vector<std::uint32_t>>>& entities) {
  const Parameters plain;
  const Worker_SnapshotParameters parameters = plain.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &parameters);
  for (const auto& [id, components] : entities) {
    TestEntity entity(id, components);
    Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
  }
  Worker_SnapshotOutputStream_Destroy(out);
}

class BinarySnapshotTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The dump traces as follows: 00 is the header, 0f frames 15 bytes, and 12 0d is field 2 of 13
// bytes. Inside it, 08 05 is id 5, and 1a 09 is the state of 9 bytes holding components 50, 54 and
// 55, all empty. The dump ends with 020801. gzip -t checks that the file is a valid gzip stream.
TEST_F(BinarySnapshotTest, OneEntityIsOneGzipMemberOfTheDocumentedRecords) {
  const std::string path = dir_.File("one.snapshot");
  WriteEntities(path, {{5, {50, 54, 55}}});
  EXPECT_EQ(std::system(("gzip -t '" + path + "'").c_str()), 0);
  EXPECT_EQ(Hex(Gunzip(ReadFile(path)), ""), "000f120d08051a09920300b20300ba0300020801");
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{"5:50,54,55", "0 (none)"}));
}

// An empty snapshot holds only the header byte and the end record. The reader then has no next
// entity, and a read reports end of file as state 3 instead of an error.
TEST_F(BinarySnapshotTest, NoEntitiesIsHeaderAndEndOnly) {
  const std::string path = dir_.File("empty.snapshot");
  WriteEntities(path, {});
  EXPECT_EQ(Hex(Gunzip(ReadFile(path)), ""), "00020801");
  const Parameters plain;
  const Worker_SnapshotParameters parameters = plain.Get();
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &parameters);
  EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 0);
  EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)),
            "3 The SnapshotInputStream has reached the end of the file.");
  Worker_SnapshotInputStream_Destroy(in);
}

// Fields(i) follows the order given, so 11 goes to the first 60, 22 to the second 60 and 33 to
// component 10.
TEST_F(BinarySnapshotTest, ComponentsComeBackAscendingOnceAndFromFiftyUp) {
  const std::string path = dir_.File("order.snapshot");
  const Parameters plain;
  const Worker_SnapshotParameters parameters = plain.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &parameters);
  TestEntity entity(7, {60, 55, 54, 10, 50, 60});
  Schema_AddInt32(entity.Fields(0), 1, 11);
  Schema_AddInt32(entity.Fields(5), 1, 22);
  Schema_AddInt32(entity.Fields(3), 1, 33);
  Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
  Worker_SnapshotOutputStream_Destroy(out);
  // The state holds every component in ascending id, the two 60s in the
  // order given.
  EXPECT_EQ(Hex(Gunzip(ReadFile(path)), ""),
            "00" "1d121b0807" "1a17" "52020821" "920300" "b20300" "ba0300" "e20302080b"
            "e203020816" "020801");

  // Component 10 is written ("52020821" is field 10 holding the value 33), but the reader returns
  // only ids from 50 up, so four components come back.
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &parameters);
  const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->component_count, 4u);
  const std::uint32_t expected[] = {50, 54, 55, 60};
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(read->components[i].component_id, expected[i]);
  // The two occurrences of 60 are one object holding both values in order.
  Schema_Object* fields = Schema_GetComponentDataFields(read->components[3].schema_data);
  // The merged object keeps both values; the singular getter gives the last one, 22.
  EXPECT_EQ(Schema_GetInt32Count(fields, 1), 2u);
  EXPECT_EQ(Schema_IndexInt32(fields, 1, 0), 11);
  EXPECT_EQ(Schema_GetInt32(fields, 1), 22);
  Worker_SnapshotInputStream_Destroy(in);
}

// Two complete gzip files are joined; reading stops after the first member's end record, so entity
// 2 is never seen.
TEST_F(BinarySnapshotTest, OnlyTheFirstGzipMemberIsRead) {
  const std::string a = dir_.File("a.snapshot");
  const std::string b = dir_.File("b.snapshot");
  WriteEntities(a, {{1, Required()}});
  WriteEntities(b, {{2, Required()}});
  const std::string both = dir_.File("both.snapshot");
  WriteFile(both, ReadFile(a) + ReadFile(b));
  EXPECT_EQ(ReadAll(both), (std::vector<std::string>{"1:50,54,55", "0 (none)"}));
}

TEST_F(BinarySnapshotTest, HandMadeFiles) {
  // Component 50 with an empty body, "92 03 00".
  const std::string state50 = LengthDelimited(50, "");
  struct Case {
    const char* name;
    std::string file;  // as written to disk
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {"1 Unable to parse snapshot header from stream."}},
      {"not gzip", "plain text, no gzip here", {"1 Unable to parse snapshot header from stream."}},
      {"gzip of nothing", Gzip(""), {"1 Unable to parse snapshot header from stream."}},
      {"header does not parse", Gzip(Record("\x0a") + kEnd),
       {"1 Unable to parse snapshot header from stream."}},
      {"truncated gzip", Gzip(kHeader + kEnd).substr(0, 12),
       {"1 Unable to parse the next SnapshotEntry."}},
      {"no end record keeps the last entity, then fails",
       Gzip(kHeader + EntityRecord(LengthDelimited(3, state50) + FromHex("08 01"))),
       {"1:50", "1 Unable to parse the next SnapshotEntry."}},
      {"entity without id reads as 0",
       Gzip(kHeader + EntityRecord(LengthDelimited(3, state50)) + kEnd), {"0:50", "0 (none)"}},
      {"entity without state has no components",
       Gzip(kHeader + EntityRecord(FromHex("08 09")) + kEnd), {"9:", "0 (none)"}},
      {"negative id", Gzip(kHeader + EntityRecord(FromHex("08") + Varint(~0ull)) + kEnd),
       {"-1:", "0 (none)"}},
      {"entity that is not a message",
       Gzip(kHeader + Record(LengthDelimited(2, "\xff")) + kEnd),
       {"1 Unable to parse the next SnapshotEntry."}},
      {"state that does not parse",
       Gzip(kHeader + EntityRecord(FromHex("08 03") + LengthDelimited(3, "\x92")) + kEnd),
       {"2 Failed to deserialize entity state: "}},
      {"component that does not parse",
       Gzip(kHeader + EntityRecord(FromHex("08 03") + LengthDelimited(3, LengthDelimited(51, "\xff"))) +
            kEnd),
       {"2 Failed to read component 51 in entity 3: "}},
      // Forms the writer never makes, which the reader takes through the
      // message parser.
      {"components out of order, one id twice apart",
       Gzip(kHeader +
            EntityRecord(FromHex("08 06") +
                         LengthDelimited(3, LengthDelimited(60, FromHex("08 01")) + state50 +
                                                LengthDelimited(60, FromHex("08 02")))) +
            kEnd),
       {"6:50,60", "0 (none)"}},
      {"entity in two parts",
       Gzip(kHeader + Record(LengthDelimited(2, FromHex("08 07")) +
                             LengthDelimited(2, LengthDelimited(3, state50))) +
            kEnd),
       {"7:50", "0 (none)"}},
      {"unknown fields in entry and entity",
       Gzip(kHeader +
            Record(LengthDelimited(2, FromHex("08 08 20 01") + LengthDelimited(3, state50)) +
                   FromHex("18 05")) +
            kEnd),
       {"8:50", "0 (none)"}},
      {"state values that are not components or not messages",
       Gzip(kHeader + EntityRecord(FromHex("08 09") +
                                   LengthDelimited(3, state50 + FromHex("08 01 b0 03 05"))) +
            kEnd),
       {"9:50,54", "0 (none)"}},
      {"end record of another true value", Gzip(kHeader + Record(FromHex("08 02"))), {"0 (none)"}},
      {"bytes after the end record are not read",
       Gzip(kHeader + kEnd + "\xff\xff\xff\xff\xff\xff"), {"0 (none)"}},
  };
  // Every case overwrites the same file and reads it from the start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("hand.snapshot");
    WriteFile(path, c.file);
    std::vector<std::string> read = ReadAll(path);
    // Decoder texts are the schema layer's: only the stream's part is fixed.
    if (c.read.back().ends_with(": ") && read.back().starts_with(c.read.back())) {
      read.back() = c.read.back();
    }
    EXPECT_EQ(read, c.read);
  }
}

// content is the uncompressed form of a writer's file, so the cases can cut or splice it before
// compressing it again.
TEST_F(BinarySnapshotTest, EntitiesReadWholeComeBeforeTheEntryThatCannotBeRead) {
  const std::string written = dir_.File("written.snapshot");
  WriteEntities(written, {{1, Required()}, {2, Required()}, {3, Required()}});
  const std::string content = Gunzip(ReadFile(written));
  ASSERT_TRUE(content.ends_with(kEnd));
  // An entity with id 7 and empty Required() components, in the same form the writer uses.
  const std::string entity = [] {
    std::string state;
    for (std::uint32_t id : Required()) state += LengthDelimited(id, "");
    return FromHex("08 07") + LengthDelimited(3, state);
  }();
  const std::string good = EntityRecord(entity);
  struct Case {
    const char* name;
    std::string content;  // uncompressed
    std::vector<std::string> read;
  };
  const std::string kUnreadable = "1 Unable to parse the next SnapshotEntry.";
  const std::vector<Case> cases = {
      {"cut after the last entity record", content.substr(0, content.size() - kEnd.size()),
       {"1:50,54,55", "2:50,54,55", "3:50,54,55", kUnreadable}},
      {"cut inside the end record", content.substr(0, content.size() - 1),
       {"1:50,54,55", "2:50,54,55", "3:50,54,55", kUnreadable}},
      {"second entry not a message", kHeader + good + Record(LengthDelimited(2, "\xff")) + good + kEnd,
       {"7:50,54,55", kUnreadable}},
      {"second entry says end, then breaks off",
       kHeader + good + Record(FromHex("08 01 12 05 ff")) + good + kEnd,
       {"7:50,54,55", kUnreadable}},
      {"second entry behind a prefix that never decodes",
       kHeader + good + FromHex("ff ff ff ff ff") + good + kEnd, {"7:50,54,55", kUnreadable}},
      {"third entry not a message",
       kHeader + good + good + Record(LengthDelimited(2, "\xff")) + kEnd,
       {"7:50,54,55", "7:50,54,55", kUnreadable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("broken.snapshot");
    WriteFile(path, Gzip(c.content));
    EXPECT_EQ(ReadAll(path), c.read);

    // The entity before the failure holds its data; the failure stays.
    const Parameters plain;
    const Worker_SnapshotParameters parameters = plain.Get();
    // The deleter destroys the stream even when an ASSERT below returns early from the loop body.
    const std::unique_ptr<Worker_SnapshotInputStream, void (*)(Worker_SnapshotInputStream*)> in(
        Worker_SnapshotInputStream_Create(path.c_str(), &parameters),
        &Worker_SnapshotInputStream_Destroy);
    // Reads every entity expected before the failure. Each one must keep its three components'
    // data, and HasNext stays 1 right up to the bad entry.
    for (std::size_t i = 0; i + 1 < c.read.size(); ++i) {
      const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in.get());
      ASSERT_NE(read, nullptr);
      ASSERT_EQ(read->component_count, 3u);
      EXPECT_NE(read->components[2].schema_data, nullptr);
      EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in.get())), "0 (none)");
      EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in.get()), 1);
    }
    // The failure sticks: a second read after it gives null and the same state again.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in.get()), nullptr);
      EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in.get())), kUnreadable);
    }
  }
}

// 300 is 0b100101100. Its low seven bits, 0x2C, with the high bit give 0xAC, and the remaining 2
// gives 0x02.
TEST_F(BinarySnapshotTest, PrefixAc02FramesThreeHundredBytes) {
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(snapshot::EncodeRecordPrefix(300).bytes),
                            snapshot::EncodeRecordPrefix(300).size)),
            "ac 02");
  // Component 50 holding one bytes field padded so that the entry is 300 bytes.
  std::string entry;
  // Each added pad byte grows the entry by one, but a length varint can gain a byte at the same
  // time, so this searches for a pad that gives exactly 300. The ASSERT below catches the case
  // where no pad does.
  for (std::size_t pad = 250; pad < 300 && entry.size() != 300; ++pad) {
    const std::string state = LengthDelimited(50, LengthDelimited(1, std::string(pad, 'x')));
    entry = LengthDelimited(2, FromHex("08 04") + LengthDelimited(3, state));
  }
  ASSERT_EQ(entry.size(), 300u);
  // The entry is framed by hand with ac 02 instead of Record, so the reader must decode a two-byte
  // prefix.
  const std::string body = kHeader + FromHex("ac 02") + entry + kEnd;
  const std::string path = dir_.File("framed.snapshot");
  WriteFile(path, Gzip(body));
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{"4:50", "0 (none)"}));
}

TEST_F(BinarySnapshotTest, EntryWithNeitherFieldFailsEveryReadAndStaysNext) {
  const std::string path = dir_.File("neither.snapshot");
  // Record("") frames an entry of zero length, which has neither an entity nor an end flag.
  WriteFile(path, Gzip(kHeader + Record("") + kEnd));
  const Parameters plain;
  const Worker_SnapshotParameters parameters = plain.Get();
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &parameters);
  // The bad entry is never consumed: HasNext keeps saying 1, and each read fails the same way.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 1);
    EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
    EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)),
              "2 Read invalid snapshot entry: missing entity.");
  }
  Worker_SnapshotInputStream_Destroy(in);
}

TEST(RecordPrefixTest, DecodesAtMostFiveBytesWithASmallFifth) {
  struct Case {
    const char* hex;
    snapshot::PrefixStatus status;
    std::uint32_t length;
  };
  // A prefix takes at most five bytes. Four full bytes carry 28 bits, so the fifth may add only 4
  // more (0x0f at most) to stay within 32 bits. 0x10 overflows that limit, and a continuation bit
  // on the fifth byte is invalid. Input that ends while a continuation bit is still set needs more
  // bytes.
  const Case cases[] = {
      {"00", snapshot::PrefixStatus::kDecoded, 0},
      {"ac 02", snapshot::PrefixStatus::kDecoded, 300},
      {"ff ff ff ff 0f", snapshot::PrefixStatus::kDecoded, 0xFFFFFFFF},
      {"ff ff ff ff 10", snapshot::PrefixStatus::kInvalid, 0},
      {"80 80 80 80 80", snapshot::PrefixStatus::kInvalid, 0},
      {"", snapshot::PrefixStatus::kNeedMore, 0},
      {"80 80", snapshot::PrefixStatus::kNeedMore, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = FromHex(c.hex);
    const snapshot::DecodedPrefix decoded = snapshot::DecodeRecordPrefix(
        {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    EXPECT_EQ(decoded.status, c.status);
    // Decoded prefixes must consume exactly their bytes and must re-encode to the same bytes,
    // which makes the writer's form the shortest one.
    if (c.status == snapshot::PrefixStatus::kDecoded) {
      EXPECT_EQ(decoded.length, c.length);
      EXPECT_EQ(decoded.size, bytes.size());
      const snapshot::RecordPrefix encoded = snapshot::EncodeRecordPrefix(c.length);
      EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(encoded.bytes), encoded.size)),
                Hex(bytes));
    }
  }
}

// The reader must give up on a prefix it can never frame without inflating
// what follows: 100 MB of zeros compress to about 100 KB, of which it may
// read only its first buffers.
TEST_F(BinarySnapshotTest, ImpossiblePrefixesFailBeforeTheRestOfTheFileIsRead) {
  // The middle prefix does fit in 32 bits (0x08<<28, which is 2^31), yet it is rejected just like
  // the two that cannot be decoded.
  for (const char* prefix : {"ff ff ff ff 10", "80 80 80 80 08", "80 80 80 80 80"}) {
    SCOPED_TRACE(prefix);
    const PythonResult made = RunPython(
        "import gzip, sys\n"
        "head = sys.stdin.buffer.read()\n"
        "sys.stdout.buffer.write(gzip.compress(head + bytes(100_000_000), 1))\n",
        kHeader + FromHex(prefix));
    ASSERT_EQ(made.exit_code, 0);
    const std::string& file = made.output;
    // The file must be far larger than the 8192-byte bound checked below, or that check would
    // prove nothing.
    ASSERT_GT(file.size(), 50'000u);
    std::istringstream in(file);
    snapshot::ComponentArenas arenas;
    snapshot::BinarySnapshotReader reader(in, arenas);
    // ReadHeader already reports the bad prefix of the first entry, with the entry message rather
    // than the header message.
    const snapshot::SnapshotResult<> header = reader.ReadHeader();
    ASSERT_FALSE(header);
    EXPECT_EQ(header.Error().code, WORKER_STREAM_STATE_BAD);
    EXPECT_EQ(header.Error().message, "Unable to parse the next SnapshotEntry.");
    // tellg is the count of compressed bytes taken from the stream, so the reader stopped within
    // its first buffers.
    EXPECT_LE(static_cast<std::size_t>(in.tellg()), 8192u);
  }
}

TEST_F(BinarySnapshotTest, TheRecordCapCanBeLoweredForFuzzing) {
  // One bytes field of 2000 bytes makes the entry's record longer than the lowered cap of 1000.
  const std::string state = LengthDelimited(50, LengthDelimited(1, std::string(2000, 'x')));
  const std::string file = Gzip(kHeader + EntityRecord(FromHex("08 01") + LengthDelimited(3, state)) + kEnd);
  snapshot::SetMaxRecordLengthForTesting(1000);
  snapshot::ComponentArenas arenas;
  std::istringstream capped(file);
  snapshot::BinarySnapshotReader low(capped, arenas);
  EXPECT_FALSE(low.ReadHeader());
  // The cap is restored before the second reader, so that reader reads with the normal limit and
  // accepts the same file.
  snapshot::SetMaxRecordLengthForTesting(snapshot::kMaxRecordLength);
  std::istringstream uncapped(file);
  snapshot::BinarySnapshotReader high(uncapped, arenas);
  EXPECT_TRUE(high.ReadHeader());
}

TEST_F(BinarySnapshotTest, AFailedReadLeavesTheEarlierEntityEmpty) {
  const std::string path = dir_.File("two.snapshot");
  WriteEntities(path, {{1, Required()}, {2, {50, 54, 55, 60}}});
  // Without a default vtable and with vtables only for 50, 54 and 55, entity 2's component 60 is
  // unknown to the reader.
  Parameters parameters;
  parameters.with_default = false;
  parameters.vtables = {PlainVtable(50), PlainVtable(54), PlainVtable(55)};
  const Worker_SnapshotParameters p = parameters.Get();
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  const Worker_Entity* first = Worker_SnapshotInputStream_ReadEntity(in);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->component_count, 3u);
  EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)),
            "2 Encountered unknown component ID 60 in entity 2.");
  // The record the caller still holds shows no entity, not freed components.
  EXPECT_EQ(first->entity_id, 0);
  EXPECT_EQ(first->component_count, 0u);
  EXPECT_EQ(first->components, nullptr);
  Worker_SnapshotInputStream_Destroy(in);
}

// A relative path used after a chdir would name b/out.snapshot, so Destroy must remove the file in
// a, where Create made it.
TEST_F(BinarySnapshotTest, DestroyDeletesTheCreatedFileNotANamesakeAfterChdir) {
  const std::filesystem::path original = std::filesystem::current_path();
  std::filesystem::create_directory(dir_.path() / "a");
  std::filesystem::create_directory(dir_.path() / "b");
  WriteFile(dir_.File("b/out.snapshot"), "keep me");
  ASSERT_EQ(chdir((dir_.path() / "a").c_str()), 0);
  Parameters parameters;
  // With type 2, Create reports a bad state yet has already made the file.
  parameters.type = 2;
  const Worker_SnapshotParameters p = parameters.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create("out.snapshot", &p);
  EXPECT_EQ(Worker_SnapshotOutputStream_GetState(out).stream_state, WORKER_STREAM_STATE_BAD);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "a" / "out.snapshot"));
  ASSERT_EQ(chdir((dir_.path() / "b").c_str()), 0);
  Worker_SnapshotOutputStream_Destroy(out);
  std::filesystem::current_path(original);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a" / "out.snapshot"));
  EXPECT_EQ(ReadFile(dir_.File("b/out.snapshot")), "keep me");
}

// An entity's components are made before the previous entity's go. Entities
// of a few hundred components take their arenas' first blocks from the
// blocks the one before last gave back, and after a large entity no more
// blocks stay than are in use, and a few.
TEST(ComponentArenasTest, KeepAsManyBlocksAsAreInUse) {
  // Each read_entity call creates all of its handles before the previous entity's handles are
  // released, as happens when entities are read in turn.
  CountingAllocator counting;
  {
    snapshot::ComponentArenas arenas;
    std::vector<snapshot::ComponentArenas::Handle> previous;
    auto read_entity = [&](std::size_t components) {
      std::vector<snapshot::ComponentArenas::Handle> next;
      for (std::size_t i = 0; i < components; ++i) next.push_back(arenas.Create());
      previous = std::move(next);
    };
    // Three warm-up rounds fill the kept blocks; after them, rounds of the same size must allocate
    // nothing new.
    for (int i = 0; i < 3; ++i) read_entity(500);
    const std::size_t allocations = counting.allocations();
    for (int i = 0; i < 3; ++i) read_entity(500);
    EXPECT_EQ(counting.allocations(), allocations);

    // One large entity grows the pool, and the two small rounds after it must give the surplus
    // back.
    read_entity(3000);
    read_entity(5);
    read_entity(5);
    // The five arenas out, at most 64 kept blocks, and the list of them.
    EXPECT_LE(counting.live_blocks(), 5u + 64u + 1u);
    // Releasing the last handles and then the arenas at the end of the scope must free every block
    // counted inside it.
    previous.clear();
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
}

// A second Finish fails with "already closed", and the output holds the single member from the
// first call.
TEST(GzipStreamTest, FinishTwiceFailsTheSecondTime) {
  std::ostringstream out;
  snapshot::GzipOutputStream gzip(out, 2048);
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_TRUE(gzip.Write(bytes));
  ASSERT_TRUE(gzip.Finish());
  const Result<> again = gzip.Finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Error().message, "already closed");
  EXPECT_EQ(Hex(Gunzip(out.str())), "01 02 03");
}

// The Python builds one gzip member by hand with the FEXTRA flag and a 5000-byte extra field, then
// raw-deflates the four bytes that are kHeader and kEnd. The reader must get past that header
// before it sees any data.
TEST(GzipStreamTest, ReadsAMemberWhoseHeaderOutgrowsTheBuffer) {
  // A gzip header with a 5000-byte extra field: no output for several reads.
  const PythonResult made = RunPython(R"(
import struct, sys, zlib
body = bytes([0, 2, 8, 1])
extra = b"x" * 5000
header = b"\x1f\x8b\x08\x04" + b"\0" * 4 + b"\0\xff" + struct.pack("<H", len(extra)) + extra
c = zlib.compressobj(6, zlib.DEFLATED, -15)
deflated = c.compress(body) + c.flush()
sys.stdout.buffer.write(header + deflated + struct.pack("<II", zlib.crc32(body), len(body)))
)");
  ASSERT_EQ(made.exit_code, 0);
  std::istringstream in(made.output);
  snapshot::ComponentArenas arenas;
  snapshot::BinarySnapshotReader reader(in, arenas);
  EXPECT_TRUE(reader.ReadHeader());
  EXPECT_FALSE(reader.HasNext());
}

}  // namespace

namespace {

// Bytes values added by reference with a huge length reach the 2 GiB limit
// without 2 GiB of memory: nothing is written once the size is known.
TEST(BinarySnapshotLimitTest, ComponentsAndStatesPastTwoGibibytesAreRejected) {
  TempDir dir;
  const std::string path = dir.File("large.snapshot");
  const Parameters parameters;
  const Worker_SnapshotParameters p = parameters.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  static const std::uint8_t byte = 0;
  {
    TestEntity entity(1, {50, 54, 55, 100});
    Schema_AddBytes(entity.Fields(3), 1, &byte, 0x7FFFFFFAu);
    Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
              "2 Failed to serialize component 100 in entity 1.");
  }
  {
    TestEntity entity(2, {50, 54, 55, 100, 101});
    Schema_AddBytes(entity.Fields(3), 1, &byte, 0x50000000u);
    Schema_AddBytes(entity.Fields(4), 1, &byte, 0x50000000u);
    Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
              "2 Entity 2 can't be saved to snapshot due to serialization failure: Pbio "
              "serialization failed: serialized length exceeds the 2GiB maximum");
  }
  TestEntity small(3, Required());
  Worker_SnapshotOutputStream_WriteEntity(out, small.Get());
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
  Worker_SnapshotOutputStream_Destroy(out);
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{"3:50,54,55", "0 (none)"}));
}

}  // namespace
