/*
 * Declares the metric catalogue as X-macro tables and expands them into group tags, typed handles
 * and a compile-time definition count; catalogue.cc expands the same table into registrations and
 * histogram bounds. A row's life has three steps: registration at load time, the registry's freeze
 * that fills its handle, then ResolveMetric against a built instance set. Because every expansion
 * takes the same five kind macros, each kind macro must accept the arguments its rows pass. The
 * udp rows sit inside the main table, so they are registered once through it. Those 14 rows, 2
 * gauges and 12 counters, add 26 to kCatalogueDefinitionCount.
 */
#pragma once
// Every metric the library registers, in one table.
//
// WORKER_METRIC_GROUPS lists the groups: each is switched on in an instance set
// by the component named beside it. WORKER_METRIC_CATALOGUE lists the metrics
// by group and kind; the registrations (catalogue.cc), the typed handles below
// and the definition count all come from it. A metric's text name is its
// identifier. The handles live in metric_handles::<group>, since two names are
// registered under two groups each.
//
// The registrations run as a static initialiser of catalogue.cc, which also
// defines MetricsRegistry::Instance(): whatever uses the process-wide registry
// links the catalogue in with it.

#include <cstddef>
#include <cstdint>

#include "metrics/instances.h"
#include "metrics/registry.h"

// X(group): the groups, with the component that enables each.
#define WORKER_METRIC_GROUPS(X)                                                 \
  X(connection)          /* worker connection object */                        \
  X(queue_fill)          /* network layer of the worker connection */          \
  X(op_list)             /* message pipeline */                                \
  X(command_handler)     /* command handler of the message pipeline */         \
  X(connection_manager)  /* modular connection manager */                      \
  X(connection_protocol) /* each modular connection */                         \
  X(kcp)                 /* modular KCP protocol's stream set-up */            \
  X(kcp_packetizer)      /* KCP packetizer */                                  \
  X(packetizer)          /* EnablePacketizerMetrics: KCP packetizer, Shove */  \
  X(stream_packer)       /* stream packer */                                   \
  X(receive_window)      /* receive-window flow control */                     \
  X(tcp_streams)         /* TCP shard streams and server */                    \
  X(tcp_connections)     /* TCP shards, server and client */                   \
  X(erasure_coding)      /* forward-error-correction decoder */                \
  X(tick_duration)       /* datagram layer's tick-duration gauge */            \
  X(udp)                 /* datagram session manager */                        \
  X(delta_ingress)       /* decoding delta-compression cache */                \
  X(delta_egress)        /* encoding delta-compression cache */                \
  X(legacy_connection)   /* legacy connection */                               \
  X(kcp_transport)       /* legacy KCP transport */                            \
  X(raknet)              /* legacy RakNet transport */

// The udp group's rows, a table of their own so that the datagram session
// manager derives its set of resolved instances from them.
#define WORKER_METRIC_CATALOGUE_UDP(DOUBLE_GAUGE, INTEGER_GAUGE, COUNTER, RATE, INTEGER_HISTOGRAM) \
  INTEGER_GAUGE(udp, udp_active_established_sessions)                                             \
  INTEGER_GAUGE(udp, udp_active_unestablished_sessions)                                           \
  COUNTER(udp, udp_egress_bytes)                                                                  \
  COUNTER(udp, udp_egress_datagrams)                                                              \
  COUNTER(udp, udp_ingress_bytes)                                                                 \
  COUNTER(udp, udp_ingress_datagrams)                                                             \
  COUNTER(udp, udp_session_establishment_failures)                                                \
  COUNTER(udp, udp_session_establishment_initiations)                                             \
  COUNTER(udp, udp_session_establishment_rejections)                                              \
  COUNTER(udp, udp_session_establishment_requests)                                                \
  COUNTER(udp, udp_session_establishment_successes)                                               \
  COUNTER(udp, udp_session_establishment_verifications_requested)                                 \
  COUNTER(udp, udp_session_id_truncation_resets)                                                  \
  COUNTER(udp, udp_session_id_truncation_resets_requested)

