// The facts of a task's standing line: its ended states, who took it
// elsewhere, what its session last said inside the claim, its pull
// requests, and the task detail's working block.
#include "topics/work/standing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outputs/state/shelves.h"
#include "platform/words.h"
#include "topics/work/internal/lease_fixture.h"
#include "topics/work/lease_runs.h"
#include "topics/work/work_topic.h"

namespace kesh::topics::work {
namespace {

using namespace testing;

// Carries both the "remote:" mark and the host, so the tests that use it also go through the
// stripping of both.
const std::string kShopRepo = "remote:github.com/acme/shop";

// The default zero since means the statement has no separate beginning, and rowSaid then dates it
// by at.
outputs::StepRecord Stated(std::string text, Time at, Time since = Time{}) {
  outputs::StepRecord r;
  r.Text = std::move(text);
  r.At = at;
  r.Since = since;
  return r;
}

// Replaces the whole shelf with this one record. An index that never passes through here has no
// steps, and rowSaid gives nothing for it.
void WithStep(leaseRuns& lr, const std::string& session, const outputs::StepRecord& rec) {
  std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>> steps;
  steps[session] = std::make_shared<const outputs::StepRecord>(rec);
  lr.steps = std::move(steps);
}

// The empty default source passes taskPRs' filter; only "text" is turned away.
kesh::work::Ref PRRef(std::string repo, std::string id, Time seen, std::string source = "") {
  return kesh::work::Ref{.Kind = "pull_request", .Repo = std::move(repo), .ID = std::move(id), .Source = std::move(source),
                   .SeenAt = seen};
}

// A forge state holding these settled answers, by address.
outputs::State Forge(const std::vector<std::pair<std::string, outputs::PRState>>& answers) {
  outputs::State s = outputs::NewState();
  for (const auto& [url, a] : answers) s.PRs->emplace(url, std::make_shared<const outputs::PRState>(a));
  return s;
}

// T-1 has an open question and a later answered one, so open must be absent rather than fall back
// to "Which cache?". T-2 has two asked at the same minute, so only their order in the list
// decides.
TEST(OpenQuestionsByTask, TheLaterAskedWinsAndEqualTimesKeepTheFirst) {
  kesh::work::OpenQuestion first{.ID = 1, .Task = "T-1", .Question = "Which cache?", .AskedAt = At(5)};
  kesh::work::OpenQuestion later{.ID = 2, .Task = "T-1", .Question = "Which store?", .AskedAt = At(9)};
  later.Answer = kesh::work::QuestionAnswer{.Words = "sqlite"};
  kesh::work::OpenQuestion same{.ID = 3, .Task = "T-2", .Question = "Kept?", .AskedAt = At(5)};
  kesh::work::OpenQuestion tie{.ID = 4, .Task = "T-2", .Question = "Dropped?", .AskedAt = At(5)};
  const auto by = openQuestionsByTask({first, later, same, tie});
  ASSERT_EQ(by.size(), 2u);
  const taskQuestions& one = by.at("T-1");
  EXPECT_FALSE(one.open);
  EXPECT_EQ(one.answer, "sqlite");
  EXPECT_EQ(one.at, At(9));
  const taskQuestions& two = by.at("T-2");
  ASSERT_TRUE(two.open);
  EXPECT_EQ(two.open->Text, "Kept?");
  EXPECT_EQ(two.answer, "");
}

TEST(RowStanding, TheFactsOfEndedTakenAndWaitingTasks) {
  const std::string other_mac = "taken by your other " + std::string(platform::kWords.machine);
  struct Case {
    std::string name;
    kesh::work::TaskRow row;
    bool statement = false;  // the claiming session said something at minute 15
    bool kept = false;       // the claim's clock progress is kept
    wire::Standing want;
  };
  // This row has all that could leak into an ended standing: an attempt, a ref to a pull request
  // the forge calls open, and a statement at 15 inside the claim from 10 to 30. The wanted value
  // has a word and nothing else.
  kesh::work::TaskRow completed{.ID = "T-1", .Repository = kShopRepo, .State = "completed"};
  completed.Attempts = {Try("T-1", 1, "s", "lead", At(10), At(30))};
  completed.Refs = {PRRef("", "7", At(20))};
  // Without a repository, refs or attempts, nothing but Taken can shape the line. Its claimed_at
  // has to come back as since.
  kesh::work::TaskRow mac{.ID = "T-2", .State = "ready", .Taken = wire::TakenBy{.own_other_mac = true, .claimed_at = At(3)}};
  kesh::work::TaskRow two{.ID = "T-3", .State = "ready", .Taken = wire::TakenBy{.logins = {"ann", "bob"}}};
  // Taken is present but names nobody. The task must still read as in hand, not as free to start.
  kesh::work::TaskRow nobody{.ID = "T-4", .State = "ready", .Taken = wire::TakenBy{}};
  kesh::work::TaskRow waiting{.ID = "T-1", .State = "waiting_for_human"};
  waiting.Attempts = {Try("T-1", 1, "s", "lead", At(10), At(30))};
  waiting.Attempts[0].Outcome = "asked_human";
  const Case cases[] = {
      {"completed ignores attempts, runs, pull requests and statements", completed, true, true,
       wire::Standing{.word = "done"}},
      {"taken on the owner's other machine", mac, false, false,
       wire::Standing{.word = "in hand", .line = other_mac, .since = At(3)}},
      {"taken by two teammates", two, false, false, wire::Standing{.word = "in hand", .line = "taken by ann and bob"}},
      {"taken by nobody named", nobody, false, false, wire::Standing{.word = "in hand", .line = "taken by someone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Run root = Root("s", "lead");
    root.started_at = At(0);
    leaseRuns lr = Index({root}, {Ses("s", "working")}, c.row.Attempts);
    if (c.statement) WithStep(lr, "s", Stated("writing the cache", At(15)));
    // The pull request is open in every case, so its absence from the completed standing is due to
    // the state and not to a missing answer.
    const outputs::State forge = Forge({{"https://github.com/acme/shop/pull/7", {.State = "open"}}});
    // The whole struct is compared, so a field that is filled unexpectedly fails the case as well
    // as a wrong one.
    EXPECT_EQ(rowStanding(c.row, "lead", nullptr, &forge, lr), c.want);
    // The completed row returns before the index is touched, and the ready rows have no lease and
    // yield no run to record.
    EXPECT_TRUE(lr.byTask->empty());
  }
}

TEST(RowStanding, AWaitingTaskWithKeptProgressAndNoStatementGetsSessionAndProgressOnly) {
  kesh::work::TaskRow row{.ID = "T-1", .State = "waiting_for_human"};
  row.Attempts = {Try("T-1", 1, "s", "lead", At(60), At(120))};
  row.Attempts[0].Outcome = "asked_human";
  wire::Run root = Root("s", "lead");
  leaseRuns lr = Index({root}, {Ses("s", "idle")}, row.Attempts);
  // No words, an ETA: the clock measures the claim, and there is nothing
  // said to show.
  outputs::StepRecord rec;
  // Text is left empty, so rowSaid stops at its blank check and this record can reach the result
  // only through keptProgress.
  rec.At = At(70);
  rec.ETA = outputs::ETARecord{.At = At(180), .StatedAt = At(70)};
  WithStep(lr, "s", rec);
  const wire::Standing s = rowStanding(row, "lead", nullptr, nullptr, lr);
  ASSERT_TRUE(s.said);
  // Taken from the latest attempt, because said builds the carrier itself when rowSaid gives none.
  EXPECT_EQ(s.said->session, "s");
  EXPECT_EQ(s.said->line, "");
  // The record does have a time and an ETA, but only rowSaid copies those, and it gave nothing.
  EXPECT_FALSE(s.said->at);
  EXPECT_FALSE(s.said->eta);
  ASSERT_TRUE(s.said->progress);
  EXPECT_EQ(s.said->progress->from, "clock");
  // The claim ran from 60 to 120, which is 60 of the 120 minutes between its start and the ETA at
  // 180, hence one half.
  EXPECT_DOUBLE_EQ(s.said->progress->share, 0.5);
}

TEST(Said, OnlyAStatementInsideTheClaimIsAttached) {
  // The claim runs from minute 10; the session's next claim starts at 40.
  struct Case {
    std::string name;
    outputs::StepRecord rec;
    std::optional<Time> end;
    std::optional<Time> want_at;  // none: nothing attached
  };
  // The refusals are kept apart. The "late" statement at 35 comes before the next claim at 40, so
  // only the end at 30 can refuse it, while those at 40 and 45 have no end set, so only the next
  // claim can. The words at the very start are padded to show that they are trimmed.
  const Case cases[] = {
      {"before the attempt", Stated("early", At(5)), std::nullopt, std::nullopt},
      {"at the very start", Stated("  starting  ", At(10)), std::nullopt, At(10)},
      {"after the next claim started", Stated("elsewhere", At(45)), std::nullopt, std::nullopt},
      {"at the next claim's start", Stated("elsewhere", At(40)), std::nullopt, std::nullopt},
      {"after the end", Stated("late", At(35)), At(30), std::nullopt},
      {"at the end", Stated("closing", At(30)), At(30), At(30)},
      {"a since after the time is dated by the time", Stated("midway", At(20), At(25)), std::nullopt, At(20)},
      {"a since before the attempt counts first", Stated("carried", At(20), At(5)), std::nullopt, std::nullopt},
      {"blank words", Stated("  ", At(20)), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<kesh::work::Attempt> attempts = {Try("T-1", 1, "s", "lead", At(10), c.end)};
    const kesh::work::Attempt next = Try("T-2", 1, "s", "lead", At(40));
    // The claim on T-2 goes into the index but not into the attempts given to said. So the latest
    // attempt stays T-1's, and the bound at 40 can only be found through the index.
    std::vector<kesh::work::Attempt> all = attempts;
    all.push_back(next);
    leaseRuns lr = Index({Root("s", "lead")}, {Ses("s", "working")}, all);
    WithStep(lr, "s", c.rec);
    // In the state "active" said adds no kept progress, so an absent result means that the
    // statement itself was refused.
    const std::optional<wire::Said> s = lr.said("T-1", "active", attempts);
    if (!c.want_at) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at, c.want_at);
    EXPECT_EQ(s->line, std::string(TrimSpace(c.rec.Text)));
    EXPECT_EQ(s->session, "s");
    EXPECT_FALSE(s->eta) << "no ETA was stated";
    // Only checked for being there, since the clock words depend on the zone of the machine that
    // runs the test.
    EXPECT_NE(s->when, "");
  }
}

// One index is asked twice, before and after it gets its shelf, so the missing steps are the only
// reason for the first empty result.
TEST(Said, AStatedETAIsCopiedAndNoneWithoutAShelf) {
  const std::vector<kesh::work::Attempt> attempts = {Try("T-1", 1, "s", "lead", At(10))};
  leaseRuns lr = Index({Root("s", "lead")}, {Ses("s", "working")}, attempts);
  EXPECT_FALSE(lr.said("T-1", "active", attempts)) << "no steps shelf";
  outputs::StepRecord rec = Stated("writing the cache", At(20));
  rec.ETA = outputs::ETARecord{.At = At(90), .StatedAt = At(20)};
  WithStep(lr, "s", rec);
  const std::optional<wire::Said> s = lr.said("T-1", "active", attempts);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->eta);
  // The exact state is left to the ETA code; what matters here is that rowSaid did not drop it as
  // "none".
  EXPECT_NE(s->eta->state, "none");
  EXPECT_EQ(s->eta->at, At(90));
}

TEST(TaskPRs, OnePerPullRequestNewestFirstWithTheForgesAnswer) {
  const Time t = At(0);
  // The three answers cover the ways of copying: an open draft with checks "none", a merged one
  // whose checks must not show, and an open one that says nothing about being a draft.
  const outputs::State forge = Forge({
      {"https://github.com/acme/shop/pull/7", {.State = "open", .Draft = true, .Checks = "none"}},
      {"https://github.com/acme/web/pull/9", {.State = "merged", .Checks = "passing"}},
      {"https://github.com/acme/shop/pull/8", {.State = "open", .Checks = "failing"}},
  });
  // By time seen, the refs that pass the filter are 7 at minute 5, 8 at 3, 9 at 2, 7 again at 1
  // and 4 at 0; the second 7 is then dropped as a repeat. The three at minute 9 (source "text", an
  // issue, no number) would lead the list if they got through.
  const std::vector<kesh::work::Ref> refs = {
      PRRef("github.com/acme/shop", "7", t + kMinute),
      PRRef("Acme/Shop", "7", t + 5 * kMinute),  // the same, seen later
      PRRef("acme/web", "9", t + 2 * kMinute),
      PRRef("", "8", t + 3 * kMinute),
      PRRef("acme/shop", "6", t + 9 * kMinute, "text"),
      kesh::work::Ref{.Kind = "issue", .Repo = "acme/shop", .ID = "5", .SeenAt = t + 9 * kMinute},
      PRRef("acme/shop", "", t + 9 * kMinute),
      PRRef("acme/shop", "4", t),  // GitHub never answered
  };
  const std::vector<kesh::work::DetailPR> prs = taskPRs(refs, kShopRepo, &forge);
  // The first address keeps the spelling of the newest ref, "Acme/Shop", although the answer is
  // filed under "acme/shop": case is ignored for matching but not rewritten. Number 4 has no
  // answer, so it is listed with an empty state.
  const std::vector<kesh::work::DetailPR> want = {
      {.URL = "https://github.com/Acme/Shop/pull/7", .Name = "PR #7", .State = "open", .Draft = true,
       .Checks = "", .DraftKnown = true, .ChecksKnown = true},
      {.URL = "https://github.com/acme/shop/pull/8", .Name = "PR #8", .State = "open", .Checks = "failing",
       .ChecksKnown = true},
      {.URL = "https://github.com/acme/web/pull/9", .Name = "acme/web#9", .State = "merged"},
      {.URL = "https://github.com/acme/shop/pull/4", .Name = "PR #4"},
  };
  EXPECT_EQ(prs, want);
  // Of the four listed, 9 is merged and 4 has no state, which leaves 7 and 8.
  const std::vector<kesh::work::StandingPR> open = openPRNumbers(refs, kShopRepo, &forge);
  ASSERT_EQ(open.size(), 2u);
  // checks is not named, so it must be empty while checks_known is true: the forge did answer, and
  // the answer was "none".
  EXPECT_EQ(open[0], (kesh::work::StandingPR{.name = "PR #7", .url = "https://github.com/Acme/Shop/pull/7", .draft = true,
                                       .draft_known = true, .checks_known = true}));
  EXPECT_EQ(open[1].name, "PR #8");
  // The answer for 8 has no draft value. Its draft flag is false as well, and only draft_known
  // shows that this was not stated.
  EXPECT_FALSE(open[1].draft_known);
  EXPECT_TRUE(openPRNumbers(refs, kShopRepo, nullptr).empty()) << "nothing is open without answers";
}

TEST(TaskPRs, NamesAndAddresses) {
  struct Case {
    std::string name;
    kesh::work::Ref ref;
    std::string repository;
    std::string want_name;
    std::string want_url;
  };
  // The name is formed even where the address is refused. Of the refused ones,
  // "gitlab.com/acme/shop" and "/home/ann/shop" have more than one slash, "7/files" is not all
  // digits, and "/shop" has nothing before its slash.
  const Case cases[] = {
      {"another repository", PRRef("github.com/acme/web", "7", {}), kShopRepo, "acme/web#7",
       "https://github.com/acme/web/pull/7"},
      {"the task's own, in another case", PRRef("ACME/shop", "7", {}), kShopRepo, "PR #7",
       "https://github.com/ACME/shop/pull/7"},
      {"no repo: the task's own", PRRef("", "7", {}), kShopRepo, "PR #7", "https://github.com/acme/shop/pull/7"},
      {"no repo on a task elsewhere", PRRef("", "7", {}), "remote:gitlab.com/acme/shop", "PR #7", ""},
      {"no repo on a local task", PRRef("", "7", {}), "/home/ann/shop", "PR #7", ""},
      {"a number that is not one", PRRef("acme/shop", "7/files", {}), kShopRepo, "PR #7/files", ""},
      {"an owner missing", PRRef("/shop", "7", {}), kShopRepo, "/shop#7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prName(c.ref, c.repository), c.want_name);
    EXPECT_EQ(pullRequestURL(c.ref, c.repository), c.want_url);
  }
  // A ref with a name but no address does not appear in the list at all, not even as a bare name.
  EXPECT_TRUE(taskPRs({PRRef("", "7", {})}, "remote:gitlab.com/acme/shop", nullptr).empty());
}

// The ref names no repository, so it resolves through the task's own to the address the forge
// answers for. No lease is set either: attachDetailStanding has to find it in the attempts.
kesh::work::Detail DetailOf(std::string state, std::vector<kesh::work::DetailAttempt> attempts) {
  kesh::work::Detail d;
  d.Task.ID = "T-1";
  d.Task.State = std::move(state);
  d.Task.Repository = kShopRepo;
  d.Task.Assignment = "lead";
  d.Attempts.Items = std::move(attempts);
  d.StandingRefs = {PRRef("", "7", At(1))};
  return d;
}

TEST(AttachDetailStanding, TheWorkingBlockNeedsARunIdAndDropsTheETAOfAnEndedRun) {
  const outputs::State forge = Forge({{"https://github.com/acme/shop/pull/7", {.State = "open"}}});
  {
    // A helper's claim with two helpers of its kind running: the run is
    // not known, so a standing but no working block.
    kesh::work::Detail d = DetailOf("active", {{.N = 1, .Session = "s", .StartedAt = At(10), .Agent = "builder"}});
    // Both helpers started before the claim at minute 10, at 5 and 6, and both are of the claim's
    // agent, so either could have made it.
    leaseRuns lr = Index({Root("s", "lead"), Child("c1", "s", "builder", At(5)), Child("c2", "s", "builder", At(6))},
                         {Ses("s", "working")}, {Try("T-1", 1, "s", "builder", At(10))});
    // Asked directly first, to show that there is a run and that its id is empty. Without this, a
    // missing working block could simply mean that no run was found.
    const std::optional<kesh::work::WorkingRun> run =
        rowWorking("T-1", "active", "s", {Try("T-1", 1, "s", "builder", At(10))}, lr);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->ID, "");
    attachDetailStanding(&d, &forge, lr);
    ASSERT_TRUE(d.Standing);
    EXPECT_NE(d.Standing->word, "");
    EXPECT_FALSE(d.Working);
    ASSERT_EQ(d.PRs.size(), 1u);
    EXPECT_EQ(d.PRs[0].Name, "PR #7");
    EXPECT_EQ(d.PRs[0].State, "open");
  }
  {
    // The helper that made the claim has ended: working, with its end and
    // its parts, and without an ETA.
    kesh::work::Detail d = DetailOf("active", {{.N = 1, .Session = "s", .StartedAt = At(10), .Agent = "builder"}});
    // Now there is only one builder, so the claim can be tied to c1. It ends at 50 while the
    // attempt stays open, so the task still counts as leased.
    wire::Run ended = Child("c1", "s", "builder", At(5), At(50));
    ended.plan = wire::RunPlan{.done = 1, .total = 3};
    // Set on purpose: the block below must lack an ETA because the run has ended, not because
    // there was none to copy.
    ended.eta = wire::RunETA{.state = "standing", .at = At(90)};
    leaseRuns lr = Index({Root("s", "lead"), ended}, {Ses("s", "working")}, {Try("T-1", 1, "s", "builder", At(10))});
    attachDetailStanding(&d, &forge, lr);
    ASSERT_TRUE(d.Working);
    // The ETA is not named in the expected value, so one that slipped through would break the
    // equality.
    EXPECT_EQ(*d.Working, (kesh::work::DetailWorking{.Run = "c1", .Agent = "builder", .PartsDone = 1,
                                               .PartsTotal = 3, .EndedAt = At(50)}));
  }
  {
    // The lease's own run, live with an ETA: working with its line, parts
    // and ETA, made from its row.
    kesh::work::Detail d = DetailOf("active", {{.N = 1, .Session = "s", .StartedAt = At(10), .Agent = "lead"}});
    wire::Run own = Root("s", "lead");
    own.step = "writing";
    own.plan = wire::RunPlan{.done = 1, .total = 3};
    own.eta = wire::RunETA{.state = "standing", .at = At(90)};
    // The claim's agent is that of the session's own run, so no helper has to be found for it.
    leaseRuns lr = Index({own}, {Ses("s", "working")}, {Try("T-1", 1, "s", "lead", At(10))});
    attachDetailStanding(&d, &forge, lr);
    ASSERT_TRUE(d.Working);
    EXPECT_EQ(d.Working->Line, "writing");
    EXPECT_EQ(d.Working->PartsDone, 1);
    EXPECT_EQ(d.Working->PartsTotal, 3);
    EXPECT_FALSE(d.Working->EndedAt);
    ASSERT_TRUE(d.Working->ETA) << "a live run keeps its ETA";
    EXPECT_EQ(d.Working->ETA->at, At(90));
  }
  {
    // An ended task has no working block even with its run.
    kesh::work::Detail d = DetailOf("failed", {{.N = 1, .Session = "s", .StartedAt = At(10), .Agent = "lead"}});
    // Planted beforehand, so the check below holds only if the old block is cleared and not merely
    // left unset.
    d.Working = kesh::work::DetailWorking{.Run = "stale"};
    // The attempt has no end, so the lease is still read as "s"; the ended state alone has to keep
    // the block away.
    leaseRuns lr = Index({Root("s", "lead")}, {Ses("s", "working")}, {Try("T-1", 1, "s", "lead", At(10))});
    attachDetailStanding(&d, &forge, lr);
    EXPECT_FALSE(d.Working);
    ASSERT_TRUE(d.Standing);
    EXPECT_EQ(d.Standing->word, "failed");
  }
  // There is nothing to check afterwards: returning without touching the null detail is the whole
  // test.
  attachDetailStanding(nullptr, &forge, Index({}, {}));
}

TEST(WorkTopicWith, StandingLinesAndQuestionsTakeGitHubsAnswers) {
  // A handed-off task waits on its open pull request; its queue's question
  // lists the same pull request, merged elsewhere.
  kesh::work::TaskRow row{.ID = "T-1", .Repository = kShopRepo, .State = "ready"};
  kesh::work::Attempt a = Try("T-1", 1, "s", "lead", At(10), At(20));
  a.Outcome = "handed_off";
  a.CheckpointPath = "/tmp/checkpoint.md";
  row.Attempts = {a};
  row.Refs = {PRRef("", "7", At(15))};
  kesh::work::WorkTopic t;
  kesh::work::AgentWork q{.Agent = "lead", .Repository = kShopRepo};
  q.Tasks = {row};
  kesh::work::OpenQuestion oq{.ID = 3, .Task = "T-1", .Question = "Merge?", .AskedAt = At(16)};
  // No state is given here, so the "open" read from the result further down can only have come
  // from the forge.
  oq.PRs = {{.URL = "https://github.com/acme/shop/pull/7", .Number = 7}};
  q.Questions = {oq};
  t.Agents = {q};
  const outputs::State forge = Forge({{"https://github.com/acme/shop/pull/7", {.State = "open"}}});
  // With no runs and no sessions in the index, the standing rests on the row's own facts and the
  // forge's answers.
  leaseRuns lr = Index({}, {}, row.Attempts);
  const wire::Work with = workTopicWith(t, At(60), nullptr, &lr, &forge);
  ASSERT_EQ(with.agents.size(), 1u);
  ASSERT_TRUE(with.agents[0].tasks[0].standing);
  const wire::Standing& s = *with.agents[0].tasks[0].standing;
  EXPECT_EQ(s.word, "paused");
  // Searched for rather than compared whole, so the wording around the name can change without
  // breaking this test.
  EXPECT_NE(s.line.find("PR #7"), std::string::npos) << s.line;
  ASSERT_EQ(with.agents[0].questions.size(), 1u);
  ASSERT_EQ(with.agents[0].questions[0].prs.size(), 1u);
  EXPECT_EQ(with.agents[0].questions[0].prs[0].state, "open");

  // A fresh index, because rowStanding may write into the one it is given and the second pass must
  // not see traces of the first.
  leaseRuns bare = Index({}, {}, row.Attempts);
  const wire::Work without = workTopicWith(t, At(60), nullptr, &bare, nullptr);
  EXPECT_EQ(without.agents[0].tasks[0].standing->line.find("PR #7"), std::string::npos)
      << "no answer, no open pull request";
  // The question still lists the address, but without an answer its pull request is left out
  // rather than shown with an empty state.
  EXPECT_TRUE(without.agents[0].questions[0].prs.empty());
}

}  // namespace
}  // namespace kesh::topics::work
