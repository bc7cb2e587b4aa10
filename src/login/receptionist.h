#pragma once
// The receptionist login: one unary call that trades the worker type, the
// worker id and the worker's protocol capabilities for the bridge connection
// details of the runtime endpoint. Also the two pieces every login shares:
// the protocol-capabilities message it sends and the checked parsing of the
// protocol settings it receives.
//
// Threads: a client is made, used and dropped by the connect thread alone;
// every operation blocks that thread until it is done or the deadline
// passes.

#include <cstdint>
#include <memory>

#include "foundation/clock.h"
#include "foundation/result.h"
#include "grpc/typed_channel.h"
#include "logging/logger.h"
#include "protocol/messages.h"
#include "worker_sdk/worker.h"

namespace login {

namespace proto = pbio_temporary::solvenmark::protocol;

template <class T = result_detail::PlaceholderT>
using LoginResult = Result<T, std::int32_t>;

// Writes the capabilities of the parameters' connection type into an empty
// message: the empty modular capabilities for the modular stack (types 3 and
// 4), else the legacy ones with the type's link capabilities and our diff
// formats.
void FillProtocolCapabilities(const Worker_ConnectionParameters& parameters,
                              proto::ProtocolCapabilities capabilities);

// Parses a LoginProtocolSettings and puts the bridge connection details of
// the kind the parameters' stack needs into `details` (cleared first; its
// arena keeps a copy of the bytes). Fails, with a message only, on settings
// that do not parse, the wrong or no settings kind, no details, a port
// outside 0..65535 or an empty host. After a failed port or host check
// `details` holds what was parsed.
Result<> ParseProtocolSettings(const Worker_ConnectionParameters& parameters, PbioByteSpan settings,
                               proto::BridgeConnectionDetails details);

// FillProtocolCapabilities of the parameters, serialized into the arena of
// `owner`: the bytes of a login request's capabilities field.
PbioByteSpan SerializeProtocolCapabilities(const Worker_ConnectionParameters& parameters,
                                           PbioMessage owner);

// ParseProtocolSettings for a login: a failure becomes a logged login error
// with code 2 and the parser's message.
LoginResult<> ParseLoginSettings(const Worker_ConnectionParameters& parameters,
                                 PbioByteSpan settings, proto::BridgeConnectionDetails details,
                                 const std::shared_ptr<logging::Logger>& logger);

class ReceptionistClient {
 public:
  // Opens a plain-TCP gRPC channel to the receptionist; failures come back
  // as logged login errors.
  static LoginResult<ReceptionistClient> Connect(const usl::string& host, std::uint16_t port,
                                                 const Deadline& deadline,
                                                 std::shared_ptr<logging::Logger> logger);

  // Logs in as the parameters' worker type with `worker_id`; on success
  // `details` holds the bridge connection details.
  LoginResult<> Login(const usl::string& worker_id, const Worker_ConnectionParameters& parameters,
                      const Deadline& deadline, proto::BridgeConnectionDetails details);

 private:
  using ReceptionistChannel = ngrpc::Channel<ngrpc::ReceptionistService>;

  ReceptionistClient(std::shared_ptr<logging::Logger> logger,
                     std::shared_ptr<ReceptionistChannel> channel)
      : logger_(std::move(logger)), channel_(std::move(channel)) {}

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<ReceptionistChannel> channel_;
};

}  // namespace login
