// The model-check tick on a real registry.db: the turn order, the walk
// through the per-tick, daily and first-look budgets, the settling of first
// looks, and each check's stored verdict or failure, with the compiled
// stand-in copied in as claude (or only as codex) and found through the
// registry's sessions, or a runner of the test's own where only the
// outcome of one call matters.
#include "topics/scratchpad/judge_tick.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "relatedwork/judge.h"
#include "relatedwork/scratchpad_judge.h"
#include "runtimes/testing/fake_runtime.h"
#include "supervise/errors.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/testing/engine_fixture.h"

namespace kesh::topics::scratchpad::judge_tick_cases {
namespace {

using scratchtest::kRepo;
constexpr Duration kDay = 24 * kHour;
const std::string kOther = "remote:github.com/acme/other";
// 10:00 in Berlin.
const Time kNow = FromCivil(2024, 3, 7, 9, 0, 0);

constexpr std::string_view kVerdict =
    R"({"kind":"promise","task":"","kept_by":"","acts":"person","confidence":"high",)"
    R"("worth":true,"sentence":"Send the pricing sheet to Dana."})";

std::string Envelope(std::string_view verdict) {
  return R"({"type":"result","subtype":"success","is_error":false,"result":"","session_id":"judge-1",)"
         R"("structured_output":)" +
         std::string(verdict) + "}";
}

scratchJudgeAsk Ask(const std::string& repo, const std::string& fp, Time at) {
  scratchJudgeAsk a;
  a.RepoID = repo;
  a.Fingerprint = fp;
  a.Input = "The owner said: send the pricing sheet (" + fp + ")";
  // The hash depends only on repository and fingerprint, so asking twice with the same pair gives
  // the same reservation key. The separator keeps pairs such as "ab" + "c" and "a" + "bc" apart.
  a.SHA = scratchSHA(repo + "\x1f" + fp);
  a.At = at;
  a.Candidate.Words = "send the pricing sheet";
  // Puts the ask in the picked group unless a test overrides it.
  a.Candidate.From = "picked";
  return a;
}

class JudgeTick : public scratchtest::EngineFixture {
 protected:
  // Stored days are local dates, so the zone is pinned to make them predictable. tz_ is
  // initialised before the constructor body runs, and tzset then makes the C library take up the
  // new value.
  JudgeTick() : tz_("TZ", "Europe/Berlin") { tzset(); }

  void SetUp() override {
    EngineFixture::SetUp();
    Built();
  }

  ScratchpadState& St() { return scratchpadStateOf(*e_); }

  // The asks the last pass left, all repositories.
  void SetAsks(const std::vector<scratchJudgeAsk>& asks) {
    std::lock_guard lock(St().mu);
    // Each call replaces the whole set, so SetAsks({}) stands for a pass that left nothing. The
    // settled map is not touched.
    St().scratchpadLast.asks.clear();
    for (const scratchJudgeAsk& a : asks) St().scratchpadLast.asks[a.RepoID].push_back(a);
  }

