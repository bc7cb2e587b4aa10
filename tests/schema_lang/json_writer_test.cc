// Schema objects written as JSON: the value forms
// against python's json and base64, errors and warnings at their paths,
// updates and events, and the nesting bound.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "schema_lang/bundle_fixture.h"
#include "schema_lang/json_fixture.h"
#include "schema_lang/json_writer.h"
#include "schema_lang/schema_bundle.h"
#include "support/python_peer.h"
#include "worker_sdk/schema.h"

namespace {

using schema::json::ConversionContext;
using schema::json::JsonPath;
using schema_test::EncodeBundle;
using schema_test::FileText;
using schema_test::Position;
using namespace json_test;

// Fixture with one bundle of package a: enum E (RED=0, GREEN=1), enum F (ONE=1), type P, a Node
// that refers to itself through an option, and components 101 to 106 covering scalars, options,
// lists, maps, bytes, entity IDs, entities, a command and an event.
class JsonWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
    const std::string body =
        "enums { " + Position(1, 1) +
        " qualified_name: \"a.E\" name: \"E\" values { name: \"RED\" value: 0 } "
        "values { name: \"GREEN\" value: 1 } }"
        "enums { " + Position(1, 1) +
        " qualified_name: \"a.F\" name: \"F\" values { name: \"ONE\" value: 1 } }" +
        Type("P", Field("x", 1, Singular(kInt32)) + Field("y", 2, Singular(kInt32))) +
        Type("Node", Field("value", 1, Singular(kInt32)) +
                         Field("next", 2, Option("type_name: \"a.Node\""))) +
        Component("C", 101,
                  Field("x", 1, Singular(kInt32)) + Field("o", 2, Option(kString)) +
                      Field("l", 3, List("enum_name: \"a.E\"")) +
                      Field("m", 4, Map(kString, kInt64)) + Field("b", 5, Singular(kBytes)) +
                      Field("e", 6, Singular(kEntityId)) + Field("d", 7, Singular(kDouble)) +
                      "commands { " + Position(1, 1) +
                      " name: \"go\" request_type: \"a.P\" response_type: \"a.Node\" "
                      "index: 5 }") +
        Component("Shapes", 102,
                  Field("coords", 1, List("type_name: \"a.P\"")) +
                      Field("scores", 2, Map(kEntityId, kInt32)) +
                      Field("f", 3, Option("enum_name: \"a.F\"")) +
                      Field("s", 4, Singular(kString)) + Field("u", 5, Singular(kUint64)) +
                      Field("i", 6, Singular(kInt64)) + Field("g", 7, Singular(kFloat)) +
                      Field("ok", 8, List(kBool)) +
                      "events { " + Position(1, 1) +
                      " name: \"moved\" type: \"a.P\" index: 1 }") +
        Component("Health", 103, Field("hp", 1, Singular(kEntityId))) +
        Component("Holder", 104, Field("e", 1, Singular(kEntity))) +
        Component("Chain", 105, "data_type: \"a.Node\"") +
        Component("Values", 106,
                  Field("i", 1, List(kInt64)) + Field("s", 2, List(kString)) +
                      Field("t", 3, List(kBool)) + Field("u", 4, List(kUint64)) +
                      Field("b", 5, List(kBytes)));
    // The schema text is encoded into bundle bytes and loaded through the C API; a load error
    // stops the test and prints the bundle's error text.
    const std::string bytes = EncodeBundle(FileText("a.schema", "a", body));
    bundle_.reset(Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     static_cast<std::uint32_t>(bytes.size())));
    ASSERT_EQ(Schema_Bundle_GetError(bundle_.get()), nullptr)
        << Schema_Bundle_GetError(bundle_.get());
  }

  const schema::ComponentDefinition& ComponentOf(std::uint32_t id) {
    const auto found = bundle_->result.bundle->FindComponentById(id);
    EXPECT_TRUE(found.found);
    return *found.definition;
  }

  // Dumps the data of component `id`; text "" when the writer reported an error.
  std::string Dump(std::uint32_t id, Schema_Object* fields) {
    // The context appends to warnings_ and errors_, which keep growing across calls, so tests
    // clear both before a dump whose messages they check.
    ConversionContext context{*bundle_->result.bundle, warnings_, errors_};
    const JsonPath root;
    PbioJson out;
    const bool ok = schema::json::ComponentDataToJson(context, root, ComponentOf(id), fields, out);
    // A conversion fails exactly when it recorded an error, and on failure its output is not used
    // and "" is returned.
    EXPECT_EQ(ok, errors_.empty());
    return ok ? std::string(out.dump()) : "";
  }

  BundlePtr bundle_;
  std::vector<std::string> warnings_;
  std::vector<std::string> errors_;
};

