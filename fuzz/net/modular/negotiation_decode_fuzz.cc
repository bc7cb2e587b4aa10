// Run: sh scripts/fuzz.sh negotiation_decode_fuzz 300
//
// Decodes the input as a negotiation request and as a response. What
// decodes must render as JSON, encode again and decode to the same record;
// a decoded request also goes through the server's reconciliation, whose
// answer must encode and decode. Whatever the input, the message-level
// renderings of the raw bytes must be valid JSON (or "null").

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "net/modular/connection/negotiation_json.h"
#include "net/modular/connection/negotiation_messages.h"
#include "net/modular/connection/settings_reconciliation.h"
#include "schema/pbio_message.h"

namespace {

using namespace shunt;

// Aborts the process so that libFuzzer records any failed property as a crash, with the failing
// input saved.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Asks nlohmann's parser, without exceptions, whether the whole text is one JSON value; anything
// else counts as a failure.
void CheckIsJson(const usl::string& text) {
  Check(nlohmann::json::accept(text.begin(), text.end()));
}

// Fixed server limits that every decoded request is reconciled against, built once for all inputs.
const NegotiationLimits kLimits{
    .max_tcp_multiplex_level = 8,
    .max_kcp_multiplex_level = 16,
    .min_kcp_server_update_interval_ms = 10,
    .allow_non_concessional_flow_control = false,
    .max_server_receive_window_size_bytes = 1 << 20,
    .max_client_receive_window_size_bytes = 1 << 20,
    .min_receive_window_size_bytes = 1 << 14,
    .downstream_shutdown_timeout_ms = 30000,
    .downstream_shutdown_retry_interval_ms = 1000,
    .heartbeat_timeout_ms = 60000,
    .heartbeat_interval_ms = 1000,
    .max_recovery_ratio = 0.5f,
    .max_erasure_packets = 1000,
    .default_compression_level = 3,
    .max_compression_level = 9,
    .max_downstream_compression_window_bytes = 1 << 20,
    .max_upstream_compression_window_bytes = 1 << 20,
    .max_message_size_bytes = 1 << 24,
};

// Re-encoding a record that was decoded or reconciled must succeed, and decoding those bytes must
// give back a record equal by operator==.
template <class Record, class Encode, class Decode>
void CheckRoundTrip(const Record& record, Encode encode, Decode decode) {
  const auto bytes = encode(record);
  Check(static_cast<bool>(bytes));
  const auto again = decode(PbioByteSpan(bytes.Value().data(), bytes.Value().size()));
  Check(static_cast<bool>(again) && again.Value() == record);
}

// Parses the raw bytes as a generic message; bytes that do not parse are skipped, so only the
// renderer's output on parsed messages is checked.
void RenderRaw(PbioByteSpan bytes, usl::string (*render)(PbioMessage)) {
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  if (!PbioParseMessage(message.Root(), bytes)) return;
  CheckIsJson(render(message.Root()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PbioByteSpan bytes(data, size);

  const NegotiationResult<NegotiationRequest> request = DecodeNegotiationRequest(bytes);
  if (request) {
    CheckIsJson(NegotiationRequestToJson(request.Value()));
    CheckIsJson(ProtocolSettingsToJson(request.Value().requested_settings));
    CheckRoundTrip(request.Value(), EncodeNegotiationRequest, DecodeNegotiationRequest);

    // Every request that decodes must get an answer from reconciliation, never an error.
    NegotiationResult<NegotiationResponse> answer =
        ReconcileProtocolSettings(kLimits, request.Value(), DeltaEncodingSettings{});
    Check(static_cast<bool>(answer));
    // The answer gets a non-empty worker id before it is rendered and round-tripped.
    answer.Value().initial_configuration.worker_id = "worker";
    CheckIsJson(NegotiationResponseToJson(answer));
    CheckRoundTrip(answer.Value(),
                   [](const NegotiationResponse& r) { return EncodeNegotiationResponse(r); },
                   DecodeNegotiationResponse);
  }

  const NegotiationResult<NegotiationResponse> response = DecodeNegotiationResponse(bytes);
  // The result is rendered before its success is tested, so the JSON renderer must also accept a
  // failed decode.
  CheckIsJson(NegotiationResponseToJson(response));
  if (response) {
    CheckRoundTrip(response.Value(),
                   [](const NegotiationResponse& r) { return EncodeNegotiationResponse(r); },
                   DecodeNegotiationResponse);
  }

  // Each message-level renderer runs on the same raw input, whether or not the typed decoders
  // above accepted it.
  RenderRaw(bytes, NegotiationRequestMessageToJson);
  RenderRaw(bytes, NegotiationResponseMessageToJson);
  RenderRaw(bytes, ProtocolSettingsMessageToJson);
  return 0;
}
