// The transport of the platform-service connections against a
// python3-grpcio TLS server with a test PKI, the built-in roots swapped out
// through the test seam.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "grpc/grpc_test_util.h"
#include "grpc/tls_test_util.h"
#include "login/service_transport.h"

namespace {

using grpc_test::Pki;

// Each PEM text becomes one root entry, in the order given, in the form the test seam takes.
ngrpc::StringList Roots(std::initializer_list<std::string> texts) {
  ngrpc::StringList roots;
  for (const std::string& text : texts) roots.emplace_back(text);
  return roots;
}

TEST(ServiceTransport, TlsTrustsTheBuiltInRootsUnlessATestSwapsItsOwnIn) {
  PythonServer server(grpc_test::ReadScript("grpc_server.py"),
                      Pki().Path("localhost_cert.pem") + " " + Pki().Path("localhost_key.pem"));
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    std::optional<ngrpc::StringList> roots;
    bool connects;
  };
  const Case cases[] = {
      {"the test root", Roots({Pki().ca_cert}), true},
      {"an unrelated root only", Roots({Pki().other_ca_cert}), false},
      {"the built-in roots", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The seam is read when the transport is made; nullopt puts the built-in roots back.
    login::OverrideRootCertificatesForTesting(c.roots);
    ngrpc::TransportCallbacks transport = login::MakeServiceTransport(false, 5000);
    // Resetting before the connect also keeps a failed ASSERT below from leaving swapped roots
    // behind for later cases and tests.
    login::OverrideRootCertificatesForTesting(std::nullopt);  // made transports keep theirs
    EXPECT_EQ(transport.scheme(), "https") << c.name;
    auto channel = ngrpc::ProtocolChannel::Connect("localhost", server.port(), transport);
    ASSERT_EQ(static_cast<bool>(channel), c.connects)
        << c.name << ": " << (channel ? "" : channel.Error().message.c_str());
    if (channel) {
      EXPECT_EQ(grpc_test::UnaryCall(*channel.Value(), "/test.Echo/Echo", "hello").response,
                "hello")
          << c.name;
    } else {
      // A refused root has to fail at the TLS handshake rather than at TCP, and this message
      // suffix is what tells the two apart.
      EXPECT_NE(std::string(channel.Error().message).find(": TLS handshake failed"),
                std::string::npos)
          << c.name << ": " << channel.Error().message;
    }
  }
}

TEST(ServiceTransport, AnInsecureConnectionIsPlainTcp) {
  login::OverrideRootCertificatesForTesting(Roots({Pki().ca_cert}));
  // Passing true gives plain http even while test roots are swapped in, so the roots play no part.
  EXPECT_EQ(login::MakeServiceTransport(true, 5000).scheme(), "http");
  login::OverrideRootCertificatesForTesting(std::nullopt);
}

}  // namespace
