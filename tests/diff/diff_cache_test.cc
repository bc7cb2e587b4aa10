// An egress and an ingress cache with the same settings carry updates from
// one to the other: what arrives equals what was sent, the wire carries
// diffs where they pay, and bad input fails with the cache's own texts.

#include "diff/diff_cache.h"
#include "diff/formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <random>
#include <string>
#include <vector>

#include "metrics/instances.h"
#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema/wire_format.h"
#include "support/metric_value.h"
#include "support/python_peer.h"
#include "support/wire_bytes.h"

namespace {

using diff::DiffCache;
using diff::ComponentUpdate;
using test_support::MetricValue;

// Tests a DiffCache pair over component updates built by hand as protobuf wire bytes: the egress
// cache rewrites a message in place, replacing fields it has seen before with diffs, and the
// ingress cache folds those diffs back. Update owns a message and the bytes its span points into.
// StateUpdate builds entity_component_update content, and Canonical re-encodes it so that two
// encodings can be compared. CachePair gives both caches the same settings and carries an update:
// encode, serialize, reparse into a fresh message, then decode. The tests check what arrives, the
// metrics, the exact error texts, and that failures leave the message and the cache unchanged.
constexpr std::uint32_t kComponent = 7;

// An update message together with the bytes its fields point into.
struct Update {
  OwnedPbioMessage<ComponentUpdate> message = CreateOwnedPbioMessage<ComponentUpdate>();
  // The bytes behind the message's entity_component_update span; the message only points into this
  // string.
  std::string entity_component_update;

  Update(std::int64_t entity_id, std::uint32_t component_id, std::string bytes)
      : entity_component_update(std::move(bytes)) {
    message.Root().set_entity_id(entity_id);
    message.Root().set_component_id(component_id);
    // An empty string leaves the field unset, so has_entity_component_update stays false; tests
    // that send only field_diffs build Update(id, kComponent, "").
    if (!entity_component_update.empty()) {
      message.Root().set_entity_component_update(PbioByteSpan(
          reinterpret_cast<const unsigned char*>(entity_component_update.data()),
          entity_component_update.size()));
    }
  }
  // The caches rewrite the message through this view, so Carry and the tests see the egress
  // cache's changes here, in the same message.
  ComponentUpdate view() const { return message.Root(); }
  // Serializes the message as it is now, so after encoding it holds the diffs rather than the
  // original fields; comparing Wire before and after a failed call shows that the message was left
  // untouched.
  std::string Wire() const {
    auto bytes = PbioSerializeMessage(view());
    return std::string(bytes.Value().begin(), bytes.Value().end());
  }
  // After encoding, this lacks any field that went as a diff.
  std::string Content() const {
    const PbioByteSpan span = view().entity_component_update();
    return std::string(span.begin(), span.end());
  }
};

// entity_component_update with the given component fields (bytes fields).
std::string StateUpdate(std::uint32_t component_id,
                        const std::vector<std::pair<std::uint32_t, std::string>>& fields,
                        const WireBytes& extra = WireBytes()) {
  // Each field is length-delimited, and that field is nested as field component_id inside field 2
  // of the update; e.g. (7, {{1,"abc"}}) gives 0A 03 abc, then 3A 05 around it, then 12 07 around
  // that: 9 bytes.
  WireBytes object;
  for (const auto& [id, value] : fields) object.Bytes(id, value);
  // Any extra fields (field 1 varints, field 3 messages in the tests below) come before field 2.
  WireBytes update = extra;
  update.Message(2, WireBytes().Message(component_id, object));
  return update.str();
}

// Re-encodes an entity_component_update through a schema object, so that two
// encodings of the same message compare equal.
std::string Canonical(const std::string& bytes, std::uint32_t component_id) {
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  // A parse failure is recorded as a test failure, but the function still returns whatever
  // serializes.
  EXPECT_TRUE(PbioParseObject(root, PbioByteSpan(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 bytes.size())));
  (void)pbio::GetObject(pbio::GetObject(root, 2), component_id);
  std::string out;
  // Only the serialized bytes are used, and only for equality between the received and sent
  // content.
  EXPECT_TRUE(PbioSerializeObjectInto(root, out));
  return out;
}

// The default format covers every component not in the map, and the map overrides per id; with
// MYERS and {3: SUFFIX_ARRAY}, FormatFor(3) is SUFFIX_ARRAY and FormatFor(9) is MYERS.
shunt::DeltaEncodingSettings Settings(DiffFormat default_format,
                                      std::vector<std::pair<std::uint32_t, DiffFormat>> map = {}) {
  shunt::DeltaEncodingSettings settings;
  settings.default_setting = default_format;
  for (const auto& [id, format] : map) settings.component_settings[id] = format;
  return settings;
}

struct CachePair {
  // Each side has its own metrics, so sender and receiver counters are checked apart; both are
  // declared before the caches, which are constructed with them.
  InternalMetrics sender_metrics;
  InternalMetrics receiver_metrics;
  DiffCache egress{DiffCache::Direction::kEgress, sender_metrics};
  DiffCache ingress{DiffCache::Direction::kIngress, receiver_metrics};

