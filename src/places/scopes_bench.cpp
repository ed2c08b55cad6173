// The attention counts over 20 workspaces, 200 repositories, 2,000 outputs,
// 1,000 questions and 300 plans, and landing 50,000 rows over scopes that already exist (30 workspaces, a
// 40-repository rail, 300 repositories), with the allocations each row
// costs, beside the where text of the same rows.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "places/attention.h"
#include "places/scopes.h"

namespace {
// Initialised at compile time, so it is ready for allocations made before main.
std::atomic<long long> allocations{0};
}

// Replaces the allocator of the whole program, so the benchmark library's own allocations count
// too. malloc(0) may return null, which would look like a failure, hence the one byte. Relaxed
// order is enough because only the total is read.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from malloc has to go back through free, so both forms of delete are replaced along with
// new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kesh;

std::string RepoID(int i) {
  return "remote:github.com/owner" + std::to_string(i % 7) + "/repo-" + std::to_string(i);
}

struct Fixture {
  std::shared_ptr<places::RowRepositories> rows = std::make_shared<places::RowRepositories>();
  places::AttentionInputs in;
  std::vector<std::vector<wire::RowRepository>> lines;

  Fixture() {
    for (int i = 0; i < 300; ++i) rows->known.push_back(RepoID(i));
    // The rail takes every fifth repository up to 195, and the workspaces below take 0 to 89, so
    // the two overlap: repository 5 is on the rail and in workspace 1, and a row naming it lands
    // in both scopes as well as the machine.
    for (int i = 0; i < 40; ++i) rows->rail.push_back(RepoID(i * 5));
    in.Rows = rows;
    for (int i = 0; i < 30; ++i) {
      std::vector<std::string> ids;
      for (int r = 0; r < 3; ++r) ids.push_back(RepoID(i * 3 + r));
      places::WorkspaceDef d{"ws:" + std::to_string(i), "Workspace " + std::to_string(i), std::move(ids), {}};
      in.Workspaces.push_back(std::move(d));
    }
    for (int s = 0; s < 50000; ++s) {
      lines.push_back({{.id = RepoID(s % 300), .relation = "started_in"},
                       {.id = RepoID((s * 7) % 300), .relation = "worked_in"}});
    }
  }
};

void BM_LandRows(benchmark::State& st) {
  Fixture f;
  places::ScopeBuilder b(places::ScopeDefinitions(f.in), f.rows.get());
  // This pass also fills the builder's memo of spellings and grows its hit list, so the timed
  // passes measure repeat landings only.
  for (const auto& l : f.lines) b.Land(l);  // every scope made once
  long long allocs = 0;
  for (auto _ : st) {
    const long long before = allocations.load();
    size_t n = 0;
    for (const auto& l : f.lines) n += b.Land(l).size();
    // The difference covers just the landings of this pass, not the setup before it.
    allocs += allocations.load() - before;
    benchmark::DoNotOptimize(n);
  }
  // Divided by passes and by rows: 100,000 allocations over two passes of 50,000 rows would show
  // as 1.
  st.counters["allocs_per_row"] =
      double(allocs) / double(st.iterations()) / double(f.lines.size());
}
BENCHMARK(BM_LandRows)->Unit(benchmark::kMillisecond);

