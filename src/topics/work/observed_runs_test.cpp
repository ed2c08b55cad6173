// Observed runs over a real engine (its registry, outputs store, transcript
// index and state folder), the real run observer and real git checkouts: a
// main repository and a linked worktree on a work branch, made by the test.
#include "topics/work/observed_runs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "hooks/event.h"
#include "outputs/store.h"
#include "passes/cycles.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/work/internal/units.h"
#include "topics/work/lease_runs.h"
#include "topics/workspaces/workspaces.h"

namespace kesh::topics::work {
namespace {

namespace fs = std::filesystem;
using kesh::testing::WriteFile;

// The root run's native session id. The same text names its transcript, the folder of its
// sub-agents and the session in its hooks, and that is how the three are matched to one run.
constexpr char kNative[] = "7a0c1d2e-3f40-4a51-8b62-9c7d8e9f0a1b";

const TimeZone UTC = TimeZone::UTC();

// A world for one test: a repository, its worktree one commit ahead, transcripts of a root run and
// one sub-agent, and an engine whose registry knows the root run. A test drives it by hand: Attach
// tells the engine which runs exist, Round reads what is due, and the small readers copy the
// result out under the engine's lock. The engine's callbacks capture this object, so it must not
// move.
struct ObsWorld {
  kesh::testing::TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string();
  std::string projects = root + "/projects";
  std::string codex = root + "/codex";
  std::string state = root + "/state";
  std::string repo = root + "/repo";
  std::string wt = root + "/wt";
  std::string transcript = projects + "/p/" + kNative + ".jsonl";
  // The sub-agent's transcript lies in the folder named after the root session, two levels up, and
  // its file name carries the thread id a1b2.
  std::string child = projects + "/p/" + kNative + "/subagents/agent-a1b2.jsonl";
  kesh::testing::FakeClock clock{FromUnix(1790000000)};
  std::unique_ptr<engine::Engine> e;
  std::string id;  // the root run
  // Counts the git commands the observer runs, not those the fixture runs itself. It belongs to
  // the fixture, so it carries on over a restart until a test sets it to zero.
  int gitCalls = 0;
  // Copied into the observer when that is made, which happens after Open, so a test that wants
  // another zone sets it before its first round.
  TimeZone zone = UTC;  // the observer's
  // The count lives in the engine's state and therefore starts from zero again with each new
  // engine.
  int64_t Reads() { return ObservedOf(*e).reads; }

  ObsWorld() {
    fs::create_directories(projects + "/p");
    fs::create_directories(codex);
    kesh::testing::InitRepo(repo);
    kesh::testing::Git(repo, {"worktree", "add", "-q", "-b", "work", wt});
    // This commit exists only on the work branch, so a first reading has exactly one commit ahead.
    Commit("one.txt", "first");
    WriteFile(transcript, "{}\n");
    // The toolUseId ties thread a1b2 to the run whose id is toolu_1; without it the two names have
    // nothing in common.
    WriteFile(projects + "/p/" + kNative + "/subagents/agent-a1b2.meta.json",
              R"({"agentType":"general","toolUseId":"toolu_1"})");
    WriteFile(child, "{}\n");
    Open();
  }

