// Paths of the schema JSON conversions and the messages recorded at them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_lang/json_context.h"

namespace {

using schema::json::JsonPath;

TEST(JsonPathTest, TextsAndMessages) {
  const JsonPath root;
  // The root path has no segments and prints as empty text.
  EXPECT_EQ(root.ToString(), "");
  const JsonPath coords(&root, "coords");
  const JsonPath two(&coords, std::uint64_t{2});
  const JsonPath x(&two, "x");
  // Name segments join with dots, and numeric segments print in brackets with no dot before them.
  EXPECT_EQ(x.ToString(), "coords[2].x");
  const JsonPath health(&root, "pkg.Health", JsonPath::kKey);
  const JsonPath hp(&health, "hp");
  // A kKey segment prints bracketed like an index, so a component name with dots stays one
  // segment.
  EXPECT_EQ(hp.ToString(), "[pkg.Health].hp");
  const JsonPath scores(&root, "scores");
  const JsonPath zero(&scores, std::uint64_t{0});
  const JsonPath key(&zero, "key");
  EXPECT_EQ(key.ToString(), "scores[0].key");

  std::vector<std::string> list;
  EXPECT_EQ(schema::json::JoinLines(list), "");
  schema::json::AddErrorContext(list, root, "At the root.");
  const JsonPath items(&root, "items");
  const JsonPath first(&items, std::uint64_t{0});
  schema::json::AddErrorContext(list, first, "Bad.");
  // A message at the root is kept as is; elsewhere it gains "While processing <path>: ". Lines
  // join with single newlines and no trailing one.
  EXPECT_EQ(schema::json::JoinLines(list), "At the root.\nWhile processing items[0]: Bad.");
}

}  // namespace
