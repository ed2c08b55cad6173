// Cost of the team page on every team pass (every 5 s): its JSON and its
// change key at 3 teams of 50 people, each person with 20 open root tasks
// and 10 agents (about 2 MB), and, for scale, a plain copy of the page, which
// the key does without. Byte counts are reported as counters.

#include <benchmark/benchmark.h>

#include <string>

#include "wire/lines.h"
#include "wire/testing/team_page.h"
#include "wire/topics_team.h"

namespace kesh::wire {
namespace {

// Grows the small test page into a large one by cloning its first team and that team's second
// person, then giving the clones distinct names, ids and ages. It needs the small page to have
// those entries, a "bob" key in filtered, and at least one element in every list it clones from.
TeamTopic HeavyTeamPage() {
  const TeamTopic small = testing::SmallTeamPage();
  const Team& model = small.teams[0];
  const TeamPerson& bob = model.people[1];
  // The page is a second copy, so clearing its teams leaves model and bob, which refer into small,
  // valid for the whole function.
  TeamTopic page = small;
  page.teams.clear();
  for (int t = 0; t < 3; ++t) {
    Team team = model;
    team.id = "tm_" + std::to_string(t);
    team.people.clear();
    team.strip.clear();
    team.filtered.clear();
    for (int p = 0; p < 50; ++p) {
      const std::string login = "person" + std::to_string(p);
      TeamPerson person = bob;
      person.login = login;
      person.name = "Person " + std::to_string(p);
      person.root_tasks.clear();
      person.agents.clear();
      for (int k = 0; k < 20; ++k) {
        TeamRootTask task = bob.root_tasks[0];
        // Ids do not collide within a team because k stays below 100: person 3, task 5 is "T-305".
        // The three teams repeat the same ids.
        task.id = "T-" + std::to_string(p * 100 + k);
        task.title = "Make the importer tolerate trailing commas in manifest " + std::to_string(k);
        task.summary = "The importer fails on manifests written by the old exporter; this fixes it.";
        task.age_s = 600 + k;
        task.paths = {"importer/manifest.go", "importer/manifest_test.go"};
        person.root_tasks.push_back(std::move(task));
      }
      for (int a = 0; a < 10; ++a) {
        TeamAgent agent = bob.agents[0];
        agent.name = "agent-" + std::to_string(a);
        agent.goal = "Keep the importer tolerant of what old exporters wrote";
        agent.last_active_s = 10 + a;
        agent.state_since_s = 300 + a;
        person.agents.push_back(std::move(agent));
      }
      // person is moved from here; the strip cell and the filtered entry below use the separate
      // login string instead.
      team.people.push_back(std::move(person));
      TeamStripCell cell = model.strip[1];
      cell.login = login;
      team.strip.push_back(std::move(cell));
      team.filtered[login] = model.filtered.at("bob");
    }
    // These lists were not cleared, so each ends up with the model's own entries plus 20 more. The
    // elements come from model and not from team, whose vectors may reallocate while they grow.
    for (int i = 0; i < 20; ++i) {
      team.waiting_on_you.push_back(model.waiting_on_you[0]);
      team.landed.push_back(model.landed[0]);
      team.in_motion.push_back(model.in_motion[0]);
      team.idle.push_back(model.idle[0]);
    }
    page.teams.push_back(std::move(team));
  }
  return page;
}

// Builds the page once, outside the timed loop, so only fn is measured. The counter takes what the
// last iteration returned; the page is const, so each run sees the same input.
template <class Fn>
void Measure(benchmark::State& state, Fn fn) {
  const TeamTopic page = HeavyTeamPage();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = fn(page);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_TeamJSON(benchmark::State& state) {
  Measure(state, [](const TeamTopic& p) {
    Result<std::string> got = EncodeLikeLast(p);
    benchmark::DoNotOptimize(got);
    return got->size();
  });
}
BENCHMARK(BM_TeamJSON)->Unit(benchmark::kMillisecond);

void BM_TeamSteadyKey(benchmark::State& state) {
  Measure(state, [](const TeamTopic& p) {
    Result<std::string> got = p.SteadyKey();
    benchmark::DoNotOptimize(got);
    return got->size();
  });
}
BENCHMARK(BM_TeamSteadyKey)->Unit(benchmark::kMillisecond);

// The copy is made and destroyed inside the timed call, so the figure covers both allocation and
// release.
void BM_TeamCopy(benchmark::State& state) {
  Measure(state, [](const TeamTopic& p) {
    TeamTopic copy = p;
    benchmark::DoNotOptimize(copy);
    return copy.teams.size();
  });
}
BENCHMARK(BM_TeamCopy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::wire
