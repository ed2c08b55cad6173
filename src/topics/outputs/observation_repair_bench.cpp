// One step of the repair walk over 5,000 detected outputs of which 3,000
// are shell pull-request detections, paging ten sessions' transcripts;
// beside it in the same run, the candidate gathering and sort alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/observation_repair.h"
#include "topics/outputs/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

// Returns the inside of a JSON object, without braces, for splicing in after the type field. sid
// goes in unescaped, so it must hold nothing that JSON would escape; "s-0" to "s-9" qualify.
std::string RepairBenchHead(const std::string& sid, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":"/tmp","timestamp":")" + FormatRFC3339Nano(at) + "\"";
}

// Owns the engine and the directory tree it runs on. The pid in the root keeps two runs at the
// same time apart.
struct RepairBenchState {
  std::string root;
  std::unique_ptr<engine::Engine> e;
  Time now;

  RepairBenchState() {
    root = (fs::temp_directory_path() / ("kesh-repair-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(root + "/claude/projects/-app");
    fs::create_directories(root + "/codex/sessions");
    fs::create_directories(root + "/state");
    config::Config c = testing_bench::BenchConfig(root);
    c.EndAfter = Duration::zero();
    e = engine::Engine::New(c);
    testing_bench::QuietScan(*e);
    now = SystemClock().Now();
    // The creates start at t0 and the last result falls at t0 + 300 s, so each record is well in
    // the past at now.
    const Time t0 = now - kHour;
    // Ten transcripts of 300 creates each.
    for (int s = 0; s < 10; ++s) {
      const std::string sid = "s-" + std::to_string(s);
      std::ofstream f(root + "/claude/projects/-app/" + sid + ".jsonl");
      for (int i = 0; i < 300; ++i) {
        const std::string id = "b" + std::to_string(s) + "-" + std::to_string(i);
        const Time at = t0 + i * kSecond;
        // Each create is two records tied by id: the tool_use, then its tool_result one second
        // later.
        f << R"({"type":"assistant",)" << RepairBenchHead(sid, at) << R"(,"message":{"id":"m)" << id
          << R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" << id
          << R"(","name":"Bash","input":{"command":"gh pr create --title T --body b"}}]}})" << "\n";
        // The \n inside the raw string stays a JSON escape; the one after it ends the record. Pull
        // numbers cannot clash between sessions, since i stays below 1000.
        f << R"({"type":"user",)" << RepairBenchHead(sid, at + kSecond) << R"(,"uuid":"r)" << id
          << R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" << id
          << R"(","content":"https://github.com/octo/app/pull/)" << (s * 1000 + i) << R"(\n"}]}})" << "\n";
      }
    }
    e->ScanAt(now);
    e->Reg()->Model().Invalidate();
    const std::string machine = e->Reg()->Model().Snapshot()->MachineID;
    auto* handle = engine::OutputsDb(e->Outputs());
    (void)handle->Update([&](outputs::State& s) {
      if (!s.Detected) s.Detected.emplace();
      // The first 3,000 values cover each (sess, call) pair once; the rest repeat calls 0 to 199
      // as "Write", which does not qualify. i = 1234 gives session 4, call 123 and pull 4123, the
      // link that call's result printed.
      for (int i = 0; i < 5000; ++i) {
        auto d = std::make_shared<outputs::Detected>();
        d->ID = "d" + std::to_string(i);
        const int sess = i % 10;
        const int call = (i / 10) % 300;
        d->Kind = "pull_request";
        d->Ref = "https://github.com/octo/app/pull/" + std::to_string(sess * 1000 + call);
        d->Session = registry::SessionID(machine, "claude_code", "s-" + std::to_string(sess));
        d->ToolCallID = "b" + std::to_string(sess) + "-" + std::to_string(call);
        d->Tool = i < 3000 ? "Bash" : "Write";
        // Two records per call, so call 123 starts at record 246, counted from zero.
        d->Seq = 2 * call;
        d->At = t0 + call * kSecond;
        d->Cwd = "/tmp";
        (*s.Detected)[d->ID] = d;
        s.Mark("detected", d->ID);
      }
    });
    topics::outputs::repairPRObservations(*e, now);  // warms the transcripts
  }
  ~RepairBenchState() {
    // The engine closes before its files go. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    if (e) (void)e->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

RepairBenchState& RepairFixture() {
  // Built on the first call, ahead of the timed loop, and then shared by both benchmarks.
  static RepairBenchState f;
  return f;
}

void BM_RepairPRObservationsStep(benchmark::State& state) {
  auto& f = RepairFixture();
  topics::outputs::PRRepairState& rs = topics::outputs::PRRepairStateOf(*f.e);
  for (auto _ : state) {
    // Done off the clock. A key left in valid would drop out of the candidates, and later steps
    // would have less to check.
    state.PauseTiming();
    {
      std::lock_guard lock(rs.cursor.mu);
      rs.cursor.valid.clear();  // every step revalidates a full batch
    }
    state.ResumeTiming();
    topics::outputs::repairPRObservations(*f.e, f.now);
  }
}
BENCHMARK(BM_RepairPRObservationsStep)->Unit(benchmark::kMillisecond);

void BM_RepairCandidatesAlone(benchmark::State& state) {
  auto& f = RepairFixture();
  auto* handle = engine::OutputsDb(f.e->Outputs());
  for (auto _ : state) {
    // The snapshot is inside the timed part. With an empty valid set, all 3,000 shell detections
    // stay candidates.
    std::shared_ptr<const outputs::State> s = handle->Snapshot();
    auto c = topics::outputs::prRepairCandidates(*s, {}, nullptr);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RepairCandidatesAlone)->Unit(benchmark::kMillisecond);

}  // namespace
