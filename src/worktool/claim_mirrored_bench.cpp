// A won claim of a mirrored task against a stateful fake GitHub whose issue
// already holds 299 comments (300 with ours, so three pages), beside the
// store's bare claim of an unlinked task in the same run. The GitHub call
// count of one won claim is reported as a counter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "forge/testing/fake_github.h"
#include "testing/temp_dir.h"
#include "work/mirror/issue_mirror.h"
#include "work/store.h"
#include "worktool/caller.h"
#include "worktool/claim_mirrored.h"

namespace {

using kesh::Context;
namespace work = kesh::work;

constexpr const char* kBenchLedger = "github.com/o/ledger";

// Each call of a benchmark function builds one board and keeps it for its whole loop, so the store
// holds one more task at every iteration. Set-up that fails aborts the process.
struct BenchBoard {
  BenchBoard() {
    auto s = work::SQLite::Open(dir.Sub("work.db"), work::Options{});
    if (!s) std::abort();
    store = std::move(*s);
    if (!store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), kesh::Now(), {kBenchLedger, "github", kBenchLedger, "", "/l"}))
      std::abort();
    work::MirrorPoll p;
    p.GateReason = "";
    if (!store->Capabilities().mirror->RecordMirrorPoll(Context::Background(), kBenchLedger, p)) std::abort();
    state = dir.Sub("state");
  }
  // A ready task for fenlow; linked to issue number when it is above 0.
  std::string File(int64_t n, int64_t number) {
    work::Draft d;
    d.Title = "Balance the ledger " + std::to_string(n);
    d.Summary = "Totals will add up.";
    d.Assignment = "fenlow";
    d.Repository = kBenchLedger;
    d.BySession = "ses_filer";
    // The number makes the key unique within a run. The store answers a repeated key with the task
    // it already made, so a fixed key would hand back the first task, already claimed.
    d.IdempotencyKey = "bench-" + std::to_string(n);
    auto t = store->Create(Context::Background(), d);
    if (!t) std::abort();
    if (number > 0) {
      work::IssueLink l;
      l.Key = kBenchLedger;
      l.Number = number;
      l.State = "open";
      if (!store->Capabilities().mirror->LinkIssue(Context::Background(), t->ID, l)) std::abort();
    }
    return t->ID;
  }
  work::ClaimReq Req(const std::string& task, int64_t n) const {
    work::ClaimReq r;
    r.Task = task;
    // A session of its own for each number, so no session in the run claims two tasks.
    r.Session = "ses_bench_" + std::to_string(n);
    r.Agent = "fenlow";
    r.Repository = kBenchLedger;
    return r;
  }
  // Declared before the store: members are destroyed in reverse order, so the database closes
  // before the folder's destructor runs.
  kesh::testing::TempDir dir;
  std::unique_ptr<work::SQLite> store;
  std::string state;
  // Starts at 1 because the mirrored benchmark also uses it as the issue number, and File links
  // only numbers above 0.
  int64_t next = 1;
};

void BM_WonMirroredClaim(benchmark::State& st) {
  BenchBoard board;
  kesh::outputs::ghfake::FakeGitHub gh;
  kesh::outputs::ghfake::FakeGitHub::Acting as("ana");
  gh.SetNow(kesh::Now());
  double calls = 0;
  int64_t claims = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const int64_t n = board.next++;
    gh.AddIssue(kBenchLedger, n);
    for (int i = 0; i < 299; ++i) gh.Post(kBenchLedger, n, "carol", "+1");
    const std::string task = board.File(n, n);
    // Cleared after the set-up and before the claim, so the calls counted below belong to the
    // claim alone.
    gh.ClearCalls();
    st.ResumeTiming();
    kesh::worktool::mirroredClaim r = kesh::worktool::claimMirrored(Context::Background(), board.state,
                                                                    *board.store, board.Req(task, n));
    if (!r.handled || !r.claimed) st.SkipWithError("the mirrored claim was not won");
    st.PauseTiming();
    calls += static_cast<double>(gh.Calls().size());
    ++claims;
    st.ResumeTiming();
  }
  // An average: 3 claims with 24 calls between them report 8. A run without claims reports 0
  // instead of dividing by zero.
  st.counters["gh_calls"] = claims > 0 ? calls / static_cast<double>(claims) : 0;
}
// Real time makes waiting inside a claim count, which CPU time would leave out.
BENCHMARK(BM_WonMirroredClaim)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStoreClaim(benchmark::State& st) {
  BenchBoard board;
  for (auto _ : st) {
    st.PauseTiming();
    const int64_t n = board.next++;
    // Number 0 skips LinkIssue, so this task has no issue.
    const std::string task = board.File(n, 0);
    st.ResumeTiming();
    auto c = board.store->Claim(Context::Background(), board.Req(task, n));
    if (!c) st.SkipWithError("the store's claim failed");
  }
}
BENCHMARK(BM_BareStoreClaim)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
