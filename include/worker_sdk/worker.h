/* The Worker_* family: version, allocator hook and (later) connections,
 * op lists and snapshots. Compiles as C99 and as C++. */
#ifndef WORKER_SDK_WORKER_H
#define WORKER_SDK_WORKER_H

#include "worker_sdk/common.h"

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

/* Per-component callbacks. */
typedef struct Worker_ComponentVtable Worker_ComponentVtable;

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

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_WORKER_H */
