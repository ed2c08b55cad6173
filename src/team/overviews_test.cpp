// The overview writer under a fake clock with a plain runner the test
// scripts: when a call is owed, what stands meanwhile and why, the answers
// it refuses, the day's budget and its file.
#include "team/overviews.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "runtimes/authoring.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "runtimes/testing/fake_runtime.h"
#include "team/guard.h"
#include "team/not_sent.h"
#include "team/words.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

// Local noon of a fixed day, whatever the machine's zone.
Time localNoon() {
  const Time utc_noon = FromCivil(2026, 5, 4, 12, 0, 0);
  // With an offset of +2 h this is 10:00 UTC, when local clocks read 12:00. Starting at noon
  // leaves the tests that step through several hours room before the local date changes and resets
  // the call count.
  return utc_noon - std::chrono::seconds(LocalOffset(utc_noon));
}

// Agents and tasks are listed out of sorted order, so the prompt expected below also checks the
// sorting. T-2 and T-0 have no summary line and fall back to their titles, while T-1 uses its
// summary; builder has no goal and gets the placeholder.
Summary boardSummary() {
  Summary s;
  s.team = "Core";
  s.person = {"ana", "Ana Lima", "laptop", "b1"};
  s.agents = {SummaryAgent{.name = "scout", .goal = "Fixing the login race."},
              SummaryAgent{.name = "builder"}};
  s.root_tasks = {SummaryTask{.id = "T-2", .title = "Tidy the lexer", .state = "ready"},
                  SummaryTask{.id = "T-1", .title = "Fix the login race", .summary = "Races on refresh.",
                              .state = "active"}};
  s.completed = {SummaryCompleted{.id = "T-0", .title = "Ship the door"}};
  s.counts = {1, 1, 0, 2, 0, 0};
  s.local.summaries = 1;
  return s;
}

// A runner the test scripts: each call records its prompt and gives the
// next answer (the last one again once they run out).
struct scriptedRunner {
  // Calls run on the writer's threads, so prompts and next are touched under this lock. A test may
  // set answers or read prompts without it only while no call is running, which attach() ensures
  // by waiting.
  std::mutex mu;
  std::vector<std::string> prompts;
  std::vector<Result<std::string>> answers{std::string("Ana's scout works on the login race.")};
  size_t next = 0;
  OverviewRunner fn() {
    return [this](const Context&, std::string_view prompt) -> Result<std::string> {
      std::lock_guard lock(mu);
      prompts.emplace_back(prompt);
      // With one answer, the fifth call still reads index 0. answers must not be empty, since
      // size() - 1 would then wrap around.
      Result<std::string> a = answers[std::min(next, answers.size() - 1)];
      ++next;
      return a;
    };
  }
  size_t calls() {
    std::lock_guard lock(mu);
    return prompts.size();
  }
};

class OverviewWriter : public ::testing::Test {
 protected:
  // One pass: a fresh copy of the summary with the writer's overview.
  Summary attach(const Summary& base, Duration at) {
    Summary s = base;
    // Attach fills s before any call it starts can store a result, because that call needs the
    // lock Attach holds. The wait afterwards does not change s, so a written overview shows up
    // only in the summary of the next attach().
    ow_.Attach(Context::Background(), "t1", s, now_ + at);
    EXPECT_TRUE(ow_.WaitChildren(30 * kSecond));
    return s;
  }
  kesh::testing::TempDir dir_;
  const Time now_ = localNoon();
  kesh::testing::FakeClock clock_{localNoon()};
  // Built from dir_ and clock_, so it is declared after them and destroyed before them. run_ goes
  // even earlier, which is fine only because attach() leaves no scripted call running.
  Overviews ow_{dir_.path(), &clock_};
  scriptedRunner run_;
};

TEST_F(OverviewWriter, ANothingBoardGetsNoOverview) {
  ow_.SetRunner(run_.fn(), "claude");
  Summary s;
  s.team = "Core";
  s = attach(s, Duration::zero());
  EXPECT_FALSE(s.overview.has_value());
  EXPECT_EQ(s.local.overview_calls, 0);
  EXPECT_EQ(s.local.overview_why, "");
  // The empty board never made a team entry, so there is no wait that could fall due, even an hour
  // later.
  EXPECT_FALSE(ow_.CallOwed(now_ + kHour));
}

