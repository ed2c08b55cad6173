// The process watcher's two costs on this machine: one listing of the
// process table (a Poll that lists and finds the runtimes unchanged), and
// one probe of 5 runtime processes each holding a transcript and a few other
// files. BM_Listing/N adds N idle processes first, to reach about 1,000.
// The "procs" counter is the table's size during the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "procs/watcher.h"
#include "testing/background.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::procs {
namespace {

void BM_Listing(benchmark::State& state) {
  std::vector<std::unique_ptr<testing::IdleChild>> idle;
  for (int64_t i = 0; i < state.range(0); ++i) idle.push_back(std::make_unique<testing::IdleChild>());
  Watcher w({"/nonexistent/root"});
  w.Probe = [](const std::vector<int64_t>&, const std::vector<std::string>&) -> Result<PathPids> {
    return PathPids{};
  };
  Time now = FromUnix(1'800'000'000);
  size_t procs = 0;
  for (auto _ : state) {
    now += 30 * kSecond;
    benchmark::DoNotOptimize(w.Poll(now, 30 * kSecond, false, false));
  }
  if (auto l = ListProcs()) procs = l->size();
  state.counters["procs"] = static_cast<double>(procs);
}
BENCHMARK(BM_Listing)->Arg(0)->Arg(850)->Unit(benchmark::kMillisecond);

void BM_Probe5(benchmark::State& state) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Sub("root/proj"));
  std::filesystem::create_directories(dir.Sub("bin"));
  const std::string program = dir.Sub("bin/claude");
  std::filesystem::copy_file(KESH_PROCS_HOLDER, program);
  std::vector<std::unique_ptr<testing::Background>> holders;
  std::vector<int> inputs;
  std::vector<int64_t> pids;
  for (int i = 0; i < 5; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    holders.push_back(std::make_unique<testing::Background>(
        std::vector<std::string>{program}, std::vector<std::string>{}, std::vector<int>{fds[0]}));
    ::close(fds[0]);
    inputs.push_back(fds[1]);
    pids.push_back(holders.back()->pid());
    std::vector<std::string> files = {dir.Sub("root/proj/s" + std::to_string(i) + ".jsonl"),
                                      dir.Sub("root/proj/s" + std::to_string(i) + ".meta.json"),
                                      dir.Sub("root/notes" + std::to_string(i) + ".txt")};
    for (const std::string& f : files) {
      testing::WriteFile(f, "{}\n");
      const std::string line = "open " + f + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) return state.SkipWithError("write");
      holders.back()->WaitOut("opened " + f, 10 * kSecond);
    }
  }
  std::sort(pids.begin(), pids.end());
  const std::vector<std::string> roots = {dir.Sub("root")};
  size_t found = 0;
  for (auto _ : state) {
    auto r = ProbePIDs(pids, roots);
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
  for (int fd : inputs) ::close(fd);
  for (auto& h : holders) h->Wait(10 * kSecond);
}
BENCHMARK(BM_Probe5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::procs
