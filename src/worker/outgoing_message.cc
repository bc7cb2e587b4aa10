#include "worker/outgoing_message.h"

#include <utility>

using pbio_temporary::solvenmark::protocol::FromWorker;

StoredOutgoingMessage::StoredOutgoingMessage(std::int64_t entity_id)
    : OutgoingMessage(entity_id), message_(CreateOwnedPbioMessage<FromWorker>()) {}

Result<FromWorkerMessage> StoredOutgoingMessage::Serialize() { return std::move(message_); }
