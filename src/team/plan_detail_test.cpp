// Opening a teammate's plan through a runner whose team.json points at a
// scripted plan-copy service on 127.0.0.1, boards handed to its puller as a
// check-in would: when the service is asked and when not, which copies are
// shown, cached or refused; and the detail's wording from a copy.
#include "team/plan_detail.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/json_record.h"
#include "http/testing/served.h"
#include "team/plans.h"
#include "team/runner.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

const Time kOpenNow = FromCivil(2026, 6, 2, 10, 0, 0);
constexpr std::string_view kOpenApp = "github.com/acme/app";

// What the scripted service answers next and what it saw last. The handler runs while the test
// changes the script, so serve, requests and the handler hold mu; marked says whether the answer
// carries the Kesh-Plan-Copies header.
struct openScript {
  std::mutex mu;
  int status = 200;
  std::string body;
  bool marked = true;
  std::string if_none_match;
  int requests = 0;
};

http::Handler openScripted(openScript& s) {
  return [&s](http::Request& req, http::Response& res) {
    std::lock_guard lock(s.mu);
    ++s.requests;
    s.if_none_match = std::string(req.Header("If-None-Match"));
    res.SetStatus(s.status);
    if (s.marked) res.SetHeader("Kesh-Plan-Copies", "1");
    res.Write(s.body);
  };
}

// The hash is taken last, once the other fields are set; a copy changed afterwards needs CopyHash
// again or it no longer matches its content.
PlanCopy openCopy(std::string id, std::string goal) {
  PlanCopy c;
  c.id = std::move(id);
  c.repo = std::string(kOpenApp);
  c.goal = std::move(goal);
  c.steps = {PlanCopyStep{.key = "ship", .kind = "task", .title = "Ship it", .lane = "builder", .state = "ready"}};
  c.hash = CopyHash(c);
  return c;
}

// One person with one machine. Its rows are opened by login, machine id and plan id, such as
// cleo/c1/P-1, while the answers name the machine studio. The time at stamps the board, the person
// and the machine alike.
Board openBoard(std::vector<SummaryPlan> plans, Time at = kOpenNow) {
  Board b;
  b.team_id = "t_1";
  b.at = at;
  BoardPerson p{.person_id = "p1", .login = "cleo", .name = "Cleo Park", .received_at = at};
  Summary s;
  s.plans = std::move(plans);
  p.summary.decoded = s;
  p.machines = {{.id = "c1", .name = "studio", .presence = "online", .received_at = at}};
  b.people = {p};
  return b;
}

SummaryPlan openRow(std::string id, std::string hash) {
  return SummaryPlan{.id = std::move(id), .title = "Ship the door", .repo = std::string(kOpenApp),
                     .state = "in_motion", .hash = std::move(hash)};
}

class PlanDetailOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    State st;
    st.service = svc_.url();
    st.key = Secret("kesh0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    st.login = "octo";
    st.mode = "team";
    st.teams = std::vector<Membership>{{"t_1", "Core", "owner", {std::string(kOpenApp)}}};
    ASSERT_TRUE(Save(dir_.path(), st));
    RunnerOptions o;
    o.log = [](std::string_view) {};
    o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "none"}; };
    auto r = NewRunner(dir_.path(), o);
    ASSERT_TRUE(r);
    runner_ = std::move(*r);
  }
  PlanDetailAnswer open(std::string_view row, Time now = kOpenNow, std::string_view id = "q1") {
    return runner_->TeamPlanDetail(Context(), "team_plan_detail", id, row, now);
  }
  // Replaces the whole answer under one lock, so a request never sees a new status with an old
  // body. The request count runs on, which is why the test compares it with an earlier value.
  void serve(int status, std::string body, bool marked = true) {
    std::lock_guard lock(script_.mu);
    script_.status = status;
    script_.body = std::move(body);
    script_.marked = marked;
  }
  int requests() {
    std::lock_guard lock(script_.mu);
    return script_.requests;
  }

  // The order matters: members are destroyed from the last up, so the runner goes before its
  // directory and the service, and the service before the script its handler refers to.
  openScript script_;
  kesh::testing::Served svc_{openScripted(script_)};
  kesh::testing::TempDir dir_;
  std::unique_ptr<Runner> runner_;
};

