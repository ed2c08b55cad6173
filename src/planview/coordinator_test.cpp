// Which coordinator runs a plan, why it stopped, and the line it gives, over
// a real registry.db holding coordinator sessions bound to their built-in.
#include "planview/coordinator.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "registry/ids.h"
#include "registry/rows.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "wire/topics_runs.h"

namespace kesh::planview {
namespace {

const Time kCoordT0 = FromCivil(2026, 3, 4, 9, 0, 0);
const std::string kShop = "remote:github.com/acme/shop";

// With the defaults this is a live coordinator: no end time, and the built-in's own agent id. Its
// folder "/w/" plus the id is the key a case must use in `limits`, and its repository matches the
// one planOf gives a plan.
wire::Session coordRow(const std::string& id, Time started, Time ended = Time{}, const std::string& agent = "") {
  wire::Session s;
  s.id = id;
  s.agent = agent.empty() ? registry::AgentIDUnscoped("kesh-coordinator") : agent;
  s.started_at = started;
  s.ended_at = ended;
  s.cwd = "/w/" + id;
  s.repositories = {wire::RowRepository{.id = kShop, .relation = "started_in"}};
  return s;
}

// The lineage is left at its default, so the run has no parent; together with "stated" that makes
// statedLines keep it.
wire::Run statedRun(const std::string& id, const std::string& step) {
  wire::Run r;
  r.id = id;
  r.step = step;
  r.step_by = "stated";
  return r;
}

work::PlanView planOf(const std::string& id, const std::string& repo = kShop) {
  work::PlanView v;
  v.Plan.ID = id;
  v.Plan.State = "in_motion";
  v.Plan.Repository = repo;
  v.Derived = true;
  return v;
}

// A real registry holding the coordinator agent and, per session, the plan
// it was launched for.
class CoordinatorChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = registry::Registry::New(tmp_.Sub("state"));
    ASSERT_NE(reg_, nullptr);
  }
  // Writes the agents and the given sessions, then takes the snapshot that Lines reads. It must
  // therefore come before Lines, and a case that launches a session for a plan has to pass that
  // here, as the session rows do not carry it.
  void Register(const std::vector<wire::Session>& rows, const std::map<std::string, std::string>& launched = {}) {
    Status st = reg_->Model().Update([&](registry::State& s) {
      registry::Agent a;
      a.ID = registry::AgentIDUnscoped("kesh-coordinator");
      a.Name = "kesh-coordinator";
      a.Kind = "adhoc";
      s.PutAgent(a);
      s.Touch(a.ID);
      registry::Agent m;
      m.ID = registry::AgentIDUnscoped("mirel");
      m.Name = "mirel";
      m.Kind = "adhoc";
      s.PutAgent(m);
      s.Touch(m.ID);
      for (const wire::Session& r : rows) {
        registry::Session rs;
        rs.ID = r.id;
        rs.AgentID = r.agent.value_or("");
        rs.Runtime = "claude_code";
        rs.NativeID = r.id;
        rs.StartedAt = r.started_at;
        rs.Cwd = r.cwd;
        if (auto it = launched.find(r.id.str()); it != launched.end()) rs.Rare.Edit().Plan = it->second;
        s.PutSession(rs);
        s.Touch(rs.ID);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
    snap_ = reg_->Model().Snapshot();
  }
  planview::CoordinatorLines Lines() {
    // `said` stays null, so each call makes the stated lines from `runs` itself. Everything else
    // is borrowed from the fixture's members, which a case may change between calls.
    coordinatorInputs in;
    in.read.views = &views;
    in.read.claims = &claims;
    in.read.claimsRead = true;
    in.read.slots = slots ? &*slots : nullptr;
    in.sessions = &sessions;
    in.sessionsRead = true;
    in.runs = &runs;
    in.steps = &steps;
    in.reg = snap_.get();
    in.repoLimits = &limits;
    return coordinatorLines(in);
  }
  // Gives the stated line and the step record the same text on purpose: coordinatorLines ignores a
  // record whose text differs from the line, and the state would be lost. The run is appended, so
  // a case reusing a session clears `runs` first.
  void Said(const std::string& session, const std::string& text, const std::string& state,
            const std::string& milestone = "") {
    runs.push_back(statedRun(session, text));
    auto rec = std::make_shared<outputs::StepRecord>();
    rec->Text = text;
    rec->State = state;
    rec->Milestone = milestone;
    steps[session] = rec;
  }

  // Declared before the registry, so it is destroyed after it and the folder outlives the store
  // kept inside.
  testing::TempDir tmp_;
  std::unique_ptr<registry::Registry> reg_;
  std::shared_ptr<const registry::State> snap_;
  std::vector<work::PlanView> views{planOf("P-4")};
  std::map<std::string, std::vector<std::string>> claims;
  std::optional<work::SlotsView> slots;
  std::vector<wire::Session> sessions;
  std::vector<wire::Run> runs;
  StepRecords steps;
  std::map<std::string, int> limits;
};

TEST_F(CoordinatorChoice, TheChoiceOfCoordinator) {
  struct Case {
    std::string name;
    std::vector<wire::Session> rows;
    std::map<std::string, std::string> said;  // session -> stated line
    std::map<std::string, std::vector<std::string>> claims;
    std::map<std::string, std::string> launched;
    std::string want;  // the chosen session for P-4, empty for no line
  };
  // The cases go down the order of preference. In the first, ses_b wins by its claim although it
  // started an hour earlier. In the case of equal starts the larger id is listed first, so list
  // order cannot explain the result. In the launch case ses_b says nothing and started earlier,
  // yet beats a later claimer.
  const std::vector<Case> cases = {
      {"the claimer of two naming ones",
       {coordRow("ses_a", kCoordT0), coordRow("ses_b", kCoordT0 - kHour)},
       {{"ses_a", "building P-4"}, {"ses_b", "on P-4 now"}},
       {{"P-4", {"ses_b"}}},
       {},
       "ses_b"},
      {"live beats ended",
       {coordRow("ses_a", kCoordT0 - kHour, kCoordT0), coordRow("ses_b", kCoordT0 - 2 * kHour)},
       {{"ses_a", "P-4"}, {"ses_b", "P-4"}},
       {},
       {},
       "ses_b"},
      {"of two ended the later end",
       {coordRow("ses_a", kCoordT0 - kHour, kCoordT0 + kHour), coordRow("ses_b", kCoordT0 - 2 * kHour, kCoordT0)},
       {{"ses_a", "P-4"}, {"ses_b", "P-4"}},
       {},
       {},
       "ses_a"},
      {"equal starts: the smaller id",
       {coordRow("ses_b", kCoordT0), coordRow("ses_a", kCoordT0)},
       {{"ses_a", "P-4"}, {"ses_b", "P-4"}},
       {},
       {},
       "ses_a"},
      {"the launch ties closest",
       {coordRow("ses_a", kCoordT0 + kHour), coordRow("ses_b", kCoordT0)},
       {{"ses_a", "P-4"}},
       {{"P-4", {"ses_a"}}},
       {{"ses_b", "P-4"}},
       "ses_b"},
      {"P-0 and P-04 name no plan",
       {coordRow("ses_a", kCoordT0)},
       {{"ses_a", "P-0 then P-04"}},
       {},
       {},
       ""},
      {"an agent not bound to the coordinator",
       {coordRow("ses_a", kCoordT0, Time{}, registry::AgentIDUnscoped("builder"))},
       {{"ses_a", "P-4"}},
       {},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions = c.rows;
    runs.clear();
    // No step records are set in these cases, so no session has a stated state and the choice
    // rests on life, tie, time and id.
    for (const auto& [s, line] : c.said) runs.push_back(statedRun(s, line));
    claims = c.claims;
    Register(sessions, c.launched);
    const auto lines = Lines();
    auto it = lines.find("P-4");
    // A missing line is turned into the empty string, so cases that expect no coordinator fit the
    // same comparison.
    EXPECT_EQ(it == lines.end() ? std::string() : it->second.session, c.want);
  }
}

TEST_F(CoordinatorChoice, UsageRefreshSessionIsSkipped) {
  sessions = {coordRow("ses_a", kCoordT0)};
  // The hiding reason is the one thing that keeps this session out: it is live and names P-4,
  // which otherwise gives a line.
  sessions[0].visibility.hidden_because = std::string(registry::kHiddenOurs);
  runs = {statedRun("ses_a", "P-4")};
  Register(sessions);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CoordinatorChoice, NoLinesWithoutAReadOfEach) {
  sessions = {coordRow("ses_a", kCoordT0)};
  runs = {statedRun("ses_a", "P-4")};
  Register(sessions);
  // Filled by hand rather than through Lines, which marks claims and sessions as read. Each input
  // is then withheld in turn while the others are present.
  coordinatorInputs in;
  in.read.views = &views;
  in.read.claims = &claims;
  in.sessions = &sessions;
  in.sessionsRead = true;
  in.runs = &runs;
  in.reg = snap_.get();
  EXPECT_TRUE(coordinatorLines(in).empty()) << "claims unread";
  in.read.claimsRead = true;
  in.read.note = "the work service is unavailable on this machine — no plans are shown.";
  EXPECT_TRUE(coordinatorLines(in).empty()) << "plans unread";
  in.read.note.clear();
  in.sessionsRead = false;
  EXPECT_TRUE(coordinatorLines(in).empty()) << "sessions unread";
  in.sessionsRead = true;
  // The same inputs, all read, give one line, which shows that the empty results above came from
  // the withheld reads and not from the data.
  EXPECT_EQ(coordinatorLines(in).size(), 1u);
}

TEST_F(CoordinatorChoice, ALivePlanlessCoordinatorTakesTheLineFromAnEndedOne) {
  sessions = {coordRow("ses_a", kCoordT0 - kHour, kCoordT0), coordRow("ses_b", kCoordT0)};
  // The line of ses_b names no plan and it has no claim or launch, so it is noted by its
  // repository alone. That is enough to take P-4 from the ended ses_a in the same repository.
  runs = {statedRun("ses_a", "P-4"), statedRun("ses_b", "NOTHING BEING BUILT — waiting for a plan")};
  Register(sessions);
  EXPECT_TRUE(Lines().empty());
  // In another repository it takes nothing.
  sessions[1].repositories = {wire::RowRepository{.id = "remote:github.com/acme/other", .relation = "started_in"}};
  Register(sessions);
  EXPECT_EQ(Lines().at("P-4").session, "ses_a");
}

TEST(PlansNamedIn, PlanIdsOnceInOrder) {
  // "P-0" and "P-04" have the shape but are not plan ids, "xP-5" and "P-6x" fail the word
  // boundary, and the second "P-4" is dropped.
  EXPECT_EQ(plansNamedIn("P-4 then P-12, P-4 again; P-0 P-04 xP-5 P-6x"), (std::vector<std::string>{"P-4", "P-12"}));
  EXPECT_TRUE(plansNamedIn("").empty());
}

TEST_F(CoordinatorChoice, StoppedLinesVerbatim) {
  struct Case {
    std::string name;
    wire::Session row;
    std::string said, state;
    std::string want;
    std::optional<Time> at;
  };
  wire::Session killed = coordRow("ses_a", kCoordT0 - kHour, kCoordT0);
  killed.end_reason = "killed";
  wire::Session errored = coordRow("ses_a", kCoordT0 - kHour, kCoordT0);
  errored.end_reason = "error";
  // No end time is given, so this session is alive, and the time in its result is when the cap
  // began rather than an end.
  wire::Session capped = coordRow("ses_a", kCoordT0 - kHour);
  capped.status.state = "capped";
  capped.status.since = kCoordT0 + kMinute;
  wire::Session ended = coordRow("ses_a", kCoordT0 - kHour, kCoordT0);
  // The time expected follows the way a run stopped: the end for an ended session, the start of
  // the cap for a capped one, none for a live session that stated its stop. The killed case also
  // shows the "STOPPED —" lead removed from the quoted words.
  const std::vector<Case> cases = {
      {"stated stopped", coordRow("ses_a", kCoordT0), "STOPPED — waiting for CI", "stopped",
       "coordinator stopped: waiting for CI", std::nullopt},
      {"stated stopped, nothing said", coordRow("ses_a", kCoordT0), "", "stopped",
       "coordinator stopped: it has not said why", std::nullopt},
      {"the lead kept unless it opens the line", coordRow("ses_a", kCoordT0), "now STOPPED — x", "stopped",
       "coordinator stopped: now STOPPED — x", std::nullopt},
      {"killed", killed, "STOPPED — waiting for CI", "",
       "coordinator stopped: its session was killed — it last said: waiting for CI", kCoordT0},
      {"error", errored, "", "", "coordinator stopped: its session ended with an error", kCoordT0},
      {"capped", capped, "waiting for CI", "",
       "coordinator stopped: it reached its usage limit — it last said: waiting for CI", kCoordT0 + kMinute},
      {"ended", ended, "", "", "coordinator stopped: its session ended", kCoordT0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions = {c.row};
    runs.clear();
    steps.clear();
    Said("ses_a", c.said, c.state);
    // The claim ties the session to the plan, because lines such as "waiting for CI" or an empty
    // one name none.
    claims = {{"P-4", {"ses_a"}}};
    Register(sessions);
    const auto lines = Lines();
    ASSERT_EQ(lines.count("P-4"), 1u);
    const coordinatorRun& run = lines.at("P-4");
    EXPECT_EQ(run.state, "stopped");
    // Just the plan view is given. Without a working list a stopped run cannot give way to another
    // agent, so a sentence is due in each case.
    auto line = run.sentence(sentenceFacts{&views[0]});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->state, "stopped");
    EXPECT_EQ(line->line, c.want);
    EXPECT_EQ(line->at, c.at);
    EXPECT_EQ(line->session, "ses_a");
    EXPECT_FALSE(run.slots);
  }
}

TEST_F(CoordinatorChoice, SlotsHeldElsewhereAndTheWaitForOne) {
  work::PlanView& v = views[0];
  work::StepView t;
  t.Step.Key = "t9";
  t.Step.Kind = "task";
  t.Step.TaskID = "T-9";
  t.ID = "P-4/t9";
  v.Steps = {t};
  sessions = {coordRow("ses_a", kCoordT0)};
  runs = {statedRun("ses_a", "P-4")};
  Register(sessions);
  // Neither slot belongs to ses_a, so it holds none. The second has no repository and has to
  // appear as "another session".
  slots = work::SlotsView{.Held = {work::Slot{.ID = "s1", .Session = "ses_x", .Repository = kShop},
                                   work::Slot{.ID = "s2", .Session = "ses_y", .Repository = ""}},
                          .Limit = 4};
  limits = {{"/w/ses_a", 2}};
  const coordinatorRun run = Lines().at("P-4");
  ASSERT_TRUE(run.slots);
  const std::string count = work::SlotCountWords(0, 4, 2);
  // The expected text is built by cutting this closing parenthesis off, so the test first makes
  // sure it is there.
  ASSERT_TRUE(count.ends_with(")"));
  const std::string want_slots =
      count.substr(0, count.size() - 1) + "; 2 taken by " + work::SlotRepositoryWords(kShop) + ", another session)";
  EXPECT_EQ(run.slots->words(), want_slots);
  const StepKinds kinds{{"t9", "ready"}};
  auto line = run.sentence(sentenceFacts{&v, &kinds});
  ASSERT_TRUE(line);
  // ses_a holds no slot, two are taken and the lower limit is 2, so the ready step's task T-9 is
  // named. The kinds are looked up by the step key "t9", not by its task or its full ID.
  EXPECT_EQ(line->line, "run by the coordinator · " + want_slots + " · waiting: no slot free for T-9");
  // Waiting for a slot is not a wait on the owner, so the state stays "running".
  EXPECT_EQ(line->state, "running");
  // A repository limit at or above the machine's is not the effective one.
  limits = {{"/w/ses_a", 4}};
  // With a limit of 4 and two slots taken there is no slot wait. The line falls back to the
  // session's own words, which here are just "P-4". The count no longer ends in a parenthesis, so
  // the slots taken get a pair of their own.
  line = Lines().at("P-4").sentence(sentenceFacts{&v, &kinds});
  EXPECT_EQ(line->line, "run by the coordinator · " + work::SlotCountWords(0, 4, 4) +
                            " (2 taken by " + work::SlotRepositoryWords(kShop) + ", another session) · waiting: P-4");
  // Without a limit entry for its folder the run has no slots.
  limits.clear();
  EXPECT_FALSE(Lines().at("P-4").slots);
}

TEST_F(CoordinatorChoice, RunningAndDoneLines) {
  sessions = {coordRow("ses_a", kCoordT0)};
  runs = {statedRun("ses_a", "P-4")};
  Register(sessions);
  const coordinatorRun run = Lines().at("P-4");
  // T-3 is repeated and has to appear once, and the entry of "mirel" has to stay out although it
  // carries a task.
  const std::vector<wire::PlanWorking> working = {
      {.agent = "ostra", .task = "T-3", .session = "ses_o"}, {.agent = "ostra", .task = "T-4", .session = "ses_o"},
      {.agent = "tumbrel", .task = "T-7", .session = "ses_t"}, {.agent = "ostra", .task = "T-3", .session = "ses_o"},
      {.agent = "mirel", .task = "T-8", .session = "ses_m"}};
  auto line = run.sentence(sentenceFacts{&views[0], nullptr, &working});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->line, "run by the coordinator · building T-3 and T-4 (ostra), T-7 (tumbrel)");
  EXPECT_EQ(line->state, "running");

  const std::vector<wire::PlanWaiting> waiting = {{.step = "P-4/t5", .kind = "task", .title = "Pick", .task = "T-5"}};
  line = run.sentence(sentenceFacts{&views[0], nullptr, &working, &waiting});
  EXPECT_EQ(line->line, "run by the coordinator · building T-3 and T-4 (ostra), T-7 (tumbrel) · waiting: T-5 needs you");
  EXPECT_EQ(line->state, "waiting");
  ASSERT_TRUE(line->needs_you);
  EXPECT_EQ(line->needs_you->words, "T-5 needs you");

  // A copy with other words is enough here, since sentence works from the run's own fields and the
  // facts passed in, not from the sessions.
  coordinatorRun idle = run;
  idle.said = "NOTHING BEING BUILT —  every step waits on review";
  EXPECT_EQ(idle.sentence(sentenceFacts{&views[0]})->line,
            "run by the coordinator · waiting: every step waits on review");
  idle.said = "";
  EXPECT_EQ(idle.sentence(sentenceFacts{&views[0]})->line,
            "run by the coordinator · waiting: the coordinator has not said why");

  work::StepView m;
  m.Step.Key = "beta";
  m.Step.Kind = "milestone";
  m.Step.Title = "Beta ready";
  m.ID = "P-4/beta";
  views[0].Steps = {m};
  coordinatorRun done = run;
  done.state = "done";
  // One spelling for each way to match: the title in other case and curly quotes, the full ID in
  // straight quotes, the bare key. Each has to give the title as the plan spells it.
  for (const char* said : {"“beta ready”", "'P-4/beta'", "beta"}) {
    done.milestone = said;
    EXPECT_EQ(done.sentence(sentenceFacts{&views[0]})->line,
              "run by the coordinator · done: reached milestone “Beta ready”")
        << said;
  }
  done.milestone = "gamma";
  // "gamma" matches no milestone, so the general words are used. A waiting entry still adds its
  // part and the needs-you record, but the state stays "done".
  line = done.sentence(sentenceFacts{&views[0], nullptr, nullptr, &waiting});
  EXPECT_EQ(line->line, "run by the coordinator · done: reached its milestone · waiting: T-5 needs you");
  EXPECT_EQ(line->state, "done");
  EXPECT_TRUE(line->needs_you);
}

TEST_F(CoordinatorChoice, AStoppedRunGivesWayToAnotherAgentAtWork) {
  sessions = {coordRow("ses_a", kCoordT0 - kHour, kCoordT0)};
  runs = {statedRun("ses_a", "P-4")};
  Register(sessions);
  const coordinatorRun run = Lines().at("P-4");
  // This entry is of another session, so it is the agent's name alone that keeps it from
  // displacing the stopped line.
  const std::vector<wire::PlanWorking> mirel = {{.agent = "mirel", .session = "ses_m"}};
  EXPECT_TRUE(run.sentence(sentenceFacts{&views[0], nullptr, &mirel}));
  const std::vector<wire::PlanWorking> other = {{.agent = "ostra", .task = "T-3", .session = "ses_o"}};
  EXPECT_FALSE(run.sentence(sentenceFacts{&views[0], nullptr, &other}));
}

TEST_F(CoordinatorChoice, AFailedTaskSomethingWaitsOn) {
  auto failedTask = std::make_shared<work::Task>();
  failedTask->ID = "T-2";
  failedTask->State = "failed";
  work::StepView a;
  a.Step.Key = "a";
  a.Step.Kind = "task";
  a.ID = "P-4/a";
  a.Task = failedTask;
  a.Ended = true;
  work::StepView b;
  b.Step.Key = "b";
  b.Step.Kind = "task";
  b.ID = "P-4/b";
  // The step ID, not the key "a", is what ties the open step to the failed one. Without this entry
  // nothing would wait on the failure and the line would fall back to the session's own words.
  b.OpenBefore = {"P-4/a"};
  views[0].Steps = {a, b};
  sessions = {coordRow("ses_a", kCoordT0)};
  runs = {statedRun("ses_a", "P-4")};
  Register(sessions);
  const auto line = Lines().at("P-4").sentence(sentenceFacts{&views[0]});
  EXPECT_EQ(line->line, "run by the coordinator · waiting: P-4/a failed — what comes after it waits");
  EXPECT_EQ(line->state, "running");
}

TEST_F(CoordinatorChoice, LiveListsAndPlanCounts) {
  views.push_back(planOf("P-5"));
  sessions = {coordRow("ses_a", kCoordT0), coordRow("ses_b", kCoordT0 - kHour), coordRow("ses_c", kCoordT0 - 2 * kHour)};
  Said("ses_a", "P-4 and P-5", "");
  Said("ses_b", "P-4", "");
  // Stating "done" leaves ses_c a candidate for P-4 but keeps it out of the live list.
  Said("ses_c", "P-4 finished", "done");
  Register(sessions);
  const auto lines = Lines();
  EXPECT_EQ(lines.at("P-4").session, "ses_a");
  EXPECT_EQ(lines.at("P-4").live, (std::vector<std::string>{"ses_a", "ses_b"}));
  // ses_a started last and so wins both plans; each of its two runs carries the count 2.
  EXPECT_EQ(lines.at("P-4").plans, 2);
  EXPECT_EQ(lines.at("P-5").plans, 2);
}

// The stated lines kept from one runs topic equal fresh ones over random
// topics: rows stated or observed, nested or not, topics given again,
// replaced, or freed so that the next may take their address.
TEST(StatedKept, EqualsFreshOverRandomTopics) {
  // The seed is fixed, so a failing step number can be reproduced.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto topicOf = [&] {
    auto t = std::make_shared<wire::Runs>();
    for (int i = pick(6); i > 0; --i) {
      wire::Run r;
      // Up to five rows draw from eight ids, so one topic can hold an id twice; the kept and the
      // fresh lines must then agree on which row wins.
      r.id = "ses_" + std::to_string(pick(8));
      r.lineage.Edit().parent = pick(4) == 0 ? "ses_0" : "";
      r.step_by = pick(3) == 0 ? "observed" : "stated";
      r.step = pick(2) == 0 ? "  P-" + std::to_string(pick(9)) + " goes on " : "";
      t->runs.push_back(std::move(r));
    }
    return std::shared_ptr<const wire::Runs>(std::move(t));
  };
  std::shared_ptr<const wire::Runs> cur = topicOf();
  statedKept kept;
  int same = 0, said = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    // Two of the five draws leave the topic as it was, which is about 1200 of the 3000 steps and
    // well above the 1000 asked for at the end. Some draws give a null topic, and a following
    // unchanged step then passes null again.
    switch (pick(5)) {
      case 0: cur = topicOf(); break;
      case 1:
        cur.reset();  // freed: the next may take its address
        cur = topicOf();
        break;
      case 2: cur = pick(4) == 0 ? nullptr : topicOf(); break;
      default: ++same; break;
    }
    const auto& got = kept.of(cur);
    ASSERT_EQ(got, statedLines(cur ? &cur->runs : nullptr));
    if (!got.empty()) ++said;
  }
  // Guards the test itself: the comparison would prove little if topics were seldom given again or
  // the lines were mostly empty.
  EXPECT_GT(same, 1000);
  EXPECT_GT(said, 1000);
}

}  // namespace
}  // namespace kesh::planview
