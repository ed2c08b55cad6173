// A cold first scan of a synthetic Claude Code tree: every transcript file
// listed by the tree poller and folded into its FileState, on one thread and
// on a pool of workers, beside the time to merely read the same bytes.
//
// The tree is the standard synthetic one (testing/bench_tree.h: made once by
// the repository's generator, or KESH_BENCH_HOME); the benchmark checks the
// usage it found against the tree's synth-manifest.json. Run one configuration per
// process when comparing peak RSS (--benchmark_filter=...).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "claudetx/scanner.h"
#include "testing/bench_tree.h"
#include "txindex/state.h"
#include "txpoll/tree.h"
#include "txread/jsonl.h"

namespace {

using kesh::claudetx::Match;
using kesh::claudetx::Scanner;

const std::string& Home() {
  static const std::string home = kesh::testing::BenchTreeHome(kesh::testing::StandardBenchTree());
  return home;
}

struct Expected {
  bool ok = false;
  int64_t messages = 0, input = 0, output = 0, cache_read = 0, cache_creation = 0;
};

Expected Manifest() {
  Expected e;
  std::ifstream in(Home() + "/synth-manifest.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  namespace j = kesh::txread::jsonl;
  bool tokens = false;
  const std::array tok{j::Int("input", &e.input), j::Int("output", &e.output),
                       j::Int("cache_read", &e.cache_read),
                       j::Int("cache_creation", &e.cache_creation)};
  const std::array fields{j::Int("assistant_messages", &e.messages), j::Obj("tokens", &tokens, tok)};
  j::Decoder d;
  e.ok = d.Object(text, fields).Ok() && tokens;
  return e;
}

int64_t PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs fn(i) for i in [0, n) on `workers` threads (the calling one among
// them), handing out indexes one at a time.
template <class F>
void Pool(size_t n, int workers, F fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}

// Adds a file's samples and their four token kinds to the run's totals.
void Tally(const kesh::txindex::FileState& s, int64_t& samples, std::array<int64_t, 4>& tokens) {
  for (const kesh::txindex::Sample& x : s.Samples) {
    ++samples;
    tokens[0] += x.Input;
    tokens[1] += x.Output;
    tokens[2] += x.CacheRead;
    tokens[3] += x.CacheWrite;
  }
}

// Whether the totals are the tree's own, as its manifest gives them.
bool MatchesManifest(int64_t samples, const std::array<int64_t, 4>& tokens, const Expected& want) {
  return samples == want.messages && tokens[0] == want.input && tokens[1] == want.output &&
         tokens[2] == want.cache_read && tokens[3] == want.cache_creation;
}

void BM_ColdScan(benchmark::State& state) {
  const std::string root = Home() + "/.claude/projects";
  const Expected want = Manifest();
  if (!want.ok) {
    state.SkipWithError(("no synthetic tree at " + Home() + "; the tree maker said why above").c_str());
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  Scanner scanner(kesh::txread::Roots({root}));
  int64_t bytes = 0, files = 0, samples = 0, words = 0;
  std::array<int64_t, 4> tokens{};
  for (auto _ : state) {
    kesh::txpoll::Tree tree(root, Match, kesh::Duration{}, kesh::Duration{});
    const kesh::txpoll::Poll poll = tree.Poll(kesh::Now());
    std::vector<kesh::txindex::FileState> states(poll.Due.size());
    std::vector<int64_t> owner(poll.Due.size());
    Pool(poll.Due.size(), workers, [&](size_t i) {
      states[i].Path = poll.Due[i].Path;
      kesh::claudetx::OwnerSink sink;
      sink.Answer = [&owner, i](const kesh::claudetx::OwnerAnswer&) { ++owner[i]; };
      sink.Statement = [&owner, i](const kesh::claudetx::OwnerStatement&) { ++owner[i]; };
      kesh::claudetx::ScanResult r = scanner.Scan(states[i], &sink);
      if (!r.Err) std::abort();
    });
    bytes = files = samples = words = 0;
    tokens = {};
    for (size_t i = 0; i < states.size(); ++i) {
      const kesh::txindex::FileState& s = states[i];
      bytes += s.Offset;
      ++files;
      words += owner[i];
      Tally(s, samples, tokens);
    }
    benchmark::DoNotOptimize(states.data());
  }
  if (!MatchesManifest(samples, tokens, want)) {
    state.SkipWithError("the usage found differs from synth-manifest.json");
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["files"] = static_cast<double>(files);
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["owner_words"] = static_cast<double>(words);
  state.counters["cache_read"] = static_cast<double>(tokens[2]);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

// The engine's cold read of each file: the scan without an owner sink,
// noting the head for the backfill that follows it, as the engine's walk
// does for a file it has not indexed yet.
void BM_ColdScanBackfill(benchmark::State& state) {
  const std::string root = Home() + "/.claude/projects";
  const Expected want = Manifest();
  if (!want.ok) {
    state.SkipWithError(("no synthetic tree at " + Home()).c_str());
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  Scanner scanner(kesh::txread::Roots({root}));
  int64_t bytes = 0, samples = 0;
  std::array<int64_t, 4> tokens{};
  int64_t titled = 0, modelled = 0;
  for (auto _ : state) {
    kesh::txpoll::Tree tree(root, Match, kesh::Duration{}, kesh::Duration{});
    const kesh::txpoll::Poll poll = tree.Poll(kesh::Now());
    std::vector<kesh::txindex::FileState> states(poll.Due.size());
    Pool(poll.Due.size(), workers, [&](size_t i) {
      kesh::txindex::FileState& st = states[i];
      st.Path = poll.Due[i].Path;
      kesh::claudetx::HeadNotes notes{.Horizon = kesh::Time{}};
      kesh::claudetx::ScanResult r = scanner.Scan(st, nullptr, &notes);
      if (!r.Err) std::abort();
      if (st.NeedsMeta()) scanner.Backfill(st, &notes);
    });
    bytes = samples = titled = modelled = 0;
    tokens = {};
    for (const kesh::txindex::FileState& s : states) {
      bytes += s.Offset;
      titled += s.Title.empty() && s.FirstPrompt.empty() ? 0 : 1;
      modelled += s.Model.empty() ? 0 : 1;
      Tally(s, samples, tokens);
    }
    benchmark::DoNotOptimize(states.data());
  }
  if (!MatchesManifest(samples, tokens, want)) {
    state.SkipWithError("the usage found differs from synth-manifest.json");
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["named"] = static_cast<double>(titled);
  state.counters["modelled"] = static_cast<double>(modelled);
}

// The I/O limit: the same files read whole, in 1 MiB chunks, nothing parsed.
void BM_ReadOnly(benchmark::State& state) {
  const std::string root = Home() + "/.claude/projects";
  if (!Manifest().ok) {
    state.SkipWithError(("no synthetic tree at " + Home()).c_str());
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    kesh::txpoll::Tree tree(root, Match, kesh::Duration{}, kesh::Duration{});
    const kesh::txpoll::Poll poll = tree.Poll(kesh::Now());
    std::atomic<int64_t> total{0};
    Pool(poll.Due.size(), workers, [&](size_t i) {
      thread_local std::vector<char> buf(size_t{1} << 20);
      const int fd = ::open(poll.Due[i].Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      int64_t n = 0;
      for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) n += r;
      ::close(fd);
      total += n;
    });
    bytes = total;
  }
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

// The listing alone, which every scan above includes.
void BM_TreePoll(benchmark::State& state) {
  const std::string root = Home() + "/.claude/projects";
  size_t files = 0;
  for (auto _ : state) {
    kesh::txpoll::Tree tree(root, Match, kesh::Duration{}, kesh::Duration{});
    files = tree.Poll(kesh::Now()).Due.size();
  }
  state.counters["files"] = static_cast<double>(files);
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_ColdScan)->Arg(1)->Arg(kCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdScanBackfill)->Arg(1)->Arg(kCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadOnly)->Arg(1)->Arg(kCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreePoll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