  // A session that ran exe as runtime ("claude_code" or "codex").
  void Ran(const std::string& id, const std::string& runtime, const std::string& exe) {
    registry::Session s;
    s.ID = id;
    s.NativeID = "native-" + id;
    s.Runtime = runtime;
    s.BoundBy = "adhoc";
    s.Cwd = dir_;
    s.StartedAt = kNow - kHour;
    s.LastEventAt = kNow - kMinute;
    s.RuntimeExe = exe;
    // The session is how the tick learns of an executable: these tests leave the default choice in
    // place, and it resolves the runtime from what the registry has recorded.
    Status st = Reg().Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // A runtime with an executable that is never started: the test's runner
  // answers in its place.
  void Runner(relatedwork::Runner run) {
    St().scratchpadJudgeChoice = [](engine::Engine&, Time) {
      return kesh::runtimes::Choice{.Name = "claude", .Exe = "/nonexistent/claude"};
    };
    St().scratchpadJudgeRun = std::move(run);
  }
  // A runner answering the verdict and recording each call's prompt.
  void Answering() {
    Runner([this](const Context&, const kesh::runtimes::Choice&, const std::string&,
                  const std::string& prompt) -> Result<std::string> {
      // The runner is called from the tick's check threads, up to three at once, so the shared
      // vector needs the lock.
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      return std::string(kVerdict);
    });
  }
  size_t Prompts() {
    std::lock_guard lock(mu_);
    return prompts_.size();
  }

  std::map<std::string, ScratchpadJudgement> Rows() {
    Result<std::vector<ScratchpadJudgement>> got = ScratchpadTables(Reg()).ScratchpadJudgements();
    EXPECT_TRUE(got) << got.error().text();
    std::map<std::string, ScratchpadJudgement> out;
    if (got) {
      // Keyed by fingerprint, so rows that share one would collapse into a single entry; tests
      // that count rows give each ask its own.
      for (ScratchpadJudgement& j : *got) out[j.Fingerprint] = std::move(j);
    }
    return out;
  }

  // n answered rows outside first looks, at at.
  void DailyRows(int n, Time at) {
    for (int i = 0; i < n; ++i) {
      ScratchpadJudgement j{.InputSHA = scratchSHA("daily " + std::to_string(i)),
                                      .RepoKey = kOther,
                                      .Fingerprint = "daily-" + std::to_string(i),
                                      .Day = scratchDay(at, TimeZone::Local()),
                                      .At = at};
      // Goes through the same reservation call as the tick, with a cap of 1000 so that seeding is
      // not stopped at the daily limit. The empty bound makes the rows count against the daily
      // budget.
      Result<JudgeTake> t = ScratchpadTables(Reg()).BeginScratchpadJudgementWithin(j, 1000, {});
      ASSERT_TRUE(t) << t.error().text();
      ASSERT_EQ(*t, JudgeTake::JudgeTaken);
    }
  }

  void Grant(const std::string& repo, Time at) { grantScratchAllowance(*e_, repo, at, false); }
  scratchAllowance Stored(const std::string& repo) {
    Result<std::optional<std::string>> got = ScratchpadTables(Reg()).ScratchpadSettingFor(repo, kScratchAllowanceSetting);
    EXPECT_TRUE(got) << got.error().text();
    // A failed read and a missing setting both parse as empty text; the EXPECT above is what tells
    // a failure apart.
    return parseScratchAllowance(got && *got ? **got : "");
  }

  // How many reservations the registry was asked for from now on.
  std::atomic<int>& CountReservations() {
    Reg().SetStatementTrace([this](std::string_view sql) {
      // Counts attempts, including those that end capped or known, by matching the text of a query
      // that reserving runs. If that query is reworded, the match here has to follow, or the count
      // stays at 0.
      if (sql.find("SELECT day, failed FROM scratchpad_judgements") != sql.npos) reservations_.fetch_add(1);
    });
    return reservations_;
  }

  kesh::testing::ScopedEnv tz_;
  kesh::testing::TempDir tools_;
  std::mutex mu_;
  std::vector<std::string> prompts_;  // guarded by mu_
  std::atomic<int> reservations_{0};
};

TEST(ScratchAskGroup, DecidedInItsOrder) {
  struct Case {
    bool recheck, rejudge;
    std::string from, typed;
    int want;
  };
  // The first row sets every field to show that Recheck beats all the rest, and the second that
  // Rejudge beats typed. The blank Typed of " \t" must not count as words, and an empty From falls
  // back to picked.
  const std::vector<Case> cases = {
      {true, true, "typed", "words", scratchAskRecheck}, {false, true, "typed", "", scratchAskAgain},
      {false, false, "typed", "", scratchAskTyped},     {false, false, "picked", "my words", scratchAskTyped},
      {false, false, "picked", " \t", scratchAskPicked}, {false, false, "pr_item", "", scratchAskPR},
      {false, false, "", "", scratchAskPicked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "/" + c.typed);
    scratchJudgeAsk a;
    a.Recheck = c.recheck;
    a.Rejudge = c.rejudge;
    a.Candidate.From = c.from;
    a.Candidate.Typed = c.typed;
    EXPECT_EQ(scratchAskGroup(a), c.want);
  }
}

TEST(ScratchJudgeReason, TimeoutOrTheTrimmedTextCutTo200CodePoints) {
  const std::string long_ascii(300, 'x');
  std::string long_runes;
  for (int i = 0; i < 300; ++i) long_runes += "é";
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // "é" takes two bytes in UTF-8, so the 200 code points kept are 400 bytes, hence substr(0, 400).
  // The "late" case wraps the error to show that it is recognised through the wrapping.
  const std::vector<Case> cases = {
      {"late", Wrap(relatedwork::MakeLateError(2 * kMinute), "unjudged"), "timeout"},
      {"trimmed", Error(Code::kInternal, "  \tthe runtime failed\n"), "the runtime failed"},
      {"ascii", Error(Code::kInternal, long_ascii), std::string(200, 'x')},
      {"runes", Error(Code::kInternal, long_runes), long_runes.substr(0, 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scratchJudgeReason(c.err), c.want);
  }
}

TEST_F(JudgeTick, TurnOrderAlternatesTheEndsOfEachGroupByTheParityOfTheDaysRows) {
  // Said at 09:00, 10:00, 11:00 and 12:00.
  std::vector<scratchJudgeAsk> asks;
  for (int h = 9; h <= 12; ++h) asks.push_back(Ask(kRepo, "answer:" + std::to_string(h), FromCivil(2024, 3, 6, h)));
  SetAsks(asks);
  auto hours = [](const std::vector<scratchJudgeAsk>& got) {
    std::vector<std::string> out;
    // Drops the seven characters of "answer:", leaving the hour.
    for (const scratchJudgeAsk& a : got) out.push_back(a.Fingerprint.substr(7));
    return out;
  };
  // No rows are stored yet, and 0 is even, so the turn is newest first. The ages of the asks play
  // no part in this.
  ASSERT_FALSE(scratchJudgeTurn(*e_, kNow));
  EXPECT_EQ(hours(judgeAsksTurn(St(), scratchJudgeTurn(*e_, kNow))),
            (std::vector<std::string>{"12", "9", "11", "10"}));
  // One row an hour old makes the count odd, and each pair turns round: 12, 9 becomes 9, 12.
  DailyRows(1, kNow - kHour);
  ASSERT_TRUE(scratchJudgeTurn(*e_, kNow));
  EXPECT_EQ(hours(judgeAsksTurn(St(), scratchJudgeTurn(*e_, kNow))),
            (std::vector<std::string>{"9", "12", "10", "11"}));
  // A row that leaves the 24-hour window flips it back.
  EXPECT_FALSE(scratchJudgeTurn(*e_, kNow + kDay));
  // An odd run's middle ask comes once, at the end.
  EXPECT_EQ(scratchAlternate({asks[0], asks[1], asks[2]}, false).back().Fingerprint, asks[1].Fingerprint);
}

TEST_F(JudgeTick, GroupsGoRecheckTypedPickedPullRequestThenAgain) {
  // All asks share one time and each group holds a single ask, so neither age nor the alternation
  // can affect the result; only the group number does.
  const Time at = kNow - kHour;
  scratchJudgeAsk again = Ask(kRepo, "again", at);
  again.Rejudge = true;
  scratchJudgeAsk pr = Ask(kRepo, "pr", at);
  pr.Candidate.From = "pr_item";
  scratchJudgeAsk picked = Ask(kRepo, "picked", at);
  scratchJudgeAsk typed = Ask(kOther, "typed", at);
  typed.Candidate.From = "typed";
  scratchJudgeAsk recheck = Ask(kOther, "recheck", at);
  recheck.Recheck = true;
  // Carries both flags, so it would land last if Rejudge were looked at first.
  recheck.Rejudge = true;
  SetAsks({again, pr, picked, typed, recheck});
  std::vector<std::string> got;
  for (const scratchJudgeAsk& a : judgeAsksTurn(St(), false)) got.push_back(a.Fingerprint);
  EXPECT_EQ(got, (std::vector<std::string>{"recheck", "typed", "picked", "pr", "again"}));
}

TEST_F(JudgeTick, TheStandInClaudeAnswersAndTheFinishedRowHoldsItsVerdict) {
  kesh::runtimes::testing::FakeRuntime claude(tools_.Sub("bin"), "claude");
  claude.Set("stdout", Envelope(kVerdict));
  Ran("ses_claude", "claude_code", claude.path());
  const scratchJudgeAsk ask = Ask(kRepo, "answer:1", kNow - kHour);
  SetAsks({ask});

  EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow));
  EXPECT_EQ(judgeAbsent(*e_), "");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const ScratchpadJudgement& r = rows.at("answer:1");
  EXPECT_EQ(r.InputSHA, ask.SHA);
  EXPECT_EQ(r.RepoKey, kRepo);
  EXPECT_EQ(r.Day, "2024-03-07");
  EXPECT_EQ(r.At, kNow);
  EXPECT_FALSE(r.Failed) << r.Reason;
  // No first look was granted here, so the reservation came from the daily budget.
  EXPECT_FALSE(r.FirstBuild);
  EXPECT_EQ(r.Kind, "promise");
  EXPECT_EQ(r.Confidence, "high");
  EXPECT_EQ(r.Acts, "person");
  EXPECT_EQ(r.Sentence, "Send the pricing sheet to Dana.");
  EXPECT_FALSE(r.NotWorth);
  EXPECT_EQ(r.Model, "haiku");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.Instructions, relatedwork::scratchpadInstructionsVersion());

