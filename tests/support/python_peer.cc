/*
 * Runs python3 as a peer through the shell. Script, input and output pass through temporary files
 * that are removed afterwards, and the protoc, module and directory helpers build on it.
 */
#include "support/python_peer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string TempPath(const char* suffix) {
  char pattern[] = "/tmp/worker_sdk_test_XXXXXX";
  // mkstemp only picks a unique name. The file is closed and removed, and the suffixed path is
  // what gets used.
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  std::string path = pattern;
  std::remove(path.c_str());
  return path + suffix;
}

}  // namespace

PythonResult RunPython(const std::string& script, const std::string& input) {
  const std::string script_path = TempPath(".py");
  const std::string input_path = TempPath(".in");
  const std::string output_path = TempPath(".out");
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  // The paths sit in single quotes. Standard error is not redirected, so it reaches the test's
  // own.
  const std::string command = "/usr/bin/python3 '" + script_path + "' < '" + input_path +
                              "' > '" + output_path + "'";
  const int status = std::system(command.c_str());
  PythonResult result;
  // A child ended by a signal gives -1. The output is read whatever the exit code, and is empty if
  // no file was written.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream out(output_path, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  std::remove(output_path.c_str());
  return result;
}

PythonResult RunProtoc(const std::string& mode, const std::string& type,
                       const std::string& proto_dir, const std::string& proto_file,
                       const std::string& input) {
  // The arguments are pasted into Python double-quoted string literals, so they must not contain a
  // double quote.
  return RunPython(R"(
import subprocess, sys
result = subprocess.run(
    ["protoc", "--)" + mode + "=" + type + R"(", "-I", ")" + proto_dir + R"(", ")" +
                       proto_file + R"("],
    input=sys.stdin.buffer.read(), capture_output=True)
sys.stderr.write(result.stderr.decode())
sys.stdout.buffer.write(result.stdout)
sys.exit(result.returncode)
)",
                   input);
}

bool PythonHasModule(const std::string& module) {
  return RunPython("import " + module + "\n").exit_code == 0;
}

std::string TestSourceDir() {
  const char* dir = std::getenv("WORKER_SOURCE_DIR");
  // Without WORKER_SOURCE_DIR, the path is relative to the working directory.
  return dir ? std::string(dir) + "/tests" : std::string("tests");
}
