// Applying one page of 100 pull requests to a busy state, and pruning the
// most discoveries the limits allow.

#include <memory>

#include <benchmark/benchmark.h>

#include "forge/pr_discovery.h"
#include "forge/pr_records.h"
#include "forge/pr_retention.h"

namespace kesh::outputs {
namespace {

// A fixed clock: the ages set below are counted back from it, so what counts as old does not
// depend on when the benchmark runs.
const Time kBenchNow = FromUnix(1'800'000'000);

// Addr(r, n) has to name the same repository as Repo(r), because PutPRDiscovery ignores a pull
// request whose address belongs to another repository than its RepositoryID. Addr(3, 7) is
// o3/r/pull/7 and goes with Repo(3).
std::string Addr(int repo, int n) {
  return "https://github.com/o" + std::to_string(repo) + "/r/pull/" + std::to_string(n);
}
std::string Repo(int repo) { return "remote:github.com/o" + std::to_string(repo) + "/r"; }

// Discoveries with their answers spread over ten repositories, announced and
// detected records of other pull requests beside them.
State Busy(int discoveries, int announced, int detected) {
  State s = NewState();
  s.PRDiscoveries.emplace();
  s.PRs.emplace();
  s.Detected.emplace();
  s.Announced.emplace();
  s.PRDiscoveryScans.emplace();
  for (int r = 0; r < 10; ++r)
    s.PRDiscoveryScans->insert_or_assign(Repo(r), std::make_shared<PRDiscoveryScan>(
                                                      PRDiscoveryScan{.LastLiveAt = kBenchNow - kHour}));
  // The number is i + 1 over all repositories, so no two addresses are equal; 10,000 discoveries
  // put 1,000 in each of the ten repositories.
  for (int i = 0; i < discoveries; ++i)
    s.PRDiscoveries->insert_or_assign(
        Addr(i % 10, i + 1), std::make_shared<PRDiscovery>(PRDiscovery{
                                 .RepositoryID = Repo(i % 10), .Author = "ann", .LastSeenAt = kBenchNow - kHour}));
  for (int i = 0; i < discoveries; ++i) {
    auto pr = std::make_shared<PRState>();
    pr->URL = Addr(i % 10, i + 1);
    // Every third answer is merged and changed 40 days ago, the others are open with a zero
    // ChangedAt, so pruning meets both settled and open records.
    pr->State = i % 3 == 0 ? "merged" : "open";
    pr->At = kBenchNow - kHour;
    pr->ChangedAt = pr->State == "merged" ? kBenchNow - 40 * 24 * kHour : Time{};
    s.PRs->insert_or_assign(pr->URL, pr);
  }
  for (int i = 0; i < detected; ++i) {
    auto d = std::make_shared<Detected>();
    d->ID = "det_" + std::to_string(i);
    d->Kind = "pull_request";
    // Numbers from 100,000 here and from 200,000 below stay clear of the discoveries and of the
    // page's 50,000 to 50,099, so these references never name a pull request filed from either.
    d->Ref = Addr(i % 10, 100'000 + i);
    s.Detected->insert_or_assign(d->ID, d);
  }
  for (int i = 0; i < announced; ++i) {
    auto a = std::make_shared<Announced>();
    a->ID = "out_" + std::to_string(i);
    a->Kind = "pull_request";
    a->Ref = Addr(i % 10, 200'000 + i);
    s.Announced->insert_or_assign(a->ID, a);
  }
  auto global = std::make_shared<PRPollSchedule>();
  global->OwnerLogin = "ann";
  s.PRPollSchedules.emplace();
  s.PRPollSchedules->insert_or_assign("global", global);
  Publish(s);  // an update starts from the published state and its indexes
  return s;
}

void BM_ApplyDiscoveryPage(benchmark::State& state) {
  const State base = Busy(10'000, 5'000, 5'000);
  PRPage page{.HasNext = true, .EndCursor = "c", .TotalCount = 300, .Viewer = "ann"};
  for (int i = 0; i < 100; ++i) {
    DiscoveredPR pr;
    // With the 10,000 discoveries of the base numbered up to 10,000, these hundred are all new,
    // and each one takes the path that inserts a record.
    pr.URL = Addr(3, 50'000 + i);
    pr.State = "open";
    pr.Mergeable = "mergeable";
    pr.HeadSHA = "abc";
    pr.Discovery = {.RepositoryID = Repo(3), .Head = "b", .Author = "ann", .Title = "t",
                    .CreatedAt = kBenchNow - kHour, .Source = "repository_sweep"};
    page.PRs.push_back(std::move(pr));
  }
  const HandoffHeads none = NoHandoffs();
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs its own copy, made while the clock is stopped; on a shared state the second
    // round would only update what the first had filed.
    State s = base;
    state.ResumeTiming();
    ApplyDiscoveryPage(s, Repo(3), page, false, kBenchNow, kBenchNow, &none);
    benchmark::DoNotOptimize(s.PRDiscoveries->size());
  }
}
BENCHMARK(BM_ApplyDiscoveryPage)->Unit(benchmark::kMillisecond);

void BM_PruneFiftyThousand(benchmark::State& state) {
  const State base = Busy(50'000, 0, 0);
  const HandoffHeads none = NoHandoffs();
  for (auto _ : state) {
    state.PauseTiming();
    State s = base;
    state.ResumeTiming();
    // No announced or detected records exist here, so the time is that of 50,000 discoveries and
    // their answers, 5,000 to a repository.
    PrunePRDiscoveries(s, kBenchNow, &none);
    benchmark::DoNotOptimize(s.PRDiscoveries->size());
  }
}
BENCHMARK(BM_PruneFiftyThousand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::outputs
