// Run: sh scripts/fuzz.sh apply_merge_fuzz 300
//
// Component data and two component updates as a peer sends them: the input
// is [data length: 2 bytes, big-endian][first update length: 2 bytes][data,
// the component's encoded fields][first update][second update], each update
// an EntityComponentUpdate message (the lengths are clamped to what is
// left). Each update that decodes is applied to a copy of the data, and the
// second is merged into the first. The outcomes are checked against a model
// built from the plain wire entries of the encodings, field id by field id:
// - applying keeps the data's entries of ids the update neither sets nor
//   clears, gives a set id exactly the update's entries and removes a
//   cleared-only id;
// - the merge takes each id from the second update when it sets or clears
//   it, else from the first; its cleared ids are the chosen ones without
//   entries, its events the first's followed by the second's per id, where
//   the writer makes one packed run of scalars of one wire type that end up
//   next to each other; the merged-in update keeps its cleared ids and loses
//   its fields and events;
// - applying the merged update equals applying the first, then the second.
// Decoded updates always apply and merge.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "schema/apply_merge.h"
#include "schema/handles.h"
#include "schema/wire_forms.h"
#include "worker_sdk/schema.h"

namespace {

constexpr std::uint32_t kComponentId = 54;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Field id -> its entries in order, each as its wire type and value bytes.
using Entries = std::map<std::uint32_t, std::vector<std::string>>;

bool ReadVarint(const std::string& bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at == bytes.size()) return false;
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// A plain reading of an encoding the library wrote: it must be well formed.
Entries PlainEntries(const std::string& bytes) {
  Entries entries;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t tag = 0;
    Check(ReadVarint(bytes, at, tag));
    Check(tag <= 0xffffffffu);  // field 0 is a field like any other
    const auto id = static_cast<std::uint32_t>(tag >> 3);
    const std::size_t start = at;
    std::uint64_t value = 0;
    switch (tag & 7) {
      case 0: Check(ReadVarint(bytes, at, value)); break;
      case 1: Check(bytes.size() - at >= 8); at += 8; break;
      case 5: Check(bytes.size() - at >= 4); at += 4; break;
      case 2:
        Check(ReadVarint(bytes, at, value));
        Check(value <= bytes.size() - at);
        at += static_cast<std::size_t>(value);
        break;
      default: Check(false);
    }
    entries[id].push_back(std::to_string(tag & 7) + ":" + bytes.substr(start, at - start));
  }
  return entries;
}

void AppendVarint(std::string& bytes, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) bytes.push_back(static_cast<char>(value | 0x80));
  bytes.push_back(static_cast<char>(value));
}

// The entries as the writer groups them once they are decoded into one
// object: two or more unpacked scalars of one wire type (0, 1 or 5) next to
// each other become one packed run of their values.
Entries Regrouped(const Entries& entries) {
  const auto packable = [](const std::string& entry) {
    return entry[0] == '0' || entry[0] == '1' || entry[0] == '5';
  };
  Entries grouped;
  for (const auto& [id, list] : entries) {
    for (std::size_t i = 0; i < list.size();) {
      std::size_t end = i + 1;
      while (packable(list[i]) && end < list.size() && list[end][0] == list[i][0]) ++end;
      if (end - i == 1) {
        grouped[id].push_back(list[i]);
      } else {
        std::string payload;
        for (std::size_t k = i; k < end; ++k) payload.append(list[k], 2);
        std::string run = "2:";
        AppendVarint(run, payload.size());
        grouped[id].push_back(run + payload);
      }
      i = end;
    }
  }
  return grouped;
}

std::string Encode(Schema_Object* object) {
  const std::uint32_t length = Schema_GetWriteBufferLength(object);
  Check(length < 0x80000000u);
  std::string bytes(length, '\0');
  Check(Schema_SerializeToBuffer(object, reinterpret_cast<std::uint8_t*>(bytes.data()), length) == 1);
  return bytes;
}

std::set<std::uint32_t> FieldIds(const Schema_Object* object) {
  std::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(object));
  Schema_GetUniqueFieldIds(object, ids.data());
  return {ids.begin(), ids.end()};
}

std::vector<std::uint32_t> ClearedList(const Schema_ComponentUpdate& update) {
  std::vector<std::uint32_t> ids(update.ClearedFieldCount());
  update.GetClearedFieldList(ids.data());
  return ids;
}

// What an update's field side means per id: its entries where it sets the
// id, nothing where it only clears it.
struct UpdateModel {
  std::set<std::uint32_t> set_ids;
  std::set<std::uint32_t> cleared;
  Entries fields;
  Entries events;

