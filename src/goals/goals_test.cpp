/*
 * Checks the text helpers, the model choice, the summary prompt and Summarize. The first Summarize
 * test passes lambdas as runners, so it starts no child and can read back the deadline they saw.
 * The last test passes no runner and goes through Exec to a fake executable instead.
 */
#include "goals/goals.h"

#include <gtest/gtest.h>

#include <string>

#include "runtimes/testing/fake_runtime.h"
#include "testing/temp_dir.h"

namespace kesh::goals {
namespace {

TEST(GoalsClip, FirstLineAndClip) {
  // This is 96 bytes long. The first 90 end with the word "ever", but the space behind it is
  // already outside, so the last space in reach is the one at offset 85 and "ever" is lost too.
  const std::string long_words =
      "Agents will read the board from one place so that nobody waits on a second copy of it ever again";
  struct Case {
    const char* name;
    std::string in;
    std::string first, clipped;
  } cases[] = {
      {"blank", "  \n\t\n", "", ""},
      {"quoted lines", "\n  `\"Fix the login\"`  \nsecond", "Fix the login", "Fix the login"},
      {"quotes around blank", "'\"`\nnext one", "next one", "next one"},
      {"a long line is cut at its last space past the half",
       long_words, long_words,
       "Agents will read the board from one place so that nobody waits on a second copy of it…"},
      {"no space past the half cuts at the limit", "a " + std::string(100, 'x'),
       "a " + std::string(100, 'x'), "a " + std::string(88, 'x') + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstLine(c.in), c.first) << c.name;
    EXPECT_EQ(Clip(c.in), c.clipped) << c.name;
  }
}

TEST(GoalsClip, CutBytesNeverSplitsACharacter) {
  // 'é' is two bytes; a cut at byte 5 would fall inside the third one.
  const std::string s = "ééééééééé";
  EXPECT_EQ(CutBytes(s, 5), "éé");
  // A max of 0 means no limit, and 100 is more than the nine bytes given, so both calls only trim.
  EXPECT_EQ(CutBytes("  short  ", 0), "short");
  EXPECT_EQ(CutBytes("  short  ", 100), "short");
  // A paragraph break past the half wins over a later space.
  EXPECT_EQ(CutBytes("one two three\n\nfour five six", 20), "one two three");
}

TEST(GoalsModel, ForEachRuntime) {
  EXPECT_EQ(ModelFor("claude", ""), "haiku");
  EXPECT_EQ(ModelFor("codex", "   "), "gpt-5.6-luna");
  EXPECT_EQ(ModelFor("codex", " opus "), "opus");
}

TEST(GoalsInput, SummaryPrompt) {
  EXPECT_FALSE(SummaryInput("  ", "\n", "guide"));
  Result<std::string> both = SummaryInput(" Title here ", " the body ", " Guide. ");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, "Guide.\n\nThe task:\n\nTitle: Title here\n\nthe body\n");
  Result<std::string> only_desc = SummaryInput("", "the body", "G");
  ASSERT_TRUE(only_desc);
  // Without a title the line break before the description stays, hence three in a row.
  EXPECT_EQ(*only_desc, "G\n\nThe task:\n\n\nthe body\n");
  Result<std::string> long_desc = SummaryInput("T", std::string(9000, 'y'), "G");
  ASSERT_TRUE(long_desc);
  // With no space to cut at, exactly 8000 bytes stay; the 1 is the closing line break, and no mark
  // shows the cut.
  EXPECT_EQ(long_desc->size(), std::string("G\n\nThe task:\n\nTitle: T\n\n").size() + 8000 + 1);
}

// Sets the fields that make runtimes::Found accept the choice; the absent case below sets Name
// alone.
runtimes::Choice Found(std::string name) {
  runtimes::Choice c;
  c.Name = std::move(name);
  c.Exe = "/opt/bin/" + c.Name;
  c.How = "on PATH";
  return c;
}

TEST(GoalsSummarize, AnswersErrorsAndTheBound) {
  Config cfg;
  cfg.Unclipped = true;
  Duration seen_bound{};
  // text and err are copied because the outer lambda's parameters are gone when the inner one
  // runs; seen_bound is a reference so that the test can read it.
  auto runner = [&](std::string text, Status err) {
    return [&seen_bound, text, err](const Context& ctx, const runtimes::Choice&, const std::string&,
                                    const std::string&) {
      seen_bound = ctx.Deadline() ? *ctx.Deadline() - SystemClock().Now() : Duration{};
      return Answered{.answer = {.Text = text, .SessionID = "child-1"}, .err = err};
    };
  };
  Summarized ok = Summarize(Context::Background(), Found("claude"), "p", cfg,
                            runner("\n\n  \"" + std::string(120, 'w') + "\"\nmore", Ok()));
  ASSERT_TRUE(ok.err);
  EXPECT_EQ(ok.goal.Text, std::string(120, 'w'));
  EXPECT_EQ(ok.goal.Model, "haiku");
  EXPECT_EQ(ok.goal.SessionID, "child-1");
  // cfg.Timeout is zero, so the default of 20 seconds applies. A little of it has passed when the
  // runner looks, hence a range.
  EXPECT_GT(seen_bound, 19 * kSecond);
  EXPECT_LE(seen_bound, 20 * kSecond);

  // The quotes trim away and no other line follows, so a call that succeeded ends as an error,
  // with model and session kept.
  Summarized empty = Summarize(Context::Background(), Found("codex"), "p", cfg, runner(" `` \n", Ok()));
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.err.error().text(), "codex answered with nothing");
  EXPECT_EQ(empty.goal.Model, "gpt-5.6-luna");
  EXPECT_EQ(empty.goal.SessionID, "child-1");

