// `kesh sessions --all` and `kesh agents` as whole processes over a large
// registry: 5,000 sessions bound to 200 agents, no transcripts. Each
// repetition is one run of the verb; read the wall time and the child's
// peak resident size (peak_rss_kb) and processor time (child_cpu_ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/common/testing/process_time.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"

namespace {

// A registry filled once by the constructor and then closed, so that the verbs, run as separate
// processes, open it from the state folder. The member order matters: state is initialised from
// home, so home must be declared first.
struct Fixture {
  kesh::testing::TempDir home;
  std::string state;

  Fixture() : state(home.Sub("state")) {
    auto reg = kesh::registry::Registry::New(state);
    const kesh::Time now = kesh::Now();
    kesh::Status st = reg->Model().Update([&](kesh::registry::State& s) {
      for (int a = 0; a < 200; ++a) {
        kesh::registry::Agent agent;
        agent.Name = "agent-" + std::to_string(a);
        agent.ID = kesh::registry::AgentIDUnscoped(agent.Name);
        agent.Kind = "declared";
        agent.FirstSeenAt = now - std::chrono::hours(48);
        agent.LastSeenAt = now - std::chrono::hours(1);
        agent.SessionCount = 25;
        // The id is copied out first because the move below leaves agent.ID unusable for TouchRow;
        // the session loop does the same.
        const std::string id = agent.ID;
        s.PutAgent(std::move(agent));
        s.TouchRow(id);
      }
      for (int i = 0; i < 5000; ++i) {
        kesh::registry::Session ses;
        const std::string native = "bench-" + std::to_string(i);
        ses.ID = kesh::registry::SessionID(s.MachineID, "claude_code", native);
        ses.Runtime = "claude_code";
        ses.NativeID = native;
        // The same name as in the first loop gives the same id, so session 203 belongs to agent-3.
        // 5,000 sessions over 200 agents make 25 each, which the hand-set SessionCount must match.
        ses.AgentID = kesh::registry::AgentIDUnscoped("agent-" + std::to_string(i % 200));
        ses.BoundBy = "env";
        ses.Discovery = "hook";
        ses.Model = "opus";
        ses.Cwd = home.path() + "/repo";
        // Starts lie 20 seconds apart: the last, i = 4999, comes 99,980 seconds (about 27.8 hours)
        // after the first, so about 12 hours ago, and no time falls in the future.
        ses.StartedAt = now - std::chrono::hours(40) + std::chrono::seconds(i * 20);
        ses.LastEventAt = ses.StartedAt + std::chrono::minutes(5);
        // Every tenth session stays open, which leaves 500 without an end and 4,500 completed.
        if (i % 10 != 0) {
          ses.EndedAt = ses.LastEventAt;
          ses.EndReason = "completed";
        }
        const std::string id = ses.ID;
        s.PutSession(std::move(ses));
        s.TouchRow(id);
      }
    });
    if (!st) std::fprintf(stderr, "fixture: %s\n", st.error().text().c_str());
    (void)reg->Close();
  }
};

// Built on the first call and shared by both benchmarks. RunVerb calls it ahead of its loop, so
// the fill is not timed.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void RunVerb(benchmark::State& bs, std::vector<std::string> args) {
  Fixture& f = Shared();
  std::vector<std::string> env = {"HOME=" + f.home.path(), "KESH_STATE_DIR=" + f.state,
                                  "PATH=/usr/bin:/bin"};
  args.insert(args.begin(), KESH_BINARY);
  long peak_kb = 0;
  double cpu_ms = 0;
  for (auto _ : bs) {
    const kesh::cli::testing_bench::ProcessRun run = kesh::cli::testing_bench::TimeProcess(args, env);
    if (!run.ok()) bs.SkipWithError("the verb failed");
    // Memory keeps the worst run, while processor time is summed here and averaged after the loop.
    peak_kb = std::max(peak_kb, run.peak_rss_kb);
    cpu_ms += run.cpu_ms;
  }
  bs.counters["peak_rss_kb"] = static_cast<double>(peak_kb);
  // The child's own processor time: on a loaded machine the wall time
  // counts the wait for a processor too.
  bs.counters["child_cpu_ms"] = cpu_ms / static_cast<double>(bs.iterations());
}

void BM_SessionsAll(benchmark::State& bs) { RunVerb(bs, {"sessions", "--all", "--no-refresh"}); }
void BM_Agents(benchmark::State& bs) { RunVerb(bs, {"agents", "--no-refresh"}); }

// The work happens in a child process, so real time is what sets the reported figure, over ten
// runs.
BENCHMARK(BM_SessionsAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Agents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