TEST_F(OverviewWriter, ComposedFirstThenOneCallFiveMinutesLaterWithThePrompt) {
  ow_.SetRunner(run_.fn(), "claude");
  const Summary base = boardSummary();
  Summary first = attach(base, Duration::zero());
  ASSERT_TRUE(first.overview.has_value());
  EXPECT_EQ(first.overview->tier, kTierComposed);
  EXPECT_EQ(first.overview->text,
            "1 agent working: scout on fixing the login race. Landed today: Ship the door. 1 ready.");
  EXPECT_EQ(first.overview->at, now_);
  EXPECT_EQ(first.overview->inputs, 1);
  EXPECT_EQ(first.local.overview_why, "not written yet — the first one is due after 5 minutes");
  EXPECT_EQ(first.local.overview_why, OverviewFirstDue());

  // The wait started at 0 s, so 299 s is one second short. CallOwed turns true at 300 s by
  // arithmetic alone; no call is made until a pass runs.
  attach(base, 299 * kSecond);
  EXPECT_EQ(run_.calls(), 0u);
  EXPECT_FALSE(ow_.CallOwed(now_ + 299 * kSecond));
  EXPECT_TRUE(ow_.CallOwed(now_ + 300 * kSecond));
  // callOne dates its result from this clock, not from the time given to Attach. That is why the
  // overview read at 305 s is dated 300 s below.
  clock_.Set(now_ + 300 * kSecond);
  Summary owed = attach(base, 300 * kSecond);
  ASSERT_EQ(run_.calls(), 1u);
  // The call is counted when it starts, so the pass that starts it already reports 1, while its
  // text still comes from the composed overview.
  EXPECT_EQ(owed.local.overview_calls, 1);
  EXPECT_EQ(run_.prompts[0],
            "You are writing a short overview of one person's work board for a TEAMMATE of "
            "theirs.\n\n"
            "The board belongs to: Ana Lima (ana)\n\n"
            "AGENTS WORKING ON THIS BOARD\n"
            "  builder — (no goal line)\n"
            "  scout — Fixing the login race.\n\n"
            "OPEN TASKS\n"
            "  [active] Races on refresh.\n"
            "  [ready] Tidy the lexer\n\n"
            "COMPLETED IN THE LAST 24 HOURS\n"
            "  Ship the door\n\n"
            "COUNTS\n"
            "  1 active · 1 ready · 0 blocked · 2 agents live · 0 draining · 0 waiting on a person\n\n"
            "Write three sentences about this board for a teammate. Say nothing the lines above "
            "do not say: do not guess, do not infer a plan nobody wrote, and do not name files, "
            "costs, token counts or anything from a transcript. Write about what is in motion, "
            "what landed and what is waiting.\n"
            "Answer with the three sentences as ONE PARAGRAPH ON ONE LINE, at most 600 "
            "characters, and nothing else: no preamble, no heading, no bullet list, no "
            "quotation marks.\n");

  Summary written = attach(base, 305 * kSecond);
  ASSERT_TRUE(written.overview.has_value());
  EXPECT_EQ(written.overview->tier, kTierWritten);
  EXPECT_EQ(written.overview->text, "Ana's scout works on the login race.");
  EXPECT_EQ(written.overview->at, now_ + 300 * kSecond);
  EXPECT_EQ(written.local.overview_why, "");

  // A goal alone does not make an overview owed; a task's text does.
  Summary goal = base;
  // Goals are left out of the hash, so the written overview still matches and no wait starts.
  goal.agents[0].goal = "Something else entirely.";
  attach(goal, kHour);
  EXPECT_FALSE(ow_.CallOwed(now_ + 2 * kHour));
  Summary moved = base;
  // Index 1 is T-1, as the summary keeps its own order. A task's state is hashed along with its
  // text, so the wait starts at 1 h and is over at 1 h 5 min. Only one pass sees this board, so
  // the call count below stays at 1.
  moved.root_tasks[1].state = "done";
  attach(moved, kHour);
  EXPECT_TRUE(ow_.CallOwed(now_ + kHour + kOverviewWait));
  EXPECT_EQ(ow_.Status(now_).Calls, 1);
  EXPECT_EQ(ow_.Status(now_).Ceiling, 24);
  EXPECT_EQ(ow_.Status(now_).Runtime, "claude");
}

