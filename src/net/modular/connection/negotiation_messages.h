#pragma once
// The two messages of the negotiation handshake and their codecs: the
// client's request (its session token and the settings it would like) and
// the server's response (the worker's initial configuration and the settings
// that govern the connection, or an error text).
//
// Wire form (protobuf wire format of the schema object):
//   NegotiationRequest   1 session_token bytes; 2 requested_settings
//                        ProtocolSettings (with the support fields)
//   NegotiationResponse  1 initial_configuration; 2 determined_settings
//                        (with the support fields); 3 error {1 error_message}
//   InitialConfiguration 1 worker_id; 2 worker_layer (repeated);
//                        3 worker_flags (repeated {1 name, 2 value});
//                        4 worker_entity_id int64
// A response carries either the error or the configuration and settings.
//
// The records are plain values that own all their strings; a decoded record
// holds nothing of the input. Every operation is a pure function that uses
// an arena of its own, so any thread may call any of them at any time.

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/protocol_settings.h"
#include "schema/object.h"
#include "schema/pbio_message.h"

namespace shunt {

struct NegotiationStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using WorkerFlags =
    std::unordered_map<usl::string, usl::string, NegotiationStringHash, std::equal_to<>,
                       usl::allocator<std::pair<const usl::string, usl::string>>>;
using WorkerLayers = std::vector<usl::string, usl::allocator<usl::string>>;

// Who the worker is, as the runtime tells it in a successful response.
struct InitialConfiguration {
  std::int64_t worker_entity_id = 0;
  usl::string worker_id;
  WorkerLayers worker_layer;
  WorkerFlags worker_flags;

  friend bool operator==(const InitialConfiguration&, const InitialConfiguration&) = default;
};

struct NegotiationRequest {
  usl::string session_token;  // the login credential: never logged in clear
  ProtocolSettings requested_settings;
  ProtocolSupport support;

  friend bool operator==(const NegotiationRequest&, const NegotiationRequest&) = default;
};

struct NegotiationResponse {
  InitialConfiguration initial_configuration;
  ProtocolSettings determined_settings;
  ProtocolSupport support;

  friend bool operator==(const NegotiationResponse&, const NegotiationResponse&) = default;
};

template <class T>
using NegotiationResult = Result<T, ErrorCode>;
using NegotiationBytes = PbioByteVector;

// "<CODE NAME>: <message>", or the bare name when the message is empty: the
// text an error travels as to the peer.
usl::string NegotiationErrorText(const TransportError& error);

// Encodes the request. INVALID_ARGUMENT "missing session token", the
// settings' write errors, or "couldn't write negotiation request: ...".
NegotiationResult<NegotiationBytes> EncodeNegotiationRequest(const NegotiationRequest& request);

// Decodes a request. PAYLOAD "couldn't parse negotiation request: ...",
// "missing session token" (absent or empty) or the settings' read error.
// Unknown fields are ignored.
NegotiationResult<NegotiationRequest> DecodeNegotiationRequest(PbioByteSpan bytes);

// Encodes a response, or an error as the response's error text.
// INVALID_ARGUMENT "missing worker ID", the settings' write errors, or
// "couldn't write negotiation response: ...".
NegotiationResult<NegotiationBytes> EncodeNegotiationResponse(
    const NegotiationResult<NegotiationResponse>& response);

// Decodes a response; the first fault in this order is reported: PAYLOAD
// "couldn't parse negotiation response: ...", REMOTE_SHUTDOWN with the
// peer's error text (empty when it sent none), PAYLOAD "missing worker ID",
// the settings' read error.
NegotiationResult<NegotiationResponse> DecodeNegotiationResponse(PbioByteSpan bytes);

// The sub-message conversions of the configuration. Writing refuses an
// empty worker ID (INVALID_ARGUMENT "missing worker ID"), reading an absent
// or empty one (PAYLOAD); flag entries without a name or a value are
// skipped, the last entry of a name wins.
NegotiationStatus WriteInitialConfiguration(const InitialConfiguration& configuration,
                                            Schema_Object* target);
NegotiationStatus ReadInitialConfiguration(Schema_Object* source,
                                           InitialConfiguration& configuration);

// Build the messages into an empty root object exactly as the encoders do
// (they and the JSON renderings share them). Strings are referenced, not
// copied: the records must outlive the object.
NegotiationStatus BuildNegotiationRequest(const NegotiationRequest& request, Schema_Object* root);
NegotiationStatus BuildNegotiationResponse(const NegotiationResult<NegotiationResponse>& response,
                                           Schema_Object* root);
// The settings with their support fields, into a new sub-message of `field`.
NegotiationStatus BuildSettingsWithSupport(const ProtocolSettings& settings,
                                           const ProtocolSupport& support, Schema_Object* root,
                                           std::uint32_t field);

}  // namespace shunt
