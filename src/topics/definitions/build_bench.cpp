// The definitions topic over 200 session folders, 40 of them repositories
// with two definitions each, and a home folder with one: the build the
// maintainer runs when a definition folder or a sub-agent count moves.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "testing/temp_dir.h"
#include "topics/definitions/build.h"

namespace kesh::topics::definitions {
namespace {

constexpr int kFolders = 200;
constexpr int kWithDefinitions = 40;

struct Fixture {
  testing::TempDir root{"/var/tmp"};
  registry::State reg;
  outputs::State out;
  // Made from root, so it has to be declared after it.
  std::string home = root.Sub("home");

  Fixture() {
    std::map<std::string, int64_t, std::less<>> runs;
    for (int i = 0; i < kFolders; ++i) {
      const std::string dir = root.Sub("f" + std::to_string(i));
      testing::WriteFile(dir + "/README", "x\n");
      if (i < kWithDefinitions) {
        for (const char* n : {"review", "plan"}) {
          const std::string name = std::string(n) + std::to_string(i);
          testing::WriteFile(dir + "/.claude/agents/" + name + ".md",
                             "---\nname: " + name + "\ndescription: Does " + name +
                                 ".\n---\nBody of the charter.\n");
          // Each count from 0 to 3 falls on ten folders, or twenty definitions. With no agents in
          // the registry, 60 of the 81 definitions are suggested; the other 21 are the twenty with
          // count 0 and the home folder's one, which has no entry.
          runs[name] = i % 4;
        }
      }
      // Three sessions share each folder, so 600 sessions must come down to 200 paths.
      for (int k = 0; k < 3; ++k) {
        auto s = std::make_shared<registry::Session>();
        s->ID = "ses_" + std::to_string(i) + "_" + std::to_string(k);
        s->Cwd = dir;
        reg.Sessions[s->ID] = s;
      }
    }
    testing::WriteFile(home + "/.claude/agents/mine.md", "---\nname: mine\n---\nMine.\n");
    out.SubagentRuns = std::move(runs);
  }
};

void BM_DefinitionsTopic(benchmark::State& state) {
  Fixture f;
  // Neither skip nor folders is set, so each iteration also walks the sessions and asks
  // outputs::SkipFolder about every path. The fixture is made outside the loop, which keeps its
  // file writes out of the timing.
  const DefinitionsInputs in{.registry = &f.reg, .outputs = &f.out, .home = f.home};
  for (auto _ : state) {
    wire::Definitions d = BuildDefinitions(in);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DefinitionsTopic)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::topics::definitions
