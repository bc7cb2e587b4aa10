// Writing and reading 10000 entities of five components: our streams
// against libprotobuf's gzip streams with delimited SnapshotEntry messages
// (typed EntityState messages) on the same values, both through files in a
// temporary folder. And the read cost per entity as the component count grows.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "snapshot_bench.pb.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace {

// Entities per snapshot in the five-component write and read benchmarks.
constexpr int kEntities = 10000;

// A folder of the run's own, removed with everything in it at exit.
class TempDir {
 public:
  TempDir() {
    // /dev/shm is preferred when present, being memory-backed on usual Linux systems, so disk
    // speed affects the timings less. /tmp is the fallback.
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    path_ = std::string(base) + "/snapshot-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer. The run
    // aborts if no folder can be made.
    if (mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder is a function-local static: it is created on the first call and removed when static
// objects are destroyed at exit.
std::string TempFile(const std::string& name) {
  static const TempDir dir;
  return dir.path() + "/" + name;
}

// The values of entity i, shared by both sides.
struct Values {
  std::string reader;
  std::uint32_t write;
  double x, y, z;
  std::int32_t hp, max;
  float regen;
  std::string name;
  std::string tag;
};
// For i = 30 this gives reader worker_2, write 0, position (45, -7.5, 90), hp 70 of 100, regen
// 0.5, name "entity number 30" and a tag of 16 'e' characters.
Values ValuesOf(int i) {
  return {"worker_" + std::to_string(i % 7), static_cast<std::uint32_t>(i % 3),
          i * 1.5, -i * 0.25, i * 3.0, 100 - i % 100, 100, 0.5f,
          "entity number " + std::to_string(i), std::string(16, static_cast<char>('a' + i % 26))};
}

// Our side: the entities as component data, built once.
class OurEntities {
 public:
  OurEntities() {
    values_.reserve(kEntities);
    for (int i = 0; i < kEntities; ++i) values_.push_back(ValuesOf(i));
    components_.resize(kEntities);
    for (int i = 0; i < kEntities; ++i) {
      const Values& v = values_[i];
      // Creates one component's data, appends it to entity i's list under the given id, and
      // returns its fields object for filling.
      auto add = [&](std::uint32_t id) {
        Schema_ComponentData* data = Schema_CreateComponentData();
        components_[i].push_back({nullptr, id, data, nullptr});
        return Schema_GetComponentDataFields(data);
      };
      Schema_Object* acl = add(50);
      Schema_AddBytes(acl, 1, reinterpret_cast<const std::uint8_t*>(v.reader.data()),
                      static_cast<std::uint32_t>(v.reader.size()));
      Schema_AddUint32(acl, 2, v.write);
      Schema_Object* position = add(54);
      Schema_AddDouble(position, 1, v.x);
      Schema_AddDouble(position, 2, v.y);
      Schema_AddDouble(position, 3, v.z);
      // Component 55 has no fields, the counterpart of the empty persistence message on the
      // protobuf side.
      add(55);
      Schema_Object* health = add(100);
      Schema_AddInt32(health, 1, v.hp);
      Schema_AddInt32(health, 2, v.max);
      Schema_AddFloat(health, 3, v.regen);
      Schema_Object* name = add(101);
      Schema_AddBytes(name, 1, reinterpret_cast<const std::uint8_t*>(v.name.data()),
                      static_cast<std::uint32_t>(v.name.size()));
      Schema_AddBytes(name, 2, reinterpret_cast<const std::uint8_t*>(v.tag.data()),
                      static_cast<std::uint32_t>(v.tag.size()));
    }
  }
  // Frees every component data the constructor created, which this class owns.
  ~OurEntities() {
    for (auto& entity : components_) {
      for (auto& component : entity) Schema_DestroyComponentData(component.schema_data);
    }
  }
  // Entity ids start at 1. The returned entity points into components_, so it is valid only while
  // this object lives.
  Worker_Entity Get(int i) const {
    return {i + 1, static_cast<std::uint32_t>(components_[i].size()), components_[i].data()};
  }

 private:
  std::vector<Values> values_;
  std::vector<std::vector<Worker_ComponentData>> components_;
};

// Built on first use, so calling it before a timed loop keeps construction out of the measurement.
const OurEntities& Ours() {
  static const OurEntities entities;
  return entities;
}

// The protobuf side's entities, built once from the same ValuesOf values, with the five components
// as typed submessages.
const std::vector<snapshot_bench::EntityState>& Theirs() {
  static const std::vector<snapshot_bench::EntityState> states = [] {
    std::vector<snapshot_bench::EntityState> out(kEntities);
    for (int i = 0; i < kEntities; ++i) {
      const Values v = ValuesOf(i);
      snapshot_bench::EntityState& s = out[i];
      s.mutable_acl()->add_read(v.reader);
      s.mutable_acl()->set_write(v.write);
      s.mutable_position()->set_x(v.x);
      s.mutable_position()->set_y(v.y);
      s.mutable_position()->set_z(v.z);
      // Creates the empty persistence submessage, the counterpart of component 55 with no fields.
      s.mutable_persistence();
      s.mutable_health()->set_hp(v.hp);
      s.mutable_health()->set_max(v.max);
      s.mutable_health()->set_regen(v.regen);
      s.mutable_name()->set_name(v.name);
      s.mutable_name()->set_tag(v.tag);
    }
    return out;
  }();
  return states;
}

Worker_SnapshotParameters BinaryParameters() {
  // The default vtable is a static, so the pointer stored in the returned parameters stays valid
  // after this function returns. It is value-initialized, so every member is zero.
  static const Worker_ComponentVtable default_vtable{};
  Worker_SnapshotParameters parameters{};
  parameters.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  parameters.default_component_vtable = &default_vtable;
  return parameters;
}

// Writes all kEntities entities to path. The stream state is checked once, after the last write,
// and any state other than good aborts the run.
void WriteOurs(const std::string& path) {
  const Worker_SnapshotParameters parameters = BinaryParameters();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &parameters);
  for (int i = 0; i < kEntities; ++i) {
    const Worker_Entity entity = Ours().Get(i);
    Worker_SnapshotOutputStream_WriteEntity(out, &entity);
  }
  if (Worker_SnapshotOutputStream_GetState(out).stream_state != WORKER_STREAM_STATE_GOOD) std::abort();
  Worker_SnapshotOutputStream_Destroy(out);
}

void SnapshotWriteOurs(benchmark::State& state) {
  const std::string path = TempFile("write_ours.snapshot");
  // Builds the entities before the loop, so only writing is timed. Each iteration overwrites the
  // same file.
  Ours();
  for (auto _ : state) WriteOurs(path);
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(SnapshotWriteOurs)->Name("snapshot_write/ours")->Unit(benchmark::kMillisecond);

void SnapshotWritePeer(benchmark::State& state) {
  const std::string path = TempFile("write_peer.snapshot");
  const auto& states = Theirs();
  for (auto _ : state) {
    // The streams live in an inner scope so they are destroyed, with their data flushed, before
    // close(fd). The file stream does not close the descriptor itself, so close is called
    // explicitly.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
      google::protobuf::io::FileOutputStream file(fd);
      google::protobuf::io::GzipOutputStream gzip(&file);
      // The layout is one delimited header, one delimited entry per entity, then a final entry
      // with eof set. Close finishes the gzip stream.
      google::protobuf::util::SerializeDelimitedToZeroCopyStream(snapshot_bench::SnapshotHeader(),
                                                                 &gzip);
      snapshot_bench::SnapshotEntry entry;
      for (int i = 0; i < kEntities; ++i) {
        snapshot_bench::SnapshotEntryEntity* entity = entry.mutable_entity();
        entity->set_entity_id(i + 1);
        // entry is reused across entities. Each entity's state is serialized to bytes inside the
        // entry before the entry itself is written.
        states[i].SerializeToString(entity->mutable_entity_state());
        google::protobuf::util::SerializeDelimitedToZeroCopyStream(entry, &gzip);
      }
      snapshot_bench::SnapshotEntry end;
      end.set_eof(true);
      google::protobuf::util::SerializeDelimitedToZeroCopyStream(end, &gzip);
      gzip.Close();
    }
    close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(SnapshotWritePeer)->Name("snapshot_write/peer")->Unit(benchmark::kMillisecond);

// The file written once by WriteOurs and read by both read benchmarks, created on first use
// outside their timed loops.
const std::string& OurFile() {
  static const std::string path = [] {
    const std::string file = TempFile("read.snapshot");
    WriteOurs(file);
    return file;
  }();
  return path;
}

// Reads entities until HasNext is false, aborting on a null entity or if the count is not
// kEntities. Touching the second component's data keeps the read from being optimized away.
void SnapshotReadOurs(benchmark::State& state) {
  const std::string& path = OurFile();
  const Worker_SnapshotParameters parameters = BinaryParameters();
  for (auto _ : state) {
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &parameters);
    int read = 0;
    while (Worker_SnapshotInputStream_HasNext(in)) {
      const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in);
      if (entity == nullptr) std::abort();
      benchmark::DoNotOptimize(entity->components[1].schema_data);
      ++read;
    }
    Worker_SnapshotInputStream_Destroy(in);
    if (read != kEntities) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(SnapshotReadOurs)->Name("snapshot_read/ours")->Unit(benchmark::kMillisecond);

// Parses the same file written by WriteOurs as a gzip stream of delimited messages: the header,
// then entries until one has eof set or a parse fails. Each entity's state bytes are parsed into
// the typed EntityState. Reaching exactly kEntities means every entity came through.
void SnapshotReadPeer(benchmark::State& state) {
  const std::string& path = OurFile();
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    int read = 0;
    {
      google::protobuf::io::FileInputStream file(fd);
      google::protobuf::io::GzipInputStream gzip(&file);
      snapshot_bench::SnapshotHeader header;
      google::protobuf::util::ParseDelimitedFromZeroCopyStream(&header, &gzip, nullptr);
      snapshot_bench::SnapshotEntry entry;
      snapshot_bench::EntityState entity_state;
      while (google::protobuf::util::ParseDelimitedFromZeroCopyStream(&entry, &gzip, nullptr) &&
             !entry.eof()) {
        if (!entity_state.ParseFromString(entry.entity().entity_state())) std::abort();
        benchmark::DoNotOptimize(entity_state.position().x());
        ++read;
      }
    }
    close(fd);
    if (read != kEntities) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(SnapshotReadPeer)->Name("snapshot_read/peer")->Unit(benchmark::kMillisecond);

// Read cost per entity with n components of two fields each, 1000 entities:
// the time per component should stay flat as n grows.
void SnapshotReadComponents(benchmark::State& state) {
  // The snapshot is written once, before timing, to a file named by the component count. Every
  // entity shares the same n component data objects.
  const int components = static_cast<int>(state.range(0));
  const int entities = 1000;
  const std::string path = TempFile("components_" + std::to_string(components) + ".snapshot");
  {
    const Worker_SnapshotParameters parameters = BinaryParameters();
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &parameters);
    std::vector<Worker_ComponentData> data;
    for (int c = 0; c < components; ++c) {
      // The first three components take ids 50, 54 and 55, and the rest take 100 + c. So c = 3
      // gives 103 and c = 499 gives 599.
      const std::uint32_t id = c < 3 ? (c == 0 ? 50 : c == 1 ? 54 : 55) : 100 + c;
      Schema_ComponentData* component = Schema_CreateComponentData();
      Schema_AddInt64(Schema_GetComponentDataFields(component), 1, c);
      Schema_AddDouble(Schema_GetComponentDataFields(component), 2, c * 0.5);
      data.push_back({nullptr, id, component, nullptr});
    }
    for (int i = 0; i < entities; ++i) {
      const Worker_Entity entity{i + 1, static_cast<std::uint32_t>(data.size()), data.data()};
      Worker_SnapshotOutputStream_WriteEntity(out, &entity);
    }
    // The stream is destroyed before the component data it wrote is freed.
    Worker_SnapshotOutputStream_Destroy(out);
    for (auto& component : data) Schema_DestroyComponentData(component.schema_data);
  }
  const Worker_SnapshotParameters parameters = BinaryParameters();
  for (auto _ : state) {
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &parameters);
    while (Worker_SnapshotInputStream_HasNext(in)) {
      const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in);
      // Every entity must come back with all n components, or the run aborts.
      if (entity == nullptr || entity->component_count != static_cast<std::uint32_t>(components)) {
        std::abort();
      }
    }
    Worker_SnapshotInputStream_Destroy(in);
  }
  state.SetItemsProcessed(state.iterations() * entities * components);
  // kIsRate divides this count by elapsed time, and kInvert turns that into time per component.
  // With n = 50 the count per iteration is 50 × 1000 = 50000.
  state.counters["ns_per_component"] = benchmark::Counter(
      static_cast<double>(state.iterations() * entities * components),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Each argument is its own run with its own file: 5, 50 and 500 components.
BENCHMARK(SnapshotReadComponents)->Name("snapshot_read_components")->Arg(5)->Arg(50)->Arg(500)
    ->Unit(benchmark::kMillisecond);

}  // namespace