TEST_F(JsonWriterTest, ComponentDataExactText) {
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  // Field 3 is a list of a.E, so value 0 is written by name as RED.
  Schema_AddEnum(fields, 3, 0);
  // A map entry is an object with the key in field 1 and the value in field 2; the map is written
  // as a list of key/value objects.
  Schema_Object* entry = Schema_AddObject(fields, 4);
  Schema_AddBytes(entry, 1, reinterpret_cast<const std::uint8_t*>("k"), 1);
  // 9007199254740993 is 2^53+1, above 2^53-1, which raises the warning checked below at path
  // m[0].value.
  Schema_AddInt64(entry, 2, 9007199254740993);
  const std::uint8_t bytes[] = {1, 2, 3};
  Schema_AddBytes(fields, 5, bytes, 3);
  Schema_AddEntityId(fields, 6, 5);
  // NaN has no JSON number form and is written as the string "NaN".
  Schema_AddDouble(fields, 7, std::numeric_limits<double>::quiet_NaN());
  // Keys come out sorted, bytes 1,2,3 become base64 AQID, the EntityId is a string, absent x is 0
  // and absent option o is [].
  EXPECT_EQ(Dump(101, fields),
            R"({"b":"AQID","d":"NaN","e":"5","l":["RED"],"m":[{"key":"k","value":9007199254740993}],"o":[],"x":0})");
  EXPECT_EQ(schema::json::JoinLines(warnings_),
            "While processing m[0].value: Storing a number greater than 2^53-1 may lose "
            "information in some JSON processors.");
}