  // The ingress cache has to use the settings the egress cache encoded with; a failure to apply is
  // recorded but construction goes on.
  explicit CachePair(const shunt::DeltaEncodingSettings& settings) {
    EXPECT_TRUE(egress.ApplyDiffSettings(settings));
    EXPECT_TRUE(ingress.ApplyDiffSettings(settings));
  }
  // Encodes, carries the wire bytes over and decodes; returns the received
  // message's entity_component_update.
  std::string Carry(const Update& sent, std::string* wire = nullptr) {
    // Rewrites `sent` itself: fields already cached move from entity_component_update into
    // field_diffs.
    auto encoded = egress.EncodeComponentUpdate(sent.view());
    EXPECT_TRUE(encoded) << encoded.Error().message;
    // Taken after encoding, so these are the bytes that would travel.
    const std::string bytes = sent.Wire();
    if (wire != nullptr) *wire = bytes;
    // A fresh message parsed from the wire bytes, so the ingress cache sees only what the wire
    // holds.
    auto received = CreateOwnedPbioMessage<ComponentUpdate>();
    EXPECT_TRUE(PbioParseMessage(received.Root(),
                                 PbioByteSpan(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size())));
    auto decoded = ingress.DecodeComponentUpdate(received.Root());
    EXPECT_TRUE(decoded) << decoded.Error().message;
    // Decoding must fold every diff back into entity_component_update and leave field_diffs empty.
    EXPECT_EQ(received.Root().field_diffs_size(), 0u);
    const PbioByteSpan span = received.Root().entity_component_update();
    return std::string(span.begin(), span.end());
  }
};

TEST(DiffCacheSettings, NothingIsDeltaEncodedUntilSettingsArriveAndUpdatesPassUnchanged) {
  InternalMetrics metrics;
  DiffCache cache(DiffCache::Direction::kEgress, metrics);
  // Without settings no component is delta encoded, from id 0 up to the highest 32-bit id.
  EXPECT_FALSE(cache.IsDeltaEncoded(0));
  EXPECT_FALSE(cache.IsDeltaEncoded(4294967295u));
  Update update(1, kComponent, StateUpdate(kComponent, {{1, std::string(100, 'x')}}));
  const std::string before = update.Wire();
  ASSERT_TRUE(cache.EncodeComponentUpdate(update.view()));
  ASSERT_TRUE(cache.DecodeComponentUpdate(update.view()));
  EXPECT_EQ(update.Wire(), before);
  // Nothing was cached either, so a later diff would have no base.
  EXPECT_EQ(cache.CachedField(1, kComponent, 1), nullptr);
}

TEST(DiffCacheSettings, UnknownFormatsFailWithOneLinePerFaultAndLeaveSettingsUnchanged) {
  // Passing {} as the metrics argument; this test checks only settings.
  DiffCache cache(DiffCache::Direction::kIngress, {});
  ASSERT_TRUE(cache.ApplyDiffSettings(Settings(DiffFormat::MYERS, {{3, DiffFormat::SUFFIX_ARRAY}})));
  auto bad = cache.ApplyDiffSettings(Settings(DiffFormat::UNKNOWN, {{7, DiffFormat::UNKNOWN}}));
  ASSERT_FALSE(bad);
  // One line per bad format, each ending in a newline, the default's line first.
  EXPECT_EQ(std::string_view(bad.Error().message), "DefaultFormat is UNKNOWN.\nComponent ID 7 format is UNKNOWN.\n");
  auto high = cache.ApplyDiffSettings(
      Settings(DiffFormat::MYERS, {{4294967295u, DiffFormat::UNKNOWN}}));
  ASSERT_FALSE(high);
  EXPECT_EQ(std::string_view(high.Error().message), "Component ID 4294967295 format is UNKNOWN.\n");
  // Both failed calls left the earlier settings in place: 3 keeps SUFFIX_ARRAY and other ids keep
  // MYERS.
  EXPECT_EQ(cache.FormatFor(3), DiffFormat::SUFFIX_ARRAY);
  EXPECT_EQ(cache.FormatFor(9), DiffFormat::MYERS);
  EXPECT_TRUE(cache.IsDeltaEncoded(9));
}

TEST(DiffCache, FirstUpdateGoesInFullAndAnIdenticalSecondGoesAsASmallDiff) {
  CachePair pair(Settings(DiffFormat::MYERS));
  const std::string content = StateUpdate(kComponent, {{1, std::string(98, 'v')}});
  Update first(5, kComponent, content);
  std::string wire;
  // The first time the field is seen there is no cached value, so it goes in full and the attempt
  // counts as one abandoned diff.
  EXPECT_EQ(pair.Carry(first, &wire), content);
  EXPECT_EQ(first.view().field_diffs_size(), 0u);
  EXPECT_EQ(MetricValue(pair.sender_metrics, "connection_delta_compression_egress_diffs_abandoned"), 1);
  EXPECT_EQ(MetricValue(pair.sender_metrics, "connection_delta_compression_egress_diffs_abandoned_rate"), 1);

  Update second(5, kComponent, content);
  // Canonical forms are compared because the ingress cache rebuilds the content rather than
  // receiving the original bytes.
  EXPECT_EQ(Canonical(pair.Carry(second, &wire), kComponent), Canonical(content, kComponent));
  // Only the diff travels: no entity_component_update at all.
  EXPECT_FALSE(second.view().has_entity_component_update());
  const auto diffs = second.view().field_diffs_map();
  ASSERT_EQ(diffs.size(), 1u);
  const std::size_t diff_length = diffs.at(1).size();
  EXPECT_LT(diff_length, 8u);
  // Tag 1 byte, length 1 byte since 98 is below 128, plus 98 value bytes; the saved bandwidth is
  // 100 minus the diff length, counted the same on both sides.
  const std::size_t field_length = 100;  // tag, length, 98 bytes
  EXPECT_EQ(MetricValue(pair.sender_metrics, "connection_delta_compression_egress_total_diffs_sent"), 1);
  EXPECT_EQ(MetricValue(pair.sender_metrics, "connection_delta_compression_egress_bandwidth_saved_bytes"),
            static_cast<double>(field_length - diff_length));
  EXPECT_EQ(MetricValue(pair.receiver_metrics, "connection_delta_compression_ingress_bandwidth_saved_bytes"),
            static_cast<double>(field_length - diff_length));
  EXPECT_EQ(MetricValue(pair.receiver_metrics,
                        "connection_delta_compression_ingress_bandwidth_saved_bytes_rate"),
            static_cast<double>(field_length - diff_length));
}

// protoc reads the rewritten update: entity and component id, no field 3,
// and one field_diffs entry {1: field id, 2: diff}.
TEST(DiffCache, ProtocReadsFieldDiffsAsMapEntries) {
  // Skipped where protoc is not installed.
  if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is missing";
  CachePair pair(Settings(DiffFormat::SUFFIX_ARRAY));
  const std::string content = StateUpdate(kComponent, {{9, std::string(50, 'z')}});
  Update first(5, kComponent, content);
  pair.Carry(first);
  Update second(5, kComponent, content);
  std::string wire;
  pair.Carry(second, &wire);
  // The Python peer pipes the wire bytes through protoc --decode_raw and prints its text.
  const PythonResult raw = RunPython(R"PY(
import subprocess, sys
sys.stdout.write(subprocess.run(['protoc', '--decode_raw'], input=sys.stdin.buffer.read(),
                                 capture_output=True, check=True).stdout.decode())
)PY",
                                     wire);
  ASSERT_EQ(raw.exit_code, 0);
  // Entity 5, component 7, then a field 4 entry whose key is field id 9 and whose value is the
  // diff.
  EXPECT_EQ(raw.output.rfind("1: 5\n2: 7\n4 {\n  1: 9\n  2: \"", 0), 0u) << raw.output;
  // No line starting with 3, so entity_component_update was dropped entirely.
  EXPECT_EQ(raw.output.find("\n3"), std::string::npos) << raw.output;
  // "1: 5\n2: 7\n" is 10 characters, so the first entry's "\n4 {" sits at offset 9; searching from
  // 12 looks for a second entry.
  EXPECT_EQ(raw.output.find("\n4 {", 12), std::string::npos) << raw.output;
}

