// The team pass when nothing is due, as it runs every 5 s all day: five
// teams, a 500-task machine, every summary served from the memo and every
// send and pull not yet due, so no request leaves. Beside it, the inputs
// digest alone, the one part of the pass that grows with the inputs.

#include <benchmark/benchmark.h>

#include <string>

#include "http/testing/served.h"
#include "team/runner.h"
#include "testing/temp_dir.h"

namespace {

using namespace kesh;
using namespace kesh::team;

const Time kTickNow = FromCivil(2026, 5, 1, 12, 0, 0);

Inputs fiveHundredTasks() {
  Inputs in;
  in.person = {"ana", "Ana Lima", "ana-laptop", "v1.2.3"};
  in.capacity = "available";
  for (int i = 0; i < 500; ++i) {
    InputTask t;
    t.id = "T-" + std::to_string(1000 + i);
    t.title = "Fix the claim race in the lexer, part " + std::to_string(i);
    t.summary = "Two claims no longer collide.";
    t.agent = "agent-" + std::to_string(i % 7);
    t.state = i % 3 ? "ready" : "active";
    t.repo = "github.com/acme/repo" + std::to_string(i % 5);
    t.paths = {"src/lexer/claims.go", "src/lexer/claims_test.go"};
    t.since = kTickNow - std::chrono::minutes(i);
    in.tasks.push_back(std::move(t));
  }
  return in;
}

// A service that answers every check-in with an empty board of its team.
http::Handler boardService() {
  return [](http::Request& req, http::Response& res) {
    (void)req.ReadBody(1 << 24);
    res.SetHeader("Content-Type", "application/json");
    const std::string& p = req.path();
    if (const size_t at = p.find(":checkin"); at != std::string::npos) {
      const std::string team = p.substr(p.rfind('/', at) + 1, at - p.rfind('/', at) - 1);
      res.Write("{\"team_id\":\"" + team + "\",\"team\":\"" + team +
                "\",\"repos\":[],\"people\":[],\"at\":\"2026-05-01T12:00:00Z\",\"status\":\"\"}\n");
      return;
    }
    res.Write("[]\n");
  };
}

void BM_TickNothingDue(benchmark::State& state) {
  kesh::testing::Served svc(boardService());
  kesh::testing::TempDir dir;
  State st;
  st.service = svc.url();
  st.key = Secret("kesh0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  st.login = "ana";
  st.mode = "team";
  st.teams.emplace();
  for (int i = 0; i < 5; ++i) {
    st.teams->push_back({"t_" + std::to_string(i), "Team " + std::to_string(i), "member",
                         {"github.com/acme/repo" + std::to_string(i)}});
  }
  st.selected = "t_0";
  if (!Save(dir.path(), st)) state.SkipWithError("team.json");
  RunnerOptions o;
  o.log = [](std::string_view) {};
  o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "none"}; };
  auto r = NewRunner(dir.path(), o);
  if (!r) {
    state.SkipWithError("runner");
    return;
  }
  const Inputs in = fiveHundredTasks();
  const Gather gather = [&] { return in; };
  (*r)->Tick(Context::Background(), kTickNow, gather);  // every team checked in once
  const Time later = kTickNow + std::chrono::seconds(5);
  (*r)->Tick(Context::Background(), later, gather);
  const int64_t builds = (*r)->builds();
  for (auto _ : state) (*r)->Tick(Context::Background(), later, gather);
  if ((*r)->builds() != builds) state.SkipWithError("a pass built a summary");
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

void BM_InputsKey(benchmark::State& state) {
  const Inputs in = fiveHundredTasks();
  for (auto _ : state) benchmark::DoNotOptimize(inputsKey(in));
}
BENCHMARK(BM_InputsKey)->Unit(benchmark::kMicrosecond);

}  // namespace
