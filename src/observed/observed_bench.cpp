// One observing round over 50 runs in 5 checkouts of 20,000 tracked files
// each (a repository and four linked worktrees), warm (the memo knows every
// checkout: no git child, only file-system looks) and cold (a new observer:
// every checkout read by git); and Fold of 1 MB appended to a Claude Code
// transcript. The warm round reports the git calls it made (0 expected) and
// the fingerprint's file looks.
//
// The checkouts go to KESH_BENCH_OBSERVED (default /tmp/kesh-bench/observed)
// and are made again only when their marker is missing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "observed/observer.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace {

namespace fsys = std::filesystem;
using kesh::Context;
using kesh::observed::Cursor;
using kesh::observed::Observer;
using kesh::observed::Source;

// Together 5 x 100 x 200 = 100,000 generated files and 5 x 10 = 50 runs. Trees already made are
// not rebuilt when these change; delete the marker first.
constexpr int kCheckouts = 5;
constexpr int kRunsPerCheckout = 10;
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 200;

std::string Root() {
  const char* h = std::getenv("KESH_BENCH_OBSERVED");
  // A variable set to the empty string counts as unset.
  return h != nullptr && *h != '\0' ? h : "/tmp/kesh-bench/observed";
}

std::string Checkout(int i) { return Root() + "/co" + std::to_string(i); }

void Write(const std::string& path, const std::string& data) {
  fsys::create_directories(fsys::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A short write aborts too, since a half-made tree would give timings for something else.
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::abort();
  }
  close(fd);
}

// Supplies the surrounding quotes as well as the escapes; the transcript template in MakeCheckouts
// has none around the command.
std::string Quoted(const std::string& s) {
  std::string out;
  kesh::json::AppendString(out, s);
  return out;
}

void MakeCheckouts() {
  const std::string marker = Root() + "/made";
  if (fsys::exists(marker)) return;
  // Clears what an interrupted run left behind. Everything under the root goes, so it must not be
  // a folder with other contents.
  fsys::remove_all(Root());
  const std::string repo = Checkout(0);
  kesh::testing::InitRepo(repo);
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) {
      Write(repo + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
            std::to_string(d * f) + "\n");
    }
  }
  kesh::testing::Git(repo, {"add", "-A"});
  kesh::testing::Git(repo, {"commit", "-q", "-m", "files\n\nKesh-Part: all"});
  kesh::testing::Git(repo, {"checkout", "-q", "-b", "work"});
  // Leaves "work" one commit ahead of main, the ahead count Round checks for. The switch to "work"
  // comes first because git refuses to force a branch that is checked out.
  kesh::testing::Git(repo, {"branch", "-f", "main", "HEAD~1"});
  for (int i = 1; i < kCheckouts; ++i) {
    // Each worktree branch starts at the HEAD of "work", so w1 to w4 are one commit ahead as well.
    kesh::testing::Git(repo, {"worktree", "add", "-q", "-b", "w" + std::to_string(i),
                              Checkout(i)});
  }
  for (int r = 0; r < kCheckouts * kRunsPerCheckout; ++r) {
    // Runs go round the checkouts: 0, 5, 10 and so on use co0. The command is the one place that
    // names a run's checkout, as Runs passes no folder.
    const std::string cmd = "cd " + Checkout(r % kCheckouts) + " && go test ./...";
    Write(Root() + "/projects/run" + std::to_string(r) + ".jsonl",
          R"({"timestamp":"2026-03-01T14:00:00Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":)" +
              Quoted(cmd) + "}}]}}\n" +
              R"({"timestamp":"2026-03-01T14:05:30Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok  x 0.1s"}]}})" "\n");
  }
  // Written last, so the marker exists only when everything before it succeeded.
  Write(marker, "");
}

std::vector<Source> Runs() {
  std::vector<Source> runs;
  for (int r = 0; r < kCheckouts * kRunsPerCheckout; ++r) {
    runs.push_back(Source{"run" + std::to_string(r), "claude_code", false,
                          Root() + "/projects/run" + std::to_string(r) + ".jsonl", "", ""});
  }
  return runs;
}

