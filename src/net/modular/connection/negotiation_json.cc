/*
 * Describes each negotiation message as a constexpr table of field descriptors and renders a
 * message through those tables into one line of JSON text. The record-based entry points build a
 * throwaway message with the same Build functions the encoders use, then render it. The Message
 * entry points render an existing object as it stands. A layout can only point to layouts defined
 * above it, which fixes the order of the NEGOTIATION_LAYOUT lines.
 */
#include "net/modular/connection/negotiation_json.h"

#include <cstddef>

#include "net/modular/connection/negotiation_fields.h"
#include "protocol/json.h"
#include "protocol/layout.h"
#include "protocol/message_json.h"
#include "schema/pbio_message.h"

namespace shunt {
namespace {

namespace field = negotiation_field;

// ---------------------------------------------------------------------------
// The layouts of the negotiation messages: field numbers, JSON keys, kinds.

using Kind = PbioFieldKind;
using Label = PbioFieldLabel;

// The descriptor fields are, in order: number, JSON key, kind, label, and then two pointers. Every
// helper here leaves the fifth pointer null. Only Message sets the sixth, which points to the
// nested layout.
constexpr PbioFieldDescriptor Scalar(std::uint32_t number, const char* key, Kind kind) {
  return {number, key, kind, Label::kSingular, nullptr, nullptr};
}
// Like Scalar, but with the kRepeated label, so the field may hold several values of the kind. An
// example is supported_diff_format, which holds several int32 values.
constexpr PbioFieldDescriptor Repeated(std::uint32_t number, const char* key, Kind kind) {
  return {number, key, kind, Label::kRepeated, nullptr, nullptr};
}
// Only the address of `layout` is stored, so the nested table needs static storage. Every kName
// constant defined below has it.
constexpr PbioFieldDescriptor Message(std::uint32_t number, const char* key,
                                      const PbioLayoutDescriptor& layout) {
  return {number, key, Kind::kMessage, Label::kSingular, nullptr, &layout};
}
// The label chooses the map form: kMap for the int32-valued component settings, kStringMap for
// worker flags. `value` is the kind of the entry value, and no nested layout is given.
constexpr PbioFieldDescriptor Map(std::uint32_t number, const char* key, Label label, Kind value) {
  return {number, key, value, label, nullptr, nullptr};
}

// N includes the empty terminator descriptor that the macro appends, so the field count is N - 1.
// For example, ShoveSettings has a two-element array and a count of 1.
template <std::size_t N>
constexpr PbioLayoutDescriptor Layout(const char* name, const PbioFieldDescriptor (&fields)[N]) {
  return {name, fields, static_cast<std::uint32_t>(N - 1)};
}

// Each use defines kNameFields, ending with an empty sentinel descriptor. It checks that table at
// compile time with PbioFieldTableIsValid, using the layout's name as the assert text. Finally it
// defines kName, so that later layouts can reference it.
#define NEGOTIATION_LAYOUT(Name, ...)                                                   \
  constexpr PbioFieldDescriptor k##Name##Fields[] = {__VA_ARGS__, PbioFieldDescriptor{}}; \
  static_assert(PbioFieldTableIsValid(k##Name##Fields), #Name);                         \
  constexpr PbioLayoutDescriptor k##Name = Layout(#Name, k##Name##Fields);

// ShoveSettings and the direction settings come first because KcpSettings, TcpSettings and
// ProtocolSettings take their addresses.
NEGOTIATION_LAYOUT(ShoveSettings, Scalar(field::kMultiplexLevel, "multiplex_level", Kind::kUint32))
NEGOTIATION_LAYOUT(KcpDirectionSettings,
                   Scalar(field::kUpdateIntervalMs, "update_interval_ms", Kind::kUint32),
                   Scalar(field::kMinRtoMs, "min_rto_ms", Kind::kUint32),
                   Scalar(field::kFastRetransmission, "fast_retransmission", Kind::kBool),
                   Scalar(field::kEarlyRetransmission, "early_retransmission", Kind::kBool),
                   Scalar(field::kNonConcessionalFlowControl, "non_concessional_flow_control",
                          Kind::kBool))
NEGOTIATION_LAYOUT(KcpSettings, Scalar(field::kMultiplexLevel, "multiplex_level", Kind::kUint32),
                   Message(field::kClient, "client", kKcpDirectionSettings),
                   Message(field::kServer, "server", kKcpDirectionSettings))
NEGOTIATION_LAYOUT(TcpDirectionSettings,
                   Scalar(field::kFlushDelayMs, "flush_delay_ms", Kind::kUint32))
NEGOTIATION_LAYOUT(TcpSettings, Scalar(field::kMultiplexLevel, "multiplex_level", Kind::kUint32),
                   Message(field::kClient, "client", kTcpDirectionSettings),
                   Message(field::kServer, "server", kTcpDirectionSettings))
NEGOTIATION_LAYOUT(GeneralSettings,
                   Scalar(field::kShutdownTimeoutMs, "shutdown_timeout_ms", Kind::kUint32),
                   Scalar(field::kShutdownRetryIntervalMs, "shutdown_retry_interval_ms",
                          Kind::kUint32))
NEGOTIATION_LAYOUT(HeartbeatingSettings, Scalar(field::kIntervalMs, "interval_ms", Kind::kUint64),
                   Scalar(field::kTimeoutMs, "timeout_ms", Kind::kUint64))
NEGOTIATION_LAYOUT(ErasureCodecSettings,
                   Scalar(field::kOriginalPackets, "original_packets", Kind::kUint32),
                   Scalar(field::kRecoveryPackets, "recovery_packets", Kind::kUint32),
                   Scalar(field::kWindowSize, "window_size", Kind::kUint32))
NEGOTIATION_LAYOUT(FlowControlSettings,
                   Scalar(field::kClientReceiveWindowSizeBytes,
                          "client_receive_window_size_bytes", Kind::kUint32),
                   Scalar(field::kServerReceiveWindowSizeBytes,
                          "server_receive_window_size_bytes", Kind::kUint32))
NEGOTIATION_LAYOUT(CompressionSettings,
                   Scalar(field::kMaxWindowSizeBytes, "max_window_size_bytes", Kind::kUint32),
                   Scalar(field::kCompressionLevel, "compression_level", Kind::kInt32))
NEGOTIATION_LAYOUT(DeltaEncodingSettings,
                   Scalar(field::kDefaultSetting, "default_setting", Kind::kInt32),
                   Map(field::kComponentSettings, "component_settings", Label::kMap, Kind::kInt32))
NEGOTIATION_LAYOUT(
    ProtocolSettings, Message(field::kShoveSettings, "shove_settings", kShoveSettings),
    Message(field::kKcpSettings, "kcp_settings", kKcpSettings),
    Message(field::kTcpSettings, "tcp_settings", kTcpSettings),
    Message(field::kGeneralUpstream, "general_upstream", kGeneralSettings),
    Message(field::kGeneralDownstream, "general_downstream", kGeneralSettings),
    Message(field::kHeartbeatingUpstream, "heartbeating_upstream", kHeartbeatingSettings),
    Message(field::kHeartbeatingDownstream, "heartbeating_downstream", kHeartbeatingSettings),
    Message(field::kErasureCodecUpstream, "erasure_codec_upstream", kErasureCodecSettings),
    Message(field::kErasureCodecDownstream, "erasure_codec_downstream", kErasureCodecSettings),
    Repeated(field::kSupportedDiffFormat, "supported_diff_format", Kind::kInt32),
    Message(field::kDeltaEncodingUpstream, "delta_encoding_upstream", kDeltaEncodingSettings),
    Message(field::kDeltaEncodingDownstream, "delta_encoding_downstream", kDeltaEncodingSettings),
    Message(field::kFlowControl, "flow_control", kFlowControlSettings),
    Message(field::kCompressionDownstream, "compression_downstream", kCompressionSettings),
    Message(field::kCompressionUpstream, "compression_upstream", kCompressionSettings),
    Scalar(field::kSupportedKcpVersion, "supported_kcp_version", Kind::kInt32),
    Scalar(field::kSupportedCompressionVersion, "supported_compression_version", Kind::kInt32),
    Scalar(field::kMaxMessageSizeBytes, "max_message_size_bytes", Kind::kUint32))
NEGOTIATION_LAYOUT(NegotiationRequest,
                   Scalar(field::kSessionToken, "session_token", Kind::kSecret),
                   Message(field::kRequestedSettings, "requested_settings", kProtocolSettings))
NEGOTIATION_LAYOUT(NegotiationError, Scalar(field::kErrorMessage, "error_message", Kind::kString))
NEGOTIATION_LAYOUT(InitialConfiguration, Scalar(field::kWorkerId, "worker_id", Kind::kString),
                   Repeated(field::kWorkerLayer, "worker_layer", Kind::kString),
                   Map(field::kWorkerFlags, "worker_flags", Label::kStringMap, Kind::kString),
                   Scalar(field::kWorkerEntityId, "worker_entity_id", Kind::kInt64))
NEGOTIATION_LAYOUT(NegotiationResponse,
                   Message(field::kInitialConfiguration, "initial_configuration",
                           kInitialConfiguration),
                   Message(field::kDeterminedSettings, "determined_settings", kProtocolSettings),
                   Message(field::kError, "error", kNegotiationError))

#undef NEGOTIATION_LAYOUT

usl::string RenderMessage(PbioMessage message, const PbioLayoutDescriptor& layout) {
  // Rendering is split into two steps. The message is first turned into a PbioJson value under the
  // layout, and that value is then written out as text.
  PbioJson value;
  PbioRenderMessage(message, layout, value);
  usl::string text;
  PbioWriteJsonText(value, text);
  return text;
}

// Builds the message with `build` in a fresh arena and renders it with
// `layout`; a build failure renders as its error text.
template <class Build>
usl::string Render(const PbioLayoutDescriptor& layout, Build build) {
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  // The build callback fills the root object. If it fails, no JSON is produced and the text is the
  // error instead. For example, an empty session token renders as the INVALID_ARGUMENT name
  // followed by ": missing session token".
  if (NegotiationStatus status = build(message.Root().object); !status) {
    return NegotiationErrorText(status.Error());
  }
  // The arena that `message` owns is still alive here. The text is returned by value, so nothing
  // refers to the arena once `message` is destroyed.
  return RenderMessage(message.Root(), layout);
}

}  // namespace

usl::string NegotiationRequestMessageToJson(PbioMessage message) {
  // The object is read under the layout as it stands, without the decoder's checks. A request with
  // no session token therefore still renders.
  return RenderMessage(message, kNegotiationRequest);
}

usl::string NegotiationResponseMessageToJson(PbioMessage message) {
  // An error sub-message renders under "error" alongside any other fields present. Here it is not
  // turned into REMOTE_SHUTDOWN, as it is in decoding.
  return RenderMessage(message, kNegotiationResponse);
}

usl::string ProtocolSettingsMessageToJson(PbioMessage message) {
  // Renders a bare settings object, such as the sub-message found at field 2 of a request or a
  // response.
  return RenderMessage(message, kProtocolSettings);
}

usl::string NegotiationRequestToJson(const NegotiationRequest& request) {
  // The lambda captures `request` by reference, and Build references its strings without copying.
  // This is sound because `request` outlives the rendering, which finishes inside this call.
  return Render(kNegotiationRequest,
                [&](Schema_Object* root) { return BuildNegotiationRequest(request, root); });
}

usl::string NegotiationResponseToJson(const NegotiationResult<NegotiationResponse>& response) {
  // A failed result still produces JSON, because BuildNegotiationResponse writes the error into
  // the error sub-message and reports success.
  return Render(kNegotiationResponse,
                [&](Schema_Object* root) { return BuildNegotiationResponse(response, root); });
}

usl::string ProtocolSettingsToJson(const ProtocolSettings& settings) {
  // WriteProtocolSettings writes only the settings, unlike BuildSettingsWithSupport, so no support
  // fields appear in this rendering.
  return Render(kProtocolSettings,
                [&](Schema_Object* root) { return WriteProtocolSettings(settings, root); });
}

}  // namespace shunt