  // Kept apart from the constructor so that a test can open a second engine over the same state
  // folder, and because a fatal gtest assertion needs a function that returns void.
  void Open() {
    config::Config cfg = kesh::testing::StateConfig(state);
    cfg.ClaudeProjects = projects;
    cfg.CodexSessions = codex;
    e = engine::Engine::New(cfg);
    // Only the factory is set here. The observer itself is made later, on demand, with the fake
    // clock and a git environment cut off from the user's own config.
    ObservedOf(*e).makeObserver = [this](engine::Engine&) {
      auto o = std::make_unique<observed::Observer>(txread::Roots({projects, codex}),
                                                    [this] { return clock.Now(); });
      const char* p = std::getenv("PATH");
      o->Git.Env = {std::string("PATH=") + (p ? p : "/usr/bin:/bin"), "HOME=" + root, "GIT_CONFIG_NOSYSTEM=1",
                    "GIT_CONFIG_GLOBAL=/dev/null"};
      // Runs before each git command of the observer, which lets a test prove that a round started
      // none at all.
      o->Git.Before = [this](const std::vector<std::string>&) { gitCalls++; };
      o->Loc = zone;
      return o;
    };
    registry::Registry* reg = e->Reg();
    ASSERT_NE(reg, nullptr);
    id = registry::SessionID(reg->Model().Snapshot()->MachineID, "claude_code", kNative);
    ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
      registry::Session s = registry::ObservedSession(id, "claude_code", kNative, clock.Now());
      s.TranscriptPath = transcript;
      // The session's folder is the linked worktree, not the main repository, so readings are of
      // the work branch.
      s.Cwd = wt;
      st.PutSession(s);
      st.Touch(id);
    }));
  }

  void Commit(const std::string& file, const std::string& subject) {
    WriteFile(wt + "/" + file, subject + "\n");
    kesh::testing::Git(wt, {"add", file});
    kesh::testing::Git(wt, {"commit", "-q", "-m", subject});
  }

  // An empty parent makes a root run. The id must match what the test looks up later: w.id for the
  // root, the tool use id for the sub-agent.
  static wire::Run Row(std::string id, std::string parent, bool live, std::string runtime = "claude_code") {
    wire::Run r;
    r.id = std::move(id);
    r.lineage.Edit().parent = std::move(parent);
    r.live = live;
    r.runtime = std::move(runtime);
    return r;
  }

  // A snapshot does not follow later updates, so a test takes a new one after each round it wants
  // to look at. Null when there is no outputs store.
  std::shared_ptr<const outputs::State> Outs() {
    auto* o = engine::OutputsDb(e->Outputs());
    return o ? o->Snapshot() : nullptr;
  }

  // A runs build of these rows, every one sent; the attached copies.
  std::vector<wire::Run> Attach(std::vector<wire::Run> rows) {
    std::shared_ptr<const outputs::State> outs = Outs();
    // The engine gets its own copy of the rows as they came in; the attached readings and plans go
    // into the local rows only, placed by the index each attach carries.
    auto tree = std::make_shared<const std::vector<wire::Run>>(rows);
    e->WithLock([&] {
      for (RunAttach& a : observedAttachLocked(*e, outs, tree, clock.Now())) {
        rows[a.at].observed = std::move(a.observed);
        rows[a.at].plan = std::move(a.plan);
      }
    });
    return rows;
  }

  // By default a backstop round with no wants. It does not collect noted wants by itself: a test
  // passes in takeObserveWants, and backstop false to show that a want alone caused the read.
  ObserveOutcome Round(std::map<std::string, Time> wants = {}, bool backstop = true) {
    return observeRound(*e, Context::Background(), clock.Now(), std::move(wants), backstop);
  }

  // Returns a copy made under the lock, so it stays valid when a later round replaces the reading.
  // Empty when the run has no entry.
  std::optional<wire::Observed> Reading(const std::string& run) {
    return e->WithLock([&]() -> std::optional<wire::Observed> {
      const auto& m = ObservedOf(*e).observedRuns;
      auto it = m.find(run);
      if (it == m.end()) return std::nullopt;
      return it->second.optional();
    });
  }
  uint64_t Gen() { return e->WithLock([&] { return ObservedOf(*e).observedGen; }); }
  // An unknown run and a run without commits ahead both give an empty list, so tests check the
  // size before they index.
  std::vector<observed::CommitParts> Parts(const std::string& run) {
    return e->WithLock([&] {
      const runPlanStates& p = StateOf(*e).runPlans;
      auto it = p.find(run);
      return it == p.end() ? std::vector<observed::CommitParts>{} : it->second.parts;
    });
  }

  std::string Thread(const std::string& run) {
    return e->WithLock([&] {
      const runPlanStates& p = StateOf(*e).runPlans;
      auto it = p.find(run);
      return it == p.end() ? std::string() : it->second.thread;
    });
  }

  // The thread picks the run within the session: empty for the root run, a1b2 for the sub-agent.
  // The time is given apart from the clock so that two hooks can be put in a chosen order.
  hooks::Event CommitHook(const std::string& thread, Time at) const {
    hooks::Event ev;
    ev.event = "PostToolUse";
    ev.runtime = "claude_code";
    ev.session_id = kNative;
    ev.thread_id = thread;
    ev.at = at;
    ev.git_commit = true;
    return ev;
  }
};

