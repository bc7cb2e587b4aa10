// The connect entry points of the C interface.

#include <cstdint>
#include <string_view>
#include <utility>

#include "foundation/allocator.h"
#include "login/receptionist.h"
#include "schema/pbio_message.h"
#include "worker/connect_flow.h"
#include "worker/connection_future.h"
#include "worker/locator.h"
#include "worker_sdk/worker.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// Copies the caller's text into an owned string that the lambdas capture by value, so the task
// does not depend on the caller's buffer after the call returns; a null pointer becomes an empty
// string.
usl::string CopyText(const char* text) { return usl::string(text != nullptr ? text : ""); }

// Records a login failure with the step's context in front of its message;
// returns the detail recorded.
usl::string SetLoginFailure(Worker_Connection& connection, std::string_view context,
                            const ErrorT<std::int32_t>& error) {
  // For example, context "Log in via receptionist failed" and message "timeout" give "Log in via
  // receptionist failed: timeout". The code is narrowed to uint8_t by the cast, so only its low
  // eight bits reach the status.
  usl::string detail(context);
  detail += ": ";
  detail += error.message;
  connection.SetFinalStatus(static_cast<std::uint8_t>(error.code), detail);
  return detail;
}

constexpr std::string_view kLocatorLoginFailed = "Log in via locator failed";
constexpr std::string_view kNeedsPlayerIdentity =
    "ConnectAsync requires PlayerIdentity credentials to be provided.";
constexpr std::string_view kQueueingCancelled = "Log in via locator failed: queuing cancelled";
constexpr std::string_view kQueueingTimedOut =
    "Timeout reached while trying to establish a connection through the locator";

// The queued locator connect after the connection was built: queue until the
// locator admits the worker, showing each position through the hand-off, log
// in to the deployment and connect. Whatever ends the queueing ends the
// hand-off too, so that a waiting get returns.
void QueueAndConnect(login::LocatorCommunicator& communicator, const usl::string& deployment,
                     connection_future::QueueHandOff& queue, Worker_Connection& connection,
                     const Deadline& deadline) {
  // Records the failure and hands the same detail text to Finish, so the hand-off ends with the
  // text that became the final status.
  const auto fail_login = [&](const ErrorT<std::int32_t>& error) {
    queue.Finish(SetLoginFailure(connection, kLocatorLoginFailed, error));
  };
  // Taken when Report or Sleep returns true; it sets only the cancelled status.
  const auto cancelled = [&] {
    connection.SetFinalStatus(WORKER_CONNECTION_STATUS_CODE_CANCELLED, kQueueingCancelled);
  };

  // The token starts empty for the first request, and each later round sends the token the
  // previous response returned. The position lives outside the loop so that the last one can be
  // reported again after login.
  usl::string token;
  std::uint32_t position = 0;
  for (;;) {
    // Checked at the top of each round only, so a request that has already started runs to its own
    // completion. On expiry both the connection and the hand-off get the timeout text.
    if (deadline.HasExpired()) {
      connection.SetFinalStatus(WORKER_CONNECTION_STATUS_CODE_TIMEOUT, kQueueingTimedOut);
      queue.Finish(kQueueingTimedOut);
      return;
    }
    // A fresh answer each round: the answer's arena keeps what it received.
    auto response = CreateOwnedPbioMessage<proto::QueueForDeploymentResponse>();
    const auto queued = communicator.QueueForDeployment(deployment, token, deadline,
                                                        connection.logger(), response.Root());
    if (!queued) {
      fail_login(queued.Error());
      return;
    }
    // Reported before the status is checked, so the position from the admitting response is shown
    // as well.
    position = static_cast<std::uint32_t>(response.Root().queue_position());
    if (queue.Report(position)) {
      cancelled();
      return;
    }
    // Stored before the status check, so the token from the admitting response is the one
    // LoginToDeployment receives.
    token.assign(response.Root().queue_token());
    // Any non-zero status leaves the loop and goes on to login; zero means another round after the
    // wait.
    if (response.Root().status() != 0) break;
    // Sleeps on the hand-off, so that a destroy need not wait out the retry.
    const std::uint64_t wait =
        locator::QueueRetryWaitMs(response.Root().retry_in_seconds(), deadline.RemainingMs());
    if (queue.Sleep(wait)) {
      cancelled();
      return;
    }
  }

  auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
  const auto login = communicator.LoginToDeployment(deployment, token, connection.parameters(),
                                                    deadline, connection.logger(), details.Root());
  if (!login) {
    fail_login(login.Error());
    return;
  }
  // Reports the last queue position once more between login and connect, which gives the caller a
  // chance to cancel before the network connect starts.
  if (queue.Report(position)) {
    cancelled();
    return;
  }
  connect_flow::FinishConnect(connection,
                              connect_flow::ConnectWithDetails(connection, details.Root(), deadline));
  // Reached whether or not the connect succeeded, with empty text; the outcome itself is in the
  // connection's final status.
  queue.Finish({});
}

}  // namespace

