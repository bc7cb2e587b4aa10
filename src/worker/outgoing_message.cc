/*
 * Turns queued outgoing messages into FromWorker protocol messages. Each payload-carrying kind
 * first runs the user's serialize callback on its owned payload; a failure becomes an error text
 * naming the entity and component, and no message is built. On success the fields are appended by
 * number into a fresh arena message, with sub-messages nested through AddObject. Component updates
 * can also skip building the message: EncodeInto computes the exact encoded size and writes the
 * bytes backwards into a buffer of that size.
 */
#include "worker/outgoing_message.h"

#include <string>
#include <string_view>
#include <utility>

#include "schema/wire_forms.h"

using pbio_temporary::solvenmark::protocol::FromWorker;

namespace {

// "<what> ... entity ID <signed> and component ID <unsigned>: <reason>".
ErrorT<> PayloadError(std::string_view what, std::int64_t entity_id, std::uint32_t component_id,
                      std::string_view reason) {
  usl::string text;
  // The 64 covers the rest: up to 20 characters for a signed 64-bit entity ID, 10 for the
  // component ID and 20 of fixed text.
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
  // Only the prefix: PayloadError appends the entity ID, so the text reads "...with request ID 3
  // to entity ID 7 and component ID 54: <reason>".
  usl::string text(what);
  text.append(std::to_string(request_id)).append(" to entity ID ");
  return text;
}

}  // namespace

StoredOutgoingMessage::StoredOutgoingMessage(std::int64_t entity_id)
    : OutgoingMessage(entity_id), message_(CreateOwnedPbioMessage<FromWorker>()) {}

// Moves the arena and message out, leaving the member moved-from, which is why there can be only
// one call.
Result<FromWorkerMessage> StoredOutgoingMessage::Serialize() { return std::move(message_); }

namespace {

// The messages below are built in a fresh arena, so their fields are
// appended: the generated setters would first clear each field and every
// other member of its oneof, which costs more than the rest of the build.
// Field numbers of FromWorker and its parts.
namespace field {
// Each number applies only within its own message, so kEntityId and kRequestId can both be 1.
constexpr std::uint32_t kComponentUpdate = 4, kBeginCommand = 9, kEndCommand = 10,
                        kAddComponent = 13;
// add_component and component_update.
constexpr std::uint32_t kEntityId = 1, kComponentId = 2, kPayload = 3, kAuthorityEpoch = 5;
// begin_command and end_command, and their parts.
constexpr std::uint32_t kRequestId = 1, kRequestOrResponse = 2, kDeadline = 3;
constexpr std::uint32_t kEntityCommand = 1;  // the entity alternative of either oneof
constexpr std::uint32_t kEndpoint = 1, kRequestPayload = 2, kResponsePayload = 1;
constexpr std::uint32_t kDeadlineMs = 1;
}  // namespace field

template <std::uint32_t N>
PbioMessage AddObject(PbioMessage message) {
  return PbioAddObjectField<N>(message);
}

template <std::uint32_t N>
void AddPayload(PbioMessage message, const PbioByteVector& bytes) {
  // The bytes are copied into the message's arena, since the PbioByteVector they come from dies
  // when Serialize returns.
  PbioAddField<N, PbioKindBytes>(message, PbioCopyBytesToArena(message, bytes));
}

// The fields add_component and component_update share: entity and component.
void AddIds(PbioMessage message, std::int64_t entity_id, std::uint32_t component_id) {
  PbioAddField<field::kEntityId, PbioKindInt64>(message, entity_id);
  PbioAddField<field::kComponentId, PbioKindUint32>(message, component_id);
}

}  // namespace

