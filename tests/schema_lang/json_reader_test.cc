// JSON read into schema objects: a table of values and their errors, the
// load functions' checks, a round trip through python's json over every field
// kind, and the nesting bound.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "schema_lang/json_fixture.h"
#include "schema_lang/json_reader.h"
#include "support/python_peer.h"
#include "worker_sdk/schema.h"

namespace {

using namespace json_test;

// Component a.All (200) has, for each bundle primitive code c with name n, the
// fields s_n = c (n in lower case), o_n = 100 + c (option) and l_n = 200 + c (list), then
// enumeration, type and map fields, an event and a command.
std::string EveryKindBody() {
  std::string fields;
  // Each primitive code gets three field ids: code, 100 + code and 200 + code. For example, code
  // 15 (EntityId) gives s_entityid 15, o_entityid 115 and l_entityid 215, which the tests use
  // directly as ids.
  for (int code = 1; code <= 17; ++code) {
    std::string name = kPrimitiveNames[code - 1];
    // Lower-casing gives JSON member names such as s_entityid from "EntityId".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields += Field("s_" + name, code, Singular(Primitive(code))) +
              Field("o_" + name, 100 + code, Option(Primitive(code))) +
              Field("l_" + name, 200 + code, List(Primitive(code)));
  }
  // Ids 301 to 310 cover the rest. The four maps pair string with int32, int64 with a type,
  // EntityId with an enumeration and bool with bytes, so both keys and values span several kinds.
  fields += Field("se", 301, Singular("enum_name: \"a.E\"")) +
            Field("oe", 302, Option("enum_name: \"a.E\"")) +
            Field("le", 303, List("enum_name: \"a.E\"")) +
            Field("st", 304, Singular("type_name: \"a.P\"")) +
            Field("ot", 305, Option("type_name: \"a.P\"")) +
            Field("lt", 306, List("type_name: \"a.P\"")) +
            Field("m1", 307, Map(kString, kInt32)) +
            Field("m2", 308, Map(kInt64, "type_name: \"a.P\"")) +
            Field("m3", 309, Map(kEntityId, "enum_name: \"a.E\"")) +
            Field("m4", 310, Map(kBool, kBytes));
  // Node refers to itself through an option. Health (103) holds an EntityId, Holder (104) holds an
  // Entity, and Chain (105) takes Node as its data type. The command is given index 7 but is
  // loaded as 1.
  return Enum("E", "values { name: \"RED\" value: 0 } values { name: \"GREEN\" value: 1 }") +
         Type("P", Field("x", 1, Singular(kInt32)) + Field("y", 2, Singular(kInt32))) +
         Type("Node", Field("value", 1, Singular(kInt32)) +
                          Field("next", 2, Option("type_name: \"a.Node\""))) +
         Component("All", 200,
                   fields + Event("moved", "a.P", 1) + Command("go", "a.P", "a.Node", 7)) +
         Component("Health", 103, Field("hp", 1, Singular(kEntityId))) +
         Component("Holder", 104, Field("e", 1, Singular(kEntity))) +
         Component("Chain", 105, "data_type: \"a.Node\"");
}

class JsonReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
    bundle_ = LoadBundle(EveryKindBody());
    ASSERT_NE(bundle_, nullptr);
  }

  BundlePtr bundle_;
};

// One member of an a.All update and what reading it gives: the last error, or
// "" and a check of the fields.
struct ReadCase {
  using Check = std::function<void(Schema_ComponentUpdate*, Schema_Object*)>;
  // check may stay empty only for cases that expect an error, since the loop calls it only when
  // error is empty.
  ReadCase(std::string json_in, std::string error_in, Check check_in = {})
      : json(std::move(json_in)), error(std::move(error_in)), check(std::move(check_in)) {}
  std::string json;
  std::string error;
  Check check;
};

