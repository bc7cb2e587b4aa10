#pragma once
// Fixtures of the login tests: default connection parameters and the python
// login services of this folder.

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/python_peer.h"
#include "support/python_server.h"
#include "worker_sdk/worker.h"

namespace login_test {

// The defaults of the fields the logins read.
inline Worker_ConnectionParameters DefaultParameters(std::uint8_t connection_type) {
  Worker_ConnectionParameters parameters{};
  parameters.worker_type = "";
  Worker_NetworkParameters& network = parameters.network;
  network.connection_type = connection_type;
  network.raknet.link_timeout_millis = 60000;
  network.tcp = {32, 65536, 65536, 0};
  Worker_KcpParameters& kcp = network.kcp;
  kcp.fast_retransmission = kcp.early_retransmission = kcp.non_concessional_flow_control = 1;
  kcp.multiplex_level = 1;
  kcp.update_interval_millis = 10;
  kcp.min_rto_millis = 10;
  kcp.send_window_size = 500;
  kcp.receive_window_size = 1000;
  kcp.erasure_codec = {10, 2, 16};
  kcp.heartbeat = {10000, 60000};
  kcp.security_type = 1;
  network.connection_timeout_millis = 60000;
  network.default_command_timeout_millis = 5000;
  return parameters;
}

// The script `name` of this folder.
inline std::string ReadScript(const std::string& name) {
  std::ifstream in(TestSourceDir() + "/login/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every line the server has printed so far. The services print before they
// answer, so once a call has returned its lines are already in the pipe.
inline std::vector<std::string> PrintedLines(PythonServer& server) {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = server.ReadLine(std::chrono::milliseconds(50))) {
    lines.push_back(*line);
  }
  return lines;
}

}  // namespace login_test
