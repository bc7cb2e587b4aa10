/* The Worker_* family: version, allocator hook, connections, op lists and
 * snapshots. Compiles as C99 and as C++. */
#ifndef WORKER_SDK_WORKER_H
#define WORKER_SDK_WORKER_H

#include "worker_sdk/common.h"
#include "worker_sdk/schema.h"

WORKER_EXTERN_C_BEGIN

/* The library version as (major << 16 | minor << 8 | patch). */
WORKER_API uint32_t Worker_ApiVersion(void);
/* The library version as static NUL-terminated text; never freed. */
WORKER_API const char* Worker_ApiVersionStr(void);

/* Allocator hook. Every allocation the library makes for its own objects goes
 * through these functions. The deallocate function is told the size that was
 * requested for the block, and is also called with (NULL, 0). Both must be
 * thread-safe. Install the hook before any other use of the library and keep
 * it while any object of the library exists. */
typedef void* Worker_AllocateFunction(size_t size, void* state);
typedef void Worker_DeallocateFunction(void* pointer, size_t size, void* state);
WORKER_API void Worker_Alpha_SetAllocator(Worker_AllocateFunction* allocate,
                                          Worker_DeallocateFunction* deallocate,
                                          void* state);

/* Logging. Each logsink record gives a logger one sink with its own filter;
 * levels and category bits are shared by filters, sinks and log records. */
typedef enum Worker_LogLevel {
  WORKER_LOG_LEVEL_DEBUG = 1,
  WORKER_LOG_LEVEL_INFO = 2,
  WORKER_LOG_LEVEL_WARN = 3,
  WORKER_LOG_LEVEL_ERROR = 4
} Worker_LogLevel;

/* Category bits of a log record; a filter's mask may combine them. */
typedef enum Worker_LogCategory {
  WORKER_LOG_CATEGORY_RECEIVE = 0x01,        /* "<--": messages received */
  WORKER_LOG_CATEGORY_SEND = 0x02,           /* "-->": messages sent */
  WORKER_LOG_CATEGORY_NETWORK_STATUS = 0x04, /* "(NetStatus)" */
  WORKER_LOG_CATEGORY_NETWORK = 0x08,        /* "(Net)" */
  WORKER_LOG_CATEGORY_LOGIN = 0x10,          /* "(Login)" */
  WORKER_LOG_CATEGORY_API = 0x20             /* "(API)" */
} Worker_LogCategory;

typedef enum Worker_LogsinkType {
  WORKER_LOGSINK_TYPE_ROTATING_FILE = 1,
  WORKER_LOGSINK_TYPE_CALLBACK = 2,
  WORKER_LOGSINK_TYPE_STDOUT = 3,
  WORKER_LOGSINK_TYPE_STDOUT_ANSI = 4,
  WORKER_LOGSINK_TYPE_STDERR = 5,
  WORKER_LOGSINK_TYPE_STDERR_ANSI = 6
} Worker_LogsinkType;

/* One log record as the log callback sees it. The record and its strings
 * are valid only during the call. */
typedef struct Worker_LogData {
  const char* timestamp; /* local time, "YYYY-MM-DD hh:mm:ss.mmm" */
  uint32_t categories;   /* Worker_LogCategory bits */
  uint8_t log_level;     /* Worker_LogLevel */
  const char* content;
} Worker_LogData;

/* Returns non-zero to accept a record. Called on any logging thread, also
 * before the record is built; it must not log to the same logger. */
typedef uint8_t Worker_LogFilterCallback(void* user_data, uint32_t categories, uint8_t level);
/* Receives each accepted record on the logging thread while the logger's
 * lock is held; it must not log to the same logger. */
typedef void Worker_LogCallback(void* user_data, const Worker_LogData* message);

typedef struct Worker_RotatingFileLogsinkParameters {
  /* Files are named <log_prefix><n>.log, n counting from 0; NULL means
   * "protocol-log-". */
  const char* log_prefix;
  /* How many of the newest files are kept; 0 means 10. */
  uint32_t max_log_files;
  /* A file is closed once it reaches this size; 0 means 1048576. */
  uint32_t max_log_file_size_bytes;
} Worker_RotatingFileLogsinkParameters;

typedef struct Worker_LogsinkParameters {
  uint8_t logsink_type; /* Worker_LogsinkType; other values write nothing */
  /* Used when filter_callback is NULL: a record passes when its categories
   * share a bit with filter_categories and its level is at least
   * filter_level (low 8 bits of each are used). */
  uint32_t filter_categories;
  uint32_t filter_level;
  Worker_LogFilterCallback* filter_callback; /* replaces the mask and level */
  void* filter_user_data;
  Worker_RotatingFileLogsinkParameters rotating_logfile; /* rotating file only */
  Worker_LogCallback* log_callback; /* callback only; without it the sink writes nothing */
  void* log_callback_user_data;
} Worker_LogsinkParameters;

/* Connection status codes (uint8_t in records, also the codes of login
 * failures). */
typedef enum Worker_ConnectionStatusCode {
  WORKER_CONNECTION_STATUS_CODE_SUCCESS = 1,
  WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR = 2,
  WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT = 3,
  WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR = 4,
  WORKER_CONNECTION_STATUS_CODE_TIMEOUT = 5,
  WORKER_CONNECTION_STATUS_CODE_CANCELLED = 6,
  WORKER_CONNECTION_STATUS_CODE_REJECTED = 7,
  /* A player login refused by the locator, by its refusal code 4, 3, 1, 2. */
  WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_4 = 8,
  WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_3 = 9,
  WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_1 = 10,
  WORKER_CONNECTION_STATUS_CODE_LOCATOR_REFUSAL_2 = 11,
  /* The runtime shut the connection down after it was made. */
  WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN = 12
} Worker_ConnectionStatusCode;

/* Connection parameters. Every record is owned by the caller; strings are
 * NUL-terminated, booleans are uint8_t (non-zero is true), durations are
 * milliseconds. The defaults are given after each field. The connect call
 * copies the whole record, so the caller may free it once that call
 * returns. */

/* Network stack and link protocol (Worker_NetworkParameters.connection_type). */
typedef enum Worker_NetworkConnectionType {
  WORKER_NETWORK_CONNECTION_TYPE_TCP = 0,
  WORKER_NETWORK_CONNECTION_TYPE_RAKNET = 1,
  WORKER_NETWORK_CONNECTION_TYPE_KCP = 2,
  WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP = 3,
  WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP = 4
} Worker_NetworkConnectionType;

typedef struct Worker_RakNetParameters {
  uint32_t link_timeout_millis; /* 60000 */
} Worker_RakNetParameters;

typedef struct Worker_TcpParameters {
  uint8_t multiplex_level;      /* 32: number of TCP streams */
  uint32_t send_buffer_size;    /* 65536; 0 leaves the system default */
  uint32_t receive_buffer_size; /* 65536; 0 leaves the system default */
  uint8_t no_delay;             /* 0 */
} Worker_TcpParameters;

