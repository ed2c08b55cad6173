// The runs list over 2,000 sessions and 3,000 launched sub-agents, half of
// the sessions bound, with stated steps and detected outputs; and the Codex
// child rows over a 20,000-file transcript index holding 2,000 Codex thread
// files, with 1,000 Codex launches.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "registry/ids.h"
#include "topics/work/codex_children.h"
#include "topics/work/runs.h"
#include "txindex/store.h"

namespace {

using namespace kesh;

// The in member points at the other three, so an Inputs must stay where it was made; make()
// therefore hands it out on the heap.
struct Inputs {
  wire::Sessions ses;
  registry::State reg;
  outputs::State outs;
  topics::work::RunsInputs in;
};

std::unique_ptr<Inputs> make() {
  auto p = std::make_unique<Inputs>();
  const Time t0 = FromUnix(1'700'000'000);
  for (int i = 0; i < 50; i++) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_a" + std::to_string(i);
    a->Name = "a" + std::to_string(i);
    p->reg.Agents[a->ID] = a;
  }
  std::map<std::string, outputs::Ref<outputs::SpawnRecord>, std::less<>> spawns;
  std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>> steps;
  std::map<std::string, outputs::Ref<outputs::Detected>, std::less<>> detected;
  for (int i = 0; i < 2000; i++) {
    wire::Session s;
    s.id = "ses_" + std::to_string(i);
    s.key.runtime = i % 5 == 0 ? "codex" : "claude_code";
    s.started_at = t0 + std::chrono::seconds(i);
    s.status.state = i % 3 == 0 ? "working" : "idle";
    // Bound by the agent's name, not its ID. Since i is even here, just the 25 even-numbered names
    // are used.
    if (i % 2 == 0) s.agent = "a" + std::to_string(i % 50);
    if (i % 4 == 0) s.ended_at = t0 + std::chrono::seconds(i + 100);
    s.rare.Edit().threads.push_back(wire::Thread{.id = "th" + std::to_string(i)});
    if (i % 3 == 0) {
      auto st = std::make_shared<outputs::StepRecord>();
      st->Text = "step " + std::to_string(i);
      steps[s.id.str()] = st;
    }
    p->ses.sessions.push_back(std::move(s));
  }
  for (int i = 0; i < 3000; i++) {
    auto sp = std::make_shared<outputs::SpawnRecord>();
    sp->Receipt = "r" + std::to_string(i);
    // The 3,000 launches wrap round the 2,000 sessions: ses_0 to ses_999 launch two each, the rest
    // one. Launches 500 and 2500 both belong to ses_500.
    sp->Parent = "ses_" + std::to_string(i % 2000);
    sp->Type = i % 7 == 0 ? "general-purpose" : "builder";
    sp->Brief = std::string(300, 'x');
    sp->At = t0 + std::chrono::seconds(i);
    sp->Background = i % 2 == 0;
    sp->Thread = "th" + std::to_string(i % 2000);
    spawns[sp->Receipt] = sp;
    auto d = std::make_shared<outputs::Detected>();
    // An output found by detection is tied to a launch by the launch's receipt, so each child row
    // has one output to count.
    d->Thread = sp->Receipt;
    detected["d" + std::to_string(i)] = d;
  }
  p->outs.Spawns = spawns;
  p->outs.Steps = steps;
  p->outs.Detected = detected;
  // The last launch is at t0 + 2,999 s, so an hour past t0 puts every start in the past.
  p->in.now = t0 + std::chrono::hours(1);
  p->in.sessions = &p->ses;
  p->in.reg = &p->reg;
  p->in.outs = &p->outs;
  p->in.stall_after = std::chrono::minutes(10);
  // Far below the 5,000 rows built, so choosing which rows to send is part of what is timed.
  p->in.window = 200;
  return p;
}

// As runsLocked builds: over the topic built last.
void BM_Runs(benchmark::State& state) {
  auto p = make();
  std::shared_ptr<const wire::Runs> before;
  for (auto _ : state) {
    // The first pass has nothing to build over. The inputs then stay put, so later passes make the
    // rows, find them equal and get the same topic back.
    before = topics::work::runsOver(p->in, before);
    benchmark::DoNotOptimize(before.get());
  }
}
BENCHMARK(BM_Runs)->Unit(benchmark::kMillisecond);

// With nothing built before.
void BM_RunsFresh(benchmark::State& state) {
  auto p = make();
  for (auto _ : state) benchmark::DoNotOptimize(topics::work::runsWith(p->in));
}
BENCHMARK(BM_RunsFresh)->Unit(benchmark::kMillisecond);

// Over the topic built last, with one session's activity moved each time.
void BM_RunsOneMoved(benchmark::State& state) {
  auto p = make();
  std::shared_ptr<const wire::Runs> before;
  // The reference holds because nothing is added to sessions after make().
  wire::Session& moved = p->ses.sessions[1000];
  int64_t tick = 0;
  for (auto _ : state) {
    // The instant alternates between one second before now (odd ticks) and now (even ticks), so
    // two builds in a row do not read the same activity.
    moved.activity = wire::Activity{.tool = "Bash", .at = p->in.now - std::chrono::seconds(++tick % 2)};
    before = topics::work::runsOver(p->in, before);
    benchmark::DoNotOptimize(before.get());
  }
}
BENCHMARK(BM_RunsOneMoved)->Unit(benchmark::kMillisecond);

// 400 Codex top-level sessions with five thread files each (the fifth a
// thread of the fourth), 18,000 other files, and 1,000 launches: half name
// their thread, half only its agent path.
struct CodexInputs {
  config::Config cfg;
  std::unique_ptr<txindex::Store> index = txindex::Store::Open("", nullptr).store;
  registry::State reg;
  outputs::State outs;
  std::vector<wire::Run> rootRows;
  topics::work::RootRuns roots;
  std::unordered_map<std::string, std::string> parent;  // thread -> its file's session
  engine::childCredits credits;
  topics::work::runPlanStates plans;
  topics::work::codexChildInputs in;
  Time now;
};

std::unique_ptr<CodexInputs> makeCodex() {
  auto p = std::make_unique<CodexInputs>();
  const Time t0 = FromUnix(1'700'000'000);
  p->now = t0 + std::chrono::hours(1);
  p->cfg.ClaudeProjects = "/b/claude";
  p->cfg.CodexSessions = "/b/codex";
  p->cfg.Retention = 14 * 24 * kHour;
  p->cfg.WorkingGap = 2 * kMinute;
  p->reg.MachineID = "m";
  std::map<std::string, outputs::Ref<outputs::SpawnRecord>, std::less<>> spawns;
  p->rootRows.reserve(400);
  for (int i = 0; i < 400; i++) {
    const std::string native = "root-" + std::to_string(i);
    wire::Run r;
    r.id = registry::SessionID("m", "codex", native);
    r.agent_by = i % 2 == 0 ? "binding" : "unknown";
    r.agent = "a" + std::to_string(i % 50);
    p->rootRows.push_back(r);
    auto ses = std::make_shared<registry::Session>();
    ses->ID = r.id;
    for (int k = 0; k < 5; k++) {
      const std::string thread = native + "-t" + std::to_string(k);
      // The fifth file names the fourth thread as its session, so root-7-t4 belongs to root-7-t3
      // and reaches root-7 through the owner rule alone.
      const std::string session = k == 4 ? native + "-t3" : native;
      txindex::FileState st;
      st.SessionID = session;
      st.ThreadID = thread;
      st.ThreadType = k == 0 ? "general-purpose" : "worker";
      // Five threads share three paths: t0 and t3 are both /root/w0, t1 and t4 both /root/w1. A
      // path alone therefore does not always tell one thread from another.
      st.ThreadPath = "/root/w" + std::to_string(k % 3);
      st.FirstAt = t0 + std::chrono::seconds(i * 5 + k);
      // The files are 0, 1, 2, 3 and 4 minutes old, on both sides of the two-minute WorkingGap.
      st.ModTime = p->now - std::chrono::seconds(k * 60);
      for (int n = 0; n < 20; n++) st.Samples.push_back(txindex::Sample{.Input = n, .Output = 1});
      p->index->Put("/b/codex/2026/01/01/rollout-" + thread + ".jsonl", std::move(st));
      p->parent[thread] = session;
      // A credit is keyed by the owning session's id and the thread, joined by a bar.
      p->credits.thread[r.id + "|" + thread] = k % 2 == 0 ? "agt_worker" : "";
      if (k == 1) ses->Threads[thread] = registry::Thread{.ID = thread, .EndedAt = p->now};
    }
    p->reg.Sessions[r.id.str()] = ses;
  }
  // The pointers are taken once rootRows has stopped growing; a reallocation after this would
  // leave them dangling.
  for (auto& r : p->rootRows) p->roots.emplace(r.id, &r);
  // These bring the index to 20,000 files. Half lie under the Codex directory as well but carry no
  // thread id.
  for (int i = 0; i < 18000; i++) {
    txindex::FileState st;
    st.SessionID = "s" + std::to_string(i);
    st.ModTime = p->now;
    for (int n = 0; n < 20; n++) st.Samples.push_back(txindex::Sample{.Input = n});
    p->index->Put((i % 2 == 0 ? "/b/claude/p/" : "/b/codex/2026/01/01/rollout-") + std::to_string(i) + ".jsonl",
                  std::move(st));
  }
  for (int i = 0; i < 1000; i++) {
    auto sp = std::make_shared<outputs::SpawnRecord>();
    const int root = i % 400;
    sp->Receipt = "call_" + std::to_string(i);
    sp->Parent = p->rootRows[size_t(root)].id;
    sp->Type = "worker";
    sp->Brief = "the brief of launch " + std::to_string(i);
    // The same formula as FirstAt above. Launch 3 names no thread, and its path /root/w0 fits both
    // t0 and t3 of root-3, but its time, t0 + 18 s, is the first instant of t3.
    sp->At = t0 + std::chrono::seconds(root * 5 + i % 5);
    sp->Codex = true;
    sp->ChildPath = "/root/w" + std::to_string(i % 3);
    if (i % 2 == 0) sp->Thread = "root-" + std::to_string(root) + "-t" + std::to_string(i % 5);
    spawns[sp->Receipt] = sp;
  }
  p->outs.Spawns = spawns;
  p->in.cfg = &p->cfg;
  p->in.index = p->index.get();
  // The owner function is stored inside the object it reads, so it takes a plain pointer;
  // returning p moves the unique_ptr, not the object.
  CodexInputs* raw = p.get();
  // The owner rule as a chain of two: a thread of a thread is its parent's.
  p->in.owner = [raw](const std::string&, const txindex::FileState& fs) {
    // For the file of root-7-t4, SessionID is root-7-t3, whose entry gives root-7. For root-7-t0
    // it is root-7, which has no entry and so is its own owner.
    auto up = raw->parent.find(fs.SessionID);
    return up == raw->parent.end() ? fs.SessionID : up->second;
  };
  p->in.credits = &p->credits;
  // The build writes path keys into these plans, and they are kept between iterations: the first
  // one starts from empty plans, the later ones do not.
  p->in.plans = &p->plans;
  return p;
}

// Times the Codex child rows alone: the root rows are prepared beforehand, so no session row is
// built in the loop.
void BM_CodexChildRuns(benchmark::State& state) {
  auto p = makeCodex();
  for (auto _ : state) {
    benchmark::DoNotOptimize(topics::work::codexChildRunsWith(p->now, &p->reg, &p->outs, p->roots, p->in));
  }
}
// Nine repetitions are run, and just their aggregates, such as mean and median, are printed.
BENCHMARK(BM_CodexChildRuns)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
