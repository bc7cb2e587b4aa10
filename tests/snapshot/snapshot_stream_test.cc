// The snapshot streams: creation failures, the entity checks in their order,
// the state model, and the caller's vtables on both sides.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/snapshot_fixture.h"
#include "worker/vtable_fixture.h"

namespace {

using namespace snapshot_test;

// Lets unique_ptr release a bundle with Schema_Bundle_Destroy, including one that failed to load.
struct BundleDeleter {
  void operator()(Schema_Bundle* bundle) const { Schema_Bundle_Destroy(bundle); }
};

class SnapshotStreamTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, removed when the test ends.
  TempDir dir_;
};

TEST_F(SnapshotStreamTest, CreationFailuresShowInTheState) {
  const std::unique_ptr<Schema_Bundle, BundleDeleter> broken(
      Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>("\xff\xff"), 2));
  // Load still returns an object for bytes that are not a bundle, carrying an error, which the
  // failed-bundle case needs.
  ASSERT_NE(Schema_Bundle_GetError(broken.get()), nullptr);
  const std::string existing = dir_.File("existing.snapshot");
  // The file exists so input creation gets past opening it and fails on the parameters instead.
  WriteFile(existing, "");
  const std::string missing = dir_.File("missing.snapshot");
  // The parent folder does not exist, so opening for writing fails.
  const std::string unwritable = dir_.File("no/such/folder.snapshot");

  struct Case {
    const char* name;
    std::string file;
    std::uint8_t type;
    const Schema_Bundle* bundle;
    std::string input_state;   // empty: not tried on input
    std::string output_state;  // empty: not tried on output
  };
  // Type 0 passes the type check, so the first two cases fail on the file; type 2 fails on both
  // sides; type 1, JSON, then needs a bundle that loaded without error.
  const std::vector<Case> cases = {
      {"missing file", missing, 0, nullptr,
       "1 Could not open snapshot file for reading: " + missing + ".", ""},
      {"folder missing", unwritable, 0, nullptr, "",
       "1 Could not open snapshot file for writing: " + unwritable + "."},
      {"type 2", existing, 2, nullptr, "1 Snapshot stream created with invalid snapshot_type.",
       "1 Snapshot stream created with invalid snapshot_type."},
      {"JSON without bundle", existing, 1, nullptr, "1 Schema bundle is missing.",
       "1 Schema bundle is missing."},
      {"JSON with a failed bundle", existing, 1, broken.get(), "1 Schema bundle is invalid.",
       "1 Schema bundle is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.type = c.type;
    parameters.bundle = c.bundle;
    const Worker_SnapshotParameters p = parameters.Get();
    // Rewritten before each case because a failed output stream deletes the file on Destroy, and
    // so the truncation check has content to lose.
    WriteFile(existing, "old content");
    // Input runs first, since output's Destroy removes the file the input case opens.
    if (!c.input_state.empty()) {
      Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(c.file.c_str(), &p);
      // Creation hands back a stream even when it fails; the failure shows only in the state.
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), c.input_state);
      // A failed stream reports no next entity and reads nothing, and the read leaves the creation
      // error in place.
      EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 0);
      EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
      EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), c.input_state);
      Worker_SnapshotInputStream_Destroy(in);
    }
    if (!c.output_state.empty()) {
      Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(c.file.c_str(), &p);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), c.output_state);
      TestEntity entity(1, Required());
      Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
      // Writing to a failed stream neither checks the entity nor replaces the creation error.
      EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), c.output_state);
      if (c.file == existing) {
        EXPECT_EQ(ReadFile(existing), "");  // truncated at once
      }
      Worker_SnapshotOutputStream_Destroy(out);
      // Destroying a failed output stream leaves no file, even where one existed before.
      EXPECT_FALSE(std::filesystem::exists(c.file));
    }
  }
  // Destroy accepts null.
  Worker_SnapshotInputStream_Destroy(nullptr);
}

