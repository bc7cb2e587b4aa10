#pragma once
// Outgoing messages: what the worker sends, as the send queue carries it.
//
// An OutgoingMessage owns its payload and turns itself into one
// worker-to-runtime message (FromWorker) when the network layer's send thread
// asks for it. Messages whose content is fixed when they are made are built
// whole up front (StoredOutgoingMessage); those that carry user payloads keep
// the payload as the caller gave it and build the message only when
// serialized, so that the user's serialize callbacks run on the send thread.
//
// Threads: made on any thread, serialized once on the send thread, destroyed
// on the thread that holds it last (the destructor runs the user's free
// callbacks). Allocate them with usl::MakeUnique: the send queue holds them
// by usl::UniquePtr and frees them through the allocator hook.

#include <cstdint>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "worker/component_vtable.h"

using FromWorkerMessage = OwnedPbioMessage<pbio_temporary::solvenmark::protocol::FromWorker>;

// What OutgoingMessage::EncodeInto did.
struct DirectEncoding {
  enum class Outcome : std::uint8_t {
    kNotDirect,  // nothing done: Serialize builds the message
    kEncoded,    // the message's bytes are in the buffer
    kFailed,     // the message cannot be built; `error` says why, as Serialize would
  };
  Outcome outcome = Outcome::kNotDirect;
  // kEncoded: the component update payload within the buffer, when the
  // message carries one (what the sent schema-data line shows).
  PbioByteSpan update_payload;
  usl::string error;
};

class OutgoingMessage {
 public:
  virtual ~OutgoingMessage() = default;
  OutgoingMessage(const OutgoingMessage&) = delete;
  OutgoingMessage& operator=(const OutgoingMessage&) = delete;

  // The protocol message, or the text of why it cannot be built. Called at
  // most once.
  virtual Result<FromWorkerMessage> Serialize() = 0;
  // The bytes that Serialize's message encodes to, written straight into
  // `out` (resized to them) by the kinds that can do without building the
  // message; the others, and a message too large to encode, leave it to
  // Serialize (kNotDirect). The user's serialize callback runs here, at most
  // once, as in Serialize. Called at most once, before Serialize if at all.
  virtual DirectEncoding EncodeInto(PbioByteVector& out) {
    (void)out;
    return {};
  }
  // The entity the message concerns (or what its builder chose): the routing
  // key of the transport.
  std::int64_t GetEntityId() const { return entity_id_; }

 protected:
  explicit OutgoingMessage(std::int64_t entity_id) : entity_id_(entity_id) {}

 private:
  std::int64_t entity_id_;
};

// A message built whole before it is queued: the builder fills message().
class StoredOutgoingMessage : public OutgoingMessage {
 public:
  // A new arena with an empty FromWorker message.
  explicit StoredOutgoingMessage(std::int64_t entity_id);

  pbio_temporary::solvenmark::protocol::FromWorker message() const { return message_.Root(); }
  // Hands the arena and message over; nothing is kept.
  Result<FromWorkerMessage> Serialize() override;

 private:
  FromWorkerMessage message_;
};

// Component data for a new component: add_component (13).
class OutgoingAddComponent : public OutgoingMessage {
 public:
  OutgoingAddComponent(std::int64_t entity_id, std::uint32_t component_id,
                       OwnedComponentData data)
      : OutgoingMessage(entity_id), component_id_(component_id), data_(std::move(data)) {}
  Result<FromWorkerMessage> Serialize() override;

 private:
  std::uint32_t component_id_;
  OwnedComponentData data_;
};

// component_update (4), always with authority epoch 0.
class OutgoingComponentUpdate : public OutgoingMessage {
 public:
  OutgoingComponentUpdate(std::int64_t entity_id, std::uint32_t component_id,
                          OwnedComponentUpdate update)
      : OutgoingMessage(entity_id), component_id_(component_id), update_(std::move(update)) {}
  Result<FromWorkerMessage> Serialize() override;
  DirectEncoding EncodeInto(PbioByteVector& out) override;

 private:
  std::uint32_t component_id_;
  OwnedComponentUpdate update_;
};

// begin_command (9) with an entity command request; the deadline field
// carries the relative timeout in milliseconds.
class OutgoingCommandRequest : public OutgoingMessage {
 public:
  OutgoingCommandRequest(std::int64_t entity_id, std::uint32_t component_id,
                         std::uint32_t request_id, std::uint32_t timeout_ms,
                         OwnedCommandRequest request)
      : OutgoingMessage(entity_id),
        component_id_(component_id),
        request_id_(request_id),
        timeout_ms_(timeout_ms),
        request_(std::move(request)) {}
  Result<FromWorkerMessage> Serialize() override;

 private:
  std::uint32_t component_id_;
  std::uint32_t request_id_;
  std::uint32_t timeout_ms_;
  OwnedCommandRequest request_;
};

// end_command (10) with an entity command response.
class OutgoingCommandResponse : public OutgoingMessage {
 public:
  OutgoingCommandResponse(std::int64_t entity_id, std::uint32_t component_id,
                          std::uint32_t request_id, OwnedCommandResponse response)
      : OutgoingMessage(entity_id),
        component_id_(component_id),
        request_id_(request_id),
        response_(std::move(response)) {}
  Result<FromWorkerMessage> Serialize() override;

 private:
  std::uint32_t component_id_;
  std::uint32_t request_id_;
  OwnedCommandResponse response_;
};