// The metrics. DOUBLE_GAUGE(group, name), INTEGER_GAUGE(group, name),
// COUNTER(group, name) for a counter with its "_rate" twin (two definitions),
// RATE(group, name) for a rate whose own name ends in "_rate", and
// INTEGER_HISTOGRAM(group, name, bounds...).
#define WORKER_METRIC_CATALOGUE(DOUBLE_GAUGE, INTEGER_GAUGE, COUNTER, RATE, INTEGER_HISTOGRAM) \
  INTEGER_GAUGE(connection, connection_oplist_queue_size)                                     \
  INTEGER_GAUGE(connection, connection_receive_queue_size)                                    \
  INTEGER_GAUGE(connection, connection_send_queue_size)                                       \
  RATE(connection, connection_add_component_op_receive_rate)                                  \
  RATE(connection, connection_add_component_send_rate)                                        \
  RATE(connection, connection_add_entity_op_receive_rate)                                     \
  RATE(connection, connection_authority_change_op_receive_rate)                               \
  RATE(connection, connection_authority_loss_imminent_acknowledgement_send_rate)              \
  RATE(connection, connection_command_failure_send_rate)                                      \
  RATE(connection, connection_command_failure_short_circuit_rate)                             \
  RATE(connection, connection_command_request_op_receive_rate)                                \
  RATE(connection, connection_command_request_send_rate)                                      \
  RATE(connection, connection_command_request_short_circuit_rate)                             \
  RATE(connection, connection_command_response_op_receive_rate)                               \
  RATE(connection, connection_command_response_send_rate)                                     \
  RATE(connection, connection_command_response_short_circuit_rate)                            \
  RATE(connection, connection_component_interest_send_rate)                                   \
  RATE(connection, connection_component_update_op_receive_rate)                               \
  RATE(connection, connection_component_update_send_rate)                                     \
  RATE(connection, connection_create_entity_request_send_rate)                                \
  RATE(connection, connection_create_entity_response_op_receive_rate)                         \
  RATE(connection, connection_critical_section_op_receive_rate)                               \
  RATE(connection, connection_delete_entity_request_send_rate)                                \
  RATE(connection, connection_delete_entity_response_op_receive_rate)                         \
  RATE(connection, connection_entity_query_request_send_rate)                                 \
  RATE(connection, connection_entity_query_response_op_receive_rate)                          \
  RATE(connection, connection_flag_update_op_receive_rate)                                    \
  RATE(connection, connection_log_message_send_rate)                                          \
  RATE(connection, connection_remove_component_op_receive_rate)                               \
  RATE(connection, connection_remove_component_send_rate)                                     \
  RATE(connection, connection_remove_entity_op_receive_rate)                                  \
  RATE(connection, connection_reserve_entity_ids_request_send_rate)                           \
  RATE(connection, connection_reserve_entity_ids_response_op_receive_rate)                    \
  RATE(queue_fill, connection_receive_queue_fill_rate)                                        \
  RATE(queue_fill, connection_send_queue_fill_rate)                                           \
  COUNTER(op_list, connection_local_command_timeouts)                                         \
  RATE(op_list, connection_oplist_queue_fill_rate)                                            \
  COUNTER(command_handler, connection_unexpected_command_response_receives)                   \
  INTEGER_GAUGE(connection_manager, connection_active_connections)                            \
  INTEGER_GAUGE(connection_manager, connection_negotiating_connections)                       \
  INTEGER_GAUGE(connection_manager, connection_terminating_connections)                       \
  COUNTER(connection_manager, connection_disconnects)                                         \
  COUNTER(connection_manager, connection_egress_messages)                                     \
  COUNTER(connection_manager, connection_ingress_messages)                                    \
  COUNTER(connection_manager, connection_negotiation_failures)                                \
  COUNTER(connection_manager, connection_negotiation_initiations)                             \
  COUNTER(connection_manager, connection_negotiation_successes)                                \
  COUNTER(connection_protocol, protocol_egress_bytes)                                         \
  COUNTER(connection_protocol, protocol_egress_messages)                                      \
  COUNTER(connection_protocol, protocol_egress_payloads)                                      \
  COUNTER(connection_protocol, protocol_ingress_bytes)                                        \
  COUNTER(connection_protocol, protocol_ingress_messages)                                     \
  COUNTER(connection_protocol, protocol_ingress_payloads)                                     \
  DOUBLE_GAUGE(kcp, kcp_round_trip_time_variation_seconds)                                    \
  DOUBLE_GAUGE(kcp, kcp_smoothed_round_trip_time_seconds)                                     \
  INTEGER_GAUGE(kcp, kcp_congestion_control_window_size)                                      \
  INTEGER_HISTOGRAM(kcp, kcp_resends_by_packet, 0, 1, 2)                                      \
  DOUBLE_GAUGE(kcp_packetizer, kcp_packetizer_average_messages_per_packet)                    \
  DOUBLE_GAUGE(packetizer, packetizer_compression_ratio_estimate)                             \
  COUNTER(packetizer, packetizer_compression_bytes_saved)                                     \
  DOUBLE_GAUGE(stream_packer, stream_packer_compression_ratio_estimate)                       \
  COUNTER(stream_packer, stream_packer_compression_bytes_saved)                               \
  INTEGER_GAUGE(receive_window, receive_window_available_bytes)                               \
  INTEGER_GAUGE(receive_window, remote_receive_window_available_bytes)                        \
  INTEGER_GAUGE(tcp_streams, tcp_open_streams)                                                \
  COUNTER(tcp_streams, tcp_egress_bytes)                                                      \
  COUNTER(tcp_streams, tcp_ingress_bytes)                                                     \
  INTEGER_GAUGE(tcp_connections, tcp_active_connections)                                      \
  COUNTER(tcp_connections, tcp_disconnections)                                                \
  COUNTER(tcp_connections, tcp_egress_messages)                                               \
  COUNTER(tcp_connections, tcp_establishment_failures)                                        \
  COUNTER(tcp_connections, tcp_establishment_initiations)                                     \
  COUNTER(tcp_connections, tcp_establishment_successes)                                       \
  COUNTER(tcp_connections, tcp_ingress_messages)                                              \
  COUNTER(tcp_connections, tcp_stream_rejections)                                             \
  COUNTER(erasure_coding, erasure_coding_completed_batches)                                   \
  COUNTER(erasure_coding, erasure_coding_recovered_batches)                                   \
  COUNTER(erasure_coding, erasure_coding_unrecoverable_batches)                               \
  INTEGER_GAUGE(tick_duration, total_tick_duration_ms)                                        \
  WORKER_METRIC_CATALOGUE_UDP(DOUBLE_GAUGE, INTEGER_GAUGE, COUNTER, RATE, INTEGER_HISTOGRAM)   \
  COUNTER(delta_ingress, connection_delta_compression_ingress_bandwidth_saved_bytes)          \
  COUNTER(delta_egress, connection_delta_compression_egress_bandwidth_saved_bytes)            \
  COUNTER(delta_egress, connection_delta_compression_egress_diffs_abandoned)                  \
  COUNTER(delta_egress, connection_delta_compression_egress_total_diffs_sent)                 \
  COUNTER(legacy_connection, connection_egress_bytes)                                         \
  COUNTER(legacy_connection, connection_ingress_bytes)                                        \
  DOUBLE_GAUGE(kcp_transport, kcp_round_trip_time_variation_seconds)                          \
  DOUBLE_GAUGE(kcp_transport, kcp_smoothed_round_trip_time_seconds)                           \
  INTEGER_GAUGE(kcp_transport, kcp_recv_queue_size_packets)                                   \
  INTEGER_GAUGE(kcp_transport, kcp_send_queue_size_packets)                                   \
  INTEGER_HISTOGRAM(kcp_transport, kcp_packet_send_count, 1, 2, 3)                            \
  DOUBLE_GAUGE(raknet, raknet_last_ping_seconds)                                              \
  DOUBLE_GAUGE(raknet, raknet_packet_loss_last_second)                                        \
  DOUBLE_GAUGE(raknet, raknet_packet_loss_lifetime)                                           \
  DOUBLE_GAUGE(raknet, raknet_send_buffer_size_bytes)                                         \
  INTEGER_GAUGE(raknet, raknet_congestion_control_bytes_per_second_limit)                     \
  INTEGER_GAUGE(raknet, raknet_outgoing_bandwidth_bytes_per_second_limit)                     \
  INTEGER_GAUGE(raknet, raknet_receive_buffer_size)                                           \
  INTEGER_GAUGE(raknet, raknet_resend_buffer_size)                                            \
  INTEGER_GAUGE(raknet, raknet_resend_buffer_size_bytes)                                      \
  INTEGER_GAUGE(raknet, raknet_send_buffer_size)