  // One isolated run with no tool, given the ask's input.
  const std::vector<kesh::runtimes::testing::FakeCall> calls = claude.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& argv = calls[0].argv;
  bool no_tools = false;
  // Looks for "--tools" directly followed by an empty argument. The bound i + 1 < argv.size()
  // keeps the look-ahead inside the vector and also copes with an empty one.
  for (size_t i = 0; i + 1 < argv.size(); ++i) no_tools = no_tools || (argv[i] == "--tools" && argv[i + 1].empty());
  EXPECT_TRUE(no_tools);
  EXPECT_NE(calls[0].stdin_data.find(ask.Input), std::string::npos) << calls[0].stdin_data;

  // Answered: never asked again.
  EXPECT_FALSE(JudgeScratchpad(*e_, Context::Background(), kNow + 2 * kDay));
  // The ask is still in the shared state two days later, so it is the stored verdict that stops a
  // second call. A failed row would have let it run again on the next local day, as
  // RepeatsAndFailures shows.
  EXPECT_EQ(claude.Calls().size(), 1u);
}

TEST_F(JudgeTick, WithOnlyCodexNothingIsReservedAndThePagesSayWhy) {
  kesh::runtimes::testing::FakeRuntime codex(tools_.Sub("bin"), "codex");
  Ran("ses_codex", "codex", codex.path());
  SetAsks({Ask(kRepo, "answer:1", kNow - kHour)});
  EXPECT_FALSE(JudgeScratchpad(*e_, Context::Background(), kNow));
  // The tick gives up before the reservation loop, so the ask stays free for when the runtime
  // turns up.
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(codex.Calls().empty());
  EXPECT_EQ(judgeAbsent(*e_),
            "no Claude Code was found on this machine, and this check runs only in Claude Code.");
  // The gathering puts it on the page, whose note says it.
  const scratchpadInputs in = gatherScratchpadWith(*e_, Context::Background(), Repo(), "", kNow,
                                                   readScratchpadShared(*e_, kNow));
  EXPECT_EQ(in.JudgeAbsent, judgeAbsent(*e_));
}

TEST_F(JudgeTick, ATickWithoutAsksResolvesNothingYetClosesSpentAndSettledFirstLooks) {
  std::atomic<int> resolved{0};
  St().scratchpadJudgeChoice = [&resolved](engine::Engine&, Time) {
    resolved.fetch_add(1);
    return kesh::runtimes::Choice{.Name = "claude"};
  };
  {
    std::lock_guard lock(St().judge.mu);
    // A marker value: a tick without asks returns before it looks for a runtime, so it must
    // neither clear nor replace this text.
    St().judge.absent = "as it was";
  }
  const std::string settled = "remote:github.com/acme/settled";
  const std::string open = "remote:github.com/acme/open";
  // Three grants, one for each outcome: 25 hours old and so past its time, one hour old but
  // settled, and one hour old and not settled. Only the last may stay open.
  Grant(kRepo, kNow - 25 * kHour);
  Grant(settled, kNow - kHour);
  Grant(open, kNow - kHour);
  {
    std::lock_guard lock(St().mu);
    // The pass names it in another spelling; its key is what counts.
    St().scratchpadLast.settled["Remote:github.com/acme/SETTLED"] = true;
    St().scratchpadLast.settled[open] = false;
  }
  EXPECT_FALSE(JudgeScratchpad(*e_, Context::Background(), kNow));
  EXPECT_EQ(resolved.load(), 0);
  EXPECT_EQ(judgeAbsent(*e_), "as it was");
  EXPECT_EQ(Stored(kRepo).Closed, kNow);
  // Closing keeps the grant time, so the setting still shows when the first look began.
  EXPECT_EQ(Stored(kRepo).Granted, kNow - 25 * kHour);
  EXPECT_EQ(Stored(settled).Closed, kNow);
  EXPECT_TRUE(IsZero(Stored(open).Closed));
}

TEST_F(JudgeTick, ASpentDailyBudgetEndsTheDailyAsksWhileAFirstLookStillRuns) {
  Answering();
  // Forty rows on the same local day use up the daily budget. Forty is also even, so the asks go
  // newest end first: daily-a, first, daily-b.
  DailyRows(40, kNow - kHour);
  Grant(kRepo, kNow - kHour);
  SetAsks({Ask(kOther, "daily-a", kNow - 2 * kHour), Ask(kOther, "daily-b", kNow - 3 * kHour),
           Ask(kRepo, "first", kNow - 4 * kHour)});
  std::atomic<int>& tried = CountReservations();
  EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow));
  // The capped daily ask, then the first look; the second daily ask is not
  // tried.
  EXPECT_EQ(tried.load(), 2);
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 41u);
  ASSERT_TRUE(rows.contains("first"));
  EXPECT_TRUE(rows.at("first").FirstBuild);
  EXPECT_FALSE(rows.contains("daily-a"));
  EXPECT_FALSE(rows.contains("daily-b"));
  EXPECT_EQ(Prompts(), 1u);
}

