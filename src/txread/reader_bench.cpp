// The reader's first Load of every session of a synthetic Claude Code tree
// (main file plus sub-agent files): the standard synthetic tree
// (testing/bench_tree.h: made once by the repository's generator, or
// KESH_BENCH_HOME).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/bench_tree.h"
#include "txread/txread.h"

namespace {

namespace fs = std::filesystem;
using kesh::txread::FileRef;

std::string Root() {
  return kesh::testing::BenchTreeHome(kesh::testing::StandardBenchTree()) + "/.claude/projects";
}

struct Session {
  std::string id;
  std::vector<FileRef> refs;
};

std::vector<Session> Sessions(const std::string& root, int64_t* bytes) {
  std::vector<Session> out;
  std::error_code ec;
  for (const fs::directory_entry& project : fs::directory_iterator(root, ec)) {
    for (const fs::directory_entry& f : fs::directory_iterator(project.path(), ec)) {
      if (f.path().extension() != ".jsonl") continue;
      Session s;
      s.id = f.path().stem();
      s.refs.push_back({0, f.path(), "claude_code", "", ""});
      *bytes += static_cast<int64_t>(f.file_size());
      const fs::path subs = project.path() / s.id / "subagents";
      for (const fs::directory_entry& a : fs::directory_iterator(subs, ec)) {
        if (a.path().extension() != ".jsonl") continue;
        s.refs.push_back({0, a.path(), "claude_code", a.path().stem().string().substr(6), ""});
        *bytes += static_cast<int64_t>(a.file_size());
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

void BM_FirstLoad(benchmark::State& state) {
  const std::string root = Root();
  int64_t bytes = 0;
  const std::vector<Session> sessions = Sessions(root, &bytes);
  if (sessions.empty()) {
    state.SkipWithError(("no synthetic tree at " + root).c_str());
    return;
  }
  size_t events = 0;
  for (auto _ : state) {
    kesh::txread::Reader reader(kesh::txread::Roots({root}));
    events = 0;
    for (const Session& s : sessions) events += reader.Load(s.id, "claude_code", s.refs)->Len();
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["sessions"] = static_cast<double>(sessions.size());
  state.counters["events"] = static_cast<double>(events);
}

BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