// Group tags: metric_groups::<group>, the address of a static anchor.
namespace metric_groups {
namespace anchors {
// Each group gets a one-byte inline constexpr anchor. Being inline, the anchor is one object
// across every translation unit that includes this header, so its address is a single value
// program-wide. Its stored value is never used; only the address serves as the group's identity.
// The anchors sit in a nested namespace because the tags below take the groups' own names inside
// metric_groups, and the two would otherwise clash. Expanding WORKER_METRIC_GROUPS yields 21
// anchors, from connection through raknet.
#define WORKER_METRIC_GROUP_ANCHOR(group) inline constexpr char group = 0;
WORKER_METRIC_GROUPS(WORKER_METRIC_GROUP_ANCHOR)
#undef WORKER_METRIC_GROUP_ANCHOR
}  // namespace anchors
// Each tag wraps its group's anchor address, so every group's tag holds a distinct address. That
// is what lets a name registered under two groups stay two definitions.
// kcp_round_trip_time_variation_seconds, for instance, is listed under both kcp and kcp_transport.
// The rate-twin linking in instances.cc also compares groups, so a counter in one group can never
// feed a rate in another. The tags are constexpr, so components can pass metric_groups::<group>
// anywhere a constant is needed.
#define WORKER_METRIC_GROUP_TAG(group) inline constexpr MetricGroupTag group{&anchors::group};
WORKER_METRIC_GROUPS(WORKER_METRIC_GROUP_TAG)
#undef WORKER_METRIC_GROUP_TAG
}  // namespace metric_groups

