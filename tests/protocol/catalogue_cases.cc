/*
 * Builds tables of catalogue cases, each naming a message type and its layout, giving a way to
 * fill a root message, and listing the renderings expected from it: always JSON, and a text form
 * only where one is given. Built wraps a typed fill lambda that sets fields through the catalogue
 * accessors, while Parsed stores wire bytes instead; BuildCase runs whichever one the case holds
 * against a root that the caller supplies. The case lists are grouped by message family: entity
 * and component traffic, configuration and worker data, commands, and system commands with
 * queries. The expected JSON lists object keys in byte order and keeps repeated fields in
 * insertion order.
 */
#include "catalogue_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "protocol/numbered_accessors.h"
#include "schema/fields.h"
#include "schema/handles.h"
#include "schema/scalar_types.h"
#include "schema/wire_forms.h"
#include "support/wire_bytes.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// A copy of the bytes in the message's arena, so that builders may pass
// temporaries (messages keep the caller's pointer).
PbioByteSpan Keep(PbioMessage message, std::string_view bytes) {
  // The copy belongs to the arena of `message` rather than to the caller's temporary string or
  // result.
  return PbioCopyBytesToArena(
      message, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}
PbioByteSpan Keep(PbioMessage message, const Result<PbioByteVector>& bytes) {
  // A failed encoding is recorded as a non-fatal test failure.
  EXPECT_TRUE(bytes);
  return PbioCopyBytesToArena(message, bytes.Value());
}

// Generic data whose object holds the varint `value` at field 1.
PbioArenaHolderPtr DataWithField1(std::uint32_t value) {
  PbioArenaHolderPtr data = CreateGenericData();
  pbio::Add<pbio::Uint32Type>(HolderObject(data.get()), 1, value);
  return data;
}

// Makes a case that fills the root through a lambda. The stored builder rewraps the root's object
// as T and hands it to `fill`, which is captured by value so that it outlives this call. The wire
// is left empty, `protoc` stays null unless a text form is given, and the flags default to kPlain.
template <class T, class F>
CatalogueCase Built(const char* name, const char* type, F fill, std::string json,
                    const char* protoc = nullptr, unsigned flags = kPlain) {
  return {name,
          type,
          &T::kLayout,
          [fill](PbioMessage message) { fill(PbioMessageWrapAs<T>(message.object)); },
          {},
          std::move(json),
          protoc,
          flags};
}

// Makes a case that parses `wire` into the root instead of building it, with no builder and no
// text form; the flags default to kNoProtoc.
template <class T>
CatalogueCase Parsed(const char* name, const char* type, std::string wire, std::string json,
                     unsigned flags = kNoProtoc) {
  return {name, type, &T::kLayout, nullptr, std::move(wire), std::move(json), nullptr, flags};
}

}  // namespace

// A builder, when present, takes priority over the wire bytes, so a Built case never parses
// anything.
void BuildCase(const CatalogueCase& c, PbioMessage root) {
  if (c.build) {
    c.build(root);
    return;
  }
  // The fatal assertion ends only this function when parsing fails, and the streamed message names
  // the failing case.
  ASSERT_TRUE(PbioParseMessage(
      root, {reinterpret_cast<const unsigned char*>(c.wire.data()), c.wire.size()}))
      << c.name;
}

