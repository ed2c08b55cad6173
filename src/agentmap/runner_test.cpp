/*
 * Runs the attempt loop against scripted answers and a fake clock, so no runtime is started and no
 * time is waited for. A Loop ties the clock, the Script and OkJudge together: a test fills
 * script.answers, calls Ask, and then reads back the prompts and deadlines that the script
 * recorded.
 */
#include "agentmap/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtimes/purposes.h"
#include "testing/fake_clock.h"

namespace kesh::agentmap::attempts {
namespace {

// Answers from a script, in order, and records what it was asked.
struct Script {
  // One entry is used per call, a timed-out call included.
  std::vector<Result<std::string>> answers;
  std::vector<std::string> prompts;
  std::vector<Duration> bounds;  // each call's deadline less the clock's time
  const Clock* clock = nullptr;

  Runner runner() {
    // The runner holds a pointer to this Script, which must therefore outlive it.
    return [this](const Context& ctx, const runtimes::Choice&, std::string_view prompt) {
      prompts.emplace_back(prompt);
      std::optional<Time> deadline = ctx.Deadline();
      bounds.push_back(deadline ? *deadline - clock->Now() : Duration::zero());
      // The current prompt is already recorded, so its answer sits at size - 1. A call beyond the
      // script gets an error that is not a time-out, so the loop stops there and does not read
      // past the end.
      if (prompts.size() > answers.size()) return Result<std::string>(Fail(Code::kInternal, "no more answers"));
      return answers[prompts.size() - 1];
    };
  }
};

// Wrapped in a further message, so the tests also depend on IsTimeout seeing the cause beneath it.
Error TimedOut() { return Wrap(Error(runtimes::kErrTimedOut), "claude (PATH)"); }

// Accepts {"ok": true}; refuses any other object with "say ok".
std::string OkJudge(std::string_view object) {
  // Compares the exact text, so even {"ok":true} without the space is refused; the object must
  // arrive just as it stood in the answer.
  return object == R"({"ok": true})" ? "" : "say ok";
}

struct Loop {
  testing::FakeClock clock;
  Script script;
  // The script points at this object's own clock, so a Loop must not be copied or moved.
  Loop() { script.clock = &clock; }
  Status Ask(const std::string& prompt = "P") {
    return askUntilAccepted(Context::Background(), script.runner(), runtimes::Choice{}, prompt,
                            "the runtime's map was refused twice: ", OkJudge, clock);
  }
};

TEST(AttemptLoop, AnswerInProseAndFenceIsAccepted) {
  Loop l;
  l.script.answers = {"Here is the map:\n```json\n{\"ok\": true}\n```\nThat is all."};
  ASSERT_TRUE(l.Ask());
  EXPECT_EQ(l.script.prompts.size(), 1u);
}

TEST(AttemptLoop, RefusalIsShownOnceThenTheStepFails) {
  struct Case {
    // refusal is what the first answer earns and the second prompt must quote. failure is the full
    // error text when the second answer is refused too, and is empty when it is accepted. In the
    // last case the two answers are refused for different reasons, and the error carries the later
    // one.
    std::string first, second, refusal, failure;
  } cases[] = {
      {"no braces", "{\"ok\": true}", std::string(kRefusedNoObject), ""},
      {"{\"ok\": tru}", "{\"ok\": true}", std::string(kRefusedNotParsed), ""},
      {"{\"ok\": false}", "{\"ok\": true}", "say ok", ""},
      {"no braces", "{ still not json }", std::string(kRefusedNoObject),
       "the runtime's map was refused twice: the JSON object does not parse; output ONLY one "
       "valid JSON object"},
      {"} backwards {", "{\"ok\": 1}", std::string(kRefusedNoObject),
       "the runtime's map was refused twice: say ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Loop l;
    l.script.answers = {c.first, c.second};
    Status st = l.Ask("BASE");
    ASSERT_EQ(l.script.prompts.size(), 2u);
    EXPECT_EQ(l.script.prompts[1], "BASE\n\nYour previous answer was refused: " + c.refusal +
                                       "\nFix exactly that and output ONLY the corrected JSON "
                                       "object.");
    if (c.failure.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.failure);
    }
  }
}

TEST(AttemptLoop, NoObjectSecondPromptEndsExactly) {
  Loop l;
  l.script.answers = {"no braces", "{\"ok\": true}"};
  ASSERT_TRUE(l.Ask());
  // Written out in full instead of using the constants, so a change to their wording shows up
  // here.
  const std::string tail =
      "\n\nYour previous answer was refused: your answer contained no JSON object; output ONLY "
      "the JSON object\nFix exactly that and output ONLY the corrected JSON object.";
  ASSERT_GE(l.script.prompts[1].size(), tail.size());
  EXPECT_EQ(l.script.prompts[1].substr(l.script.prompts[1].size() - tail.size()), tail);
}

TEST(AttemptLoop, FirstTimeOutIsRepeatedOnceWithTheSamePrompt) {
  Loop l;
  l.script.answers = {Fail(TimedOut()), "{\"ok\": true}"};
  ASSERT_TRUE(l.Ask("BASE"));
  EXPECT_EQ(l.script.prompts, (std::vector<std::string>{"BASE", "BASE"}));
}

TEST(AttemptLoop, RunnerErrorsEndTheStepUnchanged) {
  struct Case {
    // calls shows where the loop stopped: a first time-out earns a repeat, while another error, or
    // a time-out on the second attempt, ends it at once.
    std::string name;
    std::vector<Result<std::string>> answers;
    size_t calls;
    bool timedOut;
  } cases[] = {
      {"timed out twice", {Fail(TimedOut()), Fail(TimedOut())}, 2, true},
      {"other error first", {Fail(Code::kUnavailable, "codex: not found")}, 1, false},
      {"time-out on the second attempt", {"no braces", Fail(TimedOut())}, 2, true},
      {"after a repeat and a refusal",
       {Fail(TimedOut()), "no braces", Fail(TimedOut())}, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    l.script.answers = c.answers;
    Status st = l.Ask();
    ASSERT_FALSE(st);
    EXPECT_EQ(l.script.prompts.size(), c.calls);
    EXPECT_EQ(runtimes::IsTimeout(st.error()), c.timedOut);
    // The expected error is the last one scripted, so a case must not list answers that are never
    // reached.
    EXPECT_EQ(st.error().text(), c.answers.back().error().text());
  }
}

TEST(AttemptLoop, DeadlineGrowsWithThePrompt) {
  // The sizes sit on the edges of the blocks: 512,000 bytes are 5 blocks and give 120 + 300 = 420
  // s, and one byte more starts a sixth and reaches the ceiling of 480 s.
  struct Case {
    size_t bytes;
    int64_t seconds;
  } cases[] = {
      {0, 120},      {1, 180},          {102400, 180},     {102401, 240},
      {300 * 1024, 300}, {512000, 420}, {512001, 480}, {1024 * 1024, 480},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attemptTimeout(c.bytes), c.seconds * kSecond) << c.bytes;
  }
  for (size_t bytes : {size_t(1), size_t(300 * 1024), size_t(1024 * 1024)}) {
    Loop l;
    // This order forces the longest run: the first call, its repeat, and the second attempt.
    l.script.answers = {Fail(TimedOut()), "no braces", "{\"ok\": true}"};
    ASSERT_TRUE(l.Ask(std::string(bytes, 'x')));
    ASSERT_EQ(l.script.bounds.size(), 3u);
    EXPECT_EQ(l.script.bounds[0], attemptTimeout(bytes));
    EXPECT_EQ(l.script.bounds[1], attemptTimeout(bytes));
    // The second prompt is timed by its own length. At 300 * 1024 bytes the base prompt fills
    // exactly 3 blocks (300 s), and the added refusal starts a fourth (360 s).
    EXPECT_EQ(l.script.bounds[2], attemptTimeout(l.script.prompts[2].size()));
  }
}

TEST(AttemptLoop, CallerDeadlineStillBinds) {
  Loop l;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * kSecond, l.clock);
  l.script.answers = {"{\"ok\": true}"};
  ASSERT_TRUE(askUntilAccepted(ctx, l.script.runner(), runtimes::Choice{}, "P", "x: ", OkJudge,
                               l.clock));
  // The prompt of one byte would be allowed 180 s, but the caller's deadline comes sooner. The
  // fake clock is not moved, so the full 10 s remain.
  EXPECT_EQ(l.script.bounds[0], 10 * kSecond);
  cancel();
}

}  // namespace
}  // namespace kesh::agentmap::attempts
