/*
 * Tests the observation of repositories against real temporary folders, with a fake clock in place
 * of waiting. The fixture writes five charters into one checkout, stores maps, policies, jobs and
 * readings beside it, and observes through One, which returns the single record. Tests that need a
 * queue get it from Queue, whose generations block in a Gate until they are let go, so a job can
 * be looked at while it runs. The helper functions are tested at the end without the fixture.
 */
#include "agentmap/observe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "agentmap/jobs.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

using testing::WriteFile;

// The id and the name differ on purpose of the checks: ids decide what is stale, names fill
// raise_with. The charter path matches the files the fixture writes.
RosterEntry Agent(const std::string& name) {
  RosterEntry e;
  e.ID = "scope/" + name;
  e.Name = name;
  e.Charter = "agents/" + name + ".md";
  return e;
}

// Must build the same id as Agent does, or staleBecause would count the agent as both declared and
// removed.
wire::RepositoryMapAgent MapAgent(const std::string& name) {
  wire::RepositoryMapAgent a;
  a.id = "scope/" + name;
  a.name = name;
  return a;
}

// A generation that waits until the test lets it go.
struct Gate {
  // Guards calls and open, which are touched by the test and by the thread that runs the
  // generation.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool open = false;
  Generated operator()(const Context&, const Request&) {
    std::unique_lock<std::mutex> l(mu);
    ++calls;
    // One condition variable serves two waits, the test's for a call count and the generation's
    // for open, so notify_all is needed to reach the right one.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return Generated{};
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  void AwaitCalls(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return calls >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    // Nothing sets it back, so generations that start after Open return at once.
    open = true;
    cv.notify_all();
  }
};

class ObserveTest : public ::testing::Test {
 protected:
  ObserveTest() {
    for (const char* n : {"a", "b", "c", "d", "e"}) {
      WriteFile(checkout_.Sub(std::string("agents/") + n + ".md"),
                std::string("# ") + n + "\nDoes its own work.\n");
    }
  }
  ~ObserveTest() override {
    // Opened before Close, so that a generation still waiting in the gate can return while the
    // queue shuts down.
    gate_.Open();
    if (jobs_) jobs_->Close();
  }

  // Repositories made here share one checkout whatever their id, so an edited charter affects any
  // of them that lists its agent.
  RepoInput Repo(std::vector<std::string> names, std::string id = "remote:github.com/acme/app") {
    RepoInput r;
    r.ID = std::move(id);
    r.Name = "app";
    r.Owner = "acme";
    r.Path = checkout_.path();
    for (const std::string& n : names) r.Roster.push_back(Agent(n));
    return r;
  }
  // Without a queue the observation can't start a refresh, so tests use that form to look at a
  // state without changing it.
  wire::RepositoryMap One(const RepoInput& repo, Jobs* jobs = nullptr) {
    auto [maps, seen] = obs_.Observe(state_.path(), {repo}, jobs, clock_);
    EXPECT_EQ(maps.maps.size(), 1u);
    EXPECT_EQ(seen.count(repo.ID), 1u);
    return maps.maps.empty() ? wire::RepositoryMap{} : maps.maps[0];
  }
  // ASSERT_TRUE in a void helper leaves just the helper; the calling test goes on and fails at its
  // later checks.
  void StoreMap(const std::string& id, const std::string& revision,
                std::vector<std::string> agents) {
    Map m;
    m.schema = 2;
    m.repository_id = id;
    m.map_revision = revision;
    m.generated_at = FromUnix(1700000000);
    m.generator = "test";
    for (const std::string& n : agents) m.agents.push_back(MapAgent(n));
    ASSERT_TRUE(SaveMap(state_.path(), m));
  }
  void StorePolicy(const std::string& id, bool auto_refresh) {
    Policy p;
    p.schema = 2;
    p.repository_id = id;
    p.auto_refresh = auto_refresh;
    ASSERT_TRUE(SavePolicy(state_.path(), p));
  }
  // Created on first use and then reused, so timers and jobs carry over between the calls of one
  // test.
  Jobs& Queue() {
    if (!jobs_) {
      jobs_ = NewJobs(state_.path(), nullptr, nullptr, clock_,
                      [this](const Context& c, const Request& r) { return gate_(c, r); });
    }
    return *jobs_;
  }
  std::string Revision(const RepoInput& repo) { return One(repo).input_revision; }

