// The TLS transport against real peers: a python3-grpcio TLS server, openssl
// s_server and a python ssl server, with a test PKI made at test time.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "grpc/tls_transport.h"
#include "grpc_test_util.h"
#include "tls_test_util.h"

namespace {

using grpc_test::Pki;
using ngrpc::ErrorCode;

ngrpc::ByteVectorList Alpn() {
  ngrpc::ByteVectorList alpn;
  alpn.emplace_back(ngrpc::ByteVector{'h', '2'});
  alpn.emplace_back(ngrpc::ByteVector{'h', '2', 'c'});
  return alpn;
}

ngrpc::TlsOptions Trusting(std::initializer_list<std::string> roots) {
  ngrpc::TlsOptions options;
  for (const std::string& root : roots) options.root_certificates.emplace_back(root);
  return options;
}

ngrpc::GrpcResult<> Connect(ngrpc::TransportCallbacks& transport, std::uint16_t port,
                            const char* host = "localhost") {
  return transport.connect(usl::string(host), port, Alpn());
}

std::string Message(const ngrpc::GrpcResult<>& result) { return result ? "" : std::string(result.Error().message); }

std::string ServerCommand(const std::string& host, std::uint16_t port, const std::string& extra) {
  const grpc_test::TestPki& pki = Pki();
  // s_server ends when its standard input does, so it reads from a sleep.
  return "sleep 30 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
         pki.Path(host + "_cert.pem") + " -key " + pki.Path(host + "_key.pem") + " " + extra;
}

// Waits until something accepts on the port (s_server starts in the
// background).
bool WaitForListener(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (grpc_test::CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(TlsTransport, RoundTripsCallsThroughTheChannelToAGrpcioTlsServer) {
  PythonServer server(grpc_test::ReadScript("grpc_server.py"),
                      Pki().Path("localhost_cert.pem") + " " + Pki().Path("localhost_key.pem"));
  ASSERT_TRUE(server.ok());
  ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000);
  EXPECT_EQ(transport.scheme(), "https");
  auto channel = ngrpc::ProtocolChannel::Connect("localhost", server.port(), transport);
  ASSERT_TRUE(channel) << channel.Error().message;
  for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{1} << 20}) {
    std::string request(size, '\0');
    for (std::size_t i = 0; i < size; ++i) request[i] = static_cast<char>(i * 13 + (i >> 9));
    grpc_test::Outcome outcome = grpc_test::UnaryCall(*channel.Value(), "/test.Echo/Echo", request);
    EXPECT_TRUE(outcome.received) << size;
    EXPECT_TRUE(outcome.response == request) << size;
    EXPECT_EQ(outcome.status.code, 0) << outcome.status.message;
  }
  grpc_test::Outcome aborted = grpc_test::UnaryCall(*channel.Value(), "/test.Echo/Abort", "5:x");
  EXPECT_EQ(aborted.status, grpc_test::MakeStatus(ErrorCode::NOT_FOUND, "x"));
}

TEST(TlsTransport, AFailedHandshakeNamesItsCause) {
  struct Case {
    const char* name;
    const char* served;  // the certificate s_server presents
    std::vector<std::string> roots;
    const char* cause;
  };
  const Case cases[] = {
      {"an empty trust list", "localhost", {}, "unable to get local issuer certificate"},
      {"an unrelated root", "localhost", {Pki().other_ca_cert}, "unable to get local issuer certificate"},
      {"a certificate for another name", "elsewhere.test", {Pki().other_ca_cert, Pki().ca_cert}, "hostname mismatch"},
      {"an expired certificate", "localhost_expired", {Pki().ca_cert}, "certificate has expired"},
      {"a certificate not valid yet", "localhost_future", {Pki().ca_cert}, "certificate is not yet valid"},
      {"a self-signed certificate", "ca", {Pki().other_ca_cert}, "self-signed certificate"},
  };
  for (const Case& c : cases) {
    // A port of its own per case: on a busy machine the previous case's
    // server may still be listening on its port while it exits.
    const std::uint16_t port = grpc_test::FreePort();
    Background server(ServerCommand(c.served, port, ">/dev/null 2>&1"));
    ASSERT_TRUE(WaitForListener(port)) << c.name;
    ngrpc::TlsOptions options;
    for (const std::string& root : c.roots) options.root_certificates.emplace_back(root);
    ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(options, 5000);
    ngrpc::GrpcResult<> connected = Connect(transport, port);
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.Error().code, ErrorCode::TRANSPORT_FAILED) << c.name;
    EXPECT_EQ(Message(connected), std::string("TLS handshake failed at the protocol or connection level: ") + c.cause)
        << c.name;
  }

  // A plain HTTP/2 server answers the ClientHello with its SETTINGS frame.
  PythonServer plain(grpc_test::ReadScript("h2_server.py"));
  ASSERT_TRUE(plain.ok());
  ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000);
  ngrpc::GrpcResult<> connected = Connect(transport, plain.port());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.Error().code, ErrorCode::TRANSPORT_FAILED);
  EXPECT_EQ(Message(connected), "TLS handshake failed at the protocol or connection level: "
                                "error:0A00010B:SSL routines::wrong version number");
}