TEST_F(JsonReaderTest, ValuesAndTheirErrors) {
  using Update = Schema_ComponentUpdate*;
  using Fields = Schema_Object*;
  // Builds the string from pointer and length, so embedded NUL bytes survive the comparison.
  const auto bytes_of = [](Fields fields, std::uint32_t id) {
    return std::string(reinterpret_cast<const char*>(Schema_GetBytes(fields, id)),
                       Schema_GetBytesLength(fields, id));
  };
  // Shared tail of every invalid float and double string error.
  const std::string kNaNs = "Should be a JSON number, or the string NaN, Infinity or -Infinity.";
  // Tail of every out-of-range entity id error; each case prefixes "Entity ID '" and the text it
  // gave.
  const std::string kRange =
      "' is outside the range of valid entity IDs. Should be in the range [1, 2^63-1].";
  const std::vector<ReadCase> cases = {
      // Integers: JSON integers wrap, floating-point numbers truncate and saturate.
      {R"({"s_int32": 4294967297})", "", [](Update, Fields f) { EXPECT_EQ(Schema_GetInt32(f, 1), 1); }},
      {R"({"s_int32": 2.9})", "", [](Update, Fields f) { EXPECT_EQ(Schema_GetInt32(f, 1), 2); }},
      {R"({"s_int32": -2.9})", "", [](Update, Fields f) { EXPECT_EQ(Schema_GetInt32(f, 1), -2); }},
      {R"({"s_int32": 1e300})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetInt32(f, 1), INT32_MAX); }},
      {R"({"s_int32": -1e300})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetInt32(f, 1), INT32_MIN); }},
      {R"({"s_int32": "3"})", "While processing s_int32: Expected JSON number type, got string."},
      {R"({"s_int32": 1, "s_int32": 2})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetInt32Count(f, 1), 1u); EXPECT_EQ(Schema_GetInt32(f, 1), 2); }},
      {R"({"s_uint32": -1})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetUint32(f, 3), 4294967295u); }},
      {R"({"s_uint64": -1})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetUint64(f, 4), UINT64_MAX); }},
      {R"({"s_uint64": 1e300})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetUint64(f, 4), UINT64_MAX); }},
      {R"({"s_uint64": -5.5})", "", [](Update, Fields f) { EXPECT_EQ(Schema_GetUint64(f, 4), 0u); }},
      {R"({"s_int64": 9.3e18})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetInt64(f, 2), INT64_MAX); }},
      {R"({"s_int64": -9223372036854775808, "s_sint64": -9.3e18})", "",
       [](Update, Fields f) {
         // -9223372036854775808 is exactly INT64_MIN as a JSON integer, and -9.3e18 lies below it,
         // so the sint64 saturates to the same value.
         EXPECT_EQ(Schema_GetInt64(f, 2), INT64_MIN);
         EXPECT_EQ(Schema_GetSint64(f, 6), INT64_MIN);
       }},
      {R"({"s_sint32": -7, "s_fixed32": 4294967295, "s_sfixed32": -3, "s_fixed64": 18446744073709551615, "s_sfixed64": -4})",
       "",
       [](Update, Fields f) {
         // Ids are the primitive codes: sint32 5, fixed64 8, fixed32 7, sfixed32 9, sfixed64 10.
         EXPECT_EQ(Schema_GetSint32(f, 5), -7);
         EXPECT_EQ(Schema_GetFixed32(f, 7), 4294967295u);
         EXPECT_EQ(Schema_GetSfixed32(f, 9), -3);
         EXPECT_EQ(Schema_GetFixed64(f, 8), UINT64_MAX);
         EXPECT_EQ(Schema_GetSfixed64(f, 10), -4);
       }},
      // Floating point.
      {R"({"s_double": "NaN", "s_float": "-Infinity"})", "",
       [](Update, Fields f) {
         // The strings NaN and -Infinity are accepted for both double and float fields.
         EXPECT_TRUE(std::isnan(Schema_GetDouble(f, 13)));
         EXPECT_EQ(Schema_GetFloat(f, 12), -std::numeric_limits<float>::infinity());
       }},
      {R"({"s_double": "Infinity", "s_float": 0.1})", "",
       [](Update, Fields f) {
         EXPECT_EQ(Schema_GetDouble(f, 13), std::numeric_limits<double>::infinity());
         // A plain JSON 0.1 is compared against 0.1f, the float nearest to 0.1.
         EXPECT_EQ(Schema_GetFloat(f, 12), 0.1f);
       }},
      {R"({"s_double": 18446744073709551615})", "",
       [](Update, Fields f) { EXPECT_EQ(Schema_GetDouble(f, 13), 18446744073709551616.0); }},
      {R"({"s_double": "nan"})", "While processing s_double: Invalid double value. " + kNaNs},
      {R"({"s_float": "inf"})", "While processing s_float: Invalid float value. " + kNaNs},
      {R"({"s_double": true})",
       "While processing s_double: Expected JSON number or string type, got boolean."},
      // Entity ids are decimal text.
      {R"({"s_entityid": "12abc", "l_entityid": [" +42", "9223372036854775807"]})", "",
       [](Update, Fields f) {
         // Leading digits are read and the rest dropped, so "12abc" gives 12. A leading space and
         // a plus sign are allowed, and INT64_MAX is the top of the valid range.
         EXPECT_EQ(Schema_GetEntityId(f, 15), 12);
         EXPECT_EQ(Schema_IndexEntityId(f, 215, 0), 42);
         EXPECT_EQ(Schema_IndexEntityId(f, 215, 1), INT64_MAX);
       }},
      {R"({"s_entityid": "abc"})",
       "While processing s_entityid: Entity ID 'abc' not valid. Should be a numerical value."},
      {R"({"s_entityid": 0})", "While processing s_entityid: Expected JSON string type, got number."},
      {R"({"s_entityid": "0"})", "While processing s_entityid: Entity ID '0" + kRange},
      {R"({"s_entityid": "-5"})", "While processing s_entityid: Entity ID '-5" + kRange},
      {R"({"s_entityid": "9223372036854775808"})",
       "While processing s_entityid: Entity ID '9223372036854775808" + kRange},
      // Bytes are base64.
      {R"({"s_bytes": "AQID", "l_bytes": ["AQ==", "AQI=", "", "=AAA"]})", "",
       [&](Update, Fields f) {
         // "AQID" decodes to the three bytes 01 02 03.
         EXPECT_EQ(bytes_of(f, 16), "\x01\x02\x03");
         ASSERT_EQ(Schema_GetBytesCount(f, 216), 2u);  // empty values add nothing
         // "AQ==" and "AQI=" give one and two bytes, their padding dropping two and one byte.
         EXPECT_EQ(Schema_IndexBytesLength(f, 216, 0), 1u);
         EXPECT_EQ(Schema_IndexBytesLength(f, 216, 1), 2u);
       }},
      {R"({"s_bytes": ""})", "", [](Update, Fields f) { EXPECT_EQ(Schema_GetBytesCount(f, 16), 0u); }},
      {R"({"s_bytes": "AQIDB"})",
       "While processing s_bytes: base64 string should have a length which is a multiple of 4."},
      {R"({"s_bytes": "AQ=A"})", "While processing s_bytes: base64 string contains padding before the end."},
      {R"({"s_bytes": "AQ==AAAA"})", "While processing s_bytes: base64 string contains padding before the end."},
      {R"({"s_bytes": "A==="})",
       "While processing s_bytes: base64 string has an incorrect padding (1 extra '=')."},
      {R"({"s_bytes": "AQ-_"})", "While processing s_bytes: base64 string contains invalid character."},
      // Strings, booleans and enumerations.
      {R"({"s_string": "", "l_string": ["\u00e9\u0000x"]})", "",
       [&](Update, Fields f) {
         EXPECT_EQ(Schema_GetBytesCount(f, 14), 1u);
         EXPECT_EQ(Schema_GetBytesLength(f, 14), 0u);
         EXPECT_EQ(bytes_of(f, 214), std::string("\xc3\xa9\0x", 4));
       }},
      {R"({"s_bool": 1})", "While processing s_bool: Expected JSON boolean type, got number."},
      {R"({"se": "GREEN", "le": ["RED", "GREEN"]})", "",
       [](Update, Fields f) {
         // GREEN reads as 1, and the list keeps both of its values.
         EXPECT_EQ(Schema_GetEnum(f, 301), 1u);
         EXPECT_EQ(Schema_GetEnumCount(f, 303), 2u);
       }},
      {R"({"se": "BLUE"})", "While processing se: Enum value 'BLUE' does not exist in enum 'a.E'."},
      {R"({"se": 0})", "While processing se: Expected JSON string type, got number."},
      // Options, lists and maps; an empty array clears the field in an update.
      {R"({"o_int32": [], "l_int32": [], "m1": [], "s_int32": 0})", "",
       [](Update u, Fields f) {
         // Each empty array adds no value but marks its field cleared: 101, 201 and 307. s_int32 0
         // is an ordinary value, so the count is 3.
         EXPECT_EQ(Schema_GetInt32Count(f, 101), 0u);
         EXPECT_EQ(Schema_GetInt32Count(f, 201), 0u);
         EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(u), 3u);
         EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(u, 101));
         EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(u, 201));
         EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(u, 307));
       }},
      {R"({"o_int32": [5], "l_int32": [1]})", "",
       [](Update u, Fields f) {
         // An array with a value sets the field and clears nothing.
         EXPECT_EQ(Schema_GetInt32(f, 101), 5);
         EXPECT_EQ(Schema_GetInt32Count(f, 201), 1u);
         EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(u), 0u);
       }},
      {R"({"o_int32": [1, 2]})",
       "While processing o_int32: JSON value for option field has 2 elements. Expected 0 or 1 "
       "elements."},
      {R"({"o_int32": null})",
       "While processing o_int32: JSON value for option field is of type 'null', but was "
       "expecting an array."},
      {R"({"l_int32": 5})",
       "While processing l_int32: JSON value for list field is of type 'number', but was "
       "expecting an array."},
      {R"({"l_int32": [1, "x", true]})",
       "While processing l_int32[1]: Expected JSON number type, got string.\n"
       "While processing l_int32[2]: Expected JSON number type, got boolean."},
      {R"({"m1": {}})",
       "While processing m1: JSON value for map field is of type 'object', but was expecting "
       "an array."},
      {R"({"m1": [{"key": "k"}]})",
       "While processing m1[0]: JSON value for map field 'm1' does not contain a \"value\" "
       "property."},
      {R"({"m1": [{"key": "k", "value": 2}, {"key": "j", "value": 2, "x": 3}]})",
       "While processing m1[1]: JSON value for map field 'm1' contains 3 entries. Expected 2."},
      {R"({"m1": [5]})",
       "While processing m1[0]: JSON value for map field 'm1' does not contain a \"key\" "
       "property.\n"
       "While processing m1[0]: JSON value for map field 'm1' does not contain a \"value\" "
       "property."},
      {R"({"m3": [{"key": "0", "value": "RED"}]})",
       "While processing m3[0].key: Entity ID '0" + kRange},
      {R"({"m2": [{"key": -1, "value": {"x": 1, "y": 2}}]})", "",
       [](Update, Fields f) {
         // A map entry is an object whose key is field 1 and value field 2; the int64 key keeps
         // its sign.
         Schema_Object* entry = Schema_GetObject(f, 308);
         EXPECT_EQ(Schema_GetInt64(entry, 1), -1);
         EXPECT_EQ(Schema_GetInt32(Schema_GetObject(entry, 2), 2), 2);
       }},
      // Objects, entities and events.
      {R"({"st": 5})",
       "While processing st: JSON value is of type 'number', but was expecting an object."},
      {R"({"lt": [{"x": 1, "y": 2}, {"x": 1}]})",
       "While processing lt[1]: JSON object does not contain field 'y'."},
      {R"({"s_entity": {"__entity_id": "3", "a.Health": {"hp": "5"}, "a.Nope": {}}})",
       "While processing s_entity[a.Nope]: Component 'a.Nope' not found in schema bundle."},
      {R"({"s_entity": {"__entity_id": 3, "a.Health": {"hp": "0"}}})",
       "While processing s_entity.__entity_id: Expected JSON string type, got number.\n"
       "While processing s_entity[a.Health].hp: Entity ID '0" + kRange},
      {R"({"s_entity": {"__entity_id": "3", "a.Health": {"hp": "5"}}})", "",
       [](Update, Fields f) {
         // The entity object has one field for each component, keyed by its id 103. __entity_id
         // adds no field, since the unique count is 1.
         Schema_Object* entity = Schema_GetObject(f, 17);
         EXPECT_EQ(Schema_GetUniqueFieldIdCount(entity), 1u);
         EXPECT_EQ(Schema_GetEntityId(Schema_GetObject(entity, 103), 1), 5);
       }},
      {R"({"s_entity": []})", "While processing s_entity: Expected JSON object type, got array."},
      {R"({"moved": {}})",
       "While processing moved: JSON value for event is of type 'object', but was expecting an "
       "array."},
      {R"({"moved": [{"x": 1, "y": 2}, {"x": 3, "y": 4}], "unknown": 1})", "",
       [](Update u, Fields) {
         // Events land in the events object under the event's index 1, one object per array
         // element. The unknown member is ignored without an error or a warning.
         Schema_Object* events = Schema_GetComponentUpdateEvents(u);
         ASSERT_EQ(Schema_GetObjectCount(events, 1), 2u);
         EXPECT_EQ(Schema_GetInt32(Schema_IndexObject(events, 1, 1), 1), 3);
       }},
      {"{}", "",
       [](Update u, Fields f) {
         // An empty object gives no fields, no events and no cleared ids.
         EXPECT_EQ(Schema_GetUniqueFieldIdCount(f), 0u);
         EXPECT_EQ(Schema_GetUniqueFieldIdCount(Schema_GetComponentUpdateEvents(u)), 0u);
         EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(u), 0u);
       }},
      {"[]", "JSON component update is of type 'array', but was expecting an object."},
  };
  for (const ReadCase& test : cases) {
    SCOPED_TRACE(test.json);
    // Each case loads into component 200 (a.All) as an update.
    UpdatePtr update(Schema_Json_LoadComponentUpdate(bundle_.get(), 200, test.json.c_str()));
    if (!test.error.empty()) {
      // A failing load returns null. The last error must match exactly; several errors in one load
      // are joined by newlines in the order read.
      EXPECT_EQ(update, nullptr);
      EXPECT_EQ(LastError(), test.error);
      continue;
    }
    ASSERT_NE(update, nullptr) << LastError();
    // A success leaves both the last error and the last warning unset.
    EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
    EXPECT_EQ(Schema_Json_GetLastWarning(), nullptr);
    // check gets the update and its fields object, where the field ids above are looked up.
    test.check(update.get(), Schema_GetComponentUpdateFields(update.get()));
  }
}

TEST_F(JsonReaderTest, ComponentDataAndObjects) {
  // Data needs every field; members that name none are ignored.
  DataPtr data(Schema_Json_LoadComponentData(bundle_.get(), 103, R"({"hp": "7", "x": 1})"));
  ASSERT_NE(data, nullptr) << LastError();
  EXPECT_EQ(Schema_GetEntityId(Schema_GetComponentDataFields(data.get()), 1), 7);
  // With hp missing the whole load fails, and the message names the first absent field.
  EXPECT_EQ(Schema_Json_LoadComponentData(bundle_.get(), 103, R"({"x": 1})"), nullptr);
  EXPECT_EQ(LastError(), "JSON component data does not contain field 'hp'.");
  EXPECT_EQ(Schema_Json_LoadComponentData(bundle_.get(), 103, "[1]"), nullptr);
  EXPECT_EQ(LastError(), "JSON component data is of type 'array', but was expecting an object.");
  // A data type's fields, through Node's option of itself.
  data.reset(Schema_Json_LoadComponentData(bundle_.get(), 105,
                                           R"({"value": 1, "next": [{"value": 2}]})"));
  // The option's inner Node needs its own next member. The inner object lacks it, and the path
  // names the option field with no index.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(LastError(), "While processing next: JSON object does not contain field 'next'.");

  // Commands count from 1 in declaration order, whatever index the schema gave.
  RequestPtr request(Schema_Json_LoadCommandRequest(bundle_.get(), 200, 1, R"({"x":1,"y":2})"));
  ASSERT_NE(request, nullptr) << LastError();
  // The request type is a.P, so y is field 2.
  EXPECT_EQ(Schema_GetInt32(Schema_GetCommandRequestObject(request.get()), 2), 2);
  ResponsePtr response(
      Schema_Json_LoadCommandResponse(bundle_.get(), 200, 1, R"({"value":3,"next":[]})"));
  ASSERT_NE(response, nullptr) << LastError();
  EXPECT_EQ(Schema_GetInt32(Schema_GetCommandResponseObject(response.get()), 1), 3);

  // A failed object load keeps what it read before the failure, and what
  // the object held already.
  DataPtr holder(Schema_CreateComponentData());
  Schema_Object* object = Schema_GetComponentDataFields(holder.get());
  // The object already holds x = 9 before any JSON is loaded into it.
  Schema_AddInt32(object, 1, 9);
  // LoadObject returns 0 on failure and 1 on success.
  EXPECT_EQ(Schema_Json_LoadObject(bundle_.get(), "a.P", R"({"x": 4, "y": "bad"})", object), 0);
  EXPECT_EQ(LastError(), "While processing y: Expected JSON number type, got string.");
  // x now holds 9 and then 4, and GetInt32 returns the later 4. Values are added, not replaced.
  EXPECT_EQ(Schema_GetInt32Count(object, 1), 2u);
  EXPECT_EQ(Schema_GetInt32(object, 1), 4);
  // y failed, so nothing was added for it.
  EXPECT_EQ(Schema_GetInt32Count(object, 2), 0u);
  // A later success adds to the same object and clears the thread's last error.
  EXPECT_EQ(Schema_Json_LoadObject(bundle_.get(), "a.P", R"({"x": 5, "y": 6})", object), 1);
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
  EXPECT_EQ(Schema_GetInt32(object, 2), 6);
}

TEST_F(JsonReaderTest, LoadChecksInOrder) {
  // Bytes that Schema_Bundle_Load rejects, giving a bundle that carries an error.
  const std::string bad_bytes = "\x0a\x05\x01";
  BundlePtr failed(Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bad_bytes.data()), 3));
  Schema_Object* object = nullptr;
  // The bundle is checked first, so the null JSON and the unknown component id never get reported.
  EXPECT_EQ(Schema_Json_LoadComponentData(failed.get(), 1234, nullptr), nullptr);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");
  // A null bundle gets the same message as a failed one.
  EXPECT_EQ(Schema_Json_LoadComponentUpdate(nullptr, 200, "{}"), nullptr);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");
  EXPECT_EQ(Schema_Json_LoadCommandRequest(failed.get(), 0, 0, ""), nullptr);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");
  EXPECT_EQ(Schema_Json_LoadCommandResponse(failed.get(), 0, 0, ""), nullptr);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");
  EXPECT_EQ(Schema_Json_LoadObject(failed.get(), "", "", nullptr), 0);
  EXPECT_EQ(LastError(), "Schema bundle is invalid.");

  // After the bundle come the type name, the JSON text, the object pointer and then the type
  // lookup. Each call makes one more of these valid to reach the next check.
  EXPECT_EQ(Schema_Json_LoadObject(bundle_.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(LastError(), "Qualified type name is empty.");
  EXPECT_EQ(Schema_Json_LoadObject(bundle_.get(), "a.Q", "", nullptr), 0);
  EXPECT_EQ(LastError(), "JSON string is empty.");
  EXPECT_EQ(Schema_Json_LoadObject(bundle_.get(), "a.Q", "{}", object), 0);
  EXPECT_EQ(LastError(), "Object is NULL.");
  DataPtr holder(Schema_CreateComponentData());
  EXPECT_EQ(Schema_Json_LoadObject(bundle_.get(), "a.Q", "{}",
                                   Schema_GetComponentDataFields(holder.get())),
            0);
  EXPECT_EQ(LastError(), "Type 'a.Q' not found in schema bundle.");
  // For component data, empty JSON is reported before the component id is looked up.
  EXPECT_EQ(Schema_Json_LoadComponentData(bundle_.get(), 1234, ""), nullptr);
  EXPECT_EQ(LastError(), "JSON string is empty.");
  EXPECT_EQ(Schema_Json_LoadComponentData(bundle_.get(), 1234, "{}"), nullptr);
  EXPECT_EQ(LastError(), "Component ID 1234 not found in schema bundle.");
  // Unlike the dumps, a load checks the command index before the component.
  EXPECT_EQ(Schema_Json_LoadCommandRequest(bundle_.get(), 1234, 0, "{}"), nullptr);
  // Index 0 is refused before component 1234 is searched for.
  EXPECT_EQ(LastError(), "Command index 0 is not valid. Indices start from 1.");
  EXPECT_EQ(Schema_Json_LoadCommandResponse(bundle_.get(), 1234, 1, "{}"), nullptr);
  // Index 1 is valid in form, so the unknown component is what fails.
  EXPECT_EQ(LastError(), "Component ID 1234 not found in schema bundle.");
  EXPECT_EQ(Schema_Json_LoadCommandResponse(bundle_.get(), 200, 2, "{}"), nullptr);
  // a.All has one command, so index 2 fails. Only the prefix is compared, since the rest of the
  // message names the component.
  EXPECT_EQ(LastError().rfind("Command index 2 does not exist in component ", 0), 0u)
      << LastError();

  // Text that is not one JSON value, or not valid UTF-8.
  for (const char* text : {"[", "{} {}", "{\"s_double\": 1e999}", "\"\xff\"", "{'a': 1}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Schema_Json_LoadComponentUpdate(bundle_.get(), 200, text), nullptr);
    EXPECT_EQ(LastError().rfind("Error whilst parsing JSON: ", 0), 0u) << LastError();
    // The parser's own detail must follow the prefix, not stand empty.
    EXPECT_GT(LastError().size(), std::strlen("Error whilst parsing JSON: "));
  }

  // A success clears this thread's error and leaves another thread's alone.
  std::thread([&] {
    // The failure here sets only the spawned thread's error.
    EXPECT_EQ(Schema_Json_LoadComponentUpdate(bundle_.get(), 200, "["), nullptr);
    EXPECT_NE(Schema_Json_GetLastError(), nullptr);
  }).join();
  // This thread still holds the error from the last text of the loop above.
  EXPECT_NE(Schema_Json_GetLastError(), nullptr);
  UpdatePtr update(Schema_Json_LoadComponentUpdate(bundle_.get(), 200, " {} "));
  EXPECT_NE(update, nullptr);
  // The successful load, surrounding spaces and all, clears this thread's error.
  EXPECT_EQ(Schema_Json_GetLastError(), nullptr);
}

// A value of every field kind, dumped, passed through python's json.loads
// and json.dumps, loaded and dumped again.
TEST_F(JsonReaderTest, RoundTripThroughPython) {
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* f = Schema_GetComponentDataFields(data.get());
  // Copied into the arena: an added value refers to its bytes.
  const auto add_bytes = [](Schema_Object* object, std::uint32_t id, const std::string& bytes) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // The buffer is owned by the object's arena, so the copied bytes live as long as the data.
    // memcpy is skipped for length 0.
    std::uint8_t* copy = Schema_AllocateBuffer(object, length);
    if (length != 0) std::memcpy(copy, bytes.data(), length);
    Schema_AddBytes(object, id, copy, length);
  };
  // Bases 0, 100 and 200 fill the singular, option and list fields of every primitive; only lists
  // get three values.
  for (const std::uint32_t base : {0u, 100u, 200u}) {
    const std::uint32_t repeat = base == 200 ? 3 : 1;
    for (std::uint32_t i = 0; i < repeat; ++i) {
      // The first value of each kind is an extreme: INT32_MIN, INT64_MIN, or the unsigned maximum.
      Schema_AddInt32(f, base + 1, i == 0 ? INT32_MIN : static_cast<std::int32_t>(i));
      Schema_AddInt64(f, base + 2, i == 0 ? INT64_MIN : INT64_MAX - i);
      Schema_AddUint32(f, base + 3, UINT32_MAX - i);
      Schema_AddUint64(f, base + 4, UINT64_MAX - i);
      Schema_AddSint32(f, base + 5, -5 - static_cast<std::int32_t>(i));
      // Values just past 2^53 have no exact double, so the round trip checks that 64-bit integers
      // travel as exact JSON integers.
      Schema_AddSint64(f, base + 6, -9007199254740993 + i);
      Schema_AddFixed32(f, base + 7, 7 + i);
      Schema_AddFixed64(f, base + 8, 9007199254740993ull + i);
      Schema_AddSfixed32(f, base + 9, -9);
      Schema_AddSfixed64(f, base + 10, -10);
      Schema_AddBool(f, base + 11, i % 2);
      // 0.1f, a float near the type's largest magnitude, and 1e-45f, which rounds to the smallest
      // positive denormal float.
      Schema_AddFloat(f, base + 12, i == 0 ? 0.1f : i == 1 ? -3.4e38f : 1e-45f);
      // NaN and negative zero must survive as well; NaN travels as a string.
      Schema_AddDouble(f, base + 13,
                       i == 0 ? 1e300 : i == 1 ? std::numeric_limits<double>::quiet_NaN()
                                               : -0.0);
      // Mixes multi-byte UTF-8 with a quote, a backslash and control bytes, which the dump must
      // write so that python reads them back unchanged; the second value has an embedded NUL.
      add_bytes(f, base + 14, i == 0 ? "\xc3\xa9 \"\\\x01\x7f\xe2\x80\xa8\xf0\x9f\x98\x80"
                                     : std::string("nul\0", 4));
      // The ends of the valid entity id range, 1 and INT64_MAX.
      Schema_AddEntityId(f, base + 15, i == 0 ? 1 : INT64_MAX);
      // Bytes with a NUL and high bytes, and "fooba", whose five bytes need base64 padding.
      add_bytes(f, base + 16, i == 0 ? std::string("\0\xff\xfe", 3) : "fooba");
      Schema_Object* entity = Schema_AddObject(f, base + 17);
      // Each Entity value holds component 103 (a.Health) with hp 5.
      Schema_AddEntityId(Schema_AddObject(entity, 103), 1, 5);
    }
  }
  Schema_AddEnum(f, 301, 1);
  Schema_AddEnum(f, 302, 0);
  Schema_AddEnum(f, 303, 1);
  Schema_AddEnum(f, 303, 0);
  Schema_AddInt32(Schema_AddObject(f, 304), 1, 1);
  Schema_AddInt32(Schema_AddObject(f, 306), 2, 2);
  Schema_AddObject(f, 306);
  // Keys b, a, b: map entries are kept as a list, so both the duplicate and the unsorted order
  // must come back.
  for (const char* key : {"b", "a", "b"}) {
    Schema_Object* entry = Schema_AddObject(f, 307);
    add_bytes(entry, 1, key);
    Schema_AddInt32(entry, 2, -1);
  }
  Schema_Object* entry = Schema_AddObject(f, 308);
  Schema_AddInt64(entry, 1, -3);
  Schema_AddInt32(Schema_AddObject(entry, 2), 1, 4);
  entry = Schema_AddObject(f, 309);
  Schema_AddEntityId(entry, 1, 9);
  Schema_AddEnum(entry, 2, 1);
  entry = Schema_AddObject(f, 310);
  Schema_AddBool(entry, 1, 1);
  add_bytes(entry, 2, "\x01");

  JsonPtr first(Schema_Json_DumpComponentData(bundle_.get(), 200, data.get()));
  ASSERT_NE(first, nullptr) << LastError();
  const std::string text = Schema_Json_GetJsonString(first.get());
  const PythonResult python = RunPython(
      "import json, sys\n"
      "v = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=False).encode('utf-8'))\n",
      text);
  ASSERT_EQ(python.exit_code, 0);
  // Python re-dumps with sorted keys, compact separators and raw non-ASCII. Equality means the
  // dump already has exactly that form.
  EXPECT_EQ(python.output, text);

  // The python text loads as data and dumps back to the first dump's exact text.
  DataPtr loaded(Schema_Json_LoadComponentData(bundle_.get(), 200, python.output.c_str()));
  ASSERT_NE(loaded, nullptr) << LastError();
  JsonPtr second(Schema_Json_DumpComponentData(bundle_.get(), 200, loaded.get()));
  ASSERT_NE(second, nullptr) << LastError();
  EXPECT_EQ(std::string(Schema_Json_GetJsonString(second.get())), text);

  // The same through an update, whose empty arrays come back as cleared fields.
  UpdatePtr update(Schema_Json_LoadComponentUpdate(bundle_.get(), 200, text.c_str()));
  ASSERT_NE(update, nullptr) << LastError();
  JsonPtr third(Schema_Json_DumpComponentUpdate(bundle_.get(), 200, update.get()));
  ASSERT_NE(third, nullptr) << LastError();
  EXPECT_EQ(std::string(Schema_Json_GetJsonString(third.get())), text);
}

// `levels` Entity values, each holding a.Holder, the last one empty.
std::string NestedEntities(int levels) {
  // levels 1 gives {"e":{}}; levels 2 gives {"e":{"a.Holder":{"e":{}}}}.
  std::string text = "{\"e\":";
  for (int i = 0; i < levels - 1; ++i) text += "{\"a.Holder\":{\"e\":";
  text += "{}";
  for (int i = 0; i < levels - 1; ++i) text += "}}";
  return text + "}";
}

TEST_F(JsonReaderTest, NestingBound) {
  // A linked list of 100 nodes through an option is ordinary data.
  std::string chain;
  // Opens 100 nested nodes. The innermost closes with an empty next and value 99, and the outer
  // ones close with values 98 down to 0, next before value, as the dump writes them.
  for (int i = 0; i < 100; ++i) chain += "{\"next\":[";
  chain += "],\"value\":99}";
  for (int i = 98; i >= 0; --i) chain += "],\"value\":" + std::to_string(i) + "}";
  DataPtr data(Schema_Json_LoadComponentData(bundle_.get(), 105, chain.c_str()));
  ASSERT_NE(data, nullptr) << LastError();
  JsonPtr dumped(Schema_Json_DumpComponentData(bundle_.get(), 105, data.get()));
  ASSERT_NE(dumped, nullptr) << LastError();
  // A chain 100 deep loads and dumps back unchanged, so the bound does not count option nesting of
  // this depth against it.
  EXPECT_EQ(Schema_Json_GetJsonString(dumped.get()), chain);

  // Exactly 1000 Entity levels are still accepted.
  data.reset(Schema_Json_LoadComponentData(bundle_.get(), 104, NestedEntities(1000).c_str()));
  EXPECT_NE(data, nullptr) << LastError();
  for (const int levels : {1001, 100000}) {
    SCOPED_TRACE(levels);
    data.reset(Schema_Json_LoadComponentData(bundle_.get(), 104, NestedEntities(levels).c_str()));
    EXPECT_EQ(data, nullptr);
    const std::string error = LastError();
    // The error's path follows the nesting from the top down to the level where reading stopped.
    EXPECT_EQ(error.rfind("While processing e[a.Holder].e[a.Holder].e", 0), 0u);
    EXPECT_NE(error.find("].e: Value nested more than 1000 levels deep."), std::string::npos);
    // One line only: the failure is not repeated at every enclosing level, even at 100000 levels.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// The bytes of a painted stack that a run left changed. Not instrumented:
// the sanitizer may still hold the dead frames' red zones as poisoned.
__attribute__((no_sanitize_address)) std::size_t TouchedBytes(const unsigned char* stack,
                                                              std::size_t size) {
  // Counts painted bytes from the low end of the buffer, which a downward-growing stack reaches
  // last; everything after the first changed byte is taken as used.
  std::size_t untouched = 0;
  while (untouched < size && stack[untouched] == 0xa5) ++untouched;
  return size - untouched;
}

// Runs `work` on a thread whose 16 MiB stack is painted first and returns
// how much of the stack it used.
std::size_t StackUsedBy(const std::function<void()>& work) {
  // 16 MiB gives room well past the 4 MiB the test allows, so a deep run cannot overflow before it
  // is measured.
  constexpr std::size_t kSize = std::size_t{16} << 20;
  void* stack = nullptr;
  // posix_memalign aligns the stack to 64 KiB. If it fails, 0 is reported as the usage.
  if (posix_memalign(&stack, 1 << 16, kSize) != 0) return 0;
  // Paints every byte with 0xa5, so bytes the thread's frames wrote show as changed afterwards.
  std::memset(stack, 0xa5, kSize);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The new thread runs on this painted buffer instead of a stack of the system's choosing.
  pthread_attr_setstack(&attributes, stack, kSize);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const bool started =
      pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  // The join must finish before the scan, or the thread could still be writing its stack.
  if (started) pthread_join(thread, nullptr);
  const std::size_t used = started ? TouchedBytes(static_cast<unsigned char*>(stack), kSize) : 0;
  // The buffer is freed only after the thread has ended and the scan is done.
  std::free(stack);
  return used;
}

// The nesting bound against the frames it allows: reading and writing 1000
// levels of Entity values (the deepest recursion per level) must fit well
// within the 8 MiB a thread gets by default, under the sanitizers too.
TEST_F(JsonReaderTest, NestingBoundFitsAThreadStack) {
  // used[0] holds the 1-level run and used[1] the 1000-level run.
  std::size_t used[2] = {0, 0};
  for (const int levels : {1, 1000}) {
    const std::string text = NestedEntities(levels);
    // levels == 1000 is the index, false 0 or true 1, into used.
    used[levels == 1000] = StackUsedBy([&] {
      DataPtr data(Schema_Json_LoadComponentData(bundle_.get(), 104, text.c_str()));
      ASSERT_NE(data, nullptr) << LastError();
      JsonPtr json(Schema_Json_DumpComponentData(bundle_.get(), 104, data.get()));
      ASSERT_NE(json, nullptr) << LastError();
      EXPECT_EQ(Schema_Json_GetJsonString(json.get()), text);
    });
  }
  // The 999 extra levels account for the difference. For example, 1,200,000 bytes used against
  // 200,000 gives 1,000,000 / 999, about 1001 bytes a level.
  const std::size_t per_level = (used[1] - used[0]) / 999;
  std::printf("stack: %zu bytes for 1 level, %zu for 1000, %zu a level\n", used[0], used[1],
              per_level);
  RecordProperty("stack_bytes_per_level", static_cast<int>(per_level));
  // 4 MiB is half the 8 MiB default.
  EXPECT_LT(used[1], std::size_t{4} << 20);
}

TEST(JsonReaderParts, EntityIdsAndBase64) {
  using schema::json::Base64DecodeInto;
  using schema::json::EntityIdFromJson;
  struct IdCase {
    std::string text;
    std::int64_t id;  // 0: refused
  };
  // Leading whitespace and a plus sign are accepted and trailing text is dropped. "0x10" reads as
  // 0, and 0 is refused. Values below 1, empty text, a lone sign and overflow are refused; "5\0"
  // stops at the NUL and gives 5.
  for (const IdCase& test : std::vector<IdCase>{{"1", 1},
                                                {"\t\n 42xyz", 42},
                                                {"+7", 7},
                                                {"-1", 0},
                                                {"", 0},
                                                {"-", 0},
                                                {"0x10", 0},
                                                {"9223372036854775807", INT64_MAX},
                                                {"-9223372036854775808", 0},
                                                {"99999999999999999999", 0},
                                                {std::string("5\0", 2), 5}}) {
    SCOPED_TRACE(test.text);
    const Result<std::int64_t> id = EntityIdFromJson(test.text);
    // A refused id yields an error, mapped to 0 to match the table.
    EXPECT_EQ(id ? id.Value() : 0, test.id);
  }
  // Python base64-encodes lengths 0 to 39, byte i of length n being (i * 37 + n) % 256, so every
  // padding form appears many times.
  const PythonResult python = RunPython(
      "import base64, sys\n"
      "for n in range(0, 40):\n"
      "  sys.stdout.write(base64.b64encode(bytes((i * 37 + n) % 256 for i in range(n))).decode()"
      " + '\\n')\n");
  ASSERT_EQ(python.exit_code, 0);
  std::size_t start = 0;
  for (std::size_t n = 0; n < 40; ++n) {
    const std::size_t end = python.output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Each output line is one encoded text, taken between newlines in order of length.
    const std::string text = python.output.substr(start, end - start);
    start = end + 1;
    std::vector<std::uint8_t> out(schema::json::Base64DecodedCapacity(text.size()) + 1);
    const Result<std::size_t> decoded = Base64DecodeInto(text, out.data());
    ASSERT_TRUE(decoded) << text;
    // The decoded count must equal n, the length python encoded.
    ASSERT_EQ(decoded.Value(), n);
    // Rebuilds each expected byte with python's formula.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], (i * 37 + n) % 256);
  }
}

}  // namespace
