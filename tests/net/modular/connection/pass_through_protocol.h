#pragma once
// A connection protocol that hands each message to the transport as one data
// frame and each received frame up as one message, with its factory, and a
// transport and connection callbacks that drop everything: the stand-ins of
// the connection-layer tests, benchmarks and fuzz target.

#include <cstdint>
#include <deque>
#include <optional>

#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/transport.h"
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

// Counts the protocols it creates and keeps the last; `fail` makes creation
// fail.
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
  PassThroughProtocol* last = nullptr;

 private:
  shunt::connection::ConnectionProtocolResult Create(shunt::connection::ConnectionOwnerLink owner) {
    if (fail)
      return ErrorT<shunt::ErrorCode>(shunt::ErrorCode::INVALID_ARGUMENT, "Unsupported protocol");
    auto protocol = usl::MakeUnique<PassThroughProtocol>(owner);
    last = protocol.get();
    return shunt::connection::ConnectionProtocolPtr(std::move(protocol));
  }
};

// Sends nowhere.
class NullTransport : public shunt::connection::Transport {
 public:
  NullTransport(std::uint64_t id, bool reliable) : id_(id), reliable_(reliable) {}
  std::uint64_t Id() override { return id_; }
  usl::string Describe() override { return "NULL"; }
  std::uint64_t MaxPayloadSize() override { return 1200; }
  bool IsReliable() override { return reliable_; }
  bool Activate() override { return false; }
  void Cancel() override {}
  void ApplyFlowControl(bool, const shunt::ProtocolSettings&) override {}
  void Send(Payload, std::uint64_t) override {}

 private:
  std::uint64_t id_;
  bool reliable_;
};

class NullCallbacks : public shunt::connection::ConnectionManager::Callbacks {
 public:
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {}
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>&) override {}
  void OnMessages() override {}
  void OnDisconnected(const ErrorT<shunt::ErrorCode>&) override {}
};

}  // namespace connection_test