  testing::TempDir state_;
  testing::TempDir checkout_;
  testing::FakeClock clock_;
  Observer obs_;
  // Declared before jobs_, so it is destroyed after the queue whose generations call it.
  Gate gate_;
  std::unique_ptr<Jobs> jobs_;
};

TEST_F(ObserveTest, StatesOfAStoredMap) {
  const RepoInput three = Repo({"a", "b", "c"});
  wire::RepositoryMap r = One(three);
  EXPECT_EQ(r.status, "missing");
  EXPECT_EQ(r.origin, "github.com/acme/app");
  EXPECT_EQ(r.schema, 4);
  ASSERT_FALSE(r.input_revision.empty());
  EXPECT_FALSE(r.abstraction.has_value());

  // Storing the map under the revision just observed is what makes it "ready"; any other text
  // would make it "stale".
  StoreMap(three.ID, r.input_revision, {"a", "b", "c"});
  r = One(three);
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.agents.size(), 3u);
  EXPECT_EQ(r.map_revision, r.input_revision);
  EXPECT_EQ(r.generated_at, FromUnix(1700000000));
  ASSERT_TRUE(r.abstraction.has_value());
  // The map has agents but no stored reading, so carry falls through to the "none" sentence.
  EXPECT_EQ(r.abstraction->status, "none");
  EXPECT_EQ(r.abstraction->sentence,
            "This map was generated before Kesh grouped agents by role. Regenerate it to get the "
            "role view.");

  // A roster grown by two and shrunk by one.
  r = One(Repo({"a", "b", "d", "e"}));
  EXPECT_EQ(r.status, "stale");
  EXPECT_EQ(r.stale_because, "2 agents declared \u00b7 1 agent removed");

  // A prose edit that names an agent, roster unchanged.
  WriteFile(checkout_.Sub("agents/a.md"), "# a\nHand the finished work to b for review.\n");
  clock_.Advance(6 * kSecond);
  r = One(three);
  EXPECT_EQ(r.status, "stale");
  EXPECT_EQ(r.stale_because, "instructions edited");

  // Empty: a map of no agents for the current inputs, and no role view.
  const RepoInput none = Repo({}, "git:/somewhere");
  r = One(none);
  EXPECT_EQ(r.origin, "");
  StoreMap(none.ID, r.input_revision, {});
  r = One(none);
  EXPECT_EQ(r.status, "empty");
  EXPECT_FALSE(r.abstraction.has_value());
  EXPECT_TRUE(r.agents.empty());
}

TEST_F(ObserveTest, FailedForTheseInputsIsNotQueuedUntilTheyChange) {
  const RepoInput repo = Repo({"a", "b"});
  const std::string rev = Revision(repo);
  StorePolicy(repo.ID, true);
  // Recorded for the current revision with no map stored, so the record says "failed" where it
  // would otherwise say "missing".
  ASSERT_TRUE(RecordFailure(state_.path(), repo.ID, rev, "the model said no", FromUnix(9)));
  wire::RepositoryMap r = One(repo, &Queue());
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "the model said no");
  EXPECT_TRUE(r.auto_refresh);
  // Auto refresh is on, yet no timer runs: retrying the same inputs is held back.
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  // The edit gives a new revision, the recorded failure no longer matches it, and the pending
  // timer shows that a refresh is now waiting.
  WriteFile(checkout_.Sub("agents/b.md"), "# b\nAsks a before merging.\n");
  clock_.Advance(6 * kSecond);
  r = One(repo, &Queue());
  EXPECT_EQ(r.status, "missing");
  EXPECT_NE(r.input_revision, rev);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
}