TEST(DiffCache, FieldsToClearAndEventsKeepTheRestOfTheUpdateWhenEveryFieldIsDiffed) {
  // A field 1 varint and a field 3 message holding "ev"; either has to survive even when the
  // state's only field is diffed.
  for (const WireBytes& extra : {WireBytes().Varint(1, 4), WireBytes().Message(3, WireBytes().Bytes(kComponent, "ev"))}) {
    CachePair pair(Settings(DiffFormat::PREFIX_OVERLAP));
    const std::string value(60, 'q');
    Update first(1, kComponent, StateUpdate(kComponent, {{2, value}}));
    pair.Carry(first);
    const std::string content = StateUpdate(kComponent, {{2, value}}, extra);
    Update second(1, kComponent, content);
    const std::string received = pair.Carry(second);
    EXPECT_EQ(second.view().field_diffs_size(), 1u);
    // Unlike the plain case, entity_component_update remains, carrying the extra field.
    ASSERT_TRUE(second.view().has_entity_component_update());
    EXPECT_EQ(second.Content().find(value), std::string::npos);  // the field went as a diff
    EXPECT_EQ(Canonical(received, kComponent), Canonical(content, kComponent));
  }
}

// Field values drift at random; the formats differ per component.
TEST(DiffCache, AStreamOfUpdatesArrivesEqualUnderEveryFormat) {
  // Components 9 to 12: 9 uses the MYERS default, 10 and 11 their own formats, and 12 is never
  // diffed.
  CachePair pair(Settings(DiffFormat::MYERS, {{10, DiffFormat::PREFIX_OVERLAP},
                                              {11, DiffFormat::SUFFIX_ARRAY},
                                              {12, DiffFormat::NOT_DELTA_ENCODED}}));
  // A fixed seed, so any failing step repeats.
  std::mt19937 random(25);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> values;
  std::size_t diffs_seen = 0;
  for (int step = 0; step < 400; ++step) {
    // Component 9, 10, 11 or 12.
    const std::uint32_t component = 9 + random() % 4;
    std::vector<std::pair<std::uint32_t, std::string>> fields;
    for (std::uint32_t field = 1; field <= 4; ++field) {
      // Each field is left out of about one update in three.
      if (random() % 3 == 0) continue;
      std::string& value = values[{component, field}];
      // A new run of 1 to 200 'a' bytes the first time, or about once in four; otherwise the
      // previous value is kept, so successive values stay close and diffs pay.
      if (value.empty() || random() % 4 == 0) value.assign(1 + random() % 200, 'a');
      for (int edits = random() % 4; edits > 0; --edits) {
        // Up to three random bytes overwritten per update.
        value[random() % value.size()] = static_cast<char>(random());
      }
      fields.emplace_back(field, value);
    }
    WireBytes extra;
    // About one update in five also carries a field 1 varint of 1 to 4.
    if (random() % 5 == 0) extra.Varint(1, 1 + random() % 4);
    const std::string content = StateUpdate(component, fields, extra);
    // Entities 0 to 2, so values are cached per entity as well as per component and field.
    Update update(random() % 3, component, content);
    const std::string received = pair.Carry(update);
    diffs_seen += update.view().field_diffs_size();
    EXPECT_EQ(Canonical(received, component), Canonical(content, component)) << "step " << step;
  }
  // Over 400 steps more than 100 fields must actually have travelled as diffs.
  EXPECT_GT(diffs_seen, 100u);
}