typedef struct Worker_ErasureCodecParameters {
  uint8_t original_packets; /* 10 */
  uint8_t recovery_packets; /* 2 */
  uint8_t window_size;      /* 16 */
} Worker_ErasureCodecParameters;

typedef struct Worker_HeartbeatParameters {
  uint64_t interval_millis; /* 10000 */
  uint64_t timeout_millis;  /* 60000 */
} Worker_HeartbeatParameters;

typedef struct Worker_KcpParameters {
  uint8_t fast_retransmission;           /* 1 */
  uint8_t early_retransmission;          /* 1 */
  uint8_t non_concessional_flow_control; /* 1 */
  uint32_t multiplex_level;              /* 1; 0 is refused */
  uint32_t update_interval_millis;       /* 10 */
  uint32_t min_rto_millis;               /* 10 */
  uint32_t send_window_size;             /* 500 packets */
  uint32_t receive_window_size;          /* 1000 packets */
  uint8_t enable_erasure_codec;          /* 0 */
  Worker_ErasureCodecParameters erasure_codec; /* 10, 2, 16 */
  Worker_HeartbeatParameters heartbeat;        /* 10000, 60000 */
  uint8_t security_type;                       /* 1: 0 insecure, 1 DTLS */
} Worker_KcpParameters;

/* One direction of a modular KCP link. */
typedef struct Worker_KcpTransportParameters {
  uint32_t update_interval_millis;       /* 1 */
  uint8_t fast_retransmission;           /* 1 */
  uint8_t early_retransmission;          /* 1 */
  uint8_t non_concessional_flow_control; /* 1 */
  uint32_t min_rto_millis;               /* 10 */
} Worker_KcpTransportParameters;

typedef struct Worker_FlowControlParameters {
  uint32_t downstream_window_size_bytes; /* 262144 */
  uint32_t upstream_window_size_bytes;   /* 262144 */
} Worker_FlowControlParameters;

/* Only whether a pointer to it is null matters: a non-null pointer asks for
 * compression in that direction. */
typedef struct Worker_CompressionParameters {
  char placeholder;
} Worker_CompressionParameters;

/* Option pointers are NULL when the option is off. */
typedef struct Worker_ModularKcpParameters {
  uint8_t security_type;   /* 1: 0 insecure, 1 DTLS */
  uint8_t multiplex_level; /* 1 */
  Worker_KcpTransportParameters downstream_kcp; /* 1, 1, 1, 1, 10 */
  Worker_KcpTransportParameters upstream_kcp;   /* 1, 1, 1, 1, 10 */
  const Worker_ErasureCodecParameters* downstream_erasure_codec; /* NULL */
  const Worker_ErasureCodecParameters* upstream_erasure_codec;   /* NULL */
  const Worker_HeartbeatParameters* downstream_heartbeat;        /* {10000, 60000} */
  const Worker_HeartbeatParameters* upstream_heartbeat;          /* {10000, 60000} */
  const Worker_CompressionParameters* downstream_compression;    /* NULL */
  const Worker_CompressionParameters* upstream_compression;      /* NULL */
  const Worker_FlowControlParameters* flow_control;              /* {262144, 262144} */
} Worker_ModularKcpParameters;

typedef struct Worker_ModularTcpParameters {
  uint8_t security_type;                 /* 1: 0 plain TCP, 1 TLS */
  uint8_t multiplex_level;               /* 1 */
  uint32_t downstream_flush_delay_millis; /* 1 */
  uint32_t upstream_flush_delay_millis;   /* 1 */
  const Worker_HeartbeatParameters* downstream_heartbeat;     /* {10000, 60000} */
  const Worker_HeartbeatParameters* upstream_heartbeat;       /* {10000, 60000} */
  const Worker_CompressionParameters* downstream_compression; /* NULL */
  const Worker_CompressionParameters* upstream_compression;   /* NULL */
  const Worker_FlowControlParameters* flow_control;           /* {262144, 262144} */
} Worker_ModularTcpParameters;

typedef struct Worker_NetworkParameters {
  uint8_t use_external_ip; /* 0 */
  uint8_t connection_type; /* Worker_NetworkConnectionType; 4 */
  Worker_RakNetParameters raknet;          /* type 1 */
  Worker_TcpParameters tcp;                /* type 0 */
  Worker_KcpParameters kcp;                /* type 2 */
  Worker_ModularKcpParameters modular_kcp; /* type 3 */
  Worker_ModularTcpParameters modular_tcp; /* type 4 */
  /* 60000: the whole connect (login and network) must finish within this,
   * clamped to 604800000. */
  uint64_t connection_timeout_millis;
  /* 5000: commands sent without a timeout; only the low 32 bits are used. */
  uint64_t default_command_timeout_millis;
} Worker_NetworkParameters;

typedef struct Worker_ProtocolLoggingParameters {
  const char* log_prefix;           /* "protocol-log-" */
  uint32_t max_log_files;           /* 10 */
  uint32_t max_log_file_size_bytes; /* 1048576 */
} Worker_ProtocolLoggingParameters;

typedef struct Worker_ThreadAffinityParameters {
  uint64_t receive_threads_affinity_mask; /* 0 leaves a thread's affinity as it is */
  uint64_t send_threads_affinity_mask;
  uint64_t legacy_threads_affinity_mask;
} Worker_ThreadAffinityParameters;

/* Ids. Entity ids and request ids are signed 64-bit. */
typedef int64_t Worker_EntityId;
typedef uint32_t Worker_ComponentId;
typedef uint32_t Worker_CommandIndex;
typedef int64_t Worker_RequestId;

/* A payload in the worker's own representation, opaque to the library. */
typedef void Worker_ComponentDataHandle;
typedef void Worker_ComponentUpdateHandle;
typedef void Worker_CommandRequestHandle;
typedef void Worker_CommandResponseHandle;

/* Per-component callbacks that free, copy, deserialize (schema object to
 * handle) and serialize (handle to schema object) the worker's own payloads.
 * Every callback may be NULL. A deserialize callback returns non-zero on
 * success and may leave the handle NULL (the payload then travels as its
 * schema object alone); a serialize callback reports failure by leaving the
 * out pointer NULL. Callbacks of one vtable may run on several threads at
 * once, never two for the same handle. */
typedef void Worker_CommandRequestFree(Worker_ComponentId component_id,
                                       Worker_CommandIndex command_index, void* user_data,
                                       Worker_CommandRequestHandle* handle);
typedef Worker_CommandRequestHandle* Worker_CommandRequestCopy(
    Worker_ComponentId component_id, Worker_CommandIndex command_index, void* user_data,
    Worker_CommandRequestHandle* handle);
typedef uint8_t Worker_CommandRequestDeserialize(Worker_ComponentId component_id,
                                                 Worker_CommandIndex command_index,
                                                 void* user_data, Schema_CommandRequest* source,
                                                 Worker_CommandRequestHandle** handle_out);
