#pragma once
// What the session managers and the registry share for reporting and
// sending: the session log line, the "udp_" metrics of an instance set, and
// the one routine that puts a header in front of datagrams and sends them.
// The metrics are atomic; everything here may run on any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/catalogue.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/datagram/datagram_layer.h"
#include "net/datagram/session.h"
#include "net/datagram/session_header.h"

namespace shunt::datagram {

// "session", then " " and 16 lower-case hex digits unless the id is 0.
usl::string SessionIdToString(std::uint64_t session_id);
usl::string SessionIdToString(const Session* session);

// Logs "session <id> <message>[: <code name>: <error message>]" under
// (NetStatus) when the logger takes that level. The error message is escaped
// (it may be a peer's text); the message is the caller's own.
void LogSessionEvent(logging::Logger& logger, logging::Level level, std::uint64_t session_id,
                     std::string_view message, const ErrorT<ErrorCode>* error = nullptr);

// The udp group's instances in one set, resolved once: one member per row of
// the catalogue's udp table, named as the metric.
struct UdpMetrics {
  explicit UdpMetrics(InternalMetrics& set);

#define WORKER_UDP_MEMBER_NONE(group, name, ...)
#define WORKER_UDP_MEMBER_GAUGE(group, name) IntegerInstance* name;
#define WORKER_UDP_MEMBER_COUNTER(group, name) CounterAndRate name;
  WORKER_METRIC_CATALOGUE_UDP(WORKER_UDP_MEMBER_NONE, WORKER_UDP_MEMBER_GAUGE,
                              WORKER_UDP_MEMBER_COUNTER, WORKER_UDP_MEMBER_NONE,
                              WORKER_UDP_MEMBER_NONE)
#undef WORKER_UDP_MEMBER_NONE
#undef WORKER_UDP_MEMBER_GAUGE
#undef WORKER_UDP_MEMBER_COUNTER
};

// Sends each datagram to the address, with the header (serialized once) in
// front of it when there is one, and counts egress. Send results are ignored.
void SendDatagrams(const std::optional<SessionHeader>& header, DatagramLayer& layer,
                   const netcore::Address& address, DatagramList& datagrams, UdpMetrics& metrics);
void SendDatagram(DatagramLayer& layer, const netcore::Address& address, DatagramBuffer datagram,
                  UdpMetrics& metrics);

// Atomically adds to or subtracts from "total_tick_duration_ms" of the set.
void IncreaseTotalTickDuration(InternalMetrics& set, std::uint64_t milliseconds);
void DecreaseTotalTickDuration(InternalMetrics& set, std::uint64_t milliseconds);

}  // namespace shunt::datagram
