#pragma once
// The connection layer's protocol factory: creates the one connection
// protocol that negotiated settings name (Shove, else KCP, else TCP). Which
// side the protocol serves it reads from the owning connection. Stateless;
// callable from any thread.

#include "net/modular/connection/connection_protocol.h"

namespace shunt::protocol {

class ProtocolFactoryImpl final : public connection::ConnectionProtocolFactory {
 public:
  ~ProtocolFactoryImpl() override = default;
  connection::ConnectionProtocolResult CreateClientProtocol(connection::ConnectionOwnerLink owner,
                                                            const ProtocolSettings& settings,
                                                            const ProtocolSupport& support) override {
    return Create(owner, settings, support);
  }
  connection::ConnectionProtocolResult CreateServerProtocol(connection::ConnectionOwnerLink owner,
                                                            const ProtocolSettings& settings,
                                                            const ProtocolSupport& support) override {
    return Create(owner, settings, support);
  }

  // INVALID_ARGUMENT "Unsupported protocol" when the settings name none;
  // otherwise the chosen protocol's own creation result.
  static connection::ConnectionProtocolResult Create(connection::ConnectionOwnerLink owner,
                                                     const ProtocolSettings& settings,
                                                     const ProtocolSupport& support);
};

}  // namespace shunt::protocol