typedef void Worker_CommandRequestSerialize(Worker_ComponentId component_id,
                                            Worker_CommandIndex command_index, void* user_data,
                                            Worker_CommandRequestHandle* handle,
                                            Schema_CommandRequest** target_out);
typedef void Worker_CommandResponseFree(Worker_ComponentId component_id,
                                        Worker_CommandIndex command_index, void* user_data,
                                        Worker_CommandResponseHandle* handle);
typedef Worker_CommandResponseHandle* Worker_CommandResponseCopy(
    Worker_ComponentId component_id, Worker_CommandIndex command_index, void* user_data,
    Worker_CommandResponseHandle* handle);
typedef uint8_t Worker_CommandResponseDeserialize(Worker_ComponentId component_id,
                                                  Worker_CommandIndex command_index,
                                                  void* user_data, Schema_CommandResponse* source,
                                                  Worker_CommandResponseHandle** handle_out);
typedef void Worker_CommandResponseSerialize(Worker_ComponentId component_id,
                                             Worker_CommandIndex command_index, void* user_data,
                                             Worker_CommandResponseHandle* handle,
                                             Schema_CommandResponse** target_out);
typedef void Worker_ComponentDataFree(Worker_ComponentId component_id, void* user_data,
                                      Worker_ComponentDataHandle* handle);
typedef Worker_ComponentDataHandle* Worker_ComponentDataCopy(Worker_ComponentId component_id,
                                                             void* user_data,
                                                             Worker_ComponentDataHandle* handle);
typedef uint8_t Worker_ComponentDataDeserialize(Worker_ComponentId component_id, void* user_data,
                                                Schema_ComponentData* source,
                                                Worker_ComponentDataHandle** handle_out);
typedef void Worker_ComponentDataSerialize(Worker_ComponentId component_id, void* user_data,
                                           Worker_ComponentDataHandle* handle,
                                           Schema_ComponentData** target_out);
typedef void Worker_ComponentUpdateFree(Worker_ComponentId component_id, void* user_data,
                                        Worker_ComponentUpdateHandle* handle);
typedef Worker_ComponentUpdateHandle* Worker_ComponentUpdateCopy(
    Worker_ComponentId component_id, void* user_data, Worker_ComponentUpdateHandle* handle);
typedef uint8_t Worker_ComponentUpdateDeserialize(Worker_ComponentId component_id,
                                                  void* user_data, Schema_ComponentUpdate* source,
                                                  Worker_ComponentUpdateHandle** handle_out);
typedef void Worker_ComponentUpdateSerialize(Worker_ComponentId component_id, void* user_data,
                                             Worker_ComponentUpdateHandle* handle,
                                             Schema_ComponentUpdate** target_out);

typedef struct Worker_ComponentVtable {
  Worker_ComponentId component_id; /* ignored for the default vtable */
  void* user_data;                 /* passed back to every callback */
  Worker_CommandRequestFree* command_request_free;
  Worker_CommandRequestCopy* command_request_copy;
  Worker_CommandRequestDeserialize* command_request_deserialize;
  Worker_CommandRequestSerialize* command_request_serialize;
  Worker_CommandResponseFree* command_response_free;
  Worker_CommandResponseCopy* command_response_copy;
  Worker_CommandResponseDeserialize* command_response_deserialize;
  Worker_CommandResponseSerialize* command_response_serialize;
  Worker_ComponentDataFree* component_data_free;
  Worker_ComponentDataCopy* component_data_copy;
  Worker_ComponentDataDeserialize* component_data_deserialize;
  Worker_ComponentDataSerialize* component_data_serialize;
  Worker_ComponentUpdateFree* component_update_free;
  Worker_ComponentUpdateCopy* component_update_copy;
  Worker_ComponentUpdateDeserialize* component_update_deserialize;
  Worker_ComponentUpdateSerialize* component_update_serialize;
} Worker_ComponentVtable;

typedef struct Worker_ConnectionParameters {
  const char* worker_type;                      /* "" */
  Worker_NetworkParameters network;
  uint32_t send_queue_capacity;                 /* 4096 */
  uint32_t receive_queue_capacity;              /* 4096 */
  uint32_t log_message_queue_capacity;          /* 256 */
  uint32_t built_in_metrics_report_period_millis; /* 5000; 0 turns them off */
  Worker_ProtocolLoggingParameters protocol_logging;
  uint8_t enable_protocol_logging_at_startup;   /* 0 */
  uint32_t logsink_count;                       /* 0 */
  const Worker_LogsinkParameters* logsinks;     /* NULL; logsink_count entries */
  uint8_t enable_logging_at_startup;            /* 0 */
  uint8_t enable_dynamic_components;            /* 0 */
  Worker_ThreadAffinityParameters thread_affinity; /* all 0 */
  uint32_t component_vtable_count;              /* 0 */
  const Worker_ComponentVtable* component_vtables;        /* NULL */
  const Worker_ComponentVtable* default_component_vtable; /* NULL */
} Worker_ConnectionParameters;

/* Locator parameters. */
typedef enum Worker_LocatorCredentialsTypes {
  WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS = 1,
  WORKER_LOCATOR_STEAM_CREDENTIALS = 2,
  WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS = 3
} Worker_LocatorCredentialsTypes;

typedef struct Worker_LoginTokenCredentials {
  const char* token;
} Worker_LoginTokenCredentials;

/* Exchanged for a login token before the first locator call. */
typedef struct Worker_SteamCredentials {
  const char* ticket;
  const char* deployment_tag;
} Worker_SteamCredentials;

typedef struct Worker_PlayerIdentityCredentials {
  const char* player_identity_token;
  const char* login_token;
} Worker_PlayerIdentityCredentials;

typedef struct Worker_LocatorParameters {
  const char* project_name;
  uint8_t credentials_type; /* Worker_LocatorCredentialsTypes */
  Worker_LoginTokenCredentials login_token;
  Worker_SteamCredentials steam;
  Worker_PlayerIdentityCredentials player_identity;
  uint8_t use_insecure_connection; /* 0: TLS */
  /* "locator-log-", 10, 1048576 (NULL and zeros mean these) */
  Worker_ProtocolLoggingParameters logging;
  uint8_t enable_protocol_logging; /* 0 */
  uint32_t logsink_count;          /* 0 */
  const Worker_LogsinkParameters* logsinks; /* NULL; logsink_count entries */
} Worker_LocatorParameters;

/* A status of a finished operation: a Worker_ConnectionStatusCode and a
 * NUL-terminated detail text ("OK" on success). */
typedef struct Worker_ConnectionStatus {
  uint8_t code;
  const char* detail;
} Worker_ConnectionStatus;

/* A parameter record with every default above; option pointers of both
 * modular blocks point at two shared static records, all other bytes are
 * zero. */
WORKER_API Worker_ConnectionParameters Worker_DefaultConnectionParameters(void);

/* Payload views. Each shows a schema object, the worker's own handle, or
 * both; `reserved` is the library's (the component's vtable) and must not be
 * changed. A view inside an op is valid until its op list is destroyed. */
