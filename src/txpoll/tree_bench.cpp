// Steady-state cost of polling a transcript tree shaped like Claude Code's
// projects folder: 400 projects, each with 40 session files and two sessions
// with a subagents folder of 5 transcripts (plus their .meta.json), giving
// 2,001 folders and 20,000 transcripts, 20 of them hot.
// BM_PollIdleCached answers the stats from memory: the tree's own
// bookkeeping, without the system calls.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/fs.h"
#include "testing/temp_dir.h"
#include "txpoll/tree.h"

namespace kesh::txpoll {
namespace {

const Time kStart = FromUnix(1700000000);
constexpr Duration kHot = 15 * kMinute;
constexpr Duration kCold = kMinute;

void SetMod(const std::string& p, Time t) {
  const int64_t ns = UnixNano(t);
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

struct Fixture {
  kesh::testing::TempDir dir;
  std::string root;
  int folders = 0;
  int files = 0;

  Fixture() {
    root = dir.Sub("projects");
    ::mkdir(root.c_str(), 0755);
    int hot = 0;
    for (int p = 0; p < 400; ++p) {
      const std::string proj = root + "/-Users-me-src-project-" + std::to_string(p);
      ::mkdir(proj.c_str(), 0755);
      for (int s = 0; s < 40; ++s) {
        const std::string f = proj + "/" + std::to_string(100000 + p * 100 + s) +
                              "-1b2c-4d5e-8f90-a1b2c3d4e5f6.jsonl";
        kesh::testing::WriteFile(f, "{}\n");
        SetMod(f, hot < 20 && s == 0 && p % 20 == 0 ? kStart - kMinute : kStart - 2 * kHour);
        if (s == 0 && p % 20 == 0) ++hot;
        ++files;
      }
      for (int s = 0; s < 2; ++s) {
        const std::string sess = proj + "/" + std::to_string(200000 + p * 10 + s) +
                                 "-1b2c-4d5e-8f90-a1b2c3d4e5f6";
        const std::string sub = sess + "/subagents";
        ::mkdir(sess.c_str(), 0755);
        ::mkdir(sub.c_str(), 0755);
        for (int a = 0; a < 5; ++a) {
          const std::string f = sub + "/agent-a" + std::to_string(a) + "f00d";
          kesh::testing::WriteFile(f + ".jsonl", "{}\n");
          kesh::testing::WriteFile(f + ".meta.json", "{}");
          SetMod(f + ".jsonl", kStart - 2 * kHour);
          ++files;
        }
        SetMod(sub, kStart - 2 * kHour);
        SetMod(sess, kStart - 2 * kHour);
        folders += 2;
      }
      SetMod(proj, kStart - 2 * kHour);
      ++folders;
    }
    SetMod(root, kStart - 2 * kHour);
    ++folders;
  }
};

Fixture& Tree20k() {
  static Fixture f;  // its folder is removed at exit
  return f;
}

bool IsJsonl(std::string_view p) { return p.ends_with(".jsonl"); }

struct Counts {
  int64_t stats = 0;
  int64_t lists = 0;
};

// Counts the stats and listings that reach the disk; with `cache`, every
// stat is answered from memory after its first call.
class CountingFS final : public fs::FileSystem {
 public:
  CountingFS(Counts* c, bool cache) : c_(c), cache_(cache) {}
  Result<fs::FileInfo> Stat(const std::string& p) override {
    ++c_->stats;
    if (cache_) {
      if (auto it = memo_.find(p); it != memo_.end()) return it->second;
    }
    Result<fs::FileInfo> st = fs::Real().Stat(p);
    if (cache_ && st) memo_.emplace(p, *st);
    return st;
  }
  Result<std::vector<fs::DirEntry>> List(const std::string& p) override {
    ++c_->lists;
    return fs::Real().List(p);
  }
  Result<std::string> Read(const std::string& p, size_t max) override {
    return fs::Real().Read(p, max);
  }
  Status Write(const std::string& p, std::string_view data, mode_t mode) override {
    return fs::Real().Write(p, data, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return fs::Real().Rename(from, to);
  }

 private:
  Counts* c_;
  bool cache_;
  std::unordered_map<std::string, fs::FileInfo> memo_;
};

// A tree that owns its counting file system.
struct CountedTree {
  std::unique_ptr<CountingFS> fs;
  std::unique_ptr<Tree> tree;
  Tree& operator*() { return *tree; }
  Tree* operator->() { return tree.get(); }
};

CountedTree NewTree(const Fixture& fx, Counts* c, bool cache = false) {
  CountedTree t;
  t.fs = std::make_unique<CountingFS>(c, cache);
  t.tree = std::make_unique<Tree>(fx.root, IsJsonl, kHot, kCold, t.fs.get());
  return t;
}

// Polls the tree `next` gives, once per second of the tree's clock, and
// reports the file-system calls per poll.
void RunPolls(benchmark::State& state, Counts& c, Time& now, const std::function<Tree&()>& next) {
  c = Counts{};
  int64_t due = 0, polls = 0;
  for (auto _ : state) {
    Tree& tree = next();
    Poll p = tree.Poll(now += kSecond);
    due += static_cast<int64_t>(p.Due.size());
    ++polls;
    benchmark::DoNotOptimize(p);
  }
  state.counters["stats/poll"] = static_cast<double>(c.stats) / static_cast<double>(polls);
  state.counters["lists/poll"] = static_cast<double>(c.lists) / static_cast<double>(polls);
  state.counters["due/poll"] = static_cast<double>(due) / static_cast<double>(polls);
}

// A tree past its first poll and first minute, when the listing's looks
// have spread out over the cold period.
CountedTree SteadyTree(const Fixture& fx, Counts* c, Time* now, bool cache = false) {
  auto tree = NewTree(fx, c, cache);
  *now = kStart;
  (void)tree->Poll(*now);
  for (int i = 0; i < 60; ++i) (void)tree->Poll(*now += kSecond);
  return tree;
}

// The first poll: the whole tree is listed and every transcript stated.
void BM_PollFirst(benchmark::State& state) {
  Fixture& fx = Tree20k();
  Counts c;
  CountedTree tree;
  Time now = kStart - kSecond;
  RunPolls(state, c, now, [&]() -> Tree& {
    state.PauseTiming();
    tree = NewTree(fx, &c);
    state.ResumeTiming();
    return *tree;
  });
  state.counters["folders"] = fx.folders;
  state.counters["files"] = fx.files;
}

// Steady state: one poll a second over an unchanged tree; the hot files are
// stated every poll and each cold file once a minute at its own phase.
void BM_PollIdle(benchmark::State& state) {
  Counts c;
  Time now;
  auto tree = SteadyTree(Tree20k(), &c, &now);
  RunPolls(state, c, now, [&]() -> Tree& { return *tree; });
}

// A hook names a hot file before each poll.
void BM_PollTouched(benchmark::State& state) {
  Fixture& fx = Tree20k();
  Counts c;
  Time now;
  auto tree = SteadyTree(fx, &c, &now);
  const std::string touched =
      fx.root + "/-Users-me-src-project-0/100000-1b2c-4d5e-8f90-a1b2c3d4e5f6.jsonl";
  RunPolls(state, c, now, [&]() -> Tree& {
    tree->Touch(touched);
    return *tree;
  });
}

// The idle poll with every stat answered from memory: the tree's own
// bookkeeping without the system calls.
void BM_PollIdleCached(benchmark::State& state) {
  Counts c;
  Time now;
  auto tree = SteadyTree(Tree20k(), &c, &now, true);
  RunPolls(state, c, now, [&]() -> Tree& { return *tree; });
}

// The first poll of a new tree on the real file system (a new process's),
// reading every folder (0) or seeded with the listings a tree kept (1).
// The fixture was just made, so the racy margin is set to zero: the same
// work as listings kept seconds before.
void BM_PollFirstReal(benchmark::State& state) {
  Fixture& fx = Tree20k();
  std::string kept;
  if (state.range(0) != 0) {
    Tree writer(fx.root, IsJsonl, kHot, kCold);
    (void)writer.Poll(kStart);
    kept = writer.SaveListings();
  }
  size_t read = 0;
  for (auto _ : state) {
    Tree tree(fx.root, IsJsonl, kHot, kCold);
    tree.SetRacyMargin(Duration::zero());
    tree.SeedListings(kept);
    Poll p = tree.Poll(kStart);
    read = tree.FoldersRead();
    benchmark::DoNotOptimize(p);
  }
  state.counters["folders_read"] = static_cast<double>(read);
  state.counters["files"] = fx.files;
}

BENCHMARK(BM_PollFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollFirstReal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollTouched)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollIdleCached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::txpoll
