// Shards and the listener against real peers: socat playing the listener or
// a client byte by byte, and openssl s_server / s_client behind a small socat
// relay that carries the clear connection handshake before TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/datagram/datagram_test_util.h"
#include "net/modular/connection/shard_fixture.h"
#include "net/modular/connection/tcp_listener.h"
#include "support/background_command.h"
#include "support/hex.h"

namespace shunt::connection {
namespace {

using namespace shard_test;
using datagram_test::Certificates;
using loopback::AddressFamily;
using test_support::Hex;

// A missing file reads as empty, which the polling callers treat as nothing received yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A shell loop that ends once the file exists: a peer's input stays open
// until the test has seen what it waits for, however slow the machine.
std::string UntilExists(const std::string& path) {
  // Polls for the file every 50 ms.
  return "while [ ! -e " + path + " ]; do sleep 0.05; done";
}

// Opens a listener on an OS-chosen loopback port, reads the port, and closes the socket when it
// goes out of scope.
std::uint16_t FreePort() {
  netcore::TcpSocket socket = loopback::Listener(AddressFamily::IPv4);
  return socket.LocalAddress().Value().Port();
}

// Waits until something listens on the TCP port.
bool WaitListening(std::uint16_t port) {
  char wanted[8];
  // The /proc/net/tcp local-address column ends in ":" plus the port as four uppercase hex digits.
  // State 0A there means LISTEN. The file is checked every 10 ms for up to 30 s.
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  const std::uint64_t end = SteadyNowMs() + 30000;
  while (SteadyNowMs() < end) {
    std::istringstream lines(ReadFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) return true;
    }
    usleep(10000);
  }
  return false;
}

class TcpRealPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is missing";
    directory = Certificates().directory;
  }
  std::string Path(const std::string& name) {
    // The process id suffix keeps scratch files from different test processes apart.
    return directory + "/" + name + "_" + std::to_string(getpid());
  }
  // A fresh marker file's path for UntilExists.
  std::string Marker(const std::string& name) {
    const std::string path = Path(name);
    // Removing a leftover marker keeps an earlier run from ending the shell loop at once.
    unlink(path.c_str());
    return path;
  }
  // socat listening on port, running the script for its one connection.
  std::unique_ptr<Background> SocatListener(std::uint16_t port, const std::string& script) {
    // socat runs sh on the script with the accepted connection as its standard input and output.
    const std::string path = Path("script" + std::to_string(port));
    WriteFile(path, script);
    auto socat = std::make_unique<Background>(
        "exec socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:'sh " +
        path + "'");
    EXPECT_TRUE(WaitListening(port));
    return socat;
  }
  TcpShardConnection* Connect(std::uint16_t port, bool tls, const std::string& trusted = "") {
    TcpConnectSettings settings;
    settings.security_layer = tls ? TcpSecurityLayer::kTls : TcpSecurityLayer::kInsecure;
    settings.trusted_certificate = trusted;
    settings.timeout_ms = 10000;
    TcpShardConnection* connection =
        client.shard.Connect(loopback::LoopbackAddress(AddressFamily::IPv4, port), settings);
    connection->Activate();
    return connection;
  }
  // Only the client shard is ticked; there is no listener in these tests.
  bool Await(TcpShardConnection* connection, std::size_t events) {
    return PumpUntil([&] { client.Tick(); },
                     [&] { return client.callbacks.Of(connection).size() >= events; }, 30000);
  }

  std::string directory;
  InternalMetrics metrics;
  RecordedShard client{metrics};
};

TEST_F(TcpRealPeer, SocatListenerSeesTheRequestThenFramedData) {
  const std::uint16_t port = FreePort();
  const std::string received = Path("socat_received");
  // The script answers with the bytes 01 00, then a frame with length 5 and "socat", and stores
  // everything it receives.
  auto socat = SocatListener(port, "printf '\\001\\000\\005socat'; exec cat > " + received + "\n");
  TcpShardConnection* connection = Connect(port, false);
  ASSERT_TRUE(Await(connection, 2));
  EXPECT_EQ(client.callbacks.Of(connection),
            (std::vector<std::string>{"established", "data 0: socat"}));
  ByteBuffer hello = Message("hello");
  connection->Send(hello, 0);
  ByteBuffer empty;
  connection->Send(empty, 0);
  // 18 bytes is the 11-byte request, plus "hello" framed in 6 bytes, plus the empty message as one
  // length byte.
  ASSERT_TRUE(PumpUntil([&] { client.Tick(); }, [&] { return ReadFile(received).size() == 18; }));
  const std::string bytes = ReadFile(received);
  EXPECT_EQ(Hex(bytes.substr(0, 3)), "0a 00 01");
  // The identifier is the one the shard logged.
  std::string id;
  // The 8 identifier bytes, in hex without spaces, form the identifier as the shard logs it.
  for (char c : bytes.substr(3, 8)) id += Hex(std::string(1, c));
  EXPECT_TRUE(client.log.Contains(" using identifier " + id + " and local address(es): "));
  EXPECT_EQ(Hex(bytes.substr(11)), "05 68 65 6c 6c 6f 00");
  connection->Release();
}

