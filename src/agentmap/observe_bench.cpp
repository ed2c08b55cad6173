// The daemon observes every repository on each pass and after every job
// change: 50 unchanged repositories with stored maps, 5 s after the previous
// call, beside the first call. The "reads" counter is the file contents the
// observer read per call (0 when nothing changed).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "agentmap/jobs.h"
#include "agentmap/observe.h"
#include "testing/fake_clock.h"
#include "testing/recording_fs.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap::bench {
namespace {

constexpr int kRepos = 50;
constexpr int kAgents = 5;

// Stores maps that match their checkouts, so that later passes find nothing to refresh. The
// constructor can't return a failure, so it leaves a text in error, which both benchmarks check
// before they time anything.
struct Fixture {
  testing::TempDir root;
  std::string state;
  std::vector<RepoInput> repos;
  std::string error;

  Fixture() : state(root.Sub("state")) {
    for (int r = 0; r < kRepos; ++r) {
      RepoInput in;
      in.ID = "remote:github.com/acme/r" + std::to_string(r);
      in.Name = "r" + std::to_string(r);
      in.Path = root.Sub("c" + std::to_string(r));
      for (int i = 0; i < kAgents; ++i) {
        RosterEntry e;
        e.ID = e.Name = "agent-" + std::to_string(i);
        e.Charter = "agents/" + e.Name + ".md";
        // The agents form a ring: agent-0 names agent-1, and so on until agent-4 names agent-0,
        // because (4 + 1) % 5 is 0. They all cite the same plan, which makes six files per
        // repository.
        testing::WriteFile(in.Path + "/" + e.Charter, "# " + e.Name + "\nHand the work to agent-" +
                                                          std::to_string((i + 1) % kAgents) +
                                                          ".\nSee docs/plan.md.\n");
        in.Roster.push_back(e);
      }
      testing::WriteFile(in.Path + "/docs/plan.md", "The plan.\n");
      repos.push_back(in);
    }
    testing::FakeClock clock;
    Observer obs;
    // No map exists yet; this pass serves to learn the revision of each checkout, which is then
    // stored as the map's own revision.
    auto [maps, seen] = obs.Observe(state, repos, nullptr, clock);
    for (const RepoInput& in : repos) {
      Map m;
      m.schema = 2;
      m.repository_id = in.ID;
      m.map_revision = seen.at(in.ID).Revision;
      for (const RosterEntry& e : in.Roster) {
        wire::RepositoryMapAgent a;
        a.id = e.ID;
        a.name = e.Name;
        m.agents.push_back(a);
      }
      // Auto refresh is on, but "ready" maps don't ask for it, so the timed passes start no
      // timers.
      Policy p{.schema = 2, .repository_id = in.ID, .auto_refresh = true};
      if (!SaveMap(state, m) || !SavePolicy(state, p)) error = "could not store the maps";
    }
    // Checks the setup: a map stored under any other revision would come back "stale" and the
    // benchmarks would measure the wrong path.
    auto [again, _] = obs.Observe(state, repos, nullptr, clock);
    for (const wire::RepositoryMap& r : again.maps) {
      if (r.status != "ready") error = "a fixture map is " + r.status;
    }
  }
};

// Built on first use and kept for the whole process, so both benchmarks run on the same folders.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ObserveFirstCall(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  testing::FakeClock clock;
  std::unique_ptr<Jobs> jobs = NewJobs(f.state, nullptr, nullptr, clock);
  for (auto _ : state) {
    // A new Observer per iteration, so nothing remembered by an earlier one can shorten the call.
    Observer obs;
    benchmark::DoNotOptimize(obs.Observe(f.state, f.repos, jobs.get(), clock));
  }
}
BENCHMARK(BM_ObserveFirstCall)->Unit(benchmark::kMillisecond);

void BM_ObserveUnchangedFiveSecondsLater(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  testing::FakeClock clock;
  std::unique_ptr<Jobs> jobs = NewJobs(f.state, nullptr, nullptr, clock);
  testing::RecordingFileSystem rec;
  Observer obs(rec);
  // The first pass fills the observer outside the timed loop, and its reads are cleared so that
  // they don't count.
  benchmark::DoNotOptimize(obs.Observe(f.state, f.repos, jobs.get(), clock));
  rec.ClearCalls();
  int64_t calls = 0;
  for (auto _ : state) {
    clock.Advance(5 * kSecond);
    benchmark::DoNotOptimize(obs.Observe(f.state, f.repos, jobs.get(), clock));
    ++calls;
  }
  // An average: 300 reads over 100 calls would show as 3. The check for zero avoids dividing by
  // zero when the loop never ran.
  state.counters["reads"] =
      calls == 0 ? 0.0
                 : static_cast<double>(rec.Count(testing::RecordingFileSystem::Step::kRead)) /
                       static_cast<double>(calls);
}
BENCHMARK(BM_ObserveUnchangedFiveSecondsLater)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::agentmap::bench
