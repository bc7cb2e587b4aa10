/*
 * Converts ProtocolSettings and ProtocolSupport records to and from fields of a caller's schema
 * object; the functions keep no state beyond two constants. The writers share helpers templated on
 * a WriteMode. kReplace clears each field before adding it, for a target that may already hold
 * that field. kAppend adds fields in ascending field order to a fresh object.
 * WriteSettingsWithSupport calls the settings and support writers alternately so that fields 1-10,
 * 11, 12-16 and 17-19 arrive in order. The readers fill only the optionals whose sub-messages are
 * present, and ReadProtocolSupport maps out-of-range versions to this build's own.
 */
#include "net/modular/connection/protocol_settings.h"

#include <algorithm>

#include "net/modular/connection/negotiation_fields.h"
#include "schema/fields.h"
#include "schema/scalar_types.h"

namespace shunt {
namespace {

namespace field = negotiation_field;

// This build's KCP version. LocalProtocolSupport reports it, and ReadProtocolSupport substitutes
// it for a peer value outside 0 to 2.
constexpr std::uint8_t kLocalKcpVersion = 2;
// This build's compression version. LocalProtocolSupport reports it, and ReadProtocolSupport
// substitutes it for a peer value other than 0 or 1.
constexpr std::uint32_t kLocalCompressionVersion = 1;

// ---------------------------------------------------------------------------
// Writing

void AddUint32(Schema_Object* object, std::uint32_t number, std::uint32_t value) {
  pbio::Add<pbio::Uint32Type>(object, number, value);
}
void AddInt32(Schema_Object* object, std::uint32_t number, std::int32_t value) {
  pbio::Add<pbio::Int32Type>(object, number, value);
}
void AddBool(Schema_Object* object, std::uint32_t number, bool value) {
  pbio::Add<pbio::BoolType>(object, number, value ? 1 : 0);
}

// A new sub-message in place of whatever the field held.
Schema_Object* ReplaceSubMessage(Schema_Object* parent, std::uint32_t number) {
  // Clearing first leaves the returned object as the field's only sub-message.
  pbio::ClearField(parent, number);
  return pbio::AddObject(parent, number);
}

// The number that goes on the wire: 1 to 4 as they are, anything else 0.
std::int32_t WireDiffFormat(DiffFormat format) {
  return static_cast<std::int32_t>(diff::ToDiffFormat(static_cast<std::int32_t>(format)));
}

// The multiplex level is not written here; the caller writes it once on the parent object, and
// readers copy it into both directions.
void WriteKcpDirection(Schema_Object* object, const KcpDirectionSettings& direction) {
  AddUint32(object, field::kUpdateIntervalMs, direction.update_interval_ms);
  AddUint32(object, field::kMinRtoMs, direction.min_rto_ms);
  AddBool(object, field::kFastRetransmission, direction.fast_retransmission);
  AddBool(object, field::kEarlyRetransmission, direction.early_retransmission);
  AddBool(object, field::kNonConcessionalFlowControl, direction.non_concessional_flow_control);
}

void WriteGeneral(Schema_Object* object, const GeneralSettings& general) {
  AddUint32(object, field::kShutdownTimeoutMs, general.shutdown_timeout_ms);
  AddUint32(object, field::kShutdownRetryIntervalMs, general.shutdown_retry_interval_ms);
}

void WriteHeartbeating(Schema_Object* object, const HeartbeatingSettings& heartbeating) {
  pbio::Add<pbio::Uint64Type>(object, field::kIntervalMs, heartbeating.interval_ms);
  pbio::Add<pbio::Uint64Type>(object, field::kTimeoutMs, heartbeating.timeout_ms);
}

void WriteErasureCodec(Schema_Object* object, const ErasureCodecSettings& erasure) {
  // The uint8 members are widened to 32-bit varints here. ReadErasureCodec narrows them back,
  // saturating at 255.
  AddUint32(object, field::kOriginalPackets, erasure.original_packets);
  AddUint32(object, field::kRecoveryPackets, erasure.recovery_packets);
  AddUint32(object, field::kWindowSize, erasure.window_size);
}

void WriteCompression(Schema_Object* object, const CompressionSettings& compression) {
  AddUint32(object, field::kMaxWindowSizeBytes, compression.max_window_size_bytes);
  AddInt32(object, field::kCompressionLevel, compression.compression_level);
}

void WriteDeltaEncoding(Schema_Object* object, const DeltaEncodingSettings& delta) {
  // Each map entry becomes its own sub-message holding a key and a value. The entries follow the
  // unordered_map's iteration order, not component id order, and the reader accepts any order.
  AddInt32(object, field::kDefaultSetting, WireDiffFormat(delta.default_setting));
  for (const auto& [component, format] : delta.component_settings) {
    Schema_Object* entry = pbio::AddObject(object, field::kComponentSettings);
    AddUint32(entry, field::kEntryKey, component);
    AddInt32(entry, field::kEntryValue, WireDiffFormat(format));
  }
}

// How a writer treats the fields it writes: kReplace clears each first (the
// target may hold them), kAppend appends to an object that holds none of
// them, in field order, which keeps the object's encoded size tracked as it
// grows instead of found by a pass when it is serialized.
enum WriteMode { kReplace, kAppend };

template <WriteMode kMode>
Schema_Object* SubMessage(Schema_Object* parent, std::uint32_t number) {
  // In kReplace the first return ends the call; only kAppend reaches the plain AddObject.
  if constexpr (kMode == kReplace) return ReplaceSubMessage(parent, number);
  return pbio::AddObject(parent, number);
}

template <WriteMode kMode>
void WriteUint32(Schema_Object* object, std::uint32_t number, std::uint32_t value) {
  if constexpr (kMode == kReplace) pbio::ClearField(object, number);
  AddUint32(object, number, value);
}

template <WriteMode kMode, class Member, class Write>
void WriteMember(Schema_Object* target, std::uint32_t number, const std::optional<Member>& member,
                 Write write) {
  // An absent member writes nothing. In kReplace this means a field the target already held keeps
  // its old contents.
  if (member) write(SubMessage<kMode>(target, number), *member);
}

NegotiationStatus CheckWritable(const ProtocolSettings& settings) {
  // The sum counts the protocols that are present. Zero protocols, or two such as KCP plus TCP,
  // gives a sum other than 1 and is rejected before anything is written.
  const int protocols = settings.shove_settings.has_value() + settings.kcp_settings.has_value() +
                        settings.tcp_settings.has_value();
  if (protocols != 1) {
    return NegotiationStatus::FromError(ErrorCode::INVALID_ARGUMENT,
                                        "exactly one protocol should be set");
  }
  // Only one multiplex level goes on the wire, and the reader copies it into both directions, so
  // unequal client and server levels could not survive a round trip.
  if (settings.kcp_settings &&
      settings.kcp_settings->client.multiplex_level != settings.kcp_settings->server.multiplex_level) {
    return NegotiationStatus::FromError(ErrorCode::INVALID_ARGUMENT,
                                        "mismatched KCP multiplex levels");
  }
  if (settings.tcp_settings &&
      settings.tcp_settings->client.multiplex_level != settings.tcp_settings->server.multiplex_level) {
    return NegotiationStatus::FromError(ErrorCode::INVALID_ARGUMENT,
                                        "mismatched TCP multiplex levels");
  }
  // An empty status is success.
  return {};
}

// The settings' fields below the support's first (11), in field order.
template <WriteMode kMode>
void WriteSettingsBelowSupport(const ProtocolSettings& settings, Schema_Object* target) {
  if (settings.shove_settings) {
    AddUint32(SubMessage<kMode>(target, field::kShoveSettings), field::kMultiplexLevel,
              settings.shove_settings->multiplex_level);
  }
  if (const auto& kcp = settings.kcp_settings) {
    Schema_Object* object = SubMessage<kMode>(target, field::kKcpSettings);
    // This is the client's level; CheckWritable has already made it equal to the server's.
    AddUint32(object, field::kMultiplexLevel, kcp->client.multiplex_level);
    // The direction sub-objects use a plain AddObject in both modes, because their parent object
    // was just created.
    WriteKcpDirection(pbio::AddObject(object, field::kClient), kcp->client);
    WriteKcpDirection(pbio::AddObject(object, field::kServer), kcp->server);
  }
  if (const auto& tcp = settings.tcp_settings) {
    Schema_Object* object = SubMessage<kMode>(target, field::kTcpSettings);
    // The TCP level is a uint8 member but is written as a 32-bit varint; ReadProtocolSettings
    // saturates it back to 255.
    AddUint32(object, field::kMultiplexLevel, tcp->client.multiplex_level);
    AddUint32(pbio::AddObject(object, field::kClient), field::kFlushDelayMs,
              tcp->client.flush_delay_ms);
    AddUint32(pbio::AddObject(object, field::kServer), field::kFlushDelayMs,
              tcp->server.flush_delay_ms);
  }
  WriteMember<kMode>(target, field::kGeneralUpstream, settings.general_upstream, WriteGeneral);
  WriteMember<kMode>(target, field::kGeneralDownstream, settings.general_downstream, WriteGeneral);
  WriteMember<kMode>(target, field::kHeartbeatingUpstream, settings.heartbeating_upstream,
                     WriteHeartbeating);
  WriteMember<kMode>(target, field::kHeartbeatingDownstream, settings.heartbeating_downstream,
                     WriteHeartbeating);
  WriteMember<kMode>(target, field::kErasureCodecUpstream, settings.erasure_codec_upstream,
                     WriteErasureCodec);
  WriteMember<kMode>(target, field::kErasureCodecDownstream, settings.erasure_codec_downstream,
                     WriteErasureCodec);
}

// The settings' fields between the support's diff formats (11) and its
// versions (17), in field order.
template <WriteMode kMode>
void WriteSettingsAboveSupport(const ProtocolSettings& settings, Schema_Object* target) {
  WriteMember<kMode>(target, field::kDeltaEncodingUpstream, settings.delta_encoding_upstream,
                     WriteDeltaEncoding);
  WriteMember<kMode>(target, field::kDeltaEncodingDownstream, settings.delta_encoding_downstream,
                     WriteDeltaEncoding);
  // Flow control is field 14 and lies between the delta encodings (12/13) and the compressions, so
  // in kAppend it must be written at this point.
  WriteMember<kMode>(target, field::kFlowControl, settings.flow_control,
                     [](Schema_Object* object, const FlowControlSettings& flow) {
                       AddUint32(object, field::kClientReceiveWindowSizeBytes,
                                 flow.client_receive_window_size_bytes);
                       AddUint32(object, field::kServerReceiveWindowSizeBytes,
                                 flow.server_receive_window_size_bytes);
                     });
  // Downstream compression is written before upstream because it has the lower field number (15
  // before 16), which keeps kAppend's writes in ascending order.
  WriteMember<kMode>(target, field::kCompressionDownstream, settings.compression_downstream,
                     WriteCompression);
  WriteMember<kMode>(target, field::kCompressionUpstream, settings.compression_upstream,
                     WriteCompression);
}

// The diff formats into an object without them. Two or more go on the wire
// packed, as the serializer packs a run of one field's scalars; here they go
// in as that packed payload (each mapped format is a one-byte varint), which
// appends one entry instead of a run the object cannot size as it grows. One
// format is a plain scalar.
void WriteDiffFormats(const ProtocolSupport& support, Schema_Object* fresh) {
  // An empty list writes nothing, so field 11 is simply absent.
  const std::size_t count = support.supported_diff_format.size();
  if (count == 1) {
    AddInt32(fresh, field::kSupportedDiffFormat, WireDiffFormat(support.supported_diff_format[0]));
  } else if (count > 1) {
    // One byte per format is enough because each mapped format is 0 to 4. For example, the local
    // support {NOT_DELTA_ENCODED, MYERS, PREFIX_OVERLAP, SUFFIX_ARRAY} becomes the four bytes 1,
    // 2, 3, 4 in a single field-11 entry. The buffer is taken from the object's own allocator.
    unsigned char* packed = pbio::AllocateBuffer(fresh, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      packed[i] = static_cast<unsigned char>(WireDiffFormat(support.supported_diff_format[i]));
    }
    pbio::AddBytes(fresh, field::kSupportedDiffFormat, packed, static_cast<std::uint32_t>(count));
  }
}

// The KCP version when 0 to 2, the compression version when 0 or 1, and
// always the maximum message size.
template <WriteMode kMode>
void WriteVersions(const ProtocolSupport& support, Schema_Object* target) {
  // supported_kcp_version is unsigned, so only the upper bound needs a test. A value of 3 or more
  // is left off the wire.
  if (support.supported_kcp_version <= 2) {
    WriteUint32<kMode>(target, field::kSupportedKcpVersion, support.supported_kcp_version);
  }
  // A compression version above 1 is left off the wire.
  if (support.supported_compression_version <= 1) {
    WriteUint32<kMode>(target, field::kSupportedCompressionVersion,
                       support.supported_compression_version);
  }
  // The maximum is written even when it equals kNoMaxMessageSize, so readers always find the
  // field.
  WriteUint32<kMode>(target, field::kMaxMessageSizeBytes, support.max_message_size_bytes);
}

// ---------------------------------------------------------------------------
// Reading

bool HasMessage(Schema_Object* object, std::uint32_t number) {
  return pbio::GetObjectCount(object, number) != 0;
}
bool HasVarint(Schema_Object* object, std::uint32_t number) {
  // Presence is counted as a 64-bit varint whatever the field's declared scalar type, so this test
  // works for both the uint32 and the int32 fields read here.
  return pbio::Count<pbio::Uint64Type>(object, number) != 0;
}
std::uint32_t GetUint32(Schema_Object* object, std::uint32_t number) {
  return pbio::Get<pbio::Uint32Type>(object, number);
}
std::uint8_t GetSaturatedUint8(Schema_Object* object, std::uint32_t number) {
  // A value of 300 reads as 255, for example, rather than wrapping to 44.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(GetUint32(object, number), 255));
}
bool GetBool(Schema_Object* object, std::uint32_t number) {
  return pbio::Get<pbio::BoolType>(object, number) != 0;
}

KcpDirectionSettings ReadKcpDirection(Schema_Object* object, std::uint32_t level) {
  KcpDirectionSettings direction;
  // The level comes from the parent object, because the direction sub-objects do not carry it.
  direction.multiplex_level = level;
  direction.update_interval_ms = GetUint32(object, field::kUpdateIntervalMs);
  direction.min_rto_ms = GetUint32(object, field::kMinRtoMs);
  direction.fast_retransmission = GetBool(object, field::kFastRetransmission);
  direction.early_retransmission = GetBool(object, field::kEarlyRetransmission);
  direction.non_concessional_flow_control = GetBool(object, field::kNonConcessionalFlowControl);
  return direction;
}

GeneralSettings ReadGeneral(Schema_Object* object) {
  return {GetUint32(object, field::kShutdownTimeoutMs),
          GetUint32(object, field::kShutdownRetryIntervalMs)};
}

HeartbeatingSettings ReadHeartbeating(Schema_Object* object) {
  return {pbio::Get<pbio::Uint64Type>(object, field::kIntervalMs),
          pbio::Get<pbio::Uint64Type>(object, field::kTimeoutMs)};
}

ErasureCodecSettings ReadErasureCodec(Schema_Object* object) {
  return {GetSaturatedUint8(object, field::kOriginalPackets),
          GetSaturatedUint8(object, field::kRecoveryPackets),
          GetSaturatedUint8(object, field::kWindowSize)};
}

CompressionSettings ReadCompression(Schema_Object* object) {
  // The braces follow the struct's member order, level then window, which is the reverse of the
  // write order in WriteCompression.
  return {pbio::Get<pbio::Int32Type>(object, field::kCompressionLevel),
          GetUint32(object, field::kMaxWindowSizeBytes)};
}

DeltaEncodingSettings ReadDeltaEncoding(Schema_Object* object) {
  DeltaEncodingSettings delta;
  ReadDeltaEncodingSettings(object, delta);
  return delta;
}

template <class Member, class Read>
void ReadMember(Schema_Object* source, std::uint32_t number, std::optional<Member>& member,
                Read read) {
  // When the field is absent, the member keeps whatever `out` already held.
  if (HasMessage(source, number)) member = read(pbio::GetObject(source, number));
}

}  // namespace

ProtocolSupport LocalProtocolSupport() {
  ProtocolSupport support;
  support.supported_diff_format = {DiffFormat::NOT_DELTA_ENCODED, DiffFormat::MYERS,
                                   DiffFormat::PREFIX_OVERLAP, DiffFormat::SUFFIX_ARRAY};
  support.supported_kcp_version = kLocalKcpVersion;
  support.supported_compression_version = kLocalCompressionVersion;
  support.max_message_size_bytes = ProtocolSupport::kNoMaxMessageSize;
  return support;
}

NegotiationStatus WriteProtocolSettings(const ProtocolSettings& settings, Schema_Object* target) {
  // Validation runs before any write, so on error the target is left as it was.
  if (NegotiationStatus status = CheckWritable(settings); !status) return status;
  WriteSettingsBelowSupport<kReplace>(settings, target);
  WriteSettingsAboveSupport<kReplace>(settings, target);
  return {};
}

NegotiationStatus WriteSettingsWithSupport(const ProtocolSettings& settings,
                                           const ProtocolSupport& support, Schema_Object* fresh) {
  if (NegotiationStatus status = CheckWritable(settings); !status) return status;
  // These four calls put fields 1-10, then 11, then 12-16, then 17-19 in ascending order, which
  // kAppend relies on; changing their order would break it.
  WriteSettingsBelowSupport<kAppend>(settings, fresh);
  WriteDiffFormats(support, fresh);
  WriteSettingsAboveSupport<kAppend>(settings, fresh);
  WriteVersions<kAppend>(support, fresh);
  return {};
}

NegotiationStatus ReadProtocolSettings(Schema_Object* source, ProtocolSettings& out) {
  const bool shove = HasMessage(source, field::kShoveSettings);
  const bool kcp = HasMessage(source, field::kKcpSettings);
  const bool tcp = HasMessage(source, field::kTcpSettings);
  // This check runs before any member is read, so on error `out` is unchanged.
  if (shove + kcp + tcp != 1) {
    return NegotiationStatus::FromError(ErrorCode::PAYLOAD, "exactly one protocol should be set");
  }
  ReadMember(source, field::kShoveSettings, out.shove_settings, [](Schema_Object* object) {
    // The shove level is read as a full uint32, while KCP keeps uint32 and TCP saturates to uint8,
    // each matching its member's type.
    return ShoveSettings{GetUint32(object, field::kMultiplexLevel)};
  });
  ReadMember(source, field::kKcpSettings, out.kcp_settings, [](Schema_Object* object) {
    const std::uint32_t level = GetUint32(object, field::kMultiplexLevel);
    // Both directions get the single wire level, which restores the equality CheckWritable
    // required on write.
    return KcpSettings{ReadKcpDirection(pbio::GetObject(object, field::kClient), level),
                       ReadKcpDirection(pbio::GetObject(object, field::kServer), level)};
  });
  ReadMember(source, field::kTcpSettings, out.tcp_settings, [](Schema_Object* object) {
    const std::uint8_t level = GetSaturatedUint8(object, field::kMultiplexLevel);
    return TcpSettings{
        {level, GetUint32(pbio::GetObject(object, field::kClient), field::kFlushDelayMs)},
        {level, GetUint32(pbio::GetObject(object, field::kServer), field::kFlushDelayMs)}};
  });
  ReadMember(source, field::kGeneralUpstream, out.general_upstream, ReadGeneral);
  ReadMember(source, field::kGeneralDownstream, out.general_downstream, ReadGeneral);
  // Reading does not depend on field order, so members are read here in a different order from the
  // one they are written in.
  ReadMember(source, field::kFlowControl, out.flow_control, [](Schema_Object* object) {
    return FlowControlSettings{GetUint32(object, field::kClientReceiveWindowSizeBytes),
                               GetUint32(object, field::kServerReceiveWindowSizeBytes)};
  });
  ReadMember(source, field::kHeartbeatingUpstream, out.heartbeating_upstream, ReadHeartbeating);
  ReadMember(source, field::kHeartbeatingDownstream, out.heartbeating_downstream,
             ReadHeartbeating);
  ReadMember(source, field::kErasureCodecUpstream, out.erasure_codec_upstream, ReadErasureCodec);
  ReadMember(source, field::kErasureCodecDownstream, out.erasure_codec_downstream,
             ReadErasureCodec);
  ReadMember(source, field::kCompressionUpstream, out.compression_upstream, ReadCompression);
  ReadMember(source, field::kCompressionDownstream, out.compression_downstream, ReadCompression);
  ReadMember(source, field::kDeltaEncodingUpstream, out.delta_encoding_upstream,
             ReadDeltaEncoding);
  ReadMember(source, field::kDeltaEncodingDownstream, out.delta_encoding_downstream,
             ReadDeltaEncoding);
  return {};
}

NegotiationStatus WriteProtocolSupport(const ProtocolSupport& support, Schema_Object* target) {
  // Each format is appended as a separate scalar rather than packed, and field 11 is not cleared
  // first, so these formats add to any the target already held.
  for (const DiffFormat format : support.supported_diff_format) {
    AddInt32(target, field::kSupportedDiffFormat, WireDiffFormat(format));
  }
  WriteVersions<kReplace>(support, target);
  return {};
}

NegotiationStatus ReadProtocolSupport(Schema_Object* source, ProtocolSupport& out) {
  const std::uint32_t formats = pbio::Count<pbio::Uint64Type>(source, field::kSupportedDiffFormat);
  for (std::uint32_t i = 0; i < formats; ++i) {
    // Each entry goes through diff::ToDiffFormat, so a number this build does not know becomes
    // UNKNOWN instead of being dropped.
    out.supported_diff_format.push_back(
        diff::ToDiffFormat(pbio::Index<pbio::Int32Type>(source, field::kSupportedDiffFormat, i)));
  }
  const std::int32_t kcp = pbio::Get<pbio::Int32Type>(source, field::kSupportedKcpVersion);
  // A peer version of 7 or -1 becomes kLocalKcpVersion (2), while 0, 1 or 2 is kept as sent.
  out.supported_kcp_version =
      kcp >= 0 && kcp <= 2 ? static_cast<std::uint8_t>(kcp) : kLocalKcpVersion;
  const std::int32_t compression =
      pbio::Get<pbio::Int32Type>(source, field::kSupportedCompressionVersion);
  // A peer compression version of 5 becomes kLocalCompressionVersion (1).
  out.supported_compression_version =
      compression == 0 || compression == 1 ? static_cast<std::uint32_t>(compression)
                                           : kLocalCompressionVersion;
  // When the field is absent, `out` keeps its current maximum, which is kNoMaxMessageSize in a new
  // record.
  if (HasVarint(source, field::kMaxMessageSizeBytes)) {
    out.max_message_size_bytes = GetUint32(source, field::kMaxMessageSizeBytes);
  }
  return {};
}

void ReadDeltaEncodingSettings(Schema_Object* source, DeltaEncodingSettings& out) {
  out.default_setting = diff::ToDiffFormat(pbio::Get<pbio::Int32Type>(source, field::kDefaultSetting));
  const std::uint32_t entries = pbio::GetObjectCount(source, field::kComponentSettings);
  for (std::uint32_t i = 0; i < entries; ++i) {
    Schema_Object* entry = pbio::IndexObject(source, field::kComponentSettings, i);
    // An entry with only a key or only a value is skipped rather than read with a zero filled in
    // for the missing half.
    if (!HasVarint(entry, field::kEntryKey) || !HasVarint(entry, field::kEntryValue)) continue;
    // The map is not cleared first, so existing entries in `out` are merged with the new ones. A
    // repeated component keeps its last value: entries {7: 1} then {7: 2} leave component 7 at
    // format 2.
    out.component_settings.insert_or_assign(
        GetUint32(entry, field::kEntryKey),
        diff::ToDiffFormat(pbio::Get<pbio::Int32Type>(entry, field::kEntryValue)));
  }
}

}  // namespace shunt