const std::string kOpenNoCopyYet =
    "The team service holds no copy of that plan yet; it arrives with its machine's next check-in.";
const std::string kOpenFailedChecks = "The copy of that plan did not pass this machine's checks, so it is not shown.";

// One runner goes through the whole sequence, so each part relies on the cache, the marks and the
// request count the earlier ones left. P-1 gets a copy that opens; P-2 never gets one that passes,
// which the last part needs.
TEST_F(PlanDetailOpen, TheCacheTheStaleMarkAndTheChecksDecideWhenTheServiceIsAsked) {
  const PlanCopy one = openCopy("P-1", "The door ships.");
  const PlanCopy two = openCopy("P-1", "The door ships on Friday.");
  runner_->Boards().Arrived("t_1", kOpenNow, openBoard({openRow("P-1", one.hash), openRow("P-2", "00000000000000b2")}));

  EXPECT_EQ(open("cleo/c1/1").status, "invalid_request");
  EXPECT_EQ(open("cleo/c1/P-1", kOpenNow, std::string(129, 'x')).status, "invalid_request");
  PlanDetailAnswer a = open("cleo/c1/P-9");
  EXPECT_EQ(a.status, "not_found");
  EXPECT_EQ(a.message, "That plan is not on any team board this machine holds.");
  EXPECT_EQ(requests(), 0);

  serve(200, json::Encode(one).value());
  a = open("cleo/c1/P-1");
  ASSERT_EQ(a.status, "ok") << a.message;
  ASSERT_TRUE(a.detail);
  EXPECT_EQ(a.detail->plan.goal, "The door ships.");
  EXPECT_EQ(a.detail->team.band_who, "Cleo's plan");
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(open("cleo/c1/P-1").status, "ok");  // the cached copy has the row's hash
  EXPECT_EQ(requests(), 1);

  // The row moves on; the service's copy is still the old one.
  const Time t1 = kOpenNow + std::chrono::minutes(1);
  // The row now carries two.hash while the cache holds one, so the cached copy no longer counts as
  // current. The 304 says the service has nothing newer than that old copy, and the row is marked
  // stale.
  runner_->Boards().Arrived("t_1", t1, openBoard({openRow("P-1", two.hash), openRow("P-2", "00000000000000b2")}, t1));
  serve(304, "");
  a = open("cleo/c1/P-1", t1);
  EXPECT_EQ(a.status, "not_found");
  EXPECT_EQ(a.message, kOpenNoCopyYet);
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(script_.if_none_match, "\"" + one.hash + "\"");  // an entity tag
  EXPECT_EQ(open("cleo/c1/P-1", t1 + std::chrono::seconds(29)).message, kOpenNoCopyYet);
  EXPECT_EQ(requests(), 2);  // within 30 s of the mark: not asked
  serve(200, json::Encode(two).value());
  // The window is half open: at 29 seconds the mark still holds, at exactly 30 it has run out, so
  // the service is asked and now gives the copy the row names.
  a = open("cleo/c1/P-1", t1 + std::chrono::seconds(30));
  EXPECT_EQ(a.status, "ok") << a.message;
  EXPECT_EQ(requests(), 3);

  // Copies that fail a check are neither shown nor kept.
  PlanCopy wrong_hash = openCopy("P-2", "x");
  // Carries the very hash the P-2 row names, but its content does not give that hash, so comparing
  // it with the row alone would let it through.
  wrong_hash.hash = "00000000000000b2";
  // This copy and the next two hash correctly over their own content; what is wrong is the id, the
  // repository or a home path in a brief.
  PlanCopy other_id = openCopy("P-3", "x");
  PlanCopy other_repo = openCopy("P-2", "x");
  other_repo.repo = "github.com/acme/else";
  other_repo.hash = CopyHash(other_repo);
  PlanCopy home_path = openCopy("P-2", "x");
  home_path.steps[0].brief = "read /home/ana/notes.txt first";
  home_path.hash = CopyHash(home_path);
  int asked = requests();
  for (const PlanCopy& bad : {wrong_hash, other_id, other_repo, home_path}) {
    SCOPED_TRACE(bad.id + " " + bad.repo + " " + bad.steps[0].brief);
    serve(200, json::Encode(bad).value());
    // The time stays the same for all four copies. A refused copy must leave no stale mark, or the
    // second would already be answered without a request.
    a = open("cleo/c1/P-2", t1 + std::chrono::minutes(2));
    EXPECT_EQ(a.status, "not_found");
    EXPECT_EQ(a.message, kOpenFailedChecks);
    EXPECT_EQ(requests(), ++asked);  // nothing cached: asked again each time
  }

  // The header tells two 404s apart: without it the service is taken to be too old for plan
  // copies, with it only this copy is lacking.
  serve(404, "{}", false);
  a = open("cleo/c1/P-2", t1 + std::chrono::minutes(3));
  EXPECT_EQ(a.status, "service_old");
  EXPECT_EQ(a.message, "Cleo's plan can't be opened yet: your team's service needs an update.");
  ASSERT_TRUE(a.band);
  EXPECT_EQ(a.band->band_line, "from studio · app · read only");
  serve(404, "{}", true);
  EXPECT_EQ(open("cleo/c1/P-2", t1 + std::chrono::minutes(3)).message, kOpenNoCopyYet);
  // Asked at the same moment as the 404 before it, so that 404 set no stale mark either; with one,
  // the answer would be "no copy yet" instead of "unreachable".
  serve(502, "");
  a = open("cleo/c1/P-2", t1 + std::chrono::minutes(3));
  EXPECT_EQ(a.status, "unreachable");
  EXPECT_EQ(a.message, "The team service could not be reached, so Cleo's plan can't be opened right now.");

  // Both plans stop being sent: the one with a kept copy opens from it.
  const Time t2 = t1 + std::chrono::minutes(5);
  // The new board names no plans. P-1 still opens from the copy cached at the 30 second step, P-2
  // has none because its copies were refused, and neither asks the service.
  runner_->Boards().Arrived("t_1", t2, openBoard({}, t2));
  asked = requests();
  a = open("cleo/c1/P-1", t2);
  ASSERT_EQ(a.status, "ok") << a.message;
  EXPECT_EQ(a.detail->plan.goal, "The door ships on Friday.");
  EXPECT_TRUE(a.detail->team.history_line.empty());
  EXPECT_TRUE(a.detail->team.band_line.starts_with("from studio · app · read only · last copy "))
      << a.detail->team.band_line;
  EXPECT_TRUE(a.detail->team.gone_line.starts_with("This plan is no longer sent from studio. What you see is its last copy, from "));
  a = open("cleo/c1/P-2", t2);
  EXPECT_EQ(a.message,
            "That plan is no longer sent from its machine, and this machine never kept a copy of it, so it "
            "can't be opened.");
  EXPECT_EQ(requests(), asked);
}

