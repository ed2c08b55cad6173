// One rebuild of the workspaces topic as the maintainer makes it at a mark:
// the row repositories of 5,000 sessions' records made afresh, then 30
// workspaces of 200 repositories in all with 40 suggestions and a rail.

#include <benchmark/benchmark.h>

#include <string>

#include "places/workspaces_topic.h"

namespace {

using namespace kesh;

// The number alone makes an id distinct; the owner only cycles through seven, so RepoID(8) is
// owner1/repo-8.
std::string RepoID(int i) {
  return "remote:github.com/owner" + std::to_string(i % 7) + "/repo-" + std::to_string(i);
}

// The newest session record is at +4999 seconds, so every record lies in the past, the latest by
// 1001 seconds.
const Time kNow = FromUnix(1767225600 + 6000, 0);

struct Fixture {
  outputs::State state;
  std::vector<std::string> rail;
  places::WorkspaceInputs in;

  Fixture() {
    std::map<std::string, std::shared_ptr<const outputs::WorkingRepository>, std::less<>> t;
    for (int s = 0; s < 5000; ++s) {
      outputs::WorkingRepository w;
      w.Source = "session directory";
      w.RuntimeAt = FromUnix(1767225600 + s, 0);
      // Both indexes run over the same 300 repositories. They coincide when s is a multiple of 50:
      // s = 50 gives 50 and 350 % 300 = 50, so some records name one repository twice.
      w.Repositories = std::vector<wire::RepositoryRef>{{.id = RepoID(s % 300)},
                                                        {.id = RepoID((s * 7) % 300)}};
      t["ses_" + std::to_string(s)] = std::make_shared<const outputs::WorkingRepository>(std::move(w));
    }
    state.WorkingRepositories = std::move(t);
    // Repositories 0, 5, up to 195. The workspaces below take 0 to 199, so each rail repository is
    // already in a workspace.
    for (int i = 0; i < 40; ++i) rail.push_back(RepoID(i * 5));
    int next = 0;
    for (int i = 0; i < 30; ++i) {
      const int n = i < 20 ? 7 : 6;  // 200 in all
      std::vector<std::string> ids;
      for (int r = 0; r < n; ++r) ids.push_back(RepoID(next++ % 250));
      places::WorkspaceDef d{"ws:" + std::to_string(10000000 + i), "Workspace " + std::to_string(i), std::move(ids), {}};
      in.Workspaces.push_back(std::move(d));
    }
    for (int i = 0; i < 40; ++i) {
      wire::WorkspaceSuggestion s{.id = "sg:editor_file:" + std::to_string(i),
                                  .evidence = "editor_file", .name = "S" + std::to_string(i)};
      for (int r = 0; r < 4; ++r) s.repositories.push_back({.id = RepoID(i * 4 + r)});
      in.Suggestions.push_back(std::move(s));
    }
    // Scopes, teams and Mirel stay empty, so needs_you, the not_here entries and the mirel lines
    // cost nothing here; RailRead turns the seen list on.
    in.Now = kNow;
    in.RailRead = true;
    in.WorkspacesRead = true;
  }
};

void BM_WorkspacesTopic(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    // The build consumes its inputs, so each pass needs a new copy, and the copying is part of the
    // measured time.
    places::WorkspaceInputs in = f.in;
    in.Rows = std::make_shared<places::RowRepositories>(
        places::RowRepositoriesFrom(&f.state, f.rail, {}));
    in.LastWork = places::LastWork(in.Rows.get());
    places::WorkspacesBuilt b = places::BuildWorkspacesAt(std::move(in));
    benchmark::DoNotOptimize(b.Topic.entries.size());
  }
}
BENCHMARK(BM_WorkspacesTopic)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same over the row repositories the engine keeps between rows builds.
void BM_WorkspacesTopicOverKeptRows(benchmark::State& st) {
  // Rows and LastWork are made once, outside the loop, so the gap between the two benchmarks is
  // the cost of deriving them. Passing f.in by value still copies the inputs, but the rows only by
  // pointer.
  Fixture f;
  f.in.Rows = std::make_shared<places::RowRepositories>(
      places::RowRepositoriesFrom(&f.state, f.rail, {}));
  f.in.LastWork = places::LastWork(f.in.Rows.get());
  for (auto _ : st) {
    places::WorkspacesBuilt b = places::BuildWorkspacesAt(f.in);
    benchmark::DoNotOptimize(b.Topic.entries.size());
  }
}
BENCHMARK(BM_WorkspacesTopicOverKeptRows)->Unit(benchmark::kMillisecond);

}  // namespace