// The reference: the where text of the same rows over the same workspaces.
void BM_WhereOfRows(benchmark::State& st) {
  Fixture f;
  auto here = std::make_shared<const places::Keys>(places::KeySet(f.rows->known));
  // Built outside the timed loop, so only the where text itself is measured.
  std::optional<places::WhereIndex> w = places::NewWhereIndex(f.in.Workspaces, f.rows, {}, here);
  for (auto _ : st) {
    size_t n = 0;
    for (const auto& l : f.lines) n += w->Of(l).keys.size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WhereOfRows)->Unit(benchmark::kMillisecond);

// Every scope's attention counts from a build of that size.
void BM_Attention(benchmark::State& st) {
  auto rows = std::make_shared<places::RowRepositories>();
  places::AttentionInputs in;
  for (int i = 0; i < 200; ++i) rows->known.push_back(RepoID(i));
  for (int i = 0; i < 40; ++i) rows->rail.push_back(RepoID(i * 5));
  for (int s = 0; s < 500; ++s) {
    rows->bySession["s-" + std::to_string(s)] = {{.id = RepoID(s % 200), .relation = "worked_in"}};
  }
  in.Rows = rows;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> ids;
    // Twenty runs of five cover repositories 0 to 99; the other hundred are in no workspace,
    // though every fifth of them is on the rail.
    for (int r = 0; r < 5; ++r) ids.push_back(RepoID(i * 5 + r));
    places::WorkspaceDef d{"ws:" + std::to_string(i), "Workspace " + std::to_string(i), std::move(ids), {}};
    in.Workspaces.push_back(std::move(d));
  }
  auto work = std::make_shared<wire::Work>();
  for (int a = 0; a < 50; ++a) {
    wire::WorkAgent ag{.agent_id = "a-" + std::to_string(a), .repository = RepoID(a * 3 % 200), .active = 1,
                       .ready = 2};
    for (int q = 0; q < 20; ++q) {
      wire::Question qu;
      // The question number runs from 0 to 999, so each of the 500 sessions asks two questions and
      // each repository gets five.
      qu.session = "s-" + std::to_string((a * 20 + q) % 500);
      qu.repositories = {{.id = RepoID((a * 20 + q) % 200), .relation = "produced_for"}};
      // Answers 7 of each agent's 20 questions, leaving 650 of the 1,000 open.
      if (q % 3 == 0) qu.answer = wire::QuestionAnswer{.by = "owner"};
      ag.questions.push_back(std::move(qu));
    }
    work->agents.push_back(std::move(ag));
  }
  for (int f = 0; f < 50; ++f) work->fold_suggestions.push_back({.repository = RepoID(f * 7 % 200)});
  in.Work = work;
  auto outs = std::make_shared<wire::Outputs>();
  for (int o = 0; o < 2000; ++o) {
    wire::Output out;
    out.kind = o % 4 == 0 ? "pull_request" : "file";
    out.pr_state = o % 4 == 0 ? "open" : "";
    out.class_ = "review";
    // Pull requests are every fourth output and therefore all in review, together with as many
    // files.
    out.in_review = o % 2 == 0;
    // Multiples of 10 are also multiples of 5, so all 200 checked outputs are among the team's
    // 400.
    if (o % 10 == 0) out.decision_check = wire::DecisionCheck{.state = "checked"};
    if (o % 5 == 0) {
      out.whose = "team";
      out.teammate = "mate-" + std::to_string(o % 13);
    }
    out.repositories = {{.id = RepoID(o % 200), .relation = "produced_for"}};
    outs->outputs.push_back(std::move(out));
  }
  in.Outputs = outs;
  auto plans = std::make_shared<wire::Plans>();
  // The list is optional and has to be made before rows can be pushed through it.
  plans->plans.emplace();
  for (int p = 0; p < 300; ++p) {
    wire::PlanRow row;
    row.repository = RepoID(p % 200);
    // Every plan waits on two steps; the second is a handoff for odd plans and a gate for even
    // ones. The asking sessions, 0 to 299, all exist in bySession.
    row.waiting_on = {{.step = "1", .kind = "task"}, {.step = "2", .kind = p % 2 ? "handoff" : "gate",
                                                      .asked_by_session = "s-" + std::to_string(p)}};
    plans->plans->push_back(std::move(row));
  }
  in.Plans = plans;
  // The inputs are shared by all passes, so their setup is not timed.
  for (auto _ : st) {
    places::AttentionCounts c = places::attention(in);
    benchmark::DoNotOptimize(c.places.size());
  }
}
BENCHMARK(BM_Attention)->Unit(benchmark::kMillisecond);

}  // namespace
