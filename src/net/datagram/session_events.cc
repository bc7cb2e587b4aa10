/*
 * Formats session ids for logs and writes session status lines. Binds the UDP metric handles and
 * sends datagrams, prepending the session header when there is one and counting egress bytes and
 * datagrams. The send helpers ignore SendTo's result, so the metrics count datagrams handed to the
 * layer, not confirmed sends.
 */
#include "net/datagram/session_events.h"

#include <cstring>

#include "logging/escape.h"

namespace shunt::datagram {

usl::string SessionIdToString(std::uint64_t session_id) {
  usl::string text = "session";
  // Id 0 gives the bare word "session". Others get 16 zero-padded lowercase hex digits, for
  // example 0x2a gives "session 000000000000002a".
  if (session_id != 0) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char hex[17];
    // Digit i takes the nibble at bit 60 - 4i, so the most significant nibble comes first.
    for (int i = 0; i < 16; ++i) hex[i] = kDigits[(session_id >> (60 - 4 * i)) & 0xF];
    text.push_back(' ');
    text.append(hex, 16);
  }
  return text;
}

usl::string SessionIdToString(const Session* session) {
  // A null session is logged like id 0.
  return SessionIdToString(session != nullptr ? session->id : 0);
}

void LogSessionEvent(logging::Logger& logger, logging::Level level, std::uint64_t session_id,
                     std::string_view message, const ErrorT<ErrorCode>* error) {
  // Returning here first means no text is built for a filtered-out level.
  if (!logger.ShouldLog(logging::Category::kNetStatus, level)) return;
  usl::string line = SessionIdToString(session_id);
  line.push_back(' ');
  line.append(message);
  if (error != nullptr) {
    // An error's message may be a peer's text (a rejection reason).
    line.append(": ").append(ErrorCodeName(error->code)).append(": ");
    line.append(logging::EscapePeerText(error->message));
  }
  logger.Write(logging::Category::kNetStatus, level, line);
}

UdpMetrics::UdpMetrics(InternalMetrics& set) {
// The catalogue expands one macro per metric. Gauges keep a pointer to the resolved handle,
// counters keep the value Resolve returns, and the other kinds expand to nothing.
#define WORKER_UDP_RESOLVE_NONE(group, name, ...)
#define WORKER_UDP_RESOLVE_GAUGE(group, name) name = &set.Resolve(metric_handles::udp::name);
#define WORKER_UDP_RESOLVE_COUNTER(group, name) name = set.Resolve(metric_handles::udp::name);
  WORKER_METRIC_CATALOGUE_UDP(WORKER_UDP_RESOLVE_NONE, WORKER_UDP_RESOLVE_GAUGE,
                              WORKER_UDP_RESOLVE_COUNTER, WORKER_UDP_RESOLVE_NONE,
                              WORKER_UDP_RESOLVE_NONE)
#undef WORKER_UDP_RESOLVE_NONE
#undef WORKER_UDP_RESOLVE_GAUGE
#undef WORKER_UDP_RESOLVE_COUNTER
}

void SendDatagrams(const std::optional<SessionHeader>& header, DatagramLayer& layer,
                   const netcore::Address& address, DatagramList& datagrams, UdpMetrics& metrics) {
  unsigned char header_bytes[kMaxSessionHeaderSize];
  std::size_t header_size = 0;
  // The header is serialized once and copied in front of each datagram. A missing header leaves
  // the size at 0, so nothing is prepended.
  if (header) {
    header_size = header->SerializedSize();
    header->Serialize(std::span(header_bytes, header_size));
  }
  for (DatagramBuffer& datagram : datagrams) {
    if (header_size != 0) {
      // The buffers are changed in place: after this call each one carries the header, so sending
      // the same list again would add a second header.
      std::memcpy(datagram.extend_front(header_size), header_bytes, header_size);
    }
    (void)layer.SendTo(address, datagram.span());
    // Counts the bytes including the header.
    metrics.udp_egress_bytes.Add(datagram.size());
  }
  metrics.udp_egress_datagrams.Add(datagrams.size());
}

// Sends the buffer as it is, with no session header added.
void SendDatagram(DatagramLayer& layer, const netcore::Address& address, DatagramBuffer datagram,
                  UdpMetrics& metrics) {
  (void)layer.SendTo(address, datagram.span());
  metrics.udp_egress_bytes.Add(datagram.size());
  metrics.udp_egress_datagrams.Add(1);
}

void IncreaseTotalTickDuration(InternalMetrics& set, std::uint64_t milliseconds) {
  set.Resolve(metric_handles::tick_duration::total_tick_duration_ms).Add(milliseconds);
}

void DecreaseTotalTickDuration(InternalMetrics& set, std::uint64_t milliseconds) {
  // Subtracts from the same counter that IncreaseTotalTickDuration adds to, resolving the handle
  // again on each call.
  set.Resolve(metric_handles::tick_duration::total_tick_duration_ms).Subtract(milliseconds);
}

}  // namespace shunt::datagram
