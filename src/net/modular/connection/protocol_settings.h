#pragma once
// The protocol settings that the two peers of a modular connection agree on
// during negotiation, the capabilities that travel beside them, and their
// wire form: one `ProtocolSettings` message (a schema object) holding both.
//
// The records are plain values (copyable, comparable) owned by whoever holds
// them; nothing here is shared between threads. The codec functions are free
// functions without state that read and write a caller's schema object (one
// thread per arena, as for every schema object).
//
// Message `ProtocolSettings`, by field: 1 shove_settings, 2 kcp_settings,
// 3 tcp_settings (exactly one of the three), 5/6 general up/downstream,
// 7/8 heartbeating up/downstream, 9/10 erasure codec up/downstream,
// 11 supported_diff_format (repeated), 12/13 delta encoding up/downstream,
// 14 flow_control, 15 compression_downstream, 16 compression_upstream (note
// the order), 17 supported_kcp_version, 18 supported_compression_version,
// 19 max_message_size_bytes. Fields 11 and 17-19 are the `ProtocolSupport`
// part. Numbers are written with the schema object's 32-bit add, so a
// negative int32 takes five bytes; heartbeat values are 64-bit.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "net/core/error_codes.h"
#include "schema/diff_format.h"
#include "schema/object.h"

namespace shunt {

using NegotiationStatus = Result<result_detail::PlaceholderT, ErrorCode>;

// The diff format of each component id.
using ComponentDiffFormats =
    std::unordered_map<std::uint32_t, DiffFormat, std::hash<std::uint32_t>,
                       std::equal_to<std::uint32_t>,
                       usl::allocator<std::pair<const std::uint32_t, DiffFormat>>>;
using DiffFormatList = std::vector<DiffFormat, usl::allocator<DiffFormat>>;

// The diff formats of one direction: a default and per-component choices.
// The delta-compression cache takes a copy of the negotiated record as its
// format table.
struct DeltaEncodingSettings {
  DiffFormat default_setting = DiffFormat::NOT_DELTA_ENCODED;
  ComponentDiffFormats component_settings;

  friend bool operator==(const DeltaEncodingSettings&, const DeltaEncodingSettings&) = default;
};

// What a peer can decode and speak.
struct ProtocolSupport {
  static constexpr std::uint32_t kNoMaxMessageSize = 0xFFFFFFFF;

  DiffFormatList supported_diff_format;  // in wire order
  std::uint8_t supported_kcp_version = 0;
  std::uint32_t supported_compression_version = 0;
  std::uint32_t max_message_size_bytes = kNoMaxMessageSize;  // the maximum: none given

  friend bool operator==(const ProtocolSupport&, const ProtocolSupport&) = default;
};

struct ShoveSettings {
  std::uint32_t multiplex_level = 0;
  friend bool operator==(const ShoveSettings&, const ShoveSettings&) = default;
};

struct KcpDirectionSettings {
  bool fast_retransmission = false;
  bool early_retransmission = false;
  bool non_concessional_flow_control = false;
  std::uint32_t multiplex_level = 0;  // the same in both directions
  std::uint32_t update_interval_ms = 0;
  std::uint32_t min_rto_ms = 0;
  friend bool operator==(const KcpDirectionSettings&, const KcpDirectionSettings&) = default;
};

struct KcpSettings {
  KcpDirectionSettings client;
  KcpDirectionSettings server;
  friend bool operator==(const KcpSettings&, const KcpSettings&) = default;
};

struct TcpDirectionSettings {
  std::uint8_t multiplex_level = 0;  // the same in both directions
  std::uint32_t flush_delay_ms = 0;
  friend bool operator==(const TcpDirectionSettings&, const TcpDirectionSettings&) = default;
};

struct TcpSettings {
  TcpDirectionSettings client;
  TcpDirectionSettings server;
  friend bool operator==(const TcpSettings&, const TcpSettings&) = default;
};

struct FlowControlSettings {
  std::uint32_t client_receive_window_size_bytes = 0;
  std::uint32_t server_receive_window_size_bytes = 0;
  friend bool operator==(const FlowControlSettings&, const FlowControlSettings&) = default;
};

struct GeneralSettings {
  std::uint32_t shutdown_timeout_ms = 0;
  std::uint32_t shutdown_retry_interval_ms = 0;
  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
};

struct HeartbeatingSettings {
  std::uint64_t interval_ms = 0;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const HeartbeatingSettings&, const HeartbeatingSettings&) = default;
};