typedef struct Worker_ComponentData {
  void* reserved;
  Worker_ComponentId component_id;
  Schema_ComponentData* schema_data; /* may be NULL when only a handle exists */
  Worker_ComponentDataHandle* user_handle; /* may be NULL */
} Worker_ComponentData;

typedef struct Worker_ComponentUpdate {
  void* reserved;
  Worker_ComponentId component_id;
  Schema_ComponentUpdate* schema_update;
  Worker_ComponentUpdateHandle* user_handle;
} Worker_ComponentUpdate;

typedef struct Worker_CommandRequest {
  void* reserved;
  Worker_ComponentId component_id;
  Worker_CommandIndex command_index;
  Schema_CommandRequest* schema_request;
  Worker_CommandRequestHandle* user_handle;
} Worker_CommandRequest;

typedef struct Worker_CommandResponse {
  void* reserved;
  Worker_ComponentId component_id;
  Worker_CommandIndex command_index;
  Schema_CommandResponse* schema_response;
  Worker_CommandResponseHandle* user_handle;
} Worker_CommandResponse;

/* A view's copy, made with the vtable's copy callback for a handle (which a
 * vtable whose payloads carry handles must supply); NULL for a view without
 * vtable. Release it with the matching release function. */
WORKER_API Worker_ComponentData* Worker_AcquireComponentData(const Worker_ComponentData* data);
WORKER_API Worker_ComponentUpdate* Worker_AcquireComponentUpdate(
    const Worker_ComponentUpdate* update);
WORKER_API Worker_CommandRequest* Worker_AcquireCommandRequest(
    const Worker_CommandRequest* request);
WORKER_API Worker_CommandResponse* Worker_AcquireCommandResponse(
    const Worker_CommandResponse* response);
/* Frees an acquired view, its schema object and (through the vtable's free
 * callback) its handle; a view without vtable is left alone. */
WORKER_API void Worker_ReleaseComponentData(Worker_ComponentData* data);
WORKER_API void Worker_ReleaseComponentUpdate(Worker_ComponentUpdate* update);
WORKER_API void Worker_ReleaseCommandRequest(Worker_CommandRequest* request);
WORKER_API void Worker_ReleaseCommandResponse(Worker_CommandResponse* response);

/* memcmp and memcpy, for bindings that have neither. */
WORKER_API int Worker_Internal_Memcmp(const void* a, const void* b, size_t length);
WORKER_API void* Worker_Internal_Memcpy(void* destination, const void* source, size_t length);

/* One entity: of an entity query result, or read from or written to a
 * snapshot. */
typedef struct Worker_Entity {
  Worker_EntityId entity_id;
  uint32_t component_count;
  const Worker_ComponentData* components;
} Worker_Entity;

typedef struct Worker_GaugeMetric {
  const char* key;
  double value;
} Worker_GaugeMetric;

typedef struct Worker_HistogramMetricBucket {
  double upper_bound;
  uint32_t samples;
} Worker_HistogramMetricBucket;

typedef struct Worker_HistogramMetric {
  const char* key;
  double sum;
  uint32_t bucket_count;
  const Worker_HistogramMetricBucket* buckets;
} Worker_HistogramMetric;

typedef struct Worker_Metrics {
  const double* load; /* NULL when absent */
  uint32_t gauge_metric_count;
  const Worker_GaugeMetric* gauge_metrics;
  uint32_t histogram_metric_count;
  const Worker_HistogramMetric* histogram_metrics;
} Worker_Metrics;

/* Authority of the worker over a component of an entity. */
typedef enum Worker_Authority {
  WORKER_AUTHORITY_NOT_AUTHORITATIVE = 0,
  WORKER_AUTHORITY_AUTHORITATIVE = 1,
  WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT = 2
} Worker_Authority;

/* Outcome of a command or entity request (uint8_t in ops); 3 and 5 come
 * from the runtime as they are. */
typedef enum Worker_StatusCode {
  WORKER_STATUS_CODE_SUCCESS = 1,
  WORKER_STATUS_CODE_TIMEOUT = 2,
  WORKER_STATUS_CODE_AUTHORITY_LOST = 4,
  WORKER_STATUS_CODE_APPLICATION_ERROR = 6,
  WORKER_STATUS_CODE_INTERNAL_ERROR = 7
} Worker_StatusCode;

/* The tag of an op (Worker_Op.op_type). */
typedef enum Worker_OpType {
  WORKER_OP_TYPE_DISCONNECT = 1,
  WORKER_OP_TYPE_FLAG_UPDATE = 2,
  WORKER_OP_TYPE_LOG_MESSAGE = 3,
  WORKER_OP_TYPE_METRICS = 4,
  WORKER_OP_TYPE_CRITICAL_SECTION = 5,
  WORKER_OP_TYPE_ADD_ENTITY = 6,
  WORKER_OP_TYPE_REMOVE_ENTITY = 7,
  WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE = 8,
  WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE = 9,
  WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE = 10,
  WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE = 11,
  WORKER_OP_TYPE_ADD_COMPONENT = 12,
  WORKER_OP_TYPE_REMOVE_COMPONENT = 13,
  WORKER_OP_TYPE_AUTHORITY_CHANGE = 14,
  WORKER_OP_TYPE_COMPONENT_UPDATE = 15,
  WORKER_OP_TYPE_COMMAND_REQUEST = 16,
  WORKER_OP_TYPE_COMMAND_RESPONSE = 17
} Worker_OpType;

typedef struct Worker_DisconnectOp {
  uint8_t connection_status_code; /* Worker_ConnectionStatusCode */
  const char* reason;
} Worker_DisconnectOp;

typedef struct Worker_FlagUpdateOp {
  const char* name;
  const char* value; /* NULL when the flag was deleted */
} Worker_FlagUpdateOp;

typedef struct Worker_LogMessageOp {
  uint8_t level; /* Worker_LogLevel, or 5 for the disconnect report */
  const char* message;
} Worker_LogMessageOp;

typedef struct Worker_MetricsOp {
  Worker_Metrics metrics;
} Worker_MetricsOp;

typedef struct Worker_CriticalSectionOp {
  uint8_t in_critical_section; /* 1 at the start of a batch, 0 at its end */
} Worker_CriticalSectionOp;

typedef struct Worker_AddEntityOp {
  Worker_EntityId entity_id;
} Worker_AddEntityOp;

typedef struct Worker_RemoveEntityOp {
  Worker_EntityId entity_id;
} Worker_RemoveEntityOp;

typedef struct Worker_ReserveEntityIdsResponseOp {
  Worker_RequestId request_id;
  uint8_t status_code; /* Worker_StatusCode */
  const char* message;
  Worker_EntityId first_entity_id;
  uint32_t number_of_entity_ids;
} Worker_ReserveEntityIdsResponseOp;

typedef struct Worker_CreateEntityResponseOp {
  Worker_RequestId request_id;
  uint8_t status_code;
  const char* message;
  Worker_EntityId entity_id;
} Worker_CreateEntityResponseOp;

