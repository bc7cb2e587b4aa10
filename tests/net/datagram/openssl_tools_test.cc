// A headerless DTLS session manager against two independent DTLS 1.2
// implementations over loopback: the openssl command's client and server, and
// GnuTLS's gnutls-cli and gnutls-serv. The tool processes are started and
// killed by the tests; every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "udp_endpoint.h"

// Passed to posix_spawnp so each tool runs with the test's own environment.
extern char** environ;

namespace datagram_test {
namespace {

using shunt::ErrorCode;
using shunt::datagram::kDtlsProtocol;

// The same cipher suite is forced on both openssl tools. The GnuTLS client test instead checks
// that the negotiated suite is a CHACHA20-POLY1305 one.
constexpr char kCipher[] = "ECDHE-ECDSA-CHACHA20-POLY1305";

// An openssl process whose standard input the test writes and whose output
// goes to a file.
class ToolProcess {
 public:
  // If pipe fails, the constructor returns early with pid_ and input_ still at -1, so running() is
  // false and the destructor does nothing. If the spawn fails, only pid_ is reset to -1, and the
  // write end of the pipe is still kept in input_.
  ToolProcess(const std::vector<std::string>& arguments, const std::string& output_file)
      : output_file_(output_file) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its standard input from the pipe's read end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // The child drops its copy of the write end, so only the test holds it. Otherwise the tool
    // would never see end of input.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    // Descriptor 1 in the child is the output file, truncated on each run and readable only by the
    // owner.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in order, so this dup2 comes after the open and sends standard error to the
    // same file as standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // argv points into the strings of arguments. They outlive the posix_spawnp call, which is the
    // only place argv is used.
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp looks argv[0] up on PATH, so the tools must be installed there.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only the write end. The read end now belongs to the child alone.
    close(pipe_fds[0]);
    input_ = pipe_fds[1];
  }
  // SIGKILL ends the tool whatever state it is in, and waitpid reaps it so no zombie is left. The
  // pipe is closed only after that.
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
  }