TEST_F(OverviewWriter, TheWaitDoesNotRestartWhenTheFactsKeepChanging) {
  ow_.SetRunner(run_.fn(), "codex");
  Summary s = boardSummary();
  // There are 61 passes, 5 s apart, each with a new title and so a new hash. Pass 59 falls at 295
  // s and makes no call; pass 60 falls at 300 s and makes the first. Were the wait restarted on
  // each change, no call would come at all.
  for (int i = 0; i <= 60; ++i) {
    s.root_tasks[0].title = "Tidy the lexer, pass " + std::to_string(i);
    attach(s, i * 5 * kSecond);
    EXPECT_EQ(run_.calls(), i < 60 ? 0u : 1u) << i;
  }
}

TEST_F(OverviewWriter, RefusedAnswersAreFailuresAndAWrittenOverviewStands) {
  ow_.SetRunner(run_.fn(), "claude");
  const Summary base = boardSummary();
  // The first pass starts the wait, the second makes the call, and the third, at the same time, is
  // the one that shows the written text.
  attach(base, Duration::zero());
  attach(base, kOverviewWait);
  ASSERT_EQ(attach(base, kOverviewWait).overview->tier, kTierWritten);

  struct answerCase {
    std::string answer;
    std::string why;  // empty: accepted
  };
  // The 601 letters also lack a sentence end, yet the why is about length, so the length check has
  // to win. The accepted case must stay last: it replaces the standing text, and the refused cases
  // expect the first written one.
  const answerCase cases[] = {
      {std::string(601, 'a'),
       "the runtime answered with 601 bytes, and the cap is 600 — an overview is never clipped to fit"},
      {"• Scout works on the login race.", "the runtime answered with a list or a heading rather than a paragraph"},
      {"Scout works on the login race", "the runtime's answer does not end a sentence, so it is a fragment rather than a paragraph"},
      {"One. Two. Three. Four.", "the runtime answered with 4 sentences, and the cap is 3"},
      {"Scout edits /Users/ana/src/app/main.go today.",
       "the runtime's answer names a path on this machine, and only repo-relative paths leave it"},
      {"", "the runtime answered with nothing"},
      {"Scout moved to version 2.1 today. It landed.", ""},
  };
  // Each round moves on an hour. In the first, the wait starts at 1 h 5 min, the call is refused
  // at 1 h 10 min and a good answer follows at 1 h 20 min, well inside the hour a written text may
  // go on failing. One call up front, two for each of six refusals and one accepted make 14, below
  // the day's 24.
  Duration at = kOverviewWait;
  int pass = 0;
  for (const answerCase& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    run_.answers = {c.answer};
    run_.next = 0;
    Summary changed = base;
    // The round's number gives each board a hash not seen before. With a repeat of the facts just
    // written, no call would be owed and the scripted answer would go unused.
    changed.root_tasks[0].title = "Tidy the lexer " + std::to_string(++pass);
    at += kHour;
    attach(changed, at);            // owed from here
    clock_.Set(now_ + at + kOverviewWait);
    attach(changed, at + kOverviewWait);  // the call
    // The pass before this one started the call but returned the state from before it, so one more
    // pass is needed to see the new why.
    Summary after = attach(changed, at + kOverviewWait + kSecond);
    ASSERT_TRUE(after.overview.has_value());
    if (c.why.empty()) {
      EXPECT_EQ(after.overview->text, TrimSpace(c.answer));
      EXPECT_EQ(after.local.overview_why, "");
      continue;
    }
    EXPECT_EQ(after.overview->tier, kTierWritten);
    EXPECT_EQ(after.overview->text, "Ana's scout works on the login race.");
    EXPECT_EQ(after.local.overview_why, c.why);
    EXPECT_EQ(ow_.Status(now_ + at).Why, c.why);
    // A written overview succeeds again before the hour of failing ends.
    run_.answers = {std::string("Ana's scout works on the login race.")};
    run_.next = 0;
    Summary back = base;
    back.root_tasks[0].title = "Tidy the lexer back " + std::to_string(pass);
    attach(back, at + 2 * kOverviewWait);
    clock_.Set(now_ + at + 3 * kOverviewWait);
    attach(back, at + 3 * kOverviewWait);
    EXPECT_EQ(attach(back, at + 3 * kOverviewWait).local.overview_why, "");
  }
}