typedef struct Worker_DeleteEntityResponseOp {
  Worker_RequestId request_id;
  Worker_EntityId entity_id;
  uint8_t status_code;
  const char* message;
} Worker_DeleteEntityResponseOp;

typedef struct Worker_EntityQueryResponseOp {
  Worker_RequestId request_id;
  uint8_t status_code;
  const char* message;
  uint32_t result_count;
  const Worker_Entity* results; /* NULL for a count query and on failure */
} Worker_EntityQueryResponseOp;

typedef struct Worker_AddComponentOp {
  Worker_EntityId entity_id;
  Worker_ComponentData data;
} Worker_AddComponentOp;

typedef struct Worker_RemoveComponentOp {
  Worker_EntityId entity_id;
  Worker_ComponentId component_id;
} Worker_RemoveComponentOp;

typedef struct Worker_AuthorityChangeOp {
  Worker_EntityId entity_id;
  Worker_ComponentId component_id;
  uint8_t authority; /* Worker_Authority */
} Worker_AuthorityChangeOp;

typedef struct Worker_ComponentUpdateOp {
  Worker_EntityId entity_id;
  Worker_ComponentUpdate update;
} Worker_ComponentUpdateOp;

typedef struct Worker_WorkerAttributes {
  uint32_t attribute_count;
  const char** attributes;
} Worker_WorkerAttributes;

typedef struct Worker_CommandRequestOp {
  Worker_RequestId request_id;
  Worker_EntityId entity_id;
  uint32_t timeout_millis;
  const char* caller_worker_id;
  Worker_WorkerAttributes caller_attribute_set;
  Worker_CommandRequest request;
} Worker_CommandRequestOp;

typedef struct Worker_CommandResponseOp {
  Worker_RequestId request_id;
  Worker_EntityId entity_id;
  uint8_t status_code; /* Worker_StatusCode */
  const char* message;
  Worker_CommandResponse response;
} Worker_CommandResponseOp;

/* One thing that happened on a connection: the tag and the record of its
 * type. Fields an op does not set read as zero or NULL. */
typedef struct Worker_Op {
  uint8_t op_type; /* Worker_OpType */
  union {
    Worker_DisconnectOp disconnect;
    Worker_FlagUpdateOp flag_update;
    Worker_LogMessageOp log_message;
    Worker_MetricsOp metrics;
    Worker_CriticalSectionOp critical_section;
    Worker_AddEntityOp add_entity;
    Worker_RemoveEntityOp remove_entity;
    Worker_ReserveEntityIdsResponseOp reserve_entity_ids_response;
    Worker_CreateEntityResponseOp create_entity_response;
    Worker_DeleteEntityResponseOp delete_entity_response;
    Worker_EntityQueryResponseOp entity_query_response;
    Worker_AddComponentOp add_component;
    Worker_RemoveComponentOp remove_component;
    Worker_AuthorityChangeOp authority_change;
    Worker_ComponentUpdateOp component_update;
    Worker_CommandRequestOp command_request;
    Worker_CommandResponseOp command_response;
  } op;
} Worker_Op;

/* A batch of ops. Every string, array and payload the ops point to belongs
 * to the list and is valid until Worker_OpList_Destroy. */
typedef struct Worker_OpList {
  Worker_Op* ops;
  uint32_t op_count;
  void* internal_payload;       /* the library's; do not touch */
  void* internal_local_echoes;  /* the library's; do not touch */
} Worker_OpList;

/* Frees the list and everything its ops point to, releasing the worker's
 * handles through the vtables' free callbacks; NULL is ignored. */
WORKER_API void Worker_OpList_Destroy(Worker_OpList* op_list);

/* A connection to the runtime. Calls on one connection must not overlap,
 * except that op lists may be destroyed on any thread. */
typedef struct Worker_Connection Worker_Connection;

/* Stops the connection's threads and frees it; op lists taken from it stay
 * valid (except the keys of Metrics ops). NULL is ignored. */
WORKER_API void Worker_Connection_Destroy(Worker_Connection* connection);
/* The ops that happened since the last call, waiting up to timeout_millis
 * for some (0: one look without waiting). Never NULL; free it with
 * Worker_OpList_Destroy. */
WORKER_API Worker_OpList* Worker_Connection_GetOpList(Worker_Connection* connection,
                                                      uint32_t timeout_millis);
/* A Worker_ConnectionStatusCode: 1 while connected. */
WORKER_API uint8_t Worker_Connection_GetConnectionStatusCode(Worker_Connection* connection);
/* "OK" while connected, else why not; valid while the connection lives. */
WORKER_API const char* Worker_Connection_GetConnectionStatusDetailString(
    Worker_Connection* connection);
WORKER_API uint8_t Worker_Connection_IsConnected(Worker_Connection* connection);
/* The worker id the runtime gave; empty before it did. */
WORKER_API const char* Worker_Connection_GetWorkerId(const Worker_Connection* connection);
/* The worker's attributes; valid while the connection lives. */
WORKER_API const Worker_WorkerAttributes* Worker_Connection_GetWorkerAttributes(
    const Worker_Connection* connection);
/* Receives a worker flag's value (valid during the call), or NULL when the
 * flag is not set. */
typedef void Worker_GetWorkerFlagCallback(void* user_data, const char* value);
/* Calls the callback once, on this thread. */
WORKER_API void Worker_Connection_GetWorkerFlag(const Worker_Connection* connection,
                                                const char* name, void* user_data,
                                                Worker_GetWorkerFlagCallback* callback);
WORKER_API void Worker_Connection_EnableLogging(Worker_Connection* connection);
WORKER_API void Worker_Connection_DisableLogging(Worker_Connection* connection);
/* Non-zero enables the logger and adds the protocol-log file sink (once per
 * connection); zero disables the logger. */
WORKER_API void Worker_Connection_SetProtocolLoggingEnabled(Worker_Connection* connection,
                                                            uint8_t enabled);
/* Queues a flush of what was sent so far, waiting only while the send queue
 * is full. */
WORKER_API void Worker_Connection_Alpha_Flush(Worker_Connection* connection);

/* Sending. Every send function runs on the calling thread and may wait while
 * the send queue is full. None of them checks that the connection is still
 * up. A record the connection cannot serve (no vtable for its component, an
 * unknown query constraint or result type) ends the connection with status 3
 * and returns -1. */

/* Options of the component sends. NULL echoes the operation locally. */
typedef struct Worker_SendUpdateOptions {
  uint8_t loopback; /* 1: the worker sees its own change in its next op list */
} Worker_SendUpdateOptions;

/* Options of a command request. NULL: no short circuit. */
typedef struct Worker_SendCommandOptions {
  /* Non-zero: a request to a component this worker is authoritative over is
   * answered inside the process. */
  uint8_t allow_short_circuit;
} Worker_SendCommandOptions;

