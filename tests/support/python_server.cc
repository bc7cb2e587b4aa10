/*
 * Runs a test's Python script as a child process and reads its standard output through a pipe. The
 * constructor writes the script to a temporary file, starts it through sh and reads the first line
 * as the port. ReadLine keeps a buffer across calls and splits it into lines. The destructor ends
 * the child, closes the pipe and deletes the file.
 */
#include "support/python_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

PythonServer::PythonServer(const std::string& script, const std::string& arguments,
                           std::chrono::milliseconds startup) {
  char pattern[] = "/tmp/worker_sdk_server_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return;
  close(fd);
  script_path_ = pattern;
  std::ofstream(script_path_, std::ios::binary) << script;

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  // exec makes python3 replace the shell, so pid_ is the interpreter's and SIGTERM reaches it. -u
  // keeps output unbuffered, so each printed line arrives at once.
  const std::string command = "exec /usr/bin/python3 -u '" + script_path_ + "' " + arguments;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  output_ = pipe_fds[0];
  if (pid_ < 0) return;
  // A port line that times out or does not parse leaves port_ at 0, so ok() is false.
  if (std::optional<std::string> line = ReadLine(startup))
    port_ = static_cast<std::uint16_t>(std::atoi(line->c_str()));
}

PythonServer::~PythonServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (output_ >= 0) close(output_);
  if (!script_path_.empty()) std::remove(script_path_.c_str());
}

std::optional<std::string> PythonServer::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      // Bytes after the line feed stay in pending_ for the next call; for example, "5000\nabc"
      // returns "5000" and keeps "abc".
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return std::nullopt;
    pollfd entry{output_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t count = read(output_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}
