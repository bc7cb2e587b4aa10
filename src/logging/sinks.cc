/*
 * Formats log records into text lines and writes them to a callback, a stream, or a sequence of
 * rotating files. Both formatters write a bracketed timestamp, then the level padded to five
 * characters, then one text per set category bit, then the message. The ANSI formatter also wraps
 * the level in a colour sequence and a reset. In the file sink, the formatter writes through
 * line_out_ into LineBuffer's small area. From there the text passes to the file's own buffer and
 * is synced once per line. LineBuffer's count of characters taken decides when OpenNextFile closes
 * the file, opens the next index and deletes the oldest file beyond the kept count.
 */
#include "logging/sinks.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

namespace logging {
namespace {

constexpr char kEscape = '\x1b';

// The one table of level texts and their terminal colours (after the escape
// character).
struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};
constexpr LevelStyle kLevelStyles[] = {
    {"", ""},                  // 0: not used
    {"Debug", "[34;1m"},       // bold blue
    {"Info", "[97;1m"},        // bold bright white
    {"Warn", "[103;30;1m"},    // bold black on bright yellow
    {"Error", "[41;37;1m"},    // bold white on red
};
constexpr std::string_view kReset = "[0m";
constexpr std::size_t kLevelWidth = 5;

// Category texts by bit position; bits past the table print nothing.
constexpr std::string_view kCategoryNames[] = {"<--", "-->", "(NetStatus)", "(Net)", "(Login)",
                                               "(API)"};

// Level values outside the table map to entry 0, whose name and colour are both empty.
const LevelStyle& StyleOf(Level level) {
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kLevelStyles) ? kLevelStyles[index] : kLevelStyles[0];
}

std::size_t Put(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return text.size();
}

// Pads with the stream's fill character up to five characters: "Info" gets one, "Debug" none, and
// an unknown level gets five. The count returned is at least 5.
std::size_t PutLevel(std::ostream& out, Level level) {
  const std::string_view name = StyleOf(level).name;
  std::size_t written = Put(out, name);
  for (; written < kLevelWidth; ++written) out.put(out.fill());
  return written;
}

// " <category>" per set bit, lowest first, then " " and the message.
std::size_t PutCategoriesAndMessage(std::ostream& out, const LogData& record) {
  std::size_t written = 0;
  const auto bits = record.categories.bits();
  // Only the low eight bits are examined. Bits 6 and 7 have no text and produce just the
  // separating space. For bits 3 and 5 with message "hello", the output is " (Net) (API) hello"
  // and the count is 6+6+1+5 = 18.
  for (unsigned bit = 0; bit < 8; ++bit) {
    const auto flag = static_cast<std::uint8_t>(1u << bit);
    if ((bits & flag) == 0) continue;
    out.put(' ');
    ++written;
    if (bit < std::size(kCategoryNames)) written += Put(out, kCategoryNames[bit]);
  }
  out.put(' ');
  return written + 1 + Put(out, record.message);
}

}  // namespace

std::string_view LevelName(Level level) { return StyleOf(level).name; }

// Matches only a value with exactly one bit set; a combined mask, or a bit past the table, writes
// nothing.
void CategoryName(Category category, std::ostream& out) {
  const auto bits = static_cast<unsigned>(category);
  for (std::size_t bit = 0; bit < std::size(kCategoryNames); ++bit) {
    if (bits == (1u << bit)) {
      Put(out, kCategoryNames[bit]);
      return;
    }
  }
}

// The count covers every character written, including padding, so it equals the line length
// without the newline.
std::size_t PlainFormatter(const LogData& record, std::ostream& out) {
  std::size_t written = Put(out, "[");
  written += Put(out, record.timestamp);
  written += Put(out, "] [");
  written += PutLevel(out, record.level);
  written += Put(out, "]");
  return written + PutCategoriesAndMessage(out, record);
}

std::size_t AnsiFormatter(const LogData& record, std::ostream& out) {
  std::size_t written = Put(out, "[");
  written += Put(out, record.timestamp);
  written += Put(out, "] ");
  const std::string_view colour = StyleOf(record.level).colour;
  // An unknown level has no colour, so only the reset is written. The escape character is written
  // with put and counted as 1 by hand.
  if (!colour.empty()) {
    out.put(kEscape);
    written += 1 + Put(out, colour);
  }
  written += Put(out, "[");
  written += PutLevel(out, record.level);
  written += Put(out, "]");
  out.put(kEscape);
  written += 1 + Put(out, kReset);
  return written + PutCategoriesAndMessage(out, record);
}

Filter CategoryLevelFilter(Categories mask, Level minimum) {
  return Filter::CategoryLevel(mask, minimum);
}

// An empty mask shares no bit with any record's categories, so nothing passes whatever the level.
Filter RejectAllFilter() { return Filter::CategoryLevel(Categories(), Level::kDebug); }

void CallbackLogsink::Write(const LogData& record) { callback_(record); }

