/*
 * Checks how a task's facts and an optional working run become a standing: its word, line, wait,
 * start time and the records carried along. A table of cases covers which fact wins when several
 * could speak, and single tests then cover the carried pull request, run, progress and basis, and
 * the text helpers. The fixture test takes a task through a real store by filing, claiming and
 * handing off in that order, then requires facts read from its detail to give the same standing as
 * facts built by hand. The last test feeds details made in memory through the same conversion.
 */
#include "work/core/standing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "work/core/detail.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace standing_tests {
namespace {

// Default attempts run from 10:00 to 11:00 and the table's runs start at 12:00, after the attempt
// has ended.
const Time kT0 = FromCivil(2026, 5, 2, 10, 0);

// Leaving out the last argument gives an attempt that ended after an hour; std::nullopt gives one
// still open.
Attempt attempt(int64_t n, std::string outcome, std::optional<Time> ended = kT0 + kHour) {
  Attempt a;
  a.TaskID = "T-1";
  a.N = n;
  a.Session = "ses_a";
  a.Agent = "builder";
  a.StartedAt = kT0;
  a.EndedAt = ended;
  a.Outcome = std::move(outcome);
  return a;
}

// The base of the paused cases. It has no note, so its own line is the plain checkpoint one, and
// any other line in a case must come from a fact that case added.
Attempt handedOff() {
  Attempt a = attempt(1, "handed_off");
  a.CheckpointPath = "/w/checkpoint.md";
  return a;
}

// Both known flags are set, so no test here covers a pull request whose draft state or checks are
// unknown.
StandingPR pr12(bool draft, std::string checks) {
  StandingPR p;
  p.name = "#12";
  p.draft = draft;
  p.checks = std::move(checks);
  p.draft_known = true;
  p.checks_known = true;
  return p;
}

wire::Said said(std::string line) {
  wire::Said s;
  s.line = std::move(line);
  s.when = "09:05";
  return s;
}

// The facts and run go in; word, line and waitsOn are what must come out. An empty waitsOn means
// the task waits on nothing.
struct Case {
  std::string name;
  StandingFacts facts;
  std::optional<WorkingRun> run;
  std::string word;
  std::string line;
  std::string waitsOn;
};

std::vector<Case> cases() {
  std::vector<Case> cs;
  // Ended at 13:00, two hours after the default attempt, with an agent who can pick the result up.
  WorkingRun ended;
  ended.ID = "run-1";
  ended.Agent = "builder";
  ended.Started = kT0 + 2 * kHour;
  ended.EndedAt = kT0 + 3 * kHour;
  // Has no end, so it counts as still running.
  WorkingRun going;
  going.ID = "run-2";
  going.Started = kT0 + 2 * kHour;
  going.PartsDone = 2;
  going.PartsTotal = 5;

  // Given both a said line and an ended run, to show that a completed task lets neither into its
  // line or wait.
  StandingFacts completed{.State = "completed", .Attempts = {attempt(1, "completed")}};
  completed.Said = said("all done");
  cs.push_back({"completed", completed, ended, "done", "", ""});
  cs.push_back({"declined", {.State = "declined"}, std::nullopt, "declined", "", ""});
  cs.push_back({"not started", {.State = "ready"}, std::nullopt, "not started", "", ""});
  // A holder elsewhere turns a ready task into one in hand, even with no attempt here.
  cs.push_back({"other mac", {.State = "ready", .TakenBy = "your other machine"}, std::nullopt, "in hand",
                "taken by your other machine", ""});
  StandingFacts paused{.State = "ready", .Attempts = {handedOff()}, .Agent = "builder"};
  StandingFacts failing = paused;
  failing.OpenPRs = {pr12(true, "failing")};
  cs.push_back({"draft pr failing", failing, std::nullopt, "paused", "waiting on #12 \u00b7 checks failed", "pr"});
  StandingFacts mergeable = paused;
  // The second pull request wins over the first: it is no draft and its checks pass, so the wait
  // moves from the pull request to the reader.
  mergeable.OpenPRs = {pr12(true, "failing"), pr12(false, "passing")};
  cs.push_back({"ready to merge", mergeable, std::nullopt, "paused", "waiting on you: merge #12", "you"});
  // The ended run takes the line, and the said words do not appear in it.
  StandingFacts runEnded = paused;
  runEnded.Said = said("built it");
  cs.push_back({"run ended", runEnded, ended, "paused", "build finished \u2014 waiting for builder to pick it up",
                "run"});
  // The same handed-off attempt reads as in hand, not paused, while a run is going.
  cs.push_back({"run going", paused, going, "in hand", "build running \u2014 2 of 5 parts done", "run"});
  StandingFacts noted = paused;
  // The note gives its first line that is not blank, trimmed, so the leading newline and "more"
  // drop out. The said words follow it with their time.
  noted.Attempts[0].Note = "\n  see the notes  \nmore";
  noted.Said = said("stuck on tests");
  cs.push_back({"note with said", noted, std::nullopt, "paused",
                "see the notes \u00b7 last said: stuck on tests \u00b7 09:05", "note"});
  cs.push_back({"bare handoff", paused, std::nullopt, "paused", "handed off with a checkpoint", ""});
  cs.push_back({"expired", {.State = "ready", .Attempts = {attempt(1, "expired")}}, std::nullopt, "ready again",
                "the last try expired", ""});
  // The answer is trimmed like a note, and the word is "ready again" because the last attempt
  // ended by asking.
  StandingFacts answered{.State = "ready", .Attempts = {attempt(1, "asked_human")}, .Answer = "\nuse the v2 api\n"};
  cs.push_back({"answered", answered, std::nullopt, "ready again", "you answered: use the v2 api", ""});
  StandingFacts active{.State = "active", .Attempts = {attempt(1, "", std::nullopt)}};
  cs.push_back({"active", active, std::nullopt, "in hand", "attempt 1", ""});
  // The run's own first line replaces "attempt 1", followed by the parts done. Unlike the paused
  // case with a run going, this one waits on nothing.
  WorkingRun talking = going;
  talking.Line = "writing tests\nsecond";
  cs.push_back({"active with run", active, talking, "in hand", "writing tests \u00b7 2 of 5 done", ""});
  cs.push_back({"active run ended", active, ended, "in hand", "waiting to resume", "run"});
  // Without an open attempt the going run is not used either: the word stays but line and wait are
  // empty.
  cs.push_back({"active no open attempt", {.State = "active", .Attempts = {attempt(1, "expired")}}, going, "in hand",
                "", ""});
  cs.push_back({"blocked one", {.State = "blocked", .OpenBlockers = {"T-4"}}, std::nullopt, "blocked",
                "blocked by T-4", ""});
  // Names the first blocker and counts the rest: three blockers give T-4 and 2 more.
  cs.push_back({"blocked three", {.State = "blocked", .OpenBlockers = {"T-4", "T-7", "T-9"}}, std::nullopt,
                "blocked", "blocked by T-4 and 2 more", ""});
  cs.push_back({"blocked none", {.State = "blocked"}, std::nullopt, "blocked", "", ""});
  // Only the question's first line is shown; the details after the newline stay out.
  StandingFacts asked{.State = "waiting_for_human",
                      .Question = StandingQuestion{"Which port?\nDetails", kT0 + kMinute}};
  cs.push_back({"waiting on you", asked, std::nullopt, "waiting on you", "Which port?", "you"});
  // A state the code does not know becomes the word itself, with no line.
  cs.push_back({"unknown state", {.State = "odd"}, std::nullopt, "odd", "", ""});
  // The expired attempt would give a line on a ready task, but a draft shows none.
  cs.push_back({"draft", {.State = "draft", .Attempts = {attempt(1, "expired")}}, std::nullopt, "draft", "", ""});
  return cs;
}

TEST(TaskStanding, WordLineAndWaitByFacts) {
  for (const auto& c : cases()) {
    // Names the failing case in the output, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    const Standing s = TaskStanding(c.run, c.facts);
    EXPECT_EQ(s.word, c.word);
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.waits_on, c.waitsOn);
  }
}