// Against empty old bytes a diff can only insert, and an insert-only diff is
// longer than its result: it validates and applies, then fails the size check.
TEST(DiffCache, AReceivedDiffForAnUnseenFieldAppliesAgainstEmptyBytes) {
  DiffCache ingress(DiffCache::Direction::kIngress, {});
  ASSERT_TRUE(ingress.ApplyDiffSettings(Settings(DiffFormat::MYERS)));
  // Tag, length 40 and 40 'h' bytes: 42 bytes, encoded against nothing.
  const std::string field = WireBytes().Bytes(3, std::string(40, 'h')).str();
  std::vector<unsigned char> diff(64);
  auto length = diff::EncodeDiff(DiffFormat::MYERS, nullptr, 0,
                                 reinterpret_cast<const unsigned char*>(field.data()),
                                 static_cast<std::uint32_t>(field.size()), diff.data(), 64);
  ASSERT_TRUE(length);
  // Entity 3 has nothing cached for field 3, so the diff is applied against empty bytes.
  Update update(3, kComponent, "");
  update.message.Root().add_field_diffs_entry(3, PbioByteSpan(diff.data(), length.Value()));
  const std::string before = update.Wire();
  auto decoded = ingress.DecodeComponentUpdate(update.view());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(std::string_view(decoded.Error().message),
            "Diffed update received for component ID 7 larger than result");
  // The failed decode left the message exactly as it was.
  EXPECT_EQ(update.Wire(), before);
}

