// Steady-state cost of polling a transcript tree shaped like Claude Code's
// projects folder: 400 projects, each with 40 session files and two sessions
// with a subagents folder of 5 transcripts (plus their .meta.json), giving
// 2,001 folders and 20,000 transcripts, 20 of them hot.
// BM_PollIdleCached answers the stats from memory: the tree's own
// bookkeeping, without the system calls.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>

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
  static Fixture* f = new Fixture();
  return *f;
}

bool IsJsonl(std::string_view p) { return p.ends_with(".jsonl"); }

struct Counts {
  int64_t stats = 0;
  int64_t lists = 0;
};

std::unique_ptr<Tree> NewTree(const Fixture& fx, Counts* c) {
  return std::make_unique<Tree>(
      fx.root, IsJsonl, kHot, kCold,
      [c](const std::string& p) {
        ++c->stats;
        return StatPath(p);
      },
      [c](const std::string& p) {
        ++c->lists;
        return ListFolder(p);
      });
}

void Report(benchmark::State& state, const Counts& c, int64_t due, int64_t polls) {
  state.counters["stats/poll"] = static_cast<double>(c.stats) / static_cast<double>(polls);
  state.counters["lists/poll"] = static_cast<double>(c.lists) / static_cast<double>(polls);
  state.counters["due/poll"] = static_cast<double>(due) / static_cast<double>(polls);
}

// The first poll: the whole tree is listed and every transcript stated.
void BM_PollFirst(benchmark::State& state) {
  Fixture& fx = Tree20k();
  Counts c;
  int64_t due = 0, polls = 0;
  for (auto _ : state) {
    auto tree = NewTree(fx, &c);
    Poll p = tree->Poll(kStart);
    due += static_cast<int64_t>(p.Due.size());
    ++polls;
    benchmark::DoNotOptimize(p);
  }
  Report(state, c, due, polls);
  state.counters["folders"] = fx.folders;
  state.counters["files"] = fx.files;
}
BENCHMARK(BM_PollFirst)->Unit(benchmark::kMillisecond);

// Steady state: one poll a second over an unchanged tree; the hot files are
// stated every poll and each cold file once a minute at its own phase.
void BM_PollIdle(benchmark::State& state) {
  Fixture& fx = Tree20k();
  Counts c;
  auto tree = NewTree(fx, &c);
  Time now = kStart;
  (void)tree->Poll(now);
  // Past the first minute, when the listing's looks have spread out.
  for (int i = 0; i < 60; ++i) (void)tree->Poll(now += kSecond);
  c = Counts{};
  int64_t due = 0, polls = 0;
  for (auto _ : state) {
    Poll p = tree->Poll(now += kSecond);
    due += static_cast<int64_t>(p.Due.size());
    ++polls;
    benchmark::DoNotOptimize(p);
  }
  Report(state, c, due, polls);
}
BENCHMARK(BM_PollIdle)->Unit(benchmark::kMicrosecond);

// A hook names a hot file before each poll.
void BM_PollTouched(benchmark::State& state) {
  Fixture& fx = Tree20k();
  Counts c;
  auto tree = NewTree(fx, &c);
  Time now = kStart;
  (void)tree->Poll(now);
  for (int i = 0; i < 60; ++i) (void)tree->Poll(now += kSecond);
  const std::string touched =
      fx.root + "/-Users-me-src-project-0/100000-1b2c-4d5e-8f90-a1b2c3d4e5f6.jsonl";
  c = Counts{};
  int64_t due = 0, polls = 0;
  for (auto _ : state) {
    tree->Touch(touched);
    Poll p = tree->Poll(now += kSecond);
    due += static_cast<int64_t>(p.Due.size());
    ++polls;
    benchmark::DoNotOptimize(p);
  }
  Report(state, c, due, polls);
}
BENCHMARK(BM_PollTouched)->Unit(benchmark::kMicrosecond);

// The idle poll with every stat answered from a map filled beforehand.
void BM_PollIdleCached(benchmark::State& state) {
  Fixture& fx = Tree20k();
  auto cache = std::make_shared<std::unordered_map<std::string, FileInfo>>();
  Counts c;
  auto tree = std::make_unique<Tree>(
      fx.root, IsJsonl, kHot, kCold,
      [&c, cache](const std::string& p) -> Result<FileInfo> {
        ++c.stats;
        auto it = cache->find(p);
        if (it != cache->end()) return it->second;
        Result<FileInfo> st = StatPath(p);
        if (st) cache->emplace(p, *st);
        return st;
      },
      [&c](const std::string& p) {
        ++c.lists;
        return ListFolder(p);
      });
  Time now = kStart;
  (void)tree->Poll(now);
  for (int i = 0; i < 60; ++i) (void)tree->Poll(now += kSecond);
  c = Counts{};
  int64_t due = 0, polls = 0;
  for (auto _ : state) {
    Poll p = tree->Poll(now += kSecond);
    due += static_cast<int64_t>(p.Due.size());
    ++polls;
    benchmark::DoNotOptimize(p);
  }
  Report(state, c, due, polls);
}
BENCHMARK(BM_PollIdleCached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::txpoll