TEST(ObservedRuns, CommitWantsKeepTheLaterHookAndOnlyCommitsCount) {
  ObsWorld w;
  engine::Engine& e = *w.e;
  int pokes = 0;
  SetOnObserveWanted(e, [&] { pokes++; });
  hooks::Event other = w.CommitHook("", w.clock.Now());
  // The same hook without the commit flag: it must neither note a want nor poke.
  other.git_commit = false;
  ObserveHooksApplied(e, {other});
  EXPECT_EQ(pokes, 0);
  EXPECT_FALSE(ObserveWanted(e));
  const Time t1 = w.clock.Now(), t2 = t1 + kSecond;
  // Three commit hooks in one batch give one poke and two wants. The root's key, which ends in a
  // bare bar because its thread is empty, keeps t2 over t1; the sub-agent's key ends in a1b2 and
  // keeps t1.
  ObserveHooksApplied(e, {w.CommitHook("", t1), other, w.CommitHook("", t2), w.CommitHook("a1b2", t1)});
  EXPECT_EQ(pokes, 1);
  EXPECT_TRUE(ObserveWanted(e));
  const std::map<std::string, Time> wants = takeObserveWants(e);
  EXPECT_EQ(wants, (std::map<std::string, Time>{{std::string("claude_code|") + kNative + "|", t2},
                                                 {std::string("claude_code|") + kNative + "|a1b2", t1}}));
  // Taking the wants empties them, so no later round serves them again.
  EXPECT_FALSE(ObserveWanted(e));
  // With the callback cleared the hook must still be accepted, only without a poke, so the count
  // stays at 1.
  SetOnObserveWanted(e, nullptr);
  ObserveHooksApplied(e, {w.CommitHook("", t1)});
  EXPECT_EQ(pokes, 1);
}

// The trigger starts the observe pass of the loop the engine is lent, and
// nothing while none is; the pass it starts shares the repositories' gate
// and follows their scan.
TEST(ObservedRuns, ACommitHookStartsTheObservePassOfTheLentLoop) {
  ObsWorld w;
  engine::Engine& e = *w.e;
  WireObserveTrigger(e);
  ObserveHooksApplied(e, {w.CommitHook("", w.clock.Now())});  // no loop yet: nothing to start
  std::vector<std::string> started;
  passes::LoopLink& link = e.Needs().StateOf<passes::LoopLink>();
  // Stands in for a running loop: it records the name it is asked to start and reports success.
  link.SetStart([&](std::string_view name) {
    started.emplace_back(name);
    return true;
  });
  ObserveHooksApplied(e, {w.CommitHook("", w.clock.Now() + kSecond)});
  EXPECT_EQ(started, std::vector<std::string>{"observe"});
  // Taking the loop away again must stop the starts, so the third hook leaves the list at one
  // name.
  link.SetStart(nullptr);
  ObserveHooksApplied(e, {w.CommitHook("", w.clock.Now() + 2 * kSecond)});
  EXPECT_EQ(started.size(), 1u);

  const passes::Pass p = ObservedRunsPass(e, nullptr);
  EXPECT_EQ(p.name, "observe");
  // The gate is asserted before it is used, since the next checks read through it.
  ASSERT_TRUE(p.gate);
  EXPECT_EQ(p.gate->name, "repos");
  EXPECT_TRUE(p.follows);
  EXPECT_TRUE(p.at_start);
  EXPECT_EQ(p.period, workspaces::kReposEvery);
  EXPECT_EQ(p.gate->idle_every, workspaces::kReposIdleEvery);
}

