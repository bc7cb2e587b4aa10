// The development token requests against python3-grpcio services built from a
// test-only .proto: the requests as protoc decodes them, the responses as the
// callbacks see them, the futures' get and destroy, and failures to connect.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "development_tokens_peer.h"
#include "grpc/tls_test_util.h"
#include "login/service_transport.h"
#include "support/counting_allocator.h"
#include "support/hex.h"
#include "support/wire_bytes.h"

namespace {

using namespace development_tokens_test;

// One Python server serves the whole suite; it is started before the first test and deleted after
// the last. SetUp drains the server's output so that Observed sees only lines written during the
// current test.
class DevelopmentTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = StartServer();
    ASSERT_TRUE(server_->ok()) << "the python3-grpcio services did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // ReadLine with a 50 ms wait gives no line once the server has been quiet that long, which
    // ends the loop.
    while (server_->ReadLine(std::chrono::milliseconds(50))) {
    }
  }

  // The rest of the server's next line that starts with `prefix` and a space.
  static std::string Observed(const std::string& prefix) {
    // Lines with other prefixes are skipped and lost. When ReadLine gives nothing, the returned
    // marker names the prefix, so a failed EXPECT_EQ shows which line was missing. A line that is
    // the bare prefix yields "". For example, prefix "held" and line "held identity" give
    // "identity".
    for (;;) {
      std::optional<std::string> line = server_->ReadLine();
      if (!line) return "(no line " + prefix + ")";
      if (line->rfind(prefix + " ", 0) == 0) return line->substr(prefix.size() + 1);
      if (*line == prefix) return "";
    }
  }

  template <class Request>
  static auto Ask(const Request& request) {
    // The Request overload is chosen by the request's type. Every call goes to the loopback
    // address and returns only after the callback has run.
    return development_tokens_test::Request("127.0.0.1", server_->port(), request);
  }

  static PythonServer* server_;
};

PythonServer* DevelopmentTokens::server_ = nullptr;

// Whether `text` matches `pattern`, in which each "*" stands for any text.
bool Matches(std::string_view text, std::string_view pattern) {
  // Only the first star is handled here. The rest of the pattern is matched recursively against
  // every tail of text, including the empty tail at text.size(). For example, "failed to parse
  // response: x" against "failed to parse response: *": the star sits at 26, the 26-character
  // prefixes agree, and the remaining empty pattern matches only the empty tail.
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  for (std::size_t at = star; at <= text.size(); ++at)
    if (Matches(text.substr(at), pattern.substr(star + 1))) return true;
  return false;
}

// One call of the callback with this code and a detail matching `pattern`.
void ExpectStatus(const StatusOutcome& outcome, int code, std::string_view pattern,
                  std::string_view name) {
  EXPECT_EQ(outcome.calls, 1) << name;
  EXPECT_EQ(outcome.code, code) << name;
  EXPECT_TRUE(Matches(outcome.detail, pattern)) << name << ": " << outcome.detail;
}

// A request text that makes the services answer with these bytes.
std::string Serve(const std::string& reply) { return "raw:" + test_support::Hex(reply, ""); }
std::string Serve(const WireBytes& reply) { return Serve(reply.str()); }

// The service prints each request, as it decoded it, after "raw identity". A number_3 of 0 is left
// out just like nullopt. Fields 2 and 4 appear even when empty, and field 5 appears even when
// null. The token the service returns is "identity:" followed by text_2.
TEST_F(DevelopmentTokens, IdentityRequestsSendFields124And5AndField3OnlyForANonZeroNumber) {
  struct Case {
    IdentityRequest request;
    const char* decoded;
  };
  // 4294967295 is the largest uint32, so this case shows the full range reaching the service.
  const Case cases[] = {
      {{}, R"(1: "plain" 2: "player" 4: "provider" 5: "")"},
      {{.number_3 = 0}, R"(1: "plain" 2: "player" 4: "provider" 5: "")"},
      {{.number_3 = 7, .bytes_5 = "meta"}, R"(1: "plain" 2: "player" 3 { 1: 7 } 4: "provider" 5: "meta")"},
      {{.number_3 = 4294967295u}, R"(1: "plain" 2: "player" 3 { 1: 4294967295 } 4: "provider" 5: "")"},
      {{.text_2 = "", .text_4 = "", .bytes_5 = ""}, R"(1: "plain" 2: "" 4: "" 5: "")"},
  };
  for (const Case& c : cases) {
    const IdentityOutcome outcome = Ask(c.request);
    EXPECT_EQ(Observed("raw identity"), c.decoded);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, WORKER_CONNECTION_STATUS_CODE_SUCCESS);
    EXPECT_EQ(outcome.detail, "OK");
    EXPECT_EQ(outcome.token, "identity:" + c.request.text_2);
  }
}