TEST_F(ObserveTest, StaleWithAutoRefreshIsQueuedOnceAfterTenSeconds) {
  const RepoInput repo = Repo({"a", "b"});
  // No fingerprint equals this text, so the map is stale from the start.
  StoreMap(repo.ID, "sha256:old", {"a", "b"});
  StorePolicy(repo.ID, true);
  Jobs& q = Queue();
  ASSERT_EQ(One(repo, &q).status, "stale");
  // Observes again at 2, 4, 6 and 8 seconds. If each call restarted the window, the job would not
  // start at 10 seconds as checked below.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(2 * kSecond);
    EXPECT_EQ(One(repo, &q).status, "stale");
  }
  EXPECT_EQ(gate_.Calls(), 0);
  Result<Stored> before = Load(state_.path(), repo.ID);
  ASSERT_TRUE(before);
  // While the window is open nothing is written to the folder; the job is still just a timer.
  EXPECT_FALSE(before->job.has_value());
  clock_.Advance(2 * kSecond);  // ten seconds after the first observation
  // The generation runs on another thread, so the test waits for it to enter the gate before it
  // looks for "generating".
  gate_.AwaitCalls(1);
  wire::RepositoryMap r = One(repo, &q);
  EXPECT_EQ(r.status, "generating");
  ASSERT_TRUE(r.job.has_value());
  EXPECT_EQ(r.job->state, "generating");
  // Three windows pass while the job is held in the gate. Its status is not "stale", so no second
  // refresh is asked for.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(10 * kSecond);
    One(repo, &q);
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(gate_.Calls(), 1);
}

TEST_F(ObserveTest, AShortenedQuietWindowQueuesSooner) {
  ObserverTimings t;
  t.auto_refresh_window = 3 * kSecond;
  // observeOne reads the timings when it starts the delay, so they must be set before the first
  // observation that queues.
  obs_.SetTimings(t);
  const RepoInput repo = Repo({"a", "b"});
  StoreMap(repo.ID, "sha256:old", {"a", "b"});
  StorePolicy(repo.ID, true);
  Jobs& q = Queue();
  ASSERT_EQ(One(repo, &q).status, "stale");
  // At 2 seconds the 3-second window is still open; one more second closes it.
  clock_.Advance(2 * kSecond);
  EXPECT_EQ(One(repo, &q).status, "stale");
  EXPECT_EQ(gate_.Calls(), 0);
  clock_.Advance(1 * kSecond);
  gate_.AwaitCalls(1);
  EXPECT_EQ(One(repo, &q).status, "generating");
}

TEST_F(ObserveTest, WithoutPolicyOrSwitchNeverQueued) {
  const RepoInput repo = Repo({"a"});
  StoreMap(repo.ID, "sha256:old", {"a"});
  // No policy is stored at all here; the next step stores one with the switch off, and both must
  // behave alike.
  EXPECT_EQ(One(repo, &Queue()).status, "stale");
  StorePolicy(repo.ID, false);
  EXPECT_EQ(One(repo, &Queue()).status, "stale");
  // Three times the ten seconds after which the earlier test sees its job start.
  clock_.Advance(30 * kSecond);
  EXPECT_EQ(One(repo, &Queue()).status, "stale");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(gate_.Calls(), 0);
}

TEST_F(ObserveTest, AReadingOfThisVeryMapIsShownAsItsRoleView) {
  const RepoInput repo = Repo({"a", "b"});
  StoreMap(repo.ID, "sha256:old", {"a", "b"});
  StoredAbstract abs;
  abs.schema = 1;
  abs.repository_id = repo.ID;
  abs.revision = "sha256:old";
  Abstract reading;
  reading.schema = 1;
  reading.repository_id = repo.ID;
  // The reading names the revision of the stored map, not of the current inputs, so it is shown
  // although the map itself is stale.
  reading.facts_revision = "sha256:old";
  reading.roles = {AbstractRole{"build", "Building", "Builds.", {}}};
  reading.agents = {AbstractAgent{.id = "a", .role = "build", .sentence = "Builds."},
                    AbstractAgent{.id = "b", .role = "build", .sentence = "Also builds."}};
  abs.abstract = reading;
  ASSERT_TRUE(SaveAbstract(state_.path(), abs));
  wire::RepositoryMap r = One(repo);
  ASSERT_TRUE(r.abstraction.has_value());
  EXPECT_EQ(r.abstraction->status, "ready");
  ASSERT_TRUE(r.abstraction->reading.has_value());
  EXPECT_FALSE(r.abstraction->reading->regions.empty());

  // A reading of other facts is not shown.
  reading.facts_revision = "sha256:older";
  abs.abstract = reading;
  ASSERT_TRUE(SaveAbstract(state_.path(), abs));
  r = One(repo);
  ASSERT_TRUE(r.abstraction.has_value());
  EXPECT_EQ(r.abstraction->status, "none");
}

