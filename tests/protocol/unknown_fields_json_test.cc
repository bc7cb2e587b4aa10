// The schema-less dump: how each wire kind renders, the fallbacks for bytes
// that do not parse, mixed fields, key order, and the depth limit that keeps
// hostile nesting from exhausting the stack.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes_to_hex.h"
#include "protocol/json.h"
#include "protocol/unknown_fields_json.h"
#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema/scalar_types.h"
#include "support/wire_bytes.h"

namespace {

// Writes a JSON value as text and returns it as a std::string.
std::string Text(const PbioJson& value) {
  usl::string text;
  PbioWriteJsonText(value, text);
  return std::string(text);
}

// Parses wire with no schema into a fresh message and dumps its root object. A parse failure is
// recorded, but the dump still runs.
std::string DumpWire(const std::string& wire) {
  auto owned = CreateOwnedPbioMessage();
  EXPECT_TRUE(PbioParseMessage(
      owned.Root(), {reinterpret_cast<const unsigned char*>(wire.data()), wire.size()}));
  return Text(PbioDumpObjectToJson(owned.Root().object));
}

struct DumpCase {
  const char* name;
  std::string wire;
  const char* expected;
};

TEST(SchemaLessDump, RendersEachKindOfValue) {
  // The cases trace the dump's rules. One value is a scalar and repeated values form an array.
  // When a field holds both varints and fixed32 values, only the varints show. Bytes that parse as
  // an encoding become an object; other bytes become text if any byte is printable, and
  // dash-separated hex if none is. If any value of a field falls back, every value of that field
  // renders as a string, so the parsable "\x08\x01" becomes "08-01". Keys sort as strings, so "10"
  // comes before "2".
  const DumpCase cases[] = {
      {"one varint is a number", WireBytes().Varint(7, 1).str(), R"({"7":1})"},
      {"several varints are an array", WireBytes().Varint(7, 1).Varint(7, 2).str(),
       R"({"7":[1,2]})"},
      {"a negative int32 shows its raw varint",
       WireBytes().Varint(1, 0xFFFFFFFFFFFFFFFFull).str(), R"({"1":18446744073709551615})"},
      {"fixed64", WireBytes().Fixed64(3, 0x0102030405060708ull).str(),
       R"({"3":72623859790382856})"},
      {"fixed32 values", WireBytes().Fixed32(4, 5).Fixed32(4, 6).str(), R"({"4":[5,6]})"},
      {"varints win over fixed32", WireBytes().Fixed32(4, 5).Varint(4, 6).str(), R"({"4":6})"},
      {"printable text", WireBytes().Bytes(1, "abc").str(), R"({"1":"abc"})"},
      {"bytes that do not parse and hold nothing printable",
       WireBytes().Bytes(1, std::string("\x07\x01", 2)).str(), R"({"1":"07-01"})"},
      {"bytes that parse", WireBytes().Bytes(1, std::string("\x08\x01", 2)).str(),
       R"({"1":{"1":1}})"},
      {"an empty value is an empty object", WireBytes().Bytes(1, "").str(), R"({"1":null})"},
      {"one value failing makes every value a string",
       WireBytes().Bytes(1, "abc").Bytes(1, std::string("\x08\x01", 2)).str(),
       R"({"1":["abc","08-01"]})"},
      {"one printable byte among control bytes is text",
       WireBytes().Bytes(1, std::string("\x07" "A\x01", 3)).str(), "{\"1\":\"\\u0007A\\u0001\"}"},
      {"nested encodings are dumped recursively",
       WireBytes().Message(2, WireBytes().Message(3, WireBytes().Varint(1, 9))).str(),
       R"({"2":{"3":{"1":9}}})"},
      {"keys in byte order", WireBytes().Varint(2, 1).Varint(10, 2).str(), R"({"10":2,"2":1})"},
      {"invalid UTF-8 is replaced", WireBytes().Bytes(1, "a\xff").str(),
       "{\"1\":\"a\\ufffd\"}"},
  };
  for (const DumpCase& c : cases) EXPECT_EQ(DumpWire(c.wire), c.expected) << c.name;
}

// A message with no fields dumps as null, not as an empty object.
TEST(SchemaLessDump, AnObjectWithoutFieldsDumpsAsNull) {
  EXPECT_EQ(DumpWire(""), "null");
}

// Only ids that are both listed and present render: id 1 holds a value but is not listed, and id 5
// is listed but holds nothing.
TEST(SchemaLessDump, RendersOnlyTheListedIdsThatHoldValues) {
  auto owned = CreateOwnedPbioMessage();
  pbio::Add<pbio::Uint64Type>(owned.Root().object, 1, 1);
  pbio::Add<pbio::Uint64Type>(owned.Root().object, 2, 2);
  PbioJson value;
  const std::uint32_t ids[] = {2, 5};
  PbioDumpUnknownFieldsToJson(owned.Root(), value, ids);
  EXPECT_EQ(Text(value), R"({"2":2})");
}

TEST(SchemaLessDump, ObjectsAndMixedFieldsRenderAsObjects) {
  auto owned = CreateOwnedPbioMessage();
  Schema_Object* const root = owned.Root().object;
  // Two objects in field 1 render as an array of objects.
  pbio::Add<pbio::Uint64Type>(pbio::AddObject(root, 1), 1, 5);
  pbio::Add<pbio::Uint64Type>(pbio::AddObject(root, 1), 2, 6);
  static const unsigned char kEncoded[] = {0x08, 0x02};
  // Field 3 mixes a bytes value with an object. The bytes parse, so both values render as objects,
  // in the order they were added.
  pbio::AddBytes(root, 3, kEncoded, sizeof(kEncoded));
  pbio::Add<pbio::Uint64Type>(pbio::AddObject(root, 3), 1, 7);
  EXPECT_EQ(Text(PbioDumpObjectToJson(root)), R"({"1":[{"1":5},{"2":6}],"3":[{"1":2},{"1":7}]})");
  // The source keeps its raw value: the dump parsed a copy.
  EXPECT_EQ(pbio::GetBytesCount(root, 3), 1u);
}

// A chain of `levels` encodings, each the only value of field 1 of its
// parent, the innermost holding the varint 1 at field 2.
std::string NestedWire(int levels) { return NestWire(WireBytes().Varint(2, 1).str(), {1}, levels); }

TEST(SchemaLessDump, NestingBeyondTheLimitIsShownAsHexadecimalBytes) {
  // Deep enough to overflow the stack if every level were parsed.
  constexpr int kLevels = 100000;
  const std::string wire = NestedWire(kLevels);
  auto owned = CreateOwnedPbioMessage();
  // Parsing succeeds even at this depth; only the dump applies the limit.
  ASSERT_TRUE(PbioParseMessage(
      owned.Root(), {reinterpret_cast<const unsigned char*>(wire.data()), wire.size()}));
  const PbioJson value = PbioDumpObjectToJson(owned.Root().object);
  const PbioJson* level = &value;
  // Each of the first kPbioJsonMaxDepth levels is an object whose field "1" holds the next level.
  for (int depth = 0; depth < kPbioJsonMaxDepth; ++depth) {
    ASSERT_TRUE(level->is_object()) << depth;
    level = &level->at("1");
  }
  // The object at the limit shows its nested value unparsed.
  ASSERT_TRUE(level->is_object());
  const PbioJson& rest = level->at("1");
  ASSERT_TRUE(rest.is_string());
  // The hex holds the rest of the chain. The walked levels plus the object at the limit account
  // for kPbioJsonMaxDepth + 1 of the kLevels encodings.
  const std::string inner = NestedWire(kLevels - kPbioJsonMaxDepth - 1);
  EXPECT_EQ(std::string(rest.get_ref<const usl::string&>()),
            std::string(BytesToHexString(
                {reinterpret_cast<const unsigned char*>(inner.data()), inner.size()})));
}

TEST(SchemaLessDump, NestedObjectsBeyondTheLimitAreShownAsTheirEncoding) {
  auto owned = CreateOwnedPbioMessage();
  Schema_Object* object = owned.Root().object;
  // The chain is built in memory rather than parsed: kPbioJsonMaxDepth + 1 objects below the root,
  // the last one holding field 2 = 1.
  for (int i = 0; i < kPbioJsonMaxDepth + 1; ++i) object = pbio::AddObject(object, 1);
  pbio::Add<pbio::Uint64Type>(object, 2, 1);
  const PbioJson value = PbioDumpObjectToJson(owned.Root().object);
  const PbioJson* level = &value;
  // After the walk, the object at the limit shows its child as the hex of the child's encoding,
  // not as an object.
  for (int depth = 0; depth < kPbioJsonMaxDepth; ++depth) level = &level->at("1");
  EXPECT_EQ(level->at("1"), "10-01");  // the innermost object, {2: 1}
}

}  // namespace