TEST(ObservedRuns, ACommitWantIsReadAndServedOnceAndAnUnmovedReadingBumpsNothing) {
  ObsWorld w;
  std::vector<wire::Run> sent = w.Attach({ObsWorld::Row(w.id, "", true)});
  // The first attach only makes the run known; there is no reading to send until a round has run.
  EXPECT_FALSE(sent[0].observed);
  ObserveOutcome first = w.Round();
  EXPECT_TRUE(first.changed);
  std::optional<wire::Observed> o = w.Reading(w.id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->branch, "work");
  ASSERT_EQ(o->ahead.size(), 1u);
  EXPECT_EQ(o->ahead[0].subject, "first");
  EXPECT_EQ(w.Parts(w.id).size(), 1u);
  sent = w.Attach({ObsWorld::Row(w.id, "", true)});
  ASSERT_TRUE(sent[0].observed);
  EXPECT_EQ(sent[0].observed->branch, "work");

  // Within the backstop minute and with no want, nothing is read.
  const uint64_t gen = w.Gen();
  const int64_t reads = w.Reads();
  const Time readAt = w.Reading(w.id)->read_at;
  // 30 seconds after the reading the backstop is not yet due. The further 31 below make 61, just
  // past the minute.
  w.clock.Advance(30 * kSecond);
  EXPECT_FALSE(w.Round().changed);
  EXPECT_EQ(w.Reads(), reads);
  // A backstop over the same folder reads it again and changes nothing.
  w.clock.Advance(31 * kSecond);
  EXPECT_FALSE(w.Round().changed);
  // The read did happen, but its result equals the stored one, so the generation stays.
  EXPECT_EQ(w.Reads(), reads + 1);
  EXPECT_EQ(w.Gen(), gen);
  // The time of the first read is kept. A new read_at alone would count as a change and bump the
  // generation at every backstop.
  EXPECT_EQ(w.Reading(w.id)->read_at, readAt);

  // Two hooks of a commit before a round: one read, served once, with the
  // later hook's time; a hook of no known run changes nothing.
  w.Commit("two.txt", "second");
  const Time t1 = w.clock.Now(), t2 = t1 + 2 * kSecond;
  noteObserveWants(*w.e, {w.CommitHook("", t1), w.CommitHook("", t2)});
  hooks::Event stranger = w.CommitHook("", t2);
  stranger.session_id = "unknown-session";
  noteObserveWants(*w.e, {stranger});
  // With the backstop off, the want is the only cause of this read. The unknown session's want is
  // in the same map and must not show up among those served.
  ObserveOutcome served = w.Round(takeObserveWants(*w.e), false);
  EXPECT_TRUE(served.changed);
  ASSERT_EQ(served.served.size(), 1u);
  EXPECT_EQ(served.served[0].Run, w.id);
  // The served entry carries t2, the later of the two hook times, though one read answered both.
  EXPECT_EQ(served.served[0].HookAt, t2);
  o = w.Reading(w.id);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->ahead.size(), 2u);
  EXPECT_EQ(o->ahead[0].subject, "second");
  std::vector<observed::CommitParts> parts = w.Parts(w.id);
  ASSERT_EQ(parts.size(), 2u);
  // Commits are listed newest first, and the plan parts keep the same order as the reading's ahead
  // list.
  EXPECT_EQ(parts[0].Subject, "second");
  EXPECT_GT(w.Gen(), gen);
  // The lease runs' branch commits are the reading's.
  sent = w.Attach({ObsWorld::Row(w.id, "", true)});
  std::shared_ptr<const BranchCommits> commits =
      w.e->WithLock([&] { return branchCommitsLocked(sent, planPartsOf(StateOf(*w.e).runPlans)); });
  ASSERT_TRUE(commits);
  ASSERT_TRUE(commits->contains("work"));
  ASSERT_EQ(commits->at("work").size(), 2u);
  EXPECT_EQ(commits->at("work")[0].Subject, "second");
}

TEST(ObservedRuns, ASubAgentCommitReachesItsRunThroughTheFolderTwoAboveItsTranscript) {
  ObsWorld w;
  const std::vector<wire::Run> rows = {ObsWorld::Row(w.id, "", true), ObsWorld::Row("toolu_1", w.id, true)};
  w.Attach(rows);
  w.Round();
  std::optional<wire::Observed> o = w.Reading("toolu_1");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->handed_back, "no");
  // No session is registered for the sub-agent, only for its parent, yet its reading is of the
  // root run's worktree.
  EXPECT_EQ(o->dir, w.wt);
  // The round has learned the thread behind toolu_1; the commit hook below names only that thread,
  // never the run id.
  EXPECT_EQ(w.Thread("toolu_1"), "a1b2");

  w.Commit("three.txt", "child work");
  // Ten seconds is well inside the backstop minute, so only the hook can bring the new commit in.
  w.clock.Advance(10 * kSecond);
  noteObserveWants(*w.e, {w.CommitHook("a1b2", w.clock.Now())});
  ObserveOutcome r = w.Round(takeObserveWants(*w.e), false);
  ASSERT_EQ(r.served.size(), 1u);
  // Both runs work in the same folder, but the want belongs to the thread that committed, so the
  // root run is not served.
  EXPECT_EQ(r.served[0].Run, "toolu_1");
  o = w.Reading("toolu_1");
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->ahead.empty());
  EXPECT_EQ(o->ahead[0].subject, "child work");
}

