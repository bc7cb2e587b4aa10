#pragma once
// The locator: finds a runtime endpoint for a worker that was not given one.
// It lists the deployments of a project, queues for a deployment and logs in
// to it, or logs a player in directly (LoginV2), over one gRPC channel to the
// locator's services: TLS trusting the built-in roots, or plain TCP when the
// caller asked for an insecure connection. Listing, queueing and deployment
// login carry "authorization: bearer <login token>"; the token is the
// caller's, or is obtained once from a Steam ticket through the locator's
// authentication service.
//
// Made without any network activity; the channel is opened by the first
// operation and kept (never reopened) for the locator's life.
//
// Threads: any thread may call any operation. A mutex serialises the
// operations of one locator, so a second caller waits until the running
// operation has ended; every operation blocks its thread until it is done or
// its deadline passes.

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/clock.h"
#include "grpc/typed_channel.h"
#include "logging/logger.h"
#include "login/receptionist.h"
#include "protocol/messages.h"
#include "worker_sdk/worker.h"

namespace login {

// The end of a deployment login on the service's answer: the settings bytes
// parsed and checked into `details`, each step logged.
LoginResult<> CompleteLocatorLogin(const Worker_ConnectionParameters& parameters,
                                   PbioByteSpan settings, proto::BridgeConnectionDetails details,
                                   const std::shared_ptr<logging::Logger>& logger);
// The end of a player login: a refusal fails with its code's status ("code
// N: message"), else as CompleteLocatorLogin on the answer's settings.
LoginResult<> CompletePlayerLogin(const Worker_ConnectionParameters& parameters,
                                  proto::LocateServiceV2LoginResponse response,
                                  proto::BridgeConnectionDetails details,
                                  const std::shared_ptr<logging::Logger>& logger);

class LocatorCommunicator {
 public:
  // Copies the credentials of `credentials_type` (login token, Steam or
  // player identity; any other kind stores none); null texts read as empty.
  // Port 0 means 443.
  LocatorCommunicator(const char* host, std::uint16_t port, const char* project_name,
                      bool insecure, std::uint8_t credentials_type,
                      const Worker_LoginTokenCredentials& login_token,
                      const Worker_SteamCredentials& steam,
                      const Worker_PlayerIdentityCredentials& player_identity,
                      std::shared_ptr<logging::Logger> logger);
  LocatorCommunicator(const LocatorCommunicator&) = delete;
  LocatorCommunicator& operator=(const LocatorCommunicator&) = delete;

  // Fills `response` with the project's deployments; logs to the locator's
  // own logger.
  LoginResult<> ListDeploymentsForProject(const Deadline& deadline,
                                          proto::ListDeploymentsForProjectResponse response);
  // Asks for a place in the deployment's queue with `queue_token` (empty at
  // first); `response` holds the next token, the status and the position.
  LoginResult<> QueueForDeployment(const usl::string& deployment_name,
                                   const usl::string& queue_token, const Deadline& deadline,
                                   const std::shared_ptr<logging::Logger>& logger,
                                   proto::QueueForDeploymentResponse response);
  // Logs in to the deployment with the latest queue token; on success
  // `details` holds the bridge connection details.
  LoginResult<> LoginToDeployment(const usl::string& deployment_name,
                                  const usl::string& queue_token,
                                  const Worker_ConnectionParameters& parameters,
                                  const Deadline& deadline,
                                  const std::shared_ptr<logging::Logger>& logger,
                                  proto::BridgeConnectionDetails details);
  // Logs the player in with the player-identity credentials (no
  // authorization header); on success `details` holds the bridge connection
  // details. A refusal by the locator fails with codes 8 to 11 (2 for codes
  // it does not name).
  LoginResult<> LoginV2(const Worker_ConnectionParameters& parameters, const Deadline& deadline,
                        const std::shared_ptr<logging::Logger>& logger,
                        proto::BridgeConnectionDetails details);

  std::uint16_t port() const { return port_; }

 private:
  using LocatorChannel =
      ngrpc::Channel<ngrpc::LocateService, ngrpc::LocateServiceV2, ngrpc::AuthService>;

  // Opens the channel unless it is open; a failure is logged here and again
  // by the calling operation.
  LoginResult<> ConnectLocateService(const Deadline& deadline,
                                     const std::shared_ptr<logging::Logger>& logger);
  // The call options beyond the timeout (which a call takes from its
  // deadline): the authorization header, after exchanging the Steam ticket
  // while no login token is known. Code 3 when there is no token.
  LoginResult<ngrpc::Metadata> GetCallOptions(const Deadline& deadline,
                                              const std::shared_ptr<logging::Logger>& logger);
  LoginResult<usl::string> ExchangeSteamToken(const Deadline& deadline,
                                              const std::shared_ptr<logging::Logger>& logger);
  // The steps every operation shares: connect, the authorization header
  // when `authorized`, the "calling" and "parameters: " lines, the call.
  template <class Request>
  LoginResult<> Call(const char* path, const char* calling_line, bool authorized,
                     Request request, PbioMessage response, const Deadline& deadline,
                     const std::shared_ptr<logging::Logger>& logger);
  void FillDeploymentId(const usl::string& deployment_name, proto::DeploymentId id) const;

  std::mutex mutex_;  // held for the whole of each operation
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<LocatorChannel> channel_;  // empty until the first connect succeeds
  usl::string host_;
  std::uint16_t port_;
  usl::string project_name_;
  usl::string login_token_;  // the caller's, or the exchanged one
  usl::string player_identity_token_;
  usl::string player_login_token_;
  usl::string steam_ticket_;
  usl::string deployment_tag_;
  bool exchange_steam_token_ = false;
  bool insecure_;
};

}  // namespace login