TEST(TlsTransport, AnUnparsableRootFailsBeforeAnyTlsByteIsSent) {
  LoopbackListener listener;
  ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({"not a certificate"}), 2000);
  ngrpc::GrpcResult<> connected = Connect(transport, listener.port());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.Error().code, ErrorCode::TRANSPORT_FAILED);
  EXPECT_EQ(Message(connected).rfind("failed to read X509 certificate", 0), 0u) << Message(connected);
  const int accepted = listener.Accept();
  char byte;
  EXPECT_EQ(recv(accepted, &byte, 1, MSG_DONTWAIT), -1);
  close(accepted);
}

TEST(TlsTransport, ASilentServerTimesTheHandshakeOutSoonAfterTheDeadline) {
  LoopbackListener listener;
  ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 300);
  const auto start = std::chrono::steady_clock::now();
  ngrpc::GrpcResult<> connected = Connect(transport, listener.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.Error().code, ErrorCode::TRANSPORT_TIMED_OUT);
  EXPECT_EQ(Message(connected), "timed out during TLS handshake");
  // The wait ends at the deadline, not at some later time-out of the socket's
  // own: the upper bound is far above any stall of a loaded machine and far
  // below the kernel's waits for a silent peer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(299));
  EXPECT_LT(elapsed, std::chrono::seconds(20));

  // Shutting down an unfinished handshake sends no record: the listener sees
  // exactly the one ClientHello record, then the end of the stream.
  EXPECT_TRUE(transport.shutdown());
  const int accepted = listener.Accept();
  std::string seen;
  char buffer[4096];
  for (ssize_t n; (n = recv(accepted, buffer, sizeof buffer, 0)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  close(accepted);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0], 0x16);
  const std::size_t record = 5 + (static_cast<std::uint8_t>(seen[3]) << 8 | static_cast<std::uint8_t>(seen[4]));
  EXPECT_EQ(seen.size(), record);
}

TEST(TlsTransport, OffersSniAlpnAndTls13SettlesForTls12AndReadsZeroBytesWhenNothingCame) {
  const std::uint16_t port = grpc_test::FreePort();
  for (const char* version : {"", "-tls1_2"}) {
    const std::string trace = Pki().Path(std::string("trace") + version);
    Background server(ServerCommand("localhost", port, std::string("-trace -alpn h2 ") + version +
                                                                  " >" + trace + " 2>&1"));
    ASSERT_TRUE(WaitForListener(port));
    ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000);
    EXPECT_TRUE(transport.shutdown());  // never connected
    ngrpc::GrpcResult<> connected = Connect(transport, port);
    ASSERT_TRUE(connected) << version << ": " << Message(connected);
    // No application record has come: a read returns 0 bytes, not would-block.
    std::uint8_t buffer[16];
    ngrpc::GrpcResult<std::uint64_t> read = transport.read(buffer, sizeof buffer);
    ASSERT_TRUE(read) << read.Error().message;
    EXPECT_EQ(read.Value(), 0u);
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g', '\n'};
    ASSERT_TRUE(transport.write(ping, sizeof ping));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(transport.shutdown());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string seen = grpc_test::ReadText(trace);
    // The ClientHello: SNI, the ALPN list 02 'h' '2' 03 'h' '2' 'c' (9 bytes
    // with its length field) and both versions offered.
    EXPECT_NE(seen.find("server_name(0), length=14\n          0000 - 00 0c 00 00 09 6c 6f 63-61 6c 68 6f 73 74"),
              std::string::npos) << seen;
    EXPECT_NE(seen.find("application_layer_protocol_negotiation(16), length=9\n          h2\n          h2c\n"),
              std::string::npos) << seen;
    EXPECT_NE(seen.find("supported_versions(43), length=5\n          TLS 1.3 (772)\n          TLS 1.2 (771)"),
              std::string::npos) << seen;
    // The ServerHello picks TLS 1.3 unless the server allows only 1.2.
    const bool tls13 = seen.find("supported_versions(43), length=2\n            TLS 1.3 (772)") != std::string::npos;
    EXPECT_EQ(tls13, *version == '\0') << version;
    EXPECT_NE(seen.find("ping"), std::string::npos) << version;

    // The transport connects again, over the context its first connect made.
    connected = Connect(transport, port);
    ASSERT_TRUE(connected) << version << ": " << Message(connected);
    EXPECT_TRUE(transport.shutdown());
  }
}

