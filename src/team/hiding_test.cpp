// Hiding teammates' plan rows through a runner over a team.json in a temp
// folder, with boards handed to its puller as a check-in would; no service
// is reached.
#include "team/hiding.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "team/runner.h"
#include "team/words.h"
#include "testing/temp_dir.h"

namespace kesh::team {

// The tick's reconcile of hides, alone.
struct runnerProbe {
  static void reconcile(Runner& r, Time now) { r.reconcileHides(now); }
  static bool owed(Runner& r, Time now) { return r.hidesOwed(now); }
};

namespace {

const Time kHideNow = FromCivil(2026, 6, 2, 10, 0, 0);
constexpr std::string_view kHideApp = "github.com/acme/app";

State hideState() {
  State s;
  s.service = "http://127.0.0.1:9";
  s.key = Secret("kesh0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  s.login = "octo";
  s.mode = "team";
  s.teams = std::vector<Membership>{{"t_1", "Core", "owner", {std::string(kHideApp)}}};
  return s;
}

RunnerOptions hideQuiet() {
  RunnerOptions o;
  o.log = [](std::string_view) {};
  o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "none"}; };
  return o;
}

SummaryPlan hideRow(std::string id, std::string repo = std::string(kHideApp)) {
  return SummaryPlan{.id = std::move(id), .title = "Ship the door", .repo = std::move(repo), .state = "in_motion"};
}

BoardPerson hidePerson(std::string login, std::string machine, std::vector<SummaryPlan> plans,
                   std::vector<SummaryQuestion> questions = {}, std::string presence = "online") {
  BoardPerson p{.person_id = "p-" + login, .login = login, .name = login, .received_at = kHideNow};
  Summary s;
  s.plans = std::move(plans);
  s.questions = std::move(questions);
  p.summary.decoded = s;
  p.machines = {{.id = std::move(machine), .name = "studio", .presence = std::move(presence), .received_at = kHideNow}};
  return p;
}

Board hideBoard(std::vector<BoardPerson> people, Time at = kHideNow) {
  Board b;
  b.team_id = "t_1";
  b.at = at;
  b.people = std::move(people);
  return b;
}

// cleo's P-1 waiting on octo through a task question.
BoardPerson cleoWaiting(bool on_octo) {
  SummaryPlan p = hideRow("P-1");
  p.waits = {{.step = "s1", .kind = "task", .task = "T-5"}};
  return hidePerson("cleo", "c1", {p},
                {{.task = "T-5", .agent = "ada", .asked_at = kHideNow, .text = "Which door?",
                  .addressee = on_octo ? "octo" : "dee", .repo = std::string(kHideApp)}});
}

std::vector<std::string> hiddenRows(const std::string& dir) {
  Result<State> st = Load(dir);
  std::vector<std::string> out;
  if (!st) return {"unreadable"};
  for (const HiddenPlan& h : st->hidden_plans) out.push_back(h.row);
  return out;
}

int64_t hideMtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(PlanHiding, RefusedRowsWriteNothingAndAHideMovesToTheEnd) {
  kesh::testing::TempDir dir;
  ASSERT_TRUE(Save(dir.path(), hideState()));
  Result<std::unique_ptr<Runner>> made = NewRunner(dir.path(), hideQuiet());
  ASSERT_TRUE(made);
  Runner& r = **made;
  const std::string me = r.MachineID();
  r.Boards().Arrived("t_1", kHideNow,
                     hideBoard({hidePerson("cleo", "c1", {hideRow("P-1"), hideRow("P-2", "github.com/acme/else"), hideRow("P-4")}),
                            hidePerson("octo", me, {hideRow("P-7")})}));
  // octo's second machine, as its own person row on the board.
  {
    Board b = *r.Boards().Board("t_1").first.board;
    b.people.push_back(hidePerson("octo", "o2", {hideRow("P-8")}));
    r.Boards().Arrived("t_1", kHideNow, b);
  }
  // P-4 leaves the board: it is kept as gone.
  {
    Board b = *r.Boards().Board("t_1").first.board;
    b.people[0].summary.decoded.Edit().plans.pop_back();
    r.Boards().Arrived("t_1", kHideNow + std::chrono::minutes(1), b);
    ASSERT_EQ(r.Boards().Board("t_1").first.gone.size(), 1u);
  }

  struct refusal {
    std::string name, team, row, want;
  };
  for (const refusal& c : std::vector<refusal>{
           {"malformed", "t_1", "cleo/c1/1", std::string(kNotAPlanRow)},
           {"unknown team", "t_9", "cleo/c1/P-1", NoSuchTeam("t_9", {"Core"})},
           {"on no board", "t_1", "cleo/c1/P-9", std::string(kNotOnBoardToHide)},
           {"outside the team's repositories", "t_1", "cleo/c1/P-2", std::string(kNotOnBoardToHide)},
           {"this machine's own plan", "t_1", "octo/" + me + "/P-7", std::string(kNotOnBoardToHide)},
       }) {
    SCOPED_TRACE(c.name);
    Status st = r.HidePlan(c.team, c.row, true, kHideNow);
    ASSERT_FALSE(st);
    ASSERT_NE(AsRefusal(st.error()), nullptr);
    EXPECT_EQ(AsRefusal(st.error())->sentence, c.want);
    EXPECT_TRUE(hiddenRows(dir.path()).empty());
  }

  ASSERT_TRUE(r.HidePlan("t_1", "cleo/c1/P-1", true, kHideNow));
  ASSERT_TRUE(r.HidePlan("t_1", "octo/o2/P-8", true, kHideNow));  // another machine of this person
  ASSERT_TRUE(r.HidePlan("t_1", "cleo/c1/P-4", true, kHideNow));  // only on the gone list
  const Time later = kHideNow + std::chrono::minutes(5);
  ASSERT_TRUE(r.HidePlan("t_1", "cleo/c1/P-1", true, later));
  EXPECT_EQ(hiddenRows(dir.path()), (std::vector<std::string>{"octo/o2/P-8", "cleo/c1/P-4", "cleo/c1/P-1"}));
  EXPECT_EQ(r.State().hidden_plans.back().at, later);

  const std::string file = dir.Sub("team.json");
  const int64_t before = hideMtime(file);
  ASSERT_TRUE(r.HidePlan("t_1", "cleo/c1/P-3", false, later));  // not hidden: nothing written
  EXPECT_EQ(hideMtime(file), before);
  ASSERT_TRUE(r.HidePlan("t_1", "octo/o2/P-8", false, later));
  EXPECT_EQ(hiddenRows(dir.path()), (std::vector<std::string>{"cleo/c1/P-4", "cleo/c1/P-1"}));

  for (bool on : {true, true, false}) {
    ASSERT_TRUE(r.SetPlansMine(on));
    Result<State> st = Load(dir.path());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->plans_mine, on);
  }
}