// Cases for entity and component traffic. Two are parsed from wire bytes. The first is a
// field-diffs entry with key 4 and no value; it stays out of the map and is reported under
// _malformed_entries with its index and with its key as a string. The second is a component id
// written with a fixed32 wire type, which shows neither by name nor by number. Other cases cover
// an empty ping, which renders null in JSON and as an empty block in the text form, and messages
// touched without fields, which also render null.
std::vector<CatalogueCase> EntityComponentCases() {
  return {
      Built<proto::ToWorker>(
          "a component id of 2^31 and above renders signed where it is int32", "ToWorker",
          [](proto::ToWorker m) {
            auto remove = m.mutable_remove_component();
            // Entity ids and component ids are set on the sub-message view that
            // mutable_remove_component returns.
            remove.set_entity_id(1);
            // 3000000000 exceeds the int32 range, so the cast wraps it to 3000000000 − 2^32 =
            // −1294967296, which both expected renderings show.
            remove.set_component_id(static_cast<std::int32_t>(3000000000u));
          },
          R"({"remove_component":{"component_id":-1294967296,"entity_id":1}})",
          "remove_component {\n  entity_id: 1\n  component_id: -1294967296\n}\n"),
      Built<proto::ToWorker>(
          "the same id renders unsigned where it is uint32; component data as hexadecimal",
          "ToWorker",
          [](proto::ToWorker m) {
            auto add = m.mutable_add_component();
            add.set_entity_id(1);
            // Here the field is uint32, so the same 3000000000 is kept as is.
            add.set_component_id(3000000000u);
            // The state bytes render as dash-separated hexadecimal in JSON and as octal escapes in
            // the text form.
            add.set_entity_state(Keep(m, "\x08\x96\x01"));
          },
          R"({"add_component":{"component_id":3000000000,"entity_id":1,)"
          R"("entity_state":"08-96-01"}})",
          "add_component {\n  entity_id: 1\n  component_id: 3000000000\n"
          "  entity_state: \"\\010\\226\\001\"\n}\n"),
      Built<proto::FromWorker>(
          "a component added by the worker carries the component data wrapper", "FromWorker",
          [](proto::FromWorker m) {
            auto add = m.mutable_add_component();
            add.set_entity_id(2);
            add.set_component_id(54);
            // The encoded wrapper is a temporary Result, so Keep copies it into the message before
            // the temporary goes away; the JSON shows the wrapper's bytes in hexadecimal without
            // decoding them.
            add.set_entity_state(Keep(m, EncodeComponentData(54, *DataWithField1(3))));
          },
          R"({"add_component":{"component_id":54,"entity_id":2,"entity_state":"b2-03-02-08-03"}})"),
      Built<proto::FromWorker>(
          "a component removed by the worker", "FromWorker",
          [](proto::FromWorker m) {
            auto remove = m.mutable_remove_component();
            // A negative entity id keeps its sign in the rendering.
            remove.set_entity_id(-3);
            remove.set_component_id(54);
          },
          R"({"remove_component":{"component_id":54,"entity_id":-3}})"),
      Built<proto::ComponentUpdate>(
          "field diffs keyed by decimal field id in byte order, diffs as byte arrays",
          "ComponentUpdate",
          [](proto::ComponentUpdate m) {
            m.set_entity_id(5);
            m.set_component_id(54);
            // Key 12 is added before key 3. JSON orders the keys as strings, so "12" comes before
            // "3", while the text form lists key 3 first. Diff values render as arrays of decimal
            // bytes, unlike the hexadecimal string used for entity_state.
            m.add_field_diffs_entry(12, Keep(m, "\x01\x02\xff"));
            m.add_field_diffs_entry(3, Keep(m, "\x04"));
            // An epoch of 0 that has been set appears in both renderings.
            m.set_authority_epoch(0);
          },
          R"({"authority_epoch":0,"component_id":54,"entity_id":5,)"
          R"("field_diffs":{"12":[1,2,255],"3":[4]}})",
          "entity_id: 5\ncomponent_id: 54\n"
          "field_diffs {\n  key: 3\n  value: \"\\004\"\n}\n"
          "field_diffs {\n  key: 12\n  value: \"\\001\\002\\377\"\n}\n"
          "authority_epoch: 0\n"),
      Parsed<proto::ComponentUpdate>(
          "a field-diffs entry without its value is reported", "ComponentUpdate",
          WireBytes().Message(4, WireBytes().Varint(1, 4)).str(),
          R"({"field_diffs":{"_malformed_entries":[{"index":0,"key":"4"}]}})"),
      Built<proto::FromWorker>(
          "a worker's update carries the update wire form", "FromWorker",
          [](proto::FromWorker m) {
            Schema_ComponentUpdate content = Schema_ComponentUpdate::New();
            // The update holds cleared field 2 and uint32 3 at field 1 of its fields object.
            content.AddClearedField(2);
            pbio::Add<pbio::Uint32Type>(content.fields, 1, 3);
            auto update = m.mutable_component_update();
            update.set_entity_id(5);
            update.set_component_id(54);
            // The encoded update wire form is stored as the opaque update bytes of the worker's
            // message and is rendered as hexadecimal, not decoded.
            update.set_entity_component_update(Keep(m, EncodeComponentUpdate(54, content)));
            // Epoch 0 is set explicitly and appears in the rendering as 0.
            update.set_authority_epoch(0);
          },
          R"({"component_update":{"authority_epoch":0,"component_id":54,)"
          R"("entity_component_update":"08-02-12-05-b2-03-02-08-03","entity_id":5}})"),
      Built<proto::ToWorker>(
          "authority given with an epoch", "ToWorker",
          [](proto::ToWorker m) {
            auto delegate = m.mutable_delegate_component();
            delegate.set_entity_id(5);
            delegate.set_component_id(54);
            // A non-zero epoch is rendered beside the two ids.
            delegate.set_authority_epoch(3);
          },
          R"({"delegate_component":{"authority_epoch":3,"component_id":54,"entity_id":5}})"),
      Built<proto::ToWorker>(
          "authority taken away", "ToWorker",
          [](proto::ToWorker m) {
            auto undelegate = m.mutable_undelegate_component();
            undelegate.set_entity_id(5);
            // No epoch is set here, so none appears in the rendering.
            undelegate.set_component_id(54);
          },
          R"({"undelegate_component":{"component_id":54,"entity_id":5}})"),
      Built<proto::ToWorker>(
          "authority soon taken away, with an int32 component id", "ToWorker",
          [](proto::ToWorker m) {
            auto imminent = m.mutable_undelegate_component_imminent();
            imminent.set_entity_id(8);
            // 4294967295 wraps to 4294967295 − 2^32 = −1 as int32.
            imminent.set_component_id(static_cast<std::int32_t>(4294967295u));
          },
          R"({"undelegate_component_imminent":{"component_id":-1,"entity_id":8}})",
          "undelegate_component_imminent {\n  entity_id: 8\n  component_id: -1\n}\n"),
      Built<proto::FromWorker>(
          "the acknowledgement of imminent component authority loss", "FromWorker",
          [](proto::FromWorker m) {
            auto ack = m.mutable_undelegate_component_imminent_ack();
            ack.set_entity_id(8);
            ack.set_component_id(54);
          },
          R"({"undelegate_component_imminent_ack":{"component_id":54,"entity_id":8}})"),
      Built<proto::ToWorker>(
          "a ping without a timestamp", "ToWorker",
          [](proto::ToWorker m) { m.mutable_ping(); }, R"({"ping":null})", "ping {\n}\n"),
      Built<proto::FromWorker>(
          "a pong echoing a negative timestamp", "FromWorker",
          [](proto::FromWorker m) { m.mutable_pong().set_timestamp(-7); },
          R"({"pong":{"timestamp":-7}})"),
      Built<proto::ToWorker>(
          "a batch adding and removing an entity", "ToWorker",
          [](proto::ToWorker m) {
            auto batch = m.mutable_op_codes();
            // Each add_code appends a new entry, and the JSON array keeps the order in which they
            // were added, add before remove.
            batch.add_code().mutable_add_entity().set_entity_id(1);
            batch.add_code().mutable_remove_entity().set_entity_id(1);
          },
          R"({"op_codes":{"code":[{"add_entity":{"entity_id":1}},)"
          R"({"remove_entity":{"entity_id":1}}]}})"),
      Built<proto::ToWorker>(
          "layer authority with two layer states", "ToWorker",
          [](proto::ToWorker m) {
            auto layer = m.mutable_delegate_layer();
            layer.set_entity_id(7);
            // A negative layer id keeps its sign in both forms.
            layer.set_layer_id(-2);
            layer.add_canonical_layer_state(Keep(m, "\x01"));
            // An empty byte string is still appended as its own entry and renders as an empty
            // string in both forms.
            layer.add_canonical_layer_state({});
          },
          R"({"delegate_layer":{"canonical_layer_state":["01",""],"entity_id":7,"layer_id":-2}})",
          "delegate_layer {\n  entity_id: 7\n  layer_id: -2\n"
          "  canonical_layer_state: \"\\001\"\n  canonical_layer_state: \"\"\n}\n"),
      Built<proto::ToWorker>(
          "layer authority taken away", "ToWorker",
          [](proto::ToWorker m) {
            auto layer = m.mutable_undelegate_layer();
            layer.set_entity_id(7);
            layer.set_layer_id(2);
          },
          R"({"undelegate_layer":{"entity_id":7,"layer_id":2}})"),
      Built<proto::ToWorker>(
          "layer authority soon taken away", "ToWorker",
          [](proto::ToWorker m) {
            auto layer = m.mutable_undelegate_layer_imminent();
            layer.set_entity_id(7);
            // 2147483647, the int32 maximum, renders unchanged.
            layer.set_layer_id(2147483647);
          },
          R"({"undelegate_layer_imminent":{"entity_id":7,"layer_id":2147483647}})"),
      Built<proto::FromWorker>(
          "the acknowledgement of imminent layer authority loss", "FromWorker",
          [](proto::FromWorker m) {
            auto ack = m.mutable_undelegate_layer_imminent_ack();
            ack.set_entity_id(7);
            ack.set_layer_id(-1);
          },
          R"({"undelegate_layer_imminent_ack":{"entity_id":7,"layer_id":-1}})"),
      Built<proto::ToWorker>(
          "the end of a critical section", "ToWorker",
          [](proto::ToWorker m) {
            // false is set explicitly, so the flag is present and rendered rather than left out.
            m.mutable_critical_section_boundary().set_in_critical_section(false);
          },
          R"({"critical_section_boundary":{"in_critical_section":false}})",
          "critical_section_boundary {\n  in_critical_section: false\n}\n"),
      Built<proto::ToWorker>(
          "the start of a critical section", "ToWorker",
          [](proto::ToWorker m) {
            // Setting true marks the start; this case gives no text form.
            m.mutable_critical_section_boundary().set_in_critical_section(true);
          },
          R"({"critical_section_boundary":{"in_critical_section":true}})"),
      Built<proto::EntityComponentUpdate>(
          "an update clearing two fields", "EntityComponentUpdate",
          [](proto::EntityComponentUpdate m) {
            // 2 is added before 5, and both forms keep that order.
            m.add_fields_to_clear(2);
            m.add_fields_to_clear(5);
          },
          R"({"fields_to_clear":[2,5]})", "fields_to_clear: 2\nfields_to_clear: 5\n"),
      Built<proto::EntityComponentUpdate>(
          "an update with empty state and events", "EntityComponentUpdate",
          [](proto::EntityComponentUpdate m) {
            // Touching the sub-messages without filling them makes them present, so they render as
            // null instead of being left out.
            m.mutable_entity_state();
            m.mutable_entity_event();
          },
          R"({"entity_event":null,"entity_state":null})"),
      Built<proto::EntityComponentUpdate>(
          "an update's state and events are dumped by component id", "EntityComponentUpdate",
          [](proto::EntityComponentUpdate m) {
            m.add_fields_to_clear(2);
            // PbioMutableObjectField<54> creates the numbered object 54 inside the state, and its
            // field 1 is set to 3; the case is marked kNumberedFields.
            PbioSetUint32Field1(PbioMutableObjectField<54>(m.mutable_entity_state()), 3);
            // In the events, field 1 of object 54 is added as an object and its field 2 is set to
            // 1, which renders as a nested object keyed by numbers.
            PbioSetUint32Field2(
                PbioAddObjectField1(PbioMutableObjectField<54>(m.mutable_entity_event())), 1);
          },
          R"({"entity_event":{"54":{"1":{"2":1}}},"entity_state":{"54":{"1":3}},)"
          R"("fields_to_clear":[2]})",
          "fields_to_clear: 2\nentity_state {\n  54 {\n    1: 3\n  }\n}\n"
          "entity_event {\n  54 {\n    1 {\n      2: 1\n    }\n  }\n}\n",
          kNumberedFields),
      Built<proto::ToWorker>(
          "a bridge change", "ToWorker",
          [](proto::ToWorker m) {
            auto bridge = m.mutable_change_bridge();
            bridge.set_external_host("e.example");
            bridge.set_internal_host("10.0.0.1");
            // The port renders as a plain number beside the two host strings.
            bridge.set_port(7777);
          },
          R"({"change_bridge":{"external_host":"e.example","internal_host":"10.0.0.1",)"
          R"("port":7777}})"),
      Built<proto::ToWorker>(
          "the last message from the old bridge dumps what it carries", "ToWorker",
          [](proto::ToWorker m) { PbioSetUint32Field3(m.mutable_last_msg_from_old_bridge(), 1); },
          R"({"last_msg_from_old_bridge":{"3":1}})", "last_msg_from_old_bridge {\n  3: 1\n}\n",
          kNumberedFields),
      Built<proto::ToWorker>(
          "the last message from the old bridge without fields", "ToWorker",
          [](proto::ToWorker m) { m.mutable_last_msg_from_old_bridge(); },
          R"({"last_msg_from_old_bridge":null})", "last_msg_from_old_bridge {\n}\n"),
      Built<proto::FromWorker>(
          "the last message to the old bridge", "FromWorker",
          [](proto::FromWorker m) { m.mutable_last_msg_to_old_bridge(); },
          R"({"last_msg_to_old_bridge":null})"),
      Built<proto::RemoveEntity>(
          "an entity leaving the view", "RemoveEntity",
          [](proto::RemoveEntity m) { m.set_entity_id(-1); }, R"({"entity_id":-1})"),
      Parsed<proto::RemoveComponent>(
          "a component id arriving as fixed32 is neither named nor dumped", "RemoveComponent",
          WireBytes().Varint(1, 1).Fixed32(2, 54).str(), R"({"entity_id":1})"),
  };
}

