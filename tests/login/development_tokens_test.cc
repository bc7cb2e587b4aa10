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
#include "support/counting_allocator.h"
#include "support/hex.h"
#include "support/wire_bytes.h"

namespace {

using namespace development_tokens_test;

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
    while (server_->ReadLine(std::chrono::milliseconds(50))) {
    }
  }

  // The rest of the server's next line that starts with `prefix` and a space.
  static std::string Observed(const std::string& prefix) {
    for (;;) {
      std::optional<std::string> line = server_->ReadLine();
      if (!line) return "(no line " + prefix + ")";
      if (line->rfind(prefix + " ", 0) == 0) return line->substr(prefix.size() + 1);
      if (*line == prefix) return "";
    }
  }

  template <class Request>
  static auto Ask(const Request& request) {
    return development_tokens_test::Request("127.0.0.1", server_->port(), request);
  }

  static PythonServer* server_;
};

PythonServer* DevelopmentTokens::server_ = nullptr;

// A request text that makes the services answer with these bytes.
std::string Serve(const std::string& reply) { return "raw:" + test_support::Hex(reply, ""); }
std::string Serve(const WireBytes& reply) { return Serve(reply.str()); }

TEST_F(DevelopmentTokens, IdentityRequestsSendFields124And5AndField3OnlyForANonZeroNumber) {
  struct Case {
    IdentityRequest request;
    const char* decoded;
  };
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

TEST_F(DevelopmentTokens, IdentityResponsesAsTheCallbackSeesThem) {
  struct Case {
    const char* name;
    std::string text_1;
    int code;
    std::string detail;  // ends in "*": a prefix
    std::optional<std::string> token;
  };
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
    EXPECT_EQ(outcome.calls, 1) << c.name;
    EXPECT_EQ(outcome.code, c.code) << c.name;
    if (c.detail.back() == '*') {
      EXPECT_EQ(outcome.detail.rfind(c.detail.substr(0, c.detail.size() - 1), 0), 0u)
          << c.name << ": " << outcome.detail;
    } else {
      EXPECT_EQ(outcome.detail, c.detail) << c.name;
    }
    EXPECT_EQ(outcome.token, c.token) << c.name;
  }
}

}  // namespace
