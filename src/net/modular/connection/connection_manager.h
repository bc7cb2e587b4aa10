#pragma once
// The connection layer of one shard: shunt::connection::ConnectionManager,
// and the interface through which it reports connection events to the
// runtime.

#include <cstdint>

#include "foundation/result.h"
#include "net/core/error_codes.h"

namespace shunt {
struct InitialConfiguration;
}  // namespace shunt

namespace shunt::connection {

class ConnectionManager {
 public:
  // The runtime's side of one connection, raised by the connection's
  // shunt::connection::ConnectionImpl. OnConnected, OnConnectFailed and
  // OnDisconnected come at most once each, and nothing comes after
  // OnConnectFailed or OnDisconnected. OnMessages runs on the network thread
  // without the connection's mutex held.
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    virtual void OnConnected(const InitialConfiguration& configuration,
                             std::uint64_t manager_number) = 0;
    virtual void OnConnectFailed(const ErrorT<ErrorCode>& reason) = 0;
    virtual void OnMessages() = 0;
    virtual void OnDisconnected(const ErrorT<ErrorCode>& reason) = 0;
  };
};

}  // namespace shunt::connection