typedef struct Worker_ComponentInterestEntry {
  Worker_ComponentId component_id;
  uint8_t is_interested; /* non-zero: interested */
} Worker_ComponentInterestEntry;

/* A log message for the runtime. */
typedef struct Worker_LogMessageRecord {
  uint8_t level; /* Worker_LogLevel or 5; any other value is sent as 1 */
  const char* logger_name;
  const char* message;
  const Worker_EntityId* entity_id; /* NULL when the message concerns no entity */
} Worker_LogMessageRecord;

typedef enum Worker_ConstraintType {
  WORKER_CONSTRAINT_TYPE_ENTITY_ID = 1,
  WORKER_CONSTRAINT_TYPE_COMPONENT = 2,
  WORKER_CONSTRAINT_TYPE_SPHERE = 3,
  WORKER_CONSTRAINT_TYPE_AND = 4,
  WORKER_CONSTRAINT_TYPE_OR = 5,
  WORKER_CONSTRAINT_TYPE_NOT = 6
} Worker_ConstraintType;

typedef enum Worker_ResultType {
  WORKER_RESULT_TYPE_COUNT = 1,
  WORKER_RESULT_TYPE_SNAPSHOT = 2
} Worker_ResultType;

struct Worker_QueryConstraint;

typedef struct Worker_EntityIdConstraint {
  Worker_EntityId entity_id;
} Worker_EntityIdConstraint;

typedef struct Worker_ComponentConstraint {
  Worker_ComponentId component_id;
} Worker_ComponentConstraint;

typedef struct Worker_SphereConstraint {
  double x;
  double y;
  double z;
  double radius;
} Worker_SphereConstraint;

typedef struct Worker_AndConstraint {
  uint32_t constraint_count;
  struct Worker_QueryConstraint* constraints;
} Worker_AndConstraint;

typedef struct Worker_OrConstraint {
  uint32_t constraint_count;
  struct Worker_QueryConstraint* constraints;
} Worker_OrConstraint;

typedef struct Worker_NotConstraint {
  struct Worker_QueryConstraint* constraint;
} Worker_NotConstraint;

/* One constraint of an entity query; and, or and not point to their
 * sub-constraints. */
typedef struct Worker_QueryConstraint {
  uint8_t constraint_type; /* Worker_ConstraintType */
  union {
    Worker_EntityIdConstraint entity_id_constraint;
    Worker_ComponentConstraint component_constraint;
    Worker_SphereConstraint sphere_constraint;
    Worker_AndConstraint and_constraint;
    Worker_OrConstraint or_constraint;
    Worker_NotConstraint not_constraint;
  } constraint;
} Worker_QueryConstraint;

typedef struct Worker_EntityQueryRecord {
  Worker_QueryConstraint constraint;
  uint8_t result_type; /* Worker_ResultType */
  uint32_t snapshot_component_id_count;
  /* The components of a snapshot query; NULL for a full snapshot. */
  const Worker_ComponentId* snapshot_component_ids;
} Worker_EntityQueryRecord;

/* The component sends take over the record's schema object (the pointer is
 * set to NULL, on failure too) and copy its handle through the vtable's copy
 * callback: the caller keeps and frees its own handle. Each returns 0, or -1
 * on failure. Adding and removing components needs
 * enable_dynamic_components. */
WORKER_API int8_t Worker_Connection_SendAddComponent(Worker_Connection* connection,
                                                     Worker_EntityId entity_id,
                                                     Worker_ComponentData* component_data,
                                                     const Worker_SendUpdateOptions* options);
WORKER_API int8_t Worker_Connection_SendComponentUpdate(Worker_Connection* connection,
                                                        Worker_EntityId entity_id,
                                                        Worker_ComponentUpdate* component_update,
                                                        const Worker_SendUpdateOptions* options);
WORKER_API void Worker_Connection_SendRemoveComponent(Worker_Connection* connection,
                                                      Worker_EntityId entity_id,
                                                      Worker_ComponentId component_id,
                                                      const Worker_SendUpdateOptions* options);
/* A count of 0 sends nothing. */
WORKER_API void Worker_Connection_SendComponentInterest(
    Worker_Connection* connection, Worker_EntityId entity_id,
    const Worker_ComponentInterestEntry* interest, uint32_t interest_count);
/* Sent only while the worker's authority over the component is loss-imminent. */
WORKER_API void Worker_Connection_SendAuthorityLossImminentAcknowledgement(
    Worker_Connection* connection, Worker_EntityId entity_id, Worker_ComponentId component_id);

/* Commands and entity requests return the request id (or -1); the answer
 * comes as an op with that id. A NULL or 0 timeout means the connection's
 * default_command_timeout_millis. A command request without vtable leaves the
 * record untouched; otherwise its schema object is taken over as above. */
WORKER_API Worker_RequestId Worker_Connection_SendCommandRequest(
    Worker_Connection* connection, Worker_EntityId entity_id, Worker_CommandRequest* request,
    const uint32_t* timeout_millis, const Worker_SendCommandOptions* options);
/* Answers a command request delivered to this worker: 0, or -1 without a
 * vtable for the component. The response is taken over like a request's. An
 * answer to a request that timed out (which the timeout's warning reported)
 * is dropped silently until the request's hard deadline, its timeout again
 * but at least 1 s after it timed out; after that, and for an unknown or
 * already answered request, the answer is dropped with a warning in the next
 * op list. A response for another component than the request's is dropped
 * with an error in the next op list, and the request counts as answered. */
WORKER_API int8_t Worker_Connection_SendCommandResponse(Worker_Connection* connection,
                                                        Worker_RequestId request_id,
                                                        Worker_CommandResponse* response);
/* Answers a delivered command request with an application error; an answer
 * that comes too late or to an unknown request is dropped as for
 * Worker_Connection_SendCommandResponse. */
WORKER_API void Worker_Connection_SendCommandFailure(Worker_Connection* connection,
                                                     Worker_RequestId request_id,
                                                     const char* message);
WORKER_API Worker_RequestId Worker_Connection_SendReserveEntityIdsRequest(
    Worker_Connection* connection, uint32_t number_of_entity_ids, const uint32_t* timeout_millis);
/* Every component's schema object is destroyed (and its pointer set to NULL)
 * when the call returns, whatever the outcome; handles are only read. A NULL
 * entity id lets the runtime choose one. */
WORKER_API Worker_RequestId Worker_Connection_SendCreateEntityRequest(
    Worker_Connection* connection, uint32_t component_count, Worker_ComponentData* components,
    const Worker_EntityId* entity_id, const uint32_t* timeout_millis);
WORKER_API Worker_RequestId Worker_Connection_SendDeleteEntityRequest(
    Worker_Connection* connection, Worker_EntityId entity_id, const uint32_t* timeout_millis);
WORKER_API Worker_RequestId Worker_Connection_SendEntityQueryRequest(
    Worker_Connection* connection, const Worker_EntityQueryRecord* entity_query,
    const uint32_t* timeout_millis);