// Cases for configuration, flags, metrics, logs, session tokens and interest. In the parsed
// diff-settings cases, an entry lacking its value is reported by key. An entry lacking its key is
// reported by index with its value read as signed, so an all-ones varint shows as -1, while the
// complete entry beside it still lands in the map. The token cases show that the JSON gives only a
// length, with "byte" singular for one byte and "0 bytes" for an empty token.
std::vector<CatalogueCase> ConfigurationCases() {
  return {
      Built<proto::ToWorker>(
          "diff settings keyed in byte order, with a default", "ToWorker",
          [](proto::ToWorker m) {
            auto configuration = m.mutable_configuration_update();
            // Keys 7 and 12 are added in that order; JSON orders them as strings, with "12" first,
            // while the text form keeps 7 first.
            configuration.add_component_diff_settings_entry(7, 2);
            configuration.add_component_diff_settings_entry(12, 3);
            configuration.set_component_diff_default(4);
          },
          R"({"configuration_update":{"component_diff_default":4,)"
          R"("component_diff_settings":{"12":3,"7":2}}})",
          "configuration_update {\n"
          "  component_diff_settings {\n    key: 7\n    value: 2\n  }\n"
          "  component_diff_settings {\n    key: 12\n    value: 3\n  }\n"
          "  component_diff_default: 4\n}\n"),
      Parsed<proto::ConfigurationUpdate>(
          "a diff setting without its value is reported", "ConfigurationUpdate",
          WireBytes().Message(6, WireBytes().Varint(1, 7)).str(),
          R"({"component_diff_settings":{"_malformed_entries":[{"index":0,"key":"7"}]}})"),
      Parsed<proto::ConfigurationUpdate>(
          "a diff setting without its key reports its value signed", "ConfigurationUpdate",
          WireBytes()
              .Message(6, WireBytes().Varint(2, 0xFFFFFFFFFFFFFFFFull))
              .Message(6, WireBytes().Varint(1, 5).Varint(2, 1))
              .str(),
          R"({"component_diff_settings":{"5":1,"_malformed_entries":[{"index":0,"value":-1}]}})"),
      Built<proto::ConfigurationUpdate>(
          "the initial configuration", "ConfigurationUpdate",
          [](proto::ConfigurationUpdate m) {
            m.set_is_complete_list(true);
            auto flag = m.add_worker_flag();
            flag.set_name("a");
            flag.set_value("1");
            // Assigning the next entry to `flag` re-points the view, and the first flag keeps its
            // name and value, as the expected JSON shows.
            flag = m.add_worker_flag();
            flag.set_name("b");
            flag.set_is_deleted(true);
            m.set_worker_id("w1");
            // The attribute set is nested inside the configuration, and its two attributes render
            // as an array in the order added.
            auto attributes = m.mutable_attribute_set();
            attributes.add_attribute("x");
            attributes.add_attribute("y");
            auto extents = m.mutable_world_extents();
            // The initializer list calls add_extents once and takes the bounding box beside it, so
            // both boxes receive the same corners; y is never set and is left out of both.
            for (auto box : {extents.add_extents(), extents.mutable_bounding_box()}) {
              auto corner = box.mutable_bottom_left();
              corner.set_x(-1.5);
              corner.set_z(-2.5);
              // Reassigning `corner` moves it to the top-right message without touching the
              // bottom-left one.
              corner = box.mutable_top_right();
              corner.set_x(1.5);
              corner.set_z(2.5);
            }
            m.set_worker_entity_id(-9);
          },
          R"({"attribute_set":{"attribute":["x","y"]},"is_complete_list":true,)"
          R"("worker_entity_id":-9,"worker_flag":[{"name":"a","value":"1"},)"
          R"({"is_deleted":true,"name":"b"}],"worker_id":"w1","world_extents":)"
          R"({"bounding_box":{"bottom_left":{"x":-1.5,"z":-2.5},"top_right":{"x":1.5,"z":2.5}},)"
          R"("extents":[{"bottom_left":{"x":-1.5,"z":-2.5},"top_right":{"x":1.5,"z":2.5}}]}})",
          nullptr, kHasDouble),
      Built<proto::WorkerFlag>(
          "a deleted flag without a value", "WorkerFlag",
          [](proto::WorkerFlag m) {
            m.set_name("a");
            // No value is set on the deleted flag, so only the name and is_deleted are rendered.
            m.set_is_deleted(true);
          },
          R"({"is_deleted":true,"name":"a"})"),
      Built<proto::FromWorker>(
          "metrics without a load, a gauge and histograms with and without buckets",
          "FromWorker",
          [](proto::FromWorker m) {
            // Load is never set on these metrics, so it is absent from the rendering.
            auto metrics = m.mutable_worker_metrics();
            auto gauge = metrics.add_gauge_metric();
            gauge.set_key("g");
            // This case holds doubles and is marked kHasDouble, as are the other cases with
            // doubles in this list.
            gauge.set_value(0.5);
            auto histogram = metrics.add_histogram_metric();
            histogram.set_key("h");
            histogram.set_sum(7.5);
            // Written pairwise, one bound and one count per bucket.
            histogram.add_bucket_le(1.5);
            histogram.add_bucket_samples(3);
            histogram.add_bucket_le(2.5);
            histogram.add_bucket_samples(4);
            // A third histogram with only a key renders as just its key, with no bucket arrays.
            metrics.add_histogram_metric().set_key("e");
          },
          R"({"worker_metrics":{"gauge_metric":[{"key":"g","value":0.5}],"histogram_metric":)"
          R"([{"bucket_le":[1.5,2.5],"bucket_samples":[3,4],"key":"h","sum":7.5},{"key":"e"}]}})",
          nullptr, kHasDouble),
      Built<proto::WorkerMetrics>(
          "a load", "WorkerMetrics", [](proto::WorkerMetrics m) { m.set_load(0.25); },
          R"({"load":0.25})", "load: 0.25\n", kHasDouble),
      Built<proto::FromWorker>(
          "a log line about an entity nests the entity id", "FromWorker",
          [](proto::FromWorker m) {
            auto log = m.mutable_worker_log_message();
            log.set_level(3);
            log.set_logger_name("n");
            log.set_rendered_message("m");
            log.set_timestamp("1700000000");
            // The entity id is a nested message, so it renders as an object inside the log line.
            log.mutable_entity_id().set_entity_id(5);
          },
          R"({"worker_log_message":{"entity_id":{"entity_id":5},"level":3,"logger_name":"n",)"
          R"("rendered_message":"m","timestamp":"1700000000"}})"),
      Built<proto::FromWorker>(
          "a log line without an entity", "FromWorker",
          [](proto::FromWorker m) {
            auto log = m.mutable_worker_log_message();
            log.set_level(1);
            log.set_logger_name("n");
            log.set_rendered_message("caf\xc3\xa9");
            // The timestamp is a string field, so "0" stays quoted.
            log.set_timestamp("0");
          },
          R"({"worker_log_message":{"level":1,"logger_name":"n","rendered_message":"caf\u00e9",)"
          R"("timestamp":"0"}})"),
      Built<proto::FromWorker>(
          "a session token renders as its length only", "FromWorker",
          [](proto::FromWorker m) {
            // The JSON form gives only the token's length, while the text form shows the bytes as
            // octal escapes.
            m.mutable_worker_ready().mutable_session().set_token(Keep(m, "\x01\x02"));
          },
          R"({"worker_ready":{"session":{"token":"<redacted 2 bytes>"}}})",
          "worker_ready {\n  session {\n    token: \"\\001\\002\"\n  }\n}\n"),
      Built<proto::SessionToken>(
          "a sixteen-byte token", "SessionToken",
          [](proto::SessionToken m) { m.set_token(Keep(m, "0123456789abcdef")); },
          R"({"token":"<redacted 16 bytes>"})"),
      Built<proto::SessionToken>(
          "a one-byte token", "SessionToken",
          [](proto::SessionToken m) { m.set_token(Keep(m, "\xff")); },
          R"({"token":"<redacted 1 byte>"})"),
      Built<proto::SessionToken>(
          "an empty token", "SessionToken", [](proto::SessionToken m) { m.set_token({}); },
          R"({"token":"<redacted 0 bytes>"})"),
      Built<proto::FromWorker>(
          "interest in a component not wanted", "FromWorker",
          [](proto::FromWorker m) {
            auto interest = m.mutable_component_interest();
            interest.set_entity_id(3);
            // A false interest is kept and rendered. In the parsed case further on, an entry with
            // a key and an empty value message renders as null, while an entry missing its key or
            // its value is reported under _malformed_entries by its index.
            interest.add_interest_update_entry(54).set_is_interested(false);
          },
          R"({"component_interest":{"entity_id":3,"interest_update":)"
          R"({"54":{"is_interested":false}}}})",
          "component_interest {\n  entity_id: 3\n"
          "  interest_update {\n    key: 54\n    value {\n      is_interested: false\n    }\n"
          "  }\n}\n"),
      Built<proto::ComponentInterest>(
          "the unnamed number 2 of an interest message is dumped", "ComponentInterest",
          [](proto::ComponentInterest m) {
            m.set_entity_id(3);
            // PbioSetUint32Field2 writes number 2, which has no name in this message, so both
            // renderings dump it by number; the text form puts it after entity_id.
            PbioSetUint32Field2(m, 1);
          },
          R"({"2":1,"entity_id":3})", "entity_id: 3\n2: 1\n", kNumberedFields),
      Parsed<proto::ComponentInterest>(
          "incomplete interest entries are reported", "ComponentInterest",
          WireBytes()
              .Message(3, WireBytes().Varint(1, 54))
              .Message(3, WireBytes().Message(2, WireBytes().Varint(1, 1)))
              .Message(3, WireBytes().Varint(1, 55).Message(2, WireBytes()))
              .str(),
          R"({"interest_update":{"55":null,"_malformed_entries":[{"index":0,"key":"54"},)"
          R"({"index":1,"value":{"is_interested":true}}]}})"),
      Built<proto::InterestUpdate>(
          "interest wanted", "InterestUpdate",
          [](proto::InterestUpdate m) { m.set_is_interested(true); },
          R"({"is_interested":true})"),
  };
}