TEST(DiffCacheErrors, AFieldBothInFullAndAsADiffFailsAfterTheFullFieldsWereCached) {
  DiffCache ingress(DiffCache::Direction::kIngress, {});
  ASSERT_TRUE(ingress.ApplyDiffSettings(Settings(DiffFormat::MYERS)));
  // 536870911: the highest field number a tag can carry.
  for (const std::uint32_t field : {2u, 536870911u}) {
    // The conflicting field is listed before field 1, yet field 1 is still cached afterwards, so
    // full fields are stored before the conflict is reported.
    Update update(8, kComponent, StateUpdate(kComponent, {{field, "full"}, {1, "other"}}));
    const unsigned char diff[] = {0};
    update.message.Root().add_field_diffs_entry(field, PbioByteSpan(diff, 1));
    const std::string before = update.Wire();
    auto result = ingress.DecodeComponentUpdate(update.view());
    ASSERT_FALSE(result);
    EXPECT_EQ(std::string_view(result.Error().message), "Field ID " + std::to_string(field) +
                                          " is present in field_diffs and entity_component_update.");
    EXPECT_EQ(update.Wire(), before);
    // Field 1 "other" is cached as 0A 05 plus 5 bytes: 7 bytes.
    ASSERT_NE(ingress.CachedField(8, kComponent, 1), nullptr);
    EXPECT_EQ(ingress.CachedField(8, kComponent, 1)->size(), 7u);
  }
}

