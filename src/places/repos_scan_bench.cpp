// The repository scan the daemon runs every 20 s, in its steady state: 40
// repositories of 3 checkouts each (clones of one origin), all selected
// for writing, each declaring three agents, with stored maps that are
// ready, nothing changed since the last scan; and the republish of their
// maps after a job moves, over the same set. Beside them, the flowcharts
// rows of 40 repositories declaring five agents each, with committed charts.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "agentmap/observe.h"
#include "agentmap/records.h"
#include "base/clock.h"
#include "config/config.h"
#include "engine/engine.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "flowchart/chart.h"
#include "flowchart/stamp.h"
#include "hooks/checkouts.h"
#include "places/flowchart_rows.h"
#include "places/repos_scan.h"
#include "places/repository_maps.h"
#include "places/state.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::places::bench {
namespace {

// Three checkouts of 40 repositories make 120 selected folders, which the scan has to fold to 40
// rows. The fixture's checks compare with kScanRepos, so they cover the folding too.
constexpr int kScanRepos = 40;
constexpr int kScanCheckouts = 3;
constexpr int kScanAgents = 3;

// The constructor can't return a failure, so it leaves a message in error and stops. A benchmark
// has to look at error before it uses eng, which is still null when the selection could not be
// saved.
struct ScanFixture {
  testing::TempDir root{"/var/tmp"};
  std::unique_ptr<engine::Engine> eng;
  std::string error;

  // The order matters: files and selection first, then a scan to learn each repository's id and
  // revision, then maps stored under those, then a second scan that picks the maps up.
  ScanFixture() {
    config::Config cfg;
    cfg.StateDir = root.Sub("state");
    cfg.Index = cfg.StateDir + "/index.gob";
    cfg.Prices = cfg.StateDir + "/prices.toml";
    std::vector<std::string> roots;
    std::string toml;
    for (int a = 0; a < kScanAgents; ++a) {
      toml += "[[agent]]\nname = \"agent-" + std::to_string(a) + "\"\n[agent.charter]\npath = \"agents/agent-" +
              std::to_string(a) + ".md\"\n";
    }
    for (int r = 0; r < kScanRepos; ++r) {
      for (int c = 0; c < kScanCheckouts; ++c) {
        const std::string dir = root.Sub("code/r" + std::to_string(r) + "-c" + std::to_string(c));
        testing::InitRepo(dir);
        // The shared origin is what makes checkouts one repository: r0-c0, r0-c1 and r0-c2 all
        // name acme/r0. With an origin of its own for each folder, the count check below would
        // fail.
        testing::Git(dir, {"remote", "add", "origin",
                           "https://github.com/acme/r" + std::to_string(r) + ".git"});
        testing::WriteFile(dir + "/.kesh/agent.toml", toml);
        // The charters hand work round in a ring: agent-0 to agent-1, agent-1 to agent-2, and
        // agent-2 to (2 + 1) % 3 = 0.
        for (int a = 0; a < kScanAgents; ++a) {
          testing::WriteFile(dir + "/agents/agent-" + std::to_string(a) + ".md",
                             "# agent-" + std::to_string(a) + "\nHand the work to agent-" +
                                 std::to_string((a + 1) % kScanAgents) + ".\n");
        }
        roots.push_back(dir);
      }
    }
    onboard::Selection sel;
    sel.Confirm(roots, "bench", SystemClock().Now());
    // ScanRepos is given just the engine and a time, so the selection must be on disk in the state
    // folder before the first scan.
    if (!onboard::SaveSelection(cfg.StateDir, sel)) {
      error = "the selection was not saved";
      return;
    }
    eng = engine::Engine::New(cfg);
    ScanRepos(*eng, SystemClock().Now());
    std::vector<std::pair<std::string, std::string>> revs;
    // The ids and revisions are copied out under the engine lock, so the map files can be written
    // afterwards without holding it.
    eng->WithLock([&] {
      for (const auto& [id, o] : StateOf(*eng).repositoryInputs) revs.emplace_back(id, o.Revision);
    });
    if (revs.size() != static_cast<size_t>(kScanRepos)) {
      error = "the scan found " + std::to_string(revs.size()) + " repositories";
      return;
    }
    // Each stored map carries the revision the first scan computed from the same files. A map with
    // another revision would not describe the present inputs, and the readiness check below would
    // stop the run.
    for (const auto& [id, rev] : revs) {
      agentmap::Map m;
      m.schema = 2;
      m.repository_id = id;
      m.map_revision = rev;
      m.generated_at = SystemClock().Now();
      m.generator = "bench";
      for (int a = 0; a < kScanAgents; ++a) {
        wire::RepositoryMapAgent ag;
        ag.id = ag.name = "agent-" + std::to_string(a);
        m.agents.push_back(ag);
      }
      // The policy names no path, so no chosen checkout overrides the scan's own pick among the
      // three.
      agentmap::Policy p{.schema = 2, .repository_id = id, .auto_refresh = true};
      if (!agentmap::SaveMap(cfg.StateDir, m) || !agentmap::SavePolicy(cfg.StateDir, p)) {
        error = "the maps were not stored";
        return;
      }
    }
    // This scan meets the stored maps for the first time. Doing it here keeps that one-off change
    // out of the measured loop, where nothing changes any more.
    ScanRepos(*eng, SystemClock().Now());
    eng->WithLock([&] {
      std::shared_ptr<const wire::RepositoryMaps> rec = StateOf(*eng).mapsRecord;
      if (!rec || rec->maps.size() != static_cast<size_t>(kScanRepos)) {
        error = "the maps record is not the fixture's";
        return;
      }
      // The loop doesn't stop at the first map that isn't ready, so error ends up with the status
      // of the last one.
      for (const wire::RepositoryMap& m : rec->maps)
        if (m.status != "ready") error = "a fixture map is " + m.status;
    });
  }
};

// Built on first use and shared by both scan benchmarks, so the 120 checkouts are made once. The
// object is never deleted and lives until the process ends.
ScanFixture& SharedScan() {
  static ScanFixture* f = new ScanFixture();
  return *f;
}

// Building the fixture happens before the loop over state and so isn't timed; a skipped run has to
// return before that loop.
void BM_ScanReposSteady(benchmark::State& state) {
  ScanFixture& f = SharedScan();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) ScanRepos(*f.eng, SystemClock().Now());
}
BENCHMARK(BM_ScanReposSteady)->Unit(benchmark::kMillisecond);