// Cases for commands that are sent and delivered, with their responses and errors. Beyond the
// built ones below, an unnamed number beside a deadline is dumped by number, a negative endpoint
// entity keeps its sign, and an empty response payload is still rendered, as an empty string.
std::vector<CatalogueCase> CommandCases() {
  return {
      Built<proto::FromWorker>(
          "an entity command from the worker", "FromWorker",
          [](proto::FromWorker m) {
            auto begin = m.mutable_begin_command();
            // 4294967295 stays unsigned in both forms because request_id renders unsigned.
            begin.set_request_id(4294967295u);
            // The request oneof is set to its entity member through chained mutable views.
            auto request = begin.mutable_request().mutable_entity_command_request();
            auto endpoint = request.mutable_endpoint();
            endpoint.set_entity_id(-5);
            endpoint.set_component_id(54);
            // The payload is the encoded command request, copied into the message by Keep; the
            // JSON shows it in hexadecimal and the text form as escapes.
            request.set_payload(Keep(m, EncodeCommandRequest(54, 1, *DataWithField1(7))));
            begin.mutable_deadline().set_deadline_ms(1000);
          },
          R"({"begin_command":{"deadline":{"deadline_ms":1000},"request":)"
          R"({"entity_command_request":{"endpoint":{"component_id":54,"entity_id":-5},)"
          R"("payload":"b2-03-04-0a-02-08-07"}},"request_id":4294967295}})",
          "begin_command {\n  request_id: 4294967295\n  request {\n"
          "    entity_command_request {\n      endpoint {\n        entity_id: -5\n"
          "        component_id: 54\n      }\n"
          "      payload: \"\\262\\003\\004\\n\\002\\010\\007\"\n    }\n  }\n"
          "  deadline {\n    deadline_ms: 1000\n  }\n}\n"),
      Built<proto::FromWorker>(
          "a system command from the worker", "FromWorker",
          [](proto::FromWorker m) {
            auto begin = m.mutable_begin_command();
            begin.set_request_id(2);
            // The system member nests a second oneof, which is set here to the reserve request.
            begin.mutable_request()
                .mutable_system_command_request()
                .mutable_reserve_entity_id_request()
                .set_num_ids_to_reserve(3);
            begin.mutable_deadline().set_deadline_ms(5000);
          },
          R"({"begin_command":{"deadline":{"deadline_ms":5000},"request":)"
          R"({"system_command_request":{"reserve_entity_id_request":{"num_ids_to_reserve":3}}},)"
          R"("request_id":2}})"),
      Built<proto::ToWorker>(
          "a delivered command without a deadline and with empty caller metadata", "ToWorker",
          [](proto::ToWorker m) {
            auto begin = m.mutable_begin_command();
            begin.set_request_id(7);
            auto endpoint =
                begin.mutable_request().mutable_entity_command_request().mutable_endpoint();
            endpoint.set_entity_id(1);
            endpoint.set_component_id(54);
            // No deadline is set, so none is rendered, while the caller metadata that is touched
            // but left empty renders null.
            begin.mutable_caller_metadata();
          },
          R"({"begin_command":{"caller_metadata":null,"request":{"entity_command_request":)"
          R"({"endpoint":{"component_id":54,"entity_id":1}}},"request_id":7}})"),
      Built<proto::ToWorker>(
          "a delivered command naming its caller, with an empty payload", "ToWorker",
          [](proto::ToWorker m) {
            auto begin = m.mutable_begin_command();
            begin.set_request_id(1);
            // An empty payload that has been set renders as an empty string, whereas the previous
            // case, with no payload set, shows no payload key at all.
            begin.mutable_request().mutable_entity_command_request().set_payload({});
            begin.mutable_deadline().set_deadline_ms(10);
            auto caller = begin.mutable_caller_metadata();
            caller.set_worker_id("w");
            // The caller's attributes sit in a nested attribute set and render as an array in the
            // order added.
            auto attributes = caller.mutable_attribute_set();
            attributes.add_attribute("a");
            attributes.add_attribute("b");
          },
          R"({"begin_command":{"caller_metadata":{"attribute_set":{"attribute":["a","b"]},)"
          R"("worker_id":"w"},"deadline":{"deadline_ms":10},"request":)"
          R"({"entity_command_request":{"payload":""}},"request_id":1}})"),
      Built<proto::CallerMetadata>(
          "an attribute set without attributes renders null", "CallerMetadata",
          [](proto::CallerMetadata m) {
            m.set_worker_id("w");
            // An attribute set with no attributes renders null rather than an empty array.
            m.mutable_attribute_set();
          },
          R"({"attribute_set":null,"worker_id":"w"})"),
      Built<proto::AttributeSet>(
          "attributes in order", "AttributeSet",
          [](proto::AttributeSet m) {
            // Attributes are added b before a, and the array keeps that order instead of sorting.
            m.add_attribute("b");
            m.add_attribute("a");
          },
          R"({"attribute":["b","a"]})", "attribute: \"b\"\nattribute: \"a\"\n"),
      Built<proto::FromWorker>(
          "the worker's response to a delivered command", "FromWorker",
          [](proto::FromWorker m) {
            auto end = m.mutable_end_command();
            end.set_request_id(7);
            // The response payload comes from EncodeCommandResponse, is copied by Keep and is
            // shown as hexadecimal.
            end.mutable_response().mutable_entity_command_response().set_payload(
                Keep(m, EncodeCommandResponse(54, 1, *DataWithField1(7))));
          },
          R"({"end_command":{"request_id":7,"response":{"entity_command_response":)"
          R"({"payload":"b2-03-04-12-02-08-07"}}}})"),
      Built<proto::FromWorker>(
          "an application error", "FromWorker",
          [](proto::FromWorker m) {
            auto end = m.mutable_end_command();
            end.set_request_id(8);
            // An error message ends the command without a response member.
            end.set_application_error_message("boom");
          },
          R"({"end_command":{"application_error_message":"boom","request_id":8}})"),
      Built<proto::FromWorker>(
          "a command the worker cannot serve", "FromWorker",
          [](proto::FromWorker m) {
            auto end = m.mutable_end_command();
            end.set_request_id(9);
            end.set_unimplemented_error_message("no component 54");
          },
          R"({"end_command":{"request_id":9,"unimplemented_error_message":"no component 54"}})"),
      Built<proto::ToWorker>(
          "a failed command's status renders its code signed", "ToWorker",
          [](proto::ToWorker m) {
            auto end = m.mutable_end_command();
            end.set_request_id(3);
            auto status = end.mutable_status();
            // A status code of -1 renders signed in both forms.
            status.set_status_code(-1);
            status.set_message("timed out");
          },
          R"({"end_command":{"request_id":3,"status":{"message":"timed out","status_code":-1}}})",
          "end_command {\n  request_id: 3\n  status {\n    status_code: -1\n"
          "    message: \"timed out\"\n  }\n}\n"),
      Built<proto::ToWorker>(
          "a successful system command", "ToWorker",
          [](proto::ToWorker m) {
            auto end = m.mutable_end_command();
            end.set_request_id(4);
            end.mutable_response()
                .mutable_system_command_response()
                .mutable_delete_entity_response();
            // A status can accompany a response; the empty delete response renders null.
            end.mutable_status().set_status_code(1);
          },
          R"({"end_command":{"request_id":4,"response":{"system_command_response":)"
          R"({"delete_entity_response":null}},"status":{"status_code":1}}})"),
      Built<proto::CommandRequest>(
          "a request carrying both members renders both", "CommandRequest",
          [](proto::CommandRequest m) {
            m.mutable_entity_command_request();
            // PbioAddObjectField2 adds number 2 directly, bypassing the oneof setters, so both
            // members end up present and both render; the case is marked kNoProtoc.
            PbioAddObjectField2(m);
          },
          R"({"entity_command_request":null,"system_command_request":null})", nullptr,
          kNoProtoc),
      Built<proto::CommandDeadline>(
          "an unnamed number beside the deadline is dumped", "CommandDeadline",
          [](proto::CommandDeadline m) {
            m.set_deadline_ms(100);
            // Number 2 has no name in the deadline message, so it is dumped by number, after
            // deadline_ms in the text form.
            PbioSetUint32Field2(m, 9);
          },
          R"({"2":9,"deadline_ms":100})", "deadline_ms: 100\n2: 9\n", kNumberedFields),
      Built<proto::CommandEndpoint>(
          "an endpoint of a negative entity", "CommandEndpoint",
          [](proto::CommandEndpoint m) { m.set_entity_id(-5); }, R"({"entity_id":-5})"),
      Built<proto::EntityCommandResponse>(
          "an empty response payload", "EntityCommandResponse",
          [](proto::EntityCommandResponse m) { m.set_payload({}); }, R"({"payload":""})",
          "payload: \"\"\n"),
  };
}

