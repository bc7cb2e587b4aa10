#pragma once
// The common part of every connect thread: the bridge details in, a
// connected (or failed) Worker_Connection out.
//
// A connect thread builds the connection from its future's parameter copy,
// obtains bridge connection details (from a login service, or made up
// locally by the test connect), connects the network layer with them and
// either starts the connection's threads with the runtime's initial
// configuration or records the connection's final status. Everything here
// runs on the connect thread, before the caller can see the connection.

#include <cstdint>
#include <string_view>
#include <variant>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/connection_manager.h"
#include "protocol/messages.h"
#include "worker/connection.h"
#include "worker/network_layer.h"
#include "worker_sdk/worker.h"

namespace connect_flow {

namespace proto = pbio_temporary::solvenmark::protocol;

inline constexpr std::string_view kNoSessionToken =
    "The new network stack requires a session token.";
// Handed to the modular stack as its connect retry interval.
inline constexpr std::uint64_t kModularRetryIntervalMs = 500;

// A failed connect: the connection status code and its detail text.
using ConnectFailure = ErrorT<std::uint8_t>;

// What a connect ends with: the runtime's initial configuration, or why not.
using ConnectOutcome = std::variant<WorkerConfiguration, ConnectFailure>;

// The connect deadline of a parameter record: now plus its connect timeout,
// clamped to seven days.
Deadline ConnectDeadline(const Worker_ConnectionParameters& parameters);

// The status of a connect the network layer failed. A refusal by the remote
// side is 7 here; the same error on a connection that was up is 12.
std::uint8_t MapConnectErrorToStatus(shunt::ErrorCode code);

// The per-connection settings of a modular connect (connection type 3 or 4):
// the selected block's protocol settings, security and the details'
// certificate and session token. Fails with status 2 when the details carry
// no session.
Result<shunt::connection::ConnectParameters, std::uint8_t> BuildModularConnectionParameters(
    const Worker_ConnectionParameters& parameters, proto::BridgeConnectionDetails details,
    const Deadline& deadline);

// The legacy client's configuration for connection types 0 (TCP), 1
// (RakNet) and 2 (KCP), with the settings of that link only; any type above
// 4 keeps the in-process link. The token and the certificate are views into
// `details`, which must outlive the connect.
shunt::LegacyClientConfig BuildLegacyClientConfig(const Worker_ConnectionParameters& parameters,
                                                  proto::BridgeConnectionDetails details);

// Connects the connection's network layer to the host and port the details
// name for the parameters' use_external_ip: through the modular stack for
// connection types 3 and 4, the legacy client for every other type.
ConnectOutcome ConnectWithDetails(Worker_Connection& connection,
                                  proto::BridgeConnectionDetails details,
                                  const Deadline& deadline);

// The common end of a connect: records the failure as the final status, or
// starts the pipeline with the configuration and then the network layer's
// threads.
void FinishConnect(Worker_Connection& connection, ConnectOutcome outcome);

}  // namespace connect_flow