TEST_F(OverviewWriter, AFailingRuntimeKeepsAWrittenOverviewForAnHourOnly) {
  ow_.SetRunner(run_.fn(), "claude");
  const Summary base = boardSummary();
  attach(base, Duration::zero());
  attach(base, kOverviewWait);
  // next is past 0 by now, but a list of one answer gives that answer on each call, so it needs no
  // reset.
  run_.answers = {Fail(Code::kUnavailable, "claude: exit status 1")};
  Summary changed = base;
  changed.completed[0].title = "Ship the second door";
  attach(changed, 10 * kMinute);
  // failing_since is taken from this clock, so it must be moved to minute 15 for the hour to end
  // at minute 75. At minute 74 only 59 minutes have passed and the written text still stands.
  clock_.Set(now_ + 15 * kMinute);
  attach(changed, 15 * kMinute);  // fails: failing since 15 min
  Summary kept = attach(changed, 16 * kMinute);
  EXPECT_EQ(kept.overview->tier, kTierWritten);
  EXPECT_EQ(kept.local.overview_why, "claude: exit status 1");
  Summary still = attach(changed, 74 * kMinute);
  EXPECT_EQ(still.overview->tier, kTierWritten);
  // The changed board's hash was stored when the call failed, so the passes in between made no
  // further call; only the age of the failure ends the written text here. The composed one is
  // built from this pass's facts and dated by the pass.
  Summary gave_way = attach(changed, 75 * kMinute);
  EXPECT_EQ(gave_way.overview->tier, kTierComposed);
  EXPECT_EQ(gave_way.overview->text,
            "1 agent working: scout on fixing the login race. Landed today: Ship the second door. 1 "
            "ready.");
  EXPECT_EQ(gave_way.overview->at, now_ + 75 * kMinute);
}

TEST_F(OverviewWriter, NoRuntimeComposesAndSaysSo) {
  const Summary base = boardSummary();
  Summary s = attach(base, Duration::zero());
  EXPECT_EQ(s.overview->tier, kTierComposed);
  EXPECT_EQ(s.local.overview_why, "runtime unavailable");
  // The first pass takes its why from whyComposedLocked, this one from failLocked, as the wait is
  // over. A missing runner is handled before the count goes up, so the calls stay at 0.
  s = attach(base, kOverviewWait);
  EXPECT_EQ(s.local.overview_why, "runtime unavailable");
  EXPECT_EQ(ow_.Status(now_).Why, "runtime unavailable");
  EXPECT_EQ(ow_.Status(now_).Runtime, "");
  EXPECT_EQ(s.local.overview_calls, 0);
}

