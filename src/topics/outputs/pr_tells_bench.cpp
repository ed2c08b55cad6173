// The own merges of 200 handed-off branches over 5,000 discoveries and
// answers, none merged (the early return) and 10 merged; and one pass of
// the transition tells over 50 unsettled transitions with 200 openers and a
// recorder for the sends, beside the openers' resolution alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "forge/pr_records.h"
#include "messaging/automated.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/testing/bench_engine.h"
#include "topics/outputs/merge_complete.h"
#include "topics/outputs/recipients.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/transition_tells.h"

namespace {

namespace fs = std::filesystem;
using namespace kesh;
namespace testing_bench = kesh::topics::outputs::testing_bench;

// The times set here are offsets from this fixed instant, so the records do not depend on when the
// benchmark runs.
const Time kPB0 = FromUnix(1'800'000'000);

std::string PBURL(int n) { return "https://github.com/octo/app/pull/" + std::to_string(n); }

// Work store kept in memory: it hands out the prepared branches, drops what it is told to record
// and completes no task. The timings therefore hold no cost of a real work store.
class PBWork : public topics::outputs::FoldStore, public work::MergeCompleter {
 public:
  Result<std::map<std::string, std::vector<work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    return std::map<std::string, std::vector<work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view, const std::vector<std::string>&,
                       const std::vector<work::Ref>&, std::string_view, Time) override {
    return Ok();
  }
  // Returns a copy of the vector, so a caller pays for copying all 200 entries on each call.
  Result<std::vector<work::HandedOffBranch>> HandedOffBranches(const Context&) override { return branches; }
  Result<std::optional<work::Task>> CompleteByMerge(const Context&, std::string_view,
                                                    const work::RefStateChange&) override {
    return std::optional<work::Task>();
  }
  std::vector<work::HandedOffBranch> branches;
};

struct PRTellsBench {
  std::string root;
  std::unique_ptr<engine::Engine> e;
  std::shared_ptr<PBWork> work = std::make_shared<PBWork>();
  // Both states get the same 5,000 links and differ just in the state of ten answers, so the two
  // own-merge benchmarks can be compared directly.
  outputs::State none = outputs::NewState();
  outputs::State ten = outputs::NewState();

