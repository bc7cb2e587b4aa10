// The built-in table and the not-found symbol are made on first use; eight
// threads reach them first at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "schema_lang/symbols.h"

namespace {

TEST(BuiltinThreadsTest, FirstUseFromEightThreads) {
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      const schema::Symbol& symbol =
          t % 2 == 0 ? schema::GetBuiltinTypes().Find("EntityId") : schema::NotFoundSymbol();
      if (t % 2 == 0 && symbol.type.primitive != 15) failures.fetch_add(1);
      if (t % 2 != 0 && symbol.kind != schema::SymbolKind::Undefined) failures.fetch_add(1);
      if (schema::GetBuiltinTypes().Lookup("a.b", "nothing").kind !=
          schema::SymbolKind::Undefined) {
        failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