// Cases for system commands and entity queries. Beyond the built ones below, an empty query
// request renders null in JSON with an empty text form, and a conjunction without conjuncts
// renders null. A constraint's number 3 is dumped after its oneof member in the text form. A
// radius sent as a varint is left out while its empty centre renders null, and coordinates with
// only y render just y.
std::vector<CatalogueCase> SystemCommandCases() {
  return {
      Built<proto::SystemCommandResponse>(
          "reserved ids", "SystemCommandResponse",
          [](proto::SystemCommandResponse m) {
            // The reserved id is a nested message with its own id field, so it renders two levels
            // deep.
            m.mutable_reserve_entity_id_response().mutable_entity_id().set_id(100);
          },
          R"({"reserve_entity_id_response":{"entity_id":{"id":100}}})",
          "reserve_entity_id_response {\n  entity_id {\n    id: 100\n  }\n}\n"),
      Built<proto::SystemCommandResponse>(
          "a deletion done", "SystemCommandResponse",
          [](proto::SystemCommandResponse m) { m.mutable_delete_entity_response(); },
          R"({"delete_entity_response":null})", "delete_entity_response {\n}\n"),
      Built<proto::SystemCommandRequest>(
          "a worker info request", "SystemCommandRequest",
          [](proto::SystemCommandRequest m) { m.mutable_worker_info_request(); },
          R"({"worker_info_request":null})"),
      Built<proto::SystemCommandResponse>(
          "an entity created", "SystemCommandResponse",
          [](proto::SystemCommandResponse m) {
            m.mutable_create_entity_response().mutable_entity_id().set_id(9);
          },
          R"({"create_entity_response":{"entity_id":{"id":9}}})"),
      Built<proto::SystemCommandResponse>(
          "a worker's identity", "SystemCommandResponse",
          [](proto::SystemCommandResponse m) {
            auto info = m.mutable_worker_info_response();
            info.set_worker_id("w");
            // A single attribute still renders as an array.
            info.mutable_attribute_set().add_attribute("a");
          },
          R"({"worker_info_response":{"attribute_set":{"attribute":["a"]},"worker_id":"w"}})"),
      Built<proto::SystemCommandResponse>(
          "query results, counted and incomplete", "SystemCommandResponse",
          [](proto::SystemCommandResponse m) {
            auto response = m.mutable_entity_query_response();
            auto counted = response.add_result();
            // A count result with is_complete set comes first, then a snapshot result whose
            // is_complete is set to false, which is still rendered.
            counted.set_count(3);
            counted.set_is_complete(true);
            auto listed = response.add_result();
            listed.set_is_complete(false);
            listed.add_snapshot().mutable_id().set_id(1);
          },
          R"({"entity_query_response":{"result":[{"count":3,"is_complete":true},)"
          R"({"is_complete":false,"snapshot":[{"id":{"id":1}}]}]}})"),
      Built<proto::EntityQueryResponse>(
          "a snapshot entity's state is dumped by component id", "EntityQueryResponse",
          [](proto::EntityQueryResponse m) {
            auto entity = m.add_result().add_snapshot();
            entity.mutable_id().set_id(1);
            // The encoded component data is parsed straight into the snapshot's state, which then
            // renders keyed by component id; a fatal assertion here ends only the fill lambda.
            ASSERT_TRUE(PbioParseMessage(entity.mutable_state(),
                                         Keep(m, EncodeComponentData(54, *DataWithField1(3)))));
          },
          R"({"result":[{"snapshot":[{"id":{"id":1},"state":{"54":{"1":3}}}]}]})", nullptr,
          kNumberedFields),
      Built<proto::SystemCommandRequest>(
          "an entity created from a template with a chosen id", "SystemCommandRequest",
          [](proto::SystemCommandRequest m) {
            auto create = m.mutable_create_entity_request();
            // The template's entity state is filled the same way, by parsing encoded component
            // data that Keep copies into the message.
            ASSERT_TRUE(PbioParseMessage(create.mutable_template_().mutable_entity_state(),
                                         Keep(m, EncodeComponentData(54, *DataWithField1(3)))));
            // The chosen id is set after the template, and the text form also puts template_
            // first, while JSON puts entity_id first in byte order.
            create.mutable_entity_id().set_id(9);
          },
          R"({"create_entity_request":{"entity_id":{"id":9},)"
          R"("template_":{"entity_state":{"54":{"1":3}}}}})",
          "create_entity_request {\n  template_ {\n    entity_state {\n      54 {\n"
          "        1: 3\n      }\n    }\n  }\n  entity_id {\n    id: 9\n  }\n}\n",
          kNumberedFields),
      Built<proto::SystemCommandRequest>(
          "an entity created from an empty template", "SystemCommandRequest",
          [](proto::SystemCommandRequest m) {
            // A state that is touched but left empty renders null inside the template.
            m.mutable_create_entity_request().mutable_template_().mutable_entity_state();
          },
          R"({"create_entity_request":{"template_":{"entity_state":null}}})"),
      Built<proto::SystemCommandRequest>(
          "an entity deleted", "SystemCommandRequest",
          [](proto::SystemCommandRequest m) {
            m.mutable_delete_entity_request().mutable_entity_id().set_id(9);
          },
          R"({"delete_entity_request":{"entity_id":{"id":9}}})"),
      Built<proto::SystemCommandRequest>(
          "a reserve count above 2^31 - 1 renders as int32", "SystemCommandRequest",
          [](proto::SystemCommandRequest m) {
            // 3000000000 wraps to −1294967296 as int32, as in the component id case.
            m.mutable_reserve_entity_id_request().set_num_ids_to_reserve(
                static_cast<std::int32_t>(3000000000u));
          },
          R"({"reserve_entity_id_request":{"num_ids_to_reserve":-1294967296}})",
          "reserve_entity_id_request {\n  num_ids_to_reserve: -1294967296\n}\n"),
      Built<proto::SystemCommandRequest>(
          "a query over every kind of constraint", "SystemCommandRequest",
          [](proto::SystemCommandRequest m) {
            auto query = m.mutable_entity_query_request().add_query();
            // Every conjunct goes into one and-constraint, and the JSON array keeps the order in
            // which they are added.
            auto all = query.mutable_constraint().mutable_and_constraint();
            auto sphere = all.add_conjunct().mutable_sphere_constraint();
            auto centre = sphere.mutable_centre();
            centre.set_x(1.5);
            centre.set_y(2.5);
            centre.set_z(-3.5);
            sphere.set_radius(10.5);
            // A not-constraint wraps a single negated constraint, here an entity id constraint
            // holding id 7.
            all.add_conjunct()
                .mutable_not_constraint()
                .mutable_negated()
                .mutable_entity_id_constraint()
                .mutable_entity_id()
                .set_id(7);
            auto any = all.add_conjunct().mutable_or_constraint();
            any.add_disjunct().mutable_component_constraint().set_component(54);
            // Only x is set on the box corners, and in the JSON max sorts before min.
            auto box = any.add_disjunct().mutable_box_constraint();
            box.mutable_min().set_x(-1.5);
            box.mutable_max().set_x(1.5);
            auto cylinder = all.add_conjunct().mutable_cylinder_constraint();
            // The cylinder's centre has only y set, so x and z are left out.
            cylinder.mutable_centre().set_y(0.5);
            cylinder.set_radius(2.5);
            // True and false constraints carry no fields and render as null.
            all.add_conjunct().mutable_true_constraint();
            all.add_conjunct().mutable_false_constraint();
            auto snapshot = query.mutable_result_type().mutable_snapshot();
            // Snapshot component ids keep their order as an array.
            snapshot.add_component_id(54);
            snapshot.add_component_id(55);
          },
          R"({"entity_query_request":{"query":[{"constraint":{"and_constraint":{"conjunct":[)"
          R"({"sphere_constraint":{"centre":{"x":1.5,"y":2.5,"z":-3.5},"radius":10.5}},)"
          R"({"not_constraint":{"negated":{"entity_id_constraint":{"entity_id":{"id":7}}}}},)"
          R"({"or_constraint":{"disjunct":[{"component_constraint":{"component":54}},)"
          R"({"box_constraint":{"max":{"x":1.5},"min":{"x":-1.5}}}]}},)"
          R"({"cylinder_constraint":{"centre":{"y":0.5},"radius":2.5}},)"
          R"({"true_constraint":null},{"false_constraint":null}]}},)"
          R"("result_type":{"snapshot":{"component_id":[54,55]}}}]}})",
          nullptr, kHasDouble),
      Built<proto::EntityQuery>(
          "a count query", "EntityQuery",
          [](proto::EntityQuery m) {
            m.mutable_constraint().mutable_component_constraint().set_component(54);
            // The count result type, touched but empty, renders null.
            m.mutable_result_type().mutable_count();
          },
          R"({"constraint":{"component_constraint":{"component":54}},)"
          R"("result_type":{"count":null}})"),
      Built<proto::SnapshotResultType>(
          "a snapshot type with full_snapshot false and no ids", "SnapshotResultType",
          [](proto::SnapshotResultType m) { m.set_full_snapshot(false); },
          R"({"full_snapshot":false})", "full_snapshot: false\n"),
      Built<proto::EntityQueryRequest>(
          "a query request without queries", "EntityQueryRequest",
          [](proto::EntityQueryRequest) {}, "null", ""),
      Built<proto::AndConstraint>(
          "a conjunction without conjuncts", "AndConstraint", [](proto::AndConstraint) {},
          "null"),
      Built<proto::Constraint>(
          "the unnamed number 3 of a constraint is dumped", "Constraint",
          [](proto::Constraint m) {
            PbioSetUint32Field3(m, 1);
            // Number 3 is set beside the oneof member and survives it; the text form prints it
            // after component_constraint.
            m.mutable_component_constraint().set_component(54);
          },
          R"({"3":1,"component_constraint":{"component":54}})",
          "component_constraint {\n  component: 54\n}\n3: 1\n", kNumberedFields),
      Parsed<proto::SphereConstraint>(
          "a radius arriving as a varint is left out", "SphereConstraint",
          WireBytes().Message(1, WireBytes()).Varint(2, 3).str(), R"({"centre":null})"),
      Built<proto::Coordinates>(
          "coordinates with only y", "Coordinates", [](proto::Coordinates m) { m.set_y(2.5); },
          R"({"y":2.5})", "y: 2.5\n", kHasDouble),
  };
}
