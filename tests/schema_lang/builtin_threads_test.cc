// The built-in table and the not-found symbol are made on first use; eight
// threads reach them first at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "schema_lang/symbols.h"

namespace {

// Even-numbered threads query the built-in table and odd-numbered ones the not-found symbol, so
// both lazily made objects are raced on their first use.
TEST(BuiltinThreadsTest, FirstUseFromEightThreads) {
  // Each thread increments this counter and then spins until all eight have done so, so their
  // first calls start as close together as possible.
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      // The reference is bound to whichever object this thread's parity selects, so that one
      // thread touches only one of the two objects before its common lookup below.
      const schema::Symbol& symbol =
          t % 2 == 0 ? schema::GetBuiltinTypes().Find("EntityId") : schema::NotFoundSymbol();
      // 15 is the primitive the test expects to be stored for EntityId.
      if (t % 2 == 0 && symbol.type.primitive != 15) failures.fetch_add(1);
      if (t % 2 != 0 && symbol.kind != schema::SymbolKind::Undefined) failures.fetch_add(1);
      // Every thread also looks up a name the table lacks and expects Undefined, whether or not it
      // went through the table first.
      if (schema::GetBuiltinTypes().Lookup("a.b", "nothing").kind !=
          schema::SymbolKind::Undefined) {
        failures.fetch_add(1);
      }
    });
  }
  // Failures are counted in an atomic inside the threads and checked once, after every thread has
  // been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

#include <span>
#include <string>

#include "schema_lang/bundle_fixture.h"
#include "schema_lang/schema_bundle.h"

namespace {

// A loaded bundle is read by four threads at once.
TEST(BundleThreadsTest, LookupsFromFourThreads) {
  using schema_test::BytesField;
  using schema_test::VarintField;
  // The bundle is built from wire bytes rather than through protoc, so this test runs without it:
  // one file holding 50 components C0 to C49 with IDs 100 to 149.
  std::string file = BytesField(1, "a.schema") + BytesField(2, BytesField(2, "a"));
  for (int i = 0; i < 50; ++i) {
    const std::string name = "C" + std::to_string(i);
    file += BytesField(6, BytesField(3, "a." + name) + BytesField(4, name) +
                              VarintField(5, 100 + i));
  }
  const std::string bytes = BytesField(1, file);
  schema::BundleLoadResult loaded = schema::LoadSchemaBundle(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  const schema::SchemaBundle& bundle = *loaded.bundle;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each run 200 rounds; in every round the lookup by ID must find a component, and
    // it must be the same definition that the lookup by name finds.
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i) {
          const auto by_id = bundle.FindComponentById(100 + i);
          const auto by_name = bundle.FindComponentByName("a.C" + std::to_string(i));
          if (!by_id.found || by_id.definition != by_name.definition) failures.fetch_add(1);
        }
        // a.C1 exists only as a component, so the type index must not find it.
        if (bundle.FindTypeByName("a.C1").found) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