TEST_F(JudgeTick, TheLastFirstLookThenTheDailyRoadThenTheAllowanceCloses) {
  Answering();
  const Time granted = kNow - 2 * kHour;
  Grant(kRepo, granted);
  for (int i = 0; i < 149; ++i) {
    ScratchpadJudgement j{.InputSHA = scratchSHA("old " + std::to_string(i)),
                                    .RepoKey = kRepo,
                                    .Fingerprint = "old-" + std::to_string(i),
                                    .Day = "2024-03-07",
                                    .At = granted + kMinute};
    // Seeded under a bound that starts at the grant, so the rows count as first looks rather than
    // as daily ones. With 149 of them, the repository has one place left. The cap of 1000 only
    // keeps the seeding itself from being refused.
    Result<JudgeTake> t = ScratchpadTables(Reg()).BeginScratchpadJudgementWithin(j, 40, {.Since = granted, .Cap = 1000});
    ASSERT_TRUE(t) << t.error().text();
  }
  // Newest first in one group: a, b, c, d with no rows of the day… but 149
  // rows make the turn oldest first, so the order is d, a, c, b.
  SetAsks({Ask(kRepo, "a", kNow - kMinute), Ask(kRepo, "b", kNow - 2 * kMinute), Ask(kRepo, "c", kNow - 3 * kMinute),
           Ask(kRepo, "d", kNow - 4 * kMinute)});
  // 149 is odd, so d, the oldest, comes first and takes the last place. Then a is capped, c goes
  // to the daily budget and b finds that budget's one place in this tick already used.
  ASSERT_TRUE(scratchJudgeTurn(*e_, kNow));
  EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow));
  const auto rows = Rows();
  ASSERT_TRUE(rows.contains("d"));
  EXPECT_TRUE(rows.at("d").FirstBuild);
  EXPECT_FALSE(rows.contains("a"));  // capped as a first look
  ASSERT_TRUE(rows.contains("c"));   // the daily road
  // Reserved although the day already holds 150 rows, well over the daily cap of 40: first-look
  // rows do not count towards it.
  EXPECT_FALSE(rows.at("c").FirstBuild);
  EXPECT_FALSE(rows.contains("b"));  // one daily ask a tick
  EXPECT_EQ(Prompts(), 2u);
  // Allowances are settled before the tick reserves, so the row that fills the first look is
  // noticed only by the next tick.
  EXPECT_TRUE(IsZero(Stored(kRepo).Closed));

  SetAsks({});
  // Returns false because no check ran, yet the allowance is closed on the way, even with no asks
  // left.
  EXPECT_FALSE(JudgeScratchpad(*e_, Context::Background(), kNow + kMinute));
  EXPECT_EQ(Stored(kRepo).Closed, kNow + kMinute);
}

