#pragma once
// A connection protocol that hands each message to the transport as one data
// frame and each received frame up as one message, with its factory; the
// stand-in protocol of the connection-layer tests, benchmark and fuzz target.

#include <cstdint>
#include <deque>
#include <optional>

#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_settings.h"

namespace connection_test {

class PassThroughProtocol : public shunt::connection::ConnectionProtocol {
 public:
  using ConnectionProtocol::ConnectionProtocol;

  void OnReceive(Buffer& buffer, std::uint64_t, shunt::connection::PayloadType) override {
    received_.push_back(std::move(buffer));
    ++received_count_;
  }
  bool Send(const shunt::connection::ProtocolMessage& message) override {
    Buffer packet = Buffer::with_capacity(message.payload.size() + 8, 8);
    packet.append(message.payload.begin(), message.payload.end());
    SendToTransport(std::move(packet), 0, message.routing_key);
    return true;
  }
  void Flush() override {}
  void Tick() override {}
  std::uint64_t ReceivedCount() override { return received_count_; }
  std::optional<Buffer> PopReceived() override {
    if (received_.empty()) return std::nullopt;
    Buffer message = std::move(received_.front());
    received_.pop_front();
    return message;
  }

 private:
  std::deque<Buffer> received_;
  std::uint64_t received_count_ = 0;
};

// Counts the protocols it creates; `fail` makes creation fail.
class PassThroughFactory : public shunt::connection::ConnectionProtocolFactory {
 public:
  shunt::connection::ConnectionProtocolResult CreateClientProtocol(
      shunt::connection::ConnectionOwnerLink owner, const shunt::ProtocolSettings&,
      const shunt::ProtocolSupport&) override {
    ++client_calls;
    return Create(owner);
  }
  shunt::connection::ConnectionProtocolResult CreateServerProtocol(
      shunt::connection::ConnectionOwnerLink owner, const shunt::ProtocolSettings&,
      const shunt::ProtocolSupport&) override {
    ++server_calls;
    return Create(owner);
  }

  int client_calls = 0;
  int server_calls = 0;
  bool fail = false;

 private:
  shunt::connection::ConnectionProtocolResult Create(shunt::connection::ConnectionOwnerLink owner) {
    if (fail)
      return ErrorT<shunt::ErrorCode>(shunt::ErrorCode::INVALID_ARGUMENT, "Unsupported protocol");
    return shunt::connection::ConnectionProtocolPtr(usl::MakeUnique<PassThroughProtocol>(owner));
  }
};

}  // namespace connection_test
