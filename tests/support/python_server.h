#pragma once
// A /usr/bin/python3 script kept running as the server of a test. The script
// prints the port it listens on as its first line of standard output; later
// lines are what it observed, read with ReadLine. The process is ended
// (SIGTERM, then waited for) when the object is destroyed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class PythonServer {
 public:
  // Starts `script` with `arguments` appended to its command line and waits
  // at most `startup` for the port line. ok() tells whether it started.
  explicit PythonServer(const std::string& script, const std::string& arguments = {},
                        std::chrono::milliseconds startup = std::chrono::seconds(20));
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // The next line the script printed (without its line feed), or nothing
  // when none came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Start(const std::string& arguments, std::chrono::milliseconds startup);
  void Stop();

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::string script_path_;
  std::uint16_t port_ = 0;
};
