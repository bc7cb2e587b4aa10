/*
 * Holds the field numbers for the negotiation messages and their nested settings, grouped by the
 * message that owns them. Numbers are scoped per message, so the same small values recur from
 * group to group. negotiation_messages.cc writes and reads the wire form with these constants.
 * negotiation_json.cc pairs each one with a JSON key and a kind in its layout tables. Changing a
 * number here therefore changes both the bytes on the wire and the rendered logs.
 */
#pragma once
// The field numbers of the negotiation messages, shared by their codecs and
// their JSON layouts.

#include <cstdint>

namespace shunt::negotiation_field {

// NegotiationRequest
inline constexpr std::uint32_t kSessionToken = 1;
// Both request fields sit at the root of the request object. The settings at 2 are a nested object
// that also carries the support fields.
inline constexpr std::uint32_t kRequestedSettings = 2;
// NegotiationResponse
inline constexpr std::uint32_t kInitialConfiguration = 1;
inline constexpr std::uint32_t kDeterminedSettings = 2;
// The decoder checks this field before the other two. When it is present, the response becomes a
// REMOTE_SHUTDOWN error, and fields 1 and 2 are never read.
inline constexpr std::uint32_t kError = 3;
// NegotiationError
inline constexpr std::uint32_t kErrorMessage = 1;
// InitialConfiguration
inline constexpr std::uint32_t kWorkerId = 1;
inline constexpr std::uint32_t kWorkerLayer = 2;
inline constexpr std::uint32_t kWorkerFlags = 3;
inline constexpr std::uint32_t kWorkerEntityId = 4;
// Map entries (WorkerFlagEntry, ComponentSettingEntry)
inline constexpr std::uint32_t kEntryKey = 1;
// Each worker flag travels as its own sub-object, with the name at 1 and the value at 2. The
// reader skips any entry that lacks either one.
inline constexpr std::uint32_t kEntryValue = 2;

// ProtocolSettings
inline constexpr std::uint32_t kShoveSettings = 1;
inline constexpr std::uint32_t kKcpSettings = 2;
inline constexpr std::uint32_t kTcpSettings = 3;
// No constant in this group uses 4. A field 4 received inside ProtocolSettings therefore has no
// entry in the JSON layout.
inline constexpr std::uint32_t kGeneralUpstream = 5;
inline constexpr std::uint32_t kGeneralDownstream = 6;
inline constexpr std::uint32_t kHeartbeatingUpstream = 7;
inline constexpr std::uint32_t kHeartbeatingDownstream = 8;
inline constexpr std::uint32_t kErasureCodecUpstream = 9;
inline constexpr std::uint32_t kErasureCodecDownstream = 10;
inline constexpr std::uint32_t kSupportedDiffFormat = 11;
inline constexpr std::uint32_t kDeltaEncodingUpstream = 12;
inline constexpr std::uint32_t kDeltaEncodingDownstream = 13;
inline constexpr std::uint32_t kFlowControl = 14;
inline constexpr std::uint32_t kCompressionDownstream = 15;
inline constexpr std::uint32_t kCompressionUpstream = 16;
inline constexpr std::uint32_t kSupportedKcpVersion = 17;
inline constexpr std::uint32_t kSupportedCompressionVersion = 18;
inline constexpr std::uint32_t kMaxMessageSizeBytes = 19;

// ShoveSettings, KcpSettings, TcpSettings
inline constexpr std::uint32_t kMultiplexLevel = 1;
// kClient and kServer hold the per-direction sub-messages: KcpDirectionSettings under KcpSettings
// and TcpDirectionSettings under TcpSettings. ShoveSettings uses only kMultiplexLevel.
inline constexpr std::uint32_t kClient = 2;
inline constexpr std::uint32_t kServer = 3;
// KcpDirectionSettings
inline constexpr std::uint32_t kUpdateIntervalMs = 1;
inline constexpr std::uint32_t kMinRtoMs = 2;
// Numbers 3 and 4 are not assigned in KcpDirectionSettings, so the boolean fields start at 5.
inline constexpr std::uint32_t kFastRetransmission = 5;
inline constexpr std::uint32_t kEarlyRetransmission = 6;
inline constexpr std::uint32_t kNonConcessionalFlowControl = 7;
// TcpDirectionSettings
inline constexpr std::uint32_t kFlushDelayMs = 1;
// GeneralSettings
inline constexpr std::uint32_t kShutdownTimeoutMs = 1;
inline constexpr std::uint32_t kShutdownRetryIntervalMs = 2;
// HeartbeatingSettings
inline constexpr std::uint32_t kIntervalMs = 1;
inline constexpr std::uint32_t kTimeoutMs = 2;
// ErasureCodecSettings
inline constexpr std::uint32_t kOriginalPackets = 1;
inline constexpr std::uint32_t kRecoveryPackets = 2;
inline constexpr std::uint32_t kWindowSize = 3;
// FlowControlSettings
inline constexpr std::uint32_t kClientReceiveWindowSizeBytes = 1;
inline constexpr std::uint32_t kServerReceiveWindowSizeBytes = 2;
// CompressionSettings
inline constexpr std::uint32_t kMaxWindowSizeBytes = 1;
inline constexpr std::uint32_t kCompressionLevel = 2;
// DeltaEncodingSettings
inline constexpr std::uint32_t kDefaultSetting = 1;
// The JSON layout renders this field as a map whose entry values are int32.
inline constexpr std::uint32_t kComponentSettings = 2;

}  // namespace shunt::negotiation_field
