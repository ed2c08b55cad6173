// The whole completion of the flowcharts topic (pages with their
// repositories and review items, sub-agent runs, activity, waiting and
// asked items, tiers) for 100 agent rows over 2,000 sessions, 500 outputs
// and 1,000 open board questions, beside the work topic's build from a raw
// board of the same 100 agents, 1,000 tasks and 1,000 questions.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "registry/model.h"
#include "topics/work/agent_pages.h"
#include "topics/work/work_topic.h"
#include "work/board/snapshot.h"

namespace agent_pages_bench {

using namespace kesh;
namespace q = kesh::topics::work;

// With these sizes each agent has 20 sessions, 5 outputs and 10 questions, because the loops in
// Make assign by remainder or by kQuestions / kRows. Keep kQuestions a multiple of kRows, or the
// integer division drops the rest.
constexpr int kRows = 100;
constexpr int kSessions = 2000;
constexpr int kOutputs = 500;
constexpr int kQuestions = 1000;

// A fixed instant rather than the clock, so that each run builds the same ages and states.
const Time kNow = FromUnix(1'780'000'000);

std::string Repo(int i) { return "remote:github.com/acme/repo" + std::to_string(i); }
std::string AgentID(int r) { return "agt_a" + std::to_string(r); }

// Owns what both benchmarks read. The completion gets plain pointers to its members, so the object
// has to outlive the timed loop.
struct Inputs {
  std::vector<wire::FlowchartRow> rows;
  registry::State reg;
  wire::Sessions sessions;
  wire::Outputs outputs;
  engine::UnreadCounts unread;
  std::shared_ptr<const wire::Work> work;
  std::shared_ptr<const wire::Runs> runs;
  kesh::work::WorkTopic raw;
};

// Builds the same tasks and questions twice, as wire::Work for the completion and as a raw board
// for the work topic, so that both timings cover one load. The values come from loop indexes and
// kNow alone.
std::unique_ptr<Inputs> Make() {
  auto in = std::make_unique<Inputs>();
  wire::Work work;
  for (int r = 0; r < kRows; ++r) {
    wire::FlowchartRow row;
    row.id = AgentID(r);
    row.agent = "a" + std::to_string(r);
    // r % 20 shares 20 repositories among 100 rows, five rows to each: rows 3, 23, 43, 63 and 83
    // have Repo(3).
    row.definition_repository = wire::RepositoryName{.id = Repo(r % 20), .name = "repo"};
    row.split_from = r % 10 == 0 ? "older" : "";
    in->rows.push_back(std::move(row));
    auto a = std::make_shared<registry::Agent>();
    a->ID = AgentID(r);
    a->Name = "a" + std::to_string(r);
    // Ages of 0 to 47 hours fall on both sides of kActivityWindow, while the registry sessions
    // below have events at most 199 minutes old.
    a->LastSeenAt = kNow - (r % 48) * kHour;
    in->reg.Agents[a->ID] = a;

    wire::WorkAgent wa;
    wa.agent_id = AgentID(r);
    wa.repository = Repo(r % 20);
    kesh::work::AgentWork raw;
    raw.Agent = "a" + std::to_string(r);
    raw.Repository = Repo(r % 20);
    for (int t = 0; t < kQuestions / kRows; ++t) {
      const int n = r * (kQuestions / kRows) + t;
      const std::string task = "T-" + std::to_string(n);
      // Stepping by kRows stays with the same agent, since session s belongs to agent s % kRows.
      // Row 7 with t = 5 gives 7 + 100 * 1, so ses_107.
      const std::string session = "ses_" + std::to_string((r + kRows * (t % 4)) % kSessions);
      // Active for t = 0, 3, 6 and 9, so for 4 of an agent's 10 tasks; the raw task below is
      // leased to the question's session in just those cases.
      wa.tasks.push_back(wire::WorkTask{.id = task, .state = t % 3 == 0 ? "active" : "ready"});
      wire::Question qn;
      qn.id = "q-" + std::to_string(n);
      qn.task = task;
      qn.question = "Which way for " + task + "?";
      qn.session = session;
      qn.agent_id = AgentID(r);
      qn.asked_at = kNow - n * kSecond;
      qn.repositories = {wire::RowRepository{.id = Repo(r % 20)}};
      wa.questions.push_back(std::move(qn));
      raw.Tasks.push_back(kesh::work::TaskRow{.ID = task, .Title = "task " + task, .Repository = Repo(r % 20),
                                              .State = t % 3 == 0 ? "active" : "ready",
                                              .LeasedTo = t % 3 == 0 ? session : "",
                                              .CreatedAt = kNow - n * kSecond});
      raw.Questions.push_back(kesh::work::OpenQuestion{.ID = n + 1, .Task = task, .Question = "Which way for " + task + "?",
                                                       .AskedAt = kNow - n * kSecond, .Session = session});
    }
    work.agents.push_back(std::move(wa));
    in->raw.Agents.push_back(std::move(raw));
  }
  in->raw.At = kNow;
  static const char* kStates[] = {"working", "idle", "waiting", "stalled", "working"};
  for (int s = 0; s < kSessions; ++s) {
    wire::Session ses;
    ses.id = "ses_" + std::to_string(s);
    ses.agent = AgentID(s % kRows);
    ses.key.runtime = "claude_code";
    ses.key.native_session_id = "n" + std::to_string(s);
    // As 100 is a multiple of 5, an agent's 20 sessions share one state: ses_7, ses_107 and the
    // rest of agent 7 are "waiting".
    ses.status.state = kStates[s % 5];
    ses.status.since = kNow - kMinute;
    ses.status.evidence.pid_alive = true;
    ses.started_at = kNow - (s % 90) * kMinute;
    ses.tokens = {.input = s, .output = 2 * s};
    // An ended session keeps the state set above. Each agent has 6 or 7 ended sessions out of its
    // 20.
    if (s % 3 == 0) ses.ended_at = kNow - kMinute;
    // Copied, not moved, because the registry record below still reads ses.
    in->sessions.sessions.push_back(ses);
    auto rs = std::make_shared<registry::Session>();
    rs->AgentID = *ses.agent;
    rs->StartedAt = ses.started_at;
    rs->LastEventAt = kNow - (s % 200) * kMinute;
    in->reg.Sessions[ses.id.str()] = rs;
    // Picks 50 sessions, which fall on agents 0, 20, 40, 60 and 80 with 10 each; both counts grow
    // together so that the agent total stays the sum of its sessions.
    if (s % 40 == 0) {
      in->unread.by_session[ses.id.str()] = 1;
      in->unread.by_agent[ses.agent->str()] += 1;
    }
  }
  for (int o = 0; o < kOutputs; ++o) {
    wire::Output out;
    out.id = "out_" + std::to_string(o);
    out.agent = AgentID(o % kRows);
    out.kind = "document";
    out.class_ = o % 2 == 0 ? "review" : "working";
    // o % 4 equals the agent number's remainder by 4, so agent 4 has five pending reviews, agent 6
    // five reviews with none pending, and agent 5 no reviews.
    out.pending = o % 4 == 0;
    out.in_review = o % 2 == 0;
    out.ref = "docs/" + out.id + ".md";
    out.created_at = kNow - o * kSecond;
    out.repositories = {wire::RowRepository{.id = Repo(o % 20)}};
    in->outputs.outputs.push_back(std::move(out));
  }
  auto runs = std::make_shared<wire::Runs>();
  for (int r = 0; r < 200; ++r) {
    wire::Run run;
    run.id = "run_" + std::to_string(r);
    run.runtime = "codex";
    run.lineage.Edit().parent = "ses_" + std::to_string(r);
    run.agent = "a" + std::to_string(r % kRows);
    run.agent_id = AgentID(r % kRows);
    // Runs r and r + 100 share agent and parity, so even agents get two live runs and odd agents
    // two that are not live.
    run.live = r % 2 == 0;
    run.started_at = kNow - r * kMinute;
    runs->runs.push_back(std::move(run));
  }
  in->runs = std::move(runs);
  in->work = std::make_shared<const wire::Work>(std::move(work));
  return in;
}

void BM_FlowchartsCompletion(benchmark::State& state) {
  std::unique_ptr<Inputs> in = Make();
  for (auto _ : state) {
    // Made anew on each pass, because the completion writes to these inputs and a reused object
    // would carry state into the next pass.
    q::InstanceInputs inst;
    inst.Now = kNow;
    inst.OfflineAfter = 10 * kMinute;
    const engine::UnreadCounts* unread = &in->unread;
    inst.Unread = [unread](const std::string& id) -> int64_t {
      auto it = unread->by_session.find(id);
      return it == unread->by_session.end() ? 0 : it->second;
    };
    inst.runs = in->runs;
    // review stays null, so the reviews placed are those of outputs.
    q::flowchartsInputs fi{.rows = &in->rows, .reg = &in->reg, .sessions = &in->sessions,
                           .outputs = &in->outputs, .unread = &in->unread, .work = in->work, .now = kNow};
    q::flowchartsBuilt b = q::completeFlowcharts(fi, inst);
    // Uses the result, so that the optimiser can't drop the work being timed.
    benchmark::DoNotOptimize(b.rows.data());
  }
}
BENCHMARK(BM_FlowchartsCompletion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: the work topic of the same board, built in the same run.
void BM_WorkTopicReference(benchmark::State& state) {
  std::unique_ptr<Inputs> in = Make();
  for (auto _ : state) {
    wire::Work w = q::workTopicWith(in->raw, kNow, nullptr, nullptr);
    benchmark::DoNotOptimize(w.agents.data());
  }
}
BENCHMARK(BM_WorkTopicReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace agent_pages_bench
