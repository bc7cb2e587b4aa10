// Component updates come from the peer: an ingress cache decodes a stream of
// arbitrary ComponentUpdate messages (field diffs included) under formats 2,
// 3 and 4. The same stream also goes through an egress cache and a second
// ingress cache, whose decoded update must re-encode to the original.
//
// Input: one byte choosing the formats, then messages, each a two-byte
// little-endian length and that many bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diff/diff_cache.h"
#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema/wire_format.h"

namespace {

using diff::ComponentUpdate;
using diff::DiffCache;

// The component's fields (occurrences merged) and the rest of the update
// re-encoded through schema objects, so that equal updates compare equal;
// empty when the content does not parse.
std::string Canonical(PbioByteSpan bytes, std::uint32_t component_id) {
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  if (!PbioParseObject(root, bytes)) return {};
  Schema_Object* fields = pbio::GetObject(pbio::GetObject(root, 2), component_id);
  if (pbio::GetError(root) != nullptr) return {};
  std::string out, rest;
  if (!PbioSerializeObjectInto(fields, out)) return {};
  pbio::ClearField(root, 2);
  if (!PbioSerializeObjectInto(root, rest)) return {};
  return out + '|' + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  shunt::DeltaEncodingSettings settings;
  settings.default_setting = static_cast<DiffFormat>(2 + data[0] % 3);
  settings.component_settings[1] = static_cast<DiffFormat>(2 + (data[0] / 3) % 3);
  settings.component_settings[2] = DiffFormat::NOT_DELTA_ENCODED;
  DiffCache hostile(DiffCache::Direction::kIngress, {});
  DiffCache egress(DiffCache::Direction::kEgress, {});
  DiffCache ingress(DiffCache::Direction::kIngress, {});
  for (DiffCache* cache : {&hostile, &egress, &ingress}) {
    if (!cache->ApplyDiffSettings(settings)) __builtin_trap();
  }
  std::size_t at = 1;
  while (size - at >= 2) {
    std::size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) length = size - at;
    const std::string bytes(reinterpret_cast<const char*>(data + at), length);
    at += length;
    const PbioByteSpan span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());

    auto received = CreateOwnedPbioMessage<ComponentUpdate>();
    if (!PbioParseMessage(received.Root(), span)) continue;
    if (received.Root().entity_id() % 7 == 6) hostile.RemoveEntity(received.Root().entity_id());
    if (hostile.DecodeComponentUpdate(received.Root()) &&
        received.Root().field_diffs_size() != 0 &&
        hostile.IsDeltaEncoded(received.Root().component_id())) {
      __builtin_trap();  // a decoded update keeps no diffs
    }

    // The round trip: a sender's own update, built through the accessors
    // from the values read (no diffs, every field of its proper type).
    auto parsed = CreateOwnedPbioMessage<ComponentUpdate>();
    if (!PbioParseMessage(parsed.Root(), span)) continue;
    auto sent = CreateOwnedPbioMessage<ComponentUpdate>();
    const std::uint32_t component_id = parsed.Root().component_id();
    sent.Root().set_entity_id(parsed.Root().entity_id());
    sent.Root().set_component_id(component_id);
    if (parsed.Root().has_entity_component_update()) {
      sent.Root().set_entity_component_update(parsed.Root().entity_component_update());
    }
    const std::string original = Canonical(sent.Root().entity_component_update(), component_id);
    if (!egress.EncodeComponentUpdate(sent.Root())) continue;
    PbioByteVector wire = std::move(PbioSerializeMessage(sent.Root())).Value();
    auto carried = CreateOwnedPbioMessage<ComponentUpdate>();
    if (!PbioParseMessage(carried.Root(), PbioByteSpan(wire.data(), wire.size()))) __builtin_trap();
    if (auto decoded = ingress.DecodeComponentUpdate(carried.Root()); !decoded) {
      std::fprintf(stderr, "an update this cache encoded did not decode: %s\n",
                   decoded.Error().message.c_str());
      __builtin_trap();
    }
    if (Canonical(carried.Root().entity_component_update(), component_id) != original) {
      __builtin_trap();
    }
  }
  return 0;
}
