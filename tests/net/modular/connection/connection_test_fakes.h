/*
 * The factory creates a FakeProtocol for each ConnectionImpl it is asked to serve and keeps a
 * pointer to the newest one, so a test can adjust credits or inspect counters. The protocol passes
 * accepted sends to the owning connection, which hands them to a FakeTransport. That transport
 * appends each packet to a vector the test owns. RecordingCallbacks turns the manager's callbacks
 * into strings kept under a mutex, so a test thread can read them while network threads add to
 * them.
 */
#pragma once
// A scripted connection protocol, a recording transport and recording
// callbacks for tests of shunt::connection::ConnectionImpl.
//
// The protocol has a send window of `credits` messages. Received data that
// starts with 'W' adds its second byte to the window; 'D' makes the protocol
// disconnect with PAYLOAD and the rest as the message; anything else is one
// complete message, except that 'S' and a number schedules an update that
// many milliseconds ahead. Each accepted send goes to the transport as one packet of
// payload type 2 on stream routing_key % 3.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/core/error_codes.h"
#include "net/modular/connection/connection_impl.h"

namespace connection_test {

using shunt::ErrorCode;
using shunt::connection::ConnectionImpl;
using shunt::connection::ConnectionOwnerLink;
using shunt::connection::ConnectionProtocol;
using shunt::connection::PayloadType;
using shunt::connection::ProtocolMessage;
using Buffer = ConnectionProtocol::Buffer;

// Copies the characters byte for byte. ToString is the inverse.
inline Buffer ToBuffer(const std::string& text) { return Buffer(text.begin(), text.end()); }
inline std::string ToString(const Buffer& buffer) { return std::string(buffer.begin(), buffer.end()); }
// A view over the string's bytes that is valid only while the string lives.
inline std::span<const unsigned char> Span(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
// An error as "<code name>: <message>", for assertions and event logs.
inline std::string Describe(const ErrorT<ErrorCode>& error) {
  return std::string(shunt::ErrorCodeName(error.code)) + ": " + std::string(error.message);
}

class FakeProtocol : public ConnectionProtocol {
 public:
  explicit FakeProtocol(ConnectionOwnerLink owner) : ConnectionProtocol(owner) {}

  // Stream and payload type are recorded before any branch, so they reflect every received buffer,
  // including control ones.
  void OnReceive(Buffer& buffer, std::uint64_t stream_index, PayloadType type) override {
    Enter("OnReceive");
    last_stream = stream_index;
    last_type = type;
    const std::string text = ToString(buffer);
    // A lone "W" adds 1 credit. "W" followed by byte 5 adds 5.
    if (!text.empty() && text[0] == 'W') {
      credits += text.size() > 1 ? static_cast<unsigned char>(text[1]) : 1;
    } else if (!text.empty() && text[0] == 'S') {
      // "S250" schedules an update 250 ms ahead and stores the returned deadline. std::stoull
      // throws if no number follows the S.
      last_deadline = ScheduleUpdate(std::stoull(text.substr(1)));
    } else if (!text.empty() && text[0] == 'D') {
      Disconnect(ErrorT<ErrorCode>(ErrorCode::PAYLOAD, text.substr(1)));
    } else {
      // Empty data falls through to here and counts as one message.
      received.push_back(text);
      ++received_count;
    }
  }
  bool Send(const ProtocolMessage& message) override {
    Enter("Send");
    ++send_attempts;
    // Without credit the send is refused and nothing is consumed, though send_attempts still
    // counts it.
    if (credits == 0) return false;
    --credits;
    // The packet reserves 8 bytes of head room in front of the payload, so a frame header can be
    // prepended without moving the payload.
    Buffer packet = Buffer::with_capacity(message.payload.size() + 8, 8);
    packet.append(message.payload.begin(), message.payload.end());
    // Routing key 7 goes out on stream 1, with payload type 2.
    SendToTransport(std::move(packet), 2, message.routing_key % 3);
    return true;
  }
  void Flush() override {
    Enter("Flush");
    ++flushes;
  }
  void Tick() override {
    Enter("Tick");
    ++ticks;
    // Every tick adds another copy of on_tick_message while it is non-empty.
    if (!on_tick_message.empty()) {
      received.push_back(on_tick_message);
      ++received_count;
    }
  }
  std::uint64_t ReceivedCount() override {
    Enter("ReceivedCount");
    return received_count;
  }
  // Messages come out first in, first out. received_count is not decreased, so it counts every
  // message ever received.
  std::optional<Buffer> PopReceived() override {
    Enter("PopReceived");
    if (received.empty()) return std::nullopt;
    Buffer message = ToBuffer(received.front());
    received.pop_front();
    return message;
  }

  // Runs at the start of every protocol operation with its name.
  std::function<void(const char*)> on_enter;

  // The send window starts at 0, so sends fail until a test or a "W" message grants credit.
  std::uint32_t credits = 0;
  std::deque<std::string> received;
  std::uint64_t received_count = 0;
  std::uint64_t send_attempts = 0;
  std::uint64_t flushes = 0;
  std::uint64_t ticks = 0;
  std::string on_tick_message;
  std::int64_t last_deadline = 0;
  std::uint64_t last_stream = 0;
  PayloadType last_type = 0;

 private:
  // The hook runs before the operation's own work, so a test can act at the moment the connection
  // calls into the protocol.
  void Enter(const char* name) {
    if (on_enter) on_enter(name);
  }
};

// Creates FakeProtocols and remembers the last one.
class FakeFactory : public shunt::connection::ConnectionProtocolFactory {
 public:
  // The call counters go up even when creation fails.
  shunt::connection::ConnectionProtocolResult CreateClientProtocol(
      ConnectionOwnerLink owner, const shunt::ProtocolSettings&,
      const shunt::ProtocolSupport&) override {
    client_calls++;
    return Create(owner);
  }
  shunt::connection::ConnectionProtocolResult CreateServerProtocol(
      ConnectionOwnerLink owner, const shunt::ProtocolSettings&,
      const shunt::ProtocolSupport&) override {
    server_calls++;
    return Create(owner);
  }

  // last points at a protocol owned by the returned result. A failed creation leaves it unchanged.
  FakeProtocol* last = nullptr;
  int client_calls = 0;
  int server_calls = 0;
  // on_create runs before the fail check, so it runs for failing calls too.
  std::function<void()> on_create;
  bool fail = false;

 private:
  shunt::connection::ConnectionProtocolResult Create(ConnectionOwnerLink owner) {
    if (on_create) on_create();
    // The error text matches the "protocol instantiation failed: Unsupported protocol" events in
    // the manager tests.
    if (fail) return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "Unsupported protocol");
    auto protocol = usl::MakeUnique<FakeProtocol>(owner);
    last = protocol.get();
    return shunt::connection::ConnectionProtocolPtr(std::move(protocol));
  }
};

struct SentPacket {
  std::string bytes;
  std::uint64_t stream;
};

class FakeTransport : public shunt::connection::Transport {
 public:
  // sent must outlive the transport. The payload limit defaults to 1200.
  explicit FakeTransport(std::vector<SentPacket>* sent, std::uint64_t max_payload = 1200)
      : sent_(sent), max_payload_(max_payload) {}
  // Fixed values, so tests can compare the id and description.
  std::uint64_t Id() override { return 77; }
  usl::string Describe() override { return "fake"; }
  std::uint64_t MaxPayloadSize() override { return max_payload_; }
  bool IsReliable() override { return true; }
  bool Activate() override { return activated_.exchange(true); }
  void Cancel() override {}
  void ApplyFlowControl(bool, const shunt::ProtocolSettings&) override {}
  // Each packet is stored as text together with its stream index, in send order.
  void Send(Payload payload, std::uint64_t stream_index) override {
    sent_->push_back({ToString(payload), stream_index});
  }

 private:
  std::vector<SentPacket>* sent_;
  std::uint64_t max_payload_;
  std::atomic<bool> activated_{false};
};

// Events are kept as plain strings, so a test can compare the whole list with one expected vector.
class RecordingCallbacks : public shunt::connection::ConnectionManager::Callbacks {
 public:
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t manager_number) override {
    Add("connected " + std::to_string(manager_number));
  }
  // Only the reason's message is recorded, not its code name, so any code in these texts comes
  // from the message itself.
  void OnConnectFailed(const ErrorT<ErrorCode>& reason) override {
    Add("connect failed " + std::string(reason.message));
  }
  // messages counts calls to OnMessages, not the number of messages waiting. on_messages runs
  // after the count goes up.
  void OnMessages() override {
    messages.fetch_add(1);
    if (on_messages) on_messages();
  }
  void OnDisconnected(const ErrorT<ErrorCode>& reason) override {
    Add("disconnected " + std::string(reason.message));
  }

  // Returns a copy taken under the lock, so a caller can go through it while other threads keep
  // adding events.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::atomic<int> messages{0};
  std::function<void()> on_messages;

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace connection_test
