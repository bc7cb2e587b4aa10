// JSON snapshot files: the exact lines we write, files read by jq and
// python's json, files python wrote with any layout, and per-entity failures.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "schema_lang/json_fixture.h"
#include "schema_lang/schema_bundle.h"
#include "snapshot/json_snapshot.h"
#include "snapshot/snapshot_fixture.h"
#include "worker/vtable_fixture.h"

namespace {

using namespace snapshot_test;
using json_test::Field;
using json_test::Singular;
using schema_test::Position;

// Builds a component's definition for the schema text; its short name is what follows the last
// dot, or the whole name when there is no dot.
std::string NamedComponent(const std::string& qualified_name, int id, const std::string& body) {
  const std::string name = qualified_name.substr(qualified_name.rfind('.') + 1);
  return "components { " + Position(1, 1) + " qualified_name: \"" + qualified_name +
         "\" name: \"" + name + "\" component_id: " + std::to_string(id) + " " + body + " }";
}

class JsonSnapshotTest : public ::testing::Test {
 protected:
  // Skips the test without protoc. Otherwise it builds a bundle from three files: components 50,
  // 54 (with a double x) and 55, then a.Big (160, with an int64 n), and a.b.C (1000) in a nested
  // path. The parameters are switched to JSON with that bundle.
  void SetUp() override {
    if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
    const std::string well_known = schema_test::FileText(
        "solvenmark.schema", "solvenmark",
        NamedComponent("solvenmark.EntityAcl", 50, "") +
            NamedComponent("solvenmark.Position", 54, Field("x", 1, Singular(json_test::kDouble))) +
            NamedComponent("solvenmark.Persistence", 55, ""));
    const std::string a = schema_test::FileText(
        "a.schema", "a", NamedComponent("a.Big", 160, Field("n", 1, Singular(json_test::kInt64))));
    const std::string c =
        schema_test::FileText("a/b/c.schema", "a.b", NamedComponent("a.b.C", 1000, ""));
    const std::string bytes = schema_test::EncodeBundle(well_known + a + c);
    bundle_.reset(Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     static_cast<std::uint32_t>(bytes.size())));
    ASSERT_EQ(Schema_Bundle_GetError(bundle_.get()), nullptr) << Schema_Bundle_GetError(bundle_.get());
    parameters_.type = WORKER_SNAPSHOT_TYPE_JSON;
    parameters_.bundle = bundle_.get();
  }

  const schema::SchemaBundle& Bundle() const { return *bundle_->result.bundle; }

  // Writes each entity through an output stream; the file's text.
  std::string WriteEntities(const std::vector<TestEntity*>& entities) {
    // Every call writes to the same path, so each result holds only that call's entities.
    const std::string path = dir_.File("out.json");
    const Worker_SnapshotParameters p = parameters_.Get();
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    for (TestEntity* entity : entities) {
      Worker_SnapshotOutputStream_WriteEntity(out, entity->Get());
      EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
    }
    Worker_SnapshotOutputStream_Destroy(out);
    return ReadFile(path);
  }

  // Writes text to one fixed input path and reads it back with the JSON parameters.
  std::vector<std::string> ReadText(const std::string& text) {
    const std::string path = dir_.File("in.json");
    WriteFile(path, text);
    return ReadAll(path, parameters_);
  }

  TempDir dir_;
  json_test::BundlePtr bundle_;
  Parameters parameters_;
};

TEST_F(JsonSnapshotTest, OneCompactLinePerEntity) {
  std::ostringstream out;
  std::optional<usl::string> warning;
  // Drives the writer directly, without a stream; the id is written as a string, and an empty
  // component is written as {}.
  snapshot::JsonSnapshotWriter writer(Bundle(), out, &warning, false);
  ASSERT_TRUE(writer.WriteHeader());
  snapshot::ComponentList components;
  Schema_ComponentData* data = Schema_CreateComponentData();
  components.emplace_back(PayloadIds{1000, 0}, nullptr, data, true, nullptr);
  ASSERT_TRUE(writer.WriteEntity(5, components));
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(out.str(), "{\"__entity_id\":\"5\",\"a.b.C\":{}}\n");
  EXPECT_FALSE(warning.has_value());
}

TEST_F(JsonSnapshotTest, NoEntitiesMakeAnEmptyFileAndBlankFilesHaveNoNext) {
  // Writing no entities leaves the file empty, and a file that is empty or holds only whitespace
  // (including \v and \f) reads as having no entity.
  EXPECT_EQ(WriteEntities({}), "");
  EXPECT_EQ(ReadText(""), (std::vector<std::string>{"0 (none)"}));
  EXPECT_EQ(ReadText(" \t\r\n\v\f "), (std::vector<std::string>{"0 (none)"}));
}

