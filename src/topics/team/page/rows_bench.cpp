// The two finishing operations that index a whole page, queuedConflicts and
// idleFolds, on a page of 200 people with 20 root-task rows each and 200
// overlaps, and on one ten times that size: the work should grow with the
// rows plus the overlaps (about ten times), not with their product.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "topics/team/page/finish.h"

namespace {

using namespace kesh;
using namespace kesh::team;

const Time kRowsNow = FromCivil(2026, 3, 5, 12, 0, 0);

struct rowsPage {
  wire::Team page;
  std::vector<Overlap> overlaps;
  Summary mine;
};

// people teammates with 20 ready rows and one idle row each; one overlap per
// teammate between its tenth row and one of this machine's 20 ready tasks.
rowsPage makeRowsPage(int people) {
  rowsPage r;
  for (int t = 0; t < 20; ++t) {
    r.mine.root_tasks.push_back({.id = "T-" + std::to_string(t), .title = "Mine", .state = "ready",
                                 .since = kRowsNow - kHour});
  }
  r.page.people.reserve(static_cast<size_t>(people));
  for (int p = 0; p < people; ++p) {
    wire::TeamPerson person;
    person.login = "login-" + std::to_string(p);
    for (int t = 0; t < 20; ++t) {
      person.root_tasks.push_back({.id = "T-" + std::to_string(1000 + t), .title = "Theirs",
                                   .state = "ready", .age_s = 60});
    }
    r.page.idle.push_back({.agent = "idle", .login = person.login});
    Overlap o;
    o.with = person.login;
    o.yours.task = "T-" + std::to_string(p % 20);
    o.theirs.task = "T-1010";
    o.theirs.path = "src/lexer.go";
    r.overlaps.push_back(std::move(o));
    r.page.people.push_back(std::move(person));
  }
  return r;
}

void BM_QueuedConflictsAndIdleFolds(benchmark::State& state) {
  rowsPage r = makeRowsPage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    idleFolds(r.page);
    std::vector<wire::TeamQueuedConflict> c = queuedConflicts(r.page, r.overlaps, kRowsNow, r.mine);
    benchmark::DoNotOptimize(c);
  }
  state.counters["rows"] = static_cast<double>(state.range(0) * 20);
}
BENCHMARK(BM_QueuedConflictsAndIdleFolds)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
