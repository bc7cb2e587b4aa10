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

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"

using FromWorkerMessage = OwnedPbioMessage<pbio_temporary::solvenmark::protocol::FromWorker>;

class OutgoingMessage {
 public:
  virtual ~OutgoingMessage() = default;
  OutgoingMessage(const OutgoingMessage&) = delete;
  OutgoingMessage& operator=(const OutgoingMessage&) = delete;

  // The protocol message, or the text of why it cannot be built. Called at
  // most once.
  virtual Result<FromWorkerMessage> Serialize() = 0;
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