TEST_F(JsonSnapshotTest, JqAndPythonReadOurFilesAndWeReadTheirs) {
  TestEntity first(1, {50, 54, 55});
  Schema_AddDouble(first.Fields(1), 1, 2.5);
  TestEntity second(2, {55, 1000, 50, 54});
  Schema_AddDouble(second.Fields(3), 1, -0.25);
  const std::string text = WriteEntities({&first, &second});
  // Keys follow qualified-name order, not the order the components were given: entity 2 was given
  // 55, 1000, 50, 54, and it is written as a.b.C, EntityAcl, Persistence, Position.
  EXPECT_EQ(text,
            "{\"__entity_id\":\"1\",\"solvenmark.EntityAcl\":{},\"solvenmark.Persistence\":{},"
            "\"solvenmark.Position\":{\"x\":2.5}}\n"
            "{\"__entity_id\":\"2\",\"a.b.C\":{},\"solvenmark.EntityAcl\":{},"
            "\"solvenmark.Persistence\":{},\"solvenmark.Position\":{\"x\":-0.25}}\n");
  const std::string path = dir_.File("out.json");
  const PythonResult jq = RunPython(
      "import subprocess, sys\n"
      "sys.stdout.write(subprocess.run(['jq', '-c', '.', '" + path +
      "'], capture_output=True, text=True, check=True).stdout)\n");
  ASSERT_EQ(jq.exit_code, 0);
  // jq -c turns each value back into the same compact text, so the file is a sequence of plain
  // JSON values.
  EXPECT_EQ(jq.output, text);

  // python reads the values one by one, then writes them back in its own
  // layouts: indented, several on one line, odd white space.
  const PythonResult python = RunPython(R"(
import json, sys
text = sys.stdin.read()
decoder, values, at = json.JSONDecoder(), [], 0
while text[at:].strip():
    while text[at].isspace(): at += 1
    value, at = decoder.raw_decode(text, at)
    values.append(value)
out = json.dumps(values[0], indent=4) + "\r\n \t" + json.dumps(values[1]) + json.dumps(values[0], separators=(",", ":")) + "\f\v"
sys.stdout.write(out)
)",
                                            text);
  ASSERT_EQ(python.exit_code, 0);
  // This confirms that Python did indent the first value, so the multi-line layout is really read.
  EXPECT_NE(python.output.find("\n    "), std::string::npos);
  // Components come back in key order, so EntityAcl, Persistence and Position give 50,55,54. The
  // compact copy of the first value follows the second one with nothing between them.
  EXPECT_EQ(ReadText(python.output),
            (std::vector<std::string>{"1:50,55,54", "2:1000,50,55,54", "1:50,55,54", "0 (none)"}));
}

TEST_F(JsonSnapshotTest, IndentedOutputIsTwoSpacesALevel) {
  parameters_.json.indent_output = 1;
  TestEntity entity(3, {50, 54, 55});
  // A double that holds zero is written as 0.0.
  EXPECT_EQ(WriteEntities({&entity}),
            "{\n  \"__entity_id\": \"3\",\n  \"solvenmark.EntityAcl\": {},\n"
            "  \"solvenmark.Persistence\": {},\n  \"solvenmark.Position\": {\n    \"x\": 0.0\n"
            "  }\n}\n");
}