TEST_F(JudgeTick, SixFirstLooksRunThreeAtOnceInTurnOrderAndTheRestLater) {
  // Each call waits until three have come in, so the tick finishes only if
  // its three checks run at once.
  std::condition_variable cv;
  int in = 0;
  int most = 0;
  Runner([&](const Context&, const kesh::runtimes::Choice&, const std::string&,
             const std::string&) -> Result<std::string> {
    std::unique_lock lock(mu_);
    ++in;
    // The wait below tests this peak and not in, which drops as soon as the first call leaves; a
    // slower waiter could then miss the moment and sit out the 30 seconds. Both are guarded by
    // mu_, which the wait gives up while it sleeps.
    most = std::max(most, in);
    cv.notify_all();
    // Only a guard against a hang: the assertion below says what was wanted.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return most >= 3; });
    --in;
    return std::string(kVerdict);
  });
  Grant(kRepo, kNow - kHour);
  std::vector<scratchJudgeAsk> asks;
  // line-1 is the newest. With no rows stored the turn is newest end first, which gives 1, 6, 2,
  // 5, 3, 4.
  for (int i = 1; i <= 6; ++i) asks.push_back(Ask(kRepo, "line-" + std::to_string(i), kNow - i * kMinute));
  SetAsks(asks);
  std::vector<std::string> turn;
  for (const scratchJudgeAsk& a : judgeAsksTurn(St(), scratchJudgeTurn(*e_, kNow))) turn.push_back(a.Fingerprint);
  ASSERT_EQ(turn, (std::vector<std::string>{"line-1", "line-6", "line-2", "line-5", "line-3", "line-4"}));

  EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(most, 3);
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(turn[i]);
    ASSERT_TRUE(rows.contains(turn[i]));
    EXPECT_TRUE(rows.at(turn[i]).FirstBuild);
    EXPECT_FALSE(rows.at(turn[i]).Failed) << rows.at(turn[i]).Reason;
  }

  // The first tick added three rows, so this one runs oldest first. The first three asks are
  // already known and cost nothing, which leaves room for the other three.
  EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow + kMinute));
  rows = Rows();
  EXPECT_EQ(rows.size(), 6u);
  // The later time shows that these rows were reserved by the second tick.
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(rows[turn[i]].At, kNow + kMinute) << turn[i];
}

