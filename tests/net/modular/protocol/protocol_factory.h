#pragma once
// Helpers for tests of a connection protocol inside its connection: a
// factory that creates one kind of protocol on both sides and remembers the
// last one it made, and the connection's shutdown reason as text.

#include <string>

#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_settings.h"

namespace protocol_test {

// "<CODE> <message>", or "none" while no shutdown was requested.
inline std::string ShutdownReasonText(shunt::connection::ConnectionImpl& impl) {
  const auto reason = impl.GetShutdownRequest();
  if (reason) return "none";
  return std::string(shunt::ErrorCodeName(reason.Error().code)) + " " +
         std::string(reason.Error().message);
}

template <class Protocol>
class SingleProtocolFactory : public shunt::connection::ConnectionProtocolFactory {
 public:
  shunt::connection::ConnectionProtocolResult CreateClientProtocol(
      shunt::connection::ConnectionOwnerLink owner, const shunt::ProtocolSettings& settings,
      const shunt::ProtocolSupport& support) override {
    return Create(owner, settings, support);
  }
  shunt::connection::ConnectionProtocolResult CreateServerProtocol(
      shunt::connection::ConnectionOwnerLink owner, const shunt::ProtocolSettings& settings,
      const shunt::ProtocolSupport& support) override {
    return Create(owner, settings, support);
  }

  Protocol* last = nullptr;

 private:
  shunt::connection::ConnectionProtocolResult Create(shunt::connection::ConnectionOwnerLink owner,
                                                     const shunt::ProtocolSettings& settings,
                                                     const shunt::ProtocolSupport& support) {
    auto created = Protocol::Create(owner, settings, support);
    if (created) last = static_cast<Protocol*>(created.Value().get());
    return created;
  }
};

}  // namespace protocol_test
