// The outputs pass over 25 Claude Code sessions of 5,000 events each: the
// first pass into a fresh outputs store, and the steady-state pass when
// nothing was appended, in the same run over the same files.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/scan.h"

namespace {

namespace fs = std::filesystem;
using kesh::Time;

constexpr int kSessions = 25;
// Counts transcript lines, not tool calls: the writer loops kEvents / 2 = 2,500 times and puts
// down a call and its result each time.
constexpr int kEvents = 5000;

// Owns the transcripts on disk. The pid in the directory name keeps two runs at the same time
// apart, and the destructor removes the engine states made under root along with the transcripts.
struct Tree {
  std::string root;
  Tree() {
    root = (fs::temp_directory_path() / ("kesh-outputs-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(root + "/claude/projects/-w");
    fs::create_directories(root + "/codex/sessions");
    // Events start an hour back and step by one millisecond, so the last is at about t0 + 2.5 s,
    // well inside the 24-hour horizon set in Engine.
    const Time t0 = kesh::SystemClock().Now() - kesh::kHour;
    for (int s = 0; s < kSessions; ++s) {
      const std::string sid = "b-" + std::to_string(s);
      std::ofstream f(root + "/claude/projects/-w/" + sid + ".jsonl");
      for (int i = 0; i < kEvents / 2; ++i) {
        const std::string at = kesh::FormatRFC3339Nano(t0 + i * kesh::kMillisecond);
        // Ids begin again at t0 in every file, so they are unique within a session only; the
        // result line repeats the id to pair with its call.
        const std::string id = "t" + std::to_string(i);
        f << R"({"type":"assistant","sessionId":")" << sid << R"(","cwd":"/w","timestamp":")" << at
          << R"(","message":{"id":"m)" << id
          << R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")"
          << id << R"(","name":"Write","input":{"file_path":"/w/f)" << i
          << R"(.md","content":"text"}}]}})" "\n";
        f << R"({"type":"user","sessionId":")" << sid << R"(","cwd":"/w","timestamp":")" << at
          << R"(","uuid":"r)" << id << R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")"
          << id << R"(","content":"File created successfully"}]}})" "\n";
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Wipes state first, so an engine never starts from what an earlier one stored there; an engine
  // still open on the same path must be closed before the call.
  std::unique_ptr<kesh::engine::Engine> Engine(const std::string& state) const {
    fs::remove_all(state);
    fs::create_directories(state);
    kesh::config::Config c = kesh::topics::outputs::testing_bench::BenchConfig(root, state);
    c.Retention = 14 * 24 * kesh::kHour;
    c.EndAfter = kesh::Duration::zero();
    c.OutputsHorizon = 24 * kesh::kHour;
    c.OutputsSessions = 25;
    c.TxMax = 16384;
    auto e = kesh::engine::Engine::New(c);
    kesh::engine::ScanSeams seams;
    seams.integrations = [] { return std::vector<kesh::integrate::HookStatus>{}; };
    e->Seams().SetScanSeams(std::move(seams));
    e->ScanAt(kesh::SystemClock().Now());
    return e;
  }
};

const Tree& TheTree() {
  static Tree t;
  return t;
}

void BM_OutputsFirstPass(benchmark::State& state) {
  const Tree& t = TheTree();
  for (auto _ : state) {
    // Every iteration needs a new engine, since a pass leaves the store no longer fresh; the wipe
    // and the scan of the transcripts stay off the clock.
    state.PauseTiming();
    auto e = t.Engine(t.root + "/state-first");
    state.ResumeTiming();
    state.counters["sessions"] =
        static_cast<double>(kesh::topics::outputs::ScanOutputs(*e, kesh::SystemClock().Now()).sessions);
    state.PauseTiming();
    (void)e->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OutputsFirstPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OutputsSteadyPass(benchmark::State& state) {
  const Tree& t = TheTree();
  auto e = t.Engine(t.root + "/state-steady");
  // Takes in the whole backlog before the loop; without it the first timed iteration would be a
  // first pass.
  kesh::topics::outputs::ScanOutputs(*e, kesh::SystemClock().Now());
  int64_t sessions = 0;
  for (auto _ : state) sessions = kesh::topics::outputs::ScanOutputs(*e, kesh::SystemClock().Now()).sessions;
  state.counters["sessions"] = static_cast<double>(sessions);
  (void)e->Close();
}
BENCHMARK(BM_OutputsSteadyPass)->Unit(benchmark::kMillisecond);

}  // namespace
