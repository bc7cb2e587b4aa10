// The encoders share only their error text; several threads encode at once.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diff/formats.h"
#include "diff_test_util.h"

namespace {

TEST(DiffThreaded, EncodersRunOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 50; ++round) {
        // Each thread uses its own letter, and the length grows with the round, so no two threads
        // encode the same pair; putting 'Z' at index round moves the one changed byte a step
        // further in each round.
        std::string old_value(200 + round, static_cast<char>('a' + t));
        std::string new_value = old_value;
        new_value[round] = 'Z';
        for (DiffFormat format : {DiffFormat::MYERS, DiffFormat::PREFIX_OVERLAP}) {
          // A capacity of 1 always fails: every thread reaches the shared text.
          std::string error;
          if (diff_test::Encode(format, old_value, new_value, 1, &error) ||
              error != "Not enough space in output buffer.")
            ++failures[t];
          // Only the MYERS result is applied and compared below; for PREFIX_OVERLAP this call just
          // keeps that encoder running alongside the others.
          std::optional<std::string> ops = diff_test::Encode(format, old_value, new_value, 150);
          if (format == DiffFormat::MYERS &&
              (!ops || diff_test::ValidateAndApply(old_value, *ops).value != new_value))
            ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread counts into its own slot and the slots are read only after every join, so no
  // counter is written by two threads.
  for (int failure : failures) EXPECT_EQ(failure, 0);
}

}  // namespace
