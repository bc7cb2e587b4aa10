// Run: sh scripts/fuzz.sh protocol_fuzz 300
//
// Reads each input three ways; every rendering must be valid JSON.
// - The whole input as a runtime-to-worker envelope, rendered twice (the
//   first rendering decodes nested objects in place and merges repeated
//   sub-messages, and the second must read that state), and as a
//   worker-to-runtime envelope.
// - The first byte picks a message type of the table and the rest is parsed
//   as that type, so every type is reached directly, not only where the
//   fuzzer happens to nest it inside an envelope.
// - The same message then goes through the readers that other layers call
//   (maps, lists, oneofs) under other types' views, which moves values
//   between their raw and decoded forms, and is rendered again, as its type
//   and as the schema-data texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "protocol/json.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

using Renderer = void (*)(PbioMessage, PbioJson&);

// Every message type's renderer, in table order.
constexpr Renderer kTypeRenderers[] = {
#define PBIO_TYPE(Type, Layout) &::Layout##ToJson,
#include "protocol/message_table.inc"
};

void CheckIsJson(const usl::string& text) {
  if (!nlohmann::json::accept(text.begin(), text.end())) std::abort();
}

void CheckRendering(Renderer render, PbioMessage message) {
  PbioJson value;
  render(message, value);
  usl::string text;
  CheckIsJson(PbioWriteJsonText(value, text));
}

template <class T>
T As(PbioMessage message) {
  return PbioMessageWrapAs<T>(message.object);
}

// The readers of the catalogue's maps, lists and oneofs.
void ReadAsOtherTypes(PbioMessage message) {
  (void)As<proto::ComponentUpdate>(message).field_diffs_map();
  (void)As<proto::ConfigurationUpdate>(message).component_diff_settings_map();
  (void)As<proto::AttributeSet>(message).attribute_list();
  (void)As<proto::EntityComponentUpdate>(message).fields_to_clear_list();
  (void)As<proto::HistogramMetric>(message).bucket_le_list();
  (void)As<proto::EntityQueryResponse>(message).result_list();
  (void)As<proto::Constraint>(message).which_constraint();
  (void)As<proto::SystemCommandResponse>(message).which_response();
  (void)As<proto::SessionToken>(message).token();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PbioByteSpan bytes(data, size);
  usl::string text;
  {
    auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
    // A failed parse keeps what was decoded before the fault; render that.
    (void)PbioParseMessage(owned.Root(), bytes);
    CheckIsJson(ToWorkerToJsonString(owned.Root(), text));
    CheckIsJson(ToWorkerToJsonString(owned.Root(), text));
  }
  {
    auto owned = CreateOwnedPbioMessage<proto::FromWorker>();
    (void)PbioParseMessage(owned.Root(), bytes);
    CheckIsJson(FromWorkerToJsonString(owned.Root(), text));
  }
  if (size == 0) return 0;
  const Renderer render = kTypeRenderers[data[0] % std::size(kTypeRenderers)];
  auto owned = CreateOwnedPbioMessage();
  (void)PbioParseMessage(owned.Root(), bytes.subspan(1));
  CheckRendering(render, owned.Root());
  ReadAsOtherTypes(owned.Root());
  CheckRendering(render, owned.Root());
  CheckIsJson(GenericObjectToJsonString(owned.Root(), text));
  CheckIsJson(EntityComponentUpdateToJsonString(owned.Root(), text));
  return 0;
}
