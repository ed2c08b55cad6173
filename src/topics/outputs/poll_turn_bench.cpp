// One turn of the poll loop's choosing over a fresh snapshot of outputs.db
// holding 2,000 watched pull requests in 100 repositories (with their
// discovery scans and a few background creates); beside it in the same run,
// the snapshot read alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "forge/gh_pr.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/scan.h"

namespace {

using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

// A fixed instant rather than the clock, so each record below has the same age on every run.
const Time kTurnT0 = FromUnix(1'800'000'000);

std::string TurnRepo(int r) { return "remote:github.com/octo/r" + std::to_string(r); }
// The index picks the repository by its last two digits, so 2,000 addresses spread over 100
// repositories, 20 each: index 205 gives repository r5 and pull request 206.
std::string TurnURL(int i) {
  return "https://github.com/octo/r" + std::to_string(i % 100) + "/pull/" + std::to_string(i + 1);
}

// The engine and filled store both benchmarks read. dir is declared before e, so it is destroyed
// after it and the engine's folders outlive the engine.
struct PollTurnState {
  kesh::testing::TempDir dir;
  std::unique_ptr<engine::Engine> e;
  std::vector<std::string> urls;
  std::map<std::string, std::string> repos;

  PollTurnState() {
    const std::string root = dir.path();
    for (const char* d : {"/claude/projects", "/codex/sessions", "/state"})
      std::filesystem::create_directories(root + d);
    config::Config c = testing_bench::BenchConfig(root);
    e = engine::Engine::New(c);
    // urls and repos are filled before the update because the loops inside it index into both.
    for (int i = 0; i < 2000; ++i) urls.push_back(TurnURL(i));
    for (int r = 0; r < 100; ++r) repos[TurnRepo(r)] = "/w/r" + std::to_string(r);
    (void)Store().Update([&](outputs::State& s) {
      s.PRs.emplace();
      for (int i = 0; i < 2000; ++i) {
        // A third answered recently, a third stale, a third never asked.
        if (i % 3 == 2) continue;
        // Index 0 was answered ten seconds ago, index 1 an hour ago, and index 2 gets no record at
        // all. That leaves 1,334 records for 2,000 addresses. The merged state follows a separate
        // cycle of seven, so both ages hold merged and open ones: 21 is recent and merged, 7 is
        // stale and merged.
        const Time at = i % 3 == 0 ? kTurnT0 - 10 * kSecond : kTurnT0 - kHour;
        (*s.PRs)[urls[i]] = std::make_shared<const outputs::PRState>(
            outputs::PRState{.URL = urls[i], .State = i % 7 == 0 ? "merged" : "open", .At = at, .ChecksAt = at});
        s.Mark("prs", urls[i]);
      }
      s.PRDiscoveryScans.emplace();
      for (int r = 0; r < 100; ++r) {
        outputs::PRDiscoveryScan scan;
        scan.Repository = TurnRepo(r);
        scan.LastLiveAt = kTurnT0;
        scan.Cwd = repos[TurnRepo(r)];
        // A quarter of the repositories, r0, r4 and so on, were scanned five seconds ago, which is
        // inside the 20 seconds passed to discoveryPageCandidates. The other 75 leave both times
        // at zero.
        if (r % 4 == 0) scan.LastFrontAt = scan.LastSuccessAt = kTurnT0 - 5 * kSecond;
        (*s.PRDiscoveryScans)[scan.Repository] = std::make_shared<const outputs::PRDiscoveryScan>(scan);
        s.Mark("pr_discovery_scans", scan.Repository);
      }
      s.PendingPRCreates.emplace();
      for (int i = 0; i < 20; ++i) {
        outputs::PendingPRCreate p;
        p.Session = "ses_" + std::to_string(i);
        p.ToolCallID = "t" + std::to_string(i);
        p.RepositoryID = TurnRepo(i);
        p.Cwd = repos[TurnRepo(i)];
        // Ten minutes old, well inside the 24 hours passed to pendingPRCandidates.
        p.At = kTurnT0 - 10 * kMinute;
        p.ResultAt = p.At;
        p.ResultKind = "no_url";
        const std::string key = p.Session + "|" + p.ToolCallID;
        (*s.PendingPRCreates)[key] = std::make_shared<const outputs::PendingPRCreate>(p);
        s.Mark("pending_pr_creates", key);
      }
    });
  }
  ~PollTurnState() {
    // Closing happens here, before the members are destroyed, while the folder is still in place.
    if (e) (void)e->Close();
  }
  outputs::Store& Store() { return *engine::OutputsDb(e->Outputs()); }
};

// Built on the first call and shared by both benchmarks. Each calls it before its timed loop, so
// filling the store is not measured.
PollTurnState& TurnFixture() {
  static PollTurnState f;
  return f;
}

void BM_PollTurnSnapshotRead(benchmark::State& state) {
  auto& f = TurnFixture();
  for (auto _ : state) {
    auto s = f.Store().Snapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PollTurnSnapshotRead)->Unit(benchmark::kMillisecond);

void BM_PollTurnChoosing(benchmark::State& state) {
  auto& f = TurnFixture();
  // Empty inputs, made once outside the loop: no address counts as declared, tried or seen. The
  // two declared sets differ in comparator and so in type, and each goes to a different function.
  const outputs::Headings headings;
  const std::set<std::string, std::less<>> declaredLess;
  const std::set<std::string> declared;
  const std::map<std::string, Time, std::less<>> triedAt;
  const std::set<std::string> seen;
  size_t chosen = 0;
  for (auto _ : state) {
    // Every iteration takes its own snapshot, so this time includes the read that
    // BM_PollTurnSnapshotRead measures alone. The shared pointer keeps st valid until the
    // iteration ends.
    std::shared_ptr<const outputs::State> snap = f.Store().Snapshot();
    const outputs::State& st = *snap;
    outputs::PRAnswers answers;
    if (st.PRs) answers = *st.PRs;
    outputs::PRCandidateLists cands = outputs::PRCandidates(answers, f.urls, kTurnT0, headings, declaredLess);
    std::vector<std::string> lane1 = topics::outputs::eligiblePRs(cands.unknown, seen, st, kTurnT0);
    topics::outputs::longestWaitingFirst(lane1, st, triedAt, declared);
    std::vector<std::string> lane2 = topics::outputs::eligiblePRs(cands.refresh, seen, st, kTurnT0);
    topics::outputs::longestWaitingFirst(lane2, st, triedAt, declared);
    auto lane0 = topics::outputs::pendingPRCandidates(st, kTurnT0, 24 * kHour);
    auto lane3 = topics::outputs::discoveryPageCandidates(st, f.repos, kTurnT0, 20 * kSecond);
    // Snapshot contents and time do not change between iterations, so the last count, reported as
    // a counter after the loop, stands for them all.
    chosen = lane0.size() + lane1.size() + lane2.size() + lane3.size();
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_PollTurnChoosing)->Unit(benchmark::kMillisecond);

}  // namespace