TEST_F(SnapshotStreamTest, EntityChecksInTheirOrder) {
  struct Case {
    std::int64_t id;
    std::vector<std::uint32_t> components;
    bool default_vtable;
    std::string state;
  };
  const std::string acl = " can't be saved to a snapshot, as it is missing the ";
  // Cases run in this order on one stream after entity 1 is accepted, and each state is the result
  // of that write alone. They show the check order: a positive ID first (entity 0 has every
  // required component, -3 has none), then a repeated ID, then an unknown component, then the
  // required components, where {} and {50, 55} both report Position, {54, 55} reports EntityAcl
  // and {54, 50} Persistence, so Position is checked before EntityAcl before Persistence.
  const std::vector<Case> cases = {
      {0, Required(), true, "2 Entity 0 has an invalid ID. Entity IDs must be greater than 0."},
      {-3, {}, true, "2 Entity -3 has an invalid ID. Entity IDs must be greater than 0."},
      {1, Required(), true, "2 The entity with ID 1 has already been written to the snapshot."},
      {2, {50, 54, 55, 4000000000u}, false,
       "2 Encountered unknown component ID 4000000000 in entity 2."},
      {2, {}, true,
       "2 Entity 2" + acl + "solvenmark.Position component. This component is required for all "
                            "entities."},
      {2, {50, 55}, true,
       "2 Entity 2" + acl + "solvenmark.Position component. This component is required for all "
                            "entities."},
      {2, {54, 55}, true,
       "2 Entity 2" + acl + "solvenmark.EntityAcl component. This component is required for all "
                            "entities."},
      {2, {54, 50}, true,
       "2 Entity 2" + acl +
           "solvenmark.Persistence component. This component is required for all entities "
           "written to a snapshot, for consistency with the runtime behaviour: only entities with "
           "the Persistence component are saved to snapshots taken from running deployments."},
      {2, {55, 54, 50, 100}, true, "0 (none)"},
  };
  // Once with only the default vtable, which accepts any component ID, and once with vtables for
  // the required three and no default, where any other ID is unknown.
  for (const bool with_default : {true, false}) {
    Parameters parameters;
    parameters.with_default = with_default;
    parameters.vtables = {PlainVtable(50), PlainVtable(54), PlainVtable(55)};
    // With a default the explicit vtables are dropped, so the default handles every component.
    if (with_default) parameters.vtables.clear();
    const Worker_SnapshotParameters p = parameters.Get();
    const std::string path = dir_.File("checks.snapshot");
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    TestEntity first(1, Required());
    Worker_SnapshotOutputStream_WriteEntity(out, first.Get());
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
    for (const Case& c : cases) {
      // Cases meant for the other setup are skipped; without a default only the four-component
      // unknown-ID case runs.
      if (c.default_vtable != with_default) continue;
      if (!with_default && c.components.size() != 4) continue;
      SCOPED_TRACE(c.state);
      TestEntity entity(c.id, c.components);
      Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
      // Entity 2 is rejected several times and then accepted, so a rejection does not reserve the
      // ID, and the accepted write sets the state back to 0.
      EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), c.state);
    }
    // The last rejected entity (state 2) does not stop the file being kept.
    TestEntity late(3, {50});
    // Entity 3 lacks Position and Persistence, so the stream is in state 2 at Destroy.
    Worker_SnapshotOutputStream_WriteEntity(out, late.Get());
    EXPECT_EQ(Worker_SnapshotOutputStream_GetState(out).stream_state,
              WORKER_STREAM_STATE_INVALID_DATA);
    Worker_SnapshotOutputStream_Destroy(out);
    // Only accepted entities are in the file, components ascending: entity 2 was written as 55,
    // 54, 50, 100.
    const std::vector<std::string> expected =
        with_default ? std::vector<std::string>{"1:50,54,55", "2:50,54,55,100", "0 (none)"}
                     : std::vector<std::string>{"1:50,54,55", "0 (none)"};
    EXPECT_EQ(ReadAll(path), expected);
  }
}