TEST_F(JsonSnapshotTest, FailuresArePerEntityAndReadingGoesOn) {
  const std::string good = R"({"__entity_id":"7","solvenmark.EntityAcl":{}})";
  // Values are separated by the parser, not by lines: the unknown component, the good entity and
  // the broken entity 9 all sit on one line.
  WriteFile(dir_.File("in.json"),
            "[" + good + "]\n" +                     // an array is one value, not an entity
                R"({"solvenmark.EntityAcl":{}})" + "\n" +  // no id
                R"({"__entity_id":"8","a.Nope":{}})" +     // unknown component
                good + R"({"__entity_id": "9", "solvenmark.EntityAcl": {} tail)" + "\n" + good);
  const std::string path = dir_.File("in.json");
  const Worker_SnapshotParameters p = parameters_.Get();
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  std::vector<std::string> states;
  while (Worker_SnapshotInputStream_HasNext(in)) {
    const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in);
    states.push_back(entity != nullptr ? "entity " + std::to_string(entity->entity_id)
                                       : StateText(Worker_SnapshotInputStream_GetState(in)));
    // Stops a reader that never runs dry from looping forever; a correct reader yields eight
    // states.
    if (states.size() > 20) break;
  }
  Worker_SnapshotInputStream_Destroy(in);
  ASSERT_EQ(states.size(), 8u) << ::testing::PrintToString(states);
  EXPECT_EQ(states[0],
            "2 Entity contains invalid JSON. Errors:\n"
            "JSON entity is of type 'array', but was expecting an object.");
  EXPECT_EQ(states[1], "2 Entity does not have an entity ID.");
  EXPECT_EQ(states[2],
            "2 Entity contains invalid JSON. Errors:\n"
            "While processing [a.Nope]: Component 'a.Nope' not found in schema bundle.");
  EXPECT_EQ(states[3], "entity 7");
  // The failed parse consumed "ta" of "tail"; each later read starts after
  // what the one before consumed ("i", then "l"), and the entity after the
  // word still reads.
  const std::string parse_error = "2 Failed to parse JSON entity. Error: ";
  EXPECT_TRUE(states[4].starts_with(parse_error) && states[4].ends_with("{} ta'; expected '}'"))
      << states[4];
  EXPECT_TRUE(states[5].starts_with(parse_error) && states[5].find("last read: 'i'") != std::string::npos)
      << states[5];
  EXPECT_TRUE(states[6].starts_with(parse_error) && states[6].find("last read: 'l'") != std::string::npos)
      << states[6];
  EXPECT_EQ(states[7], "entity 7");
}

TEST_F(JsonSnapshotTest, WarningsStayUntilAnotherEntityWarns) {
  const std::string path = dir_.File("warn.json");
  const Worker_SnapshotParameters p = parameters_.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  // Component a.Big's n is set only when big is nonzero, so write(3, 0) produces no warning of its
  // own.
  auto write = [&](std::int64_t id, std::int64_t big) {
    TestEntity entity(id, {50, 54, 55, 160});
    if (big != 0) Schema_AddInt64(entity.Fields(3), 1, big);
    Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
    const char* warning = Worker_SnapshotOutputStream_GetLastWarning(out);
    return std::string(warning != nullptr ? warning : "(none)");
  };
  EXPECT_EQ(write(1, 0), "(none)");
  const std::string high =
      "While processing [a.Big].n: Storing a number greater than 2^53-1 may lose information in "
      "some JSON processors.";
  // 2^60 is beyond 2^53-1. The warning stays with entity 3, which warns about nothing, until
  // entity 4 replaces it with the negative case.
  EXPECT_EQ(write(2, std::int64_t{1} << 60), high);
  EXPECT_EQ(write(3, 0), high);
  EXPECT_EQ(write(4, -(std::int64_t{1} << 60)),
            "While processing [a.Big].n: Storing a number less than -2^53+1 may lose information "
            "in some JSON processors.");
  Worker_SnapshotOutputStream_Destroy(out);
  // Four entities and the final clean state.
  EXPECT_EQ(ReadAll(path, parameters_).size(), 5u);
}

TEST_F(JsonSnapshotTest, ComponentsTheBundleLacksOrThatCannotSerializeFailTheEntity) {
  const std::string path = dir_.File("bad.json");
  worker_test::FakeVtable fake;
  // The fake vtable for 55 has a serialize that makes no object, so any component 55 given as a
  // handle cannot be written.
  fake.serialize_makes_object = false;
  parameters_.vtables = {fake.Make(55)};
  const Worker_SnapshotParameters p = parameters_.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  // Component 999 is not in the bundle, so the whole entity fails before any text is written.
  TestEntity unknown(1, {50, 54, 55, 999});
  Worker_SnapshotOutputStream_WriteEntity(out, unknown.Get());
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "2 Entity can't be saved to JSON. Errors:\nComponent ID 999 not found in schema bundle.");
  int handle = 5;
  const Worker_ComponentData components[] = {
      {nullptr, 50, nullptr, nullptr},
      {nullptr, 54, nullptr, nullptr},
      {nullptr, 55, nullptr, reinterpret_cast<Worker_ComponentDataHandle*>(&handle)}};
  TestEntity holder(2, {50, 54});
  const Worker_Entity* base = holder.Get();
  // Components 50 and 54 carry schema data from holder; component 55 carries only a handle, which
  // takes it through the failing vtable.
  const Worker_ComponentData mixed[] = {base->components[0], base->components[1], components[2]};
  const Worker_Entity entity{2, 3, mixed};
  Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "2 Failed to serialize component 55 in entity 2.");
  Worker_SnapshotOutputStream_Destroy(out);
  // Neither failed entity left any text in the file.
  EXPECT_EQ(ReadFile(path), "");
}

}  // namespace
