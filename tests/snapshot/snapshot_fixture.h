/*
 * Helpers that let snapshot tests write and read real files. TempDir hands out paths inside a
 * folder it deletes, Parameters turns a few fields into the Worker_SnapshotParameters both stream
 * kinds take, and TestEntity owns component data and lends a Worker_Entity view of it to the
 * output stream. ReadAll drives an input stream to the end and reduces the file to text lines plus
 * a final StateText line, so a whole file compares with one EXPECT_EQ. Parameters and TestEntity
 * hand out pointers into themselves, so each must stay alive and in place while a stream uses what
 * Get returned.
 */
#pragma once
// Snapshot files for tests: a private temporary folder, entities of empty
// components, streams with vtables that hold schema data only, and gzip
// through python as the independent peer.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_peer.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace snapshot_test {

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, which is why it gets the writable buffer of a copy of
    // the template.
    std::string pattern = (std::filesystem::temp_directory_path() / "snapshot-test-XXXXXX").string();
    // On failure the test is marked failed but goes on, and path_ keeps the unreplaced template.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing inside a destructor; a folder already
    // gone is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are deleted so only one object removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Only builds the path; no file is created.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
  // disk when the call returns; an existing file is truncated first.
  std::ofstream(path, std::ios::binary) << bytes;
}

// python's gzip, both ways.
inline std::string Gunzip(const std::string& compressed) {
  const PythonResult result = RunPython(
      "import gzip, sys\nsys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))\n",
      compressed);
  // A failed script is reported, but its output, possibly empty, is still returned.
  EXPECT_EQ(result.exit_code, 0);
  return result.output;
}
inline std::string Gzip(const std::string& bytes) {
  const PythonResult result = RunPython(
      "import gzip, sys\nsys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))\n", bytes);
  EXPECT_EQ(result.exit_code, 0);
  return result.output;
}

// A vtable without callbacks: the stream keeps the schema data itself.
inline Worker_ComponentVtable PlainVtable(std::uint32_t component_id) {
  // Value-initialization leaves every callback null.
  Worker_ComponentVtable vtable{};
  vtable.component_id = component_id;
  return vtable;
}

struct Parameters {
  std::vector<Worker_ComponentVtable> vtables;
  bool with_default = true;
  // The default vtable serves every component ID that has no vtable of its own.
  Worker_ComponentVtable default_vtable = PlainVtable(0);
  std::uint8_t type = WORKER_SNAPSHOT_TYPE_BINARY;
  const Schema_Bundle* bundle = nullptr;
  // Zero-initialized and always pointed to, even for binary snapshots.
  Worker_SnapshotJsonParameters json{0};

  // Points into this record, which must outlive the result.
  Worker_SnapshotParameters Get() const&& = delete;
  Worker_SnapshotParameters Get() const& {
    Worker_SnapshotParameters parameters{};
    parameters.snapshot_type = type;
    parameters.component_vtable_count = static_cast<std::uint32_t>(vtables.size());
    // An empty list goes out as null with count 0 rather than as the vector's data pointer.
    parameters.component_vtables = vtables.empty() ? nullptr : vtables.data();
    // Without a default vtable, component IDs outside vtables are unknown to the stream.
    parameters.default_component_vtable = with_default ? &default_vtable : nullptr;
    parameters.schema_bundle = bundle;
    parameters.json_parameters = &json;
    return parameters;
  }
};

// An entity whose components are schema data made by the caller (or empty).
class TestEntity {
 public:
  // Each ID gets its own fresh, empty schema component data owned by this object; reserved and
  // user_handle stay null, so streams use schema_data.
  TestEntity(std::int64_t id, const std::vector<std::uint32_t>& component_ids) : id_(id) {
    for (const std::uint32_t component_id : component_ids) {
      Schema_ComponentData* data = Schema_CreateComponentData();
      components_.push_back(Worker_ComponentData{nullptr, component_id, data, nullptr});
    }
  }
  // Frees every component's schema data, so no stream may still hold the view from Get().
  ~TestEntity() {
    for (const Worker_ComponentData& component : components_) {
      Schema_DestroyComponentData(component.schema_data);
    }
  }
  TestEntity(const TestEntity&) = delete;
  TestEntity& operator=(const TestEntity&) = delete;

  // index follows the order of component_ids in the constructor, not the component ID, and is not
  // bounds-checked.
  Schema_Object* Fields(std::size_t index) {
    return Schema_GetComponentDataFields(components_[index].schema_data);
  }
  const Worker_Entity* Get() {
    // Rebuilt on each call so the view matches components_; the returned pointer is the same
    // member every time.
    entity_ = Worker_Entity{id_, static_cast<std::uint32_t>(components_.size()),
                            components_.empty() ? nullptr : components_.data()};
    return &entity_;
  }

 private:
  std::int64_t id_;
  std::vector<Worker_ComponentData> components_;
  Worker_Entity entity_{};
};

// The three IDs every written entity must carry; the stream test's messages tie 54 to Position, 50
// to EntityAcl and 55 to Persistence.
inline std::vector<std::uint32_t> Required() { return {50, 54, 55}; }

inline std::string StateText(Worker_SnapshotState state) {
  // Formats a state as its number and message, for example "0 (none)" when there is no message.
  return std::to_string(state.stream_state) + " " +
         (state.error_message != nullptr ? state.error_message : "(none)");
}

// Every entity of a file as "id:c1,c2,...", then the final state.
inline std::vector<std::string> ReadAll(const std::string& path, const Parameters& parameters = {}) {
  // The default {} binds a temporary that lives through the whole call, so the const& Get() is
  // allowed and its pointers stay valid until return.
  const Worker_SnapshotParameters p = parameters.Get();
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  std::vector<std::string> lines;
  // Stops at HasNext 0, a null read or 1000 entities; ReadEntity is only called after HasNext said
  // 1, so a clean file ends with state 0.
  for (int guard = 0; guard < 1000 && Worker_SnapshotInputStream_HasNext(in); ++guard) {
    const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in);
    if (entity == nullptr) break;
    std::string line = std::to_string(entity->entity_id) + ":";
    for (std::uint32_t i = 0; i < entity->component_count; ++i) {
      line += (i == 0 ? "" : ",") + std::to_string(entity->components[i].component_id);
    }
    lines.push_back(line);
  }
  lines.push_back(StateText(Worker_SnapshotInputStream_GetState(in)));
  Worker_SnapshotInputStream_Destroy(in);
  return lines;
}

}  // namespace snapshot_test
