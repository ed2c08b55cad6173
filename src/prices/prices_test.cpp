/*
 * Checks the price table's defaults, lookup rules and error texts, first on the table built into
 * the program and then on small inline TOML texts. Each successful result is asserted before it is
 * dereferenced, so a failed parse ends the test with its error text.
 */
#include "prices/prices.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "testing/temp_dir.h"

namespace kesh::prices {
namespace {

TEST(Prices, BuiltInTable) {
  auto t = BuiltIn();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Source(), "built-in@2026-08-18");
  EXPECT_EQ(t->Currency, "USD");
  ASSERT_EQ(t->Models.size(), 13u);
  EXPECT_EQ(t->Unverified(), (std::vector<std::string>{"codex/gpt-6.1-sol", "codex/gpt-6-astra",
                                                       "codex/gpt-5.6-sol", "codex/gpt-5.6-luna"}));
  const Model* haiku = t->Lookup("claude", "claude-haiku-4-5-20251001");
  ASSERT_NE(haiku, nullptr);
  EXPECT_EQ(haiku->Model, "claude-haiku-4-5-20251001");
  // No row carries the dated id, so the longest leading part answers: "claude-opus-4-8-20260101"
  // gives the row "claude-opus-4-8".
  const Model* dated = t->Lookup("claude", "claude-opus-4-8-20260101");
  ASSERT_NE(dated, nullptr);
  EXPECT_EQ(dated->Model, "claude-opus-4-8");
  EXPECT_DOUBLE_EQ(dated->CacheWrite, 6.25);
  // Only the model may match by its leading part; the runtime word must match whole.
  EXPECT_EQ(t->Lookup("claude_code", "claude-opus-5"), nullptr);
}

TEST(Prices, DefaultsAndLookupRules) {
  auto t = Parse(R"([[model]]
runtime = "claude"
model = "claude-opus-4"
input = 1
[[model]]
runtime = "claude"
model = "claude-opus-4-8"
input = 2
[[model]]
runtime = "claude"
model = "claude-opus-4-8"
input = 3
[[model]]
runtime = "claude"
model = ""
input = 9
unknown_key = "ignored"
)",
                 "/some/where/prices.toml");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Currency, "USD");
  EXPECT_EQ(t->Effective, FormatDate(Now(), LocalOffset(Now())));
  EXPECT_EQ(t->Source(), "prices.toml@" + t->Effective);
  // The exact pair finds the later row; a prefix finds the first longest.
  EXPECT_DOUBLE_EQ(t->Lookup("claude", "claude-opus-4-8")->Input, 3);
  EXPECT_DOUBLE_EQ(t->Lookup("claude", "claude-opus-4-8-x")->Input, 2);
  EXPECT_DOUBLE_EQ(t->Lookup("claude", "claude-opus-4-1")->Input, 1);
  // An empty model is a leading part of every id, so without its exclusion this would find the row
  // with input 9.
  EXPECT_EQ(t->Lookup("claude", "other"), nullptr);
}

TEST(Prices, Failures) {
  auto broken = Parse("effective = [", "/x/prices.toml");
  ASSERT_FALSE(broken);
  // rfind at position 0 tests for a prefix, leaving the rest of the parser's message free.
  EXPECT_EQ(broken.error().text().rfind("/x/prices.toml: toml: line 1", 0), 0u)
      << broken.error().text();
  auto wrong = Parse("[[model]]\ninput = \"five\"\n", "p.toml");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "p.toml: input is not a number");
  kesh::testing::TempDir dir;
  // The file was never created; the read error must keep its code.
  auto missing = Load(dir.Sub("prices.toml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
}

}  // namespace
}  // namespace kesh::prices