struct ErasureCodecSettings {
  std::uint8_t original_packets = 0;
  std::uint8_t recovery_packets = 0;
  std::uint8_t window_size = 0;
  friend bool operator==(const ErasureCodecSettings&, const ErasureCodecSettings&) = default;
};

struct CompressionSettings {
  std::int32_t compression_level = 0;
  std::uint32_t max_window_size_bytes = 0;
  friend bool operator==(const CompressionSettings&, const CompressionSettings&) = default;
};

// The negotiated settings; every member absent in a new record. Exactly one
// of the three protocols is present in settings that can be written.
struct ProtocolSettings {
  std::optional<ShoveSettings> shove_settings;
  std::optional<KcpSettings> kcp_settings;
  std::optional<TcpSettings> tcp_settings;
  std::optional<FlowControlSettings> flow_control;
  std::optional<GeneralSettings> general_upstream;
  std::optional<GeneralSettings> general_downstream;
  std::optional<HeartbeatingSettings> heartbeating_upstream;
  std::optional<HeartbeatingSettings> heartbeating_downstream;
  std::optional<ErasureCodecSettings> erasure_codec_upstream;
  std::optional<ErasureCodecSettings> erasure_codec_downstream;
  std::optional<CompressionSettings> compression_upstream;
  std::optional<CompressionSettings> compression_downstream;
  std::optional<DeltaEncodingSettings> delta_encoding_upstream;
  std::optional<DeltaEncodingSettings> delta_encoding_downstream;

  friend bool operator==(const ProtocolSettings&, const ProtocolSettings&) = default;
};

// The capabilities of this build: diff formats 1, 2, 3, 4; KCP version 2;
// compression version 1; no maximum message size.
ProtocolSupport LocalProtocolSupport();

// Writes every present member into `target`, each sub-message field cleared
// first. INVALID_ARGUMENT "exactly one protocol should be set", "mismatched
// KCP multiplex levels" or "mismatched TCP multiplex levels", found before
// anything is written.
NegotiationStatus WriteProtocolSettings(const ProtocolSettings& settings, Schema_Object* target);

// What WriteProtocolSettings and then WriteProtocolSupport write, into an
// object that holds none of their fields (a new one), each field appended in
// field order; the same bytes on the wire. The same errors as
// WriteProtocolSettings, found before anything is written.
NegotiationStatus WriteSettingsWithSupport(const ProtocolSettings& settings,
                                           const ProtocolSupport& support, Schema_Object* fresh);

// Reads the members whose fields are present into `out`; the others keep
// what `out` held. Missing scalars read as 0, out-of-range ones saturate.
// PAYLOAD "exactly one protocol should be set", with `out` untouched.
NegotiationStatus ReadProtocolSettings(Schema_Object* source, ProtocolSettings& out);

// Appends the diff formats (mapped) to field 11; writes the KCP version when
// 0 to 2, the compression version when 0 or 1, and always the maximum
// message size. Never fails.
NegotiationStatus WriteProtocolSupport(const ProtocolSupport& support, Schema_Object* target);

// Appends every diff format (unknown numbers as UNKNOWN); reads both
// versions (0 when absent, unknown ones become this build's), and the
// maximum message size when present. Never fails.
NegotiationStatus ReadProtocolSupport(Schema_Object* source, ProtocolSupport& out);

// The default (UNKNOWN when absent) and every complete component entry of a
// `DeltaEncodingSettings` message, the last of a component winning;
// incomplete entries are skipped.
void ReadDeltaEncodingSettings(Schema_Object* source, DeltaEncodingSettings& out);

}  // namespace shunt
