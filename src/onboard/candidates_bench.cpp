// What the repository question's rows cost: Candidates over 5,000 sessions
// in 300 checkouts (a third of the sessions in a sub-folder), on a second
// call, beside the canonicalisation of the same 300 folders alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "registry/model.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

struct Fixture {
  testing::TempDir tmp;
  std::vector<std::string> folders;
  registry::State state;

  Fixture() {
    // The folders lie under the system's temporary folder.
    onboard::IsTemporary() = [](std::string_view) { return false; };
    for (int i = 0; i < 300; ++i) {
      const std::string repo = tmp.Sub("repos/r" + std::to_string(i));
      testing::InitRepo(repo);
      std::filesystem::create_directories(repo + "/src");
      folders.push_back(repo);
    }
    for (int i = 0; i < 5000; ++i) {
      auto s = std::make_shared<registry::Session>();
      s->ID = "ses_" + std::to_string(i);
      s->NativeID = "n" + std::to_string(i);
      s->Cwd = folders[static_cast<size_t>(i % 300)] + (i % 3 == 0 ? "/src" : "");
      s->StartedAt = FromUnix(1'770'000'000 + i);
      state.Sessions[s->ID] = s;
    }
    (void)onboard::Candidates(&state, "", Now());  // the first call
  }
};

Fixture& Fix() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_CandidatesSecondCall(benchmark::State& st) {
  Fixture& f = Fix();
  for (auto _ : st) benchmark::DoNotOptimize(onboard::Candidates(&f.state, "", Now()));
}
BENCHMARK(BM_CandidatesSecondCall)->Unit(benchmark::kMillisecond);

void BM_CanonicalOf300Folders(benchmark::State& st) {
  Fixture& f = Fix();
  for (auto _ : st)
    for (const std::string& p : f.folders) benchmark::DoNotOptimize(onboard::Canonical(p));
}
BENCHMARK(BM_CanonicalOf300Folders)->Unit(benchmark::kMillisecond);

}  // namespace