TEST_F(DevelopmentTokens, LoginTokensRequestsSendFields1And3AndField2OnlyForANonZeroNumber) {
  struct Case {
    LoginRequest request;
    const char* decoded;
  };
  // As with the identity request, 0 and nullopt both omit field 2, and an empty text_3 is still
  // sent.
  const Case cases[] = {
      {{}, R"(1: "plain" 3: "worker-type")"},
      {{.number_2 = 0}, R"(1: "plain" 3: "worker-type")"},
      {{.number_2 = 9}, R"(1: "plain" 2 { 1: 9 } 3: "worker-type")"},
      {{.text_3 = ""}, R"(1: "plain" 3: "")"},
  };
  for (const Case& c : cases) {
    const LoginOutcome outcome = Ask(c.request);
    EXPECT_EQ(Observed("raw login"), c.decoded);
    EXPECT_EQ(outcome.code, WORKER_CONNECTION_STATUS_CODE_SUCCESS);
    EXPECT_EQ(outcome.detail, "OK");
  }
}

// Each response is served raw. A reply with no field 1 still delivers a non-null empty token. A
// repeated field 1 keeps its last value, and unknown fields are skipped. Bytes that do not parse
// and a refused request both leave the token pointer null, which the outcome keeps as nullopt.
TEST_F(DevelopmentTokens, IdentityResponsesAsTheCallbackSeesThem) {
  struct Case {
    const char* name;
    std::string text_1;
    int code;
    std::string detail;  // "*" stands for any text
    std::optional<std::string> token;
  };
  // The literal is split because "\x09ab" would be read as one hex escape that takes the a and b
  // with it.
  const Case cases[] = {
      {"no token", Serve(WireBytes()), 1, "OK", ""},
      {"the last of two", Serve(WireBytes().Bytes(1, "first").Bytes(1, "last")), 1, "OK", "last"},
      {"unknown fields", Serve(WireBytes().Varint(9, 3).Bytes(1, "token").Bytes(7, "x")), 1, "OK",
       "token"},
      {"not wire format", Serve(std::string("\x0a\x09" "ab")),
       2, "failed to parse response: *", std::nullopt},
      {"refused", "refuse", 7, "not allowed", std::nullopt},
  };
  for (const Case& c : cases) {
    const IdentityOutcome outcome = Ask(IdentityRequest{.text_1 = c.text_1});
    ExpectStatus(outcome, c.code, c.detail, c.name);
    EXPECT_EQ(outcome.token, c.token) << c.name;
  }
}

TEST_F(DevelopmentTokens, LoginTokensResponsesAsTheCallbackSeesThem) {
  // full repeats field 3 three times, one of them empty, and all three reach texts_3 in order.
  // sparse repeats field 1, so "new" wins; it also carries an unknown field 9 and has no field 3,
  // which arrives as a null texts_3 array.
  const WireBytes full = WireBytes()
                             .Bytes(1, "id")
                             .Bytes(2, "name")
                             .Bytes(3, "x")
                             .Bytes(3, "")
                             .Bytes(3, "y")
                             .Bytes(4, "token");
  const WireBytes sparse = WireBytes().Bytes(1, "old").Bytes(1, "new").Varint(9, 1);
  const Entry full_entry{"id", "name", {"x", "", "y"}, "token", false};
  const Entry sparse_entry{"new", "", {}, "", true};
  struct Case {
    const char* name;
    std::string text_1;
    int code;
    std::string detail;  // "*" stands for any text
    std::vector<Entry> entries;
  };
  // In the malformed-entry case, one bad entry fails the whole response: code 2 and no entries,
  // even though the entry before it was well formed.
  const Case cases[] = {
      {"no entries", Serve(WireBytes()), 1, "OK", {}},
      {"two entries in order", Serve(WireBytes().Message(1, full).Message(1, sparse)), 1, "OK",
       {full_entry, sparse_entry}},
      {"unknown fields around an entry", Serve(WireBytes().Varint(5, 1).Message(1, full).Bytes(6, "?")),
       1, "OK", {full_entry}},
      {"an entry that is not wire format",
       Serve(WireBytes().Message(1, full).Bytes(1, std::string("\x0a\x09" "ab"))), 2,
       "failed to parse response: *", {}},
      {"not wire format", Serve(std::string("\x0a\x09" "ab")), 2, "failed to parse response: *", {}},
      {"refused", "refuse", 7, "not allowed", {}},
  };
  for (const Case& c : cases) {
    const LoginOutcome outcome = Ask(LoginRequest{.text_1 = c.text_1});
    ExpectStatus(outcome, c.code, c.detail, c.name);
    EXPECT_EQ(outcome.entries, c.entries) << c.name;
    // A response without entries, successful or not, is expected to give a null login_tokens
    // pointer.
    EXPECT_EQ(outcome.tokens_null, c.entries.empty()) << c.name;
  }
}

