// The daemon pays for a walk and its facts on every stale or changed map:
// a checkout of 128 instruction files and 4 MiB with 24 agents of 3
// aliases each, beside reading the same files and nothing more.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agentmap/facts.h"
#include "agentmap/walk.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap::bench {
namespace {

constexpr int kAgents = 24;
constexpr int kFiles = 128;
// The 127 bodies of 32768 bytes and a short declarations file come to just under 4 MiB, and 128
// files are all that is queued, so no bound cuts the walk.
constexpr size_t kFileBytes = 32 << 10;

struct Checkout {
  testing::TempDir dir;
  std::vector<RosterEntry> roster;
  std::vector<std::string> paths;

  Checkout() {
    std::string decl;
    for (int i = 0; i < kAgents; ++i) {
      RosterEntry e;
      e.ID = "agent-" + std::to_string(i);
      e.Name = "agent-" + std::to_string(i);
      e.Charter = "agents/agent-" + std::to_string(i) + ".md";
      e.Aliases = {"a" + std::to_string(i), "helper " + std::to_string(i),
                   "the_" + std::to_string(i) + "_one"};
      roster.push_back(e);
    }
    // 128 less the declarations file and 24 charters leaves 103 documents.
    int docs = kFiles - 1 - kAgents;
    std::string refs;
    // Naming every document here makes each one a hop 1 read; the bodies themselves hold no
    // references.
    for (int d = 0; d < docs; ++d) refs += "See docs/d" + std::to_string(d) + ".md.\n";
    Put(".kesh/agent.toml", refs);
    for (int i = 0; i < kAgents; ++i) Put(roster[i].Charter, Body(i));
    for (int d = 0; d < docs; ++d) Put("docs/d" + std::to_string(d) + ".md", Body(d));
  }
  // The seed shifts where the agent lines fall, so files differ while each run builds the same
  // text.
  std::string Body(int seed) const {
    std::string out;
    int n = seed;
    while (out.size() < kFileBytes) {
      ++n;
      // Tested first, so a multiple of both, such as 77, gives a hand-over line: 77 % 24 is 5,
      // which names agent-5.
      if (n % 7 == 0) {
        out += "Hand the work to agent-" + std::to_string(n % kAgents) + " when it is ready.\n";
      } else if (n % 11 == 0) {
        out += "| a" + std::to_string(n % kAgents) + " | reviews | the plan |\n";
      } else {
        out += "Line " + std::to_string(n) + " says nothing about anyone in particular.\n";
      }
    }
    // Cuts the last line so that each body is exactly 32768 bytes.
    out.resize(kFileBytes);
    return out;
  }
  void Put(const std::string& rel, const std::string& text) {
    testing::WriteFile(dir.Sub(rel), text);
    paths.push_back(dir.Sub(rel));
  }
};

// Built on first use and never deleted, so all benchmarks share one checkout. Each calls it before
// its loop, which keeps the writing out of the timing.
Checkout& Shared() {
  static Checkout* c = new Checkout();
  return *c;
}

void BM_CollectAndFacts(benchmark::State& state) {
  Checkout& c = Shared();
  for (auto _ : state) {
    Result<Collected> got = collect(c.dir.path(), c.roster);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    Facts f = FactsFor(c.roster, got->closure, got->closure.ownerAliases(c.roster));
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_CollectAndFacts)->Unit(benchmark::kMillisecond);

// The observation's path: the matchers are cached between walks.
void BM_CollectAndCachedMatchers(benchmark::State& state) {
  Checkout& c = Shared();
  // Built once outside the timed loop, so only the walk and the matching are measured.
  const matchers m = matchersFor(c.roster, {});
  for (auto _ : state) {
    Result<Collected> got = collect(c.dir.path(), c.roster);
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    Facts f = factsWith(m, c.roster, got->closure);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_CollectAndCachedMatchers)->Unit(benchmark::kMillisecond);

// What a changed roster costs before any line is read.
void BM_MatchersOnly(benchmark::State& state) {
  Checkout& c = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(matchersFor(c.roster, {}));
}
BENCHMARK(BM_MatchersOnly)->Unit(benchmark::kMillisecond);

// The floor for the walking benchmarks: it reads the same files by known path, with no candidates,
// hashing or search for references.
void BM_ReadOnly(benchmark::State& state) {
  Checkout& c = Shared();
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& p : c.paths) total += testing::ReadFile(p).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::agentmap::bench
