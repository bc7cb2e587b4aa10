// Unary call latency against one python3-grpcio echo server: our channel
// against the C++ client of Debian's gRPC package (raw bytes, blocking unary
// call on the calling thread). Process CPU per call is reported beside the
// time, since the package's client also works on threads of its own.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "grpc/channel.h"
#include "grpc/transport.h"
#include "support/python_server.h"

namespace {

PythonServer& Server() {
  static PythonServer* server = [] {
    const char* source = std::getenv("WORKER_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/grpc/grpc_server.py");
    return new PythonServer(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }();
  return *server;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ReportCpu(benchmark::State& state, double start) {
  state.counters["process_cpu_us_per_call"] =
      (ProcessCpuSeconds() - start) * 1e6 / static_cast<double>(state.iterations());
}

void CallOurs(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("python3-grpcio server did not start");
  auto channel = ngrpc::ProtocolChannel::Connect("127.0.0.1", Server().port(), ngrpc::MakeTcpTransport(5000));
  if (!channel) return state.SkipWithError("connect failed");
  const std::string request(static_cast<std::size_t>(state.range(0)), 'q');
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    ngrpc::Call call = channel.Value()->StartCall("/test.Echo/Echo", {});
    ngrpc::ByteVector response;
    if (!call.Send(reinterpret_cast<const std::uint8_t*>(request.data()), static_cast<std::uint32_t>(request.size())) ||
        !call.Receive(response) || response.size() != request.size())
      return state.SkipWithError("call failed");
  }
  ReportCpu(state, cpu);
}

void CallPeer(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("python3-grpcio server did not start");
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(Server().port()), grpc::InsecureChannelCredentials());
  const grpc::internal::RpcMethod method("/test.Echo/Echo", grpc::internal::RpcMethod::NORMAL_RPC);
  const std::string request(static_cast<std::size_t>(state.range(0)), 'q');
  const grpc::Slice slice(request);
  const grpc::ByteBuffer request_buffer(&slice, 1);
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    grpc::ClientContext context;
    grpc::ByteBuffer response;
    grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), method, &context, request_buffer, &response);
    if (!status.ok() || response.Length() != request.size()) return state.SkipWithError("call failed");
  }
  ReportCpu(state, cpu);
}

BENCHMARK(CallOurs)->Name("grpc_unary_call/ours")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(CallPeer)->Name("grpc_unary_call/peer")->Arg(100)->Arg(65536)->UseRealTime();

}  // namespace
