#include "logging/sinks.h"

#include <cstdio>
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

const LevelStyle& StyleOf(Level level) {
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kLevelStyles) ? kLevelStyles[index] : kLevelStyles[0];
}

std::size_t Put(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return text.size();
}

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

void CategoryName(Category category, std::ostream& out) {
  const auto bits = static_cast<unsigned>(category);
  for (std::size_t bit = 0; bit < std::size(kCategoryNames); ++bit) {
    if (bits == (1u << bit)) {
      Put(out, kCategoryNames[bit]);
      return;
    }
  }
}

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

Filter RejectAllFilter() { return Filter::CategoryLevel(Categories(), Level::kDebug); }

void CallbackLogsink::Write(const LogData& record) { callback_(record); }

StreamLogsink::StreamLogsink(std::ostream& out, Formatter formatter)
    : formatter_(formatter ? std::move(formatter) : Formatter(&PlainFormatter)), out_(&out) {}

void StreamLogsink::Write(const LogData& record) {
  formatter_(record, *out_);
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
  const int length = std::snprintf(number, sizeof(number), "%u", static_cast<unsigned>(index));
  usl::string path = prefix_;
  path.append(number, static_cast<std::size_t>(length)).append(".log");
  return path;
}

void RotatingFileLogsink::Write(const LogData& record) {
  if (failed_) return;
  if (next_file_index_ == 0) OpenNextFile();
  if (file_.fail()) return;
  formatter_(record, counted_);
  counted_.put('\n');
  counted_.flush();
  // A failed write moves the sink on to the next file.
  if (!counted_.fail() && counter_.count() < max_file_size_) return;
  file_.close();
  OpenNextFile();
}

RotatingFileLogsink::CountingBuffer::int_type RotatingFileLogsink::CountingBuffer::overflow(
    int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (traits_type::eq_int_type(target_->sputc(traits_type::to_char_type(ch)), traits_type::eof())) {
    return traits_type::eof();
  }
  ++count_;
  return ch;
}

std::streamsize RotatingFileLogsink::CountingBuffer::xsputn(const char* text, std::streamsize n) {
  const std::streamsize written = target_->sputn(text, n);
  count_ += static_cast<std::uint64_t>(written);
  return written;
}

void RotatingFileLogsink::OpenNextFile() {
  const std::uint32_t index = next_file_index_++;
  const usl::string path = PathOf(index);
  file_.open(path.c_str(), std::ios::out | std::ios::trunc);
  if (!file_.is_open()) {
    next_file_index_ = index;
    failed_ = true;
    std::cerr << "Could not open protocol log file for writing: " << path << ".\n";
    std::cerr.flush();
    return;
  }
  counter_.Reset(file_.rdbuf());
  counted_.clear();
  // Keep the newest max_file_count files.
  const auto keep = static_cast<std::uint32_t>(max_file_count_);
  if (next_file_index_ > keep) std::remove(PathOf(index - keep).c_str());
  if (!header_.empty()) {
    counted_ << header_ << '\n';
  }
}

}  // namespace logging
