// The `work` tool's round trip through one running `kesh mcp` on a
// 2,000-task board, beside the same store calls made in this process on the
// same work.db: what an agent waits for on `available` and `heartbeat`, and
// what of it the tool server adds, and a `create` with nothing close to it
// on the board. Each iteration is one call; read the
// median_ms counter (and compare the in-process rows).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/common/testing/bench_server.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace {

using namespace kesh;
using kesh::cli::testing_bench::BenchServer;

constexpr const char* kBenchRepo = "remote:github.com/octo/app";
constexpr const char* kBenchSession = "ses_00000000be0c";
constexpr int kBenchTasks = 2000;
constexpr int kBenchAgents = 20;

// The board, made once: 2,000 tasks over twenty agents in one checkout,
// fenlow's first claimed by the bench's session.
struct BenchBoard {
  testing::TempDir home;
  std::string state, repo;
  std::unique_ptr<work::SQLite> store;
  bool ok = false;

  BenchBoard() : state(home.Sub("state")), repo(home.Sub("app")) {
    ::mkdir(state.c_str(), 0700);
    testing::InitRepo(repo);
    if (testing::RunProgram({"git", "-C", repo, "remote", "add", "origin", "https://github.com/octo/app.git"},
                            {"PATH=/usr/bin:/bin"})
            .exit_code != 0)
      return;
    {
      std::unique_ptr<registry::Registry> reg = registry::Registry::New(state);
      const bool recorded = reg
                                ->Model().Update([&](registry::State& st) {
                                  auto a = std::make_shared<registry::Agent>();
                                  a->ID = "agt_fenlow";
                                  a->Name = "fenlow";
                                  st.Agents[a->ID] = a;
                                  st.Touch(a->ID);
                                  auto ses = std::make_shared<registry::Session>();
                                  ses->ID = kBenchSession;
                                  ses->Runtime = "codex";
                                  ses->NativeID = "native-bench";
                                  ses->AgentID = a->ID;
                                  ses->Cwd = repo;
                                  ses->StartedAt = Now();
                                  ses->LastEventAt = Now();
                                  st.Sessions[ses->ID] = ses;
                                  st.Touch(ses->ID);
                                })
                                .has_value();
      if (!recorded || !reg->Close()) return;
    }
    auto s = work::SQLite::Open(state + "/work.db");
    if (!s) return;
    store = std::move(*s);
    for (int i = 0; i < kBenchTasks; ++i) {
      work::Draft d;
      d.Title = "Tidy part " + std::to_string(i) + " of the build";
      d.Summary = "Builds will be quicker to read.";
      d.Assignment = i % kBenchAgents == 0 ? std::string("fenlow") : "agent" + std::to_string(i % kBenchAgents);
      d.Repository = kBenchRepo;
      d.BySession = "ses_filer";
      d.IdempotencyKey = "bench-" + std::to_string(i);
      if (!store->Create(Context::Background(), d)) return;
    }
    work::ClaimReq c;
    c.Task = "T-1";
    c.Repository = kBenchRepo;
    c.Session = kBenchSession;
    c.Agent = "fenlow";
    c.Capacity = "available";
    ok = store->Claim(Context::Background(), c).has_value();
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + home.path(), "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin",
            std::string("KESH_SESSION=") + kBenchSession};
  }
};

BenchBoard& Board() {
  static BenchBoard* b = new BenchBoard();
  return *b;
}

std::string ToolLine(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"work","arguments":)" + arguments + "}}";
}

void ReportMedian(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

void ThroughTheToolServer(benchmark::State& state, const std::string& arguments) {
  BenchBoard& b = Board();
  if (!b.ok) {
    state.SkipWithError("the board could not be made");
    return;
  }
  BenchServer server(b.Env(), b.repo);
  if (server.RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                       R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")
          .empty()) {
    state.SkipWithError("kesh mcp did not start");
    return;
  }
  // The first call opens the store; it is not what an agent pays after.
  if (server.RoundTrip(ToolLine(1, arguments)).find("\"isError\":true") != std::string::npos) {
    state.SkipWithError("the call was refused");
    return;
  }
  std::vector<double> ms;
  int id = 2;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = server.RoundTrip(ToolLine(id++, arguments));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.empty()) {
      state.SkipWithError("kesh mcp went away");
      return;
    }
  }
  ReportMedian(state, ms);
}

