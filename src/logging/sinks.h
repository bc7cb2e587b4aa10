#pragma once
// Sinks, line formats and the built-in filters.
//
// A sink is owned by its logger's sink entry and called only under that
// logger's mutex, so sinks hold no locks of their own. Two loggers writing to
// the same standard stream are not serialised against each other.
//
// Plain line:  [2024-01-31 13:05:07.009] [Info ] (Net) (API) hello
// Coloured line: the same, with the bracketed level wrapped in an ANSI colour
// sequence and a reset.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "foundation/allocator.h"
#include "foundation/file_stream.h"
#include "foundation/function.h"
#include "logging/logger.h"

namespace logging {

// Writes one record without a line end; returns the number of characters
// written.
using Formatter = usl::function<std::size_t(const LogData&, std::ostream&)>;

std::size_t PlainFormatter(const LogData& record, std::ostream& out);
std::size_t AnsiFormatter(const LogData& record, std::ostream& out);

// "Debug", "Info", "Warn", "Error"; empty for values outside 1..4.
std::string_view LevelName(Level level);
// Writes the text of one category bit; a bit without a text writes nothing.
void CategoryName(Category category, std::ostream& out);

// Accepts (categories, level) when level >= minimum and the categories share
// a bit with the mask.
Filter CategoryLevelFilter(Categories mask, Level minimum);
Filter RejectAllFilter();

// Hands each record to the caller's callback.
class CallbackLogsink : public Logsink {
 public:
  using Callback = usl::function<void(const LogData&)>;
  explicit CallbackLogsink(Callback callback) : callback_(std::move(callback)) {}
  void Write(const LogData& record) override;

 private:
  Callback callback_;
};

// Writes formatted lines to a stream it does not own (standard output or
// standard error in practice), flushing after each line. An empty formatter
// means the plain one.
class StreamLogsink : public Logsink {
 public:
  StreamLogsink(std::ostream& out, Formatter formatter);
  void Write(const LogData& record) override;

 private:
  Formatter formatter_;
  std::ostream* out_;
};

// Writes formatted lines to <prefix><n>.log, n = 0, 1, 2, ...: a file is
// closed once its size reaches the maximum (after the record that reached
// it), and only the newest `max_file_count` files are kept. Each file starts
// with the header line unless it is empty. Nothing is opened before the
// first record. If a file cannot be opened the sink says so once on standard
// error and writes nothing more.
class RotatingFileLogsink : public Logsink {
 public:
  // A maximum file count of 0 is taken as 1, so that the file just opened is
  // never the one deleted.
  RotatingFileLogsink(std::string_view prefix, std::int32_t max_file_count,
                      std::uint64_t max_file_size, std::string_view header, Formatter formatter);
  void Write(const LogData& record) override;

 private:
  // Gathers what the formatter writes in a small area of its own, so that
  // its many small writes stay inline copies, and hands it on to the file's
  // buffer when the area fills or the line ends. Counts the characters that
  // the file took, so that the sink knows the file's size without asking the
  // file.
  class LineBuffer : public std::streambuf {
   public:
    LineBuffer() { setp(area_, area_ + sizeof(area_)); }
    void Reset(std::streambuf* target) {
      target_ = target;
      count_ = 0;
      setp(area_, area_ + sizeof(area_));
    }
    std::uint64_t count() const { return count_; }
    // Hands what is held to the file's buffer; false when it took less.
    bool Drain();

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize n) override;
    int sync() override { return Drain() ? target_->pubsync() : -1; }

   private:
    std::streambuf* target_ = nullptr;
    std::uint64_t count_ = 0;
    char area_[256];
  };

  void OpenNextFile();
  usl::string PathOf(std::uint32_t index) const;

  Formatter formatter_;
  usl::string prefix_;
  std::int32_t max_file_count_;
  std::uint64_t max_file_size_;
  usl::string header_;
  usl::basic_ofstream file_;
  LineBuffer line_;             // over file_'s buffer
  std::ostream line_out_{&line_};  // what the formatter writes to
  std::uint32_t next_file_index_ = 0;  // 0: no file opened yet
  bool failed_ = false;
};

}  // namespace logging
