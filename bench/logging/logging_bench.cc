// Our logger next to spdlog doing the same work:
// - a rejected log call (a Debug record for sinks that take Info and above):
//   ours reads the enabled flag and the precomputed level and category mask
//   inline; spdlog compares the level with its atomic level and asks its
//   backtracer whether it is on;
// - one line "[<date and time>.<ms>] [Info ] (Net) message <n> from the
//   benchmark" to a rotating file, flushed per line (one write system call
//   each, both sides keep the file size themselves): ours formats the number
//   in the loop, then stamps the record, copies it, takes the logger's mutex,
//   runs the plain formatter and writes; spdlog formats the number with its
//   format string, then stamps, runs its pattern, takes the sink's mutex and
//   writes.
// Files go to a scratch directory that is removed afterwards.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "logging/sinks.h"

namespace {

namespace fs = std::filesystem;
using logging::Category;
using logging::Level;

constexpr std::uint64_t kMaxFileSize = 64ull << 20;
constexpr int kMaxFiles = 2;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "wsdk-logbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string Prefix(const char* name) const { return (path_ / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

std::shared_ptr<logging::Logger> OurFileLogger(const ScratchDir& dir) {
  auto logger = usl::MakeShared<logging::Logger>();
  logger->AddSink({logging::CategoryLevelFilter(logging::Categories(std::uint8_t{0x7f}), Level::kInfo),
                   usl::MakeUnique<logging::RotatingFileLogsink>(
                       dir.Prefix("ours-"), kMaxFiles, kMaxFileSize, "API Version: 14.6.1",
                       logging::Formatter(&logging::PlainFormatter))});
  return logger;
}

std::shared_ptr<spdlog::logger> SpdlogFileLogger(const ScratchDir& dir, const char* name, bool flush_each) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir.Prefix(name) + ".log",
                                                                     kMaxFileSize, kMaxFiles);
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%-5l] (Net) %v");
  logger->set_level(spdlog::level::info);
  if (flush_each) logger->flush_on(spdlog::level::info);
  return logger;
}

// "message <n> from the benchmark" into a stack buffer.
std::string_view FormatMessage(char (&buffer)[64], std::int64_t n) {
  constexpr std::string_view kHead = "message ";
  constexpr std::string_view kTail = " from the benchmark";
  char* p = std::copy(kHead.begin(), kHead.end(), buffer);
  p = std::to_chars(p, buffer + 40, n).ptr;
  p = std::copy(kTail.begin(), kTail.end(), p);
  return std::string_view(buffer, static_cast<std::size_t>(p - buffer));
}

void BM_RejectedLog_Ours(benchmark::State& state) {
  ScratchDir dir;
  auto logger = OurFileLogger(dir);
  for (auto _ : state) {
    logger->Log(Category::kNet, Level::kDebug, "not written");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectedLog_Ours)->Name("rejected_log_call/ours");

void BM_RejectedLog_Spdlog(benchmark::State& state) {
  ScratchDir dir;
  auto logger = SpdlogFileLogger(dir, "rejected", true);
  for (auto _ : state) {
    logger->debug("not written");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectedLog_Spdlog)->Name("rejected_log_call/peer");

void BM_FileLine_Ours(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) return state.SkipWithError("no scratch directory");
  auto logger = OurFileLogger(dir);
  char buffer[64];
  std::int64_t n = 0;
  for (auto _ : state) {
    if (logger->ShouldLog(Category::kNet, Level::kInfo)) {
      logger->Log(Category::kNet, Level::kInfo, FormatMessage(buffer, n++));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine_Ours)->Name("rotating_file_line_flushed/ours");

void BM_FileLine_Spdlog(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) return state.SkipWithError("no scratch directory");
  auto logger = SpdlogFileLogger(dir, "flushed", true);
  std::int64_t n = 0;
  for (auto _ : state) {
    logger->info("message {} from the benchmark", n++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine_Spdlog)->Name("rotating_file_line_flushed/peer");

}  // namespace
