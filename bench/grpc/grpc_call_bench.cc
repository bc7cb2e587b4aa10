// Unary call latency against one python3-grpcio echo server: our channel
// against the C++ client of Debian's gRPC package (raw bytes, blocking unary
// call on the calling thread), over plain TCP and over TLS (a second server
// with a certificate for localhost from a root made with openssl at start). Process CPU per call is reported beside the
// time, since the package's client also works on threads of its own.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "grpc/channel.h"
#include "grpc/tls_transport.h"
#include "grpc/transport.h"
#include "support/python_server.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The script path is relative to WORKER_SOURCE_DIR, or to the current directory when that variable
// is unset.
std::string ServerScript() {
  const char* source = std::getenv("WORKER_SOURCE_DIR");
  return ReadFile(std::string(source ? source : ".") + "/tests/grpc/grpc_server.py");
}

// Static, so that the servers are ended when the benchmark exits.
PythonServer& Server() {
  // Started on the first call; the plain-TCP benchmarks of both sides share this one server.
  static PythonServer server(ServerScript());
  return server;
}

// The root's PEM (empty when openssl failed) and the TLS server.
struct TlsSetUp {
  // Stays empty, with the server left null, when the openssl commands fail.
  std::string root;
  std::unique_ptr<PythonServer> server;
};

// Built once, on first use: creates a temporary directory, makes the root and server certificates
// there with openssl, and starts the TLS server only if that succeeded.
const TlsSetUp& Tls() {
  static const TlsSetUp set_up = [] {
    TlsSetUp made;
    char pattern[] = "/tmp/grpc_bench_XXXXXX";
    const std::string directory = mkdtemp(pattern);
    // Options shared by both certificates: a P-256 EC key, unencrypted (-nodes), valid for 2 days.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    // First a self-signed root marked CA:TRUE, then a certificate for localhost signed with that
    // root's key, with subjectAltName DNS:localhost so that clients connecting to "localhost"
    // match its name.
    const std::string command =
        "cd " + directory + " && openssl req -x509" + key +
        " -subj /CN=root -addext basicConstraints=critical,CA:TRUE -keyout ca_key.pem -out ca.pem"
        " && openssl req -x509" + key +
        " -subj /CN=localhost -CA ca.pem -CAkey ca_key.pem -addext subjectAltName=DNS:localhost"
        " -keyout key.pem -out cert.pem";
    // The output is discarded; only the exit status decides whether TLS is set up.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      made.root = ReadFile(directory + "/ca.pem");
      // The certificate and key paths are passed to the server as one space-separated string.
      made.server = std::make_unique<PythonServer>(ServerScript(), directory + "/cert.pem " + directory + "/key.pem");
    }
    return made;
  }();
  return set_up;
}

// User plus system CPU time of the whole process, all threads included, so the gRPC package's own
// threads are counted as well.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Averages over the iterations; it is reached only when the loop ran to the end, since every
// failure path returns first.
void ReportCpu(benchmark::State& state, double start) {
  state.counters["process_cpu_us_per_call"] =
      (ProcessCpuSeconds() - start) * 1e6 / static_cast<double>(state.iterations());
}

// One connection serves all iterations, and each iteration starts a new call on it. The request is
// state.range(0) bytes of 'q'.
void RunOurs(benchmark::State& state, const char* host, std::uint16_t port,
             const ngrpc::TransportCallbacks& transport) {
  auto channel = ngrpc::ProtocolChannel::Connect(host, port, transport);
  if (!channel) return state.SkipWithError("connect failed");
  const std::string request(static_cast<std::size_t>(state.range(0)), 'q');
  // Sampled after the connection and the request are made, so only the loop's calls are counted.
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    ngrpc::Call call = channel.Value()->StartCall("/test.Echo/Echo", {});
    ngrpc::ByteVector response;
    // A failed send, a failed receive or a response of another length ends the benchmark with an
    // error.
    if (!call.Send(reinterpret_cast<const std::uint8_t*>(request.data()), static_cast<std::uint32_t>(request.size())) ||
        !call.Receive(response) || response.size() != request.size())
      return state.SkipWithError("call failed");
  }
  ReportCpu(state, cpu);
}

// The method descriptor and the request buffer are made once, outside the loop.
void RunPeer(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
  const grpc::internal::RpcMethod method("/test.Echo/Echo", grpc::internal::RpcMethod::NORMAL_RPC);
  const std::string request(static_cast<std::size_t>(state.range(0)), 'q');
  const grpc::Slice slice(request);
  const grpc::ByteBuffer request_buffer(&slice, 1);
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration makes a new one.
    grpc::ClientContext context;
    grpc::ByteBuffer response;
    grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), method, &context, request_buffer, &response);
    if (!status.ok() || response.Length() != request.size()) return state.SkipWithError("call failed");
  }
  ReportCpu(state, cpu);
}

void CallOurs(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("python3-grpcio server did not start");
  RunOurs(state, "127.0.0.1", Server().port(), ngrpc::MakeTcpTransport(5000));
}

void CallPeer(benchmark::State& state) {
  if (!Server().ok()) return state.SkipWithError("python3-grpcio server did not start");
  RunPeer(state, grpc::CreateChannel("127.0.0.1:" + std::to_string(Server().port()),
                                     grpc::InsecureChannelCredentials()));
}

void CallOursTls(benchmark::State& state) {
  if (Tls().server == nullptr || !Tls().server->ok()) return state.SkipWithError("TLS server did not start");
  ngrpc::TlsOptions options;
  // The generated root is the only trusted certificate, so the localhost certificate it signed
  // verifies.
  options.root_certificates.emplace_back(Tls().root);
  RunOurs(state, "localhost", Tls().server->port(), ngrpc::MakeTlsTransport(options, 5000));
}

void CallPeerTls(benchmark::State& state) {
  if (Tls().server == nullptr || !Tls().server->ok()) return state.SkipWithError("TLS server did not start");
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = Tls().root;
  RunPeer(state, grpc::CreateChannel("localhost:" + std::to_string(Tls().server->port()),
                                     grpc::SslCredentials(options)));
}

// The arguments are request sizes of 100 and 65536 bytes. Real time is used because each call
// waits on the server and, for the package's client, on its own threads.
BENCHMARK(CallOurs)->Name("grpc_unary_call/ours")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(CallPeer)->Name("grpc_unary_call/peer")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(CallOursTls)->Name("grpc_unary_call_tls/ours")->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(CallPeerTls)->Name("grpc_unary_call_tls/peer")->Arg(100)->Arg(65536)->UseRealTime();

}  // namespace
