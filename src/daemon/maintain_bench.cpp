// One maintain pass after every one of 4,000 live sessions changed at once:
// the sessions topic is then megabytes, and telling which of its fields
// moved is most of the pass. Setup and the registry write are not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/features.h"
#include "engine/engine.h"
#include "engine/marks/journal_tails.h"
#include "engine/maintain/maintain.h"
#include "engine/testing/util.h"
#include "registry/testing/book_fixture.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "config/testing/state_config.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

using registry::bookfix::kNow;
using registry::bookfix::Live;

// Each round rewrites all n sessions and drains their marks with the clock stopped, then times one
// maintain pass fed with those marks.
void BM_MaintainPassAfterAllSessionsChange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testing::TempDir dir;
  std::unique_ptr<registry::Registry> writer = registry::Registry::New(dir.path());
  std::vector<std::string> ids;
  Status put = writer->Model().Update([&](registry::State& s) {
    for (int i = 0; i < n; ++i) {
      registry::Session rec = Live("s-" + std::to_string(i), 30 * kSecond);
      // The ID is derived from the machine, runtime and native id, so it is set before the record
      // is stored, and kept in ids for the loop's edits.
      rec.ID = registry::SessionID(s.MachineID, rec.Runtime, rec.NativeID);
      ids.push_back(rec.ID);
      s.PutSession(rec);
      s.Touch(rec.ID);
    }
  });
  if (!put) {
    state.SkipWithError(put.error().text().c_str());
    return;
  }
  // The snapshot, tail pass and journal take before the loop have their results dropped, so the
  // marks of the setup write are not handed to the first timed pass.
  std::unique_ptr<Engine> e = Engine::New(testing::StateConfig(dir.path()), daemon::WithFeatures());
  (void)e->Snapshot(kNow);
  (void)e->Tail().Pass();
  (void)e->Journal().Take();
  bool open = true;
  for (auto _ : state) {
    state.PauseTiming();
    // kNow is fixed, so the flip is what makes each round's values differ from the last. Round one
    // has open false: 6 seconds ago and "Push the branch?". Round two has 5 seconds and "Run the
    // tests?".
    open = !open;
    Status st = writer->Model().Update([&](registry::State& s) {
      for (const std::string& id : ids) {
        registry::Session* rec = s.EditSession(id);
        rec->LastEventAt = kNow - (open ? 5 : 6) * kSecond;
        rec->Rare.Set(&registry::SessionRare::Question, std::string(open ? "Run the tests?" : "Push the branch?"));
        rec->Rare.Set(&registry::SessionRare::QuestionSince, rec->LastEventAt);
        s.Touch(id);
      }
    });
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    // The tail pass comes before the take, so the marks it leaves for this round's write are in
    // what the maintain pass receives. The count is kept for the error text below.
    const int tailed = e->Tail().Pass();
    TakenMarks taken = e->Journal().Take();
    state.ResumeTiming();
    PassOutcome out = e->Maintain().Pass(kNow, {.want = {"sessions"}, .records = taken.topics});
    if (!out.has_value()) {
      state.SkipWithError((out.error().site + ": " + out.error().r).c_str());
      return;
    }
    // A pass that found nothing to move would be quick and give a meaningless time, so it ends the
    // run with an error instead.
    if (!Has(out->Moved, "sessions")) {
      std::string moved;
      for (const std::string& t : out->Moved) moved += t + " ";
      moved += "; rebuilt: ";
      for (const std::string& t : out->Rebuilt) moved += t + " ";
      moved += "; tailed " + std::to_string(tailed);
      state.SkipWithError(("the pass did not move the sessions topic; moved: " + moved).c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
// Arg becomes range(0), the number of sessions, and the fixed count stops the library from
// choosing its own number of rounds.
BENCHMARK(BM_MaintainPassAfterAllSessionsChange)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace kesh::engine
