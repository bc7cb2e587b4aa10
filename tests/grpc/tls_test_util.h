#pragma once
// Fixtures of the TLS tests: a test PKI made with openssl at test time and
// loopback port helpers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/background_command.h"
#include "support/loopback_listener.h"

namespace grpc_test {

inline int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two roots (EC P-256), a server certificate for DNS:localhost and one for
// DNS:elsewhere.test, both issued by the first root, and two more for
// DNS:localhost from that root: one expired yesterday ("localhost_expired"),
// one valid only from 2030 ("localhost_future"). Made once per process in a
// temporary folder removed at exit.
struct TestPki {
  std::string directory;
  std::string ca_cert;        // PEM of the issuing root
  std::string other_ca_cert;  // PEM of an unrelated root
  std::string Path(const std::string& name) const { return directory + "/" + name; }
};

inline const TestPki& Pki() {
  static const TestPki pki = [] {
    char pattern[] = "/tmp/grpc_tls_test_XXXXXX";
    TestPki made;
    made.directory = mkdtemp(pattern);
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    const std::string root = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
    const std::string in = "cd " + made.directory + " && ";
    const std::string quiet = " >/dev/null 2>&1";
    for (const char* name : {"ca", "other_ca"}) {
      if (RunShell(in + "openssl req -x509" + key + " -subj /CN=" + name + root + " -keyout " + name +
                   "_key.pem -out " + name + "_cert.pem" + quiet) != 0)
        ADD_FAILURE() << "openssl req failed for " << name;
    }
    for (const char* host : {"localhost", "elsewhere.test"}) {
      if (RunShell(in + "openssl req -x509" + key + " -subj /CN=" + host +
                   " -CA ca_cert.pem -CAkey ca_key.pem -addext subjectAltName=DNS:" + host + " -keyout " +
                   host + "_key.pem -out " + host + "_cert.pem" + quiet) != 0)
        ADD_FAILURE() << "openssl req failed for " << host;
    }
    // The expired and the future certificate share one key and request.
    const std::string request = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost "
                                "-keyout localhost_expired_key.pem -out localhost.csr" + quiet +
                                " && cp localhost_expired_key.pem localhost_future_key.pem";
    const std::string expired = "openssl x509 -req -in localhost.csr -CA ca_cert.pem -CAkey ca_key.pem "
                                "-days -1 -copy_extensions copy -out localhost_expired_cert.pem" + quiet;
    const std::string future =
        "printf '[ca]\\ndefault_ca=t\\n[t]\\ndatabase=index\\nserial=serial\\nnew_certs_dir=.\\n"
        "certificate=ca_cert.pem\\nprivate_key=ca_key.pem\\ndefault_md=sha256\\npolicy=p\\n"
        "copy_extensions=copy\\n[p]\\ncommonName=supplied\\n' >ca.conf && touch index && echo 01 >serial && "
        "openssl ca -batch -config ca.conf -notext -startdate 20300101000000Z -enddate 20300201000000Z "
        "-in localhost.csr -out localhost_future_cert.pem" + quiet;
    if (RunShell(in + request + " && " + expired + " && " + future) != 0)
      ADD_FAILURE() << "openssl failed for the expired or future certificate";
    made.ca_cert = ReadText(made.Path("ca_cert.pem"));
    made.other_ca_cert = ReadText(made.Path("other_ca_cert.pem"));
    static std::string directory = made.directory;
    std::atexit([] { RunShell("rm -rf " + directory); });
    return made;
  }();
  return pki;
}

// True when a TCP connection to the loopback port succeeds (it is closed
// again at once).
inline bool CanConnect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Picks a free loopback port (closed again before it is returned).
inline std::uint16_t FreePort() {
  LoopbackListener probe;
  return probe.port();
}

}  // namespace grpc_test
