/*
 * Drives DoStep against a store in a temporary folder and reads the record back through a separate
 * reader, so both the answer and what was kept are checked. The fixture supplies the environment
 * and a clock moved by hand. The refusal table expects the store to stay as it was, while the
 * record table is one continuous history in which a row starts from what the row before left.
 * CodexForKey and ServingPlanKnown are called directly, without the fixture.
 */
#include "selfreport/step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"
#include "base/context.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace kesh::selfreport {
namespace {

// Shown times are worked from this instant: +20m stated one minute later, at 08:54:20, gives
// 09:14:20 and is shown as 09:14.
const Time kT0 = FromUnix(1'760'000'000);  // 2025-10-09T08:53:20Z
constexpr Duration kMinute = std::chrono::minutes(1);
// Follows a step stated for the caller's own session without an ETA; a step for a run gets other
// words. It starts with a line break, so it is appended straight to the step line.
const std::string kNoETA =
    "\n  no ETA given — say by when: eta HH:MM (or +20m), so your owner knows when to check "
    "back.";

// gtest builds a new fixture for each test, so no records carry over. The step clock is shared by
// the process, so SetUp and TearDown must stay a pair.
class StepStore : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = kT0;
    // Reads now_ through this, so moving now_ moves the time DoStep sees.
    StepClockForTests().now = [this] { return now_; };
    StepClockForTests().zone = [] { return TimeZone::UTC(); };
    env_.state_dir = dir_.path();
    // Answers unset for each variable, so the shell that runs the tests cannot supply a session.
    env_.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  }
  // The now hook holds a pointer to this fixture and must be dropped before the fixture is
  // destroyed.
  void TearDown() override { StepClockForTests() = {}; }
  Result<StepResult> Do(StepRequest q) { return DoStep(env_, std::move(q), nullptr); }
  // Opens a new reader on each call, so it sees what reached the store. Null means no record under
  // the key, or no step table at all. The shared pointer keeps the record usable after the reader
  // is closed.
  std::shared_ptr<const outputs::StepRecord> Record(const std::string& key) {
    auto r = outputs::Store::NewReader(dir_.path());
    auto snap = r->Snapshot();
    std::shared_ptr<const outputs::StepRecord> out;
    if (snap->Steps) {
      if (auto it = snap->Steps->find(key); it != snap->Steps->end()) out = it->second;
    }
    (void)r->Close();
    return out;
  }
  size_t Records() {
    auto r = outputs::Store::NewReader(dir_.path());
    auto snap = r->Snapshot();
    const size_t n = snap->Steps ? snap->Steps->size() : 0;
    (void)r->Close();
    return n;
  }
  testing::TempDir dir_;
  StepEnv env_;
  Time now_;
};

// Fills only an empty session, so a row can still name another, as ses_other does. A test about a
// missing session must call Do without it.
StepRequest Named(StepRequest q) {
  if (q.Session.empty()) q.Session = "ses_test1";
  return q;
}