// The callback stores only the response pointer, and every text is read after Get has returned,
// which checks that the response's memory stays valid until Destroy. Under "entries:1000" the
// service gives entry i exactly i % 3 tags; for example, entry 5 has "tag-5-0" and "tag-5-1".
TEST_F(DevelopmentTokens, EveryTextOfAThousandEntriesStaysValidUntilDestroy) {
  constexpr std::uint32_t kEntries = 1000;
  Worker_Alpha_LoginTokensResponseFuture* future =
      Start("127.0.0.1", server_->port(), LoginRequest{.text_1 = "entries:1000"});
  const Worker_Alpha_LoginTokensResponse* response = nullptr;
  Worker_Alpha_LoginTokensResponseFuture_Get(
      future, nullptr, &response, [](void* data, const Worker_Alpha_LoginTokensResponse* r) {
        *static_cast<const Worker_Alpha_LoginTokensResponse**>(data) = r;
      });
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->status.code, WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  ASSERT_EQ(response->login_token_count, kEntries);
  // Read after the callback returned: nothing the response points to moved.
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    const Worker_Alpha_LoginTokenDetails& entry = response->login_tokens[i];
    const std::string n = std::to_string(i);
    ASSERT_EQ(std::string(entry.text_1), "id-" + n);
    ASSERT_EQ(std::string(entry.text_2), "name-" + n);
    ASSERT_EQ(std::string(entry.text_4), "token-" + n);
    ASSERT_EQ(entry.text_3_count, i % 3);
    for (std::uint32_t k = 0; k < entry.text_3_count; ++k)
      ASSERT_EQ(std::string(entry.texts_3[k]), "tag-" + n + "-" + std::to_string(k));
  }
  Worker_Alpha_LoginTokensResponseFuture_Destroy(future);
}

// "hold" makes the service hold the identity request. Observed("held") waits until the service
// reports this, so both timed gets are sure to find no response. The "release" request lets the
// held one finish. The first get without a timeout then calls back once, and further gets, waiting
// or not, call nothing.
TEST_F(DevelopmentTokens, AGetThatFindsNothingReadyCallsNothingAndTheFirstReadyGetCallsOnce) {
  Worker_Alpha_PlayerIdentityTokenResponseFuture* held =
      Start("127.0.0.1", server_->port(), IdentityRequest{.text_1 = "hold"});
  ASSERT_EQ(Observed("held"), "identity");
  IdentityOutcome outcome;
  for (const std::uint32_t timeout : {0u, 50u}) {
    Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(held, &timeout, &outcome, &CopyIdentity);
    EXPECT_EQ(outcome.calls, 0) << timeout;
  }
  EXPECT_EQ(Ask(IdentityRequest{.text_1 = "release"}).code, WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(held, nullptr, &outcome, &CopyIdentity);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.token, "identity:player");
  const std::uint32_t zero = 0;
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(held, nullptr, &outcome, &CopyIdentity);
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(held, &zero, &outcome, &CopyIdentity);
  EXPECT_EQ(outcome.calls, 1);
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(held);
}

TEST_F(DevelopmentTokens, DestroyingAnUncollectedFutureWaitsForItsRequest) {
  Worker_Alpha_LoginTokensResponseFuture* held =
      Start("127.0.0.1", server_->port(), LoginRequest{.text_1 = "hold"});
  ASSERT_EQ(Observed("held"), "login");
  // released is written on the releaser thread and read on this one, hence atomic. It is set
  // before the release request is sent, so it reads true if Destroy returns only after the held
  // request has finished.
  std::atomic<bool> released{false};
  std::thread releaser([&released] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    Ask(IdentityRequest{.text_1 = "release"});
  });
  Worker_Alpha_LoginTokensResponseFuture_Destroy(held);
  EXPECT_TRUE(released);
  releaser.join();
}