TEST_F(JudgeTick, RepeatsAndFailures) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(const Context&)> answer;
    bool stored;
    std::string reason;  // a prefix of the stored reason
  };
  // Declared outside the table because its lambda and the loop both use it. Once cancelled it
  // stays so for the rest of the test.
  ContextAndCancel cancelled = WithCancel(Context::Background());
  const std::vector<Case> cases = {
      {"not started",
       [](const Context&) -> Result<std::string> {
         return Fail(WrapAll(Code::kUnavailable, "refused", {Error(supervise::kErrNotStarted)}));
       },
       false, ""},
      {"shut down",
       [](const Context&) -> Result<std::string> { return Fail(Error(supervise::kErrShutdown)); }, false, ""},
      {"late", [](const Context&) -> Result<std::string> { return Fail(relatedwork::MakeLateError(kMinute)); },
       true, "timeout"},
      {"long", [](const Context&) -> Result<std::string> { return Fail(Code::kInternal, std::string(300, 'y')); },
       true, "unjudged: yyy"},
      {"unreadable", [](const Context&) -> Result<std::string> { return std::string("I think it was kept."); },
       true, "unjudged: the model's answer was not one JSON object"},
      {"cancelled",
       [&cancelled](const Context& ctx) -> Result<std::string> {
         // On the second call the tick passes a background context, which nothing cancels, so
         // waiting on it would hang. The check for an earlier cancellation answers at once
         // instead.
         if (cancelled.ctx.IsDone()) return Fail(Code::kInternal, "killed");
         cancelled.cancel();
         // Waits on the context handed to the runner, not on the one cancelled above, so the test
         // also proves that the cancellation gets through to the call.
         ctx.Done().Wait();
         return Fail(Code::kInternal, "killed");
       },
       true, "unjudged: the call was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one registry, and rows left by an earlier case would count towards the
    // parity and the daily budget.
    RegistrySQL("DELETE FROM scratchpad_judgements");
    std::atomic<int> calls{0};
    Runner([&](const Context& ctx, const kesh::runtimes::Choice&, const std::string&,
               const std::string&) -> Result<std::string> {
      calls.fetch_add(1);
      return c.answer(ctx);
    });
    const scratchJudgeAsk ask = Ask(kRepo, "answer:" + c.name, kNow - kHour);
    // The same ask twice gives the same hash: the first reserves the row and the second finds it
    // known.
    SetAsks({ask, ask});
    const Context& ctx = c.name == "cancelled" ? cancelled.ctx : Context::Background();
    // True even where the row is released, because the tick reports that a check was attempted and
    // not how it ended.
    EXPECT_TRUE(JudgeScratchpad(*e_, ctx, kNow));
    EXPECT_EQ(calls.load(), 1);  // one hash reserves once
    auto rows = Rows();
    if (!c.stored) {
      EXPECT_TRUE(rows.empty());
      // Asked again by a later tick.
      EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow + kMinute));
      // The released row left nothing behind, so one minute later the same hash can be reserved
      // again.
      EXPECT_EQ(calls.load(), 2);
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    const ScratchpadJudgement& r = rows.begin()->second;
    EXPECT_TRUE(r.Failed);
    EXPECT_TRUE(r.Reason.starts_with(c.reason)) << r.Reason;
    EXPECT_LE(RuneCount(r.Reason), 200u);
    if (c.name == "long") {
      // The prefix "unjudged: " takes 10 code points, so 190 of the 300 y's are kept.
      EXPECT_EQ(RuneCount(r.Reason), 200u);
    }
    EXPECT_EQ(r.Sentence, "");
    EXPECT_EQ(r.Instructions, relatedwork::scratchpadInstructionsVersion());
    // Not again on this local day (23:59 in Berlin), again on the next.
    const Time last = FromCivil(2024, 3, 7, 22, 59);
    EXPECT_FALSE(JudgeScratchpad(*e_, Context::Background(), last));
    EXPECT_EQ(calls.load(), 1);
    // One minute later it is midnight in Berlin and the local day becomes 2024-03-08, while in UTC
    // it is still the 7th. The failed row can then be reserved again.
    EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), last + kMinute));
    EXPECT_EQ(calls.load(), 2);
  }
}

