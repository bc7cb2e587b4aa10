/*
 * Converts the negotiation records to and from schema objects and their protobuf bytes. Build
 * functions fill a root object from a record. Encode runs one of them in a fresh arena and
 * serializes the result. The Decode functions parse into a fresh arena, then copy every string
 * into the record before that arena is freed. Nested parts go through Write and Read functions:
 * the InitialConfiguration ones here and the settings ones from protocol_settings. The first
 * failing step's status is returned unchanged.
 */
#include "net/modular/connection/negotiation_messages.h"

#include <cstring>
#include <utility>

#include "net/modular/connection/negotiation_fields.h"
#include "schema/fields.h"
#include "schema/scalar_types.h"

namespace shunt {
namespace {

namespace field = negotiation_field;

// AddBytes is given a pointer and a length, and the text is not copied here, so it must outlive
// the object. The length is narrowed to 32 bits.
void AddText(Schema_Object* object, std::uint32_t number, std::string_view text) {
  pbio::AddBytes(object, number, text.data(), static_cast<std::uint32_t>(text.size()));
}

// The view points into the parsed arena. Callers copy it into a usl::string before the arena is
// destroyed.
std::string_view TextOf(pbio::BytesView bytes) {
  return {reinterpret_cast<const char*>(bytes.data), bytes.length};
}

// Presence is judged by the field's count, not by the length of its bytes.
bool HasBytes(Schema_Object* object, std::uint32_t number) {
  return pbio::GetBytesCount(object, number) != 0;
}

// Builds the message with `build` in a new arena and serializes it; a
// serializer failure becomes INVALID_ARGUMENT with `context` in front.
template <class Build>
NegotiationResult<NegotiationBytes> Encode(Build build, std::string_view context) {
  // The arena lives only for this call. The records referenced during building need only last
  // until serialization, because the bytes are returned by value.
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  if (NegotiationStatus status = build(message.Root().object); !status) {
    // Build errors are returned as they are, without the context prefix.
    return std::move(status).Error();
  }
  Result<PbioByteVector> bytes = PbioSerializeMessage(message.Root());
  // With the context "couldn't write negotiation request", a serializer error becomes
  // INVALID_ARGUMENT with that text in front of the serializer's message.
  if (!bytes) return bytes.ErrorWithContext(ErrorCode::INVALID_ARGUMENT, context);
  return std::move(bytes).Value();
}

// Parses `bytes` into `message`; a failure becomes PAYLOAD with `context` in
// front.
NegotiationStatus Parse(const OwnedPbioMessage<>& message, PbioByteSpan bytes,
                        std::string_view context) {
  // `message` is const, but its root object is still filled here. The caller reads the fields from
  // it afterwards.
  const Result<> parsed = PbioParseMessage(message.Root(), bytes);
  // Malformed bytes become PAYLOAD with the context in front. The field checks that follow report
  // their own PAYLOAD texts without it.
  if (!parsed) return parsed.ErrorWithContext(ErrorCode::PAYLOAD, context);
  return {};
}

// Support first, then the settings, from one settings object.
NegotiationStatus ReadSettingsWithSupport(Schema_Object* object, ProtocolSettings& settings,
                                          ProtocolSupport& support) {
  // If reading the support fields fails, the settings are not read at all and keep their default
  // values.
  if (NegotiationStatus status = ReadProtocolSupport(object, support); !status) return status;
  return ReadProtocolSettings(object, settings);
}

}  // namespace

usl::string NegotiationErrorText(const TransportError& error) {
  // The text starts with the code's name. The message follows after ": " only when it is
  // non-empty, so an empty message leaves the bare name.
  usl::string text(ErrorCodeName(error.code));
  if (!error.message.empty()) text.append(": ").append(error.message);
  return text;
}

NegotiationStatus WriteInitialConfiguration(const InitialConfiguration& configuration,
                                            Schema_Object* target) {
  // The check runs before any field is added, so a refused configuration leaves `target`
  // untouched.
  if (configuration.worker_id.empty()) {
    return NegotiationStatus::FromError(ErrorCode::INVALID_ARGUMENT, "missing worker ID");
  }
  AddText(target, field::kWorkerId, configuration.worker_id);
  for (const usl::string& layer : configuration.worker_layer) {
    AddText(target, field::kWorkerLayer, layer);
  }
  // Flag entries are written in the unordered_map's iteration order, which is not fixed. The same
  // flags can therefore produce different bytes.
  for (const auto& [name, value] : configuration.worker_flags) {
    Schema_Object* entry = pbio::AddObject(target, field::kWorkerFlags);
    AddText(entry, field::kEntryKey, name);
    AddText(entry, field::kEntryValue, value);
  }
  // The entity ID is written unconditionally, even when it is zero.
  pbio::Add<pbio::Int64Type>(target, field::kWorkerEntityId, configuration.worker_entity_id);
  return {};
}

NegotiationStatus ReadInitialConfiguration(Schema_Object* source,
                                           InitialConfiguration& configuration) {
  const pbio::BytesView worker_id = pbio::GetBytes(source, field::kWorkerId);
  // An absent field and an empty one both show length 0 here, so both are refused.
  if (worker_id.length == 0) {
    return NegotiationStatus::FromError(ErrorCode::PAYLOAD, "missing worker ID");
  }
  configuration.worker_id = TextOf(worker_id);
  const std::uint32_t layers = pbio::GetBytesCount(source, field::kWorkerLayer);
  for (std::uint32_t i = 0; i < layers; ++i) {
    // Each layer is copied into an owned string, keeping the order in which the layers arrived.
    configuration.worker_layer.emplace_back(
        TextOf(pbio::IndexBytes(source, field::kWorkerLayer, i)));
  }
  const std::uint32_t flags = pbio::GetObjectCount(source, field::kWorkerFlags);
  for (std::uint32_t i = 0; i < flags; ++i) {
    Schema_Object* entry = pbio::IndexObject(source, field::kWorkerFlags, i);
    // An entry with no name or no value is skipped without error, and the rest are still read.
    if (!HasBytes(entry, field::kEntryKey) || !HasBytes(entry, field::kEntryValue)) continue;
    // insert_or_assign lets a later entry with the same name replace an earlier one. For example,
    // the entries a=1 then a=2 leave a=2.
    configuration.worker_flags.insert_or_assign(
        usl::string(TextOf(pbio::GetBytes(entry, field::kEntryKey))),
        usl::string(TextOf(pbio::GetBytes(entry, field::kEntryValue))));
  }
  configuration.worker_entity_id = pbio::Get<pbio::Int64Type>(source, field::kWorkerEntityId);
  return {};
}

// The sub-object is added before it is written, so a failed write leaves it partly filled. Callers
// then discard the whole message.
NegotiationStatus BuildSettingsWithSupport(const ProtocolSettings& settings,
                                           const ProtocolSupport& support, Schema_Object* root,
                                           std::uint32_t number) {
  // A failure fails the whole message.
  return WriteSettingsWithSupport(settings, support, pbio::AddObject(root, number));
}

NegotiationStatus BuildNegotiationRequest(const NegotiationRequest& request, Schema_Object* root) {
  // The token is refused before anything is added to the root.
  if (request.session_token.empty()) {
    return NegotiationStatus::FromError(ErrorCode::INVALID_ARGUMENT, "missing session token");
  }
  AddText(root, field::kSessionToken, request.session_token);
  return BuildSettingsWithSupport(request.requested_settings, request.support, root,
                                  field::kRequestedSettings);
}

NegotiationStatus BuildNegotiationResponse(const NegotiationResult<NegotiationResponse>& response,
                                           Schema_Object* root) {
  // An error result becomes a response holding only the error sub-message, and the build reports
  // success.
  if (!response) {
    // The text lives in the arena, as long as the message.
    const usl::string text = NegotiationErrorText(response.Error());
    // The text is copied into the arena because `text` is a local and AddBytes keeps only a
    // pointer to it. The memcpy is skipped when the text is empty.
    unsigned char* copy = pbio::AllocateBuffer(root, static_cast<std::uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    Schema_Object* error = pbio::AddObject(root, field::kError);
    pbio::AddBytes(error, field::kErrorMessage, copy, static_cast<std::uint32_t>(text.size()));
    return {};
  }
  const NegotiationResponse& value = response.Value();
  // The configuration is written first. If it fails, the determined settings are never added.
  if (NegotiationStatus status = WriteInitialConfiguration(
          value.initial_configuration, pbio::AddObject(root, field::kInitialConfiguration));
      !status) {
    return status;
  }
  return BuildSettingsWithSupport(value.determined_settings, value.support, root,
                                  field::kDeterminedSettings);
}

NegotiationResult<NegotiationBytes> EncodeNegotiationRequest(const NegotiationRequest& request) {
  return Encode([&](Schema_Object* root) { return BuildNegotiationRequest(request, root); },
                "couldn't write negotiation request");
}

NegotiationResult<NegotiationRequest> DecodeNegotiationRequest(PbioByteSpan bytes) {
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  if (NegotiationStatus status = Parse(message, bytes, "couldn't parse negotiation request");
      !status) {
    return std::move(status).Error();
  }
  Schema_Object* root = message.Root().object;
  const pbio::BytesView token = pbio::GetBytes(root, field::kSessionToken);
  // The token is checked before the settings are read, so a missing token is reported even when
  // the settings are also bad.
  if (token.length == 0) {
    return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, "missing session token");
  }
  NegotiationRequest request;
  // The token is copied out of the arena, which is freed when `message` goes out of scope.
  request.session_token = TextOf(token);
  if (NegotiationStatus status =
          ReadSettingsWithSupport(pbio::GetObject(root, field::kRequestedSettings),
                                  request.requested_settings, request.support);
      !status) {
    return std::move(status).Error();
  }
  return request;
}

NegotiationResult<NegotiationBytes> EncodeNegotiationResponse(
    const NegotiationResult<NegotiationResponse>& response) {
  return Encode([&](Schema_Object* root) { return BuildNegotiationResponse(response, root); },
                "couldn't write negotiation response");
}

NegotiationResult<NegotiationResponse> DecodeNegotiationResponse(PbioByteSpan bytes) {
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  if (NegotiationStatus status = Parse(message, bytes, "couldn't parse negotiation response");
      !status) {
    return std::move(status).Error();
  }
  Schema_Object* root = message.Root().object;
  // The error field wins over everything else. When it is present, the configuration and the
  // settings are not examined, even if they were also sent.
  if (pbio::GetObjectCount(root, field::kError) != 0) {
    Schema_Object* error = pbio::GetObject(root, field::kError);
    // An error sub-message without a message field yields REMOTE_SHUTDOWN with empty text.
    return ErrorT<ErrorCode>(ErrorCode::REMOTE_SHUTDOWN,
                             TextOf(pbio::GetBytes(error, field::kErrorMessage)));
  }
  NegotiationResponse response;
  // The configuration is read before the settings, so a missing worker ID is reported ahead of any
  // settings error.
  if (NegotiationStatus status = ReadInitialConfiguration(
          pbio::GetObject(root, field::kInitialConfiguration), response.initial_configuration);
      !status) {
    return std::move(status).Error();
  }
  if (NegotiationStatus status =
          ReadSettingsWithSupport(pbio::GetObject(root, field::kDeterminedSettings),
                                  response.determined_settings, response.support);
      !status) {
    return std::move(status).Error();
  }
  return response;
}

}  // namespace shunt