Result<FromWorkerMessage> OutgoingAddComponent::Serialize() {
  Result<PbioByteVector> payload = SerializeComponentDataPayload(data_);
  // The payload is serialized first, so a failing callback leaves no half-built message.
  if (!payload) {
    return PayloadError("failed to serialize snapshot for entity ID ", GetEntityId(),
                        component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  const PbioMessage add = AddObject<field::kAddComponent>(message.Root());
  AddIds(add, GetEntityId(), component_id_);
  AddPayload<field::kPayload>(add, payload.Value());
  return message;
}

Result<FromWorkerMessage> OutgoingComponentUpdate::Serialize() {
  Result<PbioByteVector> payload = SerializeComponentUpdatePayload(update_);
  if (!payload) {
    return PayloadError("failed to serialize update for entity ID ", GetEntityId(),
                        component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  const PbioMessage update = AddObject<field::kComponentUpdate>(message.Root());
  AddIds(update, GetEntityId(), component_id_);
  AddPayload<field::kPayload>(update, payload.Value());
  PbioAddField<field::kAuthorityEpoch, PbioKindUint64>(update, 0);
  return message;
}

DirectEncoding OutgoingComponentUpdate::EncodeInto(PbioByteVector& out) {
  DirectEncoding encoded;
  const Schema_ComponentUpdate* update = update_.SerializeIfNeeded();
  // A null result leaves nothing to encode; the failure carries the same kind of text Serialize
  // would give.
  if (update == nullptr) {
    encoded.outcome = DirectEncoding::Outcome::kFailed;
    encoded.error = std::move(PayloadError("failed to serialize update for entity ID ",
                                           GetEntityId(), component_id_, kSerializeCreatedNothing)
                                  .message);
    return encoded;
  }
  // component_update {entity_id, component_id, payload, authority_epoch 0},
  // as Serialize builds it.
  const std::uint64_t payload_size = ComponentUpdateEncodedSize(component_id_, *update);
  const auto entity_id = static_cast<std::uint64_t>(GetEntityId());
  // Every field number is below 16, so each tag is one byte; the trailing 2 are the epoch's tag
  // and its value 0. With entity 7, component 54 and a 10-byte payload: body = 1+1+1+1+1+(1+10)+2
  // = 18, size = 1+(1+18) = 20.
  const std::uint64_t body_size = 1 + PbioVarintSize64(entity_id) + 1 +
                                  PbioVarintSize32(component_id_) + 1 +
                                  PbioLengthPrefixedSize(payload_size) + 2;
  // The early return below leaves the outcome kNotDirect, so Serialize runs and reports the
  // oversized message itself.
  const std::uint64_t size = 1 + PbioLengthPrefixedSize(body_size);
  // Serialize refuses these, each with its own text.
  if (payload_size >= kPbioTooLargeLength || size >= kPbioTooLargeLength) return encoded;

  // The buffer is exactly the computed size and is filled from its end, so each value is written
  // before its tag and each nested body before its length prefix, ending with the outer tag at the
  // start.
  out.resize(size);
  unsigned char* const start = out.data();
  unsigned char* end = start + size;
  *--end = 0;
  *--end = static_cast<unsigned char>(PbioMakeTag(field::kAuthorityEpoch, kPbioWireVarint));
  // Marks where the payload ends, so its span can be recorded once WriteComponentUpdateBackwards
  // returns its start.
  unsigned char* const payload_end = end;
  end = WriteComponentUpdateBackwards(component_id_, *update, end);
  encoded.update_payload = PbioByteSpan(end, payload_end);
  end = PbioWriteVarint64Backwards(end, payload_size);
  *--end = static_cast<unsigned char>(PbioMakeTag(field::kPayload, kPbioWireLengthDelimited));
  end = PbioWriteVarint32Backwards(end, component_id_);
  *--end = static_cast<unsigned char>(PbioMakeTag(field::kComponentId, kPbioWireVarint));
  end = PbioWriteVarint64Backwards(end, entity_id);
  *--end = static_cast<unsigned char>(PbioMakeTag(field::kEntityId, kPbioWireVarint));
  end = PbioWriteVarint64Backwards(end, body_size);
  *--end = static_cast<unsigned char>(PbioMakeTag(field::kComponentUpdate, kPbioWireLengthDelimited));
  encoded.outcome = DirectEncoding::Outcome::kEncoded;
  return encoded;
}

Result<FromWorkerMessage> OutgoingCommandRequest::Serialize() {
  Result<PbioByteVector> payload = SerializeCommandRequestPayload(request_);
  if (!payload) {
    return PayloadError(RequestPrefix("failed to serialize command request with request ID ",
                                      request_id_),
                        GetEntityId(), component_id_, payload.Error().message);
  }
  FromWorkerMessage message = CreateOwnedPbioMessage<FromWorker>();
  // Nesting: begin_command {request_id, request_or_response {entity command {endpoint {entity ID,
  // component ID}, payload}}, deadline {timeout in ms}}.
  const PbioMessage begin = AddObject<field::kBeginCommand>(message.Root());
  PbioAddField<field::kRequestId, PbioKindUint32>(begin, request_id_);
  const PbioMessage request =
      AddObject<field::kEntityCommand>(AddObject<field::kRequestOrResponse>(begin));
  AddIds(AddObject<field::kEndpoint>(request), GetEntityId(), component_id_);
  AddPayload<field::kRequestPayload>(request, payload.Value());
  PbioAddField<field::kDeadlineMs, PbioKindUint32>(AddObject<field::kDeadline>(begin),
                                                   timeout_ms_);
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
  // The response carries no entity or component ID; those appear only in the error text above.
  const PbioMessage end = AddObject<field::kEndCommand>(message.Root());
  PbioAddField<field::kRequestId, PbioKindUint32>(end, request_id_);
  const PbioMessage response =
      AddObject<field::kEntityCommand>(AddObject<field::kRequestOrResponse>(end));
  AddPayload<field::kResponsePayload>(response, payload.Value());
  return message;
}
