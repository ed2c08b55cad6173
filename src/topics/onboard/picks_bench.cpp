// What a rebuild of the onboard topic costs over 5,000 sessions in 300
// checkouts (a third of the sessions in a sub-folder, half the checkouts
// selected), as the engine's unit builds it, beside the repository
// candidates of the same state alone, which the rebuild starts from.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "onboard/candidates.h"
#include "onboard/testdata/busy_machine.h"
#include "registry/model.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/onboard/onboard.h"
#include "topics/onboard/picks.h"

namespace {

using namespace kesh;

struct Fixture {
  testing::TempDir tmp;
  topics::onboard::PicksInputs in;

  Fixture() {
    // The folders lie under the system's temporary folder.
    onboard::IsTemporary() = [](std::string_view) { return false; };
    onboard::testdata::BusyMachine m = onboard::testdata::MakeBusyMachine(tmp);
    auto sel = std::make_shared<onboard::Selection>();
    sel->version = 1;
    sel->asked_at = FromUnix(1'770'000'000);
    sel->asked_by = "terminal";
    std::vector<std::string> chosen;
    for (size_t i = 0; i < m.folders.size(); i += 2)
      chosen.push_back(topics::onboard::FolderCanonical(m.folders[i]));
    sel->Confirm(chosen, "terminal", FromUnix(1'770'000'000));
    const std::shared_ptr<registry::State> state = m.state;
    in.now = FromUnix(1'771'000'000);
    in.home = tmp.path();
    in.registry = state;
    in.selection = sel;
    in.canonical = topics::onboard::FolderCanonical;  // as the engine's unit builds it
    (void)topics::onboard::OnboardPicks(in);  // the first call
  }
};

Fixture& Fix() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_OnboardRebuild(benchmark::State& st) {
  Fixture& f = Fix();
  for (auto _ : st) benchmark::DoNotOptimize(topics::onboard::OnboardPicks(f.in));
}
BENCHMARK(BM_OnboardRebuild)->Unit(benchmark::kMillisecond);

void BM_CandidatesAloneReference(benchmark::State& st) {
  Fixture& f = Fix();
  for (auto _ : st)
    benchmark::DoNotOptimize(
        onboard::Candidates(f.in.registry.get(), "", f.in.now, f.in.canonical));
}
BENCHMARK(BM_CandidatesAloneReference)->Unit(benchmark::kMillisecond);

}  // namespace
