#pragma once
// The snapshot input and output streams behind the C handles: a file, a
// format's reader or writer, the component vtables, and a state that every
// operation reports through (0 good, 1 bad for good, 2 this entity was
// invalid, 3 end of file).
//
// A stream holds no lock: one thread at a time, and the caller's vtable
// callbacks run on that thread. The input stream owns the entity it last
// returned (and the handles its vtables made) until it obtains the next one
// or is destroyed; the output stream keeps nothing of the caller's.

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <unordered_set>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/file_stream.h"
#include "snapshot/component_arenas.h"
#include "snapshot/snapshot_io.h"
#include "worker/component_vtable.h"
#include "worker_sdk/worker.h"

namespace snapshot {

struct SnapshotStreamStatus {
  Worker_StreamState code = WORKER_STREAM_STATE_GOOD;
  std::optional<usl::string> message;

  void Set(Worker_StreamState new_code, std::string_view text) {
    code = new_code;
    message.emplace(text);
  }
  void Set(const SnapshotError& error) { Set(error.code, error.message); }
  void Reset() {
    code = WORKER_STREAM_STATE_GOOD;
    message.reset();
  }
  Worker_SnapshotState View() const {
    return {static_cast<std::uint8_t>(code), message ? message->c_str() : nullptr};
  }
};

// A stream's component vtables, with the lookups of recent ids kept: a
// snapshot names the same few component ids entity after entity. Filled
// before the first lookup and never changed afterwards.
class StreamVtables {
 public:
  ComponentVtableMap& map() { return map_; }

  // The id's vtable, else the default vtable, else null.
  const Worker_ComponentVtable* Find(std::uint32_t component_id) {
    Slot& slot = slots_[component_id % kSlots];
    if (slot.vtable == nullptr || slot.component_id != component_id) {
      const Worker_ComponentVtable* vtable = map_.FindOrDefault(component_id);
      if (vtable == nullptr) return nullptr;
      slot = Slot{component_id, vtable};
    }
    return slot.vtable;
  }

 private:
  static constexpr std::uint32_t kSlots = 64;
  struct Slot {
    std::uint32_t component_id = 0;
    const Worker_ComponentVtable* vtable = nullptr;
  };
  ComponentVtableMap map_;
  std::array<Slot, kSlots> slots_{};
};

class SnapshotInputStream {
 public:
  // Never null; a failure shows in the state.
  static usl::UniquePtr<SnapshotInputStream> Create(const char* file_name,
                                                    const Worker_SnapshotParameters& parameters);
  SnapshotInputStream() = default;
  SnapshotInputStream(const SnapshotInputStream&) = delete;
  SnapshotInputStream& operator=(const SnapshotInputStream&) = delete;
  ~SnapshotInputStream();

  Worker_SnapshotState GetState() const { return status_.View(); }
  // False without a reader (creation failed before one was made).
  bool HasNext() { return reader_ != nullptr && reader_->HasNext(); }
  // The stream's entity record (the same address every time), or null.
  const Worker_Entity* ReadEntity();

 private:
  void ReleaseEntity();

  // Declared first: the components' arenas refer to it.
  ComponentArenas arenas_;
  StreamVtables vtables_;
  usl::basic_ifstream file_;
  SnapshotStreamStatus status_;
  Worker_Entity entity_{};
  std::vector<OwnedComponentData, usl::allocator<OwnedComponentData>> owned_;
  std::vector<Worker_ComponentData, usl::allocator<Worker_ComponentData>> views_;
  // The data of the components without a deserialize callback, which the
  // views show directly (the others are owned by their payload records).
  std::vector<SnapshotComponent, usl::allocator<SnapshotComponent>> held_;
  // What the reader yields, kept for its capacity.
  SnapshotEntityData read_;
  usl::UniquePtr<SnapshotReader> reader_;
};

// FNV-1a over the id's eight bytes, low byte first.
struct EntityIdHash {
  std::size_t operator()(std::int64_t id) const noexcept {
    auto bits = static_cast<std::uint64_t>(id);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i, bits >>= 8) h = (h ^ (bits & 0xFF)) * 0x100000001b3ull;
    return static_cast<std::size_t>(h);
  }
};

class SnapshotOutputStream {
 public:
  // Never null; creates or truncates the file first, then checks the rest.
  static usl::UniquePtr<SnapshotOutputStream> Create(const char* file_name,
                                                     const Worker_SnapshotParameters& parameters);
  // Finishes the file, or, when the stream ends bad, deletes the file it
  // created (by the absolute path it had at creation).
  static void Destroy(usl::UniquePtr<SnapshotOutputStream> stream);

  SnapshotOutputStream();
  SnapshotOutputStream(const SnapshotOutputStream&) = delete;
  SnapshotOutputStream& operator=(const SnapshotOutputStream&) = delete;
  ~SnapshotOutputStream();

  Worker_SnapshotState GetState() const { return status_.View(); }
  const char* GetLastWarning() const { return last_warning_ ? last_warning_->c_str() : nullptr; }
  void WriteEntity(const Worker_Entity& entity);

 private:
  // Its vtables never free: the caller's handles stay the caller's.
  StreamVtables vtables_;
  usl::basic_ofstream file_;
  usl::string file_path_;  // absolute, empty when the file was not opened
  SnapshotStreamStatus status_;
  std::optional<usl::string> last_warning_;
  std::unordered_set<std::int64_t, EntityIdHash, std::equal_to<std::int64_t>,
                     usl::allocator<std::int64_t>>
      written_;
  // The entity being written, referring to the caller's data; kept for its
  // capacity.
  ComponentList components_;
  usl::UniquePtr<SnapshotWriter> writer_;
};

}  // namespace snapshot
