/*
 * Implements the snapshot input and output streams. Creation opens the file, builds the component
 * vtables and picks a binary or JSON reader or writer from snapshot_type; any failure is recorded
 * in the stream's state rather than returned. The input stream pulls one entity at a time from its
 * reader and turns each component into a view through its vtable, deserializing when a callback
 * exists; it keeps everything the views point at until the next read. The output stream checks
 * each entity's id and required components before handing it to the writer, and remembers the ids
 * written. Destroy finishes the file, or deletes it when the stream ended bad.
 */
#include "snapshot/snapshot_stream.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "schema_lang/schema_bundle.h"
#include "snapshot/binary_snapshot.h"
#include "snapshot/json_snapshot.h"

namespace snapshot {
namespace {

// Both Create functions set this, with state bad, when snapshot_type is neither binary nor JSON.
constexpr std::string_view kInvalidType = "Snapshot stream created with invalid snapshot_type.";
// The ids whose presence WriteEntity checks; an entity without any one of them is rejected as
// invalid data.
constexpr std::uint32_t kPositionComponentId = 54;
constexpr std::uint32_t kEntityAclComponentId = 50;
constexpr std::uint32_t kPersistenceComponentId = 55;

// The vtable array in array order (the first of equal ids kept), then the
// default under key 0 unless an array record took it. Output streams drop
// the free callbacks: what they hold of the caller's is never theirs to free.
void BuildVtables(const Worker_SnapshotParameters& parameters, ComponentVtableMap& map,
                  bool keep_free_callbacks) {
  // Clearing component_data_free before insertion means no lookup in an output stream's map can
  // return a free callback, the default vtable included.
  auto insert = [&](std::uint32_t id, Worker_ComponentVtable vtable) {
    if (!keep_free_callbacks) vtable.component_data_free = nullptr;
    map.Insert(id, vtable);
  };
  if (parameters.component_vtables != nullptr) {
    for (std::uint32_t i = 0; i < parameters.component_vtable_count; ++i) {
      insert(parameters.component_vtables[i].component_id, parameters.component_vtables[i]);
    }
  }
  if (parameters.default_component_vtable != nullptr) {
    insert(ComponentVtableMap::kDefaultVtableKey, *parameters.default_component_vtable);
  }
}

// The loaded bundle of a JSON stream, or null with the state set.
const schema::SchemaBundle* CheckBundle(const Worker_SnapshotParameters& parameters,
                                        SnapshotStreamStatus& status) {
  // A null bundle gives "missing"; a bundle whose result has an error or holds no bundle gives
  // "invalid". Both set bad, so Create returns the stream without a reader or writer.
  const Schema_Bundle* bundle = parameters.schema_bundle;
  if (bundle == nullptr) {
    status.Set(WORKER_STREAM_STATE_BAD, "Schema bundle is missing.");
    return nullptr;
  }
  if (bundle->result.has_error || bundle->result.bundle == nullptr) {
    status.Set(WORKER_STREAM_STATE_BAD, "Schema bundle is invalid.");
    return nullptr;
  }
  return bundle->result.bundle.get();
}

// For example, a prefix ending in ": " and "a.snap" give the prefix followed by "a.snap.".
usl::string WithName(std::string_view before, const char* file_name) {
  usl::string text(before);
  text.append(file_name).append(".");
  return text;
}

// For example, "Encountered unknown component ID ", 7 and 3 give "Encountered unknown component ID
// 7 in entity 3.".
usl::string ComponentText(std::string_view before, std::uint32_t component_id,
                          std::int64_t entity_id) {
  usl::string text(before);
  text.append(std::to_string(component_id)).append(" in entity ");
  text.append(std::to_string(entity_id)).append(".");
  return text;
}

// The rest completes the sentence after "missing the ", so it names the component and gives the
// reason.
usl::string MissingComponentText(std::int64_t entity_id, std::string_view rest) {
  usl::string text("Entity ");
  text.append(std::to_string(entity_id)).append(" can't be saved to a snapshot, as it is missing the ");
  text.append(rest);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input

usl::UniquePtr<SnapshotInputStream> SnapshotInputStream::Create(
    const char* file_name, const Worker_SnapshotParameters& parameters) {
  auto stream = usl::MakeUnique<SnapshotInputStream>();
  // The input stream keeps the free callbacks, because the component data it deserializes is its
  // own to free.
  BuildVtables(parameters, stream->vtables_.map(), /*keep_free_callbacks=*/true);
  stream->file_.open(file_name, std::ios::in | std::ios::binary);
  if (!stream->file_.is_open()) {
    stream->status_.Set(WORKER_STREAM_STATE_BAD,
                        WithName("Could not open snapshot file for reading: ", file_name));
    // The stream goes back with no reader. HasNext then returns false, and ReadEntity returns null
    // on the bad state before it touches reader_.
    return stream;
  }
  switch (parameters.snapshot_type) {
    case WORKER_SNAPSHOT_TYPE_BINARY:
      stream->reader_ = usl::MakeUnique<BinarySnapshotReader>(stream->file_, stream->arenas_);
      break;
    case WORKER_SNAPSHOT_TYPE_JSON: {
      const schema::SchemaBundle* bundle = CheckBundle(parameters, stream->status_);
      if (bundle == nullptr) return stream;
      stream->reader_ =
          usl::MakeUnique<JsonSnapshotReader>(*bundle, stream->file_, stream->arenas_);
      break;
    }
    default:
      stream->status_.Set(WORKER_STREAM_STATE_BAD, kInvalidType);
      return stream;
  }
  // A failed header leaves its own code. If that code is invalid data, the next ReadEntity clears
  // it and goes on reading.
  if (SnapshotResult<> header = stream->reader_->ReadHeader(); !header) {
    stream->status_.Set(header.Error());
  }
  return stream;
}

SnapshotInputStream::~SnapshotInputStream() {
  // The reader is destroyed before the entity's data is released.
  reader_.reset();
  ReleaseEntity();
}

// Releases the payload records first, then the views that point into them and into held_, then the
// held arena data. It resets the record to zero components and a null array.
void SnapshotInputStream::ReleaseEntity() {
  owned_.clear();
  views_.clear();
  held_.clear();
  entity_ = Worker_Entity{0, 0, nullptr};
}

const Worker_Entity* SnapshotInputStream::ReadEntity() {
  // Bad is final. Invalid data concerned only the previous entity, so it is cleared and reading
  // goes on; end of file is left to HasNext to report again.
  if (status_.code == WORKER_STREAM_STATE_BAD) return nullptr;
  if (status_.code == WORKER_STREAM_STATE_INVALID_DATA) status_.Reset();
  if (!reader_->HasNext()) {
    status_.Set(WORKER_STREAM_STATE_EOF, "The SnapshotInputStream has reached the end of the file.");
    return nullptr;
  }
  // read_ is reused for its capacity; the list is emptied before and after every read, as the
  // reader interface requires.
  SnapshotEntityData& data = read_;
  data.components.clear();
  if (SnapshotResult<> read = reader_->ReadEntity(data); !read) {
    data.components.clear();
    status_.Set(read.Error());
    return nullptr;
  }

  // The previous entity goes now; the record the caller holds shows no
  // entity until this one is complete.
  ReleaseEntity();
  views_.reserve(data.components.size());
  for (SnapshotComponent& component : data.components) {
    // The id's own vtable, else the default one; null only when neither exists.
    const Worker_ComponentVtable* vtable = vtables_.Find(component.component_id);
    if (vtable == nullptr) {
      status_.Set(WORKER_STREAM_STATE_INVALID_DATA,
                  ComponentText("Encountered unknown component ID ", component.component_id,
                                data.entity_id));
      // Components already deserialized stay in owned_ until the next ReleaseEntity, while entity_
      // still shows no entity.
      data.components.clear();
      return nullptr;
    }
    // Without a deserialize callback the view shows the data the stream
    // holds, as a payload record owning it would.
    if (vtable->component_data_deserialize == nullptr) {
      // The handle stays owned by component.data, which is swapped into held_ below, so the view
      // stays valid as long as the entity does.
      views_.push_back({const_cast<Worker_ComponentVtable*>(vtable), component.component_id,
                        AsHandle<Schema_ComponentData>(component.data.get()), nullptr});
      continue;
    }
    // Detach takes the data out of the arena handle, and the raw handle goes to the deserialize
    // callback to become the payload record's.
    Result<OwnedComponentData> owned = DeserializeComponentData(
        component.component_id, vtable,
        AsHandle<Schema_ComponentData>(ComponentArenas::Detach(std::move(component.data)).release()));
    if (!owned) {
      status_.Set(WORKER_STREAM_STATE_INVALID_DATA,
                  ComponentText("Failed to deserialize component ID ", component.component_id,
                                data.entity_id));
      data.components.clear();
      return nullptr;
    }
    // The view is made from the record once it sits in owned_, so it refers to the stored record.
    owned_.push_back(std::move(owned).Value());
    views_.push_back(owned_.back().MakeView());
  }
  // What the views show stays until the next entity; the emptied list keeps
  // the capacity for the next read.
  held_.swap(data.components);
  // views_.data() stays valid until the next ReleaseEntity, and the caller gets the same entity_
  // address on every read.
  entity_ = Worker_Entity{data.entity_id, static_cast<std::uint32_t>(views_.size()), views_.data()};
  return &entity_;
}

// ---------------------------------------------------------------------------
// Output

SnapshotOutputStream::SnapshotOutputStream() {
  // Starts the set of written ids with at least 8 buckets and at most one id per bucket on
  // average.
  written_.max_load_factor(1.0f);
  written_.rehash(8);
}

SnapshotOutputStream::~SnapshotOutputStream() = default;

usl::UniquePtr<SnapshotOutputStream> SnapshotOutputStream::Create(
    const char* file_name, const Worker_SnapshotParameters& parameters) {
  auto stream = usl::MakeUnique<SnapshotOutputStream>();
  BuildVtables(parameters, stream->vtables_.map(), /*keep_free_callbacks=*/false);
  // The file is created or truncated before the type and bundle are checked, so a later failure
  // still leaves a file behind.
  stream->file_.open(file_name, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!stream->file_.is_open()) {
    stream->status_.Set(WORKER_STREAM_STATE_BAD,
                        WithName("Could not open snapshot file for writing: ", file_name));
    return stream;
  }
  // Anchored now, so that a later change of working directory cannot make
  // Destroy remove another file of the same name.
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(file_name, error);
  // file_path_ is set before the type and bundle checks, so Destroy can delete the truncated file
  // when one of them fails. If absolute() fails, the name is kept as given.
  stream->file_path_.assign(error ? std::string(file_name) : path.string());

  switch (parameters.snapshot_type) {
    case WORKER_SNAPSHOT_TYPE_BINARY:
      stream->writer_ = usl::MakeUnique<BinarySnapshotWriter>(stream->file_);
      break;
    case WORKER_SNAPSHOT_TYPE_JSON: {
      const schema::SchemaBundle* bundle = CheckBundle(parameters, stream->status_);
      if (bundle == nullptr) return stream;
      // Indentation only when json_parameters is non-null and indent_output is non-zero.
      const bool indent =
          parameters.json_parameters != nullptr && parameters.json_parameters->indent_output != 0;
      stream->writer_ = usl::MakeUnique<JsonSnapshotWriter>(*bundle, stream->file_,
                                                            &stream->last_warning_, indent);
      break;
    }
    default:
      stream->status_.Set(WORKER_STREAM_STATE_BAD, kInvalidType);
      return stream;
  }
  if (SnapshotResult<> header = stream->writer_->WriteHeader(); !header) {
    stream->status_.Set(header.Error());
  }
  return stream;
}

void SnapshotOutputStream::Destroy(usl::UniquePtr<SnapshotOutputStream> stream) {
  // A rejected last entity does not fail the file; only a bad state skips Finish and deletes it.
  if (stream->status_.code == WORKER_STREAM_STATE_INVALID_DATA) stream->status_.Reset();
  if (stream->status_.code == WORKER_STREAM_STATE_GOOD) {
    if (SnapshotResult<> finished = stream->writer_->Finish(); !finished) {
      stream->status_.Set(finished.Error());
    }
  }
  const bool failed = stream->status_.code != WORKER_STREAM_STATE_GOOD;
  // The path is moved out before the stream, and with it the file, is destroyed, so the file is
  // closed when it is removed.
  usl::string path = std::move(stream->file_path_);
  stream.reset();
  // An empty path means the file was never opened, so there is nothing to remove.
  if (failed && !path.empty()) std::remove(path.c_str());
}

void SnapshotOutputStream::WriteEntity(const Worker_Entity& entity) {
  if (status_.code == WORKER_STREAM_STATE_BAD) return;
  if (status_.code == WORKER_STREAM_STATE_INVALID_DATA) status_.Reset();
  const std::int64_t id = entity.entity_id;
  // Ids 0 and below, for example 0 or -5, are rejected.
  if (id <= 0) {
    usl::string text("Entity ");
    text.append(std::to_string(id)).append(" has an invalid ID. Entity IDs must be greater than 0.");
    status_.Set(WORKER_STREAM_STATE_INVALID_DATA, text);
    return;
  }
  // Ids go into written_ only after a successful write, so an entity rejected earlier can be
  // written again with the same id.
  if (written_.contains(id)) {
    usl::string text("The entity with ID ");
    text.append(std::to_string(id)).append(" has already been written to the snapshot.");
    status_.Set(WORKER_STREAM_STATE_INVALID_DATA, text);
    return;
  }

  bool has_position = false;
  bool has_acl = false;
  bool has_persistence = false;
  ComponentList& components = components_;
  components.clear();
  // A null component array counts as zero components, so the position check below rejects such an
  // entity.
  const std::uint32_t count = entity.components != nullptr ? entity.component_count : 0;
  components.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Worker_ComponentData& component = entity.components[i];
    const std::uint32_t component_id = component.component_id;
    has_position |= component_id == kPositionComponentId;
    has_acl |= component_id == kEntityAclComponentId;
    has_persistence |= component_id == kPersistenceComponentId;
    const Worker_ComponentVtable* vtable = vtables_.Find(component_id);
    // The first unknown component stops the entity, before any required-component check.
    if (vtable == nullptr) {
      status_.Set(WORKER_STREAM_STATE_INVALID_DATA,
                  ComponentText("Encountered unknown component ID ", component_id, id));
      return;
    }
    // Refers to the caller's data without owning it.
    components.emplace_back(PayloadIds{component_id, 0}, vtable, component.schema_data,
                            /*owns_schema=*/false, component.user_handle);
  }
  // The required components are checked in order (position, ACL, persistence), and only the first
  // one missing is reported.
  if (!has_position) {
    status_.Set(WORKER_STREAM_STATE_INVALID_DATA,
                MissingComponentText(id, "solvenmark.Position component. This component is "
                                         "required for all entities."));
    return;
  }
  if (!has_acl) {
    status_.Set(WORKER_STREAM_STATE_INVALID_DATA,
                MissingComponentText(id, "solvenmark.EntityAcl component. This component is "
                                         "required for all entities."));
    return;
  }
  if (!has_persistence) {
    status_.Set(WORKER_STREAM_STATE_INVALID_DATA,
                MissingComponentText(
                    id, "solvenmark.Persistence component. This component is required for all "
                        "entities written to a snapshot, for consistency with the runtime "
                        "behaviour: only entities with the Persistence component are saved to "
                        "snapshots taken from running deployments."));
    return;
  }
  // The list is cleared whatever the outcome, as the writer interface requires of its caller.
  SnapshotResult<> written = writer_->WriteEntity(id, components);
  // What the writer serialized from the caller's handles goes now.
  components.clear();
  if (!written) {
    status_.Set(written.Error());
    return;
  }
  written_.insert(id);
}

}  // namespace snapshot