TEST(PlanHiding, AHideComesBackWhileItWaitsAndGoesAfterADayOffEveryBoard) {
  kesh::testing::TempDir dir;
  ASSERT_TRUE(Save(dir.path(), hideState()));
  Result<std::unique_ptr<Runner>> made = NewRunner(dir.path(), hideQuiet());
  ASSERT_TRUE(made);
  Runner& r = **made;
  const std::string file = dir.Sub("team.json");

  // With nothing hidden a reconcile writes nothing.
  int64_t stamp = hideMtime(file);
  runnerProbe::reconcile(r, kHideNow);
  EXPECT_EQ(hideMtime(file), stamp);

  r.Boards().Arrived("t_1", kHideNow, hideBoard({cleoWaiting(false)}));
  ASSERT_TRUE(r.HidePlan("t_1", "cleo/c1/P-1", true, kHideNow));
  EXPECT_TRUE(runnerProbe::owed(r, kHideNow));
  runnerProbe::reconcile(r, kHideNow);
  EXPECT_FALSE(runnerProbe::owed(r, kHideNow));
  ASSERT_EQ(r.State().hidden_plans.size(), 1u);
  EXPECT_FALSE(r.State().hidden_plans[0].back_at);

  // It comes to wait on octo: stamped, and kept.
  const Time t1 = kHideNow + std::chrono::minutes(1);
  r.Boards().Arrived("t_1", t1, hideBoard({cleoWaiting(true)}, t1));
  runnerProbe::reconcile(r, t1);
  ASSERT_EQ(Load(dir.path())->hidden_plans.size(), 1u);
  EXPECT_EQ(Load(dir.path())->hidden_plans[0].back_at, std::optional<Time>(t1));

  // It stops waiting: the hide is dropped.
  const Time t2 = t1 + std::chrono::minutes(1);
  r.Boards().Arrived("t_1", t2, hideBoard({cleoWaiting(false)}, t2));
  runnerProbe::reconcile(r, t2);
  EXPECT_TRUE(hiddenRows(dir.path()).empty());

  // Hidden again, its machine goes offline: still listed, so it stays.
  ASSERT_TRUE(r.HidePlan("t_1", "cleo/c1/P-1", true, t2));
  BoardPerson off = cleoWaiting(false);
  off.machines[0].presence = "offline";
  r.Boards().Arrived("t_1", t2, hideBoard({off}, t2));
  runnerProbe::reconcile(r, t2);
  EXPECT_FALSE(runnerProbe::owed(r, t2 + std::chrono::hours(48)));
  EXPECT_EQ(hiddenRows(dir.path()), (std::vector<std::string>{"cleo/c1/P-1"}));

  // Off every board: kept for a day from the reconcile that found it gone.
  const Time t3 = t2 + std::chrono::minutes(1);
  r.Boards().Arrived("t_1", t3, hideBoard({hidePerson("cleo", "c1", {hideRow("P-2")})}, t3));
  runnerProbe::reconcile(r, t3);
  EXPECT_FALSE(runnerProbe::owed(r, t3 + std::chrono::hours(24)));
  runnerProbe::reconcile(r, t3 + std::chrono::hours(24));
  EXPECT_EQ(hiddenRows(dir.path()), (std::vector<std::string>{"cleo/c1/P-1"}));
  const Time t4 = t3 + std::chrono::hours(24) + std::chrono::seconds(1);
  EXPECT_TRUE(runnerProbe::owed(r, t4));
  runnerProbe::reconcile(r, t4);
  EXPECT_TRUE(hiddenRows(dir.path()).empty());
}

TEST(FindPlan, OnlineMachinesUnlessOfflineToo) {
  Board b = hideBoard({hidePerson("cleo", "c1", {hideRow("P-1"), hideRow("P-1")}), hidePerson("dee", "d1", {hideRow("P-2")}, {}, "offline")});
  b.people[0].machines[0].freshest = true;
  b.people[1].machines[0].freshest = true;
  b.people[0].summary.decoded.Edit().plans[1].title = "the last one";
  std::optional<gonePlan> g = findPlan(&b, "cleo/c1/P-1", false);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->row.title, "the last one");
  EXPECT_EQ(g->login, "cleo");
  EXPECT_EQ(g->machine, "c1");
  EXPECT_FALSE(findPlan(&b, "dee/d1/P-2", false));
  EXPECT_TRUE(findPlan(&b, "dee/d1/P-2", true));
  EXPECT_FALSE(findPlan(&b, "cleo/c1/", true));
  EXPECT_FALSE(findPlan(&b, "cleo/c2/P-1", true));
  EXPECT_FALSE(findPlan(nullptr, "cleo/c1/P-1", true));
}

}  // namespace
}  // namespace kesh::team
