#pragma once
// A protocol factory for tests that creates one kind of connection protocol
// on both sides and remembers the last one it made.

#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_settings.h"

namespace protocol_test {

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
