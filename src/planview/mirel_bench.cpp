// The project manager's topic over 200 plans (drafted, amended and gated by
// its sessions, in 20 repositories) and 300 session rows: mirel's live,
// waiting and ended sessions, other agents' and unbound writers.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "planview/mirel.h"

namespace {

using namespace kesh;

// The `in` member points at the other members, so the struct must stay where it was built; moving
// or copying it would leave those pointers on the old object.
struct MirelBenchInputs {
  std::vector<work::PlanView> views;
  std::vector<wire::Session> sessions;
  std::set<std::string, std::less<>> asked;
  planview::mirelMarks marks;
  TimeZone loc = TimeZone::UTC();
  planview::mirelInputs in;
};

// Fills the inputs from index arithmetic alone, so each run measures the same data. The struct
// lives on the heap from the start, which keeps the addresses stored in `in` valid when the
// pointer is returned.
std::unique_ptr<MirelBenchInputs> makeMirelBench() {
  auto p = std::make_unique<MirelBenchInputs>();
  const Time t0 = FromUnix(1'780'000'000);
  auto repo = [](int i) { return "remote:github.com/acme/repo" + std::to_string(i % 20); };
  auto ses = [](int i) { return "ses_" + std::to_string(100000 + i); };
  const char* states[] = {"draft", "in_motion", "in_motion", "stopped"};
  for (int i = 0; i < 200; i++) {
    work::PlanView v;
    v.Plan.ID = "P-" + std::to_string(i + 1);
    v.Plan.Title = "Plan " + std::to_string(i);
    v.Plan.State = states[i % 4];
    v.Plan.Repository = repo(i);
    v.Plan.CreatedBySession = ses(i % 300);
    v.Plan.CreatedAt = t0 + std::chrono::minutes(i);
    v.Derived = true;
    v.Done = i % 7 == 0;
    // Plans with an even index are amended at least 300 minutes after the base time, later than
    // any drafting, which ends at minute 199. The factor 7 spreads the amenders: plan index 50
    // goes to session 350 % 300 = 50, index 52 to 64.
    if (i % 2 == 0) {
      v.AmendedAt = t0 + std::chrono::minutes(300 + i);
      v.AmendedBySession = ses((i * 7) % 300);
    }
    for (int k = 0; k < 3; k++) {
      work::StepView s;
      s.ID = v.Plan.ID + "/gate-" + std::to_string(k);
      s.Step.Plan = v.Plan.ID;
      s.Step.Key = "gate-" + std::to_string(k);
      s.Step.Kind = k == 2 ? "task" : "gate";
      auto q = std::make_shared<work::HumanRequest>();
      q->ID = i * 10 + k;
      q->Question = "  Is step " + std::to_string(k) + " of plan " + std::to_string(i) + " right?  ";
      // The middle step of every plan is asked by the unbound writer; the others rotate, so plan
      // index 30 with k = 2 gives 392 % 300 = 92.
      q->AskedBySession = k == 1 ? "an unbound session" : ses((i * 13 + k) % 300);
      q->AskedAt = t0 + std::chrono::minutes(600 + i + k);
      s.Question = std::move(q);
      v.Steps.push_back(std::move(s));
    }
    p->views.push_back(std::move(v));
  }
  const char* live[] = {"working", "waiting", "idle", "ended"};
  for (int i = 0; i < 300; i++) {
    wire::Session s;
    s.id = ses(i);
    // Of every ten sessions, one belongs to another agent, one has no agent and eight are mirel's:
    // 240 of the 300.
    if (i % 10 == 9) {
      s.agent = "agt_hollin";
    } else if (i % 10 != 8) {
      s.agent = "agt_mirel";
    }
    s.key.runtime = "claude_code";
    s.rare.Edit().goal = "  plan the work " + std::to_string(i) + " ";
    s.status.state = live[i % 4];
    s.status.since = t0 + std::chrono::minutes(i);
    // An index with i % 8 == 1 also has i % 4 == 1, so questions land only on waiting sessions,
    // and about half of those stay without words.
    if (i % 8 == 1) s.status.evidence.rare.Edit().question = "Which way for " + std::to_string(i) + "?";
    s.started_at = t0 + std::chrono::minutes(i);
    if (i % 4 == 3) s.ended_at = t0 + std::chrono::minutes(400 + i);
    s.repositories.push_back({repo(i), "repo", "started_in", std::nullopt});
    p->sessions.push_back(std::move(s));
    if (i % 5 == 0) p->asked.insert(ses(i));
  }
  for (int i = 0; i < 20; i += 3) p->marks.ByRepository[repo(i)] = {"M0 0h1", "0 0 24 24", "icon"};
  p->marks.Fallback = {"M1 1h2", "0 0 16 16", "bundled"};
  p->in.views = &p->views;
  p->in.plansRead = true;
  p->in.sessions = &p->sessions;
  p->in.now = t0 + std::chrono::hours(12);
  p->in.loc = &p->loc;
  p->in.marks = &p->marks;
  p->in.asked = &p->asked;
  p->in.grade = [](const wire::Session& s) {
    // The end time is tested first because an ended session would otherwise fall through to grade
    // 1.
    if (!IsZero(s.ended_at)) return 0;
    if (s.status.state == "waiting") return 3;
    return s.status.state == "working" ? 4 : 1;
  };
  return p;
}

// The inputs are built once outside the timed loop; the build and the destruction of its result
// are both inside it.
void BM_MirelOf(benchmark::State& state) {
  auto p = makeMirelBench();
  for (auto _ : state) {
    planview::mirelBuild b = planview::mirelOf(p->in);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MirelOf)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
