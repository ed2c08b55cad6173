// Rendering cost of the two boards rebuilt on every publication: the work
// board at 2,000 tasks across 40 agents with 50 fold suggestions, and the
// flowcharts topic at 100 rows with their pages; each its JSON and its change
// key. The byte counts are reported as counters.

#include <benchmark/benchmark.h>

#include <memory>

#include "wire/lines.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_work.h"

namespace kesh::wire {
namespace {

// Instants are offsets in seconds from one fixed base, so the boards hold the same times on every
// run: At(-3600) is an hour before At(0).
Time At(int s) { return FromUnix(1700000000 + s); }

// Question i is spread over 40 agent ids, so question 100 names agt_20. The number also goes into
// its id, task, session, time and age, which keeps the questions distinct while their long text
// stays the same.
Question SomeQuestion(int i) {
  Question q;
  q.agent_id = "agt_" + std::to_string(i % 40);
  q.id = "q-" + std::to_string(i);
  q.task = "T-" + std::to_string(i);
  q.question = "Should the retry budget be raised for the flaky integration suite, or should it be quarantined?";
  q.asked_at = At(i);
  q.session = "ses_" + std::to_string(i);
  q.kind = "one_of";
  q.options = {{"o1", "raise it", "more CI minutes", ""}, {"o2", "quarantine", "", ""}};
  q.age_s = 1200 + i;
  return q;
}

// Besides the tasks, the board carries 25 drafts and one question for each agent, 1,000 drafts and
// 40 questions in all. Everything is computed from the loop counters, with no randomness, so the
// JSON and change key benchmarks work on equal boards.
Work HeavyWork() {
  Work w;
  for (int a = 0; a < 40; ++a) {
    WorkAgent q;
    q.agent_id = "agt_" + std::to_string(a);
    q.agent = "agent-" + std::to_string(a);
    q.repository = "remote:github.com/acme/repo" + std::to_string(a % 5);
    q.active = 2;
    q.ready = 20;
    q.oldest_ready_at = At(-3600);
    q.oldest_ready_s = 3600;
    q.queue_summary = "20 ready, 2 in hand; the queue grows";
    q.capacity = "available";
    q.questions = {SomeQuestion(a)};
    // Steps of 100 for each agent leave room for its 25 drafts, so ids never collide: agent 1 has
    // D-100 to D-124.
    for (int d = 0; d < 25; ++d) q.drafts.push_back({"D-" + std::to_string(a * 100 + d), "A draft filed while working", {"scout", "ses_9"}, ""});
    for (int t = 0; t < 50; ++t) {
      WorkTask k;
      // Numbers the tasks 0 to 1999 without gaps or repeats; agent 3's task 7 is T-157.
      int n = a * 50 + t;
      k.id = "T-" + std::to_string(n);
      k.title = "Make the importer tolerate trailing commas in the manifest " + std::to_string(n);
      k.summary = "The importer fails on manifests written by the old exporter.";
      k.summary_tier = "model";
      k.repository = q.repository;
      k.state = t % 3 == 0 ? "claimed" : "ready";
      k.attempt = 1;
      k.attempts = {{1, "ses_" + std::to_string(n), At(-600), std::nullopt, "", "", ""}};
      k.created_by = "agent-3";
      k.age_s = 7200 + t;
      k.created_at = At(-7200);
      k.issue = WorkIssue{q.repository, n, "https://github.com/acme/repo/issues/" + std::to_string(n), "open", 2, At(-60), At(-5), false};
      k.filed_by = TaskFiledBy{"agent-3", "ann", "mac_1a2b3c", false, At(-7200)};
      // The same test that made the state "claimed", so exactly the claimed tasks have a standing:
      // t = 0, 3, ... 48, which is 17 for each agent and 680 on the board.
      if (t % 3 == 0) {
        Standing st;
        st.word = "working";
        st.line = "Working since 22:03; tests pass locally";
        st.since = At(-600);
        st.run = StandingRun{"run_" + std::to_string(n), "agent-3", 2, 5, std::nullopt};
        Said s;
        s.line = "halfway through the parser change";
        s.at = At(-30);
        s.session = "ses_" + std::to_string(n);
        s.progress = SaidProgress{"plan", 0.4, 2, 5, At(-30)};
        st.said = s;
        k.standing = st;
      }
      // Moved to avoid copying the task's many strings; k is declared inside the loop, so the next
      // round starts from a fresh one.
      q.tasks.push_back(std::move(k));
    }
    w.agents.push_back(std::move(q));
  }
  for (int i = 0; i < 50; ++i) {
    FoldSuggestion f{i + 1, "remote:github.com/acme/repo0", "T-" + std::to_string(i), {}, i % 2 == 0, {}};
    // Neighbouring suggestions overlap: the first covers T-0 to T-2, the second T-1 to T-3.
    for (int m = 0; m < 3; ++m) f.members.push_back({"T-" + std::to_string(i + m), "T-" + std::to_string(i + m) + " importer", "overlaps in the manifest reader"});
    w.fold_suggestions.push_back(std::move(f));
  }
  // Starting at 100 keeps these ids clear of q-0 to q-39, which the agents' own questions use.
  for (int i = 0; i < 5; ++i) w.live_questions.push_back(SomeQuestion(100 + i));
  for (int i = 0; i < 30; ++i) w.for_mirel.push_back({"mirel", "remote:github.com/acme/repo0", "D-" + std::to_string(i), ""});
  return w;
}

// Each row has one repository with two inbox items, and a page with three instances and one child
// run. As with the work board, the content depends on nothing but the row number.
Flowcharts HeavyCharts() {
  Flowcharts f;
  // The chart's JSON is put together once, with twelve nodes and two edges, and copied into every
  // row, so the rows differ in their ids but not in their charts.
  std::string chart = R"({"version":1,"nodes":[)";
  for (int n = 0; n < 12; ++n) {
    // No comma before the first node, or the array would not be valid JSON.
    if (n) chart += ",";
    chart += R"({"id":"n)" + std::to_string(n) + R"(","label":"Read the brief and plan the change","kind":"step"})";
  }
  chart += R"(],"edges":[{"from":"n0","to":"n1"},{"from":"n1","to":"n2"}]})";
  for (int r = 0; r < 100; ++r) {
    FlowchartRow row;
    row.agent = "agent-" + std::to_string(r);
    row.id = "agt_" + std::to_string(r);
    row.purpose = "Keeps the importer and its manifests in order";
    row.tier = "authored";
    row.chart = json::Raw{chart};
    row.icon_svg = std::string(400, 'p');
    AgentRepository repo;
    repo.repository = RepositoryRef{"remote:github.com/acme/repo", "repo", "acme", "/src/repo"};
    repo.sessions = {"ses_" + std::to_string(r)};
    repo.state = "working";
    repo.waiting = 1;
    repo.source = "registry";
    AgentInboxItem item;
    item.kind = "question";
    item.id = "q-" + std::to_string(r);
    item.question = std::make_shared<const Question>(SomeQuestion(r));
    item.since = At(-100);
    item.created_at = At(-100);
    // The two copies of the item share one Question, since copying the item copies the shared_ptr
    // and not what it points to.
    repo.items = {item, item};
    row.repositories = {repo};
    AgentPage p;
    p.state = "working";
    p.state_because = "a session is running";
    p.spend = {1200000, true};
    for (int i = 0; i < 3; ++i) {
      AgentInstance inst;
      // Steps of ten keep the instances' session ids distinct across rows: row 7 has ses_70 to
      // ses_72.
      inst.session = "ses_" + std::to_string(r * 10 + i);
      inst.runtime = "claude_code";
      inst.state = "working";
      inst.started_at = At(-3600);
      inst.model = "model-x";
      inst.observed_tokens = 120000;
      inst.burn_series = {100, 2000, 3000, 4000, 5000, 6000};
      inst.capacity = "available";
      inst.goal = "Tolerate trailing commas in manifests";
      inst.goal_at = At(-3000);
      p.instances.push_back(inst);
    }
    Run run;
    run.id = "run_" + std::to_string(r);
    run.agent = row.agent;
    run.state = "running";
    run.started_at = At(-1800);
    p.child_runs = {run};
    row.page = p;
    // Takes fixed instants, so this call passes in no wall-clock time.
    row.activity = ActivityOf(At(-60), At(-30), true, 24 * kHour, At(0));
    row.absent = FlowchartAbsence{"/src/repo", "/src/repo/.kesh/a.json", "/src/repo/AGENTS.md", "", "2023-11-14T22:13:20Z"};
    f.flowcharts.push_back(std::move(row));
  }
  return f;
}

// The topic is built by the caller before the loop starts, and the library times only the loop, so
// building the board does not count.
template <class T, class Fn>
void Measure(benchmark::State& state, const T& topic, Fn fn) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The result is created and destroyed within the round, so allocating and freeing the output
    // are part of the measured time.
    Result<std::string> got = fn(topic);
    // Overwritten rather than summed: the counter gives the size of one output, however many
    // rounds ran.
    bytes = got->size();
    // Keeps the compiler from dropping the work because nothing else reads the whole result.
    benchmark::DoNotOptimize(got);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The temporary board lives until Measure returns, so the reference Measure holds stays valid
// through the loop.
void BM_WorkJSON(benchmark::State& state) {
  Measure(state, HeavyWork(), [](const Work& w) { return EncodeLikeLast(w); });
}
BENCHMARK(BM_WorkJSON)->Unit(benchmark::kMillisecond);

void BM_WorkChangeKey(benchmark::State& state) {
  Measure(state, HeavyWork(), [](const Work& w) { return w.SteadyKey(); });
}
BENCHMARK(BM_WorkChangeKey)->Unit(benchmark::kMillisecond);

void BM_FlowchartsJSON(benchmark::State& state) {
  Measure(state, HeavyCharts(), [](const Flowcharts& f) { return EncodeLikeLast(f); });
}
BENCHMARK(BM_FlowchartsJSON)->Unit(benchmark::kMillisecond);

void BM_FlowchartsChangeKey(benchmark::State& state) {
  Measure(state, HeavyCharts(), [](const Flowcharts& f) { return f.SteadyKey(); });
}
BENCHMARK(BM_FlowchartsChangeKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::wire