WORKER_API void Worker_Connection_SendLogMessage(Worker_Connection* connection,
                                                 const Worker_LogMessageRecord* log_message);
/* The worker's own metrics for the runtime; the record is only read. */
WORKER_API void Worker_Connection_SendMetrics(Worker_Connection* connection,
                                              const Worker_Metrics* metrics);

/* Connecting. Each connect function copies its texts and parameters, starts
 * one detached thread that logs in and connects within the parameters'
 * connection_timeout_millis, and returns a future at once. The connection it
 * yields is never NULL: a failed connect is a connection whose status says
 * why and whose first op list ends with a Disconnect op. */
typedef struct Worker_ConnectionFuture Worker_ConnectionFuture;

/* Logs in at the receptionist at hostname:port as worker_id, then connects to
 * the runtime it names. */
WORKER_API Worker_ConnectionFuture* Worker_ConnectAsync(const char* hostname, uint16_t port,
                                                        const char* worker_id,
                                                        const Worker_ConnectionParameters* params);
/* Connects to a runtime at hostname:port without a login, with the given
 * session token and the deployment certificate (PEM, may be empty). */
WORKER_API Worker_ConnectionFuture* Worker_Test_ConnectDirectAsync(
    const char* hostname, uint16_t port, const char* session_token,
    const uint8_t* deployment_certificate, uint64_t deployment_certificate_length,
    const Worker_ConnectionParameters* params);
/* The connection once the connect finished: with timeout_millis NULL it
 * waits, otherwise at most that many milliseconds (0 only looks) and returns
 * NULL when the connect is still running. The connection is handed out once;
 * later gets return NULL. For a queueing connect the waiting get calls the
 * queue-status callback with each position reported meanwhile (and the last
 * one reported before it), and once more with error set when the queueing
 * failed. */
WORKER_API Worker_Connection* Worker_ConnectionFuture_Get(Worker_ConnectionFuture* future,
                                                          const uint32_t* timeout_millis);
/* Waits for the connect thread when the connection was not taken and
 * destroys that connection, then frees the future. A queueing connect is
 * cancelled first. */
WORKER_API void Worker_ConnectionFuture_Destroy(Worker_ConnectionFuture* future);

/* Locator. A locator finds a runtime for a worker that was not given one: it
 * lists the project's deployments and logs in through them. Create makes no
 * network call; the locator may be destroyed while calls it started run. */
typedef struct Worker_Locator Worker_Locator;

/* Queueing for a deployment: the position reported by the locator, and once
 * the queueing failed, error (NULL while queueing). */
typedef struct Worker_QueueStatus {
  uint32_t queue_position;
  const char* error;
} Worker_QueueStatus;

/* Called on the thread that calls Worker_ConnectionFuture_Get; returning 0
 * cancels the queueing. It must not get or destroy the same future. */
typedef uint8_t Worker_QueueStatusCallback(void* user_data, const Worker_QueueStatus* queue_status);

typedef struct Worker_Deployment {
  const char* deployment_name; /* NULL when the entry names no deployment */
  const char* assembly_name;
  const char* description;
  uint32_t users_logged;
  uint32_t users_capacity;
} Worker_Deployment;

/* Every pointer of a list points into its future and is valid until the
 * future is destroyed. */
typedef struct Worker_DeploymentList {
  uint32_t deployment_count;
  Worker_Deployment* deployments; /* NULL when the count is 0 */
  const char* error;              /* NULL on success */
} Worker_DeploymentList;

typedef struct Worker_DeploymentListFuture Worker_DeploymentListFuture;

/* Receives the list on the thread that calls get. */
typedef void Worker_DeploymentListCallback(void* user_data,
                                           const Worker_DeploymentList* deployment_list);

/* A locator at hostname:port (0 means 443), TLS unless the parameters ask for
 * an insecure connection. The parameters are read only during the call. */
WORKER_API Worker_Locator* Worker_Locator_Create(const char* hostname, uint16_t port,
                                                 const Worker_LocatorParameters* params);
/* NULL does nothing. */
WORKER_API void Worker_Locator_Destroy(Worker_Locator* locator);
/* Lists the project's deployments on a thread of its own, within 10 s. */
WORKER_API Worker_DeploymentListFuture* Worker_Locator_GetDeploymentListAsync(
    const Worker_Locator* locator);
/* Logs the player in with the locator's player identity credentials, then
 * connects to the runtime the locator names. */
WORKER_API Worker_ConnectionFuture* Worker_Locator_ConnectAsync(
    const Worker_Locator* locator, const Worker_ConnectionParameters* params);
/* Queues for the deployment until the locator admits the worker, then logs in
 * to it and connects. The callback sees the queue position while a get waits;
 * the queueing waits no longer than the parameters' connection timeout. */
WORKER_API Worker_ConnectionFuture* Worker_Locator_ConnectAndQueueAsync(
    const Worker_Locator* locator, const char* deployment_name,
    const Worker_ConnectionParameters* params, void* user_data,
    Worker_QueueStatusCallback* callback);
/* Calls the callback once, on the first get that finds the list ready: with
 * timeout_millis NULL it waits, otherwise at most that many milliseconds (0
 * only looks) and returns without calling the callback when the list is not
 * ready. Later gets do nothing. */
WORKER_API void Worker_DeploymentListFuture_Get(Worker_DeploymentListFuture* future,
                                                const uint32_t* timeout_millis, void* user_data,
                                                Worker_DeploymentListCallback* callback);
/* Waits for the listing if no get has collected it, then frees the future and
 * everything its list points to. */
WORKER_API void Worker_DeploymentListFuture_Destroy(Worker_DeploymentListFuture* future);

/* Development tokens. Each Create function copies its request, starts one
 * detached thread that makes the whole request (connecting and calling
 * within 10 s) and returns a future at once, never NULL. The request record
 * and its texts are read only during the Create call. Required texts must be
 * non-NULL. One future must not be used by two threads at once. */
typedef struct Worker_Alpha_PlayerIdentityTokenRequest {
  const char* text_1;       /* required: request field 1 */
  const char* text_2;       /* required: field 2 */
  const uint32_t* number_3; /* NULL or 0: not sent; otherwise field 3 */
  const char* text_4;       /* required: field 4 */
  const char* bytes_5;      /* NULL sends an empty field 5 */
  uint8_t use_insecure_connection; /* non-zero: plain TCP; 0: TLS */
} Worker_Alpha_PlayerIdentityTokenRequest;

typedef struct Worker_Alpha_LoginTokensRequest {
  const char* text_1;       /* required: request field 1 */
  const char* text_3;       /* required: field 3 */
  const uint32_t* number_2; /* NULL or 0: not sent; otherwise field 2 */
  uint8_t use_insecure_connection; /* non-zero: plain TCP; 0: TLS */
} Worker_Alpha_LoginTokensRequest;

/* Every pointer of a response points into its future and is valid until the
 * future is destroyed. */