TEST_F(ObserveTest, JobsInFlightAndLeftByDeadProcesses) {
  const RepoInput repo = Repo({"a", "b"});
  StoreMap(repo.ID, "sha256:old", {"a", "b"});
  StorePolicy(repo.ID, true);
  StoredAbstract abs;
  abs.schema = 1;
  abs.repository_id = repo.ID;
  // Equal to the map's revision, which carry requires before it shows the refusal.
  abs.revision = "sha256:old";
  abs.refused = "the reading cited a line that is not there";
  ASSERT_TRUE(SaveAbstract(state_.path(), abs));
  wire::RepositoryMap r = One(repo);
  ASSERT_TRUE(r.abstraction.has_value());
  EXPECT_EQ(r.abstraction->status, "refused");
  EXPECT_EQ(r.abstraction->sentence, "the reading cited a line that is not there");

  // Queued by this process: in flight, the role view becomes "deriving".
  Job j{.schema = 2,
        .repository_id = repo.ID,
        .state = "queued",
        .fingerprint = "x",
        .started_at = FromUnix(1700000100),
        .sources = 4,
        .writer = ThisWriter()};
  ASSERT_TRUE(SaveJob(state_.path(), j));
  r = One(repo, &Queue());
  EXPECT_EQ(r.status, "queued");
  ASSERT_TRUE(r.job.has_value());
  EXPECT_EQ(r.job->state, "queued");
  EXPECT_EQ(r.job->started_at, FromUnix(1700000100));
  EXPECT_EQ(r.job->sources, 4);
  EXPECT_EQ(r.abstraction->status, "deriving");
  EXPECT_EQ(r.abstraction->sentence, "Kesh is reading how these agents work together.");

  // Queued by a process that is gone: not in flight, yet it holds back the
  // automatic refresh.
  testing::IdleChild child;
  ASSERT_GT(child.pid(), 0);
  child.Stop();
  j.writer = Writer{child.pid(), Time{}};
  ASSERT_TRUE(SaveJob(state_.path(), j));
  r = One(repo, &Queue());
  EXPECT_EQ(r.status, "stale");
  EXPECT_FALSE(r.job.has_value());
  // The refusal is back because carry works it out anew from the folder; "deriving" was never
  // stored.
  EXPECT_EQ(r.abstraction->status, "refused");
  // The map is stale and auto refresh is on, so the leftover job is what keeps the timer from
  // starting.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(ObserveTest, UnwritableJobRecordOverridesEveryState) {
  const RepoInput repo = Repo({"a"});
  const std::string rev = Revision(repo);
  // Map and revision agree, so without the write error and the job below this record would be
  // "ready".
  StoreMap(repo.ID, rev, {"a"});
  // The queue writes into a state folder that is a file, so each of its
  // writes fails; the observation reads the real one.
  WriteFile(state_.Sub("not-a-folder"), "x");
  std::unique_ptr<Jobs> broken =
      NewJobs(state_.Sub("not-a-folder"), nullptr, nullptr, clock_,
              [this](const Context& c, const Request& r) { return gate_(c, r); });
  // Enqueue still answers "queued"; the failed write shows up later, through WriteError.
  EXPECT_EQ(broken->Enqueue(repo, rev).first, "queued");
  gate_.AwaitCalls(1);
  // Put into the real folder so that the observation finds a job in flight, the branch with the
  // highest precedence, and must still report the write error.
  Job j{.schema = 2, .repository_id = repo.ID, .state = "generating", .writer = ThisWriter()};
  ASSERT_TRUE(SaveJob(state_.path(), j));
  wire::RepositoryMap r = One(repo, broken.get());
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason.rfind("the map state could not be written: ", 0), 0u) << r.reason;
  EXPECT_FALSE(r.job.has_value());
  // The queue is local to this test, so the gate has to open here, before its Close, and not in
  // the fixture's destructor.
  gate_.Open();
  broken->Close();
}

