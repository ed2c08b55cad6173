// What the session picture costs a build: a pass over 2,000 sessions where
// one record changed (the rest reused) beside a first decision of all 2,000.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "registry/ends.h"
#include "registry/testing/book_fixture.h"
#include "workbridge/liveness.h"

namespace kesh::workbridge {
namespace {

namespace fix = registry::bookfix;

constexpr int kSessions = 2000;

// One session in four is live and the rest ended, 500 and 1,500 of the 2,000; the live ones have
// been silent for 0 to 6 seconds.
std::shared_ptr<registry::State> Sessions() {
  auto st = std::make_shared<registry::State>();
  for (int i = 0; i < kSessions; ++i) {
    const std::string native = "native-" + std::to_string(i);
    registry::Session s = i % 4 == 0 ? fix::Live(native, (i % 7) * kSecond)
                                     : fix::Ended(native, (i % 500) * kMinute);
    st->Sessions[s.ID] = std::make_shared<const registry::Session>(s);
  }
  return st;
}

registry::Inputs InputsOf(const registry::State& st) {
  registry::Inputs in = fix::In().Inputs;
  in.PIDOwner = registry::PIDOwnersOf(st.Sessions, in.RecoveredPID);
  return in;
}

void BM_FirstDecision(benchmark::State& state) {
  auto st = Sessions();
  registry::Inputs in = InputsOf(*st);
  for (auto _ : state) {
    // A new picture has no earlier state to reuse, so each iteration decides all the sessions.
    SessionPicture p;
    p.RememberEnds(st, in);
    benchmark::DoNotOptimize(p.LiveSetDecided());
  }
}
BENCHMARK(BM_FirstDecision)->Unit(benchmark::kMillisecond);

void BM_OneRecordChanged(benchmark::State& state) {
  auto st = Sessions();
  registry::Inputs in = InputsOf(*st);
  SessionPicture p;
  p.RememberEnds(st, in);
  const std::string changed = st->Sessions.begin()->first;
  for (auto _ : state) {
    state.PauseTiming();
    auto next = std::make_shared<registry::State>(*st);
    // Equal to the old record but another object: the picture compares records by address, so this
    // one session is decided afresh.
    next->Sessions[changed] = std::make_shared<const registry::Session>(*st->Sessions.at(changed));
    state.ResumeTiming();
    p.RememberEnds(next, in);
    state.PauseTiming();
    // The picture let go of the old state in RememberEnds, so this drops its last owner and its
    // map is freed outside the timed part.
    st = next;
    state.ResumeTiming();
  }
  // The untimed first pass already counted 2,000 and is taken off: a total of 2,010 after 10
  // passes gives 1.
  state.counters["fresh_per_pass"] =
      double(p.LiveSetDecided() - kSessions) / double(state.iterations());
}
BENCHMARK(BM_OneRecordChanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::workbridge