// A diff that fails at its first byte or after triples that were good:
// the exact text, the message as it was and the cached value unchanged.
TEST(DiffCacheErrors, AnInvalidDiffFailsValidationAndLeavesTheMessageAndTheCache) {
  struct Case {
    std::string diff;
    const char* text;
  };
  // The cached field is 0A 06 "abcdef": 8 bytes.
  const std::string literal(20, 'x');
  // Each diff is paired with the text it must fail with, after the "Diff validation failed: "
  // prefix.
  const Case cases[] = {
      {std::string("\xFF\xFF\xFF\xFF\xFF\x01", 6),
       "Bad diff: truncated or corrupt varint for bytes to copy."},
      {std::string("\x04\x00\x14", 3) + literal + std::string("\x05\x00\x00", 3),
       "Bad diff: attempt to copy beyond end of input."},
      {std::string("\x08\x00\x14", 3) + literal + std::string("\x00\x00\x15", 3) + literal,
       "Bad diff: attempt to read beyond end of diff."},
      {std::string("\x02\x00\x01x\x00\x07", 6), "Bad diff: attempt to skip beyond end of input."},
  };
  for (const Case& c : cases) {
    // A fresh cache per case, so one case's outcome cannot affect the next.
    DiffCache ingress(DiffCache::Direction::kIngress, {});
    ASSERT_TRUE(ingress.ApplyDiffSettings(Settings(DiffFormat::MYERS)));
    Update full(2, kComponent, StateUpdate(kComponent, {{1, "abcdef"}}));
    // Caches field 1 of entity 2 as the base that each bad diff is applied to.
    ASSERT_TRUE(ingress.DecodeComponentUpdate(full.view()));
    const DiffCache::Bytes cached = *ingress.CachedField(2, kComponent, 1);
    ASSERT_EQ(cached.size(), 8u);

    Update update(2, kComponent, "");
    update.message.Root().add_field_diffs_entry(
        1, PbioByteSpan(reinterpret_cast<const unsigned char*>(c.diff.data()), c.diff.size()));
    const std::string before = update.Wire();
    auto result = ingress.DecodeComponentUpdate(update.view());
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(std::string_view(result.Error().message),
              std::string("Diff validation failed: ") + c.text);
    EXPECT_EQ(update.Wire(), before);
    // The cached base must be unchanged after the failure.
    EXPECT_EQ(*ingress.CachedField(2, kComponent, 1), cached) << c.text;
  }
}

// Bytes that do not parse would leave a partial object whose values both
// caches would learn; the update fails instead and nothing is cached.
TEST(DiffCacheErrors, UnparseableEntityComponentUpdateFailsBothDirectionsWithoutCacheChange) {
  const std::string good_then_truncated =
      StateUpdate(kComponent, {{1, "abc"}}) + std::string("\x12\x10\x3a", 3);
  const std::string bad_nested =
      WireBytes().Bytes(2, WireBytes().Bytes(kComponent, std::string("\x0a\x09zz", 4)).str()).str();
  for (const std::string& bytes : {good_then_truncated, bad_nested}) {
    for (const auto direction : {DiffCache::Direction::kEgress, DiffCache::Direction::kIngress}) {
      DiffCache cache(direction, {});
      ASSERT_TRUE(cache.ApplyDiffSettings(Settings(DiffFormat::MYERS)));
      Update update(4, kComponent, bytes);
      const std::string before = update.Wire();
      auto result = direction == DiffCache::Direction::kEgress
                        ? cache.EncodeComponentUpdate(update.view())
                        : cache.DecodeComponentUpdate(update.view());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.Error().message.rfind("Diff cache could not parse entity_component_update: ", 0),
                0u)
          << result.Error().message;
      EXPECT_EQ(update.Wire(), before);
      EXPECT_EQ(cache.CachedField(4, kComponent, 1), nullptr);
      // Nothing was stored for entity 4, so removing it finds nothing.
      EXPECT_EQ(cache.RemoveEntity(4), 0u);
    }
  }
}

TEST(DiffCache, RemoveEntityForgetsOnlyThatEntity) {
  CachePair pair(Settings(DiffFormat::MYERS));
  EXPECT_EQ(pair.ingress.RemoveEntity(1), 0u);
  Update a(1, kComponent, StateUpdate(kComponent, {{1, "one"}}));
  // A negative entity id and the highest field-numbered component, to show they are kept apart
  // from entity 1.
  Update b(-2, 536870911u, StateUpdate(536870911u, {{1, "two"}}));
  pair.Carry(a);
  pair.Carry(b);
  // 1 while entity 1 has cached values, 0 once they are gone.
  EXPECT_EQ(pair.ingress.RemoveEntity(1), 1u);
  EXPECT_EQ(pair.ingress.RemoveEntity(1), 0u);
  EXPECT_EQ(pair.ingress.CachedField(1, kComponent, 1), nullptr);
  EXPECT_NE(pair.ingress.CachedField(-2, 536870911u, 1), nullptr);
  // The egress cache is a separate cache, so it still holds entity 1.
  EXPECT_NE(pair.egress.CachedField(1, kComponent, 1), nullptr);
}

}  // namespace