TEST(ObservedRuns, AnEndedRunGetsOneFinalReadingKeptAcrossARestart) {
  ObsWorld w;
  w.Attach({ObsWorld::Row(w.id, "", true)});
  w.Round();
  ASSERT_TRUE(w.Reading(w.id));
  // A kept file 15 days old goes at the next load.
  const Time old = w.clock.Now() - 15 * 24 * kHour;
  wire::Observed stale_o;
  stale_o.read_at = old;
  // Written straight to the state folder, past the running engine, so that only the load after the
  // restart deals with it.
  ASSERT_TRUE(observed::SaveKept(w.state, observed::Kept{"ses_old", stale_o, std::nullopt}));
  const std::string oldFile = observed::fileFor(w.state, "ses_old");
  ASSERT_TRUE(fs::exists(oldFile));

  w.clock.Advance(5 * kSecond);
  // The run was attached live before and now is not. That step from live to ended is what earns it
  // one last reading.
  w.Attach({ObsWorld::Row(w.id, "", false)});
  const int64_t before = w.Reads();
  EXPECT_TRUE(w.Round().changed);
  EXPECT_EQ(w.Reads(), before + 1);
  std::optional<wire::Observed> o = w.Reading(w.id);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->final);
  // The final reading is also written to disk, since a restart could not otherwise know that the
  // run is done.
  EXPECT_TRUE(fs::exists(observed::fileFor(w.state, w.id)));
  // Final: never read again, backstop or not.
  w.clock.Advance(2 * kMinute);
  w.Attach({ObsWorld::Row(w.id, "", false)});
  EXPECT_FALSE(w.Round().changed);
  EXPECT_EQ(w.Reads(), before + 1);

  // A restart: the kept reading loads as final and is not read.
  w.e.reset();
  w.Open();
  // The fixture's counter still holds the calls made before the restart, so it is cleared to count
  // the new engine's alone.
  w.gitCalls = 0;
  // Two files lie in the folder, but only the run's own counts as loaded; the one of 15 days is
  // deleted instead.
  EXPECT_EQ(LoadObserved(*w.e, w.clock.Now()), 1);
  EXPECT_FALSE(fs::exists(oldFile));
  o = w.Reading(w.id);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->final);
  ASSERT_EQ(o->ahead.size(), 1u);
  std::vector<wire::Run> sent = w.Attach({ObsWorld::Row(w.id, "", false)});
  ASSERT_TRUE(sent[0].observed);
  EXPECT_TRUE(sent[0].observed->final);
  w.clock.Advance(2 * kMinute);
  w.Round();
  // Neither a read nor a git command: what the attach sent came wholly from the kept file.
  EXPECT_EQ(w.Reads(), 0);
  EXPECT_EQ(w.gitCalls, 0);
}

// Plan clock words follow the observer's zone once there is an observer,
// for live plans and for the final plan kept at the end.
TEST(ObservedRuns, PlanWordsAreInTheObserversZone) {
  ObsWorld w;
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().text();
  w.zone = *berlin;
  const Time declared = FromCivil(2026, 9, 21, 10, 5);  // 12:05 in Berlin
  auto* store = engine::OutputsDb(w.e->Outputs());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Update([&](outputs::State& st) {
    auto r = std::make_shared<outputs::StepRecord>();
    r->At = declared;
    // The plan has two steps and none is done, hence the "0 of 2" in both headers below.
    r->Plan = outputs::PlanRecord{"<kesh-plan>\na first\nb second\n</kesh-plan>", declared, Time{}, "stated"};
    if (!st.Steps) st.Steps.emplace();
    (*st.Steps)[w.id] = r;
  }));
  EXPECT_EQ(ObserverZone(*w.e).name(), "Local");  // no observer yet
  w.Attach({ObsWorld::Row(w.id, "", true)});
  // This round makes the observer, and with it the zone changes from Local to Berlin. The attach
  // has to be repeated after it to get the plan worded anew.
  w.Round();
  EXPECT_EQ(ObserverZone(*w.e).name(), "Europe/Berlin");
  std::vector<wire::Run> sent = w.Attach({ObsWorld::Row(w.id, "", true)});
  ASSERT_TRUE(sent[0].plan);
  EXPECT_EQ(sent[0].plan->header, "0 of 2 · declared 12:05");

  // The run ends: its final plan is worded in the same zone.
  w.clock.Set(FromCivil(2026, 9, 21, 21, 30));  // 23:30 in Berlin
  w.Attach({ObsWorld::Row(w.id, "", false)});
  ASSERT_TRUE(w.Round().changed);
  sent = w.Attach({ObsWorld::Row(w.id, "", false)});
  ASSERT_TRUE(sent[0].plan);
  // Once the run has ended the header gives the time of the final reading, 21:30 UTC as 23:30, in
  // place of the time the plan was declared.
  EXPECT_EQ(sent[0].plan->header, "0 of 2 · final reading 23:30");
}

