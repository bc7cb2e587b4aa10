#pragma once
// A transport over one session of a datagram session manager. The manager
// outlives the transport; the session stays valid until the manager removes
// it, which it does only after the transport released it (destructor).
// Threads as for every Transport.

#include <cstdint>

#include "net/datagram/session_manager.h"
#include "net/modular/connection/transport.h"

namespace shunt::connection {

class DatagramTransport : public Transport {
 public:
  DatagramTransport(datagram::SessionManager& manager, datagram::Session* session)
      : manager_(manager), session_(session) {}
  // Releases the session; the manager's next tick removes it.
  ~DatagramTransport() override { manager_.ReleaseSession(session_); }
  DatagramTransport(const DatagramTransport&) = delete;
  DatagramTransport& operator=(const DatagramTransport&) = delete;

  // The session identifier.
  std::uint64_t Id() override { return session_->id; }
  // "UDP " and the session identifier.
  usl::string Describe() override;
  // The session's usable payload size; 0 while it is not established.
  std::uint64_t MaxPayloadSize() override { return manager_.MaxPayloadSize(session_); }
  bool IsReliable() override { return false; }
  bool Activate() override { return manager_.ActivateSession(session_); }
  // A session being established cannot be abandoned: the connection layer
  // closes the connection once the session reports establishment.
  void Cancel() override {}
  // Datagram sessions have no socket buffers of their own.
  void ApplyFlowControl(bool, const ProtocolSettings&) override {}
  // One datagram; the stream index is ignored.
  void Send(Payload payload, std::uint64_t) override { manager_.Send(session_, std::move(payload)); }

  datagram::Session* session() const { return session_; }

 private:
  datagram::SessionManager& manager_;
  datagram::Session* const session_;
};

}  // namespace shunt::connection