TEST_F(DevelopmentTokens, AFinishedRequestLeavesNothingAllocated) {
  Ask(IdentityRequest{});  // first uses may keep process-wide state
  Ask(LoginRequest{.text_1 = "entries:3"});
  // The counter is created only after both request kinds have run once. An allocation count above
  // zero shows it saw the SDK's work. Both the uncollected future and the collected one must leave
  // no live blocks. The temporary LoginOutcome is destroyed at the end of its statement, so its
  // strings are freed before the counts are read.
  CountingAllocator counting;
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(
      Start("127.0.0.1", server_->port(), IdentityRequest{}));
  EXPECT_EQ(Ask(LoginRequest{.text_1 = "entries:3"}).entries.size(), 3u);
  EXPECT_GT(counting.allocations(), 0u);
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
  EXPECT_EQ(counting.unknown_releases(), 0u);
}

// "silent" gets no answer, so only the ten-second limit ends the request. The elapsed time must
// fall between 9.9 and 12 seconds, and no token arrives.
TEST_F(DevelopmentTokens, ARequestGivesUpTenSecondsAfterItStarted) {
  const auto start = std::chrono::steady_clock::now();
  const IdentityOutcome outcome = Ask(IdentityRequest{.text_1 = "silent"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ExpectStatus(outcome, WORKER_CONNECTION_STATUS_CODE_TIMEOUT, "*", "silent");
  // Our own deadline, or rarely the service's, which it took from ours.
  EXPECT_TRUE(outcome.detail == "client timeout expired" || outcome.detail == "Deadline Exceeded")
      << outcome.detail;
  EXPECT_EQ(outcome.token, std::nullopt);
  EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
  EXPECT_LT(elapsed, std::chrono::seconds(12));
}

// Both requests go to the port from FreePort and are expected to be refused. The stars in the
// patterns stand for the port number and for the system's text before "refused".
TEST(DevelopmentTokensFailures, AClosedPortFailsToConnectWithTheServicesOwnText) {
  const std::uint16_t port = grpc_test::FreePort();
  const IdentityOutcome identity = Request("127.0.0.1", port, IdentityRequest{});
  const LoginOutcome login = Request("127.0.0.1", port, LoginRequest{});
  ExpectStatus(identity, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
               "Failed to connect to the development authentication service: "
               "gRPC error INTERNAL: error connecting to 127.0.0.1:*: *refused",
               "identity");
  EXPECT_EQ(identity.token, std::nullopt);
  ExpectStatus(login, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
               "Failed to connect to the development login service: "
               "gRPC error INTERNAL: error connecting to 127.0.0.1:*: *refused",
               "login");
  EXPECT_TRUE(login.tokens_null);
  EXPECT_TRUE(login.entries.empty());
}

TEST(DevelopmentTokensOverTls, BothServicesTrustOnlyTheirRoots) {
  using grpc_test::Pki;
  // The certificate and key paths each follow the directory with a leading space, as StartServer
  // requires.
  std::unique_ptr<PythonServer> server(StartServer(" " + Pki().Path("localhost_cert.pem") + " " +
                                                   Pki().Path("localhost_key.pem")));
  ASSERT_TRUE(server->ok()) << "the python3-grpcio services did not start";
  struct Case {
    const char* name;
    std::optional<std::string> root;  // nullopt: the built-in roots
    int code;
    std::string identity_detail;  // "*" stands for any text
    std::string login_detail;
  };
  const std::string refused = " service: gRPC error INTERNAL: error connecting to localhost:*: "
                              "TLS handshake failed*";
  // Only the test CA lets the handshake with this server succeed. With the built-in roots, both
  // services fail with code 2.
  const Case cases[] = {
      {"the test root", Pki().ca_cert, 1, "OK", "OK"},
      {"the built-in roots", std::nullopt, 2,
       "Failed to connect to the development authentication" + refused,
       "Failed to connect to the development login" + refused},
  };
  for (const Case& c : cases) {
    std::optional<ngrpc::StringList> roots;
    if (c.root) roots.emplace().emplace_back(*c.root);
    // The override is set for each case and lifted right after both requests, before any check, so
    // no later test inherits it.
    login::OverrideRootCertificatesForTesting(roots);
    const IdentityOutcome identity =
        Request("localhost", server->port(), IdentityRequest{.insecure = false});
    const LoginOutcome login =
        Request("localhost", server->port(), LoginRequest{.text_1 = "entries:2", .insecure = false});
    login::OverrideRootCertificatesForTesting(std::nullopt);
    ExpectStatus(identity, c.code, c.identity_detail, c.name);
    // A token and two entries are expected only on success, with code 1.
    EXPECT_EQ(identity.token.has_value(), c.code == 1) << c.name;
    ExpectStatus(login, c.code, c.login_detail, c.name);
    EXPECT_EQ(login.entries.size(), c.code == 1 ? 2u : 0u) << c.name;
  }
}

}  // namespace