  PRTellsBench() {
    root = testing_bench::BenchRoot("prtells");
    config::Config c = testing_bench::BenchConfig(root);
    e = engine::Engine::New(c);
    testing_bench::QuietScan(*e);
    // One object serves both roles, shared as the fold and lent as a raw pointer for the
    // completer. The lambda captures this, so the fixture must outlive the engine's use of it;
    // PB() keeps it in a static.
    topics::outputs::MergeMemoOf(*e).work = [this] {
      return topics::outputs::MergeWork{.fold = work, .mc = work.get()};
    };
    // Replaces the sender for the whole process with one that reports success at once, so no
    // message leaves the benchmark.
    messaging::SendAutomated() = [](std::string_view, const messaging::AutomatedQuery&, Time) {
      return messaging::AutomatedResult{.Sent = true, .Channel = "socket"};
    };
    // The list of plan coordinators is empty, so coordinatorsOf returns at its first check.
    topics::outputs::InstallPRTransitionTells(
        *e, [] { return std::make_shared<const std::vector<topics::outputs::coordinatorTie>>(); });

    for (outputs::State* s : {&none, &ten}) {
      s->PRDiscoveries.emplace();
      s->PRs.emplace();
      for (int i = 0; i < 5000; ++i) {
        auto d = std::make_shared<outputs::PRDiscovery>();
        d->RepositoryID = "remote:github.com/octo/app";
        d->HeadRepositoryID = d->RepositoryID;
        d->Head = "builder/b" + std::to_string(i);
        d->CreatedAt = kPB0;
        (*s->PRDiscoveries)[PBURL(i)] = d;
        outputs::PRState a;
        a.URL = PBURL(i);
        // The ten merged ones are i = 0, 20, 40 and so on up to 180. All lie below 200, so each of
        // them belongs to a handed-off branch.
        a.State = (s == &ten && i % 20 == 0 && i < 200) ? "merged" : "open";
        a.At = kPB0;
        (*s->PRs)[a.URL] = std::make_shared<const outputs::PRState>(a);
      }
      outputs::Publish(*s);
      s->Freeze();
    }
    // Branch i has the repository, head name and pull request number of discovery i, so each of
    // the 200 finds a counterpart among the 5,000 rows.
    for (int i = 0; i < 200; ++i) {
      work::HandedOffBranch b;
      b.TaskID = "T-" + std::to_string(i);
      b.Repository = "remote:github.com/octo/app";
      b.Branch = "builder/b" + std::to_string(i);
      // An hour before the discovery's CreatedAt, so the pull request is younger than the work on
      // its branch.
      b.FirstStartedAt = kPB0 - kHour;
      b.Session = "ses_h" + std::to_string(i);
      b.Refs.push_back({.Kind = "pull_request", .Repo = "github.com/octo/app", .ID = std::to_string(i),
                        .Source = "session"});
      work->branches.push_back(b);
    }

    (void)e->Reg()->Model().Update([](registry::State& s) {
      for (int i = 0; i < 200; ++i) {
        registry::Session ses;
        ses.ID = "ses_o" + std::to_string(i);
        ses.AgentID = "agt_builder";
        ses.NativeID = "nat-" + std::to_string(i);
        ses.Runtime = "claude_code";
        ses.StartedAt = kPB0 - kHour;
        ses.LastEventAt = kPB0;
        s.PutSession(ses);
        s.Touch(ses.ID);
      }
    });
    e->Reg()->Model().Invalidate();
    (void)Out().Update([](outputs::State& s) {
      if (!s.Detected) s.Detected.emplace();
      for (int i = 0; i < 200; ++i) {
        outputs::Detected d;
        d.ID = "det" + std::to_string(i);
        d.Kind = "pull_request";
        // 200 detections fall on 50 links, four openers each: pull request 0 gets ses_o0, ses_o50,
        // ses_o100 and ses_o150.
        d.Ref = PBURL(i % 50);
        d.Session = "ses_o" + std::to_string(i);
        // A minute ahead of the merge time that Unsettle writes, so the openings precede the
        // transitions.
        d.At = kPB0 - kMinute;
        (*s.Detected)[d.ID] = std::make_shared<const outputs::Detected>(d);
        s.Mark("detected", d.ID);
      }
    });
  }
  // The engine is closed before its directory is deleted. The error_code overload keeps a failed
  // delete from throwing out of a destructor.
  ~PRTellsBench() {
    if (e) (void)e->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  outputs::Store& Out() { return *engine::OutputsDb(e->Outputs()); }
  // Fifty merges nobody was told of yet.
  void Unsettle() {
    (void)Out().Update([](outputs::State& s) {
      if (!s.PRTransitions) s.PRTransitions.emplace();
      // Without this, push_back below would add a second transition to each link on the next
      // round, and the rounds would grow.
      s.PRTransitions->clear();
      for (int i = 0; i < 50; ++i) {
        auto t = std::make_shared<outputs::PRTransition>();
        t->From = "open";
        t->To = "merged";
        t->At = kPB0;
        // Spread over 0 to 49 seconds, all before the kPB0 + kMinute at which the tells are run.
        t->Seen = kPB0 + i * kSecond;
        (*s.PRTransitions)[PBURL(i)].push_back(std::move(t));
      }
      s.MarkShelf("pr_transitions");
    });
  }
};

// Built once, on first use, and shared by all the benchmarks. Each calls it ahead of its timed
// loop, so the set-up is not measured.
PRTellsBench& PB() {
  static PRTellsBench b;
  return b;
}

void BM_OwnMergesNoneMerged(benchmark::State& state) {
  PRTellsBench& b = PB();
  for (auto _ : state) benchmark::DoNotOptimize(topics::outputs::ownMerges(*b.e, &b.none, kPB0));
}
BENCHMARK(BM_OwnMergesNoneMerged)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OwnMergesTenMerged(benchmark::State& state) {
  PRTellsBench& b = PB();
  for (auto _ : state) benchmark::DoNotOptimize(topics::outputs::ownMerges(*b.e, &b.ten, kPB0));
}
BENCHMARK(BM_OwnMergesTenMerged)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The store write that puts the 50 transitions back is kept off the clock; each iteration needs it
// to start from untold merges.
void BM_TellPRTransitions(benchmark::State& state) {
  PRTellsBench& b = PB();
  for (auto _ : state) {
    state.PauseTiming();
    b.Unsettle();
    state.ResumeTiming();
    benchmark::DoNotOptimize(topics::outputs::TellPRTransitions(*b.e, kPB0 + kMinute));
  }
}
BENCHMARK(BM_TellPRTransitions)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The index is built once outside the loop, but the lists are refilled inside it because
// resolveOpeners writes into their entries. The time thus includes copying the openers as well as
// resolving them.
void BM_ResolveOpeners(benchmark::State& state) {
  PRTellsBench& b = PB();
  std::shared_ptr<const outputs::State> s = b.Out().Snapshot();
  const auto index = outputs::PROpenersIndex(*s);
  for (auto _ : state) {
    // Sized up front, since ptrs keeps addresses of its elements and a growing vector would move
    // them.
    std::vector<std::vector<topics::outputs::opener>> lists(50);
    std::vector<std::vector<topics::outputs::opener>*> ptrs;
    for (int i = 0; i < 50; ++i) {
      if (auto it = index.find(outputs::PRComparisonKey(PBURL(i))); it != index.end())
        for (const outputs::PROpener& op : it->second) lists[i].push_back(topics::outputs::opener{.op = op});
      // Also added when the index has no entry for the link; an empty list is simply passed over.
      ptrs.push_back(&lists[i]);
    }
    benchmark::DoNotOptimize(topics::outputs::resolveOpeners(*b.e, kPB0 + kMinute, ptrs));
  }
}
BENCHMARK(BM_ResolveOpeners)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