// Works on the inputs the fixture's last scan, or the benchmark above, left in the state. The
// fixture sets no publish callback, so the time covers making and storing the record, not
// delivering it.
void BM_RepublishMaps(benchmark::State& state) {
  ScanFixture& f = SharedScan();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) RepublishMaps(*f.eng);
}
BENCHMARK(BM_RepublishMaps)->Unit(benchmark::kMillisecond);

constexpr int kChartRepos = 40;
constexpr int kChartAgents = 5;

// Needs no engine: scanFlowcharts takes the folders and the state directory directly. The
// fixture's repositories have one checkout each, so 40 of them with 5 agents must give 200 rows.
struct ChartsFixture {
  testing::TempDir root{"/var/tmp"};
  std::vector<std::string> repos;
  std::string state;
  std::string error;

  ChartsFixture() {
    state = root.Sub("state");
    std::string toml;
    for (int a = 0; a < kChartAgents; ++a) {
      toml += "[[agent]]\nname = \"agent-" + std::to_string(a) +
              "\"\npurpose = \"does part " + std::to_string(a) +
              "\"\n[agent.charter]\npath = \"agents/agent-" + std::to_string(a) + ".md\"\n";
    }
    for (int r = 0; r < kChartRepos; ++r) {
      const std::string dir = root.Sub("code/r" + std::to_string(r));
      testing::InitRepo(dir);
      testing::Git(dir, {"remote", "add", "origin",
                         "https://github.com/acme/c" + std::to_string(r) + ".git"});
      testing::WriteFile(dir + "/.kesh/agent.toml", toml);
      for (int a = 0; a < kChartAgents; ++a) {
        const std::string name = "agent-" + std::to_string(a);
        const std::string charter = "agents/" + name + ".md";
        // The charter is written before the chart, because Stamp below is given its path as the
        // chart's source.
        testing::WriteFile(dir + "/" + charter,
                           "# " + name + "\n\n## The flow\n\n**1 · Read** it.\n**2 · Do** it.\n");
        flowchart::Chart c{.Agent = name, .Title = name};
        c.Nodes = {{.ID = "start", .Kind = "start", .Label = "Start"},
                   {.ID = "read", .Kind = "step", .Label = "Read"},
                   {.ID = "end", .Kind = "end", .Label = "Done"}};
        c.Edges = {{.From = "start", .To = "read"}, {.From = "read", .To = "end"}};
        const std::vector<std::string> sources = {dir + "/" + charter};
        flowchart::Stamp(c, dir, sources, SystemClock().Now());
        Result<std::string> bytes = flowchart::MarshalIndent(c);
        if (!bytes) {
          error = "a chart was not encoded";
          return;
        }
        testing::WriteFile(dir + "/.kesh/agents/" + name + "/flowchart.json", *bytes);
      }
      repos.push_back(dir);
    }
    hooks::StandingPass pass;
    // Besides checking for 200 rows, this unmeasured scan goes over the same files as the timed
    // ones and so warms the caches for them.
    const size_t rows = scanFlowcharts(repos, state, SystemClock().Now(), nullptr, &pass, nullptr).size();
    if (rows != static_cast<size_t>(kChartRepos * kChartAgents)) {
      error = "the scan found " + std::to_string(rows) + " rows";
    }
  }
};

// The 60 ms budget is for the median on a warm cache.
void BM_ScanFlowcharts(benchmark::State& state) {
  static ChartsFixture* f = new ChartsFixture();
  if (!f->error.empty()) return state.SkipWithError(f->error.c_str());
  // Each iteration makes its own pass, so nothing a pass holds carries over to the next scan.
  // DoNotOptimize keeps the compiler from dropping rows that nobody reads.
  for (auto _ : state) {
    hooks::StandingPass pass;
    benchmark::DoNotOptimize(
        scanFlowcharts(f->repos, f->state, SystemClock().Now(), nullptr, &pass, nullptr));
  }
}
// Repetitions are needed for a median, and with aggregates alone reported the output shows that
// figure rather than five separate runs.
BENCHMARK(BM_ScanFlowcharts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kesh::places::bench