TEST(TaskStanding, EndedStatesCarryNothingElse) {
  StandingFacts f{.State = "completed", .Attempts = {attempt(1, "completed")}};
  f.Said = said("done it");
  WorkingRun run;
  run.ID = "run-1";
  const Standing s = TaskStanding(run, f);
  EXPECT_FALSE(s.since);
  EXPECT_FALSE(s.run);
  EXPECT_FALSE(s.said);
}

TEST(TaskStanding, PullRequestWaitedOnAndRunAreCarried) {
  // No run is given, so since must be the attempt's end, 11:00.
  StandingFacts f{.State = "ready", .Attempts = {handedOff()}, .OpenPRs = {pr12(true, "pending")}};
  Standing s = TaskStanding(std::nullopt, f);
  ASSERT_TRUE(s.pr);
  EXPECT_EQ(s.pr->name, "#12");
  EXPECT_EQ(s.line, "waiting on #12 \u00b7 checks running");
  EXPECT_EQ(s.since, kT0 + kHour);

  WorkingRun run;
  run.ID = "run-1";
  run.Agent = "builder";
  run.PartsDone = 1;
  run.PartsTotal = 3;
  // Ends at 15:00, later than the attempt, so since must move from 11:00 to 15:00 once the run is
  // what the task waits for.
  run.EndedAt = kT0 + 5 * kHour;
  // With the pull request gone, the line has to come from the run or the attempt.
  f.OpenPRs.clear();
  f.Agent = "  ";  // falls back to the attempt's agent
  s = TaskStanding(run, f);
  EXPECT_EQ(s.line, "build finished \u2014 waiting for builder to pick it up");
  ASSERT_TRUE(s.run);
  EXPECT_EQ(s.run->id, "run-1");
  EXPECT_EQ(s.run->parts_total, 3);
  EXPECT_EQ(s.run->ended_at, kT0 + 5 * kHour);
  EXPECT_EQ(s.since, kT0 + 5 * kHour);

  // No agent anywhere: the ended run is not the answer.
  f.Attempts[0].Agent = "";
  s = TaskStanding(run, f);
  EXPECT_EQ(s.line, "handed off with a checkpoint");
  EXPECT_FALSE(s.run);
}

