#include "worker/outgoing_message.h"

#include <string>
#include <string_view>
#include <utility>

using pbio_temporary::solvenmark::protocol::FromWorker;

namespace {

// "<what> ... entity ID <signed> and component ID <unsigned>: <reason>".
ErrorT<> PayloadError(std::string_view what, std::int64_t entity_id, std::uint32_t component_id,
                      std::string_view reason) {
  usl::string text;
  text.reserve(what.size() + 64 + reason.size());
  text.append(what)
      .append(std::to_string(entity_id))
      .append(" and component ID ")
      .append(std::to_string(component_id))
      .append(": ")
      .append(reason);
  return ErrorT<>(std::move(text));
}

usl::string RequestPrefix(std::string_view what, std::uint32_t request_id) {
  usl::string text(what);
  text.append(std::to_string(request_id)).append(" to entity ID ");
  return text;
}

}  // namespace

StoredOutgoingMessage::StoredOutgoingMessage(std::int64_t entity_id)
    : OutgoingMessage(entity_id), message_(CreateOwnedPbioMessage<FromWorker>()) {}

Result<FromWorkerMessage> StoredOutgoingMessage::Serialize() { return std::move(message_); }

Result<FromWorkerMessage> OutgoingAddComponent::Serialize() {
  Result<PbioByteVector> payload = SerializeComponentDataPayload(data_);
  if (!payload) {
    return PayloadError("failed to serialize snapshot for entity ID ", GetEntityId(),
                        component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  auto add = message.Root().mutable_add_component();
  add.set_entity_id(GetEntityId());
  add.set_component_id(component_id_);
  add.set_entity_state(PbioCopyBytesToArena(add, payload.Value()));
  return message;
}

Result<FromWorkerMessage> OutgoingComponentUpdate::Serialize() {
  Result<PbioByteVector> payload = SerializeComponentUpdatePayload(update_);
  if (!payload) {
    return PayloadError("failed to serialize update for entity ID ", GetEntityId(),
                        component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  auto update = message.Root().mutable_component_update();
  update.set_authority_epoch(0);
  update.set_entity_id(GetEntityId());
  update.set_component_id(component_id_);
  update.set_entity_component_update(PbioCopyBytesToArena(update, payload.Value()));
  return message;
}

Result<FromWorkerMessage> OutgoingCommandRequest::Serialize() {
  Result<PbioByteVector> payload = SerializeCommandRequestPayload(request_);
  if (!payload) {
    return PayloadError(RequestPrefix("failed to serialize command request with request ID ",
                                      request_id_),
                        GetEntityId(), component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  auto begin = message.Root().mutable_begin_command();
  begin.set_request_id(request_id_);
  auto request = begin.mutable_request().mutable_entity_command_request();
  auto endpoint = request.mutable_endpoint();
  endpoint.set_entity_id(GetEntityId());
  endpoint.set_component_id(component_id_);
  request.set_payload(PbioCopyBytesToArena(request, payload.Value()));
  begin.mutable_deadline().set_deadline_ms(timeout_ms_);
  return message;
}

Result<FromWorkerMessage> OutgoingCommandResponse::Serialize() {
  Result<PbioByteVector> payload = SerializeCommandResponsePayload(response_);
  if (!payload) {
    return PayloadError(RequestPrefix("failed to serialize command response for request ID ",
                                      request_id_),
                        GetEntityId(), component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  auto end = message.Root().mutable_end_command();
  end.set_request_id(request_id_);
  auto response = end.mutable_response().mutable_entity_command_response();
  response.set_payload(PbioCopyBytesToArena(response, payload.Value()));
  return message;
}
