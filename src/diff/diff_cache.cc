/*
 * Keeps, for each entity and each (component, field) pair, the serialized bytes of that field as
 * last sent or received, so only diffs against them need to travel. Prepare parses an update into
 * a per-call arena and picks the format for its component. EncodeComponentUpdate then replaces
 * fields with diffs against the cache. DecodeComponentUpdate rebuilds fields from diffs against
 * the cache. Both update the cache with every field they see, whether it travelled in full or as a
 * diff. ApplyDiffSettings sets formats_, which every later call reads through FormatFor.
 */
#include "diff/diff_cache.h"

#include <cstdio>
#include <string_view>

#include "diff/formats.h"
#include "schema/fields.h"
#include "schema/object.h"
#include "schema/pbio_message.h"
#include "schema/wire_format.h"

namespace diff {
namespace {

using Bytes = DiffCache::Bytes;

// The diff size bound's factor for the edit-distance format.
constexpr double kMaxDiffFactor = 5.0;

ErrorT<> Fail(std::string_view message) { return ErrorT<>(message); }

// A 32-bit value has at most ten decimal digits, so sixteen bytes always hold it and its
// terminator, and n is the exact text length.
usl::string Unsigned(std::uint32_t value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
  return usl::string(text, static_cast<std::size_t>(n));
}

// before + the id in unsigned decimal + after.
ErrorT<> FailWithId(std::string_view before, std::uint32_t id, std::string_view after) {
  usl::string text(before);
  text.append(Unsigned(id)).append(after);
  return ErrorT<>(std::move(text));
}

// The single object of field `field_id` of `parent`, attached so that
// changes to it change the parent's encoding: added when missing; several
// occurrences are merged into one that replaces them.
Schema_Object* SingleObjectField(Schema_Object* parent, std::uint32_t field_id) {
  const std::uint32_t count = pbio::GetObjectCount(parent, field_id);
  if (count == 0) return pbio::AddObject(parent, field_id);
  // The object pointer is taken before ClearField so that it survives the clear and can be
  // attached again as the one occurrence.
  Schema_Object* object = pbio::GetObject(parent, field_id);
  if (count > 1) {
    pbio::ClearField(parent, field_id);
    PbioAddObjectReference(parent, field_id, object);
  }
  return object;
}

// Bytes that do not parse fail the update before any cache change: a partly
// decoded object would put wrong values into both caches.
Result<> ParseUpdate(PbioByteSpan bytes, std::uint32_t component_id, Schema_Object* root,
                     Schema_Object*& fields) {
  if (Result<> parse = PbioParseObject(root, bytes); !parse) {
    return Fail(ComposeErrorMessage("Diff cache could not parse entity_component_update",
                                    parse.Error().message));
  }
  // Both levels are created when missing, so an update with no entity state or no such component
  // still yields a fields object to work on.
  fields = SingleObjectField(SingleObjectField(root, 2), component_id);
  // Nested objects decode on first access; their faults land in the arena.
  if (const char* error = pbio::GetError(root); error != nullptr) {
    return Fail(ComposeErrorMessage("Diff cache could not parse entity_component_update", error));
  }
  return {};
}

// The serialized single-field object holding every entry of `field_id`.
void SerializeField(Schema_Object* fields, std::uint32_t field_id, Schema_Object* scratch,
                    Bytes& out) {
  // Copying just this field into the empty scratch object makes the serialized bytes cover one
  // field id. Clearing afterwards leaves scratch empty for the next field.
  pbio::ShallowCopyField(fields, scratch, field_id);
  (void)PbioSerializeObjectInto(scratch, out);  // a field of a parsed update is below 2 GiB
  pbio::Clear(scratch);
}

using FieldIds = std::vector<std::uint32_t, usl::allocator<std::uint32_t>>;

FieldIds UniqueFieldIds(const Schema_Object* object) {
  // The vector is sized from the unique-id count before being filled, so GetUniqueFieldIds writes
  // into room already allocated.
  FieldIds ids(pbio::GetUniqueFieldIdCount(object));
  pbio::GetUniqueFieldIds(object, ids.data());
  return ids;
}

}  // namespace

// One call's scratch arena with the parsed entity_component_update, the
// component's fields object (entity state 2, then the component's field) and
// an empty object for serializing single fields.
struct DiffCache::ParsedUpdate {
  // Stays true unless Prepare reaches its end, so callers return early both for components that
  // are not delta encoded and for failures.
  bool skip = true;
  std::uint32_t component_id = 0;
  DiffFormat format = DiffFormat::NOT_DELTA_ENCODED;
  PbioArenaPtr arena;
  Schema_Object* root = nullptr;
  Schema_Object* fields = nullptr;
  Schema_Object* scratch = nullptr;
  EntityFields* cached = nullptr;
};

Result<> DiffCache::Prepare(ComponentUpdate message, ParsedUpdate& update) {
  update.component_id = message.component_id();
  update.format = FormatFor(update.component_id);
  // A component that is not delta encoded passes through untouched: no arena is made and the cache
  // is not read.
  if (update.format == DiffFormat::NOT_DELTA_ENCODED) return {};
  update.arena = PbioMakeArena();
  update.root = Arena::RootObject(update.arena.get());
  if (Result<> parse = ParseUpdate(message.entity_component_update(), update.component_id,
                                   update.root, update.fields);
      !parse) {
    return parse;
  }
  update.scratch = PbioNewObject(update.arena.get());
  // operator[] creates the entity's entry on first sight, but only after the bytes parsed.
  update.cached = &entities_[message.entity_id()];
  update.skip = false;
  return {};
}

DiffCache::DiffCache(Direction direction, std::span<MetricInstance> metrics) {
  if (metrics.empty()) return;
  if (direction == Direction::kIngress) {
    EnableMetricGroup(metrics, metric_groups::delta_ingress);
    counters_.ingress_saved = ResolveMetric(
        metrics,
        metric_handles::delta_ingress::connection_delta_compression_ingress_bandwidth_saved_bytes);
  } else {
    EnableMetricGroup(metrics, metric_groups::delta_egress);
    counters_.egress_saved = ResolveMetric(
        metrics,
        metric_handles::delta_egress::connection_delta_compression_egress_bandwidth_saved_bytes);
    counters_.diffs_sent = ResolveMetric(
        metrics, metric_handles::delta_egress::connection_delta_compression_egress_total_diffs_sent);
    counters_.diffs_abandoned = ResolveMetric(
        metrics, metric_handles::delta_egress::connection_delta_compression_egress_diffs_abandoned);
  }
}

Result<> DiffCache::ApplyDiffSettings(const shunt::DeltaEncodingSettings& settings) {
  usl::string faults;
  // Every UNKNOWN setting is collected into one message, and the settings are rejected before
  // formats_ or encodes_any_ change.
  if (settings.default_setting == DiffFormat::UNKNOWN) faults.append("DefaultFormat is UNKNOWN.\n");
  for (const auto& [component_id, format] : settings.component_settings) {
    if (format != DiffFormat::UNKNOWN) continue;
    faults.append(FailWithId("Component ID ", component_id, " format is UNKNOWN.\n").message);
  }
  if (!faults.empty()) return ErrorT<>(std::move(faults));
  formats_ = settings;
  // encodes_any_ becomes true if the default or any single component setting is something other
  // than NOT_DELTA_ENCODED.
  encodes_any_ = settings.default_setting != DiffFormat::NOT_DELTA_ENCODED;
  for (const auto& [component_id, format] : settings.component_settings) {
    if (format != DiffFormat::NOT_DELTA_ENCODED) encodes_any_ = true;
  }
  return {};
}

DiffFormat DiffCache::FormatFor(std::uint32_t component_id) const {
  const auto it = formats_.component_settings.find(component_id);
  // A component with no setting of its own uses the default.
  return it == formats_.component_settings.end() ? formats_.default_setting : it->second;
}

const DiffCache::Bytes* DiffCache::CachedField(std::int64_t entity_id, std::uint32_t component_id,
                                               std::uint32_t field_id) const {
  const auto entity = entities_.find(entity_id);
  if (entity == entities_.end()) return nullptr;
  const auto field = entity->second.find({component_id, field_id});
  return field == entity->second.end() ? nullptr : &field->second;
}

Result<> DiffCache::EncodeComponentUpdate(ComponentUpdate message) {
  ParsedUpdate parsed;
  // Returns the error from Prepare, or success when the component is not delta encoded.
  if (Result<> prepared = Prepare(message, parsed); !prepared || parsed.skip) return prepared;
  const std::uint32_t component_id = parsed.component_id;
  EntityFields& cached = *parsed.cached;

  struct FieldDiff {
    std::uint32_t field_id;
    Bytes diff;
  };
  std::vector<FieldDiff, usl::allocator<FieldDiff>> diffs;
  const FieldIds field_ids = UniqueFieldIds(parsed.fields);
  Bytes full;
  Bytes scratch_diff;  // sized to each field's bound; only a fitting diff is copied out
  for (const std::uint32_t field_id : field_ids) {
    SerializeField(parsed.fields, field_id, parsed.scratch, full);
    const auto n = static_cast<std::uint32_t>(full.size());
    // A field never seen before gets an empty cache entry, so its first diff is taken against zero
    // bytes.
    Bytes& old = cached[{component_id, field_id}];
    const auto o = static_cast<std::uint32_t>(old.size());
    // The bound depends on the format, on both lengths and on the factor of 5.
    Result<std::uint32_t> bound = MaxDiffSize(parsed.format, o, n, kMaxDiffFactor);
    if (!bound) return std::move(bound).Error();
    scratch_diff.resize(bound.Value());
    Result<std::uint32_t> encoded = EncodeDiff(parsed.format, old.data(), o, full.data(), n,
                                               scratch_diff.data(), bound.Value());
    // When no diff fits the bound, the field stays in the update in full, and the abandonment is
    // counted.
    if (!encoded) {
      Count(counters_.diffs_abandoned, 1);
    } else {
      // The field leaves the update only when its diff is kept.
      pbio::ClearField(parsed.fields, field_id);
      const std::uint32_t length = encoded.Value();
      if (length > n) {
        return FailWithId("Diff update being sent for component ", component_id,
                          " larger than resulting component - should never be sent.");
      }
      // For example, a 40-byte field sent as a 12-byte diff counts 28 bytes saved.
      Count(counters_.egress_saved, n - length);
      Count(counters_.diffs_sent, 1);
      diffs.push_back({field_id, Bytes(scratch_diff.begin(), scratch_diff.begin() + length)});
    }
    // The cache now holds this update's bytes whether the field went as a diff or in full, which
    // is what the receiver learns in both cases.
    old.swap(full);
  }
  if (diffs.empty()) return {};

  // The rest of the update travels unless the diffs carry all of it.
  const bool all_diffed = diffs.size() == field_ids.size();
  // At most one unique field id means the root carries nothing besides entity state.
  const bool entity_state_only = pbio::GetUniqueFieldIdCount(parsed.root) <= 1;
  if (all_diffed && entity_state_only) {
    // When every field went as a diff and the root holds nothing else, the update bytes are
    // dropped entirely.
    message.clear_entity_component_update();
  } else {
    Bytes rest;
    if (Result<> serialized = PbioSerializeObjectInto(parsed.root, rest); !serialized) {
      return serialized;
    }
    // The diffed fields were cleared from the objects, so the rewritten bytes hold only what
    // travels in full.
    message.set_entity_component_update(PbioCopyBytesToArena(message, rest));
  }
  for (const FieldDiff& entry : diffs) {
    message.add_field_diffs_entry(entry.field_id, PbioCopyBytesToArena(message, entry.diff));
  }
  return {};
}

Result<> DiffCache::DecodeComponentUpdate(ComponentUpdate message) {
  ParsedUpdate parsed;
  if (Result<> prepared = Prepare(message, parsed); !prepared || parsed.skip) return prepared;
  const std::uint32_t component_id = parsed.component_id;
  EntityFields& cached = *parsed.cached;

  // Full fields are learnt before any diff is looked at.
  const FieldIds full_ids = UniqueFieldIds(parsed.fields);
  // Fields that arrive in full overwrite their cache entries before any diff is applied.
  for (const std::uint32_t field_id : full_ids) {
    SerializeField(parsed.fields, field_id, parsed.scratch, cached[{component_id, field_id}]);
  }
  // With no diffs, the update stands as it was received.
  if (message.field_diffs_size() == 0) return {};

  Bytes merged;
  for (const auto& [field_id, diff] : message.field_diffs_map()) {
    // A field id in both parts is rejected, since its full value has already replaced the cached
    // base.
    if (pbio::CountValues(parsed.fields, field_id, PbioAccessKind::AccessAny) != 0) {
      return FailWithId("Field ID ", field_id,
                        " is present in field_diffs and entity_component_update.");
    }
    Bytes& old = cached[{component_id, field_id}];
    const auto old_length = static_cast<std::uint32_t>(old.size());
    const auto diff_length = static_cast<std::uint32_t>(diff.size());
    // The result is built in one pass straight after the fields merged so
    // far, in room for the longest result a diff of this length can give.
    // A room beyond 32 bits is refused before anything is written to it.
    const std::uint64_t room = std::uint64_t{old_length} + diff_length;
    // merged concatenates the rebuilt single-field objects. Each result is appended after those
    // before it. For example, a 100-byte cached field and a 20-byte diff reserve 120 bytes.
    const std::size_t start = merged.size();
    merged.resize(start + (room <= 0xFFFFFFFFu ? room : 0));
    Result<std::uint32_t> length = ValidateAndApplyDiff(parsed.format, old.data(), old_length,
                                                        diff.data(), diff_length,
                                                        merged.data() + start);
    if (!length) {
      return Fail(ComposeErrorMessage("Diff validation failed", length.Error().message));
    }
    // The buffer is shrunk to the actual result length, so the next field starts right after this
    // one.
    merged.resize(start + length.Value());
    // A result shorter than its own diff is rejected.
    if (length.Value() < diff.size()) {
      return FailWithId("Diffed update received for component ID ", component_id,
                        " larger than result");
    }
    // For example, a 20-byte diff rebuilding a 120-byte field counts 100 bytes saved.
    Count(counters_.ingress_saved, length.Value() - diff.size());
    // The rebuilt field becomes the cached base for the next diff of the same field.
    old.assign(merged.begin() + static_cast<std::ptrdiff_t>(start), merged.end());
  }

  // The concatenated single-field serializations parse as plain fields back into the component
  // object.
  if (!PbioParseFields(parsed.fields, merged.data(), static_cast<std::uint32_t>(merged.size()))) {
    return Fail("Diff cache could not merge diffed updates into component proto.");
  }
  Bytes rebuilt;
  if (Result<> serialized = PbioSerializeObjectInto(parsed.root, rebuilt); !serialized) {
    return serialized;
  }
  // The message is left as a plain full update: the rebuilt bytes replace the update, and its
  // diffs are removed.
  message.set_entity_component_update(PbioCopyBytesToArena(message, rebuilt));
  message.clear_field_diffs();
  return {};
}

}  // namespace diff