void BM_AvailableThroughKeshMCP(benchmark::State& state) {
  ThroughTheToolServer(state, R"({"action":"available"})");
}
BENCHMARK(BM_AvailableThroughKeshMCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_HeartbeatThroughKeshMCP(benchmark::State& state) {
  ThroughTheToolServer(state, R"({"action":"heartbeat","task":"T-1"})");
}
BENCHMARK(BM_HeartbeatThroughKeshMCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_AvailableInProcess(benchmark::State& state) {
  BenchBoard& b = Board();
  if (!b.ok) {
    state.SkipWithError("the board could not be made");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    work::AvailableReq req;
    req.Agent = "fenlow";
    req.Repository = kBenchRepo;
    req.Session = kBenchSession;
    const auto start = std::chrono::steady_clock::now();
    auto offers = b.store->Available(Context::Background(), std::move(req));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!offers) {
      state.SkipWithError(offers.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(offers->Offers.size());
  }
  ReportMedian(state, ms);
}
BENCHMARK(BM_AvailableInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_HeartbeatInProcess(benchmark::State& state) {
  BenchBoard& b = Board();
  if (!b.ok) {
    state.SkipWithError("the board could not be made");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    work::HeartbeatReq req;
    req.Task = "T-1";
    req.Session = kBenchSession;
    const auto start = std::chrono::steady_clock::now();
    auto beat = b.store->Heartbeat(Context::Background(), std::move(req));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!beat) {
      state.SkipWithError(beat.error().text().c_str());
      return;
    }
  }
  ReportMedian(state, ms);
}
BENCHMARK(BM_HeartbeatInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// A filing no open task shares a word with, so no model is asked; each
// iteration files a task of its own.
std::string BenchFiling(int i) {
  return R"({"action":"create","for":"fenlow","title":"Qwzv)" + std::to_string(i) +
         R"( plinth","summary":"Brokk )" + std::to_string(i) + R"( yonder.","instruction":"file it"})";
}

void BM_CreateThroughKeshMCP(benchmark::State& state) {
  BenchBoard& b = Board();
  if (!b.ok) {
    state.SkipWithError("the board could not be made");
    return;
  }
  BenchServer server(b.Env(), b.repo);
  if (server.RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                       R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})")
          .empty()) {
    state.SkipWithError("kesh mcp did not start");
    return;
  }
  static int filing = 0;
  if (const std::string first = server.RoundTrip(ToolLine(1, BenchFiling(++filing)));
      first.find("\"isError\":true") != std::string::npos) {
    state.SkipWithError(first.c_str());
    return;
  }
  std::vector<double> ms;
  int id = 2;
  for (auto _ : state) {
    const std::string line = ToolLine(id++, BenchFiling(++filing));
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = server.RoundTrip(line);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.empty() || reply.find("\"isError\":true") != std::string::npos) {
      state.SkipWithError(reply.empty() ? "kesh mcp went away" : reply.c_str());
      return;
    }
  }
  ReportMedian(state, ms);
}
BENCHMARK(BM_CreateThroughKeshMCP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_CreateInProcess(benchmark::State& state) {
  BenchBoard& b = Board();
  if (!b.ok) {
    state.SkipWithError("the board could not be made");
    return;
  }
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    work::Draft d;
    d.Title = "Vrell" + std::to_string(i) + " plinth";
    d.Summary = "Brokk yonder.";
    d.Assignment = "fenlow";
    d.Repository = kBenchRepo;
    d.BySession = kBenchSession;
    d.Instruction = "file it";
    d.IdempotencyKey = "bench-create-" + std::to_string(i++);
    const auto start = std::chrono::steady_clock::now();
    auto t = b.store->Create(Context::Background(), std::move(d));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!t) {
      state.SkipWithError(t.error().text().c_str());
      return;
    }
  }
  ReportMedian(state, ms);
}
BENCHMARK(BM_CreateInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
