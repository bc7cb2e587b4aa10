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

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_WORKER_H */
