// `kesh outputs review --all` on an outputs.db of 2,000 announced and
// detected rows (1,000 of each) and 20,000 rows on shelves the review never
// reads (10,000 step records, 10,000 claims): the review as it runs, with
// only its four shelves loaded, beside the same review over a store that
// loads every shelf. Each repetition marks all 2,000 on a fresh copy of the
// file; the copy is not timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "cli/common/open_short.h"
#include "cli/outputs/outputs_verb.h"
#include "outputs/state/steps.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;
namespace sfs = std::filesystem;

struct Fixture {
  testing::TempDir dir;
  std::string master = dir.Sub("master");

  Fixture() {
    auto s = outputs::Store::Open(master);
    if (!s) std::abort();
    const Time at = Now();
    Status st = (*s)->Update([&](outputs::State& st) {
      st.Announced.emplace();
      st.Detected.emplace();
      st.Steps.emplace();
      st.Claims.emplace();
      for (int i = 0; i < 1000; ++i) {
        auto a = std::make_shared<outputs::Announced>();
        a->ID = "out_a" + std::to_string(i);
        a->Kind = "document";
        a->Ref = "/srv/repo/docs/plan-" + std::to_string(i) + ".md";
        a->Session = "ses_bench" + std::to_string(i % 40);
        a->Cwd = "/srv/repo";
        a->Title = "A plan of some length, as agents write them";
        a->At = at;
        (*st.Announced)[a->ID] = a;
        auto d = std::make_shared<outputs::Detected>();
        d->ID = "out_d" + std::to_string(i);
        d->Kind = "file";
        d->Ref = "/srv/repo/src/file-" + std::to_string(i) + ".cpp";
        d->Session = a->Session;
        d->Cwd = a->Cwd;
        d->At = at;
        (*st.Detected)[d->ID] = d;
      }
      for (int i = 0; i < 10000; ++i) {
        auto step = std::make_shared<outputs::StepRecord>();
        step->Text = "working through part " + std::to_string(i) + " of the plan, carefully";
        step->At = at;
        step->By = "stated";
        (*st.Steps)["ses_step" + std::to_string(i)] = step;
        (*st.Claims)["claim" + std::to_string(i)] = std::make_shared<const outputs::Detected2fClaim>(
            outputs::Detected2fClaim{"m-" + std::to_string(i), "", "ses_bench", "start", "", at});
      }
      for (const char* shelf : {"announced", "detected", "steps", "claims"}) st.MarkShelf(shelf);
    });
    if (!st || !(*s)->Close()) std::abort();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// A fresh copy of the master's files in a state folder of its own.
std::string CopyOf(const Fixture& f, int n) {
  const std::string to = f.dir.Sub("copy-" + std::to_string(n));
  sfs::remove_all(to);
  sfs::copy(f.master, to, sfs::copy_options::recursive);
  return to;
}

void Review(benchmark::State& bs, bool every_shelf) {
  Fixture& f = Shared();
  cli::ShortOpener was;
  if (every_shelf) {
    was = cli::SetShortOpener([](const std::string& dir, const std::vector<std::string>&) {
      return outputs::Store::Open(dir);
    });
  }
  // The verb's one result line per repetition is not the report.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  int n = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    config::Config cfg;
    cfg.StateDir = CopyOf(f, n++);
    cfg.Socket = cfg.StateDir + "/kesh.sock";  // nobody listens: the poke fails at once
    bs.ResumeTiming();
    if (cli::outputsReview({}, true, Now(), cfg) != 0) bs.SkipWithError("the review failed");
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  if (every_shelf) cli::SetShortOpener(was);
}

void BM_OutputsReviewAll(benchmark::State& bs) { Review(bs, false); }
void BM_OutputsReviewAllEveryShelf(benchmark::State& bs) { Review(bs, true); }
BENCHMARK(BM_OutputsReviewAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputsReviewAllEveryShelf)->Unit(benchmark::kMillisecond);

}  // namespace