  bool running() const { return pid_ > 0; }
  // A single write call. A short write is not retried, and a failed one is recorded as a non-fatal
  // test failure.
  void Write(const std::string& text) {
    if (write(input_, text.data(), text.size()) < 0) ADD_FAILURE() << "write to tool failed";
  }
  // Re-reads the whole output file on each call, so polling loops see everything the tool has
  // written so far.
  std::string Output() const {
    std::ifstream in(output_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string output_file_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// Adds headerless DTLS to the server settings, so datagrams carry bare DTLS records with no
// session header, which is what the tools send and expect.
SessionManager::Settings HeaderlessDtls() {
  SessionManager::Settings settings = ServerSettings();
  settings.headerless_security_protocol = kDtlsProtocol;
  return settings;
}

// A free UDP port on 127.0.0.1 (free when it was asked).
std::uint16_t FreePort() {
  // The probe binds an ephemeral port on loopback. It is destroyed on return, which frees the port
  // for the tool to bind.
  UdpDatagramLayer probe("127.0.0.1");
  return probe.local().Port();
}

// Makes our headerless DTLS server answer each payload with "echo:" and the
// payload, and starts it.
void StartEchoServer(UdpEndpoint& server) {
  // Accepts new sessions with a 15000 ms establishment timeout.
  server.manager().SetAccepting(true, 15000);
  // The callback captures server by reference, so the endpoint must outlive any data delivery.
  server.callbacks.on_data = [&server](Session* session, const std::string& bytes) {
    server.manager().Send(session, Bytes("echo:" + bytes));
  };
  server.Start();
}

// The openssl DTLS 1.2 client of our server, trusting its certificate.
std::vector<std::string> OpenSslClient(const UdpEndpoint& server) {
  // -CAfile trusts only our test certificate. -verify_return_error turns a failed verification
  // into a failed handshake, so a bad certificate cannot pass unnoticed.
  return {"openssl", "s_client", "-dtls1_2", "-connect",
          "127.0.0.1:" + std::to_string(server.address().Port()), "-cipher", kCipher, "-CAfile",
          Certificates().server_cert_file, "-verify_return_error", "-quiet"};
}

SessionManager::Settings HeaderlessClient() {
  // Default settings carry no certificate. A client supplies its trust per session when it opens
  // one.
  SessionManager::Settings settings;
  settings.headerless_security_protocol = kDtlsProtocol;
  return settings;
}

// Starts our client and opens its DTLS session to the loopback port,
// trusting the certificate.
Session* ConnectTo(UdpEndpoint& client, std::uint16_t port, const std::string& trusted) {
  client.Start();
  // Each session is given the trusted certificate, DTLS and a 15000 ms timeout. It must then be
  // activated, because an unactivated client session never runs, as the session manager tests
  // show.
  Session* session = client.manager().OpenClientSession(MakeTestAddress("127.0.0.1", port),
                                                        U(trusted), kDtlsProtocol, 15000);
  client.manager().ActivateSession(session);
  return session;
}

// Writes a line to the tool and waits for our server's echo of it.
testing::AssertionResult Echoed(ToolProcess& client, const std::string& line) {
  // The newline is part of the payload the tool sends, so the server's data callback sees it as
  // well.
  client.Write(line + "\n");
  // WaitFor bounds the wait. The echo is searched for anywhere in the tool's output file, which
  // Output re-reads on every poll.
  if (WaitFor([&] { return client.Output().find("echo:" + line) != std::string::npos; }))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no echo of " << line << " in:\n" << client.Output();
}

TEST(OpenSslTools, OurServerAcceptsTheOpenSslClient) {
  UdpEndpoint server("127.0.0.1", HeaderlessDtls());
  StartEchoServer(server);
  ToolProcess client(OpenSslClient(server), Certificates().directory + "/s_client.out");
  ASSERT_TRUE(client.running());
  ASSERT_TRUE(WaitFor([&] { return server.callbacks.established().size() == 1; }))
      << client.Output();
  // Headerless sessions always have identifier 0.
  EXPECT_EQ(server.callbacks.established()[0]->id, 0u);
  ASSERT_TRUE(Echoed(client, "hello from the tool"));
  ASSERT_EQ(server.callbacks.data().size(), 1u);
  EXPECT_EQ(server.callbacks.data()[0].bytes, "hello from the tool\n");
  // The server's log names the tool's address as the peer of the DTLS connection.
  EXPECT_TRUE(server.log().Contains("DTLS connection from 127.0.0.1:"));
}

TEST(OpenSslTools, ForgedShortRecordLeavesOurServerTalkingToTheOpenSslClient) {
  UdpEndpoint server("127.0.0.1", HeaderlessDtls());
  StartEchoServer(server);
  ToolProcess client(OpenSslClient(server), Certificates().directory + "/s_client_forged.out");
  ASSERT_TRUE(client.running());
  ASSERT_TRUE(WaitFor([&] { return server.callbacks.established().size() == 1; }))
      << client.Output();
  ASSERT_TRUE(Echoed(client, "first"));

  // 14 bytes from anywhere: an application-data record of epoch 1 whose body
  // of one byte cannot hold the tag. Needs no key.
  UdpDatagramLayer forger("127.0.0.1");
  // Sent from a separate socket, so it arrives from an address other than the client's.
  const unsigned char forged[] = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 1, 0x42};
  // The ingress counter is read before the send and polled after it. The test therefore knows the
  // server has handled the forged datagram before checking that the session still carries data.
  const auto ingress = [&] {
    return Counter(server.metrics(), metric_handles::udp::udp_ingress_datagrams);
  };
  const std::uint64_t before = ingress();
  ASSERT_TRUE(forger.SendTo(server.address(), forged));
  ASSERT_TRUE(WaitFor([&] { return ingress() > before; }));

  // EXPECT rather than ASSERT, so the closed-sessions check below still runs if the echo is
  // missing.
  EXPECT_TRUE(Echoed(client, "second"));
  EXPECT_TRUE(server.callbacks.closed().empty());
}

TEST(OpenSslTools, OurClientConnectsToTheOpenSslServer) {
  const TestCertificates& certs = Certificates();
  // The tool binds this port itself, since s_server cannot report a port it picked.
  const std::uint16_t port = FreePort();
  ToolProcess tool(
      {"openssl", "s_server", "-dtls1_2", "-listen", "-accept", std::to_string(port), "-cert",
       certs.server_cert_file, "-key", certs.server_key_file, "-cipher", kCipher, "-quiet"},
      certs.directory + "/s_server.out");
  ASSERT_TRUE(tool.running());

  UdpEndpoint client("127.0.0.1", HeaderlessClient());
  Session* session = ConnectTo(client, port, certs.server_cert);
  ASSERT_TRUE(WaitFor([&] { return client.callbacks.IsEstablished(session); }))
      << tool.Output() << client.callbacks.closed().size();
  client.manager().Send(session, Bytes("ping from us\n"));
  ASSERT_TRUE(WaitFor([&] { return tool.Output().find("ping from us") != std::string::npos; }))
      << tool.Output();
  // The tool's standard input travels to our client as application data.
  tool.Write("pong from the tool\n");
  ASSERT_TRUE(WaitFor([&] { return !client.callbacks.data().empty(); }));
  EXPECT_EQ(client.callbacks.data()[0].bytes, "pong from the tool\n");
}

TEST(OpenSslTools, OurClientRefusesAServerItDoesNotTrust) {
  const TestCertificates& certs = Certificates();
  const std::uint16_t port = FreePort();
  ToolProcess tool(
      {"openssl", "s_server", "-dtls1_2", "-listen", "-accept", std::to_string(port), "-cert",
       certs.server_cert_file, "-key", certs.server_key_file, "-cipher", kCipher, "-quiet"},
      certs.directory + "/s_server_wrong.out");
  ASSERT_TRUE(tool.running());

  UdpEndpoint client("127.0.0.1", HeaderlessClient());
  // The client trusts other_cert instead of the server's certificate, so verification has to fail.
  Session* session = ConnectTo(client, port, certs.other_cert);
  ASSERT_TRUE(WaitFor([&] { return !client.callbacks.closed().empty(); })) << tool.Output();
  const auto closed = client.callbacks.closed();
  EXPECT_EQ(closed[0].session, session);
  // A failed handshake closes the session with TRANSPORT and a fixed message, and it is also
  // logged as a failed establishment.
  EXPECT_EQ(closed[0].code, ErrorCode::TRANSPORT);
  EXPECT_EQ(closed[0].message, "DTLS handshake failed");
  EXPECT_FALSE(client.callbacks.IsEstablished(session));
  EXPECT_TRUE(client.log().Contains("establishment failed: TRANSPORT: DTLS handshake failed"));
}

// GnuTLS's echo server asks for a renegotiation when a line starts with
// "**REHANDSHAKE**": our client refuses and the session carries on.
TEST(GnuTlsTools, OurClientRefusesTheGnuTlsServersRenegotiationAndCarriesOn) {
  const TestCertificates& certs = Certificates();
  const std::uint16_t port = FreePort();
  ToolProcess tool({"gnutls-serv", "--udp", "--echo", "-p", std::to_string(port), "--x509certfile",
                    certs.server_cert_file, "--x509keyfile", certs.server_key_file},
                   certs.directory + "/gnutls_serv.out");
  ASSERT_TRUE(tool.running());

  UdpEndpoint client("127.0.0.1", HeaderlessClient());
  Session* session = ConnectTo(client, port, certs.server_cert);
  ASSERT_TRUE(WaitFor([&] { return client.callbacks.IsEstablished(session); })) << tool.Output();
  client.manager().Send(session, Bytes("**REHANDSHAKE**\n"));
  // The word "rehandshake" in the tool's output shows the server acted on the request before the
  // next line is sent.
  ASSERT_TRUE(WaitFor([&] { return tool.Output().find("rehandshake") != std::string::npos; }))
      << tool.Output();
  // Gives the renegotiation request time to reach our client before more data follows.
  std::this_thread::sleep_for(100ms);
  client.manager().Send(session, Bytes("after the request\n"));
  // Every received payload is searched, because other payloads may arrive before this echo.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& data : client.callbacks.data())
      if (data.bytes == "after the request\n") return true;
    return false;
  })) << tool.Output();
  EXPECT_TRUE(client.callbacks.closed().empty());
}

TEST(GnuTlsTools, OurServerCarriesDataForTheGnuTlsClient) {
  UdpEndpoint server("127.0.0.1", HeaderlessDtls());
  StartEchoServer(server);
  const TestCertificates& certs = Certificates();
  ToolProcess client(
      {"gnutls-cli", "--udp", "-p", std::to_string(server.address().Port()), "--x509cafile",
       certs.server_cert_file, "--verify-hostname", "localhost", "127.0.0.1"},
      certs.directory + "/gnutls_cli.out");
  ASSERT_TRUE(client.running());
  ASSERT_TRUE(WaitFor([&] { return server.callbacks.established().size() == 1; }))
      << client.Output();
  ASSERT_TRUE(Echoed(client, "from gnutls"));
  // The tool's output names the negotiated cipher suite, so this checks which AEAD the handshake
  // picked.
  EXPECT_NE(client.Output().find("CHACHA20-POLY1305"), std::string::npos);
}

}  // namespace
}  // namespace datagram_test
