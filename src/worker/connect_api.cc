// The connect entry points of the C interface.

#include <cstdint>
#include <string_view>
#include <utility>

#include "foundation/allocator.h"
#include "login/receptionist.h"
#include "schema/pbio_message.h"
#include "worker/connect_flow.h"
#include "worker/connection_future.h"
#include "worker_sdk/worker.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

usl::string CopyText(const char* text) { return usl::string(text != nullptr ? text : ""); }

// Records a login failure with the step's context in front of its message.
void SetLoginFailure(Worker_Connection& connection, std::string_view context,
                     const ErrorT<std::int32_t>& error) {
  usl::string detail(context);
  detail += ": ";
  detail += error.message;
  connection.SetFinalStatus(static_cast<std::uint8_t>(error.code), detail);
}

}  // namespace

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
