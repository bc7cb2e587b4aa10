#pragma once
// Turns the caller's logsink records into a logger with its sinks, and adds
// the protocol-log file sink. Called while a connection or locator is built;
// the records are only read during the call (user data pointers and
// callbacks are kept by the sinks).

#include <cstdint>
#include <memory>
#include <string_view>

#include "logging/logger.h"
#include "worker_sdk/worker.h"

// A new logger with one sink per record, in array order; no records give a
// logger without sinks.
std::shared_ptr<logging::Logger> CreateLoggerFromLogsinkParameters(
    const Worker_LogsinkParameters* records, std::uint32_t count);

// The sink entry of one record: the caller's filter callback, or the record's
// category mask and minimum level, in front of the sink of the record's type.
// A type out of range, or a callback sink without a callback, gives a sink
// that never writes.
logging::SinkEntry AddLogsinkFromParameters(const Worker_LogsinkParameters& record);

// Adds the protocol-log file sink (every category, levels Info and above) to
// a logger; the file count and size are taken as given. Does nothing for a
// null logger.
void AddProtocolLogSink(logging::Logger* logger, std::string_view prefix,
                        std::uint32_t max_file_count, std::uint32_t max_file_size_bytes);