TEST(ObservedRuns, AnEndedRunNeverSeenLiveWithNoReadingIsNeverRead) {
  ObsWorld w;
  w.Attach({ObsWorld::Row(w.id, "", false)});
  // The clock moves two minutes after the first round, so the second would be due by the backstop
  // if the run counted at all.
  for (int i = 0; i < 2; i++) {
    w.Round();
    w.clock.Advance(2 * kMinute);
  }
  EXPECT_EQ(w.Reads(), 0);
  EXPECT_EQ(w.gitCalls, 0);
  EXPECT_FALSE(w.Reading(w.id));
}

TEST(ObservedRuns, AnUnreadableFolderKeepsTheLastReadingStaleWithItsParts) {
  ObsWorld w;
  w.Attach({ObsWorld::Row(w.id, "", true)});
  w.Round();
  const std::vector<observed::CommitParts> parts = w.Parts(w.id);
  ASSERT_EQ(parts.size(), 1u);
  // Moving the worktree away makes the read fail while the run stays live and listed.
  fs::rename(w.wt, w.root + "/wt-gone");
  w.clock.Advance(61 * kSecond);
  // The commits are the same as before, but the stale flag is part of the reading, so setting it
  // counts as a change; so does clearing it once the folder is back.
  EXPECT_TRUE(w.Round().changed);
  std::optional<wire::Observed> o = w.Reading(w.id);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->stale);
  ASSERT_EQ(o->ahead.size(), 1u);
  EXPECT_EQ(o->ahead[0].subject, "first");
  // The parts must outlast the failed read together with the reading, or plans would lose the
  // commits the reading still shows.
  EXPECT_EQ(w.Parts(w.id), parts);
  fs::rename(w.root + "/wt-gone", w.wt);
  w.clock.Advance(61 * kSecond);
  EXPECT_TRUE(w.Round().changed);
  o = w.Reading(w.id);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->stale);
}

TEST(ObservedRuns, ARunLeavingTheListLosesItsStateAndOldUnnamedStepsAreSwept) {
  ObsWorld w;
  const Time old = w.clock.Now() - 15 * 24 * kHour;
  auto* store = engine::OutputsDb(w.e->Outputs());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Update([&](outputs::State& s) {
    if (!s.Steps) s.Steps.emplace();
    for (const char* k : {"gone-old", "toolu_1"})
      s.Steps->emplace(k, std::make_shared<const outputs::StepRecord>(outputs::StepRecord{.Text = "x", .At = old}));
    // All three records are equally old. What decides their fate is whether the engine still names
    // a run of that id.
    s.Steps->emplace(w.id, std::make_shared<const outputs::StepRecord>(outputs::StepRecord{.Text = "y", .At = old}));
  }));
  w.Attach({ObsWorld::Row(w.id, "", true), ObsWorld::Row("toolu_1", w.id, true)});
  w.Round();
  ASSERT_TRUE(w.Reading("toolu_1"));
  {
    std::shared_ptr<const outputs::State> s = w.Outs();
    ASSERT_TRUE(s && s->Steps);
    // No run in the list is called gone-old, so its record goes at once, while toolu_1 is just as
    // old but named, and stays.
    EXPECT_FALSE(s->Steps->contains("gone-old"));
    EXPECT_TRUE(s->Steps->contains("toolu_1"));
  }

  w.Attach({ObsWorld::Row(w.id, "", true)});
  // Taken after the attach, so the rise checked below comes from the round that drops the run's
  // reading.
  const uint64_t gen = w.Gen();
  w.Round();
  EXPECT_FALSE(w.Reading("toolu_1"));
  EXPECT_GT(w.Gen(), gen);
  EXPECT_EQ(w.Thread("toolu_1"), "");
  w.e->WithLock([&] {
    // Every trace has to go: the reading, the note that it was seen live and its plan state. A
    // leftover seen-live mark would let the id count as a run that had been live.
    EXPECT_FALSE(ObservedOf(*w.e).obsSeenLive.contains("toolu_1"));
    EXPECT_FALSE(StateOf(*w.e).runPlans.contains("toolu_1"));
  });
  // The round that removed it still named it; the next one sweeps its
  // old step record and keeps the named one.
  w.Round();
  std::shared_ptr<const outputs::State> s = w.Outs();
  ASSERT_TRUE(s && s->Steps);
  EXPECT_FALSE(s->Steps->contains("toolu_1"));
  EXPECT_TRUE(s->Steps->contains(w.id));
}