TEST_F(JsonWriterTest, ErrorsAndWarningsAtTheirPaths) {
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  // Three P objects in coords, with x set to 0, 1 and 2 and y left absent.
  for (int i = 0; i < 3; ++i) {
    Schema_Object* p = Schema_AddObject(fields, 1);
    Schema_AddInt32(p, 1, i);
  }
  Schema_Object* entry = Schema_AddObject(fields, 2);
  Schema_AddEntityId(entry, 1, 0);  // key out of range
  Schema_AddInt32(entry, 2, 1);
  Schema_AddEnum(fields, 3, 1);
  Schema_AddEnum(fields, 3, 7);  // two values in an option
  // Field 4 is the string s; the byte 0xff is not valid UTF-8, which gives a warning, not an
  // error.
  Schema_AddBytes(fields, 4, reinterpret_cast<const std::uint8_t*>("ab\xff"), 3);
  // 9007199254740991 is exactly 2^53-1, so u gives no warning, while -9007199254740992 (-2^53) in
  // i is below -2^53+1 and does.
  Schema_AddUint64(fields, 5, 9007199254740991ull);
  Schema_AddInt64(fields, 6, -9007199254740992);
  // 0.1f is written as its exact double value, 0.10000000149011612.
  Schema_AddFloat(fields, 7, 0.1f);
  // Both errors come from one pass: the writer goes on after the first error, and the dump as a
  // whole fails.
  EXPECT_EQ(Dump(102, fields), "");
  EXPECT_EQ(schema::json::JoinLines(errors_),
            "While processing scores[0].key: Entity ID '0' is outside the range of valid entity "
            "IDs. Should be in the range [1, 2^63-1].\n"
            "While processing f: Option field has 2 elements. Expected 0 or 1 elements.");
  EXPECT_EQ(schema::json::JoinLines(warnings_),
            "While processing s: string field contains an invalid UTF-8 code point. Invalid "
            "characters will be replaced with the UTF-8 replacement character.\n"
            "While processing i: Storing a number less than -2^53+1 may lose information in "
            "some JSON processors.");

  // The values themselves, with the option and the key fixed.
  errors_.clear();
  warnings_.clear();
  // With scores and f cleared, a single f value of 7 is no longer a count error but an unknown
  // enum value, since F only has ONE=1.
  Schema_ClearField(fields, 2);
  Schema_ClearField(fields, 3);
  Schema_AddEnum(fields, 3, 7);
  EXPECT_EQ(Dump(102, fields), "");
  EXPECT_EQ(schema::json::JoinLines(errors_), "While processing f: Enum 'a.F' has no value "
                                              "assigned to 7.");
  errors_.clear();
  warnings_.clear();
  Schema_ClearField(fields, 3);
  // Absent y in each P is 0, absent f and the empty lists are [], and the invalid byte in s
  // becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Dump(102, fields),
            "{\"coords\":[{\"x\":0,\"y\":0},{\"x\":1,\"y\":0},{\"x\":2,\"y\":0}],\"f\":[],"
            "\"g\":0.10000000149011612,\"i\":-9007199254740992,\"ok\":[],\"s\":\"ab\xef\xbf\xbd\","
            "\"scores\":[],\"u\":9007199254740991}");

  // An absent EntityId is 0, and an error path inside an entity.
  errors_.clear();
  warnings_.clear();
  DataPtr holder(Schema_CreateComponentData());
  // An entity field holds one object per component, numbered by component ID, and each is written
  // under its qualified name, as in e[a.Health].
  Schema_Object* entity = Schema_AddObject(Schema_GetComponentDataFields(holder.get()), 1);
  Schema_AddObject(entity, 103);     // a.Health without hp
  Schema_AddObject(entity, 1234);  // not in the bundle
  EXPECT_EQ(Dump(104, Schema_GetComponentDataFields(holder.get())), "");
  // Health's hp is absent and read as EntityId 0, which is out of range, and component 1234 fails
  // at the entity itself.
  EXPECT_EQ(schema::json::JoinLines(errors_),
            "While processing e[a.Health].hp: Entity ID '0' is outside the range of valid "
            "entity IDs. Should be in the range [1, 2^63-1].\n"
            "While processing e: Component ID 1234 not found in schema bundle.");
}