TEST(TlsTransport, AServerThatKeepsSendingNeitherGrowsMemoryNorHoldsACallPastItsDeadline) {
  const std::string files = Pki().Path("localhost_cert.pem") + " " + Pki().Path("localhost_key.pem");
  {
    // Reads of a few bytes at a time, 256 KiB in all: what waits in the
    // socket stays there, so the server, held back by the socket's buffers,
    // never gets its 64 MiB out (and never says "sent"). The amount read is
    // bounded, not the time, so a fast machine reads no more than a slow one.
    PythonServer server(grpc_test::ReadScript("tls_flood_server.py"), files + " bytes");
    ASSERT_TRUE(server.ok());
    ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000);
    ASSERT_TRUE(Connect(transport, server.port()));
    // The client's last handshake flight goes out with the first write.
    const std::uint8_t byte = 'x';
    ASSERT_TRUE(transport.write(&byte, 1));
    std::uint64_t total = 0;
    std::uint8_t buffer[64];
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         total < 256 * 1024 && std::chrono::steady_clock::now() < end;) {
      ngrpc::GrpcResult<std::uint64_t> read = transport.read(buffer, sizeof buffer);
      ASSERT_TRUE(read) << read.Error().message;
      total += read.Value();
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(server.ReadLine(std::chrono::milliseconds(1000)), std::nullopt);
    EXPECT_TRUE(transport.shutdown());
  }
  {
    // Frames of an unknown type are not flow-controlled: the call still
    // ends at its deadline.
    PythonServer server(grpc_test::ReadScript("tls_flood_server.py"), files + " frames");
    ASSERT_TRUE(server.ok());
    auto channel = ngrpc::ProtocolChannel::Connect("localhost", server.port(),
                                                   ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000));
    ASSERT_TRUE(channel) << channel.Error().message;
    ngrpc::CallOptions options;
    options.timeout_ms = 1000;
    const auto start = std::chrono::steady_clock::now();
    grpc_test::Outcome outcome = grpc_test::UnaryCall(*channel.Value(), "/test.Echo/Echo", "x", options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.status, grpc_test::MakeStatus(ErrorCode::DEADLINE_EXCEEDED, "client timeout expired"));
    // The server sends for 60 s; tens of seconds of slack for a busy machine.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
  }
}

TEST(TlsTransport, WritesLargerThanTheSocketTakesArriveWholeAndInOrderAtALateSlowReader) {
  // Far more than the socket's buffers hold, and not a whole number of
  // records: the socket takes each flush in parts and stalls until the
  // server, which starts late and reads little at a time, catches up.
  std::string first_bytes((1 << 20) + 123, '\0');
  for (std::size_t i = 0; i < first_bytes.size(); ++i) first_bytes[i] = static_cast<char>(i * 7 + (i >> 11));
  const std::string first = std::move(first_bytes);
  const std::string second = "and the tail";
  const std::string all = first + second;
  PythonServer server(grpc_test::ReadScript("tls_sink_server.py"), Pki().Path("localhost_cert.pem") + " " +
                                                                      Pki().Path("localhost_key.pem") + " " +
                                                                      std::to_string(all.size()));
  ASSERT_TRUE(server.ok());
  ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000);
  ASSERT_TRUE(Connect(transport, server.port()));
  for (const std::string* part : {&first, &second}) {
    ngrpc::GrpcResult<std::uint64_t> written =
        transport.write(reinterpret_cast<const std::uint8_t*>(part->data()), part->size());
    ASSERT_TRUE(written) << written.Error().message;
    EXPECT_EQ(written.Value(), part->size());
  }
  unsigned char digest[32];
  unsigned int digest_size = 0;
  ASSERT_EQ(EVP_Digest(all.data(), all.size(), digest, &digest_size, EVP_sha256(), nullptr), 1);
  std::string expected = std::to_string(all.size()) + " ";
  for (unsigned int i = 0; i < digest_size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    expected += hex;
  }
  EXPECT_EQ(server.ReadLine(std::chrono::seconds(30)), expected);
}

TEST(TlsTransport, DeliversTheLastBytesBeforeReportingEitherKindOfClose) {
  struct Case {
    const char* mode;
    const char* closed_message;
  };
  for (const Case& c : {Case{"notify", "SSL shutdown occurred"}, Case{"tcp", "connection closed by remote peer"}}) {
    PythonServer server(grpc_test::ReadScript("tls_close_server.py"), Pki().Path("localhost_cert.pem") + " " +
                                                                         Pki().Path("localhost_key.pem") + " " + c.mode);
    ASSERT_TRUE(server.ok());
    ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(Trusting({Pki().ca_cert}), 5000);
    ASSERT_TRUE(Connect(transport, server.port())) << c.mode;
    // The client's last handshake flight goes out with the first write.
    const std::uint8_t byte = 'x';
    ASSERT_TRUE(transport.write(&byte, 1));
    ASSERT_EQ(server.ReadLine(), "closed");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::uint8_t buffer[64];
    ngrpc::GrpcResult<std::uint64_t> read = transport.read(buffer, sizeof buffer);
    ASSERT_TRUE(read) << c.mode << ": " << read.Error().message;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read.Value()), "response") << c.mode;
    read = transport.read(buffer, sizeof buffer);
    ASSERT_FALSE(read) << c.mode;
    EXPECT_EQ(read.Error().code, ErrorCode::TRANSPORT_CLOSED) << c.mode;
    EXPECT_EQ(read.Error().message, c.closed_message) << c.mode;
  }
}

}  // namespace