TEST(TaskStanding, AZeroEndCountsAsOpen) {
  // The end is present but holds the zero time, so testing only for presence would take this
  // attempt as ended. Since is then its start.
  StandingFacts f{.State = "active", .Attempts = {attempt(1, "", Time{})}};
  const Standing s = TaskStanding(std::nullopt, f);
  EXPECT_EQ(s.word, "in hand");
  EXPECT_EQ(s.line, "attempt 1");
  EXPECT_EQ(s.since, kT0);
}

// The same said record goes through two states: an active task without a run keeps the words and
// drops the progress, a paused one keeps both.
TEST(TaskStanding, ProgressIsKeptOnlyWhereTheWordWantsIt) {
  wire::Said withProgress = said("halfway");
  withProgress.progress = SaidProgress{.from = "run", .share = 0.5, .parts_done = 1, .parts_total = 2, .at = kT0};

  StandingFacts held{.State = "active", .Attempts = {attempt(1, "", std::nullopt)}, .Said = withProgress};
  Standing s = TaskStanding(std::nullopt, held);
  ASSERT_TRUE(s.said);
  EXPECT_EQ(s.said->line, "halfway");
  EXPECT_FALSE(s.said->progress);

  StandingFacts paused{.State = "ready", .Attempts = {handedOff()}, .Said = withProgress};
  s = TaskStanding(std::nullopt, paused);
  EXPECT_EQ(s.word, "paused");
  ASSERT_TRUE(s.said);
  EXPECT_TRUE(s.said->progress);

  // Nothing left to show once the progress goes.
  held.Said->line = "  ";
  s = TaskStanding(std::nullopt, held);
  EXPECT_FALSE(s.said);
}

TEST(TaskStanding, BasisIsTheHighestAttempt) {
  // The attempts are out of order on purpose of the check: the basis goes by number, so taking the
  // last entry would wrongly give "2:expired".
  StandingFacts f{.State = "ready",
                  .Attempts = {attempt(3, "handed_off"), attempt(1, "expired"), attempt(2, "expired")}};
  EXPECT_EQ(TaskStanding(std::nullopt, f).basis, "3:handed_off");
  EXPECT_EQ(attemptBasis({}), "");
}

TEST(StandingHelpers, LinesAndWords) {
  EXPECT_EQ(firstLine("\n \t\n  first \nsecond"), "first");
  EXPECT_EQ(firstLine(" \n "), "");
  EXPECT_EQ(lastSaidLine(std::nullopt), "");
  wire::Said s = said("\n  hello  ");
  EXPECT_EQ(lastSaidLine(s), "last said: hello \u00b7 09:05");
  // Without a time the separator goes too, so no dangling dot is left.
  s.when.clear();
  EXPECT_EQ(lastSaidLine(s), "last said: hello");
  s.line = " ";
  EXPECT_EQ(lastSaidLine(s), "");
  EXPECT_EQ(checksWords("failing"), "checks failed");
  // An unknown checks word gives no text rather than being passed through, unlike an unknown task
  // state.
  EXPECT_EQ(checksWords("odd"), "");
}

const std::string kRepo = "remote:github.com/acme/app";