TEST_F(JudgeTick, ARegistryThatCannotBeReadStopsTheTickNotTheDaemon) {
  Answering();
  SetAsks({Ask(kRepo, "answer:1", kNow - kHour)});
  RegistrySQL("DROP TABLE scratchpad_judgements");
  // Every read of the table fails in turn: the parity falls back to false, the allowances come
  // back as none, and the first reservation error ends the loop with nothing taken.
  EXPECT_FALSE(JudgeScratchpad(*e_, Context::Background(), kNow));
  EXPECT_EQ(Prompts(), 0u);
}

TEST_F(JudgeTick, ThreeChecksRunWhileAPassRewritesTheAsks) {
  Answering();
  Grant(kRepo, kNow - kHour);
  std::vector<scratchJudgeAsk> asks;
  for (int i = 1; i <= 3; ++i) asks.push_back(Ask(kRepo, "line-" + std::to_string(i), kNow - i * kMinute));
  SetAsks(asks);
  std::atomic<bool> done{false};
  // Plays the part of a pass on another thread. It takes the same mutex the tick uses to copy asks
  // and settled, and gives it up on each round so that the tick can get in.
  std::thread pass([&] {
    for (int i = 0; !done.load(); ++i) {
      std::lock_guard lock(St().mu);
      St().scratchpadLast.asks[kOther] = {Ask(kOther, "other-" + std::to_string(i), kNow)};
      St().scratchpadLast.settled[kOther] = i % 2 == 0;
    }
  });
  // An EXPECT and not an ASSERT: returning early here would destroy a thread that is still
  // joinable, which ends the program.
  EXPECT_TRUE(JudgeScratchpad(*e_, Context::Background(), kNow));
  done.store(true);
  pass.join();
  // Holds whether or not the tick saw the other repository's ask. If it did, that ask takes the
  // one daily place and two first looks fill the rest, which again makes three.
  EXPECT_EQ(Prompts(), 3u);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::judge_tick_cases