TEST_F(TcpRealPeer, SocatRefusalFailsTheClientWithItsText) {
  const std::uint16_t port = FreePort();
  // Octal 023 is 19, the length byte of the "invalid handshake" refusal. The client reports the
  // refusal text as its close reason.
  auto socat = SocatListener(port, "printf '\\023\\001\\000invalid handshake'; exec cat >/dev/null\n");
  TcpShardConnection* connection = Connect(port, false);
  ASSERT_TRUE(Await(connection, 1));
  EXPECT_EQ(client.callbacks.Of(connection),
            std::vector<std::string>{"closed REMOTE_SHUTDOWN: invalid handshake"});
  connection->Release();
}

// This listener has no certificate, so both requests below are insecure.
TEST_F(TcpRealPeer, SocatClientOfTheListenerGetsTheResponse) {
  RecordedShard server(metrics);
  TcpShard* shards[] = {&server.shard};
  test_support::LogCapture log;
  auto listener = TcpShardListener::Create({}, loopback::LoopbackAddress(AddressFamily::IPv4, 0),
                                           shards, log.logger(), metrics, kUnlimitedMessageSize);
  ASSERT_TRUE(listener);
  const std::uint16_t port = ListeningAddress(log, AddressFamily::IPv4).Port();
  struct Case {
    const char* request;  // printf octal escapes
    std::string expected;
  };
  const Case cases[] = {
      {"\\012\\000\\001\\000\\000\\000\\000\\000\\000\\000\\007", "01 00"},
      {"\\012\\000\\000\\000\\000\\000\\000\\000\\000\\000\\010",
       Hex(std::string("\x13\x01\x00", 3) + "invalid handshake")},
  };
  for (const Case& c : cases) {
    const std::string out = Path("socat_client_out");
    const std::string done = Marker("socat_client_done");
    // socat's input stays open until the done marker exists, so it is still connected while the
    // listener's answer arrives.
    Background socat("(printf '" + std::string(c.request) + "'; " + UntilExists(done) +
                     ") | exec socat - TCP:127.0.0.1:" + std::to_string(port) + " > " + out);
    // Turns hex text into a byte count: "01 00" (5 characters) gives 2, and the 59-character
    // refusal gives 20.
    const std::size_t want = c.expected.size() / 3 + 1;
    ASSERT_TRUE(PumpUntil([&] {
      listener.Value()->Tick(0, true);
      server.Tick();
    }, [&] { return ReadFile(out).size() >= want; }, 30000));
    WriteFile(done, "");
    EXPECT_EQ(Hex(ReadFile(out)), c.expected);
  }
  // Only the valid request produced a server connection.
  EXPECT_EQ(server.callbacks.established.size(), 1u);
}

// The parameter is the openssl option that pins the TLS version.
class TcpRealTlsPeer : public TcpRealPeer, public testing::WithParamInterface<const char*> {};

TEST_P(TcpRealTlsPeer, ClientAgainstOpensslServer) {
  const std::uint16_t relay_port = FreePort();
  const std::uint16_t server_port = FreePort();
  const std::string server_out = Path("s_server_out");
  const std::string done = Marker("s_server_done");
  const auto& certs = Certificates();
  // After 1 s, s_server sends a framed "hello" inside TLS, then keeps its input open until the
  // done marker exists.
  Background s_server("(sleep 1; printf '\\005hello'; " + UntilExists(done) +
                      ") | exec openssl s_server -accept 127.0.0.1:" +
                      std::to_string(server_port) + " -cert " + certs.server_cert_file + " -key " +
                      certs.server_key_file + " -naccept 1 -quiet " + GetParam() + " > " + server_out +
                      " 2>/dev/null");
  ASSERT_TRUE(WaitListening(server_port));
  // The relay drops the client's 11-byte request, answers with 01 00 itself, then passes the
  // remaining TLS bytes to s_server.
  auto relay = SocatListener(relay_port, "dd bs=11 count=1 of=/dev/null status=none; printf '\\001\\000'; "
                                         "exec socat - TCP:127.0.0.1:" + std::to_string(server_port) + "\n");
  TcpShardConnection* connection = Connect(relay_port, true, certs.server_cert);
  ASSERT_TRUE(Await(connection, 2));
  EXPECT_EQ(client.callbacks.Of(connection),
            (std::vector<std::string>{"established", "data 0: hello"}));
  ByteBuffer ping = Message("ping");
  connection->Send(ping, 0);
  ASSERT_TRUE(PumpUntil([&] { client.Tick(); }, [&] { return ReadFile(server_out).size() >= 5; },
                        30000));
  // The client frames "ping" with a length byte of 4.
  EXPECT_EQ(ReadFile(server_out), "\x04ping");
  // s_server ends with a TLS close when its input ends.
  WriteFile(done, "");
  ASSERT_TRUE(Await(connection, 3));
  EXPECT_EQ(client.callbacks.Of(connection)[2], "lost REMOTE_SHUTDOWN: SSL shutdown");
  connection->Release();
}

