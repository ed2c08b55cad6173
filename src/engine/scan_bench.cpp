// The engine's cold first scan of a synthetic Claude Code tree into a fresh
// state folder (empty registry.db and index, retention wide enough that
// every session is written), on one worker, on eight and on all cores,
// beside the plain read of the same bytes; a rescan with nothing changed; and one idle
// follow look (TranscriptTail with nothing appended) over the scanned tree,
// beside a stat of the same session's files.
//
// The tree is the standard synthetic one (testing/bench_tree.h: made once by
// the repository's generator, or KESH_BENCH_HOME). Run one configuration
// per process when comparing peak RSS (--benchmark_filter=...).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/family_needs.h"
#include "txread/txread.h"
#include "registry/store.h"
#include "testing/bench_tree.h"

namespace {

using kesh::engine::Engine;

const std::string& Home() {
  static const std::string home = kesh::testing::BenchTreeHome(kesh::testing::StandardBenchTree());
  return home;
}

int64_t PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::vector<std::string> Files(int64_t* bytes) {
  std::vector<std::string> out;
  *bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(Home() + "/.claude/projects", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") {
      out.push_back(it->path().string());
      *bytes += static_cast<int64_t>(it->file_size());
    }
  }
  return out;
}

kesh::config::Config Cfg(const std::string& state) {
  kesh::config::Config c;
  c.StateDir = state;
  c.Index = state + "/index.gob";
  c.Prices = state + "/prices.toml";
  c.ClaudeProjects = Home() + "/.claude/projects";
  c.CodexSessions = Home() + "/.codex/sessions";
  c.Retention = 3650 * 24 * kesh::kHour;
  return c;
}

std::unique_ptr<Engine> Fresh(const std::string& state, int workers) {
  std::filesystem::remove_all(state);
  std::filesystem::create_directories(state);
  std::unique_ptr<Engine> e = Engine::New(Cfg(state));
  e->Seams().SetScanWorkers(workers);
  kesh::engine::ScanSeams s;
  s.integrations = [] { return std::vector<kesh::integrate::HookStatus>{}; };
  e->Seams().SetScanSeams(std::move(s));
  return e;
}

std::string StateDir() {
  return kesh::testing::BenchScratch() + "/scan-state-" + std::to_string(::getpid());
}

void BM_PlainRead(benchmark::State& state) {
  int64_t bytes = 0;
  const std::vector<std::string> files = Files(&bytes);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int64_t got = 0;
    for (const std::string& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += n;
      ::close(fd);
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

void BM_ColdScan(benchmark::State& state) {
  int64_t bytes = 0;
  const std::vector<std::string> files = Files(&bytes);
  const int workers = static_cast<int>(state.range(0));
  const std::string dir = StateDir();
  size_t sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Engine> e = Fresh(dir, workers);
    state.ResumeTiming();
    benchmark::DoNotOptimize(e->ScanAt(kesh::SystemClock().Now()));
    state.PauseTiming();
    sessions = e->Reg()->Model().Snapshot()->Sessions.size();
    (void)e->Close();
    e.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}

void BM_Rescan(benchmark::State& state) {
  const std::string dir = StateDir();
  std::unique_ptr<Engine> e = Fresh(dir, 0);
  e->ScanAt(kesh::SystemClock().Now());
  const int64_t seq = e->Reg()->LastJournalSeq().value_or(-1);
  for (auto _ : state) benchmark::DoNotOptimize(e->ScanAt(kesh::SystemClock().Now()));
  state.counters["journal_rows"] =
      static_cast<double>(e->Reg()->LastJournalSeq().value_or(-1) - seq);
  (void)e->Close();
  std::filesystem::remove_all(dir);
}

// The same once the rescans after the cold one have stopped writing (the
// backfills a scan caps, for one): what an idle daemon's scan tick costs.
void BM_SettledRescan(benchmark::State& state) {
  const std::string dir = StateDir();
  std::unique_ptr<Engine> e = Fresh(dir, 0);
  e->ScanAt(kesh::SystemClock().Now());
  int settling = 0;
  for (int64_t seq = -2; settling < 50; ++settling) {
    const int64_t now_seq = e->Reg()->LastJournalSeq().value_or(-1);
    if (now_seq == seq) break;
    seq = now_seq;
    e->ScanAt(kesh::SystemClock().Now());
  }
  const int64_t seq = e->Reg()->LastJournalSeq().value_or(-1);
  for (auto _ : state) benchmark::DoNotOptimize(e->ScanAt(kesh::SystemClock().Now()));
  state.counters["settling_scans"] = settling;
  state.counters["journal_rows"] =
      static_cast<double>(e->Reg()->LastJournalSeq().value_or(-1) - seq);
  (void)e->Close();
  std::filesystem::remove_all(dir);
}

// The scanned tree and one of its sessions with the most files.
struct Scanned {
  std::string dir = StateDir() + "-tail";
  std::unique_ptr<Engine> e;
  std::string session;
  std::vector<std::string> files;
};

Scanned& TailFixture() {
  static Scanned* s = [] {
    // Kept for the process; its state folder goes at exit.
    auto* f = new Scanned;
    static const std::string dir = f->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    f->e = Fresh(f->dir, 0);
    f->e->ScanAt(kesh::SystemClock().Now());
    size_t best = 0;
    for (const auto& [id, ses] : f->e->Reg()->Model().Snapshot()->Sessions) {
      kesh::Result<Engine::LoadedTranscript> lt = f->e->Needs().Transcript(id);
      if (!lt) continue;
      std::vector<kesh::wire::TxFile> files = lt->tx->Files();
      if (files.size() > best || f->session.empty()) {
        best = files.size();
        f->session = id;
        f->files.clear();
        for (const auto& tf : files) f->files.push_back(tf.path);
      }
      if (best > 1) break;
    }
    return f;
  }();
  return *s;
}

void BM_IdleTail(benchmark::State& state) {
  Scanned& f = TailFixture();
  kesh::Result<kesh::wire::Tail> first = f.e->Needs().TranscriptTail(f.session, 0);
  const int64_t from = first ? first->next_seq : 0;
  for (auto _ : state) {
    kesh::Result<kesh::wire::Tail> t = f.e->Needs().TranscriptTail(f.session, from);
    benchmark::DoNotOptimize(t);
  }
  state.counters["sessions"] = static_cast<double>(f.e->Reg()->Model().Snapshot()->Sessions.size());
  state.counters["files"] = static_cast<double>(f.files.size());
  state.counters["events"] = static_cast<double>(from);
}

// The reference: the least a look at the session's files costs.
void BM_IdleTailStatReference(benchmark::State& state) {
  Scanned& f = TailFixture();
  for (auto _ : state) {
    for (const std::string& p : f.files) {
      struct stat sb {};
      benchmark::DoNotOptimize(::stat(p.c_str(), &sb));
    }
  }
  state.counters["files"] = static_cast<double>(f.files.size());
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);
// One worker, eight (the scan's default ceiling), and all cores.
void ColdScanArgs(benchmark::internal::Benchmark* b) {
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  b->Arg(1);
  if (cores > 8) b->Arg(8);
  b->Arg(cores);
}
BENCHMARK(BM_ColdScan)->Apply(ColdScanArgs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SettledRescan)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_IdleTail)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTailStatReference)->Unit(benchmark::kMicrosecond);

}  // namespace


