// The development token futures from several threads at once: each request's
// thread hands its response over to the thread that gets or destroys it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "development_tokens_peer.h"

namespace {

using namespace development_tokens_test;

// Four threads share one server, and each runs four rounds. Each round starts an identity future
// and a login future, destroys a third future without a get, then polls the first two until both
// callbacks have run. Each thread counts failures only in its own slot of failures, so no counter
// is shared.
TEST(DevelopmentTokensThreaded, FuturesPolledGotAndDestroyedUncollectedOnSeveralThreads) {
  std::unique_ptr<PythonServer> server(StartServer());
  ASSERT_TRUE(server->ok()) << "the python3-grpcio services did not start";
  const std::uint16_t port = server->port();
  constexpr int kThreads = 4;
  constexpr int kRounds = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([port, t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // text_2 is unique per thread and round, so the returned token, such as
        // "identity:player-2-3", shows that the response belongs to this request.
        const std::string text_2 = "player-" + std::to_string(t) + "-" + std::to_string(round);
        auto* identity = Start("127.0.0.1", port, IdentityRequest{.text_2 = text_2});
        auto* tokens = Start("127.0.0.1", port, LoginRequest{.text_1 = "entries:20"});
        // Destroyed without a get: destroy waits for its thread.
        Worker_Alpha_LoginTokensResponseFuture_Destroy(
            Start("127.0.0.1", port, LoginRequest{.text_1 = "entries:5"}));
        IdentityOutcome got_identity;
        LoginOutcome got_tokens;
        const std::uint32_t timeout = static_cast<std::uint32_t>(round % 2);  // 0 only looks
        // A get after the callback has run calls nothing more, so the loop ends with calls at 1
        // unless a response was delivered twice.
        while (got_identity.calls == 0 || got_tokens.calls == 0) {
          Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(identity, &timeout, &got_identity,
                                                             &CopyIdentity);
          Worker_Alpha_LoginTokensResponseFuture_Get(tokens, &timeout, &got_tokens, &CopyLogin);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(identity);
        Worker_Alpha_LoginTokensResponseFuture_Destroy(tokens);
        if (got_identity.calls != 1 || got_identity.token != "identity:" + text_2) ++failures[t];
        // entries.size() is checked first, so entries[19] is read only when 20 entries came. Entry
        // 19 carries 19 % 3 = 1 tag.
        if (got_tokens.calls != 1 || got_tokens.entries.size() != 20 ||
            got_tokens.entries[19].texts_3.size() != 1) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
