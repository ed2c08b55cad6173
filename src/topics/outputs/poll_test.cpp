/*
 * Exercises a polling pass over a forge's pull requests, and the queue helpers behind it, with a
 * real engine and git checkout but fake forge calls. A typical test opens the engine, seeds
 * sessions and stored records, runs pollPRs or askPendingPR at a fixed time, then reads the
 * recorded calls and a snapshot of the store. The fakes append to one list before they answer or
 * fail, so its order and length show how a pass spent its calls. BackstopTest adds the branch
 * lookup for pending creates and can break in on a chosen store update. Tests that open several
 * engines close each one and empty the state folder before the next.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/tables_catalog.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "forge/gh_pr.h"
#include "forge/pr_discovery.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "supervise/breaker.h"
#include "supervise/errors.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/scan.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// Stored ages are written relative to this fixed instant, so waits and back-offs can be compared
// exactly instead of with a tolerance.
const Time kPollT0 = FromUnix(1'800'000'000);
constexpr const char* kAppRepo = "remote:github.com/octo/app";

std::string AppPR(int n) { return "https://github.com/octo/app/pull/" + std::to_string(n); }

// One forge call as the fakes saw it.
struct ForgeCall {
  std::string kind;  // "pr", "page" or "branch"
  // Holds the URL for "pr", repository@cursor for "page" and folder@branch for "branch". A first
  // page has an empty cursor, so its entry ends in "@".
  std::string what;
  bool checks = false;
};

// Fixture for whole passes. It replaces the forge hooks with fakes that record into calls_, and
// leaves opening the engine to the test, because the call budget is fixed when the engine is
// built.
class PollTest : public engine::TreeHomeTest {
 protected:
  PollTest() : repos_("/var/tmp") {}
  void SetUp() override {
    TreeHomeTest::SetUp();
    // Overrides a value inherited from the surrounding environment; a run started with "off" there
    // would make no forge calls and fail most of these tests.
    env_.Set("KESH_FORGE", "");
    // Symlinks are resolved first because git reports resolved paths, and the tests compare app_
    // literally with the folder stored in a scan and with the one passed to the branch lookup.
    const std::string root = std::filesystem::canonical(repos_.path()).string();
    app_ = root + "/app";
    kesh::testing::InitRepo(app_);
    kesh::testing::Git(app_, {"remote", "add", "origin", "https://github.com/octo/app.git"});
    // Must be read before the fake is installed below, since TearDown puts this copy back. The
    // fakes capture this fixture, so they must not be called once it is gone.
    savedPage_ = out::AskPRPage();
    // Recording comes before the error check, so a failed ask counts as a call too. On failure the
    // state is "unknown" and travels with the error; otherwise the pull request is open on branch
    // "feature".
    out::AskPR() = [this](const Context&, const std::string& url, const out::Headings&, bool checks) {
      calls_.push_back({"pr", url, checks});
      if (prErr_) return std::pair<out::PRState, Status>{out::PRState{.State = "unknown"}, Fail(*prErr_)};
      return std::pair<out::PRState, Status>{out::PRState{.State = "open", .Head = "feature"}, Ok()};
    };
    // Whatever repository and cursor are asked for, a successful page lists just pull request 500
    // of the app. A pass that pages can therefore file one new discovery and go on to ask about
    // it.
    out::AskPRPage() = [this](const Context&, const std::string& repo, const std::string& cursor) -> Result<out::PRPage> {
      calls_.push_back({"page", repo + "@" + cursor});
      if (pageErr_) return Fail(*pageErr_);
      out::PRPage page;
      out::DiscoveredPR d;
      d.URL = AppPR(500);
      d.State = "open";
      d.Discovery.RepositoryID = kAppRepo;
      d.Discovery.Author = "someone";
      page.PRs.push_back(d);
      page.TotalCount = 1;
      return page;
    };
    // dst is written only on success. With branchAnswer_ left at its default the call succeeds but
    // names no pull request, which is how a test plays "nothing found".
    out::AskBranchPRContext() = [this](const Context&, const std::string& dir, const std::string& head,
                                       const std::string&, out::BranchPR& dst) -> Status {
      calls_.push_back({"branch", dir + "@" + head});
      if (branchErr_) return Fail(*branchErr_);
      dst = branchAnswer_;
      return Ok();
    };
  }
  void TearDown() override {
    out::ResetAskPRForTests();
    out::AskPRPage() = savedPage_;
    TreeHomeTest::TearDown();
  }
  // Builds a fresh engine over the current state folder. per_pass is the number of forge calls one
  // pass may make. A test that calls this again must close the previous engine and clear the
  // folder first, or records of the earlier case leak into the next.
  void Open(int64_t per_pass = 10) {
    config::Config c = Cfg();
    c.ForgePerPass = per_pass;
    c.OutputsHorizon = 24 * kHour;
    c.OutputsInterval = 20 * kSecond;
    e_ = engine::Engine::New(c, engine::WithTablesOnly(topics::scratchpad::ScratchpadSchema()));
    ScanState& st = StateOf(*e_);
    // The scan state is shared with the engine, so its hooks are replaced under its mutex. From
    // here on, lines the poll would print land in said_, and an empty said_ proves a silent pass.
    std::lock_guard lock(st.mu);
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // Writes directly to the store, past the update hook that Interfere installs, so seeding does
  // not disturb its count. A failed ASSERT here leaves only this helper; the calling test carries
  // on.
  void Change(const std::function<void(out::State&)>& fn) {
    Status s = Out().Update(fn);
    ASSERT_TRUE(s) << s.error().text();
  }
  std::shared_ptr<const out::State> Snap() { return Out().Snapshot(); }
  // A live session working in the app checkout.
  void LiveSession(Time at) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.ID = "ses_live";
      ses.NativeID = "live";
      ses.Runtime = "claude_code";
      ses.Cwd = app_;
      ses.StartedAt = at;
      ses.LastEventAt = at;
      s.Touch(ses.ID);
      s.PutSession(ses);
    });
    ASSERT_TRUE(st) << st.error().text();
    e_->Reg()->Model().Invalidate();
  }
  // n discovered pull requests of the app never asked about.
  void Discover(int from, int n) {
    Change([&](out::State& s) {
      // Emplaced only when absent, because emplacing over an existing map would drop the
      // discoveries already in it.
      if (!s.PRDiscoveries) s.PRDiscoveries.emplace();
      for (int i = from; i < from + n; ++i) {
        out::PRDiscovery d;
        d.RepositoryID = kAppRepo;
        d.FirstSeenAt = kPollT0 - kHour;
        d.LastSeenAt = kPollT0 - kHour;
        (*s.PRDiscoveries)[AppPR(i)] = std::make_shared<const out::PRDiscovery>(d);
        s.Mark("pr_discoveries", AppPR(i));
      }
    });
  }
  // Null means no schedule has been saved, which the tests read as a pass that ended before its
  // forge part.
  const out::PRPollSchedule* Schedule(const out::State& s) {
    if (!s.PRPollSchedules) return nullptr;
    auto it = s.PRPollSchedules->find("global");
    return it == s.PRPollSchedules->end() ? nullptr : it->second.get();
  }
  // Null means the pass recorded nothing about this repository, not even that a live session works
  // in it.
  const out::PRDiscoveryScan* ScanOf(const out::State& s, const std::string& repo) {
    if (!s.PRDiscoveryScans) return nullptr;
    auto it = s.PRDiscoveryScans->find(repo);
    return it == s.PRDiscoveryScans->end() ? nullptr : it->second.get();
  }
  // A clock that moves step at every reading.
  PollClock Stepping(Duration step) {
    auto n = std::make_shared<int64_t>(0);
    return [n, step] { return kPollT0 + (*n)++ * step; };
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> k;
    for (const ForgeCall& c : calls_) k.push_back(c.kind);
    return k;
  }

  kesh::testing::TempDir repos_;
  kesh::testing::ScopedEnv env_;
  std::string app_;
  std::vector<std::string> said_;
  std::vector<ForgeCall> calls_;
  // Each error, once set, fails every call of its kind until it is reset, so one setting can cover
  // several passes.
  std::optional<Error> prErr_, pageErr_, branchErr_;
  out::BranchPR branchAnswer_;
  out::AskPRPageFn savedPage_;
};

// Follows one pass from live session to stored answer: the session's repository is paged, the page
// files pull request 500 as a discovery, and the same pass asks for its state, with checks.
TEST_F(PollTest, OnePassPagesTheLiveRepositoryAndAsksItsPullRequestsWithChecks) {
  Open();
  LiveSession(kPollT0);
  HandoffRead read = pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  (void)read;
  auto s = Snap();
  // The page comes when nothing else is due, then the discovery it filed is asked.
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"page", "pr"})) << said_.size();
  // Nothing follows the "@": a repository without a scan record is read from its first page.
  EXPECT_EQ(calls_[0].what, std::string(kAppRepo) + "@");
  EXPECT_EQ(calls_[1].what, AppPR(500));
  EXPECT_TRUE(calls_[1].checks);
  ASSERT_TRUE(s->PRDiscoveries && s->PRDiscoveries->contains(AppPR(500)));
  // The ask is stamped on the discovery itself as well as saved as an answer, so a discovery that
  // was asked can be told from one that is merely known.
  EXPECT_FALSE(IsZero(s->PRDiscoveries->at(AppPR(500))->LastStateAskedAt));
  const out::PRState* a = nullptr;
  // Looks for the number inside the key, so the test does not depend on how the store spells the
  // URL.
  for (const auto& [k, v] : *s->PRs)
    if (k.find("/pull/500") != std::string::npos) a = v.get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->State, "open");
  // A single call fetched both state and checks, so the two stamps must be equal.
  EXPECT_EQ(a->ChecksAt, a->At);
  const out::PRDiscoveryScan* scan = ScanOf(*s, kAppRepo);
  ASSERT_NE(scan, nullptr);
  // The pass also notes when the repository last had a live session and which folder it worked in.
  EXPECT_EQ(scan->LastLiveAt, kPollT0);
  EXPECT_EQ(scan->Cwd, app_);
  EXPECT_TRUE(said_.empty()) << said_.front();
}

// Two switches stop the forge calls: KESH_FORGE set to exactly "off", and a budget of zero. The
// match is case-sensitive, so "OFF" still polls. A stopped pass also saves no schedule.
TEST_F(PollTest, ForgeSwitches) {
  struct Case {
    const char* forge;  // null: unset
    int64_t per_pass;
    bool polls;
  };
  const std::vector<Case> cases = {
      {"off", 10, false},
      {"OFF", 10, true},
      {nullptr, 0, false},
      {nullptr, 10, true},
  };
  for (const Case& c : cases) {
    if (c.forge) env_.Set("KESH_FORGE", c.forge); else env_.Set("KESH_FORGE", "");
    Open(c.per_pass);
    Discover(1, 1);
    // The fixture outlives the loop, so calls of the previous case have to be dropped before
    // counting.
    calls_.clear();
    pollPRs(*e_, kPollT0, Stepping(kMillisecond));
    auto s = Snap();
    EXPECT_EQ(!calls_.empty(), c.polls) << (c.forge ? c.forge : "-") << " " << c.per_pass;
    EXPECT_EQ(Schedule(*s) != nullptr, c.polls) << (c.forge ? c.forge : "-") << " " << c.per_pass;
    // The engine has to be closed before its folder is removed, as it still has the stores there
    // open. The empty folder is then created again for the next Open.
    ASSERT_TRUE(e_->Close());
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// With a page due, a pass keeps its last call for it: a budget of 10 gives nine asks and then the
// page, though 30 discoveries wait. Running short of time brings that page forward, and shorter
// still means no call is started.
TEST_F(PollTest, TheBudgetAndThePassBoundPlaceTheForcedPage) {
  struct Case {
    const char* name;
    int64_t per_pass;
    int discovered;
    Duration step;
    std::vector<std::string> kinds;
  };
  // Both lists come from the same 30 due discoveries. Only the clock step differs: 1 ms leaves the
  // budget as the limit, 2 s makes time run out after six asks.
  const std::vector<std::string> p9 = {"pr", "pr", "pr", "pr", "pr", "pr", "pr", "pr", "pr", "page"};
  const std::vector<std::string> p7 = {"pr", "pr", "pr", "pr", "pr", "pr", "page"};
  const std::vector<Case> cases = {
      {"tenth call of the budget", 10, 30, kMillisecond, p9},
      {"under 8 s left", 10, 30, 2 * kSecond, p7},
      {"under 4 s left from the start", 10, 30, 17 * kSecond, {}},
      {"one call with work due", 1, 30, kMillisecond, {"pr"}},
      {"one call with nothing else due", 1, 0, kMillisecond, {"page"}},
  };
  for (const Case& c : cases) {
    Open(c.per_pass);
    LiveSession(kPollT0);
    if (c.discovered > 0) Discover(1, c.discovered);
    calls_.clear();
    pollPRs(*e_, kPollT0, Stepping(c.step));
    EXPECT_EQ(Kinds(), c.kinds) << c.name;
    ASSERT_TRUE(e_->Close());
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// Not finding the forge program says nothing about a single pull request, so the failure is
// charged to the global schedule and no URL is marked as tried. One clean call wipes the failure
// count, the retry time and the error text.
TEST_F(PollTest, AMissingGHBacksTheWholePollOffAndACleanCallResetsIt) {
  Open();
  Discover(1, 1);
  prErr_ = Error(supervise::kErrExecNotFound);
  Time now = kPollT0;
  // The wait doubles from 20 s and is capped: a fifth doubling would give 320 s but is held at 300
  // s, and stays there. The passes therefore run at 0, 20, 60, 140, 300 and 600 s after kPollT0.
  for (Duration want : {20 * kSecond, 40 * kSecond, 80 * kSecond, 160 * kSecond, 300 * kSecond, 300 * kSecond}) {
    calls_.clear();
    // The clock stays at kPollT0 while `now` moves on, so the expected waits come out only if
    // RetryAt is counted from the `now` argument.
    pollPRs(*e_, now, Stepping(Duration::zero()));
    // One failure of this sort ends the pass; no other call is tried after it.
    EXPECT_EQ(calls_.size(), 1u);
    const out::PRPollSchedule* sched = Schedule(*Snap());
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(sched->RetryAt - now, want);
    EXPECT_FALSE(sched->LastError.empty());
    // Inside the back-off nothing is asked.
    calls_.clear();
    pollPRs(*e_, sched->RetryAt - kSecond, Stepping(Duration::zero()));
    EXPECT_TRUE(calls_.empty());
    // The next pass runs exactly at RetryAt and must ask again, so the retry time itself is
    // already outside the back-off, while one second earlier is inside.
    now = sched->RetryAt;
  }
  EXPECT_TRUE(PollStateOf(*e_).triedAt.empty());
  prErr_.reset();
  pollPRs(*e_, now, Stepping(Duration::zero()));
  const out::PRPollSchedule* sched = Schedule(*Snap());
  EXPECT_EQ(sched->FailureCount, 0);
  EXPECT_TRUE(IsZero(sched->RetryAt));
  EXPECT_TRUE(sched->LastError.empty());
}

// The global back-off is checked before any repository bookkeeping: the live repository gets no
// scan record, although a normal pass would create one.
TEST_F(PollTest, APassInsideTheBackOffChangesNothing) {
  Open();
  LiveSession(kPollT0);
  Discover(1, 1);
  Change([&](out::State& s) {
    s.PRPollSchedules.emplace();
    (*s.PRPollSchedules)["global"] =
        std::make_shared<const out::PRPollSchedule>(out::PRPollSchedule{.RetryAt = kPollT0 + kMinute, .FailureCount = 2});
    s.Mark("pr_poll_schedule", "global");
  });
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(ScanOf(*Snap(), kAppRepo), nullptr);
}

// Only one pass may poll a state folder at a time. One that finds the lock taken gives up without
// a call, a message or a scan record, and leaves the work to the holder.
TEST_F(PollTest, AHeldPollLockEndsThePassSilently) {
  Open();
  LiveSession(kPollT0);
  Discover(1, 1);
  auto held = out::TryPollLock(tmp_.Sub("state"), "pr-poll.lock");
  // Two separate outcomes: the result itself says whether trying the lock worked, and the optional
  // inside says whether it was obtained.
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->has_value());
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(said_.empty());
  EXPECT_EQ(ScanOf(*Snap(), kAppRepo), nullptr);
  // Emptying the optional releases the lock, so the same pass now goes through.
  held->reset();
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_FALSE(calls_.empty());
}

// An open breaker refuses calls to the whole forge, so the pass stops after the first of three due
// asks and backs off globally. The repository gets no retry time and the URL is not marked as
// tried, since neither caused the refusal.
TEST_F(PollTest, ABreakerOpenAskBacksOffGloballyButNotTheRepository) {
  Open();
  Discover(1, 3);
  prErr_ = Error(supervise::kErrOpen);
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_EQ(calls_.size(), 1u);
  auto s = Snap();
  const out::PRPollSchedule* sched = Schedule(*s);
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(sched->FailureCount, 1);
  EXPECT_GT(sched->RetryAt, kPollT0);
  const out::PRDiscoveryScan* scan = ScanOf(*s, kAppRepo);
  EXPECT_TRUE(scan == nullptr || IsZero(scan->RequestRetryAt));
  EXPECT_TRUE(PollStateOf(*e_).triedAt.empty());
}

// A retry time on the repository holds back its pull requests even though both are due and no
// global back-off is in force. There is no live session, so no page is made either.
TEST_F(PollTest, ARepositoryBackingOffItsAsksContributesNoURLs) {
  Open();
  Discover(1, 2);
  Change([&](out::State& s) {
    s.PRDiscoveryScans.emplace();
    out::PRDiscoveryScan scan;
    scan.Repository = kAppRepo;
    scan.RequestRetryAt = kPollT0 + kMinute;
    (*s.PRDiscoveryScans)[kAppRepo] = std::make_shared<const out::PRDiscoveryScan>(scan);
    s.Mark("pr_discovery_scans", kAppRepo);
  });
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_TRUE(calls_.empty());
}

// NextLane picks the kind of work that goes first: 0 starts with the branch lookup, 1 with the
// pull request asks. Values outside the known lanes, here 7 and -1, behave as 0 and are not
// wrapped round.
TEST_F(PollTest, TheRotationStartsAtTheStoredLaneAndAnUnknownOneStartsAtZero) {
  struct Case {
    int64_t next;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{{7, "branch"}, {-1, "branch"}, {1, "pr"}, {0, "branch"}}) {
    Open();
    Discover(1, 1);
    out::PendingPRCreate p;
    p.Session = "ses_a";
    p.ToolCallID = "call_1";
    p.RepositoryID = kAppRepo;
    p.Cwd = app_;
    p.At = kPollT0 - 20 * kMinute;
    p.EndedAt = kPollT0 - 10 * kMinute;
    p.EndStatus = "completed";
    Change([&](out::State& s) {
      out::PutPending(s, p);
      s.Mark("pending_pr_creates", out::PendingKey(p));
      s.PRPollSchedules.emplace();
      (*s.PRPollSchedules)["global"] = std::make_shared<const out::PRPollSchedule>(out::PRPollSchedule{.NextLane = c.next});
      s.Mark("pr_poll_schedule", "global");
    });
    calls_.clear();
    pollPRs(*e_, kPollT0, Stepping(kMillisecond));
    ASSERT_FALSE(calls_.empty()) << c.next;
    EXPECT_EQ(calls_[0].kind, c.first) << c.next;
    // Starting elsewhere changes the order, not the amount: the pending create and the discovery
    // cost one call each, whichever goes first.
    EXPECT_EQ(calls_.size(), 2u) << c.next;
    ASSERT_TRUE(e_->Close());
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// Calls the ordering helpers directly on a hand-made state, with no pass and nothing saved, so
// each rule can be seen apart from budget and time.
TEST_F(PollTest, QueuesOrderTheirWork) {
  Open();
  out::State s = out::NewState();
  s.PRs.emplace();
  s.PRDiscoveryScans.emplace();
  auto answer = [&](const std::string& url, std::string state, Time at, Time checks) {
    out::PRState a;
    a.State = std::move(state);
    a.At = at;
    a.ChecksAt = checks;
    (*s.PRs)[url] = std::make_shared<const out::PRState>(a);
  };
  const std::string a = AppPR(1), b = AppPR(2), c = AppPR(3), d = AppPR(4), off = "https://github.com/octo/off/pull/1";
  answer(a, "merged", kPollT0 - 9 * kHour, kPollT0 - 9 * kHour);
  // Answered 1 h ago but its checks are 3 h old, so it shows which of the two stamps the wait is
  // counted from.
  answer(b, "open", kPollT0 - kHour, kPollT0 - 3 * kHour);
  answer(c, "open", kPollT0 - 2 * kHour, kPollT0 - 2 * kHour);
  out::PRDiscoveryScan held;
  // Holds the other repository for one second only, which lets the two calls below look at both
  // sides of the limit.
  held.RequestRetryAt = kPollT0 + kSecond;
  (*s.PRDiscoveryScans)["remote:github.com/octo/off"] = std::make_shared<const out::PRDiscoveryScan>(held);

  // off is dropped because its repository is still held, and c because the second argument names
  // it. The rest keep their input order.
  EXPECT_EQ(eligiblePRs({a, off, b, c}, {c}, s, kPollT0), (std::vector<std::string>{a, b}));
  // At exactly RequestRetryAt the repository is free again.
  EXPECT_EQ(eligiblePRs({off}, {}, s, kPollT0 + kSecond), (std::vector<std::string>{off}));

  // Tier 0 (declared, never tried) first, merged last; inside a tier the longest wait first (b waited since
  // its checks).
  std::vector<std::string> urls = {a, c, b, d};
  // c leads because it is declared and untried. d has no answer and was tried 10 h ago, so it
  // precedes b with its 3 h. a has waited 9 h but is merged, and that puts it behind both.
  longestWaitingFirst(urls, s, {{d, kPollT0 - 10 * kHour}}, {c});
  EXPECT_EQ(urls, (std::vector<std::string>{c, d, b, a}));
  // Tried no later than its answer: tier 0.
  urls = {d, b};
  // b was tried 2 h ago and answered 1 h ago, so it goes ahead of d, which was tried 5 h ago
  // without an answer, although d has waited longer.
  longestWaitingFirst(urls, s, {{b, kPollT0 - 2 * kHour}, {d, kPollT0 - 5 * kHour}}, {});
  EXPECT_EQ(urls, (std::vector<std::string>{b, d}));

  // Pages: never attempted first, then by last attempt, ties by key.
  auto scan = [&](const std::string& repo, Time attempt, Time front) {
    out::PRDiscoveryScan sc;
    sc.Repository = repo;
    sc.LastAttemptAt = attempt;
    sc.LastFrontAt = front;
    (*s.PRDiscoveryScans)[repo] = std::make_shared<const out::PRDiscoveryScan>(sc);
  };
  scan("remote:github.com/o/a", kPollT0 - kMinute, kPollT0 - kMinute);
  scan("remote:github.com/o/b", kPollT0 - 2 * kMinute, kPollT0 - 2 * kMinute);
  scan("remote:github.com/o/c", kPollT0 - kMinute, kPollT0 - kMinute);
  scan("remote:github.com/o/fresh", kPollT0 - kSecond, kPollT0 - kSecond);
  // The map goes from repository to a folder in it. Only repositories listed here can be
  // candidates, so the held one above plays no part.
  const std::map<std::string, std::string> repos = {{"remote:github.com/o/a", "/a"},
                                                    {"remote:github.com/o/b", "/b"},
                                                    {"remote:github.com/o/c", "/c"},
                                                    {"remote:github.com/o/fresh", "/f"},
                                                    {"remote:github.com/o/none", "/n"}};
  // b was attempted 2 min ago and leads; a and c tie at 1 min and fall back to key order. fresh
  // was paged 1 s ago, inside the 20 s interval, and none has no scan record, so both are left
  // out.
  EXPECT_EQ(discoveryPageCandidates(s, repos, kPollT0, 20 * kSecond),
            (std::vector<std::string>{"remote:github.com/o/b", "remote:github.com/o/a", "remote:github.com/o/c"}));
}

// ---- The branch backstop ----

class BackstopTest : public PollTest {
 protected:
  void SetUp() override {
    PollTest::SetUp();
    Open();
    LiveSession(kPollT0);
    kesh::testing::Git(app_, {"checkout", "-q", "-b", "feature"});
  }
  // A create whose tool call ended normally ten minutes ago. Head is left empty, so the lookup has
  // to take the branch from the checkout in Cwd.
  out::PendingPRCreate Ordinary() {
    out::PendingPRCreate p;
    p.Session = "ses_live";
    p.ToolCallID = "call_1";
    p.Tool = "Bash";
    p.RepositoryID = kAppRepo;
    p.Cwd = app_;
    p.At = kPollT0 - 20 * kMinute;
    p.EndedAt = kPollT0 - 10 * kMinute;
    p.EndStatus = "completed";
    return p;
  }
  // A create whose result held no URL. It carries its own branch and is timed by ResultAt, so the
  // end fields are cleared. The different call ID gives it a key of its own beside Ordinary's.
  out::PendingPRCreate NoURL() {
    out::PendingPRCreate p = Ordinary();
    p.ToolCallID = "call_2";
    p.ResultKind = "no_url";
    p.Head = "feature";
    p.ResultAt = kPollT0 - 10 * kMinute;
    p.EndedAt = Time{};
    p.EndStatus.clear();
    return p;
  }
  void Put(const out::PendingPRCreate& p) {
    Change([&](out::State& s) {
      out::PutPending(s, p);
      s.Mark("pending_pr_creates", out::PendingKey(p));
    });
  }
  // Returns a copy, so the result stays valid after the snapshot is released and does not change
  // with later updates. A create that is not stored makes at() throw and fails the test.
  out::PendingPRCreate Stored(const out::PendingPRCreate& p) {
    auto s = Snap();
    return *s->PendingPRCreates->at(out::PendingKey(p));
  }
  // A pull request on the expected branch, created one minute after the create began, so for the
  // creates used here it dates from 19 minutes before kPollT0.
  out::BranchPR Match(const out::PendingPRCreate& p, int n = 77) {
    return out::BranchPR{.URL = AppPR(n), .State = "OPEN", .CreatedAt = FormatRFC3339(p.At + kMinute),
                         .HeadRefName = "feature", .Mergeable = "MERGEABLE", .HeadRefOid = " abc123 "};
  }
  // Runs fn on the state inside the n-th update of the poll (1-based), or fails it.
  void Interfere(int n, std::function<void(out::State&)> fn, bool fail = false) {
    auto count = std::make_shared<int>(0);
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.update = [this, count, n, fn, fail](journal::Pending*, const std::function<void(out::State&)>& change) -> Status {
      // Returns before the store is touched, so nothing of the failed update is kept. Other
      // updates pass through unchanged.
      if (++*count == n && fail) return Fail(Error("disk full"));
      return Out().Update([&](out::State& s) {
        if (*count == n && fn) fn(s);
        change(s);
      });
    };
  }
};

// Creates that cannot be looked up are settled as "not_asked", with the reason in OutcomeDetail.
// `used` stays false because no forge call was spent, and the status is a success: a refusal is a
// final answer, not an error.
TEST_F(BackstopTest, RefusalsSettleWithoutACall) {
  out::PendingPRCreate headless = NoURL();
  headless.Head.clear();
  out::PendingPRCreate nowhere = Ordinary();
  nowhere.Cwd = repos_.Sub("not-a-checkout");
  // The folder has to exist, so that the refusal comes from git finding no checkout there and not
  // from a missing path.
  std::filesystem::create_directories(nowhere.Cwd);
  // A linked worktree moved away: git still answers from it, but no listed
  // worktree holds the folder.
  out::PendingPRCreate moved = Ordinary();
  moved.ToolCallID = "call_moved";
  kesh::testing::Git(app_, {"worktree", "add", "-q", "-b", "moved", repos_.Sub("wt")});
  std::filesystem::rename(repos_.Sub("wt"), repos_.Sub("wt-moved"));
  moved.Cwd = repos_.Sub("wt-moved");
  struct Case {
    out::PendingPRCreate p;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{headless, "the original create branch is unknown"},
                                         {nowhere, "git could not list the worktrees of "},
                                         {moved, "no worktree of that repository holds " + moved.Cwd}}) {
    Put(c.p);
    auto [used, err] = askPendingPR(*e_, Context::Background(), c.p, kPollT0);
    EXPECT_FALSE(used);
    EXPECT_TRUE(err);
    const out::PendingPRCreate got = Stored(c.p);
    EXPECT_EQ(got.Outcome, "not_asked");
    // rfind with position 0 tests for a prefix; the rest of the message may carry a path or git's
    // own words.
    EXPECT_EQ(got.OutcomeDetail.rfind(c.prefix, 0), 0u) << got.OutcomeDetail;
  }
  EXPECT_TRUE(calls_.empty());
}

// A match is filed in two ways. An ordinary create gets a detected row, while a no-URL create gets
// a discovery that points back to it through PendingKey. Both creates end as "minted".
TEST_F(BackstopTest, AnOrdinaryCreateMintsADetectedRowAndANoURLCreateADiscovery) {
  const out::PendingPRCreate ord = Ordinary();
  const out::PendingPRCreate nourl = NoURL();
  Put(ord);
  Put(nourl);
  branchAnswer_ = Match(ord);
  auto [used, err] = askPendingPR(*e_, Context::Background(), ord, kPollT0);
  EXPECT_TRUE(used);
  EXPECT_TRUE(err);
  branchAnswer_ = Match(nourl, 78);
  auto [used2, err2] = askPendingPR(*e_, Context::Background(), nourl, kPollT0);
  EXPECT_TRUE(used2);
  ASSERT_EQ(calls_.size(), 2u);
  // The ordinary create had no branch stored; "feature" was read from the checkout, and it is
  // saved back as Head.
  EXPECT_EQ(calls_[0].what, app_ + "@feature");
  auto s = Snap();
  const out::PendingPRCreate o = Stored(ord), n = Stored(nourl);
  EXPECT_EQ(o.Outcome, "minted");
  EXPECT_EQ(o.URL, AppPR(77));
  EXPECT_EQ(o.Head, "feature");
  EXPECT_EQ(n.Outcome, "minted");
  bool row = false;
  for (const auto& [id, d] : *s->Detected)
    if (d->Detail == out::kMintedByBackstopDetail && d->Ref == AppPR(77)) row = true;
  EXPECT_TRUE(row);
  // Runs only when the row is missing, and prints what was stored instead, to show whether the
  // reference or the detail differs.
  if (!row && s->Detected)
    for (const auto& [id, d] : *s->Detected) ADD_FAILURE() << id << " " << d->Ref << " " << d->Detail;
  ASSERT_TRUE(s->PRDiscoveries && s->PRDiscoveries->contains(AppPR(78)));
  const out::PRDiscovery& d = *s->PRDiscoveries->at(AppPR(78));
  EXPECT_EQ(d.Source, "pending_branch");
  EXPECT_EQ(d.PendingKey, out::PendingKey(nourl));
  EXPECT_EQ(d.Head, "feature");
  // Settled creates are no longer due.
  EXPECT_TRUE(pendingPRCandidates(*s, kPollT0 + kMinute, 24 * kHour).empty());
}

// askPendingPR is handed a copy of the create that may be out of date, so each save has to look at
// the stored record again inside its update. The two blocks change that record before the answer
// save and before the reservation.
TEST_F(BackstopTest, SavesReReadTheCreate) {
  // Another writer's "minted" survives a later "asked_none".
  {
    const out::PendingPRCreate p = Ordinary();
    Put(p);
    branchAnswer_ = {};
    Interfere(2, [&](out::State& s) {
      // Stored records are const and shared with snapshots, so a change copies the record, edits
      // the copy and swaps the pointer.
      out::PendingPRCreate m = *s.PendingPRCreates->at(out::PendingKey(p));
      m.Outcome = "minted";
      m.URL = AppPR(9);
      (*s.PendingPRCreates)[out::PendingKey(p)] = std::make_shared<const out::PendingPRCreate>(m);
    });
    auto [used, err] = askPendingPR(*e_, Context::Background(), p, kPollT0);
    EXPECT_TRUE(used);
    EXPECT_EQ(Stored(p).Outcome, "minted");
    EXPECT_EQ(Stored(p).URL, AppPR(9));
  }
  // A "no_url" create no longer due at the reservation is neither reserved nor asked.
  {
    out::PendingPRCreate p = NoURL();
    p.ToolCallID = "call_3";
    Put(p);
    calls_.clear();
    Interfere(1, [&](out::State& s) {
      out::PendingPRCreate m = *s.PendingPRCreates->at(out::PendingKey(p));
      // Moves the result from ten minutes ago to this very moment, so the create is too recent to
      // be asked about when the reservation reads it.
      m.ResultAt = kPollT0;
      (*s.PendingPRCreates)[out::PendingKey(p)] = std::make_shared<const out::PendingPRCreate>(m);
    });
    auto [used, err] = askPendingPR(*e_, Context::Background(), p, kPollT0);
    EXPECT_FALSE(used);
    EXPECT_TRUE(err);
    EXPECT_TRUE(calls_.empty());
    // An empty outcome leaves the create open, so a later pass can still take it up.
    EXPECT_EQ(Stored(p).Outcome, "");
  }
}

// The minted row's ID is derived from the create, so a row may already stand under it. The earlier
// row keeps its detail and time, and the create is settled all the same.
TEST_F(BackstopTest, AnEarlierDetectedRowWithTheMintedIDStays) {
  const out::PendingPRCreate p = Ordinary();
  Put(p);
  // Built with the same helper and URL so that it gets the ID the mint will use; only its detail
  // and time differ, which is what shows whether it was overwritten.
  out::Detected row = out::PendingRow(p, AppPR(77), "seen first", "pr_url");
  row.At = p.At - kMinute;
  Change([&](out::State& s) {
    if (!s.Detected) s.Detected.emplace();
    (*s.Detected)[row.ID] = std::make_shared<const out::Detected>(row);
    s.Mark("detected", row.ID);
  });
  branchAnswer_ = Match(p);
  auto [used, err] = askPendingPR(*e_, Context::Background(), p, kPollT0);
  EXPECT_TRUE(used);
  auto s = Snap();
  EXPECT_EQ(s->Detected->at(row.ID)->Detail, "seen first");
  EXPECT_EQ(s->Detected->at(row.ID)->At, row.At);
  EXPECT_EQ(Stored(p).Outcome, "minted");
}

// `used` is true because the failed call still came out of the budget. The error is both recorded
// on the create and returned, so the caller can act on it.
TEST_F(BackstopTest, AForgeErrorSettlesAskedUnavailableAndIsReturned) {
  const out::PendingPRCreate p = Ordinary();
  Put(p);
  branchErr_ = Error("HTTP 502: bad gateway");
  auto [used, err] = askPendingPR(*e_, Context::Background(), p, kPollT0);
  EXPECT_TRUE(used);
  ASSERT_FALSE(err);
  EXPECT_EQ(Stored(p).Outcome, "asked_unavailable");
  EXPECT_FALSE(Stored(p).OutcomeDetail.empty());
}

// The reservation is saved before the forge is called, so a lost answer leaves a defined state.
// For a no-URL create that is "asked_unavailable", which is final and prevents a second ask. An
// ordinary create only gets its branch filled in and stays due.
TEST_F(BackstopTest, AFailedAnswerSaveKeepsTheReservation) {
  const out::PendingPRCreate nourl = NoURL();
  const out::PendingPRCreate ord = Ordinary();
  Put(nourl);
  Put(ord);
  branchAnswer_ = Match(ord);
  for (const out::PendingPRCreate& p : {nourl, ord}) {
    // Installed anew for each create so that the count restarts: the reservation succeeds and the
    // save of the answer fails.
    Interfere(2, nullptr, true);
    auto [used, err] = askPendingPR(*e_, Context::Background(), p, kPollT0);
    EXPECT_TRUE(used);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "branch answer could not be saved");
  }
  EXPECT_EQ(Stored(nourl).Outcome, "asked_unavailable");
  EXPECT_EQ(Stored(nourl).OutcomeDetail, "the branch request was reserved; no answer has been recorded");
  EXPECT_EQ(Stored(ord).Outcome, "");
  EXPECT_EQ(Stored(ord).Head, "feature");
  const auto due = pendingPRCandidates(*Snap(), kPollT0 + kMinute, 24 * kHour);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(out::PendingKey(due[0]), out::PendingKey(ord));
  // The returned error stays general; the cause goes to the printed line, once for each of the two
  // creates.
  EXPECT_EQ(std::count(said_.begin(), said_.end(), "kesh: PR discovery could not save progress: disk full\n"), 2);
}

// A work store whose open work declares these pull requests.
class PollDeclaringStore : public FoldStore, public kesh::work::DeclaredPRLister {
 public:
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    return std::map<std::string, std::vector<kesh::work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view, const std::vector<std::string>&,
                       const std::vector<kesh::work::Ref>&, std::string_view, Time) override {
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override {
    return std::vector<kesh::work::HandedOffBranch>{};
  }
  // The pointer is not owned by the caller, so the store has to outlive its use; the test's
  // foldStore hook keeps it alive through a shared pointer.
  kesh::work::DeclaredPRLister* Declared() override { return this; }
  Result<std::vector<std::string>> OpenDeclaredPRs(const Context&) override { return declared; }
  Result<std::vector<kesh::work::DeclaredQuestion>> OpenDeclaredQuestions(const Context&) override {
    return std::vector<kesh::work::DeclaredQuestion>{};
  }
  std::vector<std::string> declared;
};

// Of seven declared pull requests, two are stale and five have recent answers. Both stale ones are
// asked but only three of the recent ones, which makes 5 calls. The budget of 10 is not what stops
// the other two.
TEST_F(PollTest, AfterThreeWaitingAsksTheOtherWaitingOnesWaitWhileStaleOnesAreStillAsked) {
  Open();
  auto store = std::make_shared<PollDeclaringStore>();
  for (int i = 1; i <= 7; ++i) store->declared.push_back(AppPR(i));
  {
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.foldStore = [store] { return store; };
  }
  // 1-5 were answered moments ago (waiting), 6 and 7 two minutes ago (stale).
  Change([&](out::State& s) {
    s.PRs.emplace();
    for (int i = 1; i <= 7; ++i) {
      // Both stamps get the same age, so neither state nor checks alone can make one of them
      // stale.
      const Time at = i <= 5 ? kPollT0 - 10 * kSecond : kPollT0 - 2 * kMinute;
      (*s.PRs)[AppPR(i)] = std::make_shared<const out::PRState>(
          out::PRState{.URL = AppPR(i), .State = "open", .At = at, .ChecksAt = at});
      s.Mark("prs", AppPR(i));
    }
  });
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  std::set<std::string> asked;
  for (const ForgeCall& c : calls_) {
    EXPECT_EQ(c.kind, "pr");
    asked.insert(c.what);
  }
  EXPECT_EQ(calls_.size(), 5u);
  EXPECT_TRUE(asked.contains(AppPR(6)));
  EXPECT_TRUE(asked.contains(AppPR(7)));
  int waiting = 0;
  for (int i = 1; i <= 5; ++i) waiting += asked.contains(AppPR(i));
  EXPECT_EQ(waiting, 3);
}

// The retry time is the later of the forge's hint and the poll's own back-off: a hint of 10 min
// beats the first 20 s step, while a hint of 5 s is inside it and 20 s stands.
TEST_F(PollTest, AForgeRetryHintLaterThanTheBackOffWins) {
  struct Case {
    const char* what;
    Duration hint;
    Duration want;
  };
  const Case cases[] = {
      {"a hint ten minutes on", 10 * kMinute, 10 * kMinute},
      {"a hint inside the back-off", 5 * kSecond, 20 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    Discover(1, 1);
    supervise::OpenError open;
    open.name = "gh";
    open.failures = 3;
    // The hint is an absolute time, and it reaches the poll inside the error that the fake
    // returns.
    open.until = kPollT0 + c.hint;
    prErr_ = supervise::MakeOpenError(open);
    calls_.clear();
    pollPRs(*e_, kPollT0, Stepping(Duration::zero()));
    EXPECT_EQ(calls_.size(), 1u);
    const out::PRPollSchedule* sched = Schedule(*Snap());
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(sched->FailureCount, 1);
    EXPECT_EQ(sched->RetryAt - kPollT0, c.want);
    // The next case needs an empty store: a failure count carried over would double its back-off
    // to 40 s.
    ASSERT_TRUE(e_->Close());
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// Turning the forge off, by name or by a zero budget, stops the calls but not the local
// bookkeeping. The short reference "#12" is still resolved to a full URL through the announcing
// session's folder and its origin, while no schedule or scan record is written.
TEST_F(PollTest, BookkeepingWritesTheAliasesWithTheForgeOff) {
  struct Case {
    const char* forge;
    int64_t per_pass;
  };
  const Case cases[] = {{"off", 10}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forge);
    env_.Set("KESH_FORGE", c.forge);
    Open(c.per_pass);
    LiveSession(kPollT0);
    Change([&](out::State& s) {
      out::Announced a;
      a.ID = "a1";
      a.Kind = "pull_request";
      a.Ref = "#12";
      a.Session = "ses_live";
      a.At = kPollT0;
      (*s.Announced)[a.ID] = std::make_shared<const out::Announced>(a);
      s.Mark("announced", a.ID);
    });
    calls_.clear();
    pollPRs(*e_, kPollT0, Stepping(kMillisecond));
    EXPECT_TRUE(calls_.empty());
    auto s = Snap();
    ASSERT_TRUE(s->PRAlias);
    EXPECT_EQ(*s->PRAlias, (std::map<std::string, std::string, std::less<>>{{"#12", AppPR(12)}}));
    EXPECT_EQ(Schedule(*s), nullptr);
    EXPECT_EQ(ScanOf(*s, kAppRepo), nullptr);
    ASSERT_TRUE(e_->Close());
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// Repeats the lock test across processes, which is the case that matters when two programs share a
// state folder. The child holds the file lock while the parent polls.
TEST_F(PollTest, APollLockHeldByAnotherProcessEndsThePassSilently) {
  Open();
  LiveSession(kPollT0);
  Discover(1, 1);
  // Built before the fork, because allocating memory in the child may deadlock if another thread
  // held the allocator's lock at that moment.
  const std::string lockPath = tmp_.Sub("state/pr-poll.lock");
  // ready tells the parent that the lock is held; release keeps the child waiting until the parent
  // closes its end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls safe after fork: take the lock, say so, wait for the end.
    ::close(ready[0]);
    ::close(release[1]);
    // O_CREAT because no pass has run yet and the lock file may not exist.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // _exit skips destructors and the test framework's exit work, which belong to the parent. The
    // differing codes show which step failed.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    char b = 'x';
    if (::write(ready[1], &b, 1) != 1) ::_exit(3);
    // Nothing is ever written to this pipe: the read blocks until the parent closes its end and
    // then returns 0. The child had to close its own copy of that end above, or it would wait for
    // itself forever.
    while (::read(release[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b = 0;
  // The parent has closed its copy of the write end, so a child that dies early gives 0 here and
  // fails the test instead of hanging it.
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the other process took the lock";
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(said_.empty());
  EXPECT_EQ(ScanOf(*Snap(), kAppRepo), nullptr);
  ::close(release[1]);
  int status = 0;
  // Waits for the child to be gone before polling again. Its exit closes the descriptor and with
  // it drops the lock; without the wait the second pass could still find the lock taken.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  pollPRs(*e_, kPollT0, Stepping(kMillisecond));
  EXPECT_FALSE(calls_.empty()) << "the lock is free once the other process is gone";
}

}  // namespace
}  // namespace kesh::topics::outputs
