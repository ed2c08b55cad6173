// The work topic build over a 2,000-task board of 20 queues with 200 open
// questions and 300 live sessions, beside the store's own board read of the
// same work.db.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/fake_work.h"
#include "daemon/testing/engine_features.h"
#include "testing/temp_dir.h"
#include "topics/work/work_topic.h"
#include "work/board/snapshot.h"
#include "work/store.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

// Owns what both benchmarks read. Members are destroyed in reverse order, so e, which owns the
// open store, goes before dir, the folder that holds work.db; store is a borrowed pointer and is
// valid while e lives.
struct BoardBench {
  testing::TempDir dir;
  Time now = FromCivil(2026, 5, 1, 12, 0, 0);
  work::SQLite* store = nullptr;
  std::unique_ptr<engine::Engine> e;
  wire::Sessions ses;
  engine::WorkRead read;
  std::map<std::string, engine::Declaration> declared;
};

std::unique_ptr<BoardBench> makeBoard() {
  auto b = std::make_unique<BoardBench>();
  BoardBench* p = b.get();
  engine::EngineOptions o;
  // The hook keeps p, the address of the heap object, which stays the same when makeBoard hands
  // its unique_ptr to the caller.
  o.open_work = [p](const config::Config&, const engine::WorkHooks&) {
    work::Options wo;
    wo.Now = [p] { return p->now; };
    auto s = work::SQLite::Open(path::Join({p->dir.path(), "work.db"}), std::move(wo));
    if (!s) return engine::WorkOpened{nullptr, s.error()};
    // The raw pointer is taken before the move below, after which s no longer holds the store.
    p->store = s->get();
    return engine::WorkOpened{std::make_unique<engine::WorkStore>(std::move(*s)), std::nullopt};
  };
  b->e = engine::Engine::New(engine::ConfigIn(b->dir.path()), engine::WithFeatures(std::move(o)));
  const Context& ctx = Context::Background();
  // The agent comes from i % 10 and the repository from (i / 10) % 2, which gives 10 x 2 = 20
  // pairs of 100 tasks: task 13 goes to agent3 in repo1. With i % 2 for the repository, an agent
  // would meet just one of them and the pairs would fall to 10.
  for (int i = 0; i < 2000; ++i) {
    work::Draft d;
    d.Title = "Task number " + std::to_string(i);
    d.Summary = "It reads better.";
    d.Assignment = "agent" + std::to_string(i % 10);
    d.Repository = "remote:github.com/acme/repo" + std::to_string((i / 10) % 2);
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "k" + std::to_string(i);
    auto t = b->store->Create(ctx, d);
    if (!t) continue;
    // The question is asked by the session that has just claimed the task; when the claim fails,
    // the task stays without one.
    if (i < 200) {
      const std::string session = "ses_" + std::to_string(i);
      work::ClaimReq c;
      c.Task = t->ID;
      c.Repository = d.Repository;
      c.Session = session;
      c.Agent = d.Assignment;
      c.Capacity = "available";
      if (!b->store->Claim(ctx, c)) continue;
      work::AskReq a;
      a.Task = t->ID;
      a.Session = session;
      a.Question = "Which way should it go?";
      (void)b->store->AskHuman(ctx, a);
    }
  }
  // Ids ses_0 to ses_199 match the claiming sessions above and the other 100 hold no claim; every
  // third session, 100 in all, has a declaration.
  for (int i = 0; i < 300; ++i) {
    wire::Session s;
    s.id = "ses_" + std::to_string(i);
    s.agent = "agt_agent" + std::to_string(i % 10);
    s.status.state = i % 7 == 0 ? "capped" : "working";
    s.cwd = "/src/repo" + std::to_string(i % 2);
    b->ses.sessions.push_back(std::move(s));
    if (i % 3 == 0) b->declared["ses_" + std::to_string(i)] = {"available", b->now};
  }
  engine::Lap lap(b->e->clock());
  wire::BuildTiming t;
  // The gather runs once during set-up, so BM_WorkLockedWith times the build over ready input and
  // not the store read.
  engine::BuildInputs in = b->e->Inputs().Gather(b->now, t, lap);
  if (in.work) b->read = *in.work;
  return b;
}

// Built on the first call and shared after that. Both benchmarks call it ahead of their timed
// loop, so set-up stays out of the figures.
BoardBench& board() {
  static std::unique_ptr<BoardBench> b = makeBoard();
  return *b;
}

void BM_WorkLockedWith(benchmark::State& state) {
  BoardBench& b = board();
  for (auto _ : state) {
    auto w = b.e->WithLock([&] {
      return q::workLockedWith(*b.e, b.now, &b.ses, nullptr, &b.declared, &b.read, nullptr);
    });
    benchmark::DoNotOptimize(w);
  }
  // What the board held, so a figure is read beside its size.
  size_t tasks = 0, questions = 0;
  if (b.read.topic.store) {
    for (const auto& a : b.read.topic.store->Agents) {
      tasks += a.Tasks.size();
      questions += a.Questions.size();
    }
    state.counters["queues"] = static_cast<double>(b.read.topic.store->Agents.size());
  }
  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["questions"] = static_cast<double>(questions);
  state.counters["sessions"] = static_cast<double>(b.ses.sessions.size());
}
BENCHMARK(BM_WorkLockedWith)->Unit(benchmark::kMillisecond);

void BM_StoreSnapshot(benchmark::State& state) {
  BoardBench& b = board();
  for (auto _ : state) {
    work::WorkTopic t;
    Status st = b.store->Snapshot(Context::Background(), t);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StoreSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