TEST_F(PlanDetailOpen, NoTeamNoKeyNotOnATeam) {
  for (auto change : std::vector<std::function<void(State&)>>{
           [](State& s) { s.teams = std::vector<Membership>{}; }, [](State& s) { s.key = Secret(""); }}) {
    ASSERT_TRUE(runner_->Update(change));
    // No board names P-1 here, and the answer is still not_on_a_team rather than not_found:
    // membership is settled before the row is looked up.
    PlanDetailAnswer a = open("cleo/c1/P-1");
    EXPECT_EQ(a.status, "not_on_a_team");
    EXPECT_EQ(a.message, "This machine is not on a team, so there are no teammates' plans to open.");
  }
}

TEST(PlanDetailWords, TheStepsLanesBandAndLeadOfACopy) {
  SummaryPlan row = openRow("P-4", "h");
  row.counts.total = 6;
  row.counts.in_hand = 3;
  // Only T-2 is addressed to octo, the reader, so the lead counts one wait of the three and leaves
  // out the two gates.
  row.waits = {{.step = "deploy", .kind = "gate"}, {.step = "sign", .kind = "gate"}, {.step = "ask", .kind = "task", .task = "T-2"}};
  sourcedPlan src{.plan = gonePlan{.row = row, .login = "cleo", .name = "Cleo", .machine = "c1", .mac = "studio",
                                   .at = kOpenNow - std::chrono::minutes(5),
                                   .questions = {{.task = "T-2", .addressee = "octo"}}}};
  PlanCopy c;
  c.id = "P-4";
  c.repo = std::string(kOpenApp);
  c.goal = "Doors.";
  c.steps_more = 1;
  // ask, deploy and build form a chain through after, which puts build in column 3; hand follows
  // nothing and adds no column.
  c.steps = {
      {.key = "ask", .kind = "task", .title = "Ask", .lane = "", .state = "waiting_on_you", .task = "T-2"},
      {.key = "deploy", .kind = "gate", .title = "Deploy?", .state = "failed", .after = {"ask"}, .asks = "Ship now?"},
      {.key = "build", .kind = "task", .title = "Build", .lane = "builder", .state = "ready", .after = {"deploy"},
       .left_out = {{"check", "address"}, {"brief", "size"}}},
      {.key = "hand", .kind = "handoff", .title = "Keys", .state = "done"},
  };
  const planReader reader{.login = "octo", .now = kOpenNow, .names = {{"cleo", "Cleo"}}};
  const std::map<std::string, wire::PlanTaskRef> tasks = {{"T-2", {"T-2", "Ask", "active", "ada"}}};
  const wire::TeamPlanDetail d = planDetailOf(reader, src, c, tasks);

  EXPECT_EQ(d.plan.row.lead, "Three steps are in hand. One thing waits on you: a task.");
  ASSERT_EQ(d.steps.size(), 4u);
  EXPECT_EQ(d.steps[0].step.state_line, "waits on you");
  EXPECT_EQ(d.steps[0].mark, "seal");
  EXPECT_EQ(d.steps[0].step.lane, "nobody yet");
  ASSERT_TRUE(d.steps[0].step.task);
  EXPECT_EQ(d.steps[0].step.task->state, "active");
  EXPECT_EQ(d.steps[0].footer, "Read only. The task lives on Cleo's studio.");
  EXPECT_EQ(d.steps[1].step.title, "“Deploy?”");
  EXPECT_EQ(d.steps[1].step.state_line, "answered");
  EXPECT_EQ(d.steps[1].asks_label, "CLEO ASKS");
  EXPECT_EQ(d.steps[1].footer, "Only Cleo can answer this, on Cleo's machine.");
  EXPECT_EQ(d.steps[1].step.id, "cleo/c1/P-4/deploy");
  EXPECT_EQ(d.steps[2].step.state_line, "ready");
  EXPECT_EQ(d.steps[2].step.column, 3);
  // Marks come out in byte order, brief before check, though the step lists check first.
  EXPECT_EQ(d.steps[2].left_out_line,
            "brief not sent: the plan was too large · check address not sent: it is not a public https address");
  EXPECT_EQ(d.steps[3].step.state_line, "supplied");
  EXPECT_EQ(d.steps[3].footer, "What is supplied stays on Cleo's machine; only “supplied” travels.");
  std::vector<std::string> lanes;
  for (const wire::PlanLane& l : d.plan.lanes) lanes.push_back(l.id + "=" + l.label);
  EXPECT_EQ(lanes, (std::vector<std::string>{"owner=Cleo", "nobody yet=nobody yet", "builder=builder"}));
  EXPECT_EQ(d.plan.columns, 3);
  EXPECT_EQ(d.team.band_line, "from studio · app · read only · as of 5 min ago");
  EXPECT_EQ(d.team.history_line, "History stays on Cleo's machine.");
  EXPECT_EQ(d.team.steps_more_line, "1 more step · only on Cleo's machine");

  EXPECT_EQ(PlanPageLead(wire::PlanCounts{.in_hand = 1}, "", {}), "One step is in hand.");
  EXPECT_EQ(PlanPageLead(std::nullopt, "Cleo", {"gate", "gate"}), "Two things wait on Cleo: 2 gates.");
  EXPECT_EQ(PlanPageLead(std::nullopt, "", {}), "");
}

}  // namespace
}  // namespace kesh::team
