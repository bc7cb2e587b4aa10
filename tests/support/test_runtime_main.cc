// test_runtime: the test runtime as a program, for the example script and
// for tests that need the runtime in a process of its own (to kill it).
//
//   test_runtime DETAILS_FILE [--mode day|close|truncate|silent|echo]
//                [--token TOKEN] [--heartbeat INTERVAL_MS TIMEOUT_MS]
//
// Writes the runtime's details (DetailsJson: host, token, certificate and
// ports) to DETAILS_FILE once it listens, then prints every line of its
// record to standard output as it comes, and runs until SIGTERM or SIGINT. Exits 2 on bad arguments, 1 when it
// cannot start.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <pthread.h>
#include <signal.h>

#include "support/test_runtime.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: test_runtime DETAILS_FILE [--mode day|close|truncate|silent|echo] "
               "[--token TOKEN] [--heartbeat INTERVAL_MS TIMEOUT_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string details_path = argv[1];
  test_runtime::RuntimeOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mode" && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode == "day") {
        options.mode = test_runtime::Mode::kDay;
      } else if (mode == "close") {
        options.mode = test_runtime::Mode::kClose;
      } else if (mode == "truncate") {
        options.mode = test_runtime::Mode::kTruncate;
      } else if (mode == "silent") {
        options.mode = test_runtime::Mode::kSilent;
      } else if (mode == "echo") {
        options.mode = test_runtime::Mode::kEcho;
      } else {
        return Usage();
      }
    } else if (arg == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (arg == "--heartbeat" && i + 2 < argc) {
      options.heartbeat_interval_ms = std::strtoull(argv[++i], nullptr, 10);
      options.heartbeat_timeout_ms = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and main alone takes the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  auto runtime = test_runtime::TestRuntime::Start(options, error);
  if (!runtime) {
    std::fprintf(stderr, "test_runtime: %s\n", error.c_str());
    return 1;
  }
  runtime->SetRecordListener([](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  {
    // Written whole under another name, then renamed, so that a reader never
    // sees half of it.
    const std::string partial = details_path + ".partial";
    std::ofstream out(partial, std::ios::trunc);
    out << runtime->DetailsJson() << "\n";
    out.close();
    if (!out || std::rename(partial.c_str(), details_path.c_str()) != 0) {
      std::fprintf(stderr, "test_runtime: cannot write %s\n", details_path.c_str());
      return 1;
    }
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  runtime.reset();
  return 0;
}
