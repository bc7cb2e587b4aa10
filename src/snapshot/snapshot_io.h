#pragma once
// What a snapshot file format provides to the snapshot streams: a reader that
// yields one entity at a time and a writer that takes one at a time, both
// reporting failures as a stream state code with its message.
//
// A reader or writer works on a file stream its snapshot stream owns, and is
// used by that stream's thread only.

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "schema/handles.h"
#include "snapshot/component_arenas.h"
#include "worker/component_vtable.h"
#include "worker_sdk/worker.h"

namespace snapshot {

// Code 1 (bad: the stream cannot go on) or 2 (invalid data: this entity only).
using SnapshotError = ErrorT<Worker_StreamState>;
template <class T = result_detail::PlaceholderT>
using SnapshotResult = Result<T, Worker_StreamState>;

inline SnapshotError BadStream(std::string_view message) {
  return SnapshotError(WORKER_STREAM_STATE_BAD, message);
}
inline SnapshotError InvalidData(std::string_view message) {
  return SnapshotError(WORKER_STREAM_STATE_INVALID_DATA, message);
}

struct SnapshotComponent {
  std::uint32_t component_id;
  ComponentArenas::Handle data;  // a Schema_ComponentData handle
};

// One entity as a reader yields it; owns its component data.
struct SnapshotEntityData {
  std::int64_t entity_id = 0;
  std::vector<SnapshotComponent, usl::allocator<SnapshotComponent>> components;
};

using ComponentList = std::vector<OwnedComponentData, usl::allocator<OwnedComponentData>>;

class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  virtual SnapshotResult<> ReadHeader() = 0;
  virtual bool HasNext() = 0;
  // Fills `data`, which the caller passes empty and empties again after a
  // failure (what a failed read made so far is then freed).
  virtual SnapshotResult<> ReadEntity(SnapshotEntityData& data) = 0;
};

class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  virtual SnapshotResult<> WriteHeader() = 0;
  // The caller empties the list after the call, whatever its outcome.
  virtual SnapshotResult<> WriteEntity(std::int64_t entity_id, ComponentList& components) = 0;
  virtual SnapshotResult<> Finish() = 0;
};

}  // namespace snapshot
