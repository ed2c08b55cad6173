// What every rows build pays for the places of its rows: the row
// repositories of 5,000 sessions' records naming 300 repositories with a
// 40-repository rail, then the where text of each of the 5,000 rows over
// 30 workspaces.

#include <benchmark/benchmark.h>

#include <string>

#include "places/rows.h"

namespace {

using namespace kesh;

// Each number gives one distinct id, spread over seven owners: 8 gives
// "remote:github.com/owner1/repo-8".
std::string RepoID(int i) { return "remote:github.com/owner" + std::to_string(i % 7) + "/repo-" + std::to_string(i); }

struct Fixture {
  outputs::State state;
  std::vector<std::string> rail;
  std::vector<places::WorkspaceDef> defs;

  Fixture() {
    std::map<std::string, std::shared_ptr<const outputs::WorkingRepository>, std::less<>> t;
    for (int s = 0; s < 5000; ++s) {
      outputs::WorkingRepository w;
      w.Source = "session directory";
      w.RuntimeAt = FromUnix(1767225600 + s, 0);
      // The two ids differ except in every 50th session: session 50 gives 50 and 350 % 300 = 50,
      // so a repeated repository is part of the load.
      w.Repositories = std::vector<wire::RepositoryRef>{{.id = RepoID(s % 300)},
                                                        {.id = RepoID((s * 7) % 300)}};
      t["ses_" + std::to_string(s)] = std::make_shared<const outputs::WorkingRepository>(std::move(w));
    }
    state.WorkingRepositories = std::move(t);
    for (int i = 0; i < 40; ++i) rail.push_back(RepoID(i * 5));
    for (int i = 0; i < 30; ++i) {
      std::vector<std::string> ids;
      // Workspaces take separate runs of three, 0 to 89 in all, so repositories 90 to 299 belong
      // to no workspace.
      for (int r = 0; r < 3; ++r) ids.push_back(RepoID(i * 3 + r));
      places::WorkspaceDef d{"ws:" + std::to_string(i), "Workspace " + std::to_string(i), std::move(ids), {}};
      defs.push_back(std::move(d));
    }
  }
};

void BM_RowRepositoriesAndWhere(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    // The rows are made anew in each pass because they keep a memo of display names; reusing them
    // would leave out the cost of the first naming.
    auto rows = std::make_shared<places::RowRepositories>(
        places::RowRepositoriesFrom(&f.state, f.rail, {}));
    auto here = std::make_shared<const places::Keys>(places::KeySet(rows->known));
    // The definitions are copied in each pass, but their id lists are shared.
    std::optional<places::WhereIndex> w = places::NewWhereIndex(f.defs, rows, {}, here);
    size_t n = 0;
    for (const auto& [session, list] : rows->bySession) n += w->Of(list).keys.size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RowRepositoriesAndWhere)->Unit(benchmark::kMillisecond);

}  // namespace
