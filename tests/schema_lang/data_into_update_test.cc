// Component data turned into a whole-state update: defaults and cleared
// marks for what the data lacks, fields found by id whatever their declared
// order, field arrays element by element, and the failures that leave the
// data alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/wire_forms.h"
#include "schema_lang/json_fixture.h"
#include "support/python_peer.h"
#include "worker_sdk/schema.h"

namespace {

using namespace json_test;

class DataIntoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
    // a.Arr declares its fields out of order and a field array x of three
    // numbers from 5 (carried as its three elements).
    std::string array;
    for (int i = 0; i < 3; ++i) {
      array += Field("x_" + std::to_string(i), 5 + i, Singular(kInt32),
                     "array { name: \"x\" size: 3 }");
    }
    bundle_ = LoadBundle(
        Enum("E", "values { name: \"ONE\" value: 1 }") +
        Type("P", Field("x", 1, Singular(kInt32))) +
        Type("Arr", Field("c", 3, Singular(kInt32)) + Field("a", 1, Singular(kString)) +
                        Field("b", 2, List(kInt64)) + array +
                        Field("p", 4, Singular("type_name: \"a.P\"")) +
                        Field("e", 8, Singular("enum_name: \"a.E\"")) +
                        Field("m", 9, Map(kString, kDouble))) +
        Component("Conv", 301,
                  Field("x", 1, Singular(kInt32)) + Field("o", 2, Option(kString)) +
                      Field("l", 3, List(kInt32))) +
        Component("Arrays", 302, "data_type: \"a.Arr\""));
    ASSERT_NE(bundle_, nullptr);
  }

  // Converts, collecting the messages of the callback.
  UpdatePtr Convert(std::uint32_t component_id, Schema_ComponentData* data) {
    return UpdatePtr(Schema_ConvertComponentDataIntoUpdate(
        bundle_.get(), component_id, data, &messages_,
        [](void* user_data, const char* message) {
          static_cast<std::vector<std::string>*>(user_data)->push_back(message);
        }));
  }

  BundlePtr bundle_;
  std::vector<std::string> messages_;
};

TEST_F(DataIntoUpdateTest, EmptyDataSetsDefaultsAndClears) {
  DataPtr data(Schema_CreateComponentData());
  UpdatePtr update = Convert(301, data.get());
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(messages_.empty());
  // protoc reads the encoded update: cleared 2 and 3, and field 1 holding 0.
  const Result<PbioByteVector> encoded = EncodeComponentUpdate(301, *update);
  ASSERT_TRUE(encoded);
  const PythonResult protoc = RunPython(
      "import subprocess, sys\n"
      "r = subprocess.run(['protoc', '--decode_raw'], input=sys.stdin.buffer.read(), "
      "capture_output=True)\n"
      "sys.stdout.buffer.write(r.stdout)\n"
      "sys.exit(r.returncode)\n",
      std::string(encoded.Value().begin(), encoded.Value().end()));
  ASSERT_EQ(protoc.exit_code, 0);
  // The cleared ids come packed, in no particular order.
  const std::string state = "2 {\n  301 {\n    1: 0\n  }\n}\n";
  EXPECT_TRUE(protoc.output == "1: \"\\002\\003\"\n" + state ||
              protoc.output == "1: \"\\003\\002\"\n" + state)
      << protoc.output;

  // A data type's fields: a nested type defaults to an empty object, an
  // enumeration to 0 whether or not it names 0, each array element to its own
  // default.
  update = Convert(302, data.get());
  ASSERT_NE(update, nullptr);
  Schema_Object* fields = Schema_GetComponentUpdateFields(update.get());
  EXPECT_EQ(Schema_GetInt32Count(fields, 3), 1u);
  EXPECT_EQ(Schema_GetBytesCount(fields, 1), 1u);
  EXPECT_EQ(Schema_GetBytesLength(fields, 1), 0u);
  EXPECT_EQ(Schema_GetObjectCount(fields, 4), 1u);
  EXPECT_EQ(Schema_GetEnumCount(fields, 8), 1u);
  for (std::uint32_t id = 5; id <= 7; ++id) EXPECT_EQ(Schema_GetInt32Count(fields, id), 1u);
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update.get()), 2u);
  EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(update.get(), 2));
  EXPECT_TRUE(Schema_IsComponentUpdateFieldCleared(update.get(), 9));
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(Schema_GetComponentUpdateEvents(update.get())), 0u);
}