TEST(ObservedRuns, OnlyTheContractBytesMakeAReadingDiffer) {
  wire::Observed a;
  a.branch = "work";
  a.ahead = {{"abc", "one"}};
  wire::Observed b = a;
  EXPECT_TRUE(sameObserved(a, b));
  b.dirty_files = 1;
  EXPECT_FALSE(sameObserved(a, b));
  // A bare state with no engine. One thread alone uses it, so the locked functions can be called
  // without a lock here.
  ObservedRunsState st;
  EXPECT_TRUE(setObservedLocked(st, "r", a));
  EXPECT_EQ(st.observedGen, 1u);
  // Setting an equal reading returns false and leaves the generation at 1, which is how callers
  // know there is nothing to send.
  EXPECT_FALSE(setObservedLocked(st, "r", a));
  EXPECT_EQ(st.observedGen, 1u);
  EXPECT_TRUE(setObservedLocked(st, "r", b));
  EXPECT_EQ(st.observedGen, 2u);
}

TEST(ObservedRuns, RunsReadAlikeShareOneReadingAndAChangeToOneLeavesTheOthers) {
  const Time t0 = FromUnix(1767225600);
  wire::Observed why{.read_at = t0, .why = "could not read the folder"};
  ObservedRunsState st;
  for (const char* run : {"r1", "r2", "r3"}) EXPECT_TRUE(setObservedLocked(st, run, why));
  EXPECT_EQ(st.observedGen, 3u) << "each run's first reading is news";
  // SameAs asks whether two runs hold one shared reading, not merely equal ones. The three were
  // set from equal values in separate calls and still ended up sharing.
  EXPECT_TRUE(st.observedRuns.at("r1").SameAs(st.observedRuns.at("r2")));
  EXPECT_TRUE(st.observedRuns.at("r2").SameAs(st.observedRuns.at("r3")));

  // One run reads its folder: only it changes, and the next run read alike
  // does not take its reading.
  wire::Observed good{.read_at = t0 + std::chrono::seconds(10), .dir = "/w", .branch = "work"};
  // r2 must get a reading of its own. Writing through the shared one would change r1 and r3 as
  // well.
  EXPECT_TRUE(setObservedLocked(st, "r2", good));
  EXPECT_EQ(*st.observedRuns.at("r2"), good);
  EXPECT_EQ(*st.observedRuns.at("r1"), why);
  EXPECT_EQ(*st.observedRuns.at("r3"), why);
  wire::Observed other = why;
  // Same words, later time: this alone makes the reading differ, so r1 parts from r3, which keeps
  // the old time.
  other.read_at = t0 + std::chrono::seconds(20);
  EXPECT_TRUE(setObservedLocked(st, "r1", other));
  EXPECT_EQ(*st.observedRuns.at("r1"), other);
  EXPECT_EQ(*st.observedRuns.at("r3"), why);
  EXPECT_FALSE(st.observedRuns.at("r1").SameAs(st.observedRuns.at("r2")));
}

