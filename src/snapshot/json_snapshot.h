#pragma once
// The JSON snapshot format: one JSON value per entity, each followed by a
// line feed, converted through a schema bundle. The value is an object with
// "__entity_id" (the id as a decimal string) and one member per component,
// named by the component's qualified name. No header, no end marker.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>

#include "foundation/allocator.h"
#include "snapshot/component_arenas.h"
#include "snapshot/snapshot_io.h"

namespace schema {
class SchemaBundle;
}

namespace snapshot {

class JsonSnapshotWriter : public SnapshotWriter {
 public:
  // The bundle and the warning slot belong to the output stream and outlive
  // the writer; the slot keeps the last entity's warnings until replaced.
  JsonSnapshotWriter(const schema::SchemaBundle& bundle, std::ostream& out,
                     std::optional<usl::string>* last_warning, bool indent);

  SnapshotResult<> WriteHeader() override { return {}; }
  SnapshotResult<> WriteEntity(std::int64_t entity_id, ComponentList& components) override;
  SnapshotResult<> Finish() override { return {}; }

 private:
  const schema::SchemaBundle& bundle_;
  std::ostream& out_;
  std::optional<usl::string>* last_warning_;
  bool indent_;
};

class JsonSnapshotReader : public SnapshotReader {
 public:
  // The bundle belongs to the caller and outlives the reader; the components
  // read get their arenas from `arenas`, which outlives them.
  JsonSnapshotReader(const schema::SchemaBundle& bundle, std::istream& in, ComponentArenas& arenas);

  SnapshotResult<> ReadHeader() override { return {}; }
  // Skips white space; whether anything follows.
  bool HasNext() override;
  // Parses the next value and converts it. A value that fails leaves the
  // stream after the characters its parse consumed.
  SnapshotResult<> ReadEntity(SnapshotEntityData& data) override;

 private:
  const schema::SchemaBundle& bundle_;
  std::istream& in_;
  ComponentArenas& arenas_;
};

}  // namespace snapshot
