// What the repository question's rows cost: Candidates over 5,000 sessions
// in 300 checkouts (a third of the sessions in a sub-folder), on a second
// call, beside the canonicalisation of the same 300 folders alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/testdata/busy_machine.h"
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
    onboard::testdata::BusyMachine m = onboard::testdata::MakeBusyMachine(tmp);
    folders = std::move(m.folders);
    state = std::move(*m.state);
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