typedef struct Worker_Alpha_PlayerIdentityTokenResponse {
  const char* player_identity_token; /* NULL when the request failed */
  Worker_ConnectionStatus status;
} Worker_Alpha_PlayerIdentityTokenResponse;

typedef struct Worker_Alpha_LoginTokenDetails {
  const char* text_1;
  const char* text_2;
  uint32_t text_3_count;
  const char** texts_3; /* text_3_count texts */
  const char* text_4;
} Worker_Alpha_LoginTokenDetails;

typedef struct Worker_Alpha_LoginTokensResponse {
  uint32_t login_token_count;                   /* 0 when the request failed */
  Worker_Alpha_LoginTokenDetails* login_tokens; /* NULL when the count is 0 */
  Worker_ConnectionStatus status;
} Worker_Alpha_LoginTokensResponse;

typedef struct Worker_Alpha_PlayerIdentityTokenResponseFuture
    Worker_Alpha_PlayerIdentityTokenResponseFuture;
typedef struct Worker_Alpha_LoginTokensResponseFuture Worker_Alpha_LoginTokensResponseFuture;

/* Receive the response on the thread that calls get. */
typedef void Worker_Alpha_PlayerIdentityTokenResponseCallback(
    void* user_data, const Worker_Alpha_PlayerIdentityTokenResponse* response);
typedef void Worker_Alpha_LoginTokensResponseCallback(
    void* user_data, const Worker_Alpha_LoginTokensResponse* response);

WORKER_API Worker_Alpha_PlayerIdentityTokenResponseFuture*
Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_PlayerIdentityTokenRequest* request);
/* Calls the callback once, on the first get that finds the response ready:
 * with timeout_millis NULL it waits for the response, otherwise at most that
 * many milliseconds (0 only looks) and returns without calling the callback
 * when the response is not ready. Later gets do nothing. */
WORKER_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_PlayerIdentityTokenResponseCallback* callback);
/* Waits for the request to finish if no get has collected it, then frees the
 * future and everything its response points to. */
WORKER_API void Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(
    Worker_Alpha_PlayerIdentityTokenResponseFuture* future);

WORKER_API Worker_Alpha_LoginTokensResponseFuture* Worker_Alpha_CreateDevelopmentLoginTokensAsync(
    const char* hostname, uint16_t port, const Worker_Alpha_LoginTokensRequest* request);
/* As Worker_Alpha_PlayerIdentityTokenResponseFuture_Get. */
WORKER_API void Worker_Alpha_LoginTokensResponseFuture_Get(
    Worker_Alpha_LoginTokensResponseFuture* future, const uint32_t* timeout_millis,
    void* user_data, Worker_Alpha_LoginTokensResponseCallback* callback);
/* As Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy. */
WORKER_API void Worker_Alpha_LoginTokensResponseFuture_Destroy(
    Worker_Alpha_LoginTokensResponseFuture* future);

/* Snapshots: files of entities, read and written one entity at a time. */
typedef enum Worker_SnapshotType {
  WORKER_SNAPSHOT_TYPE_BINARY = 0, /* gzip-compressed, length-prefixed records */
  WORKER_SNAPSHOT_TYPE_JSON = 1    /* one JSON value per entity; needs a schema bundle */
} Worker_SnapshotType;

typedef enum Worker_StreamState {
  WORKER_STREAM_STATE_GOOD = 0,
  WORKER_STREAM_STATE_BAD = 1,          /* the stream cannot go on */
  /* One entity was rejected and the stream can go on; a binary entry that
   * cannot be decoded is reported again by every later read. */
  WORKER_STREAM_STATE_INVALID_DATA = 2,
  WORKER_STREAM_STATE_EOF = 3
} Worker_StreamState;

typedef struct Worker_SnapshotJsonParameters {
  uint8_t indent_output; /* non-zero: each entity indented by 2 spaces a level */
} Worker_SnapshotJsonParameters;

/* Read during the create call (the vtables are copied), except the schema
 * bundle, which a JSON stream keeps using: it must outlive the stream. */
typedef struct Worker_SnapshotParameters {
  uint8_t snapshot_type; /* a Worker_SnapshotType */
  uint32_t component_vtable_count;
  const Worker_ComponentVtable* component_vtables;
  const Worker_ComponentVtable* default_component_vtable; /* may be NULL */
  const Schema_Bundle* schema_bundle;                      /* JSON only */
  const Worker_SnapshotJsonParameters* json_parameters;    /* JSON output only; may be NULL */
} Worker_SnapshotParameters;

/* error_message belongs to the stream and is valid until its state next
 * changes or it is destroyed; NULL when there is no message. */
typedef struct Worker_SnapshotState {
  uint8_t stream_state; /* a Worker_StreamState */
  const char* error_message;
} Worker_SnapshotState;

typedef struct Worker_SnapshotInputStream Worker_SnapshotInputStream;
typedef struct Worker_SnapshotOutputStream Worker_SnapshotOutputStream;

/* Never NULL: a failure shows in the stream's state. A stream is used by one
 * thread at a time; the vtable callbacks run on that thread. */
WORKER_API Worker_SnapshotInputStream* Worker_SnapshotInputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters);
/* NULL is ignored. */
WORKER_API void Worker_SnapshotInputStream_Destroy(Worker_SnapshotInputStream* input_stream);
WORKER_API Worker_SnapshotState Worker_SnapshotInputStream_GetState(
    Worker_SnapshotInputStream* input_stream);
/* Whether the file goes on before its end: another entity, or an entry that
 * the next read reports as unreadable. 0 for a stream that could not open its
 * file or had a bad type or bundle. It does not look at the state: after a
 * failed creation or read it may be non-zero while ReadEntity returns NULL. */
WORKER_API uint8_t Worker_SnapshotInputStream_HasNext(Worker_SnapshotInputStream* input_stream);
/* The next entity, owned by the stream and valid until a later read takes
 * the next entry from the file (even when converting its components then
 * fails) or the stream is destroyed; NULL with the state set. */
WORKER_API const Worker_Entity* Worker_SnapshotInputStream_ReadEntity(
    Worker_SnapshotInputStream* input_stream);

/* Never NULL; creates or truncates the file. */
WORKER_API Worker_SnapshotOutputStream* Worker_SnapshotOutputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters);
/* Finishes the file, or deletes it when the stream has failed (state 1). */
WORKER_API void Worker_SnapshotOutputStream_Destroy(Worker_SnapshotOutputStream* output_stream);
/* The warnings of the last entity that had any (JSON only), or NULL. */
WORKER_API const char* Worker_SnapshotOutputStream_GetLastWarning(
    Worker_SnapshotOutputStream* output_stream);
WORKER_API Worker_SnapshotState Worker_SnapshotOutputStream_GetState(
    Worker_SnapshotOutputStream* output_stream);
/* Nothing of the entity is kept or freed; the outcome shows in the state. */
WORKER_API void Worker_SnapshotOutputStream_WriteEntity(Worker_SnapshotOutputStream* output_stream,
                                                        const Worker_Entity* entity);

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_WORKER_H */