// Each value written for component 106 is also built as a Python value, and the dump must equal
// json.dumps with sorted keys, compact separators and raw non-ASCII characters, byte for byte;
// bytes fields go through base64.
TEST_F(JsonWriterTest, ValuesMatchPythonJsonAndBase64) {
  const std::vector<std::int64_t> ints = {0,        -1,      1,         2147483647,
                                          INT64_MIN, INT64_MAX, 9007199254740991};
  const std::vector<std::uint64_t> unsigneds = {0, UINT64_MAX, 18446744073709551000ull};
  // The strings cover empty text, quotes, backslash and slash, an embedded NUL, control characters
  // including DEL, multi-byte UTF-8 with U+2028 and U+2029, and HTML-sensitive characters, so the
  // writer must escape each exactly as Python does.
  const std::vector<std::string> strings = {
      "", "plain", "quote\" back\\ slash/", std::string("nul\0x", 5), "\x01\x1f\x7f\b\f\n\r\t",
      "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\xe2\x80\xa9 <>&'"};
  // The blobs run from 0 to 6 bytes so that every base64 padding case appears, plus bytes that are
  // not valid text.
  const std::vector<std::string> blobs = {"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                          std::string("\0\xff\xfe\x80", 4)};
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  std::string script =
      "import json, base64, sys\n"
      "v = {'i': [";
  // Integers reach Python as decimal literals, so extremes like INT64_MIN and UINT64_MAX stay
  // exact and must be written as exact JSON numbers.
  for (std::int64_t i : ints) {
    Schema_AddInt64(fields, 1, i);
    script += std::to_string(i) + ",";
  }
  script += "], 's': [";
  for (const std::string& s : strings) {
    Schema_AddBytes(fields, 2, reinterpret_cast<const std::uint8_t*>(s.data()),
                    static_cast<std::uint32_t>(s.size()));
    // Strings reach Python as hex and are decoded as UTF-8 there, so no Python escaping is
    // involved; each byte gives its high then low nibble, 0xc3 becoming c3.
    script += "bytes.fromhex('";
    for (unsigned char c : s) {
      static const char kHex[] = "0123456789abcdef";
      script += kHex[c >> 4];
      script += kHex[c & 15];
    }
    script += "').decode('utf-8'),";
  }
  script += "], 't': [True, False], 'u': [";
  // Bools are added as 1 and 0 and must be written as true and false.
  Schema_AddBool(fields, 3, 1);
  Schema_AddBool(fields, 3, 0);
  for (std::uint64_t u : unsigneds) {
    Schema_AddUint64(fields, 4, u);
    script += std::to_string(u) + ",";
  }
  script += "], 'b': [";
  for (const std::string& b : blobs) {
    Schema_AddBytes(fields, 5, reinterpret_cast<const std::uint8_t*>(b.data()),
                    static_cast<std::uint32_t>(b.size()));
    script += "base64.b64encode(bytes.fromhex('";
    for (unsigned char c : b) {
      static const char kHex[] = "0123456789abcdef";
      script += kHex[c >> 4];
      script += kHex[c & 15];
    }
    script += "')).decode(),";
  }
  // ensure_ascii=False leaves non-ASCII characters unescaped, and writing UTF-8 bytes to
  // stdout.buffer keeps the output independent of the console encoding.
  script +=
      "]}\n"
      "sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=False).encode('utf-8'))\n";
  const PythonResult python = RunPython(script);
  ASSERT_EQ(python.exit_code, 0);
  EXPECT_EQ(Dump(106, fields), python.output);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(JsonWriterTest, UpdatesWriteSetOrClearedFieldsAndEvents) {
  UpdatePtr update(Schema_CreateComponentUpdate());
  // Field 1 (coords) is reported cleared and written as an empty list; field 99 is not in
  // component 102 and does not appear.
  Schema_AddComponentUpdateClearedField(update.get(), 1);
  Schema_AddComponentUpdateClearedField(update.get(), 99);
  // Event objects are keyed by event index: two for index 1, moved, each a P whose absent member
  // is 0, and one for index 9, which the component does not declare and which is not written.
  Schema_Object* events = Schema_GetComponentUpdateEvents(update.get());
  Schema_AddInt32(Schema_AddObject(events, 1), 1, 3);
  Schema_AddInt32(Schema_AddObject(events, 1), 2, 4);
  Schema_AddObject(events, 9);
  ConversionContext context{*bundle_->result.bundle, warnings_, errors_};
  PbioJson out;
  EXPECT_TRUE(schema::json::ComponentUpdateToJson(context, JsonPath(), ComponentOf(102),
                                                  update.get(), out));
  EXPECT_EQ(out.dump(), R"({"coords":[],"moved":[{"x":3,"y":0},{"x":0,"y":4}]})");
}

TEST_F(JsonWriterTest, NestingBound) {
  // A linked list of 100 nodes through an option is ordinary data.
  DataPtr chain(Schema_CreateComponentData());
  // Each node sets value and, except the last, opens the next node inside option field 2.
  Schema_Object* node = Schema_GetComponentDataFields(chain.get());
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    Schema_AddInt32(node, 1, i);
    if (i < 99) node = Schema_AddObject(node, 2);
    // One opening per node; keys sort next before value, so each node's value follows the closing
    // of its next list.
    expected += "{\"next\":[";
  }
  expected += "],\"value\":99}";
  // Node 99's next is empty, then each outer node closes the list holding its successor, e.g. node
  // 98 ends with ],"value":98}.
  for (int i = 98; i >= 0; --i) expected += "],\"value\":" + std::to_string(i) + "}";
  EXPECT_EQ(Dump(105, Schema_GetComponentDataFields(chain.get())), expected);
  EXPECT_TRUE(errors_.empty());

  // Entities inside entities: 1000 levels are written, 1001 are refused.
  for (const int levels : {1000, 1001}) {
    errors_.clear();
    DataPtr holder(Schema_CreateComponentData());
    Schema_Object* fields = Schema_GetComponentDataFields(holder.get());
    for (int i = 0; i < levels; ++i) {
      Schema_Object* entity = Schema_AddObject(fields, 1);
      // Each entity except the last holds a Holder component whose e field holds the next entity;
      // the innermost gets no component and is written as {}.
      if (i + 1 < levels) fields = Schema_AddObject(entity, 104);
    }
    const std::string nested = Dump(104, Schema_GetComponentDataFields(holder.get()));
    if (levels == 1000) {
      EXPECT_TRUE(errors_.empty());
      std::string expected = "{\"e\":";
      // For 1000 levels: the root's e, then 999 Holder components each opening a.Holder and its e,
      // then the empty innermost entity, then 999 pairs of closings and the root's brace.
      for (int i = 0; i < 999; ++i) expected += "{\"a.Holder\":{\"e\":";
      expected += "{}";
      for (int i = 0; i < 999; ++i) expected += "}}";
      EXPECT_EQ(nested, expected + "}");
    } else {
      ASSERT_EQ(errors_.size(), 1u);
      // Only one error is recorded; the test checks its message and that its path starts with
      // e[a.Holder].e.
      EXPECT_NE(errors_[0].find(": Value nested more than 1000 levels deep."), std::string::npos);
      EXPECT_EQ(errors_[0].rfind("While processing e[a.Holder].e", 0), 0u);
    }
  }
}

TEST_F(JsonWriterTest, DumpFunctions) {
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  Schema_AddEntityId(fields, 6, 5);
  Schema_AddInt64(fields, 7, 1);  // not the double field's: not written
  Schema_AddBytes(fields, 2, reinterpret_cast<const std::uint8_t*>("\xc3\xa9\n"), 3);
  // Through the C API the default double is written 0.0, option o carries the string from field 2
  // with é raw and the newline escaped, and absent bytes b is the empty string.
  JsonPtr json(Schema_Json_DumpComponentData(bundle_.get(), 101, data.get()));
  ASSERT_NE(json, nullptr) << LastError();
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()),
               "{\"b\":\"\",\"d\":0.0,\"e\":\"5\",\"l\":[],\"m\":[],\"o\":[\"\xc3\xa9\\n\"],\"x\":0}");
  // A clean success leaves both the last error and the last warning empty.
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
  EXPECT_EQ(Schema_Json_GetLastWarning(), nullptr);
  // Destroy accepts NULL.
  Schema_Json_Destroy(nullptr);

  // Failures, in the order the checks run.
  const std::string bad_bytes = "\x0a\x05\x01";
  // These bytes do not form a valid bundle, and dumps against the result report an invalid bundle.
  BundlePtr failed(Schema_Bundle_Load(
      reinterpret_cast<const std::uint8_t*>(bad_bytes.data()), 3));
  EXPECT_EQ(Schema_Json_DumpComponentData(failed.get(), 101, nullptr), nullptr);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");
  // A NULL bundle gives the same error, reported before the empty type name and NULL object.
  EXPECT_EQ(Schema_Json_DumpObject(nullptr, "", nullptr), nullptr);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");
  // The NULL update is reported before component 9999 is looked up.
  EXPECT_EQ(Schema_Json_DumpComponentUpdate(bundle_.get(), 9999, nullptr), nullptr);
  EXPECT_EQ(LastError(), "Component update is NULL.");
  // An empty type name is reported before the NULL object.
  EXPECT_EQ(Schema_Json_DumpObject(bundle_.get(), "", nullptr), nullptr);
  EXPECT_EQ(LastError(), "Qualified type name is empty.");
  EXPECT_EQ(Schema_Json_DumpObject(bundle_.get(), "a.Q", fields), nullptr);
  EXPECT_EQ(LastError(), "Type 'a.Q' not found in schema bundle.");
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  // Component lookup comes before the command index check.
  EXPECT_EQ(Schema_Json_DumpCommandRequest(bundle_.get(), 1234, 0, request), nullptr);
  EXPECT_EQ(LastError(), "Component ID 1234 not found in schema bundle.");
  EXPECT_EQ(Schema_Json_DumpCommandRequest(bundle_.get(), 101, 0, request), nullptr);
  EXPECT_EQ(LastError(), "Command index 0 is not valid. Indices start from 1.");
  // Component 101 declares one command, so index 2 does not exist; only the start of the message
  // is fixed.
  EXPECT_EQ(Schema_Json_DumpCommandRequest(bundle_.get(), 101, 2, request), nullptr);
  EXPECT_EQ(LastError().rfind("Command index 2 does not exist in component ", 0), 0u)
      << LastError();
  // The first declared command, whatever index the schema gave it.
  Schema_AddInt32(Schema_GetCommandRequestObject(request), 2, -3);
  json.reset(Schema_Json_DumpCommandRequest(bundle_.get(), 101, 1, request));
  ASSERT_NE(json, nullptr) << LastError();
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()), R"({"x":0,"y":-3})");
  Schema_DestroyCommandRequest(request);
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  // The response type is Node, written with value 0 and an empty next.
  json.reset(Schema_Json_DumpCommandResponse(bundle_.get(), 101, 1, response));
  ASSERT_NE(json, nullptr) << LastError();
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()), R"({"next":[],"value":0})");
  Schema_DestroyCommandResponse(response);

  // A failed conversion keeps its warnings; a success with warnings reports them.
  Schema_ClearField(fields, 6);
  Schema_AddInt64(Schema_AddObject(fields, 4), 2, INT64_MIN);
  EXPECT_EQ(Schema_Json_DumpComponentData(bundle_.get(), 101, data.get()), nullptr);
  EXPECT_EQ(LastError(), "While processing e: Entity ID '0' is outside the range of valid "
                         "entity IDs. Should be in the range [1, 2^63-1].");
  ASSERT_NE(Schema_Json_GetLastWarning(), nullptr);
  EXPECT_STREQ(Schema_Json_GetLastWarning(),
               "While processing m[0].value: Storing a number less than -2^53+1 may lose "
               "information in some JSON processors.");
  // Another thread's success leaves this thread's error alone.
  std::thread([&] {
    EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
    Schema_Object* point = Schema_AllocateObject(fields);
    JsonPtr other(Schema_Json_DumpObject(bundle_.get(), "a.P", point));
    EXPECT_NE(other, nullptr);
  }).join();
  EXPECT_NE(Schema_Json_GetLastError(), nullptr);
  // With e valid again the dump succeeds and clears the error, while the INT64_MIN warning is
  // still reported.
  Schema_AddEntityId(fields, 6, 1);
  json.reset(Schema_Json_DumpComponentData(bundle_.get(), 101, data.get()));
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
  EXPECT_NE(Schema_Json_GetLastWarning(), nullptr);
}

}  // namespace
