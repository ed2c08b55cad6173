// Telling 20 answers over a registry of 2,000 sessions: one registry read
// and each session judged once for the whole call, the sends made through
// a fake delivery. Beside it, one snapshot read of the same registry, which
// the telling cannot do without.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "messaging/automated.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "work/store.h"
#include "workbridge/door.h"
#include "worktool/tell_answers.h"

namespace kesh::worktool {
namespace {

// 2,000 sessions over 10 agents gives each lane 200 sessions to look through.
constexpr int kBenchSessions = 2000;
constexpr int kBenchAgents = 10;
constexpr const char* kBenchRepo = "remote:github.com/acme/alpha";

// state is initialised from dir, so dir must stay declared above it.
struct TellBenchWorld {
  kesh::testing::TempDir dir;
  std::string state = dir.Sub("state");
  config::Config cfg;
  std::vector<std::string> ids;
  std::unique_ptr<work::SQLite> store;
};

// Built on the first call and shared by both benchmarks, which call it before their timing loops
// so that the setup is not measured. The world is never deleted and lasts for the whole run.
TellBenchWorld& World2000() {
  static TellBenchWorld* w = [] {
    auto* out = new TellBenchWorld;
    out->cfg.StateDir = out->state;
    out->cfg.EndAfter = 24 * kHour;
    auto reg = registry::Registry::New(out->state);
    const Time now = Now();
    Status st = reg->Model().Update([&](registry::State& s) {
      for (int k = 0; k < kBenchAgents; ++k) {
        registry::Agent a;
        a.ID = registry::AgentID("acme-alpha", "agent-" + std::to_string(k));
        a.Name = "agent-" + std::to_string(k);
        s.PutAgent(a);
      }
      for (int i = 0; i < kBenchSessions; ++i) {
        const std::string native = "bench-native-" + std::to_string(i);
        const std::string id = registry::SessionID(s.MachineID, "claude_code", native);
        // Starts are one second apart and session 0 is the newest, so within a lane a lower index
        // means a newer session.
        registry::Session ses = registry::ObservedSession(id, "claude_code", native, now - i * kSecond);
        // Agent k owns sessions k, k + 10, k + 20 and so on. The scope has to match the one
        // answerScope derives from kBenchRepo.
        ses.AgentID = registry::AgentID("acme-alpha", "agent-" + std::to_string(i % kBenchAgents));
        ses.Cwd = "/work/alpha/" + std::to_string(i);
        ses.LastEventAt = now;
        // Every third of the first sessions has ended, so its answers go
        // looking in the lane.
        if (i < 60 && i % 3 == 0) ses.EndedAt = now;
        // ids[i] is session i; TwentyAnswers relies on this to pick askers by index.
        out->ids.push_back(id);
        s.PutSession(std::move(ses));
        s.Touch(id);
      }
      s.MarksComplete();
    });
    if (!st) std::abort();
    auto store = work::SQLite::Open(out->dir.Sub("work.db"), {});
    if (!store) std::abort();
    out->store = std::move(*store);
    return out;
  }();
  return *w;
}

// 20 answers of tasks not held, asked by 20 different sessions.
std::vector<work::Answered> TwentyAnswers(const TellBenchWorld& w) {
  std::vector<work::Answered> out;
  for (int i = 0; i < 20; ++i) {
    work::Answered a;
    a.Task.ID = "T-" + std::to_string(i + 1);
    a.Task.Assignment = "agent-" + std::to_string(i % kBenchAgents);
    a.Task.State = "ready";
    a.Repository = kBenchRepo;
    a.Question.TaskID = a.Task.ID;  // question id 0: nothing is recorded in the store
    // Askers are sessions 0, 2, up to 38. Seven of them (0, 6, 12, 18, 24, 30, 36) have ended and
    // send their answers to the lane. For i = 3 the asker is 6 and the lane is agent-3's, where
    // session 3 has ended too, so 13 is the newest left.
    a.Question.AskedBySession = w.ids[static_cast<size_t>(i * 2)];
    a.Question.Question = "Which endpoint?";
    a.Question.Answer = "v2";
    a.Question.AnsweredVia = "cli";
    out.push_back(std::move(a));
  }
  return out;
}

void BM_TellTwentyAnswers(benchmark::State& state) {
  TellBenchWorld& w = World2000();
  const std::vector<work::Answered> answers = TwentyAnswers(w);
  messaging::SendAutomatedFunc saved_send = messaging::SendAutomated();
  // Reports each send as made over the socket without delivering anything, so no notice is ever
  // written for a failed send.
  messaging::SendAutomated() = [](std::string_view, const messaging::AutomatedQuery&, Time) {
    return messaging::AutomatedResult{true, "", false, "socket"};
  };
  TellRegistryFunc saved_registry = newTellRegistry();
  int64_t asks = 0;
  std::set<std::string> judged;
  // Called once per tellAnswers, so each timed round includes its own snapshot read. The lambda
  // refers to asks and judged, locals of this function, and must be taken out again before they
  // go.
  newTellRegistry() = [&](const config::Config& cfg) {
    auto st = registry::Registry::SnapshotOf(cfg.StateDir);
    workbridge::LiveFunc once = workbridge::CliDecideOnce(st, cfg);
    // Cleared for each registry, so the counters describe the last round and not the sum of all
    // rounds.
    judged.clear();
    asks = 0;
    return selfreport::TellRegistry(
        cfg, st,
        [once, &asks, &judged](const std::string& id) {
          ++asks;
          judged.insert(id);
          return once(id);
        },
        [](const std::string& folder) {
          return folder.starts_with("/work/alpha/") ? std::string(kBenchRepo) : std::string();
        });
  };
  for (auto _ : state) {
    std::string said = tellAnswers(Context::Background(), w.cfg, *w.store, answers, "");
    if (said.empty()) state.SkipWithError("nothing told");
    benchmark::DoNotOptimize(said);
  }
  // asks counts calls and sessions_judged counts distinct ids; equal values mean that no session
  // was judged twice.
  state.counters["asks"] = static_cast<double>(asks);
  state.counters["sessions_judged"] = static_cast<double>(judged.size());
  newTellRegistry() = saved_registry;
  messaging::SendAutomated() = saved_send;
}
BENCHMARK(BM_TellTwentyAnswers)->Unit(benchmark::kMillisecond);

// Reads the same state folder as the benchmark above, so the difference between the two times is
// the cost of the telling itself.
void BM_SnapshotReference(benchmark::State& state) {
  const std::string dir = World2000().state;
  for (auto _ : state) benchmark::DoNotOptimize(registry::Registry::SnapshotOf(dir));
}
BENCHMARK(BM_SnapshotReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::worktool
