// Noting repositories seen since the install on a scan that finds no new
// session folder: 500 and 2,000 sessions over 200 folders, all looked at
// before. This runs on every repository scan.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/time.h"
#include "places/seen_repos.h"
#include "registry/model.h"

namespace kesh::places {
namespace {

void BM_NoteSeenReposNothingNew(benchmark::State& state) {
  registry::State st;
  SeenFolders folders;
  for (int i = 0; i < state.range(0); ++i) {
    auto s = std::make_shared<registry::Session>();
    s->ID = "ses_" + std::to_string(i);
    s->Cwd = "/home/owner/src/repo" + std::to_string(i % 200);
    folders.insert(s->Cwd);
    st.Sessions[s->ID] = s;
  }
  std::optional<SeenFolders> seen = folders;
  const Time now = Now();
  for (auto _ : state) {
    bool wrote = NoteSeenRepos("/nonexistent-state", &st, "", seen, now);
    benchmark::DoNotOptimize(wrote);
  }
}
BENCHMARK(BM_NoteSeenReposNothingNew)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::places
