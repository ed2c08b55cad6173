/*
 * Checks plans at three depths: admitting raw plans, turning one plan into a row, and building the
 * whole section from a board. Every time is an offset from one fixed noon, so ages and day names
 * come out the same on each run. The section tests build a board with plBoard, change what the
 * case needs, and run it through plSection as the reader "me". Expected row ids have the form
 * login/machine/plan.
 */
#include "team/pulled/admit.h"
#include "topics/team/page/plans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "topics/team/page/plans_layout.h"

namespace kesh::team {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kPlNow = FromCivil(2026, 3, 5, 12, 0, 0);
// In the tests of the section this repository is both the team's and on this machine, so its plans
// pass the filter unless a test moves them.
const std::string kPlRepo = "github.com/acme/app";

// A well-formed plan that changed ten minutes ago and has no end time, so the 24-hour window does
// not remove it. Tests spoil one field at a time.
SummaryPlan plPlan(std::string id, std::string state = "in_motion") {
  return SummaryPlan{.id = std::move(id), .title = "Ship it", .repo = kPlRepo,
                     .state = std::move(state), .changed_at = kPlNow - minutes(10),
                     .counts = {.done = 1, .total = 4}, .hash = "0123456789abcdef"};
}

TEST(AdmitPlans, CapsShapesCountsAndWaits) {
  std::vector<SummaryPlan> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(plPlan("P-" + std::to_string(i)));
  int64_t n = 0;
  // Eight of the ten are kept and n reports the two dropped.
  EXPECT_EQ(admitPlans(ten, n).size(), 8u);
  EXPECT_EQ(n, 2);

  SummaryPlan draft = plPlan("P-2", "draft");
  SummaryPlan over = plPlan("P-3");
  // A single count of 5 against a total of 4 makes the row bad, whereas the next plan's 3 and 3
  // are each within the total and pass.
  over.counts.not_yet = 5;
  SummaryPlan loose = plPlan("P-4");
  loose.counts = {.done = 3, .failed = 3, .total = 4};  // need not add up
  SummaryPlan shape = plPlan("P-x");
  SummaryPlan waits = plPlan("P-5");
  // More waits than a plan may keep. The two spoiled below sit at places 3 and 4, inside the first
  // 120, so they reduce what is kept to 118.
  for (int i = 0; i < 130; ++i) waits.waits.push_back({.step = "s" + std::to_string(i), .kind = "gate"});
  waits.waits[3].kind = "lunch";
  waits.waits[4].task = "cat /home/ana/x";
  // The counter is set back to 0 because admitPlans adds to what it is given or replaces it, and
  // the next expectation is for this call alone.
  n = 0;
  const std::vector<SummaryPlan> got =
      admitPlans({plPlan("P-1"), plPlan("P-1"), draft, over, loose, shape, waits}, n);
  // P-1, P-4 and P-5 remain. The four dropped rows are the second P-1, the draft, the plan with
  // the count over its total and the one with the malformed id.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].id, "P-4");
  EXPECT_EQ(got[2].waits.size(), 118u);  // 120, less the two bad ones
  EXPECT_EQ(n, 4 + 2 + 1);  // four rows, two waits, one for the rest
  n = 0;
  EXPECT_FALSE(offlinePlans("not json"));
  // The report also carries a capacity and a root task, to show that the plans alone are taken
  // from it.
  const std::optional<Summary> off = offlinePlans(R"({"capacity":"x","plans":[{"id":"P-1","title":"t","repo":"r","state":"done","changed_at":"2026-03-05T10:00:00Z","counts":{"total":1},"waits":[],"hash":"h"}],"root_tasks":[{"id":"T-1"}]})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->plans.size(), 1u);
  EXPECT_TRUE(off->root_tasks.empty());
  EXPECT_EQ(off->capacity, "");
}

// Each case sets a plan's waits, the questions its machine sent and the age of the copy, and
// expects the lead sentence, the mark and the age lines. A copy 90 seconds old has no age line and
// one of three minutes does. A gone plan gives the time of its last copy instead.
TEST(PlanReaderRow, LeadsMarksAndAges) {
  const planReader r{.login = "me", .now = kPlNow, .names = {{"ana", "Ana"}}};
  struct Case {
    std::string name;
    std::string state;
    std::vector<SummaryPlanWait> waits;
    std::vector<SummaryQuestion> questions;
    Duration age;
    bool gone;
    std::string lead, mark, as_of, last_copy;
    int64_t on_me;
  };
  // A finished plan keeps the mark "done" even while a task waits on the reader, yet that wait is
  // still counted in on_me. This is why the mark and the count are expected separately.
  const std::vector<Case> cases = {
      {"a task step asked of me", "in_motion", {{"s1", "task", "T-1"}},
       {{.task = "T-1", .addressee = "me"}}, seconds(90), false,
       "waits on you: a task", "seal", "", "", 1},
      {"a gate of the owner", "in_motion", {{"g1", "gate", ""}, {"g2", "gate", ""}}, {},
       minutes(3), false, "waits on Ana: 2 gates", "other", "as of 3 min ago", "", 0},
      {"a task nobody is asked", "in_motion", {{"s1", "task", "T-9"}}, {}, seconds(0), false,
       "waits on a person: a task", "other", "", "", 0},
      {"done, still waiting on me", "done", {{"s1", "task", "T-1"}},
       {{.task = "T-1", .addressee = "me"}}, seconds(0), false, "waits on you: a task", "done", "",
       "", 1},
      {"steps in hand", "in_motion", {}, {}, hours(2), true, "2 steps in hand", "now", "",
       "last copy 10:00", 0},
      // The owner asked by name and by a gate is one person with two kinds.
      {"a task asked of the owner beside a gate", "in_motion",
       {{"g1", "gate", ""}, {"s1", "task", "T-2"}}, {{.task = "T-2", .addressee = "ana"}},
       seconds(0), false, "waits on Ana: 2 things", "other", "", "", 0},
  };
  for (const Case& c : cases) {
    SummaryPlan p = plPlan("P-7", c.state);
    p.waits = c.waits;
    p.counts.in_hand = 2;
    // Set for plans in motion as well, whose expected leads show that the end time alone does not
    // make a row read as finished.
    p.ended_at = kPlNow - hours(3);
    // The plan is carried in the record itself, as for a gone plan, with no pointer into a
    // summary.
    const sourcedPlan sp{.plan = {.row = p, .login = "ana", .name = "Ana Lima", .machine = "m1",
                                  .mac = "studio", .at = kPlNow - c.age,
                                  .questions = c.questions},
                         .gone = c.gone};
    auto [row, on_me] = r.row(sp);
    EXPECT_EQ(row.plan.lead, c.lead) << c.name;
    EXPECT_EQ(row.mark, c.mark) << c.name;
    EXPECT_EQ(row.as_of, c.as_of) << c.name;
    EXPECT_EQ(row.last_copy, c.last_copy) << c.name;
    EXPECT_EQ(row.gone, c.gone) << c.name;
    EXPECT_EQ(static_cast<int64_t>(on_me.size()), c.on_me) << c.name;
    // The count shown in the row must agree with the waits handed back, since the section makes
    // its links from the latter.
    EXPECT_EQ(row.plan.counts->waiting_on_you, c.on_me) << c.name;
    EXPECT_EQ(row.row, "ana/m1/P-7");
    EXPECT_EQ(row.plan.progress, "1 of 4 steps done");
  }
  // The owner reading their own plan: its gates wait on them.
  {
    // The reader is the owner here, so the two gates are theirs. Nobody was asked about T-3, so it
    // is not theirs: two of three waits come back, and the lead mentions the gates alone.
    const planReader own{.login = "ana", .now = kPlNow, .names = {}};
    SummaryPlan p = plPlan("P-8");
    p.waits = {{"g1", "gate", ""}, {"g2", "gate", ""}, {"s1", "task", "T-3"}};
    const sourcedPlan sp{.plan = {.row = p, .login = "ana", .name = "Ana Lima", .machine = "m1",
                                  .mac = "studio", .at = kPlNow, .questions = {}},
                         .gone = false};
    auto [row, on_me] = own.row(sp);
    EXPECT_EQ(row.plan.lead, "waits on you: 2 gates");
    EXPECT_EQ(row.mark, "seal");
    EXPECT_EQ(on_me.size(), 2u);
  }
  EXPECT_EQ(PlanRowStateLine("done", kPlNow - hours(23), kPlNow), "done 23 h ago");
  // Waits of one kind are counted by that kind, and mixed kinds become "things": two gates and a
  // task are "3 things".
  EXPECT_EQ(kindsClause({"gate", "task"}), "2 things");
  EXPECT_EQ(kindsClause({}), "a step");
  EXPECT_EQ(kindsClause({"gate"}), "a gate");
  EXPECT_EQ(kindsClause({"gate", "gate", "gate"}), "3 gates");
  EXPECT_EQ(kindsClause({"gate", "gate", "task"}), "3 things");
  // The fixed noon is a Thursday, so two days earlier is a Tuesday.
  EXPECT_EQ(PlansOffline("Mac mini", FromCivil(2026, 3, 3, 9, 0, 0), 2),
            "Mac mini offline since Tue · 2 plans not shown");
}

// A board of teammates, each with one online machine carrying the plans.
struct plPerson {
  std::string login;
  std::vector<SummaryPlan> plans;
  std::string presence = "online";
  // What the machine says it did not send; unset means that it left nothing out.
  std::optional<SummaryPlansLeftOut> left_out;
};

// The summary sits on the person, and their one machine is flagged as the freshest and has none of
// its own. Its id is the login with "-m", so ana's P-2 becomes "ana/ana-m/P-2". The last report is
// two hours old even for an online machine, because presence is set separately.
Board plBoard(const std::vector<plPerson>& ps) {
  Board b;
  b.at = kPlNow;
  for (const plPerson& p : ps) {
    // The surname lets a test tell the full name in group lines from the first name in sentences.
    BoardPerson person{.login = p.login, .name = p.login + " Doe", .received_at = kPlNow};
    Summary s;
    s.plans = p.plans;
    s.plans_left_out = p.left_out;
    person.summary.decoded = s;
    person.machines = {{.id = p.login + "-m", .name = "studio", .presence = p.presence,
                        .received_at = kPlNow - hours(2), .freshest = true}};
    b.people.push_back(person);
  }
  return b;
}

// The section's result together with the person cards that the same call filled.
struct plRun {
  teammatePlansOut out;
  std::vector<wire::TeamPerson> people;
};

// The team has two repositories and this machine has one of them, so "github.com/acme/other" is
// admitted to the section but is not this person's own. Each board person gets a card, and an
// empty login becomes "me".
plRun plSection(const Board& b, State st = {}, const MachineSet& this_mac = {},
                std::vector<gonePlan> gone = {}) {
  if (st.login.empty()) st.login = "me";
  TopicInputs in;
  in.now = kPlNow;
  in.here = HereRemotes{{kPlRepo, true}};
  const Membership m{.id = "t1", .repos = {kPlRepo, "github.com/acme/other"}};
  plRun r;
  for (const BoardPerson& p : b.people) r.people.push_back({.login = p.login});
  r.out = teammatePlans(in, st, m, &b, gone, this_mac, r.people, false);
  return r;
}

// Of three plans one is left: the first ended 25 hours ago and the third is in a repository
// outside the team. With a single teammate there is nothing to choose between, so neither the
// by-person label nor the picker appears.
TEST(TeammatePlans, WhatIsListedAndHow) {
  SummaryPlan old = plPlan("P-1", "done");
  old.ended_at = kPlNow - hours(25);
  SummaryPlan recent = plPlan("P-2", "done");
  recent.ended_at = kPlNow - hours(23);
  SummaryPlan elsewhere = plPlan("P-3");
  elsewhere.repo = "github.com/stranger/x";
  const plRun r = plSection(plBoard({{"ana", {old, recent, elsewhere}}}));
  const wire::TeammatePlans& s = r.out.section;
  EXPECT_EQ(s.label, "Teammates' plans");
  EXPECT_EQ(s.note,
            "Read only. Sent from your teammates' machines; only a plan's owner can answer or "
            "change it.");
  ASSERT_EQ(s.groups.size(), 1u);
  ASSERT_EQ(s.groups[0].rows.size(), 1u);
  EXPECT_EQ(s.groups[0].rows[0].plan.state_line, "done 23 h ago");
  EXPECT_EQ(s.groups[0].rows[0].who, "ana Doe");
  EXPECT_EQ(s.groups[0].line, "ana Doe · 1 plan");
  EXPECT_EQ(s.count_line, "1 person · 1 plan");
  EXPECT_EQ(s.by_person_label, "");
  EXPECT_FALSE(s.picker);
  EXPECT_EQ(r.people[0].plans, (std::vector<std::string>{"ana/ana-m/P-2"}));
  EXPECT_EQ(r.people[0].plans_line, "1 plan");

  // A person who sends an empty list gets no group at all, and the section says so in one line.
  const plRun none = plSection(plBoard({{"ana", {}}}));
  EXPECT_TRUE(none.out.section.groups.empty());
  EXPECT_EQ(none.out.section.none, "No teammate has a plan in motion.");
}

TEST(TeammatePlans, ThisMachineOfflineMachinesAndLeftOut) {
  Board b = plBoard({{"me", {plPlan("P-1")}}, {"ana", {plPlan("P-2")}, "offline"},
                     {"bob", {}, "online", SummaryPlansLeftOut{.cap = 2}}});
  // A second machine of the reader, not flagged as the freshest, so its summary is set on the
  // machine itself.
  BoardMachine other{.id = "me-laptop", .name = "laptop", .presence = "online",
                     .received_at = kPlNow};
  Summary s;
  s.plans = {plPlan("P-9")};
  other.admitted = s;
  b.people[0].machines.push_back(other);
  // Naming "me-m" as this machine removes the reader's P-1 and leaves P-9 from the laptop.
  const plRun r = plSection(b, {}, {"me-m"});
  const wire::TeammatePlans& sec = r.out.section;
  ASSERT_EQ(sec.groups.size(), 3u);
  EXPECT_EQ(sec.groups[0].name, "You");
  ASSERT_EQ(sec.groups[0].rows.size(), 1u);
  EXPECT_EQ(sec.groups[0].rows[0].row, "me/me-laptop/P-9");
  // Groups: you first, then by latest change; ana and bob have no rows.
  std::map<std::string, const wire::TeamPlanGroup*> by;
  for (const wire::TeamPlanGroup& g : sec.groups) by[g.login] = &g;
  ASSERT_TRUE(by.count("ana"));
  // Ana's machine is offline, so her plan turns into a withheld line and not a row.
  EXPECT_TRUE(by["ana"]->rows.empty());
  ASSERT_EQ(by["ana"]->withheld.size(), 1u);
  EXPECT_TRUE(by["ana"]->withheld[0].starts_with("studio offline since "));
  EXPECT_TRUE(by["ana"]->withheld[0].ends_with(" · 1 plan not shown"));
  ASSERT_EQ(by["bob"]->withheld.size(), 1u);
  // Bob sent no plans but left two out, and that alone keeps his group.
  EXPECT_EQ(by["bob"]->withheld[0], "2 more of bob's plans not sent: studio sends at most 8.");
}

TEST(TeammatePlans, LargeTeamsFoldsAndTheFilter) {
  // Three teammates: not large; four: large, only plans in motion listed.
  std::vector<plPerson> three;
  for (std::string l : {"ana", "bob", "cy"}) three.push_back({l, {plPlan("P-1"), plPlan("P-2", "done")}});
  const plRun small = plSection(plBoard(three));
  EXPECT_EQ(small.out.section.by_person_label, "By person");
  EXPECT_TRUE(small.out.section.picker);
  EXPECT_FALSE(small.out.section.recent);
  // Two plans each from three people, with the finished ones listed too.
  EXPECT_EQ(small.out.section.count, 6);
  std::vector<plPerson> four = three;
  four.push_back({"dee", {plPlan("P-1"), plPlan("P-2")}});
  const plRun large = plSection(plBoard(four));
  EXPECT_EQ(large.out.section.by_person_label, "Active, by person");
  // The three finished plans drop out of the list: one each from ana, bob and cy, and two from
  // dee.
  EXPECT_EQ(large.out.section.count, 5);
  ASSERT_TRUE(large.out.section.recent);
  // Eight rows could go in this list and three are taken.
  EXPECT_EQ(large.out.section.recent->rows.size(), 3u);
  for (const wire::TeamPlanGroup& g : large.out.section.groups) {
    if (g.login == "dee") {
      EXPECT_EQ(g.line, "dee Doe · 2 active");
      EXPECT_EQ(g.picker_line, "2 active");
    }
  }

  // Five listed rows, four waiting on this person: four shown, one folded.
  std::vector<SummaryPlan> five;
  for (int i = 0; i < 5; ++i) {
    SummaryPlan p = plPlan("P-" + std::to_string(i));
    // The first four plans each wait on a task of their own, and the questions added below address
    // those tasks to the reader.
    if (i < 4) p.waits = {{"s", "task", "T-" + std::to_string(i)}};
    five.push_back(p);
  }
  Board fb = plBoard({{"ana", five}});
  for (int i = 0; i < 4; ++i)
    fb.people[0].summary.decoded.Edit().questions.push_back({.task = "T-" + std::to_string(i), .addressee = "me"});
  const plRun folded = plSection(fb);
  const wire::TeamPlanGroup& g = folded.out.section.groups[0];
  // The list would stop at three, but the fourth row also waits on the reader and extends it; the
  // fifth does not.
  EXPECT_EQ(g.shown.size(), 4u);
  ASSERT_TRUE(g.more);
  EXPECT_EQ(g.more->count, 1);
  EXPECT_EQ(g.more->sentence, "1 more from ana");
  // One link per task, since no two plans wait on the same one.
  EXPECT_EQ(folded.out.links.size(), 4u);
  EXPECT_EQ(folded.out.links.at("ana/ana-m/T-0").row, "ana/ana-m/P-0");

  // Twelve teammates: the eleventh and twelfth fold.
  std::vector<plPerson> twelve;
  // Starting at 10 keeps every login at two digits, so text order and number order agree.
  for (int i = 0; i < 12; ++i) twelve.push_back({"p" + std::to_string(10 + i), {plPlan("P-1")}});
  const plRun many = plSection(plBoard(twelve));
  ASSERT_TRUE(many.out.section.more_people);
  EXPECT_EQ(many.out.section.more_people->count, 2);
  EXPECT_EQ(many.out.section.more_people->sentence, "2 more people with active plans");

  // The filter on with no teammate's plan in this person's repositories.
  SummaryPlan away = plPlan("P-1");
  // Still a team repository, so the plan is admitted, but not one this person has on this machine.
  away.repo = "github.com/acme/other";
  State st;
  st.login = "me";
  st.plans_mine = true;
  const plRun filtered = plSection(plBoard({{"ana", {away}}}), st);
  ASSERT_TRUE(filtered.out.section.filter);
  EXPECT_TRUE(filtered.out.section.filter->on);
  EXPECT_EQ(filtered.out.section.filter->empty_line,
            "None of your teammates' plans are in your repositories.");
  // Ana is eligible before the filter and not listed after it, hence none of one.
  EXPECT_EQ(filtered.out.section.count_line, "0 of 1 person");
  // Every row in this person's repositories: no filter at all.
  EXPECT_FALSE(plSection(plBoard({{"ana", {plPlan("P-1")}}}), st).out.section.filter);
}

// Three hides meet three rules: P-1 waits on the reader and comes back with a line, P-2 stays
// hidden, and P-3 has a back_at and shows with no line. Two gone plans differ only in id and in
// when they went.
TEST(TeammatePlans, HidesAndGonePlans) {
  SummaryPlan waiting = plPlan("P-1");
  waiting.waits = {{"g", "task", "T-1"}};
  Board b = plBoard({{"ana", {waiting, plPlan("P-2"), plPlan("P-3")}}});
  b.people[0].summary.decoded.Edit().questions = {{.task = "T-1", .addressee = "me"}};
  State st;
  st.login = "me";
  st.hidden_plans = {{.row = "ana/ana-m/P-1"}, {.row = "ana/ana-m/P-2"},
                     {.row = "ana/ana-m/P-3", .back_at = kPlNow}};
  gonePlan g{.row = plPlan("P-8"), .login = "ana", .name = "ana Doe", .machine = "ana-m",
             .mac = "studio", .at = kPlNow - hours(3), .gone_at = kPlNow - hours(1)};
  gonePlan stale = g;
  stale.row.id = "P-9";
  // One hour past the 24-hour window, so P-9 must not appear, while P-8, gone for an hour, must.
  stale.gone_at = kPlNow - hours(25);
  const plRun r = plSection(b, st, {}, {g, stale});
  const wire::TeammatePlans& s = r.out.section;
  ASSERT_TRUE(s.hidden);
  EXPECT_EQ(s.hidden->rows, (std::vector<std::string>{"ana/ana-m/P-2"}));
  EXPECT_EQ(s.hidden->sentence, "1 hidden");
  std::map<std::string, wire::TeamPlanRow> rows;
  for (const wire::TeamPlanRow& row : s.groups[0].rows) rows[row.row] = row;
  EXPECT_EQ(rows["ana/ana-m/P-1"].back_line, "hidden · back because it waits on you");
  EXPECT_FALSE(rows["ana/ana-m/P-1"].hidden);
  EXPECT_FALSE(rows["ana/ana-m/P-3"].hidden);
  EXPECT_EQ(rows["ana/ana-m/P-3"].back_line, "");
  EXPECT_TRUE(rows["ana/ana-m/P-8"].gone);
  // This is the time the copy was received, three hours before noon, and not the time the plan
  // went.
  EXPECT_EQ(rows["ana/ana-m/P-8"].last_copy, "last copy 09:00");
  EXPECT_FALSE(rows.count("ana/ana-m/P-9"));
  EXPECT_EQ(s.groups[0].rows[0].row, "ana/ana-m/P-1");  // waiting on this person first
}

}  // namespace
}  // namespace kesh::team
