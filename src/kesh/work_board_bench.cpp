// How soon the app sees what an agent did: on a 2,000-task board, one
// session files tasks for another through its own `kesh mcp`, the other
// claims and completes each, and a socket subscriber to the running
// daemon's work topic times each tool reply to the work update that shows
// it. Read the median_ms and p95_ms counters beside build_median_ms, the
// daemon's own rebuild time from its build-timing log, and daemon_cpu_ms,
// the daemon's processor time per change; the empty board's run is the
// reference.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/bench_server.h"
#include "cli/common/testing/work_board.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/socket_client.h"
#include "wire/build_timing.h"
#include "wire/topics_work.h"

namespace {

using namespace kesh;
using kesh::cli::e2e::Home;
using kesh::cli::testing_bench::BenchServer;

constexpr const char* kBoardBenchScribe = "ses_00000000b5c1";
constexpr const char* kBoardBenchFenlow = "ses_00000000b5f1";
constexpr int kBoardBenchRounds = 20;

const wire::WorkTask* BoardBenchTask(const wire::Work& w, const std::string& id) {
  for (const wire::WorkAgent& a : w.agents)
    if (a.agent == "fenlow")
      for (const wire::WorkTask& t : a.tasks)
        if (t.id == id) return &t;
  return nullptr;
}

std::string BoardBenchCall(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"work","arguments":)" + arguments + "}}";
}

bool BoardBenchStarted(BenchServer& s) {
  return !s.RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")
              .empty();
}

// The processor time a process has used so far, user and system.
double BoardBenchCPUms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double BoardBenchAt(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_ToolReplyToWorkUpdate(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  Home h;
  const std::string repo = cli::testing_work::OctoAppCheckout(h, {"scribe", "fenlow"});
  cli::testing_work::RecordBoundSessions(h, repo, {{"fenlow", kBoardBenchFenlow}, {"scribe", kBoardBenchScribe}});
  if (const std::string err = cli::testing_bench::PlantWorkBoard(h.state(), tasks); !err.empty())
    return state.SkipWithError(err.c_str());
  std::unique_ptr<kesh::testing::Background> daemon = h.Daemon({}, {"KESH_BUILD_TIMING=1"});
  if (!daemon->WaitErr(cli::e2e::kServing, 60 * kSecond)) return state.SkipWithError("the daemon did not start");
  auto sub = kesh::testing::SocketClient::Connect(h.socket());
  if (!sub) return state.SkipWithError(sub.error().text().c_str());
  sub->Send(R"({"type":"subscribe","topics":["work"],"client":"bench"})");
  if (!cli::e2e::WaitTopic<wire::Work>(*sub, [](const wire::Work&) { return true; }, 60 * kSecond))
    return state.SkipWithError("no work snapshot");
  BenchServer scribe(h.Env({std::string("KESH_SESSION=") + kBoardBenchScribe}), repo);
  BenchServer fenlow(h.Env({std::string("KESH_SESSION=") + kBoardBenchFenlow}), repo);
  if (!BoardBenchStarted(scribe) || !BoardBenchStarted(fenlow)) return state.SkipWithError("kesh mcp did not start");

  std::vector<double> ms;
  int call = 1, task = tasks;
  // One call, then the time from its reply to the first update that passes want.
  auto timed = [&](BenchServer& s, const std::string& args, const std::function<bool(const wire::Work&)>& want) {
    const std::string reply = s.RoundTrip(BoardBenchCall(call++, args));
    const auto replied = std::chrono::steady_clock::now();
    if (reply.empty() || reply.find("\"isError\":true") != std::string::npos) return false;
    if (!cli::e2e::WaitTopic<wire::Work>(*sub, want, 10 * kSecond)) return false;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - replied).count());
    return true;
  };
  const double cpu_before = BoardBenchCPUms(daemon->pid());
  for (auto _ : state) {
    for (int round = 0; round < kBoardBenchRounds; ++round) {
      const std::string id = "T-" + std::to_string(++task);
      const bool ok =
          timed(scribe,
                R"({"action":"create","for":"fenlow","title":"Settle import )" + std::to_string(round) +
                    R"(","summary":"Imports settle.","instruction":"file it now"})",
                [&](const wire::Work& w) { return BoardBenchTask(w, id) != nullptr; }) &&
          timed(fenlow, R"({"action":"claim","task":")" + id + "\"}",
                [&](const wire::Work& w) {
                  const wire::WorkTask* t = BoardBenchTask(w, id);
                  return t != nullptr && t->state == "active";
                }) &&
          timed(fenlow, R"({"action":"complete","task":")" + id + "\"}",
                [&](const wire::Work& w) { return BoardBenchTask(w, id) == nullptr; });
      if (!ok) return state.SkipWithError(("round " + std::to_string(round) + " went wrong").c_str());
    }
  }
  // The daemon's processor time per change the subscriber saw.
  state.counters["daemon_cpu_ms"] = (BoardBenchCPUms(daemon->pid()) - cpu_before) / static_cast<double>(ms.size());
  state.counters["median_ms"] = BoardBenchAt(ms, 0.5);
  state.counters["p95_ms"] = BoardBenchAt(ms, 0.95);
  std::vector<double> builds;
  const std::string out = daemon->Out();
  for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
    nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const wire::ParsedBuildLine b = wire::ParseBuildLine(std::string_view(out).substr(at, nl - at));
    if (b.found) builds.push_back(static_cast<double>(b.timing.Get(wire::BuildStage::kTotal).count()) / 1e6);
  }
  state.counters["build_median_ms"] = BoardBenchAt(builds, 0.5);
  state.counters["builds"] = static_cast<double>(builds.size());
  daemon->Kill(SIGTERM);
  (void)daemon->Wait(30 * kSecond);
}
// The 2,000-task board, and beside it the same calls on a board that holds
// only what they file: the path's own cost, which the board's size adds to.
BENCHMARK(BM_ToolReplyToWorkUpdate)->Arg(2000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