  Summarized failed =
      Summarize(Context::Background(), Found("claude"), "p", cfg, runner("", Fail(Code::kUnknown, "exit 3")));
  ASSERT_FALSE(failed.err);
  EXPECT_EQ(failed.err.error().text(), "/opt/bin/claude (on PATH): exit 3");

  runtimes::Choice none;
  none.Name = "claude";
  Summarized absent = Summarize(Context::Background(), none, "p", cfg, runner("x", Ok()));
  ASSERT_FALSE(absent.err);
  EXPECT_EQ(absent.err.error().text(), runtimes::Absent(none));
  // The runner would have answered "x"; an empty Runtime shows that Summarize returned before
  // filling the goal.
  EXPECT_TRUE(absent.goal.Runtime.empty());
}

// The default runner through a real child: the fake runtime prints what the
// test tells it to.
TEST(GoalsSummarize, ExecRunsTheRuntime) {
  testing::TempDir dir;
  runtimes::testing::FakeRuntime fake(dir.path() + "/bin", "claude");
  // In this raw string \n is a JSON escape. It becomes a line break only when the output is
  // decoded, and FirstLine then drops "second".
  fake.Set("stdout", R"({"type":"result","subtype":"success","is_error":false,"result":"First line\nsecond","session_id":"s-42"})");
  runtimes::Choice c = Found("claude");
  c.Exe = fake.path();
  Config cfg;
  Summarized got = Summarize(Context::Background(), c, "the prompt", cfg);
  ASSERT_TRUE(got.err) << got.err.error().text();
  EXPECT_EQ(got.goal.Text, "First line");
  EXPECT_EQ(got.goal.SessionID, "s-42");
  std::vector<runtimes::testing::FakeCall> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  bool model_flag = false;
  // Written as i + 1 < size because size - 1 would wrap around for an empty argv.
  for (size_t i = 0; i + 1 < calls[0].argv.size(); ++i) {
    if (calls[0].argv[i] == "--model" && calls[0].argv[i + 1] == "haiku") model_flag = true;
  }
  EXPECT_TRUE(model_flag);
}

}  // namespace
}  // namespace kesh::goals
