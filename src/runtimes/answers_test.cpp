/*
 * Checks the pure text side of the runtime calls: the purpose table and its gate, the trimming of
 * child output to one line, the wording of a failed child, and the reading of a raw answer into
 * words and token counts. No test here starts a child or shares state with another, so they can
 * run in any order. Messages are compared as whole strings, so a reworded one fails even when its
 * meaning is the same.
 */
#include <gtest/gtest.h>

#include "runtimes/claude.h"
#include "runtimes/failure.h"
#include "runtimes/model.h"
#include "runtimes/purposes.h"
#include "supervise/errors.h"

namespace kesh::runtimes {
namespace {

TEST(Purposes, EightRowsInOrderWithTheCapFilledIn) {
  std::vector<std::string> ids;
  for (const auto& r : Purposes()) {
    ids.push_back(r.ID);
    EXPECT_FALSE(r.Phrase.empty()) << r.ID;
    // A sentence still holding %d would show people a raw placeholder instead of the cap.
    EXPECT_EQ(r.Sentence.find("%d"), std::string::npos) << r.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"goals", "agent_map", "team_overview", "related_work",
                                           "scratchpad", "icons_charts", "usage",
                                           "comic_strip"}));
  EXPECT_EQ(Purposes()[0].Phrase,
            "to write what each agent is doing (from up to 16 KB of that conversation)");
  EXPECT_TRUE(Purposes()[7].Sentence.ends_with(
      "and at most 10 draws in 24 hours on this machine, failed draws counted"));
}

TEST(CheckPurpose, UnnamedAndUnknownAreRefusedBeforeAnything) {
  Status empty = CheckPurpose("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "a runtime request must name a purpose — first run states what leaves this machine from "
            "8 rows in runtimes.Purposes, and an unnamed call is not one of them");
  Status unknown = CheckPurpose("poetry");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "a runtime request must name a purpose: \"poetry\" is in no row of runtimes.Purposes");
  // Both refusals carry the not-started mark too, so a caller can tell that no child ran, and
  // neither may pass for a time-out.
  for (const Status* st : {&empty, &unknown}) {
    EXPECT_TRUE(Is(st->error(), kErrNoPurpose));
    EXPECT_TRUE(Is(st->error(), supervise::kErrNotStarted));
    EXPECT_FALSE(IsTimeout(st->error()));
  }
  EXPECT_TRUE(CheckPurpose("usage"));
}

TEST(OneLine, CollapsesAndCutsOnACharacter) {
  EXPECT_EQ(OneLine("  a \n\t b  c ", 200), "a b c");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "€";  // 3 bytes each
  std::string got = OneLine(wide, 200);
  // The 200-byte limit falls inside the 67th character, as 66 * 3 = 198, so the cut backs up to
  // 198. The ellipsis comes on top of the limit and is not counted in it.
  EXPECT_EQ(got.size(), 198u + std::string("…").size());
  EXPECT_TRUE(got.ends_with("€…"));
  EXPECT_EQ(OneLine("abcdef", 3), "abc…");
  // A text of exactly the limit is left whole, without an ellipsis.
  EXPECT_EQ(OneLine("abc", 3), "abc");
}

TEST(FirstChildLine, SkipsBlanksAndWarnings) {
  // The indented warning is skipped as well, so the test for it has to come after trimming.
  EXPECT_EQ(FirstChildLine("\n  \nWARNING: x\n  WARNING: y\n  real   trouble \nnext"),
            "real trouble");
  EXPECT_EQ(FirstChildLine("WARNING: only\n\n"), "");
  EXPECT_EQ(FirstChildLine(""), "");
}

TEST(ChildFailure, ErrorThenStderrThenWords) {
  EXPECT_FALSE(ChildFailure(std::nullopt, "words").has_value());
  Error exit = supervise::MakeExitError(2, 0, false, "boom\n  at line 3\n");
  std::optional<Error> got = ChildFailure(exit, "  I   could not ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "exit status 2 · stderr: boom at line 3 · it said: I could not");
  // The added words must not hide the cause: the exit error stays reachable through the wrapped
  // one.
  EXPECT_NE(As<supervise::ExitError>(*got), nullptr);
  EXPECT_EQ(ChildFailure(Error("plain"), "")->text(), "plain");
}

TEST(ExtractJSON, TheObjectBetweenTheOuterBraces) {
  struct Case {
    std::string text;
    JSONRefusal refusal;
    std::string bytes;
  } cases[] = {
      {"Here it is: {\"a\": {\"b\": 1}} — done.", JSONRefusal::kJSONFound, "{\"a\": {\"b\": 1}}"},
      {"no braces at all", JSONRefusal::kJSONNoObject, ""},
      {"} backwards {", JSONRefusal::kJSONNoObject, ""},
      {"{ not json at all }", JSONRefusal::kJSONNotValid, ""},
  };
  // Prose around the braces is dropped. A closing brace before the opening one counts as no
  // object, while braces around something unparsable get their own refusal and no bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Extracted got = ExtractJSON(c.text);
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.bytes, c.bytes);
  }
}

TEST(Said, WhatAnAnswerSays) {
  struct Case {
    const char* name;
    std::string out;
    std::string said;
  } cases[] = {
      {"result", R"({"result":"hi","session_id":"s"})", "hi"},
      {"envelope inside noise", "note\n{\"result\":\"inner\",\"session_id\":\"s\"}\n", "inner"},
      {"plain text", "just words", "just words"},
      {"empty result of a session", R"({"result":"","session_id":"s"})", ""},
      {"JSON that is not an envelope", R"({"answer":42})", R"({"answer":42})"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Output that is no envelope is returned as it came, but a session with an empty result stays
    // empty and does not fall back to its raw JSON.
    EXPECT_EQ(Said(DecodeEnvelope(c.out)), c.said);
  }
  EXPECT_TRUE(IsEnvelope(DecodeEnvelope(R"({"session_id":"s"})")));
  EXPECT_FALSE(IsEnvelope(DecodeEnvelope(R"({"result":"x"})")));
  EXPECT_FALSE(IsEnvelope(DecodeEnvelope("words")));
}

TEST(Spent, PerModelElseTheTotal) {
  ClaudeEnvelope e = DecodeEnvelope(
      R"({"session_id":"s","usage":{"input_tokens":9,"output_tokens":9},
          "modelUsage":{"claude-a":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,
          "cacheCreationInputTokens":4},"claude-idle":{"inputTokens":0}}})");
  ASSERT_TRUE(e.Spoke);
  // The fields run input, cache creation, cache read, output, hence 1, 4, 3, 2. The idle model has
  // only zeros and is dropped, and the overall 9 and 9 are ignored once a model has counts.
  EXPECT_EQ(Spent(e), (Spend{{"claude-a", Usage{1, 4, 3, 2}}}));
  EXPECT_EQ(Spent(e).at("claude-a").InputTotal(), 8);

  e = DecodeEnvelope(R"({"usage":{"input_tokens":5,"cache_read_input_tokens":1}})");
  // Without counts per model the total is filed under an empty model name.
  EXPECT_EQ(Spent(e), (Spend{{"", Usage{5, 0, 1, 0}}}));
  EXPECT_TRUE(Spent(DecodeEnvelope(R"({"usage":{}})")).empty());
}

}  // namespace
}  // namespace kesh::runtimes