TEST_F(StepStore, EveryRefusalIsExactAndWritesNothing) {
  // A step is stated under another key first, so the store exists and a
  // refusal shows as "nothing changed" rather than "no file".
  ASSERT_TRUE(Do(Named({.Session = "ses_other", .Text = "elsewhere"})));
  const std::string part25(25, 'a');
  struct Case {
    const char* name;
    StepRequest q;
    std::string want;  // exact; a prefix when it ends with "…"
  };
  // The first row joins a plan to 25:00, an ETA that is refused even with plain words; expecting
  // the sentence about the combination pins that this rule runs before the ETA is read. Reordering
  // the checks in DoStep can change which sentence a row with two mistakes gets.
  const std::vector<Case> cases = {
      {"R1 before the ETA is read", {.Plan = "a one", .ETA = "25:00"},
       "an ETA goes with a step's words or part, or alone to revise the ETA of the step already "
       "stated — not with a plan, a tick or --clear; nothing was recorded"},
      {"R1 with a clear", {.ETA = "+20m", .Clear = true}, "an ETA goes with a step's words…"},
      {"R2", {.Text = "w", .State = "busy"},
       "--state takes done, stopped or idle, not \"busy\" — e.g. kesh step --state stopped "
       "\"<why it stopped>\"; nothing was recorded"},
      {"R3", {.Text = "w", .State = "idle", .Milestone = "M1"},
       "--milestone goes with --state done: kesh step --state done --milestone <name> "
       "\"<words>\"; nothing was recorded"},
      {"R4", {.State = "done", .Clear = true},
       "--state goes with a step's words, not with a plan, a tick or --clear: kesh step --state "
       "done \"<words>\"; nothing was recorded"},
      {"R5", {.State = "done", .Milestone = "M1"},
       "--state needs the line it is about: kesh step --state done \"<words>\"; nothing was "
       "recorded"},
      {"R5 a part carries no state", {.Part = "lexer", .State = "stopped"},
       "--state needs the line it is about…"},
      {"R6 leading zero", {.Text = "w", .Serving = "P-01"},
       "--serving takes a plan id such as P-12, or none, not \"P-01\"; nothing was recorded"},
      {"R7", {.For = "run-1", .Text = "w", .Serving = "P-3"},
       "--serving is your own session's, not a run's you launched: drop --for; nothing was "
       "recorded"},
      {"R8", {.Done = "tests", .Serving = "none"},
       "--serving goes with a step's words, not with a plan, a tick or --clear: kesh step "
       "--serving none \"<words>\"; nothing was recorded"},
      {"R9", {.Serving = "P-3"},
       "--serving needs the line it is said with: kesh step --serving P-3 \"<words>\"; nothing "
       "was recorded"},
      {"R11", {.Done = "tests", .Commit = "abc123"},
       "--commit ties a part for a run you launched; pass --for <run id>. To tick part tests "
       "with your own commit, put `Kesh-Part: tests` on its own line anywhere in the commit "
       "that finishes the part (`Kesh-Part: tests wip` = not done)"},
      {"R12", {.Commit = "abc123", .Text = "w"}, "--commit goes with --done <key>"},
      {"R13", {}, "step needs one line saying what you are doing now"},
      {"R14 a repeated key", {.Plan = "a one\na two"}, "plan not read: …"},
      {"R16", {.ETA = "+20m"},
       "an ETA needs a step to belong to, and none is stated — say what you are on with it: "
       "kesh step --eta HH:MM \"<what you are doing now>\"; nothing was recorded"},
      {"an unreadable ETA", {.Text = "w", .ETA = "25:00"}, "…"},
      {"an ETA past the horizon", {.Text = "w", .ETA = "+13h"}, "…"},
      {"a part key of 25 characters", {.Part = part25, .Text = "w"}, "…"},
      {"a tick key with a space", {.Done = "two words"}, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(Named(c.q));
    // The streamed text is evaluated only when the assertion fails, which is when r holds a value
    // to read.
    ASSERT_FALSE(r) << r->Said;
    const std::string& got = r.error().text();
    if (c.want.ends_with("…")) {
      // The mark takes several bytes, so its length comes from the string itself. A want of the
      // mark alone leaves an empty prefix that any text starts with; such a row checks only that
      // the request is refused and nothing is stored.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(Record("ses_test1"), nullptr);
    // The one record is that of ses_other; a refusal that wrote under an unexpected key would
    // raise the count.
    EXPECT_EQ(Records(), 1u);
  }
  // The table pins only how this message starts. Its end is checked here, and the reason in
  // between is left open.
  auto plan = Do(Named({.Plan = "a one\na two"}));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().text().ends_with(" — nothing was recorded")) << plan.error().text();
  // Besides its sentence, the error for an empty request must match ErrStepUsage, so callers can
  // recognise it without comparing text.
  auto usage = Do(Named({}));
  ASSERT_FALSE(usage);
  EXPECT_TRUE(Is(usage.error(), ErrStepUsage));
}

TEST_F(StepStore, NoSessionAndNoRunIsRefused) {
  // Skips Named so that the session stays empty, with no run given in For either.
  auto r = Do({.Text = "building"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Kesh could not work out which session this call came from, so the step would "
            "belong to nobody. Pass --session, or run it from inside a session Kesh watches.");
  EXPECT_EQ(Records(), 0u);
}

// The rows cannot be reordered or dropped singly, because each builds on the stored record and the
// moving clock. The first adds no time and each later one a minute, so the sixth row runs at t0 +
// 5 minutes and the fifteenth, which declares the plan, at t0 + 14.
TEST_F(StepStore, TheRecordChangesStepByStep) {
  using Rec = outputs::StepRecord;
  struct Case {
    const char* name;
    Duration after;  // since the previous row
    StepRequest q;
    std::string said;  // before "\n  recorded for …"
    // May be null, and then only the text and the record's existence are checked. An ASSERT inside
    // it returns from the lambda, not from the test, so the loop goes on.
    std::function<void(const Rec&)> check;
  };
  const Time t0 = kT0;
  // Repeating the words keeps the ETA, while new words or a new part start a step without one. A
  // revision keeps the first ETA: +20m at 08:54:20, then +30m at 08:56:20, reads 09:26 (first
  // 09:14). New words also drop state and milestone, but serving stays.
  const std::vector<Case> cases = {
      {"a first step", {}, {.Text = "build the parser"}, "step: build the parser" + kNoETA,
       [&](const Rec& r) {
         EXPECT_EQ(r.Since, t0);
         EXPECT_EQ(r.By, "stated");
         EXPECT_FALSE(r.ETA);
       }},
      {"the same words with an ETA keep since", kMinute,
       {.Text = "build the parser", .ETA = "+20m"}, "step: build the parser · ETA 09:14",
       [&](const Rec& r) {
         EXPECT_EQ(r.Since, t0);
         ASSERT_TRUE(r.ETA);
         EXPECT_EQ(r.ETA->First, r.ETA->At);
       }},
      {"the same words again keep the ETA", kMinute, {.Text = "build the parser"},
       "step: build the parser · ETA 09:14",
       [&](const Rec& r) {
         EXPECT_EQ(r.Since, t0);
         EXPECT_TRUE(r.ETA);
       }},
      {"an ETA alone revises it and keeps the first", kMinute, {.ETA = "+30m"},
       "ETA set for the step: build the parser · ETA 09:26 (first 09:14)", nullptr},
      {"an equal instant is unchanged", kMinute, {.ETA = "2025-10-09T09:26:20Z"},
       "ETA unchanged for the step: build the parser · ETA 09:26 (first 09:14)", nullptr},
      {"a part alone is a new step and keeps the words", kMinute, {.Part = "lexer"},
       "step: build the parser (part lexer in hand)" + kNoETA,
       [&](const Rec& r) {
         // Naming a part restarts Since even though the words are unchanged.
         EXPECT_EQ(r.Since, t0 + 5 * kMinute);
         EXPECT_EQ(r.Part, "lexer");
         EXPECT_FALSE(r.ETA);
       }},
      {"words without a part clear the part", kMinute, {.Text = "write tests"},
       "step: write tests" + kNoETA, [](const Rec& r) { EXPECT_EQ(r.Part, ""); }},
      {"none after no ETA", kMinute, {.ETA = "none"},
       "no ETA for the step, and none will be asked for: write tests",
       [](const Rec& r) {
         ASSERT_TRUE(r.ETA);
         // A declined ETA is stored as an ETA with a zero time. That differs from having none,
         // which makes the next answer ask for one.
         EXPECT_TRUE(IsZero(r.ETA->At));
       }},
      {"a withdrawn ETA is not asked for again", kMinute, {.Text = "write tests"},
       "step: write tests", nullptr},
      {"a state with a milestone", kMinute,
       {.Text = "write tests", .State = "done", .Milestone = "M1"},
       "step: write tests · state: done to milestone M1", nullptr},
      {"serving none is said with the state", kMinute, {.Text = "write tests", .Serving = "none"},
       "step: write tests · state: done to milestone M1 · serving no plan", nullptr},
      {"new words drop the state and keep the serving", kMinute, {.Text = "review"},
       "step: review · serving no plan" + kNoETA,
       [](const Rec& r) {
         EXPECT_EQ(r.State, "");
         EXPECT_EQ(r.Milestone, "");
         EXPECT_EQ(r.Serving, "none");
       }},
      {"an ETA withdrawn after a real one", kMinute, {.Text = "review", .ETA = "+1h"},
       "step: review · serving no plan · ETA 10:05", nullptr},
      {"", kMinute, {.ETA = "NONE"}, "ETA withdrawn for the step: review", nullptr},
      {"a plan declared", kMinute, {.Plan = "a one\nb two\nc three"}, "plan declared: 3 parts",
       [&](const Rec& r) {
         ASSERT_TRUE(r.Plan);
         EXPECT_EQ(r.Plan->At, t0 + 14 * kMinute);
         // Plan and step sit side by side in the record, so declaring a plan leaves the words
         // alone.
         EXPECT_EQ(r.Text, "review");
       }},
      {"the same plan", kMinute, {.Plan = "a one\nb two\nc three"}, "plan unchanged: 3 parts",
       nullptr},
      {"another plan", kMinute, {.Plan = "<kesh-plan>\na one\nb two\n</kesh-plan>"},
       "plan changed: 2 parts",
       [&](const Rec& r) {
         // At stays with the first declaration, and ChangedAt takes the time of the row that
         // altered the parts. The kesh-plan marker lines are not counted, hence 2 parts.
         EXPECT_EQ(r.Plan->At, t0 + 14 * kMinute);
         EXPECT_EQ(r.Plan->ChangedAt, t0 + 16 * kMinute);
       }},
      {"a tick", kMinute, {.Done = "tests", .Text = "green"}, "part tests ticked",
       [](const Rec& r) {
         ASSERT_EQ(r.Done.size(), 1u);
         // Words sent along with a tick are kept as its note.
         EXPECT_EQ(r.Done[0].Note, "green");
         EXPECT_EQ(r.Done[0].By, "stated");
       }},
      {"a clear keeps plan and ticks", kMinute, {.Clear = true}, "step cleared",
       [](const Rec& r) {
         // The record outlives this clear because it still holds a plan and a tick; with neither,
         // it is removed.
         EXPECT_EQ(r.Text, "");
         EXPECT_EQ(r.Serving, "");
         EXPECT_FALSE(r.ETA);
         EXPECT_TRUE(r.Plan);
         EXPECT_EQ(r.Done.size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += c.after;
    auto r = Do(Named(c.q));
    // A failed row ends the test, since the rows after it rely on the record it leaves.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Said, c.said + "\n  recorded for session ses_test1 (explicit)");
    auto rec = Record("ses_test1");
    ASSERT_NE(rec, nullptr);
    if (c.check) c.check(*rec);
  }
}

// Ticks p1 to p101 in turn. The list keeps the newest kMaxTicks in the order they were made, so p1
// falls out and p2 to p101, 100 entries, remain.
TEST_F(StepStore, TheHundredAndFirstTickDropsTheOldest) {
  for (int i = 1; i <= 101; ++i) {
    ASSERT_TRUE(Do(Named({.Done = "p" + std::to_string(i)})));
  }
  auto rec = Record("ses_test1");
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->Done.size(), kMaxTicks);
  EXPECT_EQ(rec->Done.front().Key, "p2");
  EXPECT_EQ(rec->Done.back().Key, "p101");
}

TEST_F(StepStore, AClearOfAStepAloneRemovesTheRecord) {
  ASSERT_TRUE(Do(Named({.Text = "building"})));
  // Shows there was a record to remove, so the null after the clear means something.
  ASSERT_NE(Record("ses_test1"), nullptr);
  ASSERT_TRUE(Do(Named({.Clear = true})));
  EXPECT_EQ(Record("ses_test1"), nullptr);
}

TEST_F(StepStore, ARunWrittenByItsLauncher) {
  struct Case {
    StepRequest q;
    std::string key, said;
  };
  // The first two rows spell the helper with and without codex-child: and must reach one key, made
  // of the launching session and the path. The third has no session at all: the run id in For is
  // its key, which is why Do is called without Named.
  const std::vector<Case> cases = {
      {{.Session = "ses_test1", .Plan = "a one", .For = "codex-child:/root/worker"},
       "codex-path:ses_test1:/root/worker",
       "plan declared: 1 parts\n  recorded for the Codex helper at /root/worker, written by its "
       "launcher\n  Kesh keeps this plan for the Codex helper at /root/worker, and shows it on "
       "that helper's run once Kesh reads the helper's own file."},
      {{.Session = "ses_test1", .Done = "a", .For = "/root/worker"},
       "codex-path:ses_test1:/root/worker",
       "part a ticked\n  recorded for the Codex helper at /root/worker, written by its "
       "launcher\n  Kesh keeps this for the Codex helper at /root/worker, and shows it on that "
       "helper's run once Kesh reads the helper's own file."},
      {{.For = "run-7", .Text = "waiting on review"}, "run-7",
       "step: waiting on review\n  no ETA given for run run-7 — say by when: kesh step --for "
       "run-7 --eta HH:MM (or the step tool's eta and for), so your owner knows when to check "
       "back.\n  recorded for run run-7, written by its launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = Do(c.q);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Said, c.said);
    auto rec = Record(c.key);
    ASSERT_NE(rec, nullptr);
  }
  // The tick in the second row joined the record of the first, so the plan is still there, marked
  // launcher rather than stated.
  EXPECT_EQ(Record("codex-path:ses_test1:/root/worker")->Plan->By, "launcher");
  // Writing for a helper leaves the launcher's own session without a record.
  EXPECT_EQ(Record("ses_test1"), nullptr);
}

// Of these forms, a path at or below /root becomes a codex-path key when there is a session to tie
// it to, losing outer spaces and the codex-child: prefix. The others come back as given: /rooted
// only shares the first letters, and 0199a is not a path.
TEST(CodexForKey, Forms) {
  EXPECT_EQ(CodexForKey(nullptr, "ses_1", "/root"), "codex-path:ses_1:/root");
  EXPECT_EQ(CodexForKey(nullptr, "ses_1", " codex-child:/root/a/b "), "codex-path:ses_1:/root/a/b");
  EXPECT_EQ(CodexForKey(nullptr, "ses_1", "/rooted"), "/rooted");
  EXPECT_EQ(CodexForKey(nullptr, "ses_1", "codex-child:0199a"), "codex-child:0199a");
  EXPECT_EQ(CodexForKey(nullptr, "", "/root/a"), "/root/a");
  EXPECT_EQ(CodexForKey(nullptr, "ses_1", "codex-launch:ses_1:r"), "codex-launch:ses_1:r");
}

// Refusal takes a store that opens and does not hold the plan. The steps run from no store to an
// empty one, then one with a plan, then a file that is no database.
TEST(ServingPlanKnown, OnlyAStoreThatRefusesThePlanRefusesTheStep) {
  testing::TempDir dir;
  const std::string state = dir.Sub("state");
  EXPECT_TRUE(ServingPlanKnown("P-9", state)) << "no store: accepted";
  EXPECT_FALSE(std::filesystem::exists(state)) << "and none is made";

  std::filesystem::create_directories(state);
  {
    // Opening makes an empty store. It is closed again so that the check below opens the file for
    // itself.
    auto made = work::SQLite::Open(state + "/work.db");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE((*made)->core().Close());
  }
  Status refused = ServingPlanKnown("P-9", state);
  ASSERT_FALSE(refused);
  ASSERT_NE(AsRefusal(refused.error()), nullptr);
  EXPECT_EQ(AsRefusal(refused.error())->sentence,
            "--serving P-9: there is no plan P-9. Nothing was recorded");
  {
    auto store = work::SQLite::Open(state + "/work.db");
    ASSERT_TRUE(store) << store.error().text();
    auto plan = (*store)->Capabilities().plans->CreatePlan(
        Context::Background(),
        work::CreatePlanReq{.Title = "Tidy", .Repository = "remote:github.com/acme/widgets",
                            .Session = "ses_000000000001", .Agent = "mirel"});
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_TRUE((*store)->core().Close());
    EXPECT_TRUE(ServingPlanKnown(plan->ID, state)) << plan->ID << " is held";
  }
  // Accepted although the store holds none of them, so a value that is not a well-formed plan id
  // does not count as a missing plan. DoStep refuses a leading zero such as P-01 by a rule of its
  // own.
  for (const char* other : {"none", "", "P-09", "T-9"}) {
    EXPECT_TRUE(ServingPlanKnown(other, state)) << other;
  }
  // Destroys the store the earlier checks use, so it has to come last.
  testing::WriteFile(state + "/work.db", "not a database");
  EXPECT_TRUE(ServingPlanKnown("P-9", state)) << "a store that does not open accepts";
}

}  // namespace
}  // namespace kesh::selfreport
