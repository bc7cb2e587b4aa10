/* Prints the size of every connection record of worker.h and the offset of
 * each of its fields, one per line ("size NAME N", "offset NAME.FIELD N"),
 * for tests/c_api/abi_check.py to compare with its own declarations. */
#include "worker_sdk/worker.h"

#include <stddef.h>
#include <stdio.h>

/* #record turns the macro argument into a string literal, so the printed name is exactly the token
   written at the call. sizeof yields size_t, and the cast matches %lu, because passing a size_t
   where unsigned long is expected is undefined wherever the two types differ. */
#define SIZE(record) printf("size %s %lu\n", #record, (unsigned long)sizeof(record))
/* offsetof accepts only a member of the named record, so a FIELD line naming a field that no
   longer exists fails to compile instead of printing a wrong line. Example: FIELD(Worker_LogData,
   content) prints "offset Worker_LogData.content" followed by the byte offset. */
#define FIELD(record, field) \
  printf("offset %s.%s %lu\n", #record, #field, (unsigned long)offsetof(record, field))

/* Lines appear in call order, each record's size line before its offset lines. A record or field
   without a call here is not printed at all, so a field added to worker.h needs its own FIELD line
   before its position is compared. */
int main(void) {
  /* Four offsets, each printed separately. A field whose type changes alignment moves its own
     offset and those of later fields, so a single edit in the header can show up as several
     differing lines. */
  SIZE(Worker_LogData);
  FIELD(Worker_LogData, timestamp);
  FIELD(Worker_LogData, categories);
  FIELD(Worker_LogData, log_level);
  FIELD(Worker_LogData, content);

  /* Printed ahead of Worker_LogsinkParameters, which lists rotating_logfile among its fields.
     FIELD reaches only direct members, so the offsets inside that field come from this record's
     own lines. */
  SIZE(Worker_RotatingFileLogsinkParameters);
  FIELD(Worker_RotatingFileLogsinkParameters, log_prefix);
  FIELD(Worker_RotatingFileLogsinkParameters, max_log_files);
  FIELD(Worker_RotatingFileLogsinkParameters, max_log_file_size_bytes);

  /* Eight offsets. A field inserted in the middle of this record shows up as a shifted offset on
     every line after it. */
  SIZE(Worker_LogsinkParameters);
  FIELD(Worker_LogsinkParameters, logsink_type);
  FIELD(Worker_LogsinkParameters, filter_categories);
  FIELD(Worker_LogsinkParameters, filter_level);
  FIELD(Worker_LogsinkParameters, filter_callback);
  FIELD(Worker_LogsinkParameters, filter_user_data);
  FIELD(Worker_LogsinkParameters, rotating_logfile);
  FIELD(Worker_LogsinkParameters, log_callback);
  FIELD(Worker_LogsinkParameters, log_callback_user_data);

  /* Only one field is listed, so the size line is what reveals padding or unlisted members beyond
     link_timeout_millis. */
  SIZE(Worker_RakNetParameters);
  FIELD(Worker_RakNetParameters, link_timeout_millis);

  /* The TCP, erasure-codec and heartbeat records are printed before Worker_KcpParameters, which
     lists erasure_codec and heartbeat as fields of its own. */
  SIZE(Worker_TcpParameters);
  FIELD(Worker_TcpParameters, multiplex_level);
  FIELD(Worker_TcpParameters, send_buffer_size);
  FIELD(Worker_TcpParameters, receive_buffer_size);
  FIELD(Worker_TcpParameters, no_delay);

  SIZE(Worker_ErasureCodecParameters);
  FIELD(Worker_ErasureCodecParameters, original_packets);
  FIELD(Worker_ErasureCodecParameters, recovery_packets);
  FIELD(Worker_ErasureCodecParameters, window_size);

  SIZE(Worker_HeartbeatParameters);
  FIELD(Worker_HeartbeatParameters, interval_millis);
  FIELD(Worker_HeartbeatParameters, timeout_millis);

  /* Twelve offsets, the most of any transport record here. erasure_codec and heartbeat appear by
     name only, with their inner offsets taken from the records printed just above. */
  SIZE(Worker_KcpParameters);
  FIELD(Worker_KcpParameters, fast_retransmission);
  FIELD(Worker_KcpParameters, early_retransmission);
  FIELD(Worker_KcpParameters, non_concessional_flow_control);
  FIELD(Worker_KcpParameters, multiplex_level);
  FIELD(Worker_KcpParameters, update_interval_millis);
  FIELD(Worker_KcpParameters, min_rto_millis);
  FIELD(Worker_KcpParameters, send_window_size);
  FIELD(Worker_KcpParameters, receive_window_size);
  FIELD(Worker_KcpParameters, enable_erasure_codec);
  FIELD(Worker_KcpParameters, erasure_codec);
  FIELD(Worker_KcpParameters, heartbeat);
  FIELD(Worker_KcpParameters, security_type);

  /* Five fields, listed in a different order from the same names in Worker_KcpParameters, with
     update_interval_millis first here. Each record's offsets must be compared separately rather
     than by field name. */
  SIZE(Worker_KcpTransportParameters);
  FIELD(Worker_KcpTransportParameters, update_interval_millis);
  FIELD(Worker_KcpTransportParameters, fast_retransmission);
  FIELD(Worker_KcpTransportParameters, early_retransmission);
  FIELD(Worker_KcpTransportParameters, non_concessional_flow_control);
  FIELD(Worker_KcpTransportParameters, min_rto_millis);

  /* Printed before both modular records, each of which lists a flow_control field. */
  SIZE(Worker_FlowControlParameters);
  FIELD(Worker_FlowControlParameters, downstream_window_size_bytes);
  FIELD(Worker_FlowControlParameters, upstream_window_size_bytes);

  /* Eleven offsets: downstream and upstream pairs for the KCP, erasure-codec, heartbeat and
     compression fields, then flow_control last. */
  SIZE(Worker_ModularKcpParameters);
  FIELD(Worker_ModularKcpParameters, security_type);
  FIELD(Worker_ModularKcpParameters, multiplex_level);
  FIELD(Worker_ModularKcpParameters, downstream_kcp);
  FIELD(Worker_ModularKcpParameters, upstream_kcp);
  FIELD(Worker_ModularKcpParameters, downstream_erasure_codec);
  FIELD(Worker_ModularKcpParameters, upstream_erasure_codec);
  FIELD(Worker_ModularKcpParameters, downstream_heartbeat);
  FIELD(Worker_ModularKcpParameters, upstream_heartbeat);
  FIELD(Worker_ModularKcpParameters, downstream_compression);
  FIELD(Worker_ModularKcpParameters, upstream_compression);
  FIELD(Worker_ModularKcpParameters, flow_control);

  /* Nine offsets with the same downstream/upstream pairing as the modular KCP record, but flush
     delays take the place of the KCP and erasure-codec pairs. */
  SIZE(Worker_ModularTcpParameters);
  FIELD(Worker_ModularTcpParameters, security_type);
  FIELD(Worker_ModularTcpParameters, multiplex_level);
  FIELD(Worker_ModularTcpParameters, downstream_flush_delay_millis);
  FIELD(Worker_ModularTcpParameters, upstream_flush_delay_millis);
  FIELD(Worker_ModularTcpParameters, downstream_heartbeat);
  FIELD(Worker_ModularTcpParameters, upstream_heartbeat);
  FIELD(Worker_ModularTcpParameters, downstream_compression);
  FIELD(Worker_ModularTcpParameters, upstream_compression);
  FIELD(Worker_ModularTcpParameters, flow_control);

  /* Each transport record above appears here as one field (raknet, tcp, kcp, modular_kcp,
     modular_tcp), so this size line changes whenever any of them grows.
     default_command_timeout_millis is the field that CommandTimeoutMs reads. */
  SIZE(Worker_NetworkParameters);
  FIELD(Worker_NetworkParameters, use_external_ip);
  FIELD(Worker_NetworkParameters, connection_type);
  FIELD(Worker_NetworkParameters, raknet);
  FIELD(Worker_NetworkParameters, tcp);
  FIELD(Worker_NetworkParameters, kcp);
  FIELD(Worker_NetworkParameters, modular_kcp);
  FIELD(Worker_NetworkParameters, modular_tcp);
  FIELD(Worker_NetworkParameters, connection_timeout_millis);
  FIELD(Worker_NetworkParameters, default_command_timeout_millis);

  /* Same three field names as Worker_RotatingFileLogsinkParameters, but a distinct record, so both
     sets of offsets are printed and checked on their own. */
  SIZE(Worker_ProtocolLoggingParameters);
  FIELD(Worker_ProtocolLoggingParameters, log_prefix);
  FIELD(Worker_ProtocolLoggingParameters, max_log_files);
  FIELD(Worker_ProtocolLoggingParameters, max_log_file_size_bytes);

  /* Worker_ConnectionParameters below lists this record as its thread_affinity field. */
  SIZE(Worker_ThreadAffinityParameters);
  FIELD(Worker_ThreadAffinityParameters, receive_threads_affinity_mask);
  FIELD(Worker_ThreadAffinityParameters, send_threads_affinity_mask);
  FIELD(Worker_ThreadAffinityParameters, legacy_threads_affinity_mask);

  /* Eighteen offsets: component_id and user_data, then sixteen slots. There are four each for
     command requests, command responses, component data and component updates, every set in the
     order free, copy, deserialize, serialize. */
  SIZE(Worker_ComponentVtable);
  FIELD(Worker_ComponentVtable, component_id);
  FIELD(Worker_ComponentVtable, user_data);
  FIELD(Worker_ComponentVtable, command_request_free);
  FIELD(Worker_ComponentVtable, command_request_copy);
  FIELD(Worker_ComponentVtable, command_request_deserialize);
  FIELD(Worker_ComponentVtable, command_request_serialize);
  FIELD(Worker_ComponentVtable, command_response_free);
  FIELD(Worker_ComponentVtable, command_response_copy);
  FIELD(Worker_ComponentVtable, command_response_deserialize);
  FIELD(Worker_ComponentVtable, command_response_serialize);
  FIELD(Worker_ComponentVtable, component_data_free);
  FIELD(Worker_ComponentVtable, component_data_copy);
  FIELD(Worker_ComponentVtable, component_data_deserialize);
  FIELD(Worker_ComponentVtable, component_data_serialize);
  FIELD(Worker_ComponentVtable, component_update_free);
  FIELD(Worker_ComponentVtable, component_update_copy);
  FIELD(Worker_ComponentVtable, component_update_deserialize);
  FIELD(Worker_ComponentVtable, component_update_serialize);

  /* Sixteen offsets, the most in this file. network, protocol_logging and thread_affinity are
     whole records, and logsinks and component_vtables are listed next to their count fields. */
  SIZE(Worker_ConnectionParameters);
  FIELD(Worker_ConnectionParameters, worker_type);
  FIELD(Worker_ConnectionParameters, network);
  FIELD(Worker_ConnectionParameters, send_queue_capacity);
  FIELD(Worker_ConnectionParameters, receive_queue_capacity);
  FIELD(Worker_ConnectionParameters, log_message_queue_capacity);
  FIELD(Worker_ConnectionParameters, built_in_metrics_report_period_millis);
  FIELD(Worker_ConnectionParameters, protocol_logging);
  FIELD(Worker_ConnectionParameters, enable_protocol_logging_at_startup);
  FIELD(Worker_ConnectionParameters, logsink_count);
  FIELD(Worker_ConnectionParameters, logsinks);
  FIELD(Worker_ConnectionParameters, enable_logging_at_startup);
  FIELD(Worker_ConnectionParameters, enable_dynamic_components);
  FIELD(Worker_ConnectionParameters, thread_affinity);
  FIELD(Worker_ConnectionParameters, component_vtable_count);
  FIELD(Worker_ConnectionParameters, component_vtables);
  FIELD(Worker_ConnectionParameters, default_component_vtable);

  /* Three credential records, each with its size line directly followed by its fields.
     Worker_LocatorParameters below lists one field per credential record after credentials_type. */
  SIZE(Worker_LoginTokenCredentials);
  FIELD(Worker_LoginTokenCredentials, token);
  SIZE(Worker_SteamCredentials);
  FIELD(Worker_SteamCredentials, ticket);
  FIELD(Worker_SteamCredentials, deployment_tag);
  SIZE(Worker_PlayerIdentityCredentials);
  FIELD(Worker_PlayerIdentityCredentials, player_identity_token);
  FIELD(Worker_PlayerIdentityCredentials, login_token);

  SIZE(Worker_LocatorParameters);
  FIELD(Worker_LocatorParameters, project_name);
  FIELD(Worker_LocatorParameters, credentials_type);
  FIELD(Worker_LocatorParameters, login_token);
  FIELD(Worker_LocatorParameters, steam);
  FIELD(Worker_LocatorParameters, player_identity);
  FIELD(Worker_LocatorParameters, use_insecure_connection);
  FIELD(Worker_LocatorParameters, logging);
  FIELD(Worker_LocatorParameters, enable_protocol_logging);
  FIELD(Worker_LocatorParameters, logsink_count);
  FIELD(Worker_LocatorParameters, logsinks);

  /* Two offsets, code then detail. */
  SIZE(Worker_ConnectionStatus);
  FIELD(Worker_ConnectionStatus, code);
  FIELD(Worker_ConnectionStatus, detail);

  /* The four component and command records each list reserved before component_id, so the space of
     that field is compared too. The two command records also list command_index between
     component_id and their schema field. */
  SIZE(Worker_ComponentData);
  FIELD(Worker_ComponentData, reserved);
  FIELD(Worker_ComponentData, component_id);
  FIELD(Worker_ComponentData, schema_data);
  FIELD(Worker_ComponentData, user_handle);
  SIZE(Worker_ComponentUpdate);
  FIELD(Worker_ComponentUpdate, reserved);
  FIELD(Worker_ComponentUpdate, component_id);
  FIELD(Worker_ComponentUpdate, schema_update);
  FIELD(Worker_ComponentUpdate, user_handle);
  SIZE(Worker_CommandRequest);
  FIELD(Worker_CommandRequest, reserved);
  FIELD(Worker_CommandRequest, component_id);
  FIELD(Worker_CommandRequest, command_index);
  FIELD(Worker_CommandRequest, schema_request);
  FIELD(Worker_CommandRequest, user_handle);
  SIZE(Worker_CommandResponse);
  FIELD(Worker_CommandResponse, reserved);
  FIELD(Worker_CommandResponse, component_id);
  FIELD(Worker_CommandResponse, command_index);
  FIELD(Worker_CommandResponse, schema_response);
  FIELD(Worker_CommandResponse, user_handle);

  /* These include the metric records read by QueueWorkerMetricsMessage.
     Worker_HistogramMetricBucket is printed before Worker_HistogramMetric, whose buckets field
     sits next to bucket_count. */
  SIZE(Worker_Entity);
  FIELD(Worker_Entity, entity_id);
  FIELD(Worker_Entity, component_count);
  FIELD(Worker_Entity, components);
  SIZE(Worker_GaugeMetric);
  FIELD(Worker_GaugeMetric, key);
  FIELD(Worker_GaugeMetric, value);
  SIZE(Worker_HistogramMetricBucket);
  FIELD(Worker_HistogramMetricBucket, upper_bound);
  FIELD(Worker_HistogramMetricBucket, samples);
  SIZE(Worker_HistogramMetric);
  FIELD(Worker_HistogramMetric, key);
  FIELD(Worker_HistogramMetric, sum);
  FIELD(Worker_HistogramMetric, bucket_count);
  FIELD(Worker_HistogramMetric, buckets);
  SIZE(Worker_Metrics);
  FIELD(Worker_Metrics, load);
  FIELD(Worker_Metrics, gauge_metric_count);
  FIELD(Worker_Metrics, gauge_metrics);
  FIELD(Worker_Metrics, histogram_metric_count);
  FIELD(Worker_Metrics, histogram_metrics);

  /* One record per op kind follows, each starting with its size line. */
  SIZE(Worker_DisconnectOp);
  FIELD(Worker_DisconnectOp, connection_status_code);
  FIELD(Worker_DisconnectOp, reason);
  SIZE(Worker_FlagUpdateOp);
  FIELD(Worker_FlagUpdateOp, name);
  FIELD(Worker_FlagUpdateOp, value);
  SIZE(Worker_LogMessageOp);
  FIELD(Worker_LogMessageOp, level);
  FIELD(Worker_LogMessageOp, message);
  SIZE(Worker_MetricsOp);
  FIELD(Worker_MetricsOp, metrics);
  SIZE(Worker_CriticalSectionOp);
  FIELD(Worker_CriticalSectionOp, in_critical_section);
  SIZE(Worker_AddEntityOp);
  FIELD(Worker_AddEntityOp, entity_id);
  SIZE(Worker_RemoveEntityOp);
  FIELD(Worker_RemoveEntityOp, entity_id);
  /* All four entity-request response records list request_id first and include status_code and
     message. Only Worker_DeleteEntityResponseOp lists entity_id before status_code. */
  SIZE(Worker_ReserveEntityIdsResponseOp);
  FIELD(Worker_ReserveEntityIdsResponseOp, request_id);
  FIELD(Worker_ReserveEntityIdsResponseOp, status_code);
  FIELD(Worker_ReserveEntityIdsResponseOp, message);
  FIELD(Worker_ReserveEntityIdsResponseOp, first_entity_id);
  FIELD(Worker_ReserveEntityIdsResponseOp, number_of_entity_ids);
  SIZE(Worker_CreateEntityResponseOp);
  FIELD(Worker_CreateEntityResponseOp, request_id);
  FIELD(Worker_CreateEntityResponseOp, status_code);
  FIELD(Worker_CreateEntityResponseOp, message);
  FIELD(Worker_CreateEntityResponseOp, entity_id);
  SIZE(Worker_DeleteEntityResponseOp);
  FIELD(Worker_DeleteEntityResponseOp, request_id);
  FIELD(Worker_DeleteEntityResponseOp, entity_id);
  FIELD(Worker_DeleteEntityResponseOp, status_code);
  FIELD(Worker_DeleteEntityResponseOp, message);
  SIZE(Worker_EntityQueryResponseOp);
  FIELD(Worker_EntityQueryResponseOp, request_id);
  FIELD(Worker_EntityQueryResponseOp, status_code);
  FIELD(Worker_EntityQueryResponseOp, message);
  FIELD(Worker_EntityQueryResponseOp, result_count);
  FIELD(Worker_EntityQueryResponseOp, results);
  SIZE(Worker_AddComponentOp);
  FIELD(Worker_AddComponentOp, entity_id);
  FIELD(Worker_AddComponentOp, data);
  SIZE(Worker_RemoveComponentOp);
  FIELD(Worker_RemoveComponentOp, entity_id);
  FIELD(Worker_RemoveComponentOp, component_id);
  SIZE(Worker_AuthorityChangeOp);
  FIELD(Worker_AuthorityChangeOp, entity_id);
  FIELD(Worker_AuthorityChangeOp, component_id);
  FIELD(Worker_AuthorityChangeOp, authority);
  SIZE(Worker_ComponentUpdateOp);
  FIELD(Worker_ComponentUpdateOp, entity_id);
  FIELD(Worker_ComponentUpdateOp, update);
  SIZE(Worker_WorkerAttributes);
  FIELD(Worker_WorkerAttributes, attribute_count);
  FIELD(Worker_WorkerAttributes, attributes);
  /* Both command op records list request_id and then entity_id. The request adds timeout and
     caller fields, and the response adds status_code and message. */
  SIZE(Worker_CommandRequestOp);
  FIELD(Worker_CommandRequestOp, request_id);
  FIELD(Worker_CommandRequestOp, entity_id);
  FIELD(Worker_CommandRequestOp, timeout_millis);
  FIELD(Worker_CommandRequestOp, caller_worker_id);
  FIELD(Worker_CommandRequestOp, caller_attribute_set);
  FIELD(Worker_CommandRequestOp, request);
  SIZE(Worker_CommandResponseOp);
  FIELD(Worker_CommandResponseOp, request_id);
  FIELD(Worker_CommandResponseOp, entity_id);
  FIELD(Worker_CommandResponseOp, status_code);
  FIELD(Worker_CommandResponseOp, message);
  FIELD(Worker_CommandResponseOp, response);

  /* Worker_OpList's four offsets include its two internal fields, so their space is compared like
     the public ones. */
  SIZE(Worker_Op);
  FIELD(Worker_Op, op_type);
  FIELD(Worker_Op, op);
  SIZE(Worker_OpList);
  FIELD(Worker_OpList, ops);
  FIELD(Worker_OpList, op_count);
  FIELD(Worker_OpList, internal_payload);
  FIELD(Worker_OpList, internal_local_echoes);

  /* Send options, interest entries and the log record come before the query constraint records. */
  SIZE(Worker_SendUpdateOptions);
  FIELD(Worker_SendUpdateOptions, loopback);
  SIZE(Worker_SendCommandOptions);
  FIELD(Worker_SendCommandOptions, allow_short_circuit);
  SIZE(Worker_ComponentInterestEntry);
  FIELD(Worker_ComponentInterestEntry, component_id);
  FIELD(Worker_ComponentInterestEntry, is_interested);
  SIZE(Worker_LogMessageRecord);
  FIELD(Worker_LogMessageRecord, level);
  FIELD(Worker_LogMessageRecord, logger_name);
  FIELD(Worker_LogMessageRecord, message);
  FIELD(Worker_LogMessageRecord, entity_id);
  /* These are the fields EncodeQueryConstraint reads: entity_id, component_id, x, y, z, radius,
     the AND and OR counts and arrays, and the NOT pointer. Every inner record is printed before
     Worker_QueryConstraint and Worker_EntityQueryRecord. */
  SIZE(Worker_EntityIdConstraint);
  FIELD(Worker_EntityIdConstraint, entity_id);
  SIZE(Worker_ComponentConstraint);
  FIELD(Worker_ComponentConstraint, component_id);
  SIZE(Worker_SphereConstraint);
  FIELD(Worker_SphereConstraint, x);
  FIELD(Worker_SphereConstraint, y);
  FIELD(Worker_SphereConstraint, z);
  FIELD(Worker_SphereConstraint, radius);
  SIZE(Worker_AndConstraint);
  FIELD(Worker_AndConstraint, constraint_count);
  FIELD(Worker_AndConstraint, constraints);
  SIZE(Worker_OrConstraint);
  FIELD(Worker_OrConstraint, constraint_count);
  FIELD(Worker_OrConstraint, constraints);
  SIZE(Worker_NotConstraint);
  FIELD(Worker_NotConstraint, constraint);
  SIZE(Worker_QueryConstraint);
  FIELD(Worker_QueryConstraint, constraint_type);
  FIELD(Worker_QueryConstraint, constraint);
  SIZE(Worker_EntityQueryRecord);
  FIELD(Worker_EntityQueryRecord, constraint);
  FIELD(Worker_EntityQueryRecord, result_type);
  FIELD(Worker_EntityQueryRecord, snapshot_component_id_count);
  FIELD(Worker_EntityQueryRecord, snapshot_component_ids);
  /* The exit status is 0 once every line is printed. A layout difference shows up only in the
     printed numbers, not in the status. */
  return 0;
}