TEST_F(OverviewWriter, TheTwentyFifthOwedOverviewOfADayIsComposedUntilMidnight) {
  ow_.SetRunner(run_.fn(), "claude");
  Summary s = boardSummary();
  Duration at = Duration::zero();
  // Each round starts a wait with a new title and ends it five minutes later. Rounds 0 to 23 make
  // the 24 calls; round 24 finds the budget spent and composes within the same pass, so got shows
  // it at once. All 25 rounds take a little over two hours from noon and stay within one local
  // day.
  for (int i = 0; i < 25; ++i) {
    s.root_tasks[0].title = "Tidy the lexer " + std::to_string(i);
    attach(s, at);
    at += kOverviewWait;
    clock_.Set(now_ + at);
    Summary got = attach(s, at);
    at += kSecond;
    if (i < 24) continue;
    EXPECT_EQ(run_.calls(), 24u);
    EXPECT_EQ(got.overview->tier, kTierComposed);
    EXPECT_EQ(got.local.overview_why, "24 of 24 calls used today");
    EXPECT_EQ(got.local.overview_calls, 24);
  }
  const std::string file = dir_.Sub("team-overview.json");
  // Last saved when the 24th call started; composing the 25th overview does not write the file.
  EXPECT_EQ(kesh::testing::ReadFile(file),
            "{\"day\":\"" + FormatDate(now_, LocalOffset(now_)) + "\",\"calls\":24}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next local day calls again.
  s.root_tasks[0].title = "Tidy the lexer tomorrow";
  // This pass rolls the day, sets the count back to 0 and starts a new wait. The call five minutes
  // later is the 25th the runner sees but the first of its day.
  attach(s, 24 * kHour);
  clock_.Set(now_ + 24 * kHour + kOverviewWait);
  Summary next_day = attach(s, 24 * kHour + kOverviewWait);
  EXPECT_EQ(run_.calls(), 25u);
  EXPECT_EQ(next_day.local.overview_calls, 1);
}

TEST_F(OverviewWriter, TheDayCountSurvivesARestartOfTheSameDayOnly) {
  const std::string file = dir_.Sub("team-overview.json");
  const std::string today = FormatDate(now_, LocalOffset(now_));
  const std::string yesterday = FormatDate(now_ - 24 * kHour, LocalOffset(now_ - 24 * kHour));
  struct dayCase {
    std::string text;
    int64_t calls;
  };
  const dayCase cases[] = {
      {"{\"day\":\"" + today + "\",\"calls\":7}", 7},
      {"{\"day\":\"" + yesterday + "\",\"calls\":7}", 0},
      {"{\"day\":\"" + today + "\",\"calls\":-3}", 0},
      {"not json", 0},
  };
  for (const dayCase& c : cases) {
    SCOPED_TRACE(c.text);
    kesh::testing::WriteFile(file, c.text);
    // The file is read only once per writer, so each case needs a new one. A negative count is
    // ignored, or it would allow more than 24 calls that day.
    Overviews restarted(dir_.path(), &clock_);
    EXPECT_EQ(restarted.Status(now_).Calls, c.calls);
  }
}

TEST_F(OverviewWriter, AnOverviewNamingACostIsHeldBackAndCounted) {
  Summary s = boardSummary();
  // With no runner the composed text carries this title, and the cost in it makes the sentence
  // check hold the overview back. The 2 already counted for NotSentSummaryCost stays and the new
  // reason follows it in the fixed order.
  s.completed[0].title = "Paid $40 for tokens";
  s.local.not_sent = {NotSentCount{NotSentSummaryCost, 2}};
  s = attach(s, Duration::zero());
  EXPECT_FALSE(s.overview.has_value());
  EXPECT_EQ(s.local.not_sent,
            (std::vector<NotSentCount>{{NotSentSummaryCost, 2}, {NotSentOverviewCost, 1}}));
}

TEST_F(OverviewWriter, AFakeClaudeWritesItThroughTheHeadlessRunner) {
  runtimes::testing::FakeRuntime fake(dir_.Sub("bin"), "claude");
  fake.Set("stdout",
           R"({"result":"Scout is on the login race. The door shipped. One task is ready.",)"
           R"("is_error":false,"session_id":"ses-o1","usage":{"input_tokens":3,"output_tokens":4},)"
           R"("duration_ms":12,"duration_api_ms":10})");
  runtimes::Options o;
  o.ExplicitPath = fake.path();
  const runtimes::Choice choice = runtimes::Resolve("claude", nullptr, o);
  runtimes::Children children;
  children.Dir = dir_.Sub("children");
  // The runner holds references to choice and children, locals that are gone before ow_ is
  // destroyed. attach() waits for each call, so none can still be using them when the test ends.
  ow_.SetRunner(
      [&](const Context& ctx, std::string_view prompt) -> Result<std::string> {
        runtimes::AuthoringCall got =
            runtimes::RunAuthoring(ctx, choice, "team_overview", prompt,
                                   {runtimes::WithModel("haiku", ""), runtimes::WithChildren(&children)});
        if (!got.Err) return Fail(got.Err.error());
        return got.Answer.Text;
      },
      "claude");
  const Summary base = boardSummary();
  attach(base, Duration::zero());
  clock_.Set(now_ + kOverviewWait);
  attach(base, kOverviewWait);
  ASSERT_TRUE(fake.WaitForCalls(1));
  const std::vector<runtimes::testing::FakeCall> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The prompt reaches the process on its standard input unchanged. It can be rebuilt here because
  // it depends on nothing but the person and the facts.
  EXPECT_EQ(calls[0].stdin_data, OverviewPrompt(base.person, overviewFactsOf(base)));
  Summary written = attach(base, kOverviewWait + kSecond);
  ASSERT_TRUE(written.overview.has_value());
  EXPECT_EQ(written.overview->tier, kTierWritten);
  EXPECT_EQ(written.overview->text, "Scout is on the login race. The door shipped. One task is ready.");

  // A runtime that fails leaves the written overview and says why.
  fake.Set("exit", "3");
  Summary changed = base;
  changed.root_tasks[0].title = "Tidy the lexer twice";
  attach(changed, kHour);
  clock_.Set(now_ + kHour + kOverviewWait);
  attach(changed, kHour + kOverviewWait);
  Summary failed = attach(changed, kHour + kOverviewWait + kSecond);
  EXPECT_EQ(failed.overview->tier, kTierWritten);
  EXPECT_TRUE(failed.local.overview_why.starts_with("claude (")) << failed.local.overview_why;
  // The failed call counts as well, so the day stands at 2.
  EXPECT_EQ(ow_.Status(now_).Calls, 2);
}

TEST_F(OverviewWriter, OneCallPerTeamIsInFlightAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  ow_.SetRunner(
      [&](const Context&, std::string_view) -> Result<std::string> {
        std::unique_lock lock(mu);
        ++calls;
        // The wait releases mu while it blocks, so the test can still take it to set released.
        // attach() cannot be used until then, since it would wait for a call that cannot end; the
        // test calls Attach directly.
        cv.wait(lock, [&] { return released; });
        return std::string("Ana's scout works on the login race.");
      },
      "claude");
  Summary s = boardSummary();
  Summary copy = s;
  ow_.Attach(Context::Background(), "t1", copy, now_);
  copy = s;
  ow_.Attach(Context::Background(), "t1", copy, now_ + kOverviewWait);
  EXPECT_EQ(ow_.Children(), 1);
  s.root_tasks[0].title = "Tidy the lexer again";
  copy = s;
  // The wait from the first pass is still open, as only the end of a call clears it. The overview
  // is therefore owed at minute 10 too, and only the inflight entry for t1 prevents a second call.
  ow_.Attach(Context::Background(), "t1", copy, now_ + 2 * kOverviewWait);  // owed, one in flight
  EXPECT_EQ(ow_.Children(), 1);
  EXPECT_EQ(copy.local.overview_calls, 1);
  copy = s;
  // t2 gets its own state, so its wait starts here, at minute 10.
  ow_.Attach(Context::Background(), "t2", copy, now_ + 2 * kOverviewWait);  // another team waits its own 5 min
  EXPECT_EQ(ow_.Children(), 1);
  {
    std::lock_guard lock(mu);
    // Set under mu, so the runner cannot test it, find it false and then miss the notify before it
    // sleeps.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ow_.WaitChildren(30 * kSecond));
  EXPECT_EQ(ow_.Children(), 0);
  // The facts moved while the call ran: owed again from the next pass.
  attach(s, 2 * kOverviewWait + kSecond);
  // The finished call stored the hash of the old title, so the pass at 10 min 1 s started a new
  // wait, which ends exactly here. released is still true, so this second call returns without
  // blocking.
  attach(s, 3 * kOverviewWait + kSecond);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kesh::team