// params is dereferenced without a check, so it must not be null. The task connects to the
// receptionist, logs in to fill the details, then connects; a failure at either login step sets
// the final status and returns before any network connect.
WORKER_API Worker_ConnectionFuture* Worker_ConnectAsync(const char* hostname, uint16_t port,
                                                        const char* worker_id,
                                                        const Worker_ConnectionParameters* params) {
  return connection_future::Start(
      *params, [host = CopyText(hostname), port, worker_id = CopyText(worker_id)](
                   Worker_Connection& connection, const Deadline& deadline) {
        auto client = login::ReceptionistClient::Connect(host, port, deadline, connection.logger());
        if (!client) {
          SetLoginFailure(connection, "Failed to connect to the receptionist", client.Error());
          return;
        }
        auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
        const auto login =
            client.Value().Login(worker_id, connection.parameters(), deadline, details.Root());
        if (!login) {
          SetLoginFailure(connection, "Log in via receptionist failed", login.Error());
          return;
        }
        connect_flow::FinishConnect(
            connection, connect_flow::ConnectWithDetails(connection, details.Root(), deadline));
      });
}

// Skips login entirely: the details are built locally from the given host, port, token and
// certificate. External and internal fields get the same values, so use_external_ip changes
// nothing here. A null certificate stays an empty string; otherwise exactly
// deployment_certificate_length bytes are copied.
WORKER_API Worker_ConnectionFuture* Worker_Test_ConnectDirectAsync(
    const char* hostname, uint16_t port, const char* session_token,
    const uint8_t* deployment_certificate, uint64_t deployment_certificate_length,
    const Worker_ConnectionParameters* params) {
  usl::string certificate;
  if (deployment_certificate != nullptr) {
    certificate.assign(reinterpret_cast<const char*>(deployment_certificate),
                       static_cast<std::size_t>(deployment_certificate_length));
  }
  return connection_future::Start(
      *params, [host = CopyText(hostname), port, token = CopyText(session_token),
                certificate = std::move(certificate)](Worker_Connection& connection,
                                                      const Deadline& deadline) {
        auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
        proto::BridgeConnectionDetails d = details.Root();
        d.set_external_host(host);
        d.set_internal_host(host);
        d.set_external_port(port);
        d.set_internal_port(port);
        // The token and certificate are passed as byte spans over the lambda's captured strings,
        // which stay alive for the whole call to ConnectWithDetails.
        d.mutable_session().set_token(
            {reinterpret_cast<const unsigned char*>(token.data()), token.size()});
        d.set_deployment_certificate(
            {reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size()});
        connect_flow::FinishConnect(connection,
                                    connect_flow::ConnectWithDetails(connection, d, deadline));
      });
}

WORKER_API Worker_Connection* Worker_ConnectionFuture_Get(Worker_ConnectionFuture* future,
                                                          const uint32_t* timeout_millis) {
  return connection_future::Get(*future, timeout_millis);
}

WORKER_API void Worker_ConnectionFuture_Destroy(Worker_ConnectionFuture* future) {
  connection_future::Destroy(future);
}

// The credentials type is checked inside the task, not before Start. A wrong type therefore still
// returns a future, whose connection ends with the INVALID_ARGUMENT status.
WORKER_API Worker_ConnectionFuture* Worker_Locator_ConnectAsync(
    const Worker_Locator* locator, const Worker_ConnectionParameters* params) {
  return connection_future::Start(
      *params, [communicator = locator->communicator, credentials = locator->credentials_type](
                   Worker_Connection& connection, const Deadline& deadline) {
        if (credentials != WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS) {
          connection.SetFinalStatus(WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                                    kNeedsPlayerIdentity);
          return;
        }
        auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
        const auto login = communicator->LoginV2(connection.parameters(), deadline,
                                                 connection.logger(), details.Root());
        if (!login) {
          SetLoginFailure(connection, kLocatorLoginFailed, login.Error());
          return;
        }
        connect_flow::FinishConnect(
            connection, connect_flow::ConnectWithDetails(connection, details.Root(), deadline));
      });
}

WORKER_API Worker_ConnectionFuture* Worker_Locator_ConnectAndQueueAsync(
    const Worker_Locator* locator, const char* deployment_name,
    const Worker_ConnectionParameters* params, void* user_data,
    Worker_QueueStatusCallback* callback) {
  // The hand-off is shared between the task's capture and Start's third argument, so both sides
  // hold the same object while the task runs. It carries the user data and callback that receive
  // each queue position.
  auto queue = usl::MakeShared<connection_future::QueueHandOff>(user_data, callback);
  return connection_future::Start(
      *params,
      [communicator = locator->communicator, deployment = CopyText(deployment_name), queue](
          Worker_Connection& connection, const Deadline& deadline) {
        QueueAndConnect(*communicator, deployment, *queue, connection, deadline);
      },
      queue);
}
