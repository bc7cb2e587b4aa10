/*
 * Picks the connection protocol whose settings are present and creates it; client and server
 * creation both come through here.
 */
#include "net/modular/protocol/protocol_factory.h"

#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/kcp_protocol.h"
#include "net/modular/protocol/shove_protocol.h"
#include "net/modular/protocol/tcp_protocol.h"

namespace shunt::protocol {

connection::ConnectionProtocolResult ProtocolFactoryImpl::Create(
    connection::ConnectionOwnerLink owner, const ProtocolSettings& settings,
    const ProtocolSupport& support) {
  // The order of these checks decides the winner when several settings are set: Shove, then KCP,
  // then TCP.
  if (settings.shove_settings) return ShoveProtocol::Create(owner, settings, support);
  if (settings.kcp_settings) return KcpProtocol::Create(owner, settings, support);
  if (settings.tcp_settings) return TcpProtocol::Create(owner, settings, support);
  return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "Unsupported protocol");
}

}  // namespace shunt::protocol