TEST_F(SnapshotStreamTest, ARejectedIdMayBeWrittenOnceCorrected) {
  const std::string path = dir_.File("retry.snapshot");
  const Parameters plain;
  const Worker_SnapshotParameters p = plain.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  // Entity 9 lacks Persistence (55) and is rejected.
  TestEntity incomplete(9, {50, 54});
  Worker_SnapshotOutputStream_WriteEntity(out, incomplete.Get());
  EXPECT_EQ(Worker_SnapshotOutputStream_GetState(out).stream_state, WORKER_STREAM_STATE_INVALID_DATA);
  TestEntity complete(9, Required());
  // The same ID is accepted once its components are complete, and success clears the error.
  Worker_SnapshotOutputStream_WriteEntity(out, complete.Get());
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
  // Writing the accepted entity again is rejected as a duplicate.
  Worker_SnapshotOutputStream_WriteEntity(out, complete.Get());
  EXPECT_EQ(Worker_SnapshotOutputStream_GetState(out).stream_state, WORKER_STREAM_STATE_INVALID_DATA);
  // Rejections set the error state only; they leave no warning.
  EXPECT_EQ(Worker_SnapshotOutputStream_GetLastWarning(out), nullptr);
  Worker_SnapshotOutputStream_Destroy(out);
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{"9:50,54,55", "0 (none)"}));
}

TEST_F(SnapshotStreamTest, ReadingPastTheEndStaysAtTheEnd) {
  const std::string path = dir_.File("end.snapshot");
  const Parameters plain;
  const Worker_SnapshotParameters p = plain.Get();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  TestEntity entity(4, Required());
  Worker_SnapshotOutputStream_WriteEntity(out, entity.Get());
  Worker_SnapshotOutputStream_Destroy(out);

  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  // HasNext is 1 before the only entity is read.
  EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 1);
  const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->entity_id, 4);
  // Three rounds show that reading past the end keeps reporting state 3, end of file, rather than
  // turning into another error.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 0);
    EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
    EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)),
              "3 The SnapshotInputStream has reached the end of the file.");
  }
  // The entity returned last stays valid until another is read.
  EXPECT_EQ(read->entity_id, 4);
  EXPECT_EQ(read->component_count, 3u);
  Worker_SnapshotInputStream_Destroy(in);
}