std::unique_ptr<Observer> NewObserver(int* git_calls) {
  auto obs = std::make_unique<Observer>(kesh::txread::Roots({Root() + "/projects"}));
  const char* p = std::getenv("PATH");
  // A fixed environment keeps the user's and the system's git configuration from changing the
  // readings or their cost.
  obs->Git.Env = {std::string("PATH=") + (p ? p : "/usr/bin:/bin"), "HOME=" + Root(),
                  "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  // The hook keeps the pointer, so the counter must outlive the observer.
  obs->Git.Before = [git_calls](const std::vector<std::string>&) { ++*git_calls; };
  return obs;
}

// Reads each run once within one round. An ahead count other than 1 means the reading does not
// match what MakeCheckouts built, so the benchmark reports an error in place of a time.
void Round(Observer& obs, const std::vector<Source>& runs, benchmark::State& state) {
  obs.BeginRound();
  for (const Source& s : runs) {
    auto r = obs.Read(Context::Background(), s, kesh::Now());
    if (r.observed.ahead_count != 1) state.SkipWithError("unexpected reading");
  }
}

void BM_WarmRound(benchmark::State& state) {
  MakeCheckouts();
  const std::vector<Source> runs = Runs();
  int calls = 0;
  auto obs = NewObserver(&calls);
  // Fills the memo outside the timed loop; its git calls and looks are taken off the counters
  // below. A loop lasting longer than statusMemoTTL would show git calls again as counts expire.
  Round(*obs, runs, state);
  const int cold_calls = calls;
  const uint64_t looks_before = obs->Memo()->Looks();
  int rounds = 0;
  for (auto _ : state) {
    Round(*obs, runs, state);
    ++rounds;
  }
  state.counters["git_calls_per_round"] = static_cast<double>(calls - cold_calls) / rounds;
  state.counters["looks_per_round"] =
      static_cast<double>(obs->Memo()->Looks() - looks_before) / rounds;
}
BENCHMARK(BM_WarmRound)->Unit(benchmark::kMillisecond);

// The floor the warm round stands on: one plain lstat of every tracked path
// of the five checkouts and of their folders (the warm round's looks),
// nothing else.
void BM_LstatOnly(benchmark::State& state) {
  MakeCheckouts();
  std::vector<std::string> paths;
  for (int c = 0; c < kCheckouts; ++c) {
    for (int d = 0; d < kDirs; ++d) {
      // The total is 5 x 100 x (1 + 200) = 100,500 paths. They are full paths, so the kernel walks
      // the leading folders each time, which fingerprint avoids with open folders.
      paths.push_back(Checkout(c) + "/d" + std::to_string(d));
      for (int f = 0; f < kFilesPerDir; ++f) {
        paths.push_back(Checkout(c) + "/d" + std::to_string(d) + "/f" + std::to_string(f) +
                        ".txt");
      }
    }
  }
  struct stat st{};
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a result nobody reads.
    for (const std::string& p : paths) benchmark::DoNotOptimize(lstat(p.c_str(), &st));
  }
  state.counters["looks_per_round"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_LstatOnly)->Unit(benchmark::kMillisecond);

void BM_ColdRound(benchmark::State& state) {
  MakeCheckouts();
  const std::vector<Source> runs = Runs();
  int calls = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Made inside the timed loop, so construction counts too. Only the memo is cold: nothing here
    // empties the system's file caches.
    auto obs = NewObserver(&calls);
    Round(*obs, runs, state);
    ++rounds;
  }
  state.counters["git_calls_per_round"] = static_cast<double>(calls) / rounds;
}
BENCHMARK(BM_ColdRound)->Unit(benchmark::kMillisecond);

void BM_FoldAppendedMB(benchmark::State& state) {
  kesh::testing::TempDir dir;
  const std::string root = fsys::canonical(dir.path()).string();
  kesh::txread::Roots roots({root});
  const std::string path = root + "/t.jsonl";
  // A mix of tool calls, results and lines without the marker, ~1 MB.
  std::string mb;
  // Stops at the first size of 1,000,000 or more, so mb ends slightly over and whole lines are
  // kept.
  for (int i = 0; mb.size() < 1000000; ++i) {
    const std::string id = "t" + std::to_string(i);
    mb += R"({"timestamp":"2026-03-01T14:00:00Z","type":"assistant","message":{"content":[{"type":"text","text":"running the tests in the package now"}]}})" "\n";
    mb += R"({"timestamp":"2026-03-01T14:00:01Z","message":{"content":[{"type":"tool_use","id":")" + id +
          R"(","name":"Bash","input":{"command":"cd /w && go test ./pkg/..."}}]}})" "\n";
    // The result repeats the call's id, which ties the two together. Inside the raw string \n
    // stays a JSON escape; the ordinary "\n" after it ends the transcript line.
    mb += R"({"timestamp":"2026-03-01T14:00:02Z","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
          R"(","content":"=== RUN   TestA\n--- PASS: TestA (0.00s)\nok  \tpkg\t0.1s\n"}]}})" "\n";
  }
  // The file must exist before the loop, whose open has no O_CREAT.
  Write(path, "");
  // One cursor serves all iterations, so each Fold continues from the last and has just the new
  // megabyte to take in.
  Cursor cur;
  cur.Path = path;
  cur.Roots = &roots;
  for (auto _ : state) {
    // Keeps the append itself out of the measured time.
    state.PauseTiming();
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (write(fd, mb.data(), mb.size()) != static_cast<ssize_t>(mb.size())) std::abort();
    close(fd);
    state.ResumeTiming();
    if (!cur.Fold()) state.SkipWithError("fold failed");
  }
  // Shows that Fold recognised the test runs and did not merely skip over the bytes.
  if (!cur.Ev.Test || cur.Ev.Test->result != "passed") state.SkipWithError("no test seen");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(mb.size()));
}
BENCHMARK(BM_FoldAppendedMB)->Unit(benchmark::kMillisecond);

}  // namespace
