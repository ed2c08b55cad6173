// The daemon asks for the inputs of every scanned repository on each pass
// and after every job change: 50 unchanged checkouts of 30 stat keys each,
// revalidated past the trusted window, beside the first (walking) call.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap::bench {
namespace {

constexpr int kCheckouts = 50;
constexpr int kAgents = 5;
constexpr int kDocsPerAgent = 5;  // less two: 23 docs in all
// 23 docs, 5 charters, the declarations file and the corrections file, whose absence is recorded
// too: 23 + 5 + 1 + 1 = 30.
constexpr size_t kWantKeys = 30;

// A constructor cannot return a failure, so error carries it and each benchmark skips when it is
// set. Only the first checkout is measured, as all are written by the same loop.
struct Checkouts {
  testing::TempDir root;
  std::vector<RosterEntry> roster;
  std::vector<std::string> dirs;
  std::string error;

  Checkouts() {
    for (int i = 0; i < kAgents; ++i) {
      RosterEntry e;
      e.ID = e.Name = "agent-" + std::to_string(i);
      e.Charter = "agents/" + e.Name + ".md";
      roster.push_back(e);
    }
    for (int c = 0; c < kCheckouts; ++c) {
      const std::string dir = root.Sub("c" + std::to_string(c));
      std::string decl;
      for (const RosterEntry& e : roster) decl += "[[agent]]\nname = \"" + e.Name + "\"\n";
      testing::WriteFile(dir + "/.kesh/agent.toml", decl);
      int doc = 0;
      for (int i = 0; i < kAgents; ++i) {
        std::string charter = "# " + roster[i].Name + "\nHand the work to agent-" +
                              std::to_string((i + 1) % kAgents) + ".\n";
        // Agents 0 and 1 get 4 docs and the other three get 5: 4 + 4 + 5 + 5 + 5 = 23. The doc
        // number runs on across agents, so no path is cited twice in a checkout.
        const int docs = i < 2 ? kDocsPerAgent - 1 : kDocsPerAgent;
        for (int d = 0; d < docs; ++d, ++doc) {
          const std::string p = "docs/d" + std::to_string(doc) + ".md";
          charter += "See " + p + " for step " + std::to_string(d) + ".\n";
          // Beside the charters, so each reference is found at its first place.
          testing::WriteFile(dir + "/agents/" + p, "Step notes for agent-" + std::to_string(i) + ".\n");
        }
        testing::WriteFile(dir + "/" + roster[i].Charter, charter);
      }
      dirs.push_back(dir);
    }
    Result<Collected> got = collect(dirs[0], roster);
    if (!got) {
      error = got.error().text();
    } else if (got->keys.size() != kWantKeys) {
      error = "the fixture has " + std::to_string(got->keys.size()) + " stat keys";
    }
  }
};

// Built on first use and shared by the benchmarks, so the files are written once per process. No
// benchmark may change the tree, or the ones after it would measure something else.
Checkouts& Shared() {
  static Checkouts* c = new Checkouts();
  return *c;
}

// False means the state is already marked as skipped, and the caller must leave its timing loop at
// once.
bool ObserveAll(benchmark::State& state, Observer& obs, const Checkouts& c, Time now) {
  for (const std::string& dir : c.dirs) {
    auto got = obs.inputsFor(dir, c.roster, now);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return false;
    }
    benchmark::DoNotOptimize(got);
  }
  return true;
}

void BM_InputsForFirstCall(benchmark::State& state) {
  Checkouts& c = Shared();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const Time now = FromUnix(1700000000);
  for (auto _ : state) {
    // A new observer for each iteration starts with an empty cache, so all 50 checkouts are walked
    // every time.
    Observer obs;
    if (!ObserveAll(state, obs, c, now)) return;
  }
}
BENCHMARK(BM_InputsForFirstCall)->Unit(benchmark::kMillisecond);

void BM_InputsForRevalidated(benchmark::State& state) {
  Checkouts& c = Shared();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  Time now = FromUnix(1700000000);
  Observer obs;
  if (!ObserveAll(state, obs, c, now)) return;
  for (auto _ : state) {
    // A passed check moves each entry's moment to now, so time must advance past the window again
    // on every iteration, or the next one would measure trusted reads.
    now += revalidateAfter + kSecond;
    if (!ObserveAll(state, obs, c, now)) return;
  }
}
BENCHMARK(BM_InputsForRevalidated)->Unit(benchmark::kMillisecond);

void BM_InputsForTrusted(benchmark::State& state) {
  Checkouts& c = Shared();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const Time now = FromUnix(1700000000);
  Observer obs;
  if (!ObserveAll(state, obs, c, now)) return;
  for (auto _ : state) {
    // A trusted read leaves the entry's moment alone, so with a fixed time the age stays at 1
    // second however many iterations run.
    if (!ObserveAll(state, obs, c, now + kSecond)) return;
  }
}
BENCHMARK(BM_InputsForTrusted)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::agentmap::bench