  explicit UpdateModel(const Schema_ComponentUpdate& update)
      : set_ids(FieldIds(update.fields)),
        cleared(update.cleared.begin(), update.cleared.end()),
        fields(PlainEntries(Encode(update.fields))),
        events(PlainEntries(Encode(update.events))) {}

  bool Touches(std::uint32_t id) const { return set_ids.contains(id) || cleared.contains(id); }
};

Entries ModelApply(const Entries& data, const UpdateModel& update) {
  Entries result;
  for (const auto& [id, values] : data) {
    if (!update.Touches(id)) result[id] = values;
  }
  for (const auto& [id, values] : update.fields) result[id] = values;
  return result;
}

PbioArenaHolderPtr CopyData(const PbioArenaHolder& data) { return CopyGenericData(&data); }

// Applies the update to a copy of the data; the copy's entries.
Entries Applied(const Schema_ComponentUpdate& update, const PbioArenaHolder& data,
                PbioArenaHolderPtr* kept = nullptr) {
  PbioArenaHolderPtr copy = CopyData(data);
  Check(ApplyComponentUpdateToData(update, HolderObject(copy.get())));
  Entries entries = PlainEntries(Encode(HolderObject(copy.get())));
  if (kept != nullptr) *kept = std::move(copy);
  return entries;
}

void CheckMerge(const Schema_ComponentUpdate& first, const Schema_ComponentUpdate& second,
                const PbioArenaHolder& data) {
  Schema_ComponentUpdate target = first.Copy();
  Schema_ComponentUpdate update = second.Copy();
  const UpdateModel first_model(first);
  const UpdateModel second_model(second);
  const std::vector<std::uint32_t> update_cleared = ClearedList(update);
  Check(MergeComponentUpdateIntoUpdate(update, target));

  // The merged-in update keeps only its cleared ids.
  Check(FieldIds(update.fields).empty() && FieldIds(update.events).empty());
  Check(ClearedList(update) == update_cleared);

  Entries fields;
  std::set<std::uint32_t> cleared;
  std::set<std::uint32_t> ids(first_model.set_ids);
  ids.insert(first_model.cleared.begin(), first_model.cleared.end());
  ids.insert(second_model.set_ids.begin(), second_model.set_ids.end());
  ids.insert(second_model.cleared.begin(), second_model.cleared.end());
  for (const std::uint32_t id : ids) {
    const UpdateModel& chosen = second_model.Touches(id) ? second_model : first_model;
    if (auto found = chosen.fields.find(id); found != chosen.fields.end()) {
      fields[id] = found->second;
    } else {
      cleared.insert(id);
    }
  }
  Entries events = first_model.events;
  for (const auto& [id, values] : second_model.events)
    events[id].insert(events[id].end(), values.begin(), values.end());
  events = Regrouped(events);

  const UpdateModel merged(target);
  Check(merged.fields == fields);
  Check(merged.cleared == cleared);
  Check(merged.events == events);
  // The list and the set of the merged update agree.
  const std::vector<std::uint32_t> list = ClearedList(target);
  Check(std::set<std::uint32_t>(list.begin(), list.end()) == cleared && list.size() == cleared.size());

  PbioArenaHolderPtr after_first;
  (void)Applied(first, data, &after_first);
  Check(Applied(target, data) == Applied(second, *after_first));
}

std::size_t TakeLength(const std::uint8_t* data) { return std::size_t{data[0]} << 8 | data[1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t left = size - 4;
  const std::size_t data_length = std::min(TakeLength(data), left);
  left -= data_length;
  const std::size_t first_length = std::min(TakeLength(data + 2), left);
  const std::uint8_t* at = data + 4;
  const PbioByteSpan data_bytes(at, data_length);
  const PbioByteSpan first_bytes(at + data_length, first_length);
  const PbioByteSpan second_bytes(at + data_length + first_length, left - first_length);

  Result<PbioArenaHolderPtr> component = DecodeComponentData(kComponentId, data_bytes, true);
  if (!component) return 0;
  const PbioArenaHolder& holder = *component.Value();
  const Entries data_entries = PlainEntries(Encode(HolderObject(&holder)));

  Result<Schema_ComponentUpdate> first = DecodeComponentUpdate(first_bytes);
  Result<Schema_ComponentUpdate> second = DecodeComponentUpdate(second_bytes);
  for (Result<Schema_ComponentUpdate>* update : {&first, &second}) {
    if (*update) {
      Check(Applied(update->Value(), holder) == ModelApply(data_entries, UpdateModel(update->Value())));
    }
  }
  if (first && second) CheckMerge(first.Value(), second.Value(), holder);
  return 0;
}
