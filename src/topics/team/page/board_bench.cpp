// One pulled board at every cap (25 people, 3 machines each, every summary
// full: 20 root tasks with 24 paths, 30 untaken rows, 20 completed rows, 8
// plans of 120 waits) taken in as the puller takes it: admitted, merged and
// its gone plans worked out against the previous board. Beside it, the
// reference: decoding the same board's JSON, which every arrival pays first.
// And the teammates' plans section built from that admitted board, as every
// build of the team topic does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "team/board.h"
#include "team/pulled/admit.h"
#include "team/pulled/gone.h"
#include "team/pulled/merge.h"
#include "topics/team/page/plans.h"

namespace {

using namespace kesh;
using namespace kesh::team;

const Time kBenchAt = FromCivil(2026, 3, 5, 12, 0, 0);

// The root tasks' titles and agents vary by person and machine: person 3 on machine 1 gets who
// "p3m1". The login stays "p3" on all three machines.
Summary fullSummary(int person, int machine) {
  const std::string who = "p" + std::to_string(person) + "m" + std::to_string(machine);
  Summary s;
  s.team = "Core";
  s.person = {.login = "p" + std::to_string(person), .name = "Person", .machine = who};
  s.capacity = "available";
  for (int i = 0; i < 20; ++i) {
    SummaryTask t{.id = "T-" + std::to_string(i), .title = "Tidy the parser's error paths " + who,
                  .summary = "Moved the checks ahead of the lexer.", .agent = "ag" + who,
                  .state = "active", .repo = "github.com/acme/app"};
    for (int k = 0; k < 24; ++k) t.paths.push_back("src/parse/part" + std::to_string(k) + ".cc");
    // Every fourth task is held: i of 0, 4, 8, 12 and 16, claimed 0 to 16 minutes before kBenchAt.
    // The key leaves the machine out, so person 2's task 4 is k204 on each of their machines; i
    // stays below 100, so two people never share a key.
    if (i % 4 == 0) {
      t.issue_key = "k" + std::to_string(person * 100 + i);
      t.held = true;
      t.claimed_at = kBenchAt - std::chrono::minutes(i);
    }
    s.root_tasks.push_back(t);
  }
  // T-9 here and T-5 below are prefixes, giving T-90 to T-929 and T-50 to T-519, so neither list
  // meets a root task's T-0 to T-19. These keys and ids repeat in every summary.
  for (int i = 0; i < 30; ++i) {
    s.untaken_mirrored.push_back({.key = "u" + std::to_string(i), .id = "T-9" + std::to_string(i),
                                  .title = "Mirrored issue", .state = "ready",
                                  .repo = "github.com/acme/app", .author = "p1"});
  }
  for (int i = 0; i < 20; ++i) {
    s.completed.push_back({.id = "T-5" + std::to_string(i), .title = "Landed work",
                           .summary = "Merged after review.", .agent = "ag",
                           .urls = {"https://github.com/acme/app/pull/" + std::to_string(i)},
                           .repo = "github.com/acme/app"});
  }
  for (int i = 0; i < 8; ++i) {
    SummaryPlan p{.id = "P-" + std::to_string(i), .title = "Ship the parser",
                  .repo = "github.com/acme/app", .state = "in_motion", .changed_at = kBenchAt,
                  .counts = {.done = 3, .total = 120}, .hash = "0123456789abcdef"};
    // Agrees with counts.total above. Eight plans make 960 waits a summary, 72,000 over the
    // board's 75 machines.
    for (int k = 0; k < 120; ++k)
      p.waits.push_back({.step = "step-" + std::to_string(k), .kind = "gate"});
    s.plans.push_back(p);
  }
  return s;
}

// The board's JSON as the service returns it.
std::string fullBoardJSON(int drop_plan) {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = kBenchAt;
  for (int p = 0; p < 25; ++p) {
    BoardPerson person{.login = "p" + std::to_string(p), .received_at = kBenchAt};
    for (int m = 0; m < 3; ++m) {
      Summary s = fullSummary(p, m);
      // drop_plan is an index from 0 to 7, or negative to keep all plans. Erasing before the
      // encode takes the plan out of both the raw JSON and the decoded copy.
      if (drop_plan >= 0) s.plans.erase(s.plans.begin() + drop_plan);
      const std::string raw = json::Encode(s).value();
      BoardMachine machine{.id = "m" + std::to_string(p) + "-" + std::to_string(m),
                           .name = "studio", .presence = "online", .received_at = kBenchAt};
      machine.summary = json::Raw{raw};
      person.machines.push_back(machine);
      if (m == 0) person.summary.decoded = s;
    }
    b.people.push_back(person);
  }
  return json::Encode(b).value();
}

void BM_BoardArrival(benchmark::State& state) {
  // The previous board has P-0 to P-7 and the arriving one lacks P-3 on every machine, so
  // goneSince has a difference to work out. Both are built before the loop, which keeps encoding
  // and decoding out of the timing.
  const Board prev = admitBoard(json::Decode<Board>(fullBoardJSON(-1)).value());
  const Board raw = json::Decode<Board>(fullBoardJSON(3)).value();
  for (auto _ : state) {
    Board admitted = admitBoard(raw);
    Board merged = mergeBoard(admitted);
    std::vector<gonePlan> gone = goneSince(&prev, {}, admitted, kBenchAt);
    benchmark::DoNotOptimize(merged);
    benchmark::DoNotOptimize(gone);
  }
}
BENCHMARK(BM_BoardArrival)->Unit(benchmark::kMillisecond);

void BM_TeammatePlans(benchmark::State& state) {
  const Board admitted = admitBoard(json::Decode<Board>(fullBoardJSON(-1)).value());
  TopicInputs in;
  in.now = kBenchAt;
  // The same repository every plan above names, here and in the membership below.
  in.here = HereRemotes{{"github.com/acme/app", true}};
  State st;
  st.login = "p0";
  const Membership m{.id = "t1", .repos = {"github.com/acme/app"}};
  for (auto _ : state) {
    // Made anew each pass, so nothing added in one pass can pile up in the next.
    std::vector<wire::TeamPerson> people;
    teammatePlansOut out = teammatePlans(in, st, m, &admitted, {}, {}, people, false);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TeammatePlans)->Unit(benchmark::kMillisecond);

void BM_BoardDecodeReference(benchmark::State& state) {
  // The same text BM_BoardArrival decodes, built once outside the loop so that just the decode is
  // timed.
  const std::string text = fullBoardJSON(3);
  for (auto _ : state) {
    Result<Board> b = json::Decode<Board>(text);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BoardDecodeReference)->Unit(benchmark::kMillisecond);

}  // namespace