// Handles: metric_handles::<group>::<name>, filled in by the registry's
// freeze. Resolve one against a set with ResolveMetric(set, handle).
#define WORKER_METRIC_HANDLE_DOUBLE_GAUGE(group, name) \
  namespace metric_handles::group {                    \
  inline DoubleGaugeHandle name;                       \
  }
// An integer gauge row gets an IntegerHandle. This is the same handle kind a counter's counter
// half is registered with, through RegisterInteger, so gauges and counters both become integer
// instances. Reading either reports the current value as a double and leaves it unchanged.
#define WORKER_METRIC_HANDLE_INTEGER_GAUGE(group, name) \
  namespace metric_handles::group {                     \
  inline IntegerHandle name;                            \
  }
// A counter row's handle holds two indexes. RegisterCounterAndRate fills them with its two
// registrations: the counter under the bare name and the rate under the name plus "_rate". Reading
// the rate reports what was added to the rate itself plus the counter's growth since the rate's
// previous read, per second. For example, growth from 100 to 350 over 500 ms reads as 500 per
// second. The counter itself keeps its running total.
#define WORKER_METRIC_HANDLE_COUNTER(group, name) \
  namespace metric_handles::group {               \
  inline CounterAndRateHandle name;               \
  }
// A RATE row registers through RegisterRate alone, unlike a COUNTER row, so no integer metric of
// the same name and group is registered beside it. The rate twin linking therefore finds nothing
// to link it to. Reading it reports only the increments added to the rate itself, divided by the
// seconds since the previous read, and then clears them.
#define WORKER_METRIC_HANDLE_RATE(group, name) \
  namespace metric_handles::group {            \
  inline RateHandle name;                      \
  }
// The trailing bound arguments are absorbed by the variadic parameter here; only the bounds
// expansion in catalogue.cc uses them. The bounds must be given in ascending order, because
// Observe finds a bucket by binary search. kcp_packet_send_count, with bounds 1, 2, 3, gets four
// buckets: up to 1, up to 2, up to 3, and a final one bounded by the largest 64-bit value for
// everything above.
#define WORKER_METRIC_HANDLE_INTEGER_HISTOGRAM(group, name, ...) \
  namespace metric_handles::group {                              \
  inline IntegerHistogramHandle name;                            \
  }
// Expands to one inline variable per row, so every includer shares a single handle that the
// registry writes during its freeze and ResolveMetric reads. Because handles are nested by group,
// the names listed under both kcp and kcp_transport become separate handles,
// metric_handles::kcp::<name> and metric_handles::kcp_transport::<name>, and never collide. A
// handle used before the registry's freeze still holds its initial value.
WORKER_METRIC_CATALOGUE(WORKER_METRIC_HANDLE_DOUBLE_GAUGE, WORKER_METRIC_HANDLE_INTEGER_GAUGE,
                        WORKER_METRIC_HANDLE_COUNTER, WORKER_METRIC_HANDLE_RATE,
                        WORKER_METRIC_HANDLE_INTEGER_HISTOGRAM)
#undef WORKER_METRIC_HANDLE_DOUBLE_GAUGE
#undef WORKER_METRIC_HANDLE_INTEGER_GAUGE
#undef WORKER_METRIC_HANDLE_COUNTER
#undef WORKER_METRIC_HANDLE_RATE
#undef WORKER_METRIC_HANDLE_INTEGER_HISTOGRAM

// Number of definitions the catalogue registers (a counter and its twin are
// two).
#define WORKER_METRIC_COUNT_ONE(group, name, ...) +1
#define WORKER_METRIC_COUNT_TWO(group, name) +2
inline constexpr std::size_t kCatalogueDefinitionCount =
    0 WORKER_METRIC_CATALOGUE(WORKER_METRIC_COUNT_ONE, WORKER_METRIC_COUNT_ONE,
                              WORKER_METRIC_COUNT_TWO, WORKER_METRIC_COUNT_ONE,
                              WORKER_METRIC_COUNT_ONE);
#undef WORKER_METRIC_COUNT_ONE
#undef WORKER_METRIC_COUNT_TWO

// The packetizer group's operations, shared by the KCP packetizer and the
// Shove protocol.
void EnablePacketizerMetrics(std::span<MetricInstance> set);
// Adds n to "packetizer_compression_bytes_saved" and its "_rate" twin; returns
// the counter's previous value.
std::uint64_t AddPacketizerCompressionBytesSaved(std::span<MetricInstance> set, std::uint64_t n);
// Sets the packetizer_compression_ratio_estimate gauge in this set. A gauge read reports its
// current value and, unlike a rate or histogram read, does not reset it.
void SetPacketizerCompressionRatioEstimate(std::span<MetricInstance> set, double value);
