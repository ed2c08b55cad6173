// The registry store at 100, 1,000 and 10,000 sessions: the write of one
// hook batch touching one session (time and rows written, which should not
// grow with the number of sessions), the snapshot that follows it, and a
// cold open with its full load; and a first scan's record of the owner's
// typed words (1,600 statements of some 570 bytes into a fresh file).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "registry/store.h"
#include "registry/testing/store_util.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::At;

std::string IdOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ses_%012d", i);
  return buf;
}

// One state folder per size, filled once and kept for the whole run.
struct Filled {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  int sessions = 0;
};

Filled& FilledWith(int n) {
  static std::map<int, std::unique_ptr<Filled>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Filled>();
  slot->sessions = n;
  auto r = Registry::New(slot->state);
  Status st = r->Model().Update([n](State& s) {
    for (int a = 0; a < 20; ++a) {
      Agent agent = testutil::FullAgent("agt_bench" + std::to_string(a));
      s.PutAgent(agent);
      s.Touch(agent.ID);
    }
    for (int i = 0; i < n; ++i) {
      Session sess = testutil::FullSession(IdOf(i), "agt_bench" + std::to_string(i % 20));
      sess.NativeID = "native-" + std::to_string(i);
      s.PutSession(std::move(sess));
      s.Touch(IdOf(i));
    }
    s.MarksComplete();
  });
  if (!st) std::abort();
  return *slot;
}

// What one drained hook batch does to one session: a tool call starts (even
// steps) or the one started before it ends (odd steps), and the row moves on.
Mutation HookBatch(const std::string& id, int64_t step) {
  return [id, step](State& s) {
    Session* sess = s.EditSession(id);
    if (!sess) return;
    std::string key = "toolu_bench_" + std::to_string(step & ~int64_t{1});
    sess->LastEventAt = At(1000 + step);
    if (step % 2 == 0) {
      sess->LastEventKind = "PreToolUse";
      ToolCall call;
      call.ID = key;
      call.Tool = "Bash";
      call.StartedAt = sess->LastEventAt;
      sess->InFlight[key] = call;
    } else {
      sess->LastEventKind = "PostToolUse";
      sess->InFlight.erase(key);
    }
    s.TouchRow(id);
    s.TouchInflight(id, key);
    s.MarksComplete();
  };
}

void BM_UpdateOneSession(benchmark::State& state) {
  Filled& f = FilledWith(static_cast<int>(state.range(0)));
  auto r = Registry::New(f.state);
  (void)r->Model().Snapshot();  // open and load outside the timing
  int64_t step = 0;
  int64_t rows_before = r->RowsWritten();
  for (auto _ : state) {
    Status st = r->Model().Update(HookBatch(IdOf(static_cast<int>((step / 2) % f.sessions)), step));
    if (!st) state.SkipWithError(st.error().text().c_str());
    ++step;
  }
  state.counters["rows_per_update"] =
      benchmark::Counter(static_cast<double>(r->RowsWritten() - rows_before) /
                         static_cast<double>(step));
}
BENCHMARK(BM_UpdateOneSession)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SnapshotAfterUpdate(benchmark::State& state) {
  Filled& f = FilledWith(static_cast<int>(state.range(0)));
  auto r = Registry::New(f.state);
  (void)r->Model().Snapshot();
  int64_t step = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    Status st = r->Model().Update(HookBatch(IdOf(static_cast<int>((step / 2) % f.sessions)), step));
    if (!st) state.SkipWithError(st.error().text().c_str());
    ++step;
    state.ResumeTiming();
    benchmark::DoNotOptimize(r->Model().Snapshot());
  }
}
BENCHMARK(BM_SnapshotAfterUpdate)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ColdOpenAndLoad(benchmark::State& state) {
  Filled& f = FilledWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = Registry::New(f.state);
    auto snap = r->Model().Snapshot();
    if (snap->Sessions.size() != static_cast<size_t>(f.sessions)) state.SkipWithError("short load");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ColdOpenAndLoad)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_AddOwnerStatements(benchmark::State& state) {
  std::vector<OwnerStatementRow> rows;
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i)
    rows.push_back({IdOf(i % 800), "u" + std::to_string(i), "", false,
                    "/home/dev/p" + std::to_string(i % 40), "", At(i), std::string(570, 'w')});
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    auto r = Registry::New(dir.Sub("state"));
    (void)r->Model().Snapshot();
    state.ResumeTiming();
    if (!r->OwnerWords().AddOwnerStatements(rows, Time{})) state.SkipWithError("the write failed");
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddOwnerStatements)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::registry
