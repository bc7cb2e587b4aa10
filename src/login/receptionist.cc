/*
 * Builds the protocol capabilities a worker announces at login and checks the protocol settings a
 * login answer carries; both the receptionist and locator flows use it. FillProtocolCapabilities
 * reads the connection parameters, and SerializeProtocolCapabilities encodes the result into bytes
 * owned by a request. ParseProtocolSettings picks the settings version that matches the network
 * stack, parses its bridge details into the caller's message and checks ports and hosts.
 * ParseLoginSettings turns a failure into a logged INTERNAL_ERROR, and ReceptionistClient runs one
 * Login call over plain TCP.
 */
#include "login/receptionist.h"

#include <string>

#include "login/login_log.h"
#include "net/modular/connection/protocol_settings.h"
#include "schema/diff_format.h"

namespace login {

namespace {

constexpr const char* kLoginPath = "/solvenmark.platform.runtime.ReceptionistService/Login";

// Only the two modular types count; RakNet, TCP, KCP and unknown types take the legacy path.
bool IsModularStack(const Worker_ConnectionParameters& parameters) {
  const std::uint8_t type = parameters.network.connection_type;
  return type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP ||
         type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
}

void FillKcpCapabilities(const Worker_KcpParameters& kcp, proto::KcpLinkCapabilities out) {
  out.set_fast_retransmission(kcp.fast_retransmission != 0);
  out.set_early_retransmission(kcp.early_retransmission != 0);
  out.set_non_concessional_flow_control(kcp.non_concessional_flow_control != 0);
  out.set_multiplex_level(kcp.multiplex_level);
  out.set_update_interval_millis(kcp.update_interval_millis);
  out.set_min_rto_millis(kcp.min_rto_millis);
  out.set_send_window_size(kcp.send_window_size);
  out.set_receive_window_size(kcp.receive_window_size);
  // A disabled codec leaves no erasure codec field at all, while the heartbeat is always set.
  if (kcp.enable_erasure_codec != 0) {
    proto::ErasureCodecCapabilities codec = out.mutable_erasure_codec();
    codec.set_original_packets(kcp.erasure_codec.original_packets);
    codec.set_recovery_packets(kcp.erasure_codec.recovery_packets);
    codec.set_window_size(kcp.erasure_codec.window_size);
  }
  proto::HeartbeatCapabilities heartbeat = out.mutable_heartbeat();
  heartbeat.set_interval_millis(static_cast<std::int64_t>(kcp.heartbeat.interval_millis));
  heartbeat.set_timeout_millis(static_cast<std::int64_t>(kcp.heartbeat.timeout_millis));
  // Inverted: security_type 0 marks the link insecure (1), and any other value marks it secure
  // (0).
  out.set_insecure(kcp.security_type == 0 ? 1 : 0);
}

// "Receptionist response with invalid <which> port (<value>)" when the port,
// taken as unsigned, exceeds 65535.
Result<> CheckPort(std::int32_t port, const char* which) {
  // The cast makes negative ports fail too. For example, -1 becomes 4294967295, above 65535,
  // though the message still prints -1; 65535 itself passes.
  if (static_cast<std::uint32_t>(port) <= 65535) return {};
  usl::string message("Receptionist response with invalid ");
  message.append(which).append(" port (").append(std::to_string(port)).append(")");
  return ErrorT<result_detail::PlaceholderT>(std::string_view(message));
}

}  // namespace

void FillProtocolCapabilities(const Worker_ConnectionParameters& parameters,
                              proto::ProtocolCapabilities capabilities) {
  // The modular stack announces only an empty modular message, with no link and no diff formats.
  if (IsModularStack(parameters)) {
    capabilities.mutable_modular();
    return;
  }
  const Worker_NetworkParameters& network = parameters.network;
  proto::LegacyProtocolCapabilities legacy = capabilities.mutable_legacy();
  proto::LegacyLinkCapabilities link = legacy.mutable_link();
  switch (network.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_RAKNET: {
      proto::RakNetLinkCapabilities raknet = link.mutable_raknet();
      raknet.set_link_timeout_millis(network.raknet.link_timeout_millis);
      raknet.set_connection_timeout_millis(
          static_cast<std::int64_t>(network.connection_timeout_millis));
      break;
    }
    case WORKER_NETWORK_CONNECTION_TYPE_TCP:
      link.mutable_tcp().set_multiplex_level(network.tcp.multiplex_level);
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_KCP:
      FillKcpCapabilities(network.kcp, link.mutable_kcp());
      break;
    default:
      break;  // no link of ours: the link capabilities stay empty
  }
  // Diff formats are announced for every legacy link type, each converted from the local list to
  // the wire numbering.
  legacy.set_diff_formats_supported(true);
  for (const DiffFormat format : shunt::LocalProtocolSupport().supported_diff_format) {
    legacy.add_diff_formats(static_cast<std::uint32_t>(
        diff::ToDiffFormat(static_cast<std::int32_t>(format))));
  }
}

Result<> ParseProtocolSettings(const Worker_ConnectionParameters& parameters, PbioByteSpan bytes,
                               proto::BridgeConnectionDetails details) {
  using Failure = ErrorT<result_detail::PlaceholderT>;
  // The settings message is destroyed on return, which is why the bridge bytes are copied below.
  auto owned = CreateOwnedPbioMessage<proto::LoginProtocolSettings>();
  proto::LoginProtocolSettings settings = owned.Root();
  if (Result<> parsed = PbioParseMessage(settings, bytes); !parsed) {
    return parsed.ErrorWithContext("protocol settings could not be parsed");
  }
  const bool modular = IsModularStack(parameters);
  proto::ProtocolSettingsV1 chosen;
  // v1 is checked first, so when both versions are present a legacy stack uses v1 and a modular
  // stack fails. A legacy stack with v1 or a modular stack with v2 proceeds; the other pairings
  // fail, as does an answer with neither.
  if (settings.has_v1()) {
    if (modular) {
      return Failure(
          "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack is "
          "disabled.");
    }
    chosen = settings.v1().second;
  } else if (!settings.has_v2()) {
    return Failure("Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2");
  } else if (!modular) {
    return Failure("Expected ProtocolSettingsV1 in Receptionist response for the legacy network stack.");
  } else {
    chosen = settings.v2<proto::ProtocolSettingsV1>().second;
  }
  if (!chosen.has_bridge_connection_details()) {
    return Failure("Receptionist response with no BridgeConnectionDetails");
  }
  // The last occurrence's bytes, not yet read as an object.
  const PbioByteSpan raw = PbioGetField<1, PbioKindBytes>(chosen);
  // Clearing first keeps no field from an earlier fill of details in this result.
  PbioClearMessage(details);
  // The bytes are copied into details' own arena, so details does not point into the settings
  // message.
  if (Result<> parsed = PbioParseMessage(details, PbioCopyBytesToArenaChecked(details, raw));
      !parsed) {
    return parsed.ErrorWithContext("bridge details could not be parsed");
  }
  // The internal port is checked before the external one, and the first failure is returned. For
  // example, an internal port of 70000 gives "Receptionist response with invalid internal port
  // (70000)".
  if (Result<> port = CheckPort(details.internal_port(), "internal"); !port) return port;
  if (Result<> port = CheckPort(details.external_port(), "external"); !port) return port;
  if (details.external_host().empty()) {
    return Failure("Receptionist response with empty external host");
  }
  if (details.internal_host().empty()) {
    return Failure("Receptionist response with empty internal host");
  }
  return {};
}

PbioByteSpan SerializeProtocolCapabilities(const Worker_ConnectionParameters& parameters,
                                           PbioMessage owner) {
  // The temporary message is serialized and its bytes copied into owner's arena, so the returned
  // span outlives the message and the encoded vector.
  auto capabilities = CreateOwnedPbioMessage<proto::ProtocolCapabilities>();
  FillProtocolCapabilities(parameters, capabilities.Root());
  Result<PbioByteVector> encoded = PbioSerializeMessage(capabilities.Root());
  const PbioByteVector& bytes = encoded.Value();  // a few bytes: cannot fail
  return PbioCopyBytesToArena(owner, {bytes.data(), bytes.size()});
}

LoginResult<> ParseLoginSettings(const Worker_ConnectionParameters& parameters,
                                 PbioByteSpan settings, proto::BridgeConnectionDetails details,
                                 const std::shared_ptr<logging::Logger>& logger) {
  // Every parse or check failure becomes INTERNAL_ERROR with the message text, logged once here.
  if (Result<> parsed = ParseProtocolSettings(parameters, settings, details); !parsed) {
    return LogLoginError(LoginError(WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
                                    std::move(parsed).Error().message),
                         logger);
  }
  return {};
}

LoginResult<ReceptionistClient> ReceptionistClient::Connect(const usl::string& host,
                                                            std::uint16_t port,
                                                            const Deadline& deadline,
                                                            std::shared_ptr<logging::Logger> logger) {
  usl::string progress("connecting to ReceptionistService at ");
  progress.append(host).append(":").append(std::to_string(port));
  LogLoginNetStatus(progress, logger);
  // Always plain TCP, unlike the locator. The transport gets the deadline's remaining milliseconds
  // at connect time.
  ngrpc::GrpcResult<std::shared_ptr<ReceptionistChannel>> channel = ReceptionistChannel::Create(
      host, port, ngrpc::MakeTcpTransport(deadline.RemainingMs()));
  if (!channel) {
    return LogLoginError(ngrpc::GrpcErrorMessage(channel.Error()), logger);
  }
  return ReceptionistClient(std::move(logger), std::move(channel.Value()));
}

LoginResult<> ReceptionistClient::Login(const usl::string& worker_id,
                                        const Worker_ConnectionParameters& parameters,
                                        const Deadline& deadline,
                                        proto::BridgeConnectionDetails details) {
  // No metadata is passed, so the receptionist login carries no authorization header.
  ngrpc::TypedCall call = channel_->StartCall(kLoginPath, deadline);

  auto request = CreateOwnedPbioMessage<proto::ReceptionistLoginRequest>();
  const char* worker_type = parameters.worker_type != nullptr ? parameters.worker_type : "";
  request.Root().set_worker_type(worker_type);
  request.Root().set_worker_id(worker_id);
  // The capabilities bytes are owned by the request, so they stay valid through the unary call.
  request.Root().set_protocol_capabilities(
      SerializeProtocolCapabilities(parameters, request.Root()));

  LogLoginNetStatus("calling ReceptionistService::Login", logger_);
  // text is reused for both dumps, and each json buffer lives only for its own append.
  usl::string text("parameters: ");
  {
    usl::string json;
    text.append(ReceptionistLoginRequestToJsonString(request.Root(), json));
  }
  LogLoginTraffic(kReceptionistRequestBits, text, logger_);

  auto response = CreateOwnedPbioMessage<proto::ReceptionistLoginResponse>();
  const ngrpc::Status status = call.Unary(request.Root(), response.Root());
  if (status.code != 0) return LogLoginError(ngrpc::GrpcErrorMessage(status), logger_);

  LogLoginNetStatus("parsing protocol settings", logger_);
  // ParseLoginSettings logs its own failure, so the error is returned without logging again.
  if (LoginResult<> parsed =
          ParseLoginSettings(parameters, response.Root().protocol_settings(), details, logger_);
      !parsed) {
    return parsed;
  }
  LogLoginNetStatus("successfully completed Receptionist flow", logger_);
  text.assign("protocol settings: ");
  {
    usl::string json;
    text.append(BridgeConnectionDetailsToJsonString(details, json));
  }
  LogLoginTraffic(kReceptionistResponseBits, text, logger_);
  return {};
}

}  // namespace login
