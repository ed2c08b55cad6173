// The team pass every 5 s: gathering this machine's inputs over a busy
// machine (5,000 sessions, 400 tasks, 1,300 announced outputs), with one
// checkout question per folder, and a whole pass with a runner that only
// gathers; beside them a plain copy of the sessions topic for scale.

#include <benchmark/benchmark.h>

#include <string>

#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "topics/team/inputs.h"
#include "topics/team/pass.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace {

using namespace kesh;
using namespace kesh::topics::team;

const Time kBenchNow = FromUnix(1'800'000'000);

struct busyMachine {
  wire::Snapshot snap;
  wire::Sessions sessions;
  teamSources src;
  std::shared_ptr<registry::State> reg = std::make_shared<registry::State>();

  busyMachine() {
    wire::Agents agents;
    for (int i = 0; i < 5000; ++i) {
      const std::string id = "ses_" + std::to_string(i);
      const std::string agent = "agt_a" + std::to_string(i % 60);
      wire::Session s;
      s.id = id;
      s.agent = agent;
      s.cwd = "/src/repo" + std::to_string(i % 40) + (i % 3 ? "/sub" : "");
      s.rare.Edit().goal = "work through the backlog " + std::to_string(i);
      s.started_at = kBenchNow - kHour;
      if (i % 5 != 0) s.ended_at = kBenchNow - kMinute;  // most have ended
      sessions.sessions.push_back(s);
      auto rs = std::make_shared<registry::Session>();
      rs->ID = id;
      rs->Cwd = s.cwd;
      reg->Sessions[id] = rs;
    }
    for (int i = 0; i < 60; ++i) {
      wire::Agent a;
      a.id = "agt_a" + std::to_string(i);
      a.name = a.id;
      a.status.state = i % 2 ? "working" : "idle";
      a.current_session = "ses_" + std::to_string(i * 5);
      agents.agents.push_back(a);
    }
    wire::Work work;
    for (int q = 0; q < 40; ++q) {
      wire::WorkAgent wa;
      wa.agent = "a" + std::to_string(q);
      wa.repository = "remote:github.com/acme/repo" + std::to_string(q);
      for (int t = 0; t < 10; ++t) {
        wire::WorkTask task;
        task.id = "T-" + std::to_string(q * 10 + t);
        task.title = "Fix the claim race " + task.id;
        task.state = t == 0 ? "active" : "ready";
        task.lease = t == 0 ? "L" : "";
        wa.tasks.push_back(task);
      }
      work.agents.push_back(wa);
    }
    auto out = std::make_shared<::kesh::outputs::State>(::kesh::outputs::NewState());
    for (int i = 0; i < 1300; ++i) {
      const std::string id = "out_" + std::to_string(i);
      out->Announced->emplace(id, std::make_shared<const ::kesh::outputs::Announced>(::kesh::outputs::Announced{
                                      .ID = id, .Kind = "doc", .Ref = "docs/x.md", .Title = "notes",
                                      .Agent = "a1", .Cwd = "/src/repo" + std::to_string(i % 40),
                                      .At = kBenchNow - (i % 48) * kHour, .Audience = "team"}));
    }
    snap.Set(std::make_shared<const wire::Agents>(std::move(agents)));
    snap.Set(std::make_shared<const wire::Sessions>(sessions));
    snap.Set(std::make_shared<const wire::Work>(std::move(work)));
    src.reg = reg;
    src.outputs = out;
  }
};

// Each checkout folder as git would answer for it, counted.
dirRemotes::ResolveFn resolver() {
  return [](const std::string& folder) -> std::optional<wire::RepositoryRef> {
    std::string top = folder;
    if (top.ends_with("/sub")) top.resize(top.size() - 4);
    const std::string name = top.substr(top.rfind('/') + 1);
    return wire::RepositoryRef{"remote:github.com/acme/" + name, name, "acme", top};
  };
}

void BM_TeamInputsAt(benchmark::State& state) {
  busyMachine m;
  size_t asked = 0;
  for (auto _ : state) {
    dirRemotes memo(resolver());
    ::kesh::team::Inputs in = teamInputsAt(kBenchNow, memo, m.snap, m.src);
    benchmark::DoNotOptimize(in);
    asked = memo.Asked();
  }
  state.counters["folders_asked"] = static_cast<double>(asked);
}
BENCHMARK(BM_TeamInputsAt)->Unit(benchmark::kMillisecond);

// A runner that only gathers, as a pass where nothing is due.
class gatherOnly : public TeamRunner {
 public:
  bool WillCall() const override { return true; }
  void Tick(const Context&, Time, const std::function<::kesh::team::Inputs()>& gather) override {
    benchmark::DoNotOptimize(gather());
  }
  ::kesh::team::State State() const override { return {}; }
  std::vector<::kesh::outputs::Person> People() const override { return {}; }
  bool OverviewCallOwed(Time) const override { return false; }
  void SetOverviewRunner(OverviewRun, std::string) override {}
  ::kesh::health::OverviewStatus OverviewStatus(Time) const override { return {}; }
  std::optional<wire::TeamTopic> Topic(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                                       std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    return std::nullopt;
  }
  std::string TopicInputsKey(Time, std::optional<::kesh::team::HereRemotes>, ::kesh::team::PRStates,
                             std::vector<::kesh::team::WorkspaceScope>, ::kesh::team::MeInputs) const override {
    return "";
  }
};

void BM_TeamTick(benchmark::State& state) {
  busyMachine m;
  gatherOnly runner;
  TeamState st;
  tickDeps d;
  d.runner = &runner;
  d.state = &st;
  d.topic_key = [](dirRemotes&) { return std::string(); };
  d.gather = [&m](Time now, dirRemotes& memo) { return teamInputsAt(now, memo, m.snap, m.src); };
  d.resolve = resolver();
  d.resolve_runtime = [](std::string_view name, Time) {
    ::kesh::runtimes::Choice c;
    c.Name = std::string(name);
    return c;
  };
  for (auto _ : state) benchmark::DoNotOptimize(teamTick(d, Context(), kBenchNow));
}
BENCHMARK(BM_TeamTick)->Unit(benchmark::kMillisecond);

// The reference: one copy of the 5,000-row sessions topic.
void BM_SessionsCopy(benchmark::State& state) {
  busyMachine m;
  for (auto _ : state) {
    wire::Sessions copy = m.sessions;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SessionsCopy)->Unit(benchmark::kMillisecond);

}  // namespace


