/*
 * Implements the locator client. Each public operation takes the mutex, builds its request and
 * hands it to Call. Call opens the shared channel on first use, adds the bearer header when asked,
 * logs the request and runs one unary call. Deployment login and player login then pass the
 * answer's settings bytes to CompleteLocatorLogin, which parses them into the caller's details;
 * player login first turns a refusal into an error. The bearer token comes from the constructor,
 * or from a Steam exchange whose result is kept in login_token_ for later calls.
 */
#include "login/locator.h"

#include <string>
#include <utility>

#include "login/login_log.h"
#include "login/service_transport.h"
#include "protocol/json.h"

namespace login {

namespace {

// Full gRPC method paths that StartCall sends. This first one goes to the authentication service,
// and only ExchangeSteamToken uses it.
constexpr const char* kExchangeSteamTokenPath =
    "/solvenmark.platform.locator.AuthService/ExchangeSteamToken";
constexpr const char* kListDeploymentsPath =
    "/solvenmark.platform.locator.LocateService/ListDeploymentsForProject";
constexpr const char* kQueueForDeploymentPath =
    "/solvenmark.platform.locator.LocateService/QueueForDeployment";
constexpr const char* kLoginToDeploymentPath =
    "/solvenmark.platform.locator.LocateService/LoginToDeployment";
// The player login path, the only locator call made without an authorization header.
constexpr const char* kLoginV2Path = "/solvenmark.platform.locator.LocateServiceV2/Login";

constexpr std::uint16_t kDefaultPort = 443;

// Null reads as empty, so a missing credential field stores an empty string instead of failing.
usl::string Copy(const char* text) { return usl::string(text != nullptr ? text : ""); }

// The span points into the string's own storage; nothing is copied here.
PbioByteSpan Bytes(const usl::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// "<prefix><the message's compact JSON rendering>" at Debug.
template <class Message>
void LogDump(logging::Categories bits, std::string_view prefix, const Message& message,
             const std::shared_ptr<logging::Logger>& logger) {
  // Converting to PbioJson lets one writer render any message type; json is scratch space for the
  // writer.
  const PbioJson value = message;
  usl::string json;
  usl::string text(prefix);
  text.append(PbioWriteJsonText(value, json));
  LogLoginDebug(bits, text, logger);
}

// The connection status of a refusal code of the player login.
std::int32_t RefusalStatus(std::int32_t code) {
  // Only codes 1 to 4 have their own refusal statuses. Any other code, such as 0 or 7, becomes
  // INTERNAL_ERROR, so an unknown refusal still fails.
  switch (code) {
    case 1: return WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_1;
    case 2: return WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_2;
    case 3: return WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_3;
    case 4: return WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_4;
    default: return WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
  }
}

}  // namespace

LoginResult<> CompleteLocatorLogin(const Worker_ConnectionParameters& parameters,
                                   PbioByteSpan settings, proto::BridgeConnectionDetails details,
                                   const std::shared_ptr<logging::Logger>& logger) {
  LogLoginInfo("parsing protocol settings", logger);
  // ParseLoginSettings has already logged a failure, so it is returned without logging again.
  if (LoginResult<> parsed = ParseLoginSettings(parameters, settings, details, logger); !parsed) {
    return parsed;
  }
  LogLoginInfo("successfully completed Locator flow", logger);
  LogDump(kLocatorResponseBits, "protocol settings: ", details, logger);
  return {};
}

LoginResult<> CompletePlayerLogin(const Worker_ConnectionParameters& parameters,
                                  proto::LocateServiceV2LoginResponse response,
                                  proto::BridgeConnectionDetails details,
                                  const std::shared_ptr<logging::Logger>& logger) {
  // login_status yields whether the locator refused and the status it sent. For example, code 2
  // with message "queue full" becomes the text "code 2: queue full" under the second refusal
  // status.
  if (const auto [refused, status] = response.login_status(); refused) {
    usl::string message("code ");
    message.append(std::to_string(status.code())).append(": ").append(status.message());
    return LogLoginError(LoginError(RefusalStatus(status.code()), std::move(message)), logger);
  }
  // Without a refusal, the answer's settings go through the same path as a deployment login.
  return CompleteLocatorLogin(parameters, response.protocol_settings(), details, logger);
}

// Only the struct matching credentials_type is read; the other two are ignored.
LocatorCommunicator::LocatorCommunicator(const char* host, std::uint16_t port,
                                         const char* project_name, bool insecure,
                                         std::uint8_t credentials_type,
                                         const Worker_LoginTokenCredentials& login_token,
                                         const Worker_SteamCredentials& steam,
                                         const Worker_PlayerIdentityCredentials& player_identity,
                                         std::shared_ptr<logging::Logger> logger)
    : logger_(std::move(logger)),
      host_(Copy(host)),
      port_(port != 0 ? port : kDefaultPort),
      project_name_(Copy(project_name)),
      insecure_(insecure) {
  // Steam credentials set exchange_steam_token_ instead of a token, so the token is fetched by the
  // first authorized call. Player identity texts are read only by LoginV2.
  switch (credentials_type) {
    case WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS:
      login_token_ = Copy(login_token.token);
      break;
    case WORKER_LOCATOR_STEAM_CREDENTIALS:
      steam_ticket_ = Copy(steam.ticket);
      deployment_tag_ = Copy(steam.deployment_tag);
      exchange_steam_token_ = true;
      break;
    case WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS:
      player_identity_token_ = Copy(player_identity.player_identity_token);
      player_login_token_ = Copy(player_identity.login_token);
      break;
    default:
      break;  // no credentials
  }
}

LoginResult<> LocatorCommunicator::ConnectLocateService(
    const Deadline& deadline, const std::shared_ptr<logging::Logger>& logger) {
  // An open channel is reused for every later deadline. Its transport was built from the remaining
  // time of the first connecting operation.
  if (channel_) return {};
  usl::string progress("connecting to LocateService at ");
  progress.append(host_).append(":").append(std::to_string(port_));
  LogLoginInfo(progress, logger);
  ngrpc::GrpcResult<std::shared_ptr<LocatorChannel>> channel = LocatorChannel::Create(
      host_, port_, MakeServiceTransport(insecure_, deadline.RemainingMs()));
  if (!channel) {
    return LogLoginError(ngrpc::GrpcErrorMessage(channel.Error()), logger);
  }
  // Stored only on success, so a failed connect is retried by the next operation.
  channel_ = std::move(channel.Value());
  return {};
}

LoginResult<usl::string> LocatorCommunicator::ExchangeSteamToken(
    const Deadline& deadline, const std::shared_ptr<logging::Logger>& logger) {
  // Uses channel_ without connecting, since it is reached only through GetCallOptions inside Call,
  // after a successful connect. No metadata is passed, so this call carries no authorization
  // header.
  ngrpc::TypedCall call = channel_->StartCall(kExchangeSteamTokenPath, deadline);
  auto request = CreateOwnedPbioMessage<proto::ExchangeSteamTokenRequest>();
  request.Root().mutable_project_id().set_name(project_name_);
  request.Root().set_steam_ticket(Bytes(steam_ticket_));
  request.Root().set_deployment_tag(deployment_tag_);
  auto response = CreateOwnedPbioMessage<proto::ExchangeSteamTokenResponse>();
  const ngrpc::Status status = call.Unary(request.Root(), response.Root());
  // After a failure login_token_ stays empty, so the next authorized operation tries the exchange
  // again.
  if (status.code != 0) return LogLoginError(ngrpc::GrpcErrorMessage(status), logger);
  const PbioByteSpan token = response.Root().login_token();
  // The token bytes are copied because the response message is destroyed on return.
  return usl::string(reinterpret_cast<const char*>(token.data()), token.size());
}

LoginResult<ngrpc::Metadata> LocatorCommunicator::GetCallOptions(
    const Deadline& deadline, const std::shared_ptr<logging::Logger>& logger) {
  // The exchange runs only while no token is known. Its result is stored, so later calls reuse it.
  if (login_token_.empty() && exchange_steam_token_) {
    LoginResult<usl::string> token = ExchangeSteamToken(deadline, logger);
    if (!token) return std::move(token).Error();
    login_token_ = std::move(token.Value());
  }
  // Reached when the caller's token was null or empty, with player-identity or no credentials, or
  // when the exchange returned an empty token.
  if (login_token_.empty()) {
    return LoginError(WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                      "no locator credentials provided.");
  }
  ngrpc::Metadata metadata;
  // For a token abc the header is "authorization: bearer abc".
  metadata.emplace("authorization", usl::string("bearer ").append(login_token_));
  return metadata;
}

// The order matters. The channel must exist before the Steam exchange can run, and the header must
// be ready before StartCall takes the metadata. Failures of either step are logged here once more.
template <class Request>
LoginResult<> LocatorCommunicator::Call(const char* path, const char* calling_line,
                                        bool authorized, Request request, PbioMessage response,
                                        const Deadline& deadline,
                                        const std::shared_ptr<logging::Logger>& logger) {
  if (LoginResult<> connected = ConnectLocateService(deadline, logger); !connected) {
    return LogLoginError(std::move(connected).Error(), logger);
  }
  ngrpc::Metadata metadata;
  if (authorized) {
    LoginResult<ngrpc::Metadata> header = GetCallOptions(deadline, logger);
    if (!header) return LogLoginError(std::move(header).Error(), logger);
    metadata = std::move(header.Value());
  }
  ngrpc::TypedCall call = channel_->StartCall(path, deadline, std::move(metadata));
  LogLoginInfo(calling_line, logger);
  LogDump(kLocatorRequestBits, "parameters: ", request, logger);
  const ngrpc::Status status = call.Unary(request, response);
  if (status.code != 0) return LogLoginError(ngrpc::GrpcErrorMessage(status), logger);
  return {};
}

void LocatorCommunicator::FillDeploymentId(const usl::string& deployment_name,
                                           proto::DeploymentId id) const {
  id.mutable_project_id().set_name(project_name_);
  id.set_name(deployment_name);
}

LoginResult<> LocatorCommunicator::ListDeploymentsForProject(
    const Deadline& deadline, proto::ListDeploymentsForProjectResponse response) {
  // The lock covers the whole network call, including any connect and Steam exchange.
  std::lock_guard<std::mutex> lock(mutex_);
  auto request = CreateOwnedPbioMessage<proto::ListDeploymentsForProjectRequest>();
  request.Root().mutable_project_id().set_name(project_name_);
  // Logs to logger_, while the other operations log to the caller's logger.
  if (LoginResult<> called =
          Call(kListDeploymentsPath, "calling LocateService::ListDeploymentsForProject", true,
               request.Root(), response, deadline, logger_);
      !called) {
    return called;
  }
  LogDump(kLocatorResponseBits, "list deployments response: ", response, logger_);
  return {};
}

LoginResult<> LocatorCommunicator::QueueForDeployment(
    const usl::string& deployment_name, const usl::string& queue_token, const Deadline& deadline,
    const std::shared_ptr<logging::Logger>& logger, proto::QueueForDeploymentResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto request = CreateOwnedPbioMessage<proto::QueueForDeploymentRequest>();
  FillDeploymentId(deployment_name, request.Root().mutable_deployment_id());
  request.Root().set_queue_token(queue_token);
  if (LoginResult<> called = Call(kQueueForDeploymentPath, "calling LocateService::QueueForDeployment",
                                  true, request.Root(), response, deadline, logger);
      !called) {
    return called;
  }
  LogDump(kLocatorResponseBits, "queue response: ", response, logger);
  return {};
}

LoginResult<> LocatorCommunicator::LoginToDeployment(
    const usl::string& deployment_name, const usl::string& queue_token,
    const Worker_ConnectionParameters& parameters, const Deadline& deadline,
    const std::shared_ptr<logging::Logger>& logger, proto::BridgeConnectionDetails details) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto request = CreateOwnedPbioMessage<proto::LoginToDeploymentRequest>();
  FillDeploymentId(deployment_name, request.Root().mutable_deployment_id());
  request.Root().set_queue_token(queue_token);
  request.Root().mutable_client().set_worker_type(
      parameters.worker_type != nullptr ? parameters.worker_type : "");
  // The capabilities are copied into bytes owned by the request itself.
  request.Root().set_protocol_capabilities(
      SerializeProtocolCapabilities(parameters, request.Root()));
  auto response = CreateOwnedPbioMessage<proto::LoginToDeploymentResponse>();
  if (LoginResult<> called = Call(kLoginToDeploymentPath, "calling LocateService::LoginToDeployment",
                                  true, request.Root(), response.Root(), deadline, logger);
      !called) {
    return called;
  }
  return CompleteLocatorLogin(parameters, response.Root().protocol_settings(), details, logger);
}

LoginResult<> LocatorCommunicator::LoginV2(const Worker_ConnectionParameters& parameters,
                                           const Deadline& deadline,
                                           const std::shared_ptr<logging::Logger>& logger,
                                           proto::BridgeConnectionDetails details) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto request = CreateOwnedPbioMessage<proto::LocateServiceV2LoginRequest>();
  // Both player credentials travel in the request body, and either may be empty.
  request.Root().set_player_identity_token(Bytes(player_identity_token_));
  request.Root().set_login_token(Bytes(player_login_token_));
  request.Root().set_worker_type(parameters.worker_type != nullptr ? parameters.worker_type : "");
  request.Root().set_protocol_capabilities(
      SerializeProtocolCapabilities(parameters, request.Root()));
  auto response = CreateOwnedPbioMessage<proto::LocateServiceV2LoginResponse>();
  // authorized is false, so no header is added and no Steam exchange runs, even when a token is
  // known.
  if (LoginResult<> called = Call(kLoginV2Path, "Calling LocateServiceV2::Login", false,
                                  request.Root(), response.Root(), deadline, logger);
      !called) {
    return called;
  }
  // A call that succeeds at the gRPC level may still carry a refusal.
  return CompletePlayerLogin(parameters, response.Root(), details, logger);
}

}  // namespace login