TEST_F(DataIntoUpdateTest, KeepsEveryFieldWhateverTheDeclaredOrder) {
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  Schema_AddBytes(fields, 1, reinterpret_cast<const std::uint8_t*>("s"), 1);
  Schema_AddInt64(fields, 2, 7);
  Schema_AddInt64(fields, 2, 8);
  Schema_AddInt32(fields, 3, 9);
  Schema_AddInt32(Schema_AddObject(fields, 4), 1, 4);
  for (int i = 0; i < 3; ++i) Schema_AddInt32(fields, 5 + i, 10 + i);
  Schema_AddEnum(fields, 8, 1);
  Schema_Object* entry = Schema_AddObject(fields, 9);
  Schema_AddDouble(entry, 2, 0.5);
  Schema_AddObject(fields, 9);
  Schema_AddInt32(fields, 99, 1);  // no field of the component

  UpdatePtr update = Convert(302, data.get());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(fields), 0u);  // the data is emptied
  Schema_Object* out = Schema_GetComponentUpdateFields(update.get());
  EXPECT_EQ(Schema_GetBytesLength(out, 1), 1u);
  ASSERT_EQ(Schema_GetInt64Count(out, 2), 2u);
  EXPECT_EQ(Schema_IndexInt64(out, 2, 1), 8);
  EXPECT_EQ(Schema_GetInt32(out, 3), 9);
  EXPECT_EQ(Schema_GetInt32(Schema_GetObject(out, 4), 1), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Schema_GetInt32(out, 5 + i), 10 + i);
  EXPECT_EQ(Schema_GetEnum(out, 8), 1u);
  EXPECT_EQ(Schema_GetObjectCount(out, 9), 2u);
  EXPECT_EQ(Schema_GetInt32Count(out, 99), 0u);
  EXPECT_EQ(Schema_GetComponentUpdateClearedFieldCount(update.get()), 0u);

  // What the data held is what the update now says, in JSON too.
  JsonPtr json(Schema_Json_DumpComponentUpdate(bundle_.get(), 302, update.get()));
  ASSERT_NE(json, nullptr) << LastError();
  EXPECT_STREQ(Schema_Json_GetJsonString(json.get()),
               R"({"a":"s","b":[7,8],"c":9,"e":"ONE","m":[{"key":"","value":0.5},)"
               R"({"key":"","value":0.0}],"p":{"x":4},"x":10})");
}

TEST_F(DataIntoUpdateTest, FailuresLeaveTheDataAlone) {
  DataPtr data(Schema_CreateComponentData());
  Schema_AddInt32(Schema_GetComponentDataFields(data.get()), 1, 5);
  EXPECT_EQ(Convert(1234, data.get()), nullptr);
  EXPECT_EQ(messages_, std::vector<std::string>{"Component ID 1234 not found in schema bundle."});
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(data.get()), 1), 5);

  messages_.clear();
  const std::string bad_bytes = "\x0a\x05\x01";
  BundlePtr failed(Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bad_bytes.data()), 3));
  EXPECT_EQ(Schema_ConvertComponentDataIntoUpdate(
                failed.get(), 301, data.get(), &messages_,
                [](void* user_data, const char* message) {
                  static_cast<std::vector<std::string>*>(user_data)->push_back(message);
                }),
            nullptr);
  EXPECT_EQ(messages_, std::vector<std::string>{"Schema bundle is invalid."});
  // No callback: nothing is reported, and nothing breaks.
  EXPECT_EQ(Schema_ConvertComponentDataIntoUpdate(nullptr, 301, data.get(), nullptr, nullptr),
            nullptr);
  EXPECT_EQ(Schema_GetInt32Count(Schema_GetComponentDataFields(data.get()), 1), 1u);
}

}  // namespace