StreamLogsink::StreamLogsink(std::ostream& out, Formatter formatter)
    : formatter_(formatter ? std::move(formatter) : Formatter(&PlainFormatter)), out_(&out) {}

void StreamLogsink::Write(const LogData& record) {
  formatter_(record, *out_);
  // The newline is added here because formatters never write one; flushing each line keeps output
  // in order with other writes to the same stream.
  out_->put('\n');
  out_->flush();
}

RotatingFileLogsink::RotatingFileLogsink(std::string_view prefix, std::int32_t max_file_count,
                                         std::uint64_t max_file_size, std::string_view header,
                                         Formatter formatter)
    : formatter_(formatter ? std::move(formatter) : Formatter(&PlainFormatter)),
      prefix_(prefix),
      max_file_count_(max_file_count == 0 ? 1 : max_file_count),
      max_file_size_(max_file_size),
      header_(header) {}

usl::string RotatingFileLogsink::PathOf(std::uint32_t index) const {
  char number[16];
  // An unsigned 32-bit index has at most 10 digits, which fits the 16-byte buffer; prefix
  // "protocol-log-" and index 3 give "protocol-log-3.log".
  const int length = std::snprintf(number, sizeof(number), "%u", static_cast<unsigned>(index));
  usl::string path = prefix_;
  path.append(number, static_cast<std::size_t>(length)).append(".log");
  return path;
}

void RotatingFileLogsink::Write(const LogData& record) {
  if (failed_) return;
  // Files are opened lazily, so a sink that never receives a record creates no file.
  if (next_file_index_ == 0) OpenNextFile();
  // Guards against a file left unusable while failed_ is still false.
  if (file_.fail()) return;
  formatter_(record, line_out_);
  line_.sputc('\n');
  // The line reaches the file before the call returns. A failed write moves
  // the sink on to the next file.
  const bool written = !line_out_.fail() && line_.pubsync() == 0;
  // The size check comes after the write, so the record that crosses the limit stays in the old
  // file. With a maximum of 100, a count of 96 keeps the file; the next 34-character line makes it
  // 130, and the file is then closed.
  if (written && line_.count() < max_file_size_) return;
  file_.close();
  OpenNextFile();
}

bool RotatingFileLogsink::LineBuffer::Drain() {
  const std::streamsize held = pptr() - pbase();
  // The area is reset even when nothing is held, so callers can rely on an empty area afterwards.
  setp(area_, area_ + sizeof(area_));
  if (held == 0) return true;
  const std::streamsize written = target_->sputn(area_, held);
  // Only what the file's buffer accepted is counted, so count_ tracks the real file size even
  // after a short write.
  count_ += static_cast<std::uint64_t>(written);
  return written == held;
}

// Reached when the area is full or on a flush with eof; after a successful Drain the area is
// empty, so ch always has room.
RotatingFileLogsink::LineBuffer::int_type RotatingFileLogsink::LineBuffer::overflow(int_type ch) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize RotatingFileLogsink::LineBuffer::xsputn(const char* text, std::streamsize n) {
  if (n <= epptr() - pptr()) {
    std::memcpy(pptr(), text, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  if (!Drain()) return 0;
  // After draining, the area is empty, so a text of up to 256 characters now fits and the nested
  // call copies it.
  if (n <= epptr() - pptr()) return xsputn(text, n);
  // Longer than the area: straight on to the file's buffer.
  const std::streamsize written = target_->sputn(text, n);
  count_ += static_cast<std::uint64_t>(written);
  return written;
}

void RotatingFileLogsink::OpenNextFile() {
  const std::uint32_t index = next_file_index_++;
  const usl::string path = PathOf(index);
  file_.open(path.c_str(), std::ios::out | std::ios::trunc);
  if (!file_.is_open()) {
    // On failure the index is restored and failed_ stops further writes, so the error is printed
    // only once.
    next_file_index_ = index;
    failed_ = true;
    std::cerr << "Could not open protocol log file for writing: " << path << ".\n";
    std::cerr.flush();
    return;
  }
  line_.Reset(file_.rdbuf());
  // Clears any error state left by the previous file, which would otherwise make the first line of
  // the new file look failed.
  line_out_.clear();
  // Keep the newest max_file_count files.
  const auto keep = static_cast<std::uint32_t>(max_file_count_);
  // With 3 files kept, opening index 3 raises next_file_index_ to 4 and removes index 0, leaving
  // 1, 2 and 3; since keep is at least 1, the file just opened is never the one removed.
  if (next_file_index_ > keep) std::remove(PathOf(index - keep).c_str());
  if (!header_.empty()) {
    // The header goes through the line buffer, so its length is included in the count the size
    // limit compares against.
    line_out_ << header_ << '\n';
    // Kept in the file's buffer until the first record's flush; a failure
    // shows at that record, which then moves on to the next file.
    if (!line_.Drain()) line_out_.setstate(std::ios::badbit);
  }
}

}  // namespace logging