class DetailStandingTest : public testdata::StoreFixture {
 public:
  DetailStandingTest() : StoreFixture(kT0) {}
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    o.Logf = [](std::string_view) {};
  }
  // Drops the lease before reading, as the test does before claiming. A failed read is recorded
  // and an empty Detail returned, because a fatal gtest assertion cannot be used in a function
  // that returns a value.
  Detail Read(const std::string& id) {
    lease.reset();
    auto d = store->ReadDetail(Context::Background(), id);
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : Detail{};
  }
};

TEST_F(DetailStandingTest, ADetailGivesTheStandingOfHandBuiltFacts) {
  const std::string t = FileFor("key-1", kRepo, {});
  lease.reset();
  ClaimReq r;
  r.Task = t;
  r.Repository = kRepo;
  r.Session = "ses_a";
  r.Agent = "builder";
  r.Capacity = "available";
  // The handoff below comes from the same session, ses_a, so it depends on this claim and the test
  // stops if it fails.
  ASSERT_TRUE(store->Claim(Context::Background(), r));
  ASSERT_TRUE(store->Handoff(Context::Background(), HandoffReq{t, "ses_a", "/w/cp.md", "feature", "abc", "look at x"}));

  const Detail d = Read(t);
  const StandingFacts f = DetailStandingFacts({pr12(true, "failing")}, d);
  // Fatal, because the lines below index the first attempt.
  ASSERT_EQ(f.Attempts.size(), 1u);
  EXPECT_EQ(f.Attempts[0].CheckpointPath, "/w/cp.md");

  // Times, agent and assignment are copied from the store's answer; the checkpoint, note, session
  // and outcome are written out, so those are what the comparison really tests.
  StandingFacts byHand{.State = "ready", .OpenPRs = {pr12(true, "failing")}, .Agent = d.Task.Assignment};
  Attempt a = handedOff();
  a.TaskID = t;
  a.Agent = f.Attempts[0].Agent;
  a.Session = "ses_a";
  a.StartedAt = f.Attempts[0].StartedAt;
  a.EndedAt = f.Attempts[0].EndedAt;
  a.CheckpointPath = "/w/cp.md";
  a.Note = "look at x";
  byHand.Attempts = {a};
  const Standing got = TaskStanding(std::nullopt, f);
  // Compares the whole records, so a difference in any compared field fails, not just in word and
  // line.
  EXPECT_EQ(got, TaskStanding(std::nullopt, byHand));
  EXPECT_EQ(got.word, "paused");
  EXPECT_EQ(got.line, "waiting on #12 \u00b7 checks failed");
  EXPECT_EQ(got.basis, "1:handed_off");

  // Without pull requests the note speaks.
  EXPECT_EQ(TaskStanding(std::nullopt, DetailStandingFacts({}, d)).line, "look at x");
}

TEST(DetailStandingFacts, HoldersAndQuestions) {
  Detail d;
  d.Task.ID = "T-1";
  d.Task.State = "waiting_for_human";
  d.Task.TakenBy = wire::TakenBy{.logins = {"ann", "bo"}, .claimed_at = kT0};
  // An open question arrives as Question; the same record marked answered, further down, arrives
  // as Answer instead.
  d.LatestQuestion = DetailQuestion{.Status = "open", .Question = {.Text = "Which?"}, .AskedAt = kT0};
  StandingFacts f = DetailStandingFacts({}, d);
  EXPECT_EQ(f.TakenBy, "ann and bo");
  EXPECT_EQ(f.TakenAt, kT0);
  ASSERT_TRUE(f.Question);
  EXPECT_EQ(f.Question->Text, "Which?");

  // The flag outranks the logins, which are still in the list.
  d.Task.TakenBy->own_other_mac = true;
  d.LatestQuestion->Status = "answered";
  d.LatestQuestion->Answer = DetailText{.Text = "this one"};
  f = DetailStandingFacts({}, d);
  EXPECT_EQ(f.TakenBy, "your other machine");
  EXPECT_FALSE(f.Question);
  EXPECT_EQ(f.Answer, "this one");

  d.Task.TakenBy->own_other_mac = false;
  // The holder record is still there but names nobody, so the task still counts as taken, by
  // "someone".
  d.Task.TakenBy->logins.clear();
  EXPECT_EQ(DetailStandingFacts({}, d).TakenBy, "someone");

  // TakenBy is still set on the task, yet a completed task must report no holder.
  d.Task.State = "completed";
  f = DetailStandingFacts({}, d);
  EXPECT_EQ(f.TakenBy, "");
  EXPECT_FALSE(f.Question);
}

}  // namespace
}  // namespace standing_tests
}  // namespace kesh::work