TEST_P(TcpRealTlsPeer, ClientRejectsAnUntrustedServer) {
  const std::uint16_t relay_port = FreePort();
  const std::uint16_t server_port = FreePort();
  const std::string done = Marker("s_server_untrusted_done");
  const auto& certs = Certificates();
  Background s_server(UntilExists(done) + " | exec openssl s_server -accept 127.0.0.1:" +
                      std::to_string(server_port) +
                      " -cert " + certs.server_cert_file + " -key " + certs.server_key_file +
                      " -naccept 1 -quiet " + GetParam() + " >/dev/null 2>&1");
  ASSERT_TRUE(WaitListening(server_port));
  auto relay = SocatListener(relay_port, "dd bs=11 count=1 of=/dev/null status=none; printf '\\001\\000'; "
                                         "exec socat - TCP:127.0.0.1:" + std::to_string(server_port) + "\n");
  // The client trusts a different certificate than the one s_server presents, so the handshake
  // fails and the connection closes with a TRANSPORT reason.
  TcpShardConnection* connection = Connect(relay_port, true, certs.other_cert);
  ASSERT_TRUE(Await(connection, 1));
  EXPECT_EQ(client.callbacks.Of(connection)[0].rfind("closed TRANSPORT: ", 0), 0u)
      << client.callbacks.Of(connection)[0];
  // Creating the marker lets s_server's input end so that it exits.
  WriteFile(done, "");
  connection->Release();
}

TEST_P(TcpRealTlsPeer, ListenerAgainstOpensslClient) {
  RecordedShard server(metrics);
  TcpShard* shards[] = {&server.shard};
  test_support::LogCapture log;
  TcpListenerSettings settings;
  settings.certificate = Certificates().server_cert;
  settings.private_key = Certificates().server_key;
  auto listener = TcpShardListener::Create(settings, loopback::LoopbackAddress(AddressFamily::IPv4, 0),
                                           shards, log.logger(), metrics, kUnlimitedMessageSize);
  ASSERT_TRUE(listener);
  const std::uint16_t listener_port = ListeningAddress(log, AddressFamily::IPv4).Port();
  const std::uint16_t relay_port = FreePort();
  auto relay = SocatListener(
      relay_port, "(printf '\\012\\001\\001\\001\\002\\003\\004\\005\\006\\007\\010'; cat) | socat - TCP:127.0.0.1:" +
                      std::to_string(listener_port) +
                      " | (dd bs=2 count=1 of=/dev/null status=none; exec cat)\n");
  const std::string client_out = Path("s_client_out");
  const std::string done = Marker("s_client_done");
  Background s_client("(sleep 1; printf '\\005hello'; " + UntilExists(done) +
                      ") | exec openssl s_client -connect 127.0.0.1:" +
                      std::to_string(relay_port) + " -quiet " + GetParam() + " > " + client_out +
                      " 2>/dev/null");
  auto step = [&] {
    listener.Value()->Tick(0, true);
    server.Tick();
  };
  // Waits for two events, established and data.
  ASSERT_TRUE(PumpUntil(step, [&] { return server.callbacks.events.size() >= 2; }, 30000));
  TcpShardConnection* connection = server.callbacks.established.at(0);
  EXPECT_EQ(server.callbacks.Of(connection),
            (std::vector<std::string>{"established", "data 0: hello"}));
  EXPECT_TRUE(log.Contains("singleplex TLS TCP server connection established using identifier "
                           "0102030405060708"));
  ByteBuffer world = Message("world");
  connection->Send(world, 0);
  // 6 bytes is the length byte 5 plus "world".
  ASSERT_TRUE(PumpUntil(step, [&] { return ReadFile(client_out).size() >= 6; }, 30000));
  WriteFile(done, "");
  EXPECT_EQ(ReadFile(client_out), "\x05world");
  connection->Release();
}

INSTANTIATE_TEST_SUITE_P(Versions, TcpRealTlsPeer, testing::Values("-tls1_2", "-tls1_3"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Drops the leading '-', giving names such as "tls1_2", since test
                           // names cannot contain '-'.
                           return std::string(info.param + 1);
                         });

}  // namespace
}  // namespace shunt::connection
