#pragma once
// Runs Debian's /usr/bin/python3 (which has python3-protobuf and
// python3-grpcio) as the real peer of a test.

#include <string>

struct PythonResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs `script` with the given bytes on standard input; standard error goes to
// the test's own standard error.
PythonResult RunPython(const std::string& script, const std::string& input = {});

// True when /usr/bin/python3 can import the module.
bool PythonHasModule(const std::string& module);

// Runs Debian's protoc with --<mode>=<type> ("decode" or "encode", a fully
// qualified message name) on `proto_file` found in `proto_dir`; `input` goes
// to its standard input, its standard error to the test's.
PythonResult RunProtoc(const std::string& mode, const std::string& type,
                       const std::string& proto_dir, const std::string& proto_file,
                       const std::string& input);

// The directory of the test sources (for test-only .proto files and scripts).
std::string TestSourceDir();
