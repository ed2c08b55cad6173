// The explorations topic over 300 explorations of 6 rounds each: every
// state, documents and posters drawn, pull requests, waiting questions and
// plans made from the handed ones, placed in three scopes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "planview/explorations.h"

namespace {

using namespace kesh;

// Times the building of the whole topic from one fixed set of inputs. The inputs stay on the heap
// because in.read and in.plans hold the addresses of read and plans in this same object: copying
// or moving the struct would leave them pointing at the old one, while moving the unique_ptr
// leaves them right. makeBench fills everything once before the timed loop, and each pass only
// reads it.
struct BenchInputs {
  planview::explorationRead read;
  std::vector<wire::PlanRow> plans;
  planview::explorationsInputs in;
};

std::unique_ptr<BenchInputs> makeBench() {
  auto p = std::make_unique<BenchInputs>();
  const Time t0 = FromUnix(1'780'000'000);
  // "open" stands twice, so i % 5 gives 120 open explorations and 60 of each other state.
  const char* states[] = {"open", "open", "handed", "planned", "shelved"};
  for (int i = 0; i < 300; i++) {
    work::ExplorationView v;
    const std::string id = "E-" + std::to_string(i + 1);
    v.Exploration.ID = id;
    v.Exploration.Title = "Idea number " + std::to_string(i);
    v.Exploration.Question = "  Should the shop have page " + std::to_string(i) + "?  ";
    v.Exploration.Repository = "remote:github.com/acme/repo" + std::to_string(i % 20);
    v.Exploration.CreatedAt = t0 + std::chrono::hours(i % 7);
    v.StateWord = states[i % 5];
    // "planned" is a word of the view only; the stored state under it is "handed".
    v.Exploration.State = v.StateWord == "planned" ? "handed" : v.StateWord;
    v.Exploration.ShelvedAt = t0 + std::chrono::hours(100);
    v.Exploration.ShelveWords = "not now";
    v.Exploration.HandedAt = t0 + std::chrono::hours(90);
    v.Exploration.HandoffRef = "docs/plan.md";
    v.RoundsTotal = 6;
    for (int n = 1; n <= 6; n++) {
      work::ExplorationRound r;
      r.Exploration = id;
      r.N = n;
      r.Session = "ses_" + std::to_string(i) + "_" + std::to_string(n);
      r.StartedAt = t0 + std::chrono::hours(n * 3);
      // Round 6 stays unended for odd i, and those are the views given a Live session below.
      if (n < 6 || i % 2 == 0) r.EndedAt = r.StartedAt + std::chrono::hours(1);
      r.PRURL = "https://github.com/acme/repo/pull/" + std::to_string(i * 10 + n);
      r.DocumentVersion = "v" + std::to_string(n);
      v.Rounds.push_back(r);
      v.Research.push_back({.Exploration = id, .Round = n, .Topic = "rivals", .Ref = "docs/r.md", .At = r.StartedAt});
    }
    v.LastRoundAt = v.Rounds.back().StartedAt;
    if (i % 2 == 1) v.Live = v.Rounds.back().Session;
    v.Document = {.Ref = "docs/e.html", .Version = "v5", .Round = 5, .Merged = i % 3 == 0, .MergedAt = t0};
    if (i % 4 != 0) v.Poster = {.Ref = "docs/p.svg", .Version = "v4", .Round = 4};
    // Even i only, so the question is about an ended round 6. Request must equal the question's ID
    // for the row to wait.
    if (v.StateWord == "open" && i % 2 == 0) {
      work::HumanRequest q;
      q.ID = i + 1;
      q.StepPlan = id;
      q.StepKey = "round-6";
      q.Question = "Go on, shelve or hand?";
      q.AskedBySession = "the daemon's scan";
      q.AskedAt = t0;
      v.RoundQuestion = q;
      v.Waiting = work::ExplorationWaiting{.Request = q.ID, .Round = 6, .AskedBy = q.AskedBySession};
    }
    if (v.StateWord == "planned" || v.StateWord == "handed") {
      v.Plans = {"P-" + std::to_string(i)};
      // The id repeats v.Plans[0], so the row's lookup by plan id finds this plan.
      p->plans.push_back({.id = v.Plans[0], .title = "Plan " + std::to_string(i),
                          .state = v.StateWord == "planned" ? "in_motion" : "stopped"});
    }
    p->read.views.push_back(std::move(v));
  }
  p->in.read = &p->read;
  p->in.plans = &p->plans;
  // Even length picks two-digit i: "ses_11_6" has 8 characters and is live, "ses_1_6" has 7 and is
  // not. With the unended round needed too, 45 rows are live.
  p->in.live = [](const std::string& s) { return s.size() % 2 == 0; };
  p->in.mirelIn = [](std::string_view repo) { return repo.ends_with("7") ? "kesh-mirel" : "mirel"; };
  p->in.question = [](const work::HumanRequest& q, std::string_view step) -> std::optional<wire::Question> {
    wire::Question out;
    out.id = "q-" + std::to_string(q.ID);
    out.step = std::string(step);
    out.question = q.Question;
    out.kind = "words";
    return out;
  };
  // No repository lands in "loose", so that scope stays without rows.
  p->in.places.scopes = {"machine", "ws", "loose"};
  p->in.places.of = [](std::string_view repo) {
    return repo.ends_with("1") ? std::vector<std::string>{"machine", "ws"} : std::vector<std::string>{"machine"};
  };
  return p;
}

void BM_ExplorationsTopic(benchmark::State& state) {
  auto p = makeBench();
  for (auto _ : state) {
    // The topic is also destroyed inside the loop, so freeing its rows is part of the measured
    // time.
    wire::Explorations t = planview::explorationsTopic(p->in);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ExplorationsTopic)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
