// JSON renderings of the login messages: the texts byte for byte (credentials
// redacted, invalid UTF-8 replaced, unknown fields first, empty messages as
// null) and Python's json module writing the same texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/messages.h"
#include "python_json.h"
#include "schema/pbio_message.h"
#include "support/wire_bytes.h"

namespace {

using RenderFunction = usl::string& (*)(PbioMessage, usl::string&);

// One rendering check: the wire encoding of a message, the render function for its type, and the
// exact JSON text it must give, with name labelling every failure message.
struct LoginJsonCase {
  const char* name;
  RenderFunction render;
  std::string wire;
  const char* json;
};

// Parses c.wire into a fresh owned message, renders its root with c.render and returns the text as
// a std::string. A parse failure is recorded, but rendering still runs, so the case's JSON
// comparison fails as well.
std::string Render(const LoginJsonCase& c) {
  auto owned = CreateOwnedPbioMessage();
  const PbioByteSpan bytes(reinterpret_cast<const unsigned char*>(c.wire.data()), c.wire.size());
  // The parser reads a copy of the bytes placed in the root's arena, not c.wire itself.
  EXPECT_TRUE(PbioParseMessage(owned.Root(), PbioCopyBytesToArena(owned.Root(), bytes))) << c.name;
  usl::string text;
  c.render(owned.Root(), text);
  return std::string(text);
}

std::vector<LoginJsonCase> Cases() {
  // A deployment id shared by three cases: a nested project id named "project" in field 1 and the
  // name "dep" in field 2, which each case using it expects as
  // {"name":"dep","project_id":{"name":"project"}}.
  const WireBytes deployment_id =
      WireBytes().Message(1, WireBytes().Bytes(1, "project")).Bytes(2, "dep");
  // Expected texts sort keys in byte order and use no spaces, the same form the Python check below
  // writes. Bytes fields show as dash-separated hex, so "\x12\x00" becomes "12-00". An all-ones
  // varint in internal_port shows as -1, while 5000000000 in retry_in_seconds keeps its full
  // value. Credentials show only their length, as "<redacted 14 bytes>" for the 14-byte
  // "identity-token".
  return {
      {"a receptionist request with non-ASCII and invalid text", &ReceptionistLoginRequestToJsonString,
       WireBytes()
           .Bytes(1, "\xff")
           .Bytes(2, "caf\xc3\xa9")
           .Bytes(3, "")
           .Bytes(4, std::string("\x12\x00", 2))
           .str(),
       R"({"payload":"","protocol_capabilities":"12-00","worker_id":"caf\u00e9","worker_type":"\ufffd"})"},
      {"bridge details with a redacted session token and a negative port",
       &BridgeConnectionDetailsToJsonString,
       WireBytes()
           .Bytes(1, "ext.example")
           .Bytes(2, "10.0.0.1")
           .Varint(3, ~std::uint64_t{0})
           .Message(4, WireBytes().Bytes(1, "session-secret"))
           .Bytes(5, "\x0a\xff")
           .Varint(6, 443)
           .str(),
       R"({"deployment_certificate":"0a-ff","external_host":"ext.example","external_port":443,)"
       R"("internal_host":"10.0.0.1","internal_port":-1,"session":{"token":"<redacted 14 bytes>"}})"},
      {"player login credentials redacted", &LocateServiceV2LoginRequestToJsonString,
       WireBytes()
           .Bytes(1, "identity-token")
           .Bytes(2, "login")
           .Bytes(3, "client")
           .Bytes(4, std::string("\x12\x00", 2))
           .str(),
       R"({"login_token":"<redacted 5 bytes>","player_identity_token":"<redacted 14 bytes>",)"
       R"("protocol_capabilities":"12-00","worker_type":"client"})"},
      {"an empty queue response", &QueueForDeploymentResponseToJsonString, "", "null"},
      {"a queue response", &QueueForDeploymentResponseToJsonString,
       WireBytes().Bytes(1, "q").Varint(2, 2).Varint(3, 5000000000).Varint(4, 7).str(),
       R"({"queue_position":7,"queue_token":"q","retry_in_seconds":5000000000,"status":2})"},
      {"no deployments", &ListDeploymentsForProjectResponseToJsonString, "", "null"},
      {"deployments in order, unknown fields first", &ListDeploymentsForProjectResponseToJsonString,
       WireBytes()
           .Message(1, WireBytes().Message(1, deployment_id).Varint(6, 3).Varint(9, 5))
           .Message(1, WireBytes().Bytes(2, "second"))
           .str(),
       R"({"deployments":[{"9":5,"deployment_id":{"name":"dep","project_id":{"name":"project"}},)"
       R"("users_capacity":3},{"description":"second"}]})"},
      {"a list request", &ListDeploymentsForProjectRequestToJsonString,
       WireBytes().Message(1, WireBytes().Bytes(1, "project")).str(),
       R"({"project_id":{"name":"project"}})"},
      {"a queue request", &QueueForDeploymentRequestToJsonString,
       WireBytes().Message(1, deployment_id).Bytes(2, "q").str(),
       R"({"deployment_id":{"name":"dep","project_id":{"name":"project"}},"queue_token":"q"})"},
      {"a deployment login request", &LoginToDeploymentRequestToJsonString,
       WireBytes()
           .Message(1, deployment_id)
           .Bytes(2, "q")
           .Message(3, WireBytes().Bytes(1, "m").Bytes(2, "w").Bytes(3, "id"))
           .Message(4, WireBytes().Varint(1, 2).Varint(2, 4).Varint(3, 100).Varint(4, 9))
           .Bytes(5, "\x12")
           .str(),
       R"({"client":{"metadata":"m","worker_id":"id","worker_type":"w"},"connection_params":)"
       R"({"heartbeat_interval":100,"initial_connection_timeout":9,"link_protocol":2,)"
       R"("multiplex_level":4},"deployment_id":{"name":"dep","project_id":{"name":"project"}},)"
       R"("protocol_capabilities":"12","queue_token":"q"})"},
  };
}

// Checks every case byte for byte and names the case in any mismatch.
TEST(LoginJson, RendersEachMessageAsExpected) {
  for (const LoginJsonCase& c : Cases()) EXPECT_EQ(Render(c), c.json) << c.name;
}

// Sends every rendering to Python, one per line. An empty reply means json.loads accepts each text
// and json.dumps, with sorted keys, compact separators and ASCII escapes, writes it back
// unchanged.
TEST(LoginJson, PythonsJsonModuleReadsAndWritesTheSameTexts) {
  std::string lines;
  for (const LoginJsonCase& c : Cases()) lines += Render(c) + "\n";
  EXPECT_EQ(LinesPythonWritesDifferently(lines), "");
}

}  // namespace
