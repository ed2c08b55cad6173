// The whole `kesh run ostra` process, from start to the runtime it becomes
// (a fake claude that exits at once), measured beside `kesh version` in the
// same run: what the owner waits for between pressing return and the
// runtime starting.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/process_time.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;

int RunQuietIn(const std::string& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  return cli::testing_bench::TimeProcess(args, env, {.dir = dir}).exit_code;
}

// A temp HOME with a checkout declaring ostra, and a claude on PATH that
// is /bin/true under that name.
struct RunHome {
  testing::TempDir dir;
  std::string repo = dir.Sub("repo");
  std::string bin = dir.Sub("rt");
  RunHome() {
    testing::InitRepo(repo);
    testing::WriteFile(repo + "/.kesh/agent.toml",
                       "name = \"ostra\"\npurpose = \"keeps the docs\"\n\n[charter]\n"
                       "path = \".claude/agents/ostra.md\"\n");
    testing::WriteFile(repo + "/.claude/agents/ostra.md",
                       "---\nname: ostra\ndescription: keeps the docs\n---\n\nKeep the docs.\n");
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/bin/true", bin + "/claude");
    ::mkdir(dir.Sub("state").c_str(), 0700);
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + dir.path(), "KESH_STATE_DIR=" + dir.Sub("state"),
            "PATH=" + bin + ":/usr/bin:/bin"};
  }
};

void BM_KeshRunProcess(benchmark::State& state) {
  RunHome h;
  for (auto _ : state) {
    if (RunQuietIn(h.repo, {KESH_BINARY, "run", "ostra"}, h.Env()) != 0) {
      state.SkipWithError("kesh run failed");
    }
  }
}
BENCHMARK(BM_KeshRunProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeshVersionProcess(benchmark::State& state) {
  RunHome h;
  for (auto _ : state) {
    if (RunQuietIn(h.repo, {KESH_BINARY, "version"}, h.Env()) != 0) {
      state.SkipWithError("kesh version failed");
    }
  }
}
BENCHMARK(BM_KeshVersionProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