TEST_F(SnapshotStreamTest, VtablesTurnDataIntoHandlesAndBack) {
  worker_test::FakeVtable fake;
  Parameters parameters;
  parameters.with_default = false;
  // Every required component goes through the fake vtable, and there is no default.
  parameters.vtables = {fake.Make(50), fake.Make(54), fake.Make(55)};
  const Worker_SnapshotParameters p = parameters.Get();
  const std::string path = dir_.File("handles.snapshot");

  // Written from handles alone: serialized for the write, nothing freed.
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  // The handles hold 500, 540 and 550, ten times the component IDs 50, 54 and 55 they are paired
  // with.
  std::vector<int*> handles = {fake.NewHandle(500), fake.NewHandle(540), fake.NewHandle(550)};
  std::vector<Worker_ComponentData> components;
  for (std::size_t i = 0; i < 3; ++i) {
    // No schema data, only a user handle, so the stream must call the vtable's serialize for each
    // component.
    components.push_back({nullptr, Required()[i], nullptr,
                          reinterpret_cast<Worker_ComponentDataHandle*>(handles[i])});
  }
  const Worker_Entity entity{8, 3, components.data()};
  Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (none)");
  EXPECT_EQ(fake.Count("serialize", "data"), 3u);
  // The handles stay the caller's: the stream serializes them but does not free them, not even on
  // Destroy below.
  EXPECT_EQ(fake.Count("free", "data"), 0u);
  // Serialize now produces no object, so the next write fails at its first component, 50, and
  // entity 9 is not written.
  fake.serialize_makes_object = false;
  const Worker_Entity again{9, 3, components.data()};
  Worker_SnapshotOutputStream_WriteEntity(out, &again);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "2 Failed to serialize component 50 in entity 9.");
  Worker_SnapshotOutputStream_Destroy(out);
  EXPECT_EQ(fake.Count("free", "data"), 0u);
  // The test frees its own handles and takes them off the live count, so reading starts from zero
  // live handles.
  for (int* handle : handles) delete handle;
  fake.live_handles -= 3;

  // Read into handles, freed when the next entity comes or the stream goes.
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  // Only entity 8 is in the file, since entity 9 failed.
  const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->component_count, 3u);
  // Deserialize made one handle per component.
  EXPECT_EQ(fake.live_handles, 3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Worker_ComponentData& component = read->components[i];
    ASSERT_NE(component.user_handle, nullptr);
    // Each handle holds the value written, ten times its component ID, so the data survived
    // serialize and deserialize.
    EXPECT_EQ(*reinterpret_cast<int*>(component.user_handle), static_cast<int>(component.component_id) * 10);
    // reserved points at the vtable that made the handle, matched by component ID.
    ASSERT_NE(component.reserved, nullptr);
    EXPECT_EQ(static_cast<const Worker_ComponentVtable*>(component.reserved)->component_id,
              component.component_id);
  }
  // A copy the caller acquired outlives the stream and its vtables.
  Worker_ComponentData* kept = Worker_AcquireComponentData(&read->components[1]);
  ASSERT_NE(kept, nullptr);
  // Acquiring adds a fourth live handle, for component 54.
  EXPECT_EQ(fake.live_handles, 4);
  Worker_SnapshotInputStream_Destroy(in);
  // Destroy frees the stream's three handles and leaves the acquired one.
  EXPECT_EQ(fake.live_handles, 1);
  EXPECT_EQ(*reinterpret_cast<int*>(kept->user_handle), 540);
  Worker_ReleaseComponentData(kept);
  // Release frees the last handle.
  EXPECT_EQ(fake.live_handles, 0);

  // Deserialize now fails, so the first component, 50, fails and no entity is returned.
  fake.deserialize_result = false;
  in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)),
            "2 Failed to deserialize component ID 50 in entity 8.");
  Worker_SnapshotInputStream_Destroy(in);
  // Nothing made before the failure is left alive.
  EXPECT_EQ(fake.live_handles, 0);

  // Components without a deserialize callback beside ones with it: the
  // former show the stream's data and no handle, and a failure after them
  // frees everything made so far.
  Parameters mixed;
  mixed.with_default = false;
  // Component 50 uses a plain vtable, so its data stays schema data; 54 and 55 go through the
  // fake.
  mixed.vtables = {PlainVtable(50), fake.Make(54), fake.Make(55)};
  const Worker_SnapshotParameters m = mixed.Get();
  fake.deserialize_result = true;
  in = Worker_SnapshotInputStream_Create(path.c_str(), &m);
  read = Worker_SnapshotInputStream_ReadEntity(in);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->component_count, 3u);
  EXPECT_EQ(read->components[0].user_handle, nullptr);
  ASSERT_NE(read->components[0].schema_data, nullptr);
  // Field 1 holds 500, the value serialized from handle 500 when the file was written, read
  // straight from the schema data.
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(read->components[0].schema_data), 1), 500);
  EXPECT_NE(read->components[1].user_handle, nullptr);
  // Handles exist only for 54 and 55.
  EXPECT_EQ(fake.live_handles, 2);
  Worker_SnapshotInputStream_Destroy(in);
  EXPECT_EQ(fake.live_handles, 0);
  fake.deserialize_result = false;
  in = Worker_SnapshotInputStream_Create(path.c_str(), &m);
  EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
  // The error names 54, not 50, because 50 needs no deserialize callback.
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)),
            "2 Failed to deserialize component ID 54 in entity 8.");
  Worker_SnapshotInputStream_Destroy(in);
  EXPECT_EQ(fake.live_handles, 0);
}

}  // namespace
