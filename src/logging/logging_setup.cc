/*
 * Builds logger sink entries from the caller's C logsink records and adds the fixed protocol-log
 * file sink. AddLogsinkFromParameters turns one record into a filter and a sink. The filter is
 * either the caller's filter callback or the record's category mask and minimum level. The sink is
 * chosen by type: a rotating file, the caller's log callback, or standard output or standard
 * error, each plain or ANSI coloured. CreateLoggerFromLogsinkParameters converts the record array
 * in order into one new logger. AddProtocolLogSink appends a rotating file sink to an existing
 * logger. Both file paths go through MakeRotatingFileSink, which puts the SDK version line at the
 * top of each file.
 */
#include "logging/logging_setup.h"

#include <iostream>
#include <utility>

#include "foundation/version.h"
#include "logging/sinks.h"

namespace {

// Used when a rotating file record has a null prefix.
constexpr std::string_view kDefaultFilePrefix = "protocol-log-";
// A zero file count or file size in a record means these defaults; 1048576 bytes is 1 MiB.
constexpr std::uint32_t kDefaultMaxFiles = 10;
constexpr std::uint32_t kDefaultMaxFileSize = 1048576;

// Gives "API Version: " followed by the SDK version text; the file sink writes it as the first
// line of every file it opens.
usl::string VersionHeader() {
  usl::string header("API Version: ");
  header.append(worker_sdk::kVersionText);
  return header;
}

// File sinks made here always use the plain formatter, so their lines carry no colour sequences.
usl::UniquePtr<logging::Logsink> MakeRotatingFileSink(std::string_view prefix,
                                                      std::uint32_t max_file_count,
                                                      std::uint32_t max_file_size) {
  // The count is kept as a signed value and compared as unsigned, so every
  // 32-bit count keeps its meaning.
  return usl::MakeUnique<logging::RotatingFileLogsink>(
      prefix, static_cast<std::int32_t>(max_file_count), max_file_size, VersionHeader(),
      logging::Formatter(&logging::PlainFormatter));
}

}  // namespace

logging::SinkEntry AddLogsinkFromParameters(const Worker_LogsinkParameters& record) {
  using logging::Categories;
  using logging::Level;

  // Adapts the caller's C filter callback: categories go in as their bit mask and the level as its
  // 8-bit value, and any nonzero return accepts the record.
  struct UserFilter {
    Worker_LogFilterCallback* callback;
    void* user_data;
    bool operator()(Categories categories, Level level) const {
      return callback(user_data, categories.bits(), static_cast<std::uint8_t>(level)) != 0;
    }
  };
  // The Worker_LogData built here is a local that exists only for the duration of the callback,
  // and its two string pointers point into the logger's record.
  struct UserLogCallback {
    Worker_LogCallback* callback;
    void* user_data;
    void operator()(const logging::LogData& data) const {
      const Worker_LogData record = {data.timestamp.c_str(), data.categories.bits(),
                                     static_cast<std::uint8_t>(data.level), data.message.c_str()};
      callback(user_data, &record);
    }
  };

  logging::SinkEntry entry;
  // A filter callback takes precedence, so filter_categories and filter_level are then ignored.
  if (record.filter_callback != nullptr) {
    entry.filter = logging::Filter(UserFilter{record.filter_callback, record.filter_user_data});
  } else {
    // Both fields are cut to 8 bits before conversion, so only the low eight category bits take
    // part in matching.
    entry.filter = logging::CategoryLevelFilter(
        Categories(static_cast<std::uint8_t>(record.filter_categories)),
        static_cast<Level>(static_cast<std::uint8_t>(record.filter_level)));
  }

  switch (record.logsink_type) {
    case WORKER_LOGSINK_TYPE_ROTATING_FILE: {
      const Worker_RotatingFileLogsinkParameters& file = record.rotating_logfile;
      // Each zero or null field falls back to its default separately; for example, max_log_files 0
      // with size 4096 gives 10 files of 4096 bytes.
      entry.sink = MakeRotatingFileSink(
          file.log_prefix != nullptr ? std::string_view(file.log_prefix) : kDefaultFilePrefix,
          file.max_log_files != 0 ? file.max_log_files : kDefaultMaxFiles,
          file.max_log_file_size_bytes != 0 ? file.max_log_file_size_bytes : kDefaultMaxFileSize);
      return entry;
    }
    case WORKER_LOGSINK_TYPE_CALLBACK:
      // Leaves the switch for the reject-all entry below.
      if (record.log_callback == nullptr) break;
      entry.sink = usl::MakeUnique<logging::CallbackLogsink>(logging::CallbackLogsink::Callback(
          UserLogCallback{record.log_callback, record.log_callback_user_data}));
      return entry;
    case WORKER_LOGSINK_TYPE_STDOUT:
    case WORKER_LOGSINK_TYPE_STDOUT_ANSI:
    case WORKER_LOGSINK_TYPE_STDERR:
    case WORKER_LOGSINK_TYPE_STDERR_ANSI: {
      // The four stream types split into two flags: STDERR_ANSI, for example, gives std::cerr with
      // the ANSI formatter.
      const bool to_stdout = record.logsink_type == WORKER_LOGSINK_TYPE_STDOUT ||
                             record.logsink_type == WORKER_LOGSINK_TYPE_STDOUT_ANSI;
      const bool coloured = record.logsink_type == WORKER_LOGSINK_TYPE_STDOUT_ANSI ||
                            record.logsink_type == WORKER_LOGSINK_TYPE_STDERR_ANSI;
      entry.sink = usl::MakeUnique<logging::StreamLogsink>(
          to_stdout ? std::cout : std::cerr,
          logging::Formatter(coloured ? &logging::AnsiFormatter : &logging::PlainFormatter));
      return entry;
    }
    default:
      break;
  }
  // Unknown type, or a callback sink without a callback: a sink that never
  // writes.
  entry.filter = logging::RejectAllFilter();
  entry.sink = usl::MakeUnique<logging::StreamLogsink>(
      std::cout, logging::Formatter(&logging::PlainFormatter));
  return entry;
}

std::shared_ptr<logging::Logger> CreateLoggerFromLogsinkParameters(
    const Worker_LogsinkParameters* records, std::uint32_t count) {
  logging::SinkEntries entries;
  // With count 0 the loop does not run and the logger has no sinks; records must point to at least
  // count entries otherwise.
  entries.reserve(count);
  // Each record is converted on its own, so an unknown type yields a reject-all entry in its place
  // rather than failing the whole array.
  for (std::uint32_t i = 0; i < count; ++i) entries.push_back(AddLogsinkFromParameters(records[i]));
  return usl::MakeShared<logging::Logger>(std::move(entries));
}

void AddProtocolLogSink(logging::Logger* logger, std::string_view prefix,
                        std::uint32_t max_file_count, std::uint32_t max_file_size_bytes) {
  // A null logger is ignored rather than reported.
  if (logger == nullptr) return;
  logging::SinkEntry entry;
  // Every category (bits 1..64), levels Info and above.
  entry.filter = logging::CategoryLevelFilter(logging::Categories(std::uint8_t{127}),
                                              logging::Level::kInfo);
  // Zero counts are not replaced by defaults here; only the sink's own rule that a file count of 0
  // means 1 applies.
  entry.sink = MakeRotatingFileSink(prefix, max_file_count, max_file_size_bytes);
  logger->AddSink(std::move(entry));
}
