#pragma once
// What the send functions (send_api.cc) share with each other and with the
// connection's built-in metrics report: ending the connection over a record
// it cannot serve, the worker metrics message, the common tail of the four
// entity requests, and the encoding of entity query constraints.
//
// Threads: each runs on the thread of the send function (or of the op-list
// request, for the metrics report) and may wait in NetworkLayer::Send while
// the send queue is full. DisconnectWithReason writes the connection's
// unlocked status cache, so it must not overlap the status queries or the
// op-list request on the same connection.

#include <cstdint>
#include <string_view>

#include "protocol/messages.h"
#include "worker/connection.h"
#include "worker/request_map.h"
#include "worker_sdk/worker.h"

// A copy of the NUL-terminated text (null reads as empty) in the message's
// arena, for a field of the message: the message stores pointers only.
std::string_view CopyTextToMessage(PbioMessage message, const char* text);

// Status 3 (invalid argument) with "Disconnected: " + reason unless a status
// is set already, then a local shutdown of the network layer, which waits
// until its threads have ended.
void DisconnectWithReason(Worker_Connection& connection, std::string_view reason);

// The timeout of a command or entity request: the caller's when given and
// not 0, else the low 32 bits of the connection's default command timeout.
std::uint32_t CommandTimeoutMs(const Worker_Connection& connection,
                               const std::uint32_t* timeout_ms);

// Queues the worker_metrics message of the record, which is only read (its
// keys are copied into the message).
void QueueWorkerMetricsMessage(Worker_Connection& connection, const Worker_Metrics& metrics);

// Registers an entity request of `kind` with the command handler and queues
// its begin_command, whose system command request is a copy of `request`
// (serialized now, so whatever `request` refers to may go once this returns).
// Returns the request id. A request that cannot be serialized (2 GiB or more)
// is registered but not sent: it ends as a local timeout.
std::int64_t SendEntityRequest(Worker_Connection& connection,
                               message_pipeline::PendingRequestKind kind, std::int64_t entity_id,
                               const std::uint32_t* timeout_ms,
                               pbio_temporary::solvenmark::protocol::SystemCommandRequest request);

// Sets the alternative of `out` that the record's type names, its
// sub-constraints recursively. False when a type at any depth is unknown;
// `out` then holds a partial encoding.
bool EncodeQueryConstraint(const Worker_QueryConstraint& constraint,
                           pbio_temporary::solvenmark::protocol::Constraint out);
