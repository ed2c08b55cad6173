// The install and the daemon's onboarding record plan over every selected
// repository: 20 checkouts of 10 declared agents, each with a charter, one
// skill and a current chart.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "base/time.h"
#include "flowchart/chart.h"
#include "flowchart/charter.h"
#include "flowchart/stamp.h"
#include "testing/temp_dir.h"

namespace kesh::assets::bench {
namespace {

constexpr int kRepos = 20;
constexpr int kAgents = 10;

struct Fixture {
  testing::TempDir root;
  std::vector<std::string> repos;

  Fixture() {
    for (int r = 0; r < kRepos; ++r) {
      const std::string repo = root.Sub("c" + std::to_string(r));
      std::string toml;
      testing::WriteFile(repo + "/.claude/skills/work/SKILL.md",
                         "---\nname: work\nmetadata:\n  version: 3\n---\nDo the work.\n");
      for (int a = 0; a < kAgents; ++a) {
        const std::string name = "agent-" + std::to_string(a);
        toml += "[[agent]]\nname = \"" + name + "\"\n[agent.charter]\npath = \".claude/agents/" + name + ".md\"\n\n";
        const std::string charter = repo + "/.claude/agents/" + name + ".md";
        testing::WriteFile(charter, "---\nname: " + name + "\n---\nUse .claude/skills/work/SKILL.md.\n");
        flowchart::Chart c;
        c.Agent = name;
        c.Title = name;
        const std::vector<std::string> sources = CharterSources(
            charter, [&repo](std::string_view text) { return flowchart::SkillPaths(text, repo); });
        flowchart::Stamp(c, repo, sources, Time{});
        testing::WriteFile(ChartPath(repo, name), *flowchart::MarshalIndent(c));
      }
      testing::WriteFile(repo + "/.kesh/agent.toml", toml);
      repos.push_back(repo);
    }
  }
};

void BM_PlanTwentyRepositories(benchmark::State& state) {
  static Fixture f;
  size_t charts = 0;
  for (auto _ : state) {
    std::vector<Repo> plan = Plan(f.repos);
    charts = 0;
    for (const Repo& r : plan) charts += r.Charts.size();
    benchmark::DoNotOptimize(plan);
  }
  // Every chart is current: nothing to author.
  state.counters["charts_needed"] = static_cast<double>(charts);
}
BENCHMARK(BM_PlanTwentyRepositories)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::assets::bench
