// `kesh work` against a running daemon on a 2,000-task board filed through
// the store's own verbs, and `kesh version` beside it in the same run: the
// two whole processes in turn, pair by pair, so the machine's drift falls on
// both. Read work_median_ms and work_p95_ms beside version_median_ms and
// version_p95_ms, and ratio_median, the median of the pairs' ratios; the
// *_cpu_ms counters are each process's own user and system time.
// KESH_WORK_BENCH_OTHER names another kesh binary (an older build, say):
// its `kesh work` and `kesh version` run in the same pairs against the same
// daemon, the two binaries taking turns to go first, and read other_*
// beside the rest. Both must print the same board.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/process_time.h"
#include "cli/common/testing/work_board.h"
#include "server/unix_socket.h"
#include "testing/socket_client.h"
#include "wire/topics_work.h"

namespace {

using namespace kesh;
using kesh::cli::e2e::Home;
using kesh::cli::testing_bench::ProcessRun;
using kesh::cli::testing_bench::TimeProcess;

constexpr int kPairs = 40;

double At(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A daemon serving a `tasks`-task board, once its topic holds the whole
// board; null (and the bench skipped) when it does not come up.
std::unique_ptr<kesh::testing::Background> BoardDaemon(benchmark::State& state, Home& h, int tasks) {
  if (const std::string err = cli::testing_bench::PlantWorkBoard(h.state(), tasks); !err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  std::unique_ptr<kesh::testing::Background> daemon = h.Daemon();
  if (!daemon->WaitErr(cli::e2e::kServing, 60 * kSecond)) {
    state.SkipWithError("the daemon did not start");
    return nullptr;
  }
  // Timed only once the daemon's topic holds the whole board.
  auto sub = kesh::testing::SocketClient::Connect(h.socket());
  if (!sub) {
    state.SkipWithError(sub.error().text().c_str());
    return nullptr;
  }
  sub->Send(R"({"type":"subscribe","topics":["work"],"client":"bench"})");
  auto full = [&](const wire::Work& w) {
    size_t n = 0;
    for (const wire::WorkAgent& a : w.agents) n += a.tasks.size();
    return n == static_cast<size_t>(tasks);
  };
  if (!cli::e2e::WaitTopic<wire::Work>(*sub, full, 60 * kSecond)) {
    state.SkipWithError("no full board");
    return nullptr;
  }
  return daemon;
}

void BM_KeshWorkBesideVersion(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  Home h;
  std::unique_ptr<kesh::testing::Background> daemon = BoardDaemon(state, h, tasks);
  if (!daemon) return;
  // The board printed must be the daemon's: a verb that fell back on a
  // board of its own would time something else.
  const kesh::testing::ProgramResult first = h.Kesh({"work"});
  if (first.exit_code != 0 || first.out.find("WORK · " + std::to_string(tasks) + " task") != 0)
    return state.SkipWithError("kesh work did not print the daemon's board");
  const std::vector<std::string> env = h.Env();
  struct Side {
    std::string binary;
    std::string prefix;
    std::vector<double> work_ms, version_ms, ratio, work_cpu, version_cpu;
  };
  std::vector<Side> sides = {{KESH_BINARY, ""}};
  if (const char* other = std::getenv("KESH_WORK_BENCH_OTHER"); other != nullptr && *other != '\0') {
    sides.push_back({other, "other_"});
    // The same board to the byte, or the two would time different work
    // (the ages shown tick by the second, so a differing pair is tried again).
    bool same = false;
    for (int tries = 0; tries < 20 && !same; ++tries) {
      std::string mine, theirs;
      cli::testing_bench::ProcessOptions to_mine, to_theirs;
      to_mine.out = &mine;
      to_theirs.out = &theirs;
      if (!TimeProcess({KESH_BINARY, "work"}, env, to_mine).ok() || !TimeProcess({other, "work"}, env, to_theirs).ok())
        return state.SkipWithError("kesh work failed");
      same = mine == theirs;
    }
    if (!same) return state.SkipWithError("the other binary printed another board");
  }
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& s = sides[(k + static_cast<size_t>(i)) % sides.size()];
        const ProcessRun w = TimeProcess({s.binary, "work"}, env);
        const ProcessRun v = TimeProcess({s.binary, "version"}, env);
        if (!w.ok() || !v.ok()) return state.SkipWithError("a run failed");
        s.work_ms.push_back(w.wall_ms);
        s.version_ms.push_back(v.wall_ms);
        s.work_cpu.push_back(w.cpu_ms);
        s.version_cpu.push_back(v.cpu_ms);
        s.ratio.push_back(w.wall_ms / v.wall_ms);
      }
    }
  }
  for (const Side& s : sides) {
    state.counters[s.prefix + "work_median_ms"] = At(s.work_ms, 0.5);
    state.counters[s.prefix + "work_p95_ms"] = At(s.work_ms, 0.95);
    state.counters[s.prefix + "version_median_ms"] = At(s.version_ms, 0.5);
    state.counters[s.prefix + "version_p95_ms"] = At(s.version_ms, 0.95);
    state.counters[s.prefix + "ratio_median"] = At(s.ratio, 0.5);
    state.counters[s.prefix + "work_cpu_ms"] = At(s.work_cpu, 0.5);
    state.counters[s.prefix + "version_cpu_ms"] = At(s.version_cpu, 0.5);
  }
  daemon->Kill(SIGTERM);
  (void)daemon->Wait(30 * kSecond);
}
// The 2,000-task board, and the empty one: what the board's size adds.
BENCHMARK(BM_KeshWorkBesideVersion)->Arg(2000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

namespace {

// The daemon's side of `kesh work`'s wait: from the subscription's connect
// to the reply's first byte, and to its line feed, read as the verb reads
// (4 MiB of room, non-blocking, poll while empty). Read first_byte_ms and
// whole_line_ms; bytes is the line's size.
void BM_WorkReplyFromDaemon(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  Home h;
  std::unique_ptr<kesh::testing::Background> daemon = BoardDaemon(state, h, tasks);
  if (!daemon) return;
  const std::string sub = R"({"topics":["work"],"type":"subscribe"})" "\n";
  std::string buf(8 << 20, '\0');
  std::vector<double> first_ms, whole_ms;
  size_t bytes = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const Clock::time_point t0 = Clock::now();
      const server::Dialed d = server::DialUnix(h.socket(), 5 * kSecond);
      if (!d.ok()) return state.SkipWithError("dial failed");
      if (::send(d.fd, sub.data(), sub.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sub.size()))
        return state.SkipWithError("send failed");
      size_t got = 0;
      Clock::time_point first{};
      for (;;) {
        pollfd p{d.fd, POLLIN, 0};
        (void)::poll(&p, 1, 5000);
        const ssize_t n = ::read(d.fd, buf.data() + got, buf.size() - got);
        if (n <= 0) return state.SkipWithError("no whole line");
        if (got == 0) first = Clock::now();
        got += static_cast<size_t>(n);
        if (buf[got - 1] == '\n') break;
      }
      const Clock::time_point end = Clock::now();
      ::close(d.fd);
      bytes = got;
      first_ms.push_back(std::chrono::duration<double, std::milli>(first - t0).count());
      whole_ms.push_back(std::chrono::duration<double, std::milli>(end - t0).count());
    }
  }
  state.counters["first_byte_ms"] = At(first_ms, 0.5);
  state.counters["whole_line_ms"] = At(whole_ms, 0.5);
  state.counters["whole_line_p95_ms"] = At(whole_ms, 0.95);
  state.counters["bytes"] = static_cast<double>(bytes);
  daemon->Kill(SIGTERM);
  (void)daemon->Wait(30 * kSecond);
}
BENCHMARK(BM_WorkReplyFromDaemon)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
