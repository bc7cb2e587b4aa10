/*
 * Shared helpers for the gRPC client tests: they read a python server script from the test source
 * folder, start one such server per suite, connect a TCP channel to a loopback port and run one
 * unary call from start to end. PythonServerSuite keeps the server in a static pointer, created in
 * SetUpTestSuite and deleted in TearDownTestSuite. ServerSuite builds on it and opens a fresh
 * channel for each test in SetUp. UnaryCall drives a Call through Send, Receive and Finish in that
 * order and collects each result in an Outcome. MakeStatus and PrintTo let tests compare Status
 * values and print them readably.
 */
#pragma once
// Fixtures of the gRPC client tests: the python servers and one-call helpers.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <iterator>
#include <memory>
#include <string>

#include "grpc/channel.h"
#include "grpc/transport.h"
#include "support/python_peer.h"
#include "support/python_server.h"

namespace grpc_test {

// The file is read in binary mode, and a missing or unreadable file yields an empty string rather
// than an error.
inline std::string ReadScript(const std::string& name) {
  std::ifstream in(TestSourceDir() + "/grpc/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A suite sharing one python server, started once from the script of this
// folder named `kScript`.
template <const char* kScript>
class PythonServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PythonServer(ReadScript(kScript));
    // The server can still fail to start, so ServerSuite::SetUp checks server_->ok() again before
    // each test.
    ASSERT_TRUE(server_->ok()) << kScript << " did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The pointer is an inline static member of a class template, so each kScript instantiation gets
  // its own pointer and suites built on different scripts never share a server.
  static inline PythonServer* server_ = nullptr;
};

inline std::shared_ptr<ngrpc::ProtocolChannel> ConnectTo(std::uint16_t port) {
  ngrpc::GrpcResult<std::shared_ptr<ngrpc::ProtocolChannel>> channel =
      ngrpc::ProtocolChannel::Connect("127.0.0.1", port, ngrpc::MakeTcpTransport(5000));
  // The ternary calls Error() only on a failed result; on failure the test is marked failed but
  // still gets nullptr back, so the caller's ASSERT_TRUE can stop it.
  EXPECT_TRUE(channel) << (channel ? "" : channel.Error().message.c_str());
  return channel ? channel.Value() : nullptr;
}

struct Outcome {
  bool sent = false;
  bool received = false;
  std::string response;
  ngrpc::Status status;
};

inline Outcome UnaryCall(ngrpc::ProtocolChannel& channel, const std::string& path,
                         const std::string& request, ngrpc::CallOptions options = {}) {
  Outcome outcome;
  // Every step runs even when the one before it failed, so the Outcome records where the call
  // stopped; the response is copied even after a failed Receive, and Finish always comes last.
  ngrpc::Call call = channel.StartCall(usl::string(path), options);
  outcome.sent = call.Send(reinterpret_cast<const std::uint8_t*>(request.data()),
                           static_cast<std::uint32_t>(request.size()));
  ngrpc::ByteVector response;
  outcome.received = call.Receive(response);
  outcome.response.assign(response.begin(), response.end());
  outcome.status = call.Finish();
  return outcome;
}

// A python server shared by the tests of one suite, and a fresh channel to it
// for each test.
template <const char* kScript>
class ServerSuite : public PythonServerSuite<kScript> {
 protected:
  using PythonServerSuite<kScript>::server_;
  void SetUp() override {
    // server_ is visible here only through the using declaration above, because it is declared in
    // a dependent base class.
    ASSERT_TRUE(server_ && server_->ok());
    channel_ = ConnectTo(server_->port());
    ASSERT_TRUE(channel_);
  }

  std::shared_ptr<ngrpc::ProtocolChannel> channel_;
};

inline ngrpc::Status MakeStatus(ngrpc::ErrorCode code, const char* message) {
  return ngrpc::Status{static_cast<std::int32_t>(code), usl::string(message)};
}

}  // namespace grpc_test

namespace ngrpc {
// Declared in namespace ngrpc so that argument-dependent lookup finds it; gtest then prints a
// failing Status comparison as {code, "message"}.
inline void PrintTo(const Status& status, std::ostream* out) {
  *out << "{" << status.code << ", \"" << status.message << "\"}";
}
}  // namespace ngrpc
