#pragma once
// The per-connection cache of serialized component fields that turns the
// fields of component updates into diffs (egress) and back (ingress). Both
// ends store the full bytes of every field that passes, whether it travelled
// in full or as a diff, so their caches stay identical.
//
// A cache has no lock: one thread at a time (the egress cache belongs to the
// connection's sending path, the ingress cache to its receiving path);
// settings are applied while neither runs. Metric counts are atomic.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/modular/connection/protocol_settings.h"
#include "protocol/messages.h"
#include "schema/diff_format.h"

namespace diff {

using ComponentUpdate = pbio_temporary::solvenmark::protocol::ComponentUpdate;

// FNV-1a (64-bit) over the bytes of an integer key.
struct Fnv1aHash {
  template <class Integer>
  std::size_t operator()(Integer key) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < sizeof(key); ++i) {
      h ^= static_cast<std::uint64_t>(key >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
  }
};

// (component id, field id): the two ids' hashes combined.
struct ComponentFieldHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& key) const noexcept {
    const std::size_t a = Fnv1aHash{}(key.first);
    const std::size_t b = Fnv1aHash{}(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

class DiffCache {
 public:
  enum class Direction { kIngress, kEgress };

  using Bytes = std::vector<unsigned char, usl::allocator<unsigned char>>;
  using FieldKey = std::pair<std::uint32_t, std::uint32_t>;  // component id, field id
  using EntityFields =
      std::unordered_map<FieldKey, Bytes, ComponentFieldHash, std::equal_to<FieldKey>,
                         usl::allocator<std::pair<const FieldKey, Bytes>>>;
  using Entities =
      std::unordered_map<std::int64_t, EntityFields, Fnv1aHash, std::equal_to<std::int64_t>,
                         usl::allocator<std::pair<const std::int64_t, EntityFields>>>;

  // Starts empty with nothing delta-encoded. Enables the direction's
  // delta-compression metric group in `metrics` and keeps the span, which
  // must outlive the cache; an empty span counts nothing.
  DiffCache(Direction direction, std::span<MetricInstance> metrics);

  // Installs the settings; on error (a format 0) they are not installed and
  // the message has one line per fault.
  Result<> ApplyDiffSettings(const shunt::DeltaEncodingSettings& settings);

  DiffFormat FormatFor(std::uint32_t component_id) const;
  bool IsDeltaEncoded(std::uint32_t component_id) const {
    return FormatFor(component_id) != DiffFormat::NOT_DELTA_ENCODED;
  }
  // Whether the settings delta-encode any component at all: without, no
  // update needs reading to learn whether it is encoded.
  bool EncodesAny() const { return encodes_any_; }

  // Rewrites an outgoing update in place: fields whose diff fits go into
  // `field_diffs`. On error the message is unchanged.
  Result<> EncodeComponentUpdate(ComponentUpdate message);
  // Rewrites an incoming update in place: `field_diffs` become full fields
  // again. On error the message is unchanged; the full fields (and diffs
  // applied before the failure) stay cached.
  Result<> DecodeComponentUpdate(ComponentUpdate message);

  // Forgets every field of the entity; 1 if it had an entry, else 0.
  std::size_t RemoveEntity(std::int64_t entity_id) { return entities_.erase(entity_id); }

  // The cached bytes of a field, or null.
  const Bytes* CachedField(std::int64_t entity_id, std::uint32_t component_id,
                           std::uint32_t field_id) const;

 private:
  struct ParsedUpdate;
  // Fills `update` for a delta-encoded component (its format, parsed content
  // and cached fields); leaves update.skip set, parsing nothing, for others.
  Result<> Prepare(ComponentUpdate message, ParsedUpdate& update);

  struct Counters {
    CounterAndRate ingress_saved{};
    CounterAndRate egress_saved{};
    CounterAndRate diffs_sent{};
    CounterAndRate diffs_abandoned{};
  };
  static void Count(const CounterAndRate& counter, std::uint64_t n) {
    if (counter.counter != nullptr) counter.Add(n);
  }

  Entities entities_;
  shunt::DeltaEncodingSettings formats_;
  bool encodes_any_ = false;  // follows formats_
  Counters counters_;
};

}  // namespace diff
