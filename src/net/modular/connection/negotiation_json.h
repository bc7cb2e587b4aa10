#pragma once
// One-line JSON renderings of the negotiation messages and the protocol
// settings, for the connection layer's log lines.
//
// Each rendering builds the message exactly as its encoder does and renders
// what would travel: members under the field names in ascending key order,
// unknown field numbers through the schema-less dump, a present message
// without members as null, maps as objects (incomplete entries listed under
// "_malformed_entries"). The text is compact and ASCII-only, with invalid
// UTF-8 replaced. The session token, a login credential, shows only as
// "<redacted N bytes>". A record that cannot be encoded renders as its
// error, "<CODE NAME>: <message>".
//
// Pure functions: any thread, never an exception on content.

#include "foundation/allocator.h"
#include "net/modular/connection/negotiation_messages.h"
#include "net/modular/connection/protocol_settings.h"
#include "schema/pbio_message.h"

namespace shunt {

usl::string NegotiationRequestToJson(const NegotiationRequest& request);

// An error renders as the error response that would be sent.
usl::string NegotiationResponseToJson(const NegotiationResult<NegotiationResponse>& response);

// The settings alone: no support fields.
usl::string ProtocolSettingsToJson(const ProtocolSettings& settings);

// The same renderings of a message object as it stands, a received one
// included (unknown fields, incomplete map entries, invalid UTF-8). Reading
// may decode nested values in place: the caller owns the message's arena.
usl::string NegotiationRequestMessageToJson(PbioMessage message);
usl::string NegotiationResponseMessageToJson(PbioMessage message);
usl::string ProtocolSettingsMessageToJson(PbioMessage message);

}  // namespace shunt
