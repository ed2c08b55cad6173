// The workspace views of a built team page, one workspace whose scope is
// the team's one repository, over 200 busy teammates (20 root tasks, 10
// agents, 3 questions and 5 completed rows each) and over 20,000 quiet ones
// (one idle agent each). Beside the time, the heap the views take at their
// peak and what they hold after, both above the heap before the call:
//   heap_peak_MB  the most live heap during the call
//   held_MB       live heap after it (the views themselves)

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/time.h"
#include "topics/team/page/rows.h"
#include "topics/team/page/workspace_views.h"

namespace {

// Bytes now allocated and the highest total seen since the last reset. Both are
// constant-initialized, so allocations made while other globals are constructed already find them
// ready.
std::atomic<long long> live{0};
std::atomic<long long> high{0};

void* counted(std::size_t n) {
  // A zero-byte request still has to yield a pointer, while malloc(0) may return null and would
  // then be taken for exhausted memory.
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the addition, so the block's size is added again to get the
  // new one. The usable size can exceed n, but uncounted subtracts the same measure, which keeps
  // the total balanced.
  const long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long h = high.load(std::memory_order_relaxed);
  // A failed exchange reloads h, so the loop ends once this total is stored or another thread has
  // recorded one at least as high.
  while (now > h && !high.compare_exchange_weak(h, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before the block is freed.
  live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// These replace the program's global operators and so must stand outside the unnamed namespace.
// The sized forms can ignore their size, since the allocator reports it.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace kesh;
using namespace kesh::team;

const Time kViewsNow = FromCivil(2026, 5, 1, 12, 0, 0);
const std::string kRepo = "github.com/acme/app";

// Quiet people get one idle agent and nothing else to lay out. No row carries a mac, so
// scopedTasks never has to build its map of machine pairs here.
wire::TeamPerson benchPerson(int i, bool busy) {
  wire::TeamPerson p;
  p.login = "person" + std::to_string(i);
  p.name = "Person Number " + std::to_string(i);
  p.presence = "online";
  p.overview = wire::TeamOverview{"Working through the parser and its tests this week.", "written", 2, 60};
  if (!busy) {
    p.agents = {{.name = "agent", .repo = kRepo, .state = "idle", .last_active_s = 600,
                 .mac = "", .machine = "m" + std::to_string(i)}};
    return p;
  }
  const std::string machine = "m" + std::to_string(i);
  for (int t = 0; t < 20; ++t) {
    // Every third task is active: t = 0, 3, ..., 18 gives 7 active and 13 ready, which the work
    // cell written out below has to match.
    p.root_tasks.push_back({.id = "T-" + std::to_string(t), .title = "A root task with a title",
                            .summary = "What the task is about, in a sentence or so.", .agent = "agent",
                            .state = t % 3 == 0 ? "active" : "ready", .age_s = 600 + t, .repo = kRepo,
                            .paths = {"src/parser/lexer.cpp", "src/parser/lexer.h"}, .machine = machine});
  }
  for (int a = 0; a < 10; ++a) {
    p.agents.push_back({.name = "agent" + std::to_string(a), .repo = kRepo, .goal = "lex the raw strings",
                        .state = a % 2 == 0 ? "working" : "idle", .last_active_s = 60 * a,
                        .task = "T-" + std::to_string(a), .machine = machine});
  }
  for (int q = 0; q < 3; ++q) {
    // Only the first of the three questions is addressed to ann, the login the views are built
    // for.
    p.questions.push_back({.task = "T-" + std::to_string(q), .agent = "agent" + std::to_string(q),
                           .text = "Should the old escapes stay?", .repo = kRepo, .age_s = 90,
                           .addressee = q == 0 ? "ann" : "", .machine = machine});
  }
  for (int c = 0; c < 5; ++c) {
    p.completed.push_back({.id = "T-5" + std::to_string(c), .title = "Landed work",
                           .summary = "Merged after review.", .agent = "agent", .repo = kRepo, .age_s = 3600,
                           .urls = {"https://github.com/acme/app/pull/" + std::to_string(c)}, .machine = machine});
  }
  p.work = "7 active · 13 ready";
  return p;
}

void BM_WorkspaceViews(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  // The argument picks the kind of people as well as their number: any count above 200 gets quiet
  // ones.
  const bool busy = people <= 200;
  TopicInputs in{.now = kViewsNow};
  in.workspaces = {WorkspaceScope{.key = "w-app", .repositories = {"remote:" + kRepo}}};
  const Membership m{.id = "t1", .name = "Core", .role = "member", .repos = {kRepo}};
  wire::Team whole;
  whole.id = m.id;
  whole.name = m.name;
  // The viewer takes the place of person 0 and is quiet in both runs, so 200 people means 199 busy
  // ones with 3,980 root tasks between them.
  wire::TeamPerson ann = benchPerson(0, false);
  ann.login = "ann";
  ann.me = true;
  whole.people.push_back(ann);
  for (int i = 1; i < people; ++i) whole.people.push_back(benchPerson(i, busy));
  const Summary mine;
  const std::vector<Overlap> overlaps;
  const std::map<std::string, wire::TeamWaitingPlan> links;
  // Lays out the whole page once, outside the timed loop and before the heap baseline is read.
  teamPage(in, whole, mine, overlaps, "ann", links, false, Time{});
  long long peak = 0, held = 0;
  for (auto _ : state) {
    const long long before = live.load();
    // Restarting the high mark at the current total keeps an earlier iteration's peak out of this
    // one.
    high.store(before);
    std::map<std::string, wire::TeamWorkspaceView> views =
        WorkspaceViews(in, m, whole, mine, overlaps, "ann", links, false, Time{});
    peak = std::max(peak, high.load() - before);
    // Read while views is still alive, so it counts what the result holds. It keeps the last
    // iteration's figure, whereas peak keeps the largest of all iterations.
    held = live.load() - before;
    benchmark::DoNotOptimize(views);
  }
  state.counters["heap_peak_MB"] = static_cast<double>(peak) / (1024 * 1024);
  state.counters["held_MB"] = static_cast<double>(held) / (1024 * 1024);
}

BENCHMARK(BM_WorkspaceViews)->ArgName("people")->Arg(200)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
