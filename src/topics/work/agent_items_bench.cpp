// One build of the agent rows' inbox items: the review map, every row's
// reviews, the waiting and asked items and the tiers, over 200 rows of two
// repositories and five sessions each, 2,000 open questions (200 of them
// also live), 100 sessions waiting on the owner, 50 fold suggestions and
// 1,000 outputs in review.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "topics/work/agent_items.h"

namespace agent_items_bench {

using namespace kesh;

// The benchmarks rewrite rows in place and only read the rest.
struct Inputs {
  std::vector<wire::FlowchartRow> rows;
  std::shared_ptr<const wire::Work> work;
  wire::Sessions sessions;
  std::vector<wire::Output> outputs;
  planview::gateAsks asks;
};

std::string Repo(int i) { return "remote:github.com/acme/repo" + std::to_string(i); }

// Builds the same data on each call, with ids derived from loop counters so that rows, sessions,
// tasks and outputs refer to one another.
Inputs Make() {
  Inputs in;
  wire::Work work;
  const Time t0 = FromUnix(1'780'000'000);
  for (int r = 0; r < 200; ++r) {
    const std::string agent = "agt_a" + std::to_string(r);
    wire::FlowchartRow row;
    row.id = agent;
    row.agent = "a" + std::to_string(r);
    // The 200 rows share 40 repositories, five rows to each definition. Row 39 gets entries for
    // repositories 39 and 0.
    row.definition_repository = wire::RepositoryName{.id = Repo(r % 40), .name = "repo"};
    for (int e = 0; e < 2; ++e) {
      wire::AgentRepository entry;
      entry.repository = wire::RepositoryRef{.id = Repo((r + e) % 40)};
      // Both entries list the same five sessions, so the definition repository has to decide, and
      // it picks entry 0. Row 3 holds ses_15 to ses_19, and no two rows share a session.
      for (int s = 0; s < 5; ++s) entry.sessions.push_back("ses_" + std::to_string(r * 5 + s));
      row.repositories.push_back(std::move(entry));
    }
    in.rows.push_back(std::move(row));

    wire::WorkAgent a;
    a.agent_id = agent;
    a.repository = Repo(r % 40);
    for (int t = 0; t < 10; ++t) {
      const std::string task = "T-" + std::to_string(r * 10 + t);
      a.tasks.push_back(wire::WorkTask{.id = task});
      wire::Question q;
      q.id = "q-" + std::to_string(r * 10 + t);
      q.task = task;
      q.question = "Which way for " + task + "?";
      // Ten questions over five sessions give each session two; questions 0 and 5 of a row share
      // one.
      q.session = "ses_" + std::to_string(r * 5 + t % 5);
      q.agent_id = agent;
      q.asked_at = t0 + (r * 10 + t) * kSecond;
      q.repositories = {wire::RowRepository{.id = Repo(r % 40)}};
      // Copied before the move below, so this question is in both lists under one id. The 2,200
      // open entries thus lead to 2,000 placed questions.
      if (t == 0) work.live_questions.push_back(q);
      a.questions.push_back(std::move(q));
    }
    work.agents.push_back(std::move(a));
    if (r % 4 == 0) {
      // The survivor is the row's own first task, so the suggestion goes back to this row's agent.
      work.fold_suggestions.push_back(
          wire::FoldSuggestion{.id = r, .repository = Repo(r % 40), .survivor = "T-" + std::to_string(r * 10)});
    }
  }
  for (int s = 0; s < 1000; ++s) {
    wire::Session ses;
    ses.id = "ses_" + std::to_string(s);
    // Each of these sessions also has open questions on its row, so a waiting one costs a lookup
    // but adds no blocked item.
    ses.status.state = s % 10 == 0 ? "waiting" : "working";
    ses.status.since = t0;
    ses.status.evidence.rare.Edit().question = "May I go on?";
    in.sessions.sessions.push_back(std::move(ses));
  }
  in.asks.bySession["ses_0"].push_back({"May I go on?", false});
  for (int o = 0; o < 1000; ++o) {
    wire::Output out;
    out.id = "out_" + std::to_string(o);
    out.agent = "agt_a" + std::to_string(o % 200);
    out.kind = "document";
    out.ref = "docs/" + out.id + ".md";
    out.created_at = t0 + o * kSecond;
    out.in_review = true;
    // The first id is the definition repository of the agent's row. For row 38 both ids match an
    // entry and the definition picks entry 0; for row 39 the two ids are the same and distinctIds
    // keeps one.
    out.repositories = {wire::RowRepository{.id = Repo((o % 200) % 40)}, wire::RowRepository{.id = Repo(39)}};
    in.outputs.push_back(std::move(out));
  }
  in.work = std::make_shared<const wire::Work>(std::move(work));
  return in;
}

void BM_AgentItems(benchmark::State& state) {
  // Rows carry over between iterations: the first starts with empty lists, while later ones also
  // pay for removing the previous items, as a rebuild does.
  Inputs in = Make();
  for (auto _ : state) {
    // The session map can be empty because every output names its agent.
    const topics::work::reviewItems reviews = topics::work::reviewItemsByAgent(in.outputs, {});
    size_t placed = 0;
    for (wire::FlowchartRow& row : in.rows) placed += topics::work::attributeAgentReviews(row, row.id, &reviews).size();
    placed += topics::work::attributeAgentWaitingAsked(in.rows, in.work, &in.sessions, &in.asks).size();
    topics::work::attachAgentTiers(in.rows);
    benchmark::DoNotOptimize(placed);
  }
}
BENCHMARK(BM_AgentItems)->Unit(benchmark::kMillisecond);

// The parts alone, to see where the time goes.
void BM_AgentReviews(benchmark::State& state) {
  Inputs in = Make();
  for (auto _ : state) {
    // The map is rebuilt in every iteration, so its cost is part of the result.
    const topics::work::reviewItems reviews = topics::work::reviewItemsByAgent(in.outputs, {});
    size_t placed = 0;
    for (wire::FlowchartRow& row : in.rows) placed += topics::work::attributeAgentReviews(row, row.id, &reviews).size();
    benchmark::DoNotOptimize(placed);
  }
}
BENCHMARK(BM_AgentReviews)->Unit(benchmark::kMillisecond);

void BM_AgentWaitingAsked(benchmark::State& state) {
  Inputs in = Make();
  for (auto _ : state) {
    benchmark::DoNotOptimize(topics::work::attributeAgentWaitingAsked(in.rows, in.work, &in.sessions, &in.asks).size());
  }
}
BENCHMARK(BM_AgentWaitingAsked)->Unit(benchmark::kMillisecond);

void BM_AgentTiers(benchmark::State& state) {
  Inputs in = Make();
  // Placed once, outside the timing. The first iteration sorts the lists, so later ones measure
  // lists already in order; with no reviews placed, the tiers are "waiting" or empty.
  topics::work::attributeAgentWaitingAsked(in.rows, in.work, &in.sessions, &in.asks);
  for (auto _ : state) topics::work::attachAgentTiers(in.rows);
}
BENCHMARK(BM_AgentTiers)->Unit(benchmark::kMillisecond);

}  // namespace agent_items_bench