// Each kept run reads back its own id, parent, runtime and live flag, a
// runtime shared with the run before it or not, and a second keep replaces
// the first whole.
TEST(ObservedRuns, RunRefsReadBackEachRun) {
  const auto run = [](std::string id, std::string parent, std::string runtime, bool live) {
    wire::Run r;
    r.id = std::move(id);
    r.lineage.Edit().parent = std::move(parent);
    r.runtime = std::move(runtime);
    r.live = live;
    return r;
  };
  const std::vector<wire::Run> all = {
      run("ses_a", "", "claude_code", true),        run("r_child", "ses_a", "claude_code", false),
      run("codex-child:t1", "ses_b", "codex", true), run("ses_b", "", "codex", false),
      run(std::string(300, 'x'), "", "", true),     run("ses_c", "", "claude_code", false),
  };
  RunRefs refs;
  // A first keep with one run of another runtime; anything left of it would show as a wrong size
  // or a shifted row below.
  refs.Keep({run("old", "", "codex", true)});
  refs.Keep(all);
  ASSERT_EQ(refs.size(), all.size());
  size_t i = 0;
  // Visits the runs in the order they were kept, so the index pairs each with its source.
  for (const runRef& r : refs) {
    // Cuts the id to 20 characters so that the one of 300 does not flood a failure message.
    SCOPED_TRACE(all[i].id.view().substr(0, 20));
    EXPECT_EQ(r.ID, all[i].id);
    EXPECT_EQ(r.Parent, all[i].lineage->parent);
    EXPECT_EQ(r.Runtime, all[i].runtime);
    EXPECT_EQ(r.Live, all[i].live);
    ++i;
  }
  EXPECT_EQ(i, all.size());
  refs.Keep({});
  EXPECT_TRUE(refs.empty());
}

// The readings table answers as a map would through every mix of runs read
// fresh, merged in (past the count that merges them unasked, and at
// Settle), dropped one by one and dropped by a rule: each id finds its own
// reading, a dropped one none, and a visit meets each row once.
TEST(ObservedRuns, ReadingsByRunAnswerAsAMapWould) {
  ReadingsByRun table;
  std::map<std::string, std::string> want;  // id -> the reading's why
  // Emplace hands back the run's box and whether it was made just now, which must agree with the
  // map not yet having the id. The box is filled afterwards, for new and old ids alike.
  const auto put = [&](const std::string& id) {
    auto [box, made] = table.Emplace(id);
    EXPECT_EQ(made, !want.contains(id)) << id;
    *box = wire::Observed{.why = "why " + id};
    want[id] = "why " + id;
  };
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(table.size(), want.size());
    for (const auto& [id, why] : want) {
      // The const lookup and the find below are separate ways in, so both are checked for each id.
      const ReadingsByRun::Box* b = std::as_const(table).Find(id);
      ASSERT_NE(b, nullptr) << id;
      EXPECT_EQ((*b)->why, why) << id;
      auto it = table.find(id);
      ASSERT_TRUE(it != table.end()) << id;
      EXPECT_EQ(it->first, id);
    }
    std::map<std::string, std::string> seen;
    // The second emplace of an id would fail, so a row met twice is caught here and a row missed
    // by the comparison after it.
    for (const auto& [id, box] : table) EXPECT_TRUE(seen.emplace(std::string(id), box->why).second) << id;
    EXPECT_EQ(seen, want);
    // Ids that were never put, among them the empty one and a bare prefix of all the real ones, so
    // a partial match would show.
    for (const char* gone : {"", "ses_", "ses_00000", "zzz"}) EXPECT_FALSE(table.contains(gone)) << gone;
  };
  // Ids of several lengths, read out of order: enough for the fresh ones to
  // be merged in unasked more than once.
  for (int i = 0; i < 1500; ++i) put("ses_" + std::to_string((i * 7919) % 1500) + std::string(size_t(i % 3), 'x'));
  check("read");
  // Multiples of 3 carry no x in either loop, so all 500 of these ids are in the table already and
  // Emplace must find them.
  for (int i = 0; i < 1500; i += 3) put("ses_" + std::to_string(i) + std::string(size_t(i % 3), 'x'));
  check("read again");
  for (int i = 0; i < 1500; i += 5) {
    const std::string id = "ses_" + std::to_string(i) + std::string(size_t(i % 3), 'x');
    // Erasing an absent id must change nothing. Of these 300 ids the 100 that are multiples of 15
    // are present, such as ses_15; ses_5xx is not, since 5 was stored as ses_5x.
    table.erase(id);
    want.erase(id);
  }
  check("dropped one by one");
  // A row put in after the drops, so the rule below runs over a table that has changed since its
  // last check.
  put("ses_late");
  table.EraseIf([](std::string_view id) { return id.ends_with("xx"); });
  std::erase_if(want, [](const auto& kv) { return kv.first.ends_with("xx"); });
  check("dropped by a rule");
  table.Settle();
  check("settled");
  // Unlike a map's at, this one does not throw for an unknown id but gives an empty box.
  EXPECT_FALSE(table.at("ses_gone"));
}

}  // namespace
}  // namespace kesh::topics::work