TEST_F(ObserveTest, UnreadableFolderIsUnavailableAndNeverRefreshed) {
  const RepoInput repo = Repo({"a"});
  // Text that is no valid JSON makes the load fail, so the record is returned before any map
  // content or revision is filled in.
  WriteFile(DirFor(state_.path(), repo.ID) + "/map.json", "{broken");
  wire::RepositoryMap r = One(repo, &Queue());
  EXPECT_EQ(r.status, "unavailable");
  EXPECT_EQ(r.reason.rfind("map.json could not be read: ", 0), 0u) << r.reason;
  EXPECT_EQ(r.input_revision, "");
  EXPECT_TRUE(r.agents.empty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // One returns the record alone, so this observes again to check what is left in the second
  // result.
  auto [maps, seen] = obs_.Observe(state_.path(), {repo}, &Queue(), clock_);
  EXPECT_EQ(seen.at(repo.ID).Unreadable, r.reason);
  EXPECT_EQ(seen.at(repo.ID).Revision, "");
}

TEST_F(ObserveTest, RecordsAreSortedById) {
  auto [maps, seen] =
      obs_.Observe(state_.path(), {Repo({"a"}, "git:z"), Repo({"b"}, "git:m")}, nullptr, clock_);
  ASSERT_EQ(maps.maps.size(), 2u);
  EXPECT_EQ(maps.maps[0].repository_id, "git:m");
  EXPECT_EQ(maps.maps[1].repository_id, "git:z");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ObserveHelpers, OriginOf) {
  struct Case {
    const char* id;
    const char* origin;
    bool remote;
  };
  for (const Case& c :
       std::vector<Case>{{"remote:github.com/acme/app", "github.com/acme/app", true},
                         {"git:abc123", "", false},
                         {"path:/src/x", "", false}}) {
    auto [origin, remote] = OriginOf(c.id);
    EXPECT_EQ(origin, c.origin) << c.id;
    EXPECT_EQ(remote, c.remote) << c.id;
  }
}

TEST(ObserveHelpers, RaiseWithFindsTheChartersAgent) {
  std::vector<RosterEntry> roster = {Agent("q"), Agent("r"), Agent("r2")};
  // Both r and r2 now claim agents/r.md, and r is expected because it comes first.
  roster[2].Charter = "agents/r.md";  // a later entry with the same charter loses
  wire::RepositoryMapDiagnostic cites, none, kept;
  // The first source matches no charter, the second matches r once "./" is dropped, and the search
  // stops before it reaches q.
  cites.sources = {{.path = "docs/x.md"}, {.path = "./agents/r.md"}, {.path = "agents/q.md"}};
  none.sources = {{.path = "docs/x.md"}};
  // It has no sources, so nothing may overwrite the value it came with.
  kept.raise_with = "owner";
  std::vector<wire::RepositoryMapDiagnostic> out = raiseWith({cites, none, kept}, roster);
  EXPECT_EQ(out[0].raise_with, "r");
  EXPECT_EQ(out[1].raise_with, "");
  EXPECT_EQ(out[2].raise_with, "owner");
  // An empty roster returns the diagnostics unchanged.
  EXPECT_EQ(raiseWith({cites}, {})[0].raise_with, "");
}

TEST(ObserveHelpers, StaleBecause) {
  Map m;
  // b appears twice in the map, so an empty roster must give "2 agents removed" and not 3.
  for (const char* n : {"a", "b", "b"}) m.agents.push_back(MapAgent(n));
  struct Case {
    std::vector<std::string> roster;
    const char* want;
  };
  for (const Case& c :
       std::vector<Case>{{{"a", "b"}, "instructions edited"},
                         {{"a", "b", "c"}, "1 agent declared"},
                         {{"a"}, "1 agent removed"},
                         {{}, "2 agents removed"},
                         {{"x", "y", "a"}, "2 agents declared \u00b7 1 agent removed"}}) {
    std::vector<RosterEntry> roster;
    for (const std::string& n : c.roster) roster.push_back(Agent(n));
    EXPECT_EQ(staleBecause(m, roster), c.want);
  }
}

}  // namespace
}  // namespace kesh::agentmap
