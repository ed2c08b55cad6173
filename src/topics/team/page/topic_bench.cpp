// The team topic built from its inputs at 2 teams of 25 people, each person
// on 3 machines with 20 root tasks and 10 agents, 40 of them overlapping this
// person's work; beside it, for reference, the JSON encoding of the same
// built page, and the key of the same inputs, which the team pass takes
// every pass instead of building the page.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "topics/team/page/inputs_key.h"
#include "topics/team/page/topic.h"
#include "team/puller.h"
#include "team/sender.h"

namespace {

using namespace kesh;
using namespace kesh::team;

const Time kBenchNow = FromCivil(2026, 5, 1, 12, 0, 0);

// Owns what the TopicInputs from inputsOf point at, so it has to outlive them; each benchmark
// therefore declares it first.
struct benchInputs {
  State st;
  Puller boards;
  Sender sent;
};

Board benchBoard(const std::string& id, int overlapping) {
  Board b;
  b.team_id = id;
  b.team = id;
  b.at = kBenchNow;
  b.repos = {{.remote = "github.com/acme/app", .visibility = "private"}};
  for (int p = 0; p < 25; ++p) {
    BoardPerson person;
    // Person 0 carries the login that fill signs in with, which makes that row the user's own.
    person.login = p == 0 ? "ann" : "person" + std::to_string(p);
    person.name = "Person " + std::to_string(p);
    person.presence = "online";
    // Gives each person a different age, from 0 s for the first to 24 s for the last.
    person.received_at = kBenchNow - std::chrono::seconds(p);
    Summary s;
    for (int k = 0; k < 20; ++k) {
      s.root_tasks.push_back(SummaryTask{.id = "T-" + std::to_string(k), .title = "Tolerate trailing commas",
                                         .summary = "The importer fails on old manifests.", .state = "active",
                                         .repo = "github.com/acme/app", .paths = {"importer/manifest.go"},
                                         .since = kBenchNow - std::chrono::minutes(k)});
    }
    for (int a = 0; a < 10; ++a) {
      // Persons 1 to overlapping get one agent with the name and repository of the agent in fill's
      // own summary. With 20 on each of two boards this makes the 40 overlaps; p > 0 keeps the
      // user from matching themselves. The other agents differ in both name and repository.
      const bool same = p > 0 && p <= overlapping && a == 0;
      s.agents.push_back(SummaryAgent{.name = same ? "build" : "agent-" + std::to_string(a),
                                      .repo = same ? "github.com/acme/app" : "github.com/acme/other",
                                      .goal = "Keep the importer tolerant", .state = "working"});
    }
    person.summary.decoded = s;
    for (int m = 0; m < 3; ++m) {
      // The id is unique across the board, as in "person3-m1", while the name "box1" repeats for
      // every person, so labels cannot rest on the name alone.
      person.machines.push_back(BoardMachine{.id = person.login + "-m" + std::to_string(m),
                                             .name = "box" + std::to_string(m), .presence = "online",
                                             .received_at = person.received_at});
    }
    b.people.push_back(std::move(person));
  }
  return b;
}

void fill(benchInputs& b) {
  b.st.login = "ann";
  b.st.key = Secret("k");
  b.st.mode = "team";
  b.st.teams = std::vector<Membership>{
      {.id = "t1", .name = "Core", .role = "owner", .repos = {"github.com/acme/app", "github.com/acme/other"}},
      {.id = "t2", .name = "Web", .role = "member", .repos = {"github.com/acme/app", "github.com/acme/other"}}};
  // The ids must equal those of the memberships above, since buildTeam looks up boards and sent
  // summaries by membership id.
  b.boards.Arrived("t1", kBenchNow, benchBoard("t1", 20));
  b.boards.Arrived("t2", kBenchNow, benchBoard("t2", 20));
  Summary mine;
  mine.agents = {SummaryAgent{.name = "build", .repo = "github.com/acme/app", .state = "working"}};
  b.sent.Sent("t1", mine, "k1", kBenchNow);
  b.sent.Sent("t2", mine, "k2", kBenchNow);
}

TopicInputs inputsOf(const benchInputs& b) {
  return TopicInputs{.now = kBenchNow, .state = &b.st, .sent = &b.sent, .boards = &b.boards, .reachable = true};
}

void BM_TeamTopicBuild(benchmark::State& state) {
  benchInputs b;
  fill(b);
  const TopicInputs in = inputsOf(b);
  size_t overlaps = 0;
  for (auto _ : state) {
    wire::TeamTopic t = Topic(in);
    // Relies on fill signing in to exactly two teams. The counter reports the last iteration's
    // number and shows whether the fixture still produces overlaps, without which the timing would
    // mean little.
    overlaps = t.teams[0].overlaps.size() + t.teams[1].overlaps.size();
    // Keeps the compiler from dropping a result nobody reads. The page is also destroyed inside
    // the loop, so the time includes freeing it.
    benchmark::DoNotOptimize(t);
  }
  state.counters["overlaps"] = static_cast<double>(overlaps);
}
BENCHMARK(BM_TeamTopicBuild)->Unit(benchmark::kMillisecond);

void BM_TeamTopicEncode(benchmark::State& state) {
  benchInputs b;
  fill(b);
  // Built once before the loop, so encoding alone is timed.
  const wire::TeamTopic t = Topic(inputsOf(b));
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> j = json::Encode(t);
    // A failed encoding shows up as 0 bytes in the counter and does not stop the run.
    bytes = j ? j->size() : 0;
    benchmark::DoNotOptimize(j);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TeamTopicEncode)->Unit(benchmark::kMillisecond);

void BM_TeamTopicInputsKey(benchmark::State& state) {
  benchInputs b;
  fill(b);
  const TopicInputs in = inputsOf(b);
  for (auto _ : state) {
    std::string key = TopicInputsKey(in);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_TeamTopicInputsKey)->Unit(benchmark::kMillisecond);

}  // namespace
