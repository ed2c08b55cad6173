/*
 * Checks that the digest from TopicInputsKey moves when an input moves and holds still when the
 * clock crosses nothing the page shows. keyWorld owns a signed-in state, a sender and a puller
 * holding one board, and hands out inputs that point at them. Two tests take a key, move one thing
 * and take the key again; a third steps the clock and sets the inputs key beside the change key of
 * the page built from the same inputs. Keys are compared only within one keyWorld, because a board
 * enters the digest by its address.
 */
#include "topics/team/page/inputs_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "team/puller.h"
#include "team/sender.h"
#include "topics/team/page/board_person_fixture.h"
#include "topics/team/page/topic.h"

namespace kesh::team {
namespace {

const Time kKeyNow = FromCivil(2026, 5, 1, 14, 30, 0);
// Shared by the team and bo's rows: clockSides passes over an untaken row whose repository the
// team does not have, so its filing would not be keyed.
const std::string kApp = "github.com/acme/app";

Membership keyCore() { return Membership{.id = "t1", .name = "Core", .role = "owner", .repos = {kApp}}; }

// TopicInputsKey reads the sender and the puller team by team from st.Teams(), so without this
// team the board and its thresholds would stay out of the digest.
State keySignedIn() {
  State st;
  st.login = "ann";
  st.key = Secret("k-1");
  st.mode = "team";
  st.teams = std::vector<Membership>{keyCore()};
  return st;
}

BoardPerson keyPerson(const std::string& login, Time at, Summary s) {
  return OnlineBoardPerson(login, at, std::move(s));
}

// bo's rows sit just short of each threshold the page compares the clock
// against: his report is 90 s old (a plan row says "as of" past 2 min), a
// plan ended 23 h 59 min ago (off the section past a day), a task completed
// a day less 90 s ago (off the landed lane past a day), and an untaken row
// was filed 40 s ago (its words carry its age).
Board keyBoard(Time now) {
  Summary bo;
  bo.agents = {SummaryAgent{.name = "build", .repo = kApp, .state = "working"}};
  // P-1 has no end time, so it stays listed and can only turn stale; P-2 reaches a full day after
  // its end one minute past now and then drops out.
  bo.plans = {
      SummaryPlan{.id = "P-1", .title = "Ship it", .repo = kApp, .state = "in_motion", .started_at = now - kHour,
                  .changed_at = now - kHour},
      SummaryPlan{.id = "P-2", .title = "Old one", .repo = kApp, .state = "done", .started_at = now - 48 * kHour,
                  .ended_at = now - 24 * kHour + kMinute, .changed_at = now - 24 * kHour + kMinute},
  };
  // Aged 86,310 s at the start. clockSides asks for more than the window, so at +90 s, exactly a
  // day, the task is still in the lane; the pass at +95 s is the first to find it out.
  bo.completed = {SummaryCompleted{.id = "T-c", .title = "Landed", .agent = "build",
                                   .completed_at = now - 24 * kHour + 90 * kSecond, .repo = kApp}};
  // The base world mirrors no issue, so the filing is dated from since; an issue found under the
  // row's key with a created_at would date it instead.
  bo.untaken_mirrored = {SummaryUntaken{.key = "t1/github.com/acme/app#7", .id = "T-n", .title = "Nobody's",
                                        .state = "ready", .repo = kApp, .since = now - 40 * kSecond}};
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = now;
  b.repos = {{.remote = kApp, .visibility = "private"}};
  b.people = {keyPerson("bo", now - 90 * kSecond, bo), keyPerson("ann", now, Summary{})};
  return b;
}

// One machine's team page inputs, each part held where the key reads it.
struct keyWorld {
  State st = keySignedIn();
  Sender sent;
  Puller boards;
  // Holds values only; its pointers stay unset, so a test can copy it away and put it back without
  // touching the three members above.
  TopicInputs in;

  keyWorld() {
    boards.Arrived("t1", kKeyNow, keyBoard(kKeyNow));
    in.now = kKeyNow;
    in.me = MeInputs{.login = "ann", .name = "Ann", .provenance = "git"};
    in.reachable = true;
    in.reachable_since = kKeyNow - kHour;
    in.here = HereRemotes{{kApp, true}};
    in.workspaces = {WorkspaceScope{.key = "w1", .repositories = {kApp}}};
    in.machine_id = "m-ann";
  }
  // The pointers are set on a copy at each call, so the next key sees whatever was done to st,
  // sent or boards. The world must outlive the result.
  TopicInputs inputs() {
    TopicInputs out = in;
    out.state = &st;
    out.sent = &sent;
    out.boards = &boards;
    return out;
  }
  std::string key() { return TopicInputsKey(inputs()); }
  // The yardstick: the change key of a page really built from the same inputs. A key that fails is
  // recorded as a test failure and comes back as empty text.
  std::string pageKey() {
    Result<std::string> k = Topic(inputs()).SteadyKey();
    EXPECT_TRUE(k.has_value());
    return k ? *k : "";
  }
};

TEST(TopicInputsKey, EachInputMovedAloneMovesTheKey) {
  struct Case {
    const char* name;
    std::function<void(keyWorld&)> move;
  };
  // Pulling an equal board a second later must move the key too: boardFacts names a board by its
  // address and times and does not compare the people in it, so that page is simply built again.
  const Case cases[] = {
      {"a team selected", [](keyWorld& w) { w.st.selected = "t1"; }},
      {"a plan hidden", [](keyWorld& w) { w.st.hidden_plans.push_back({.row = "bo/m-bo/P-1", .at = kKeyNow}); }},
      {"the switch on Solo", [](keyWorld& w) { w.st.mode = "solo"; }},
      {"signed out", [](keyWorld& w) { w.st.key = Secret(""); }},
      {"a team joined",
       [](keyWorld& w) { w.st.teams->push_back(Membership{.id = "t2", .name = "Web", .role = "member", .repos = {}}); }},
      {"a repository added to the team", [](keyWorld& w) { (*w.st.teams)[0].repos.push_back("github.com/acme/web"); }},
      {"the owner's name", [](keyWorld& w) { w.in.me.name = "Ann Lee"; }},
      {"the service out of reach", [](keyWorld& w) { w.in.reachable = false; }},
      {"reachable since another time", [](keyWorld& w) { w.in.reachable_since = kKeyNow - kMinute; }},
      {"an invitation", [](keyWorld& w) { w.in.invites.push_back({.team = "Web", .from = "cy", .code = "c-1"}); }},
      {"the repository candidates",
       [](keyWorld& w) { w.in.candidates = CandidateSet{.asked_at = kKeyNow, .repos = {{.remote = kApp}}}; }},
      {"the work-ledger tool's answer",
       [](keyWorld& w) { w.in.mo.tasks["T-1"] = MoAnswer{.at = kKeyNow, .collisions = {{.who = "bo"}}}; }},
      {"the work-ledger tool's note", [](keyWorld& w) { w.in.mo.note = "mo is not installed"; }},
      {"a pull request merged here",
       [](keyWorld& w) { w.in.prs["github.com/acme/app/pull/3"] = TopicPR{.state = "merged", .at = kKeyNow}; }},
      {"a repository no longer here", [](keyWorld& w) { w.in.here = HereRemotes{}; }},
      {"a workspace added", [](keyWorld& w) { w.in.workspaces.push_back({.key = "w2", .repositories = {}}); }},
      {"a mirrored issue", [](keyWorld& w) { w.in.issues.push_back({.repo = kApp, .number = 7, .url = "u"}); }},
      {"this machine's id", [](keyWorld& w) { w.in.machine_id = "m-other"; }},
      {"the plan copies old", [](keyWorld& w) { w.in.plan_copies_old["t1"] = true; }},
      {"plan copies refused", [](keyWorld& w) { w.in.plan_copies_refused["t1"] = 2; }},
      {"a summary sent",
       [](keyWorld& w) {
         Summary s;
         s.person.login = "ann";
         s.capacity = "available";
         w.sent.Sent("t1", s, "", kKeyNow);
       }},
      {"the same board pulled again", [](keyWorld& w) { w.boards.Arrived("t1", kKeyNow + kSecond, keyBoard(kKeyNow)); }},
      {"the service unreachable: the board frozen", [](keyWorld& w) { w.boards.Unreachable("t1", kKeyNow); }},
      {"the service refused", [](keyWorld& w) { w.boards.Refused("t1", "The service refused.", kKeyNow); }},
      {"this machine refused", [](keyWorld& w) { w.boards.RefusedHere("t1", "Too big.", kKeyNow); }},
      {"the board forgotten", [](keyWorld& w) { w.boards.Forget("t1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyWorld w;
    const std::string before = w.key();
    ASSERT_FALSE(before.empty());
    // Keying the same inputs twice must agree, or the inequality after the move would prove
    // nothing.
    EXPECT_EQ(w.key(), before) << "nothing moved";
    c.move(w);
    EXPECT_NE(w.key(), before);
  }
}

// Each member of the inputs' field table, and a member of each record it
// holds, moved alone moves the key; a member added to the table without a
// case here fails the test, so none enters the key untried.
TEST(TopicInputsKey, EveryTabledMemberMovesTheKey) {
  using Move = std::function<void(TopicInputs&)>;
  // Keyed by field-table name, with one move for each value tried. The moves index and dereference
  // without checks, as in invites[0] and candidates->asked_at, so the inputs filled in below must
  // hold whatever a move reaches.
  const std::map<std::string, std::vector<Move>> cases = {
      {"me",
       {[](TopicInputs& in) { in.me.login = "bo"; }, [](TopicInputs& in) { in.me.name = "Bo"; },
        [](TopicInputs& in) { in.me.provenance = "service"; }}},
      {"reachable", {[](TopicInputs& in) { in.reachable = false; }}},
      {"reachable_since", {[](TopicInputs& in) { in.reachable_since += kSecond; }}},
      {"invites", {[](TopicInputs& in) { in.invites.clear(); }, [](TopicInputs& in) { in.invites[0].code = "c-2"; }}},
      {"candidates",
       {[](TopicInputs& in) { in.candidates.reset(); }, [](TopicInputs& in) { in.candidates->asked_at += kSecond; },
        [](TopicInputs& in) { in.candidates->repos.clear(); }}},
      {"mo",
       {[](TopicInputs& in) { in.mo.present = false; }, [](TopicInputs& in) { in.mo.note = "old"; },
        [](TopicInputs& in) { in.mo.tasks["T-1"].at += kSecond; },
        [](TopicInputs& in) { in.mo.tasks["T-1"].collisions[0].who = "cy"; },
        [](TopicInputs& in) { in.mo.tasks["T-1"].collisions[0].artifacts[0].kind = "issue"; },
        [](TopicInputs& in) { in.mo.tasks["T-1"].collisions[0].artifacts[0].ref = "#4"; },
        [](TopicInputs& in) { in.mo.tasks["T-1"].collisions[0].artifacts[0].at += kSecond; }}},
      {"prs",
       {[](TopicInputs& in) { in.prs.begin()->second.state = "open"; },
        [](TopicInputs& in) { in.prs.begin()->second.at += kSecond; }}},
      {"here", {[](TopicInputs& in) { in.here->begin()->second = false; }, [](TopicInputs& in) { in.here.reset(); }}},
      {"workspaces",
       {[](TopicInputs& in) { in.workspaces[0].key = "w2"; },
        [](TopicInputs& in) { in.workspaces[0].repositories.clear(); }}},
      {"issues", {[](TopicInputs& in) { in.issues[0].number = 8; }}},
      {"machine_id", {[](TopicInputs& in) { in.machine_id = "m-other"; }}},
      {"plan_copies_old", {[](TopicInputs& in) { in.plan_copies_old["t1"] = false; }}},
      {"plan_copies_refused", {[](TopicInputs& in) { in.plan_copies_refused["t1"] = 3; }}},
  };
  std::vector<std::string> tabled;
  json::internal::ForEachField<TopicInputs>([&](const auto& f) { tabled.emplace_back(f.key); });
  std::vector<std::string> tried;
  // A std::map is walked in name order, so only tabled needs sorting. The comparison works both
  // ways: a case that names no tabled field fails as well.
  for (const auto& [name, moves] : cases) tried.push_back(name);
  std::sort(tabled.begin(), tabled.end());
  EXPECT_EQ(tried, tabled);

  keyWorld w;
  w.in.invites = {{.team = "Web", .from = "cy", .code = "c-1"}};
  w.in.candidates = CandidateSet{.asked_at = kKeyNow, .repos = {{.remote = kApp}}};
  w.in.mo = MoWitness{.present = true,
                      .note = "",
                      .tasks = {{"T-1", MoAnswer{.at = kKeyNow,
                                                 .collisions = {{.who = "bo",
                                                                 .artifacts = {{.kind = "PR",
                                                                                .ref = "#3",
                                                                                .at = kKeyNow}}}}}}}};
  w.in.prs = {{"github.com/acme/app/pull/3", TopicPR{.state = "merged", .at = kKeyNow}}};
  w.in.issues = {{.repo = kApp, .number = 7, .url = "u"}};
  w.in.plan_copies_old = {{"t1", true}};
  w.in.plan_copies_refused = {{"t1", 2}};
  const TopicInputs base = w.in;
  const std::string before = w.key();
  for (const auto& [name, moves] : cases) {
    for (size_t i = 0; i < moves.size(); ++i) {
      SCOPED_TRACE(name + " #" + std::to_string(i));
      // Undoes the previous move, so a key that differs does so by this move alone.
      w.in = base;
      moves[i](w.in);
      EXPECT_NE(w.key(), before);
    }
  }
  // With the base values back the first key must return, which shows that nothing else in the
  // world drifted meanwhile.
  w.in = base;
  EXPECT_EQ(w.key(), before);
}

// The page is built at each pass (every 5 s) across every threshold bo's
// rows cross; wherever the page's change key moved the inputs key moved
// with it, and where the clock crossed nothing the inputs key stays, so no
// page is built.
TEST(TopicInputsKey, TheClockMovesItOnlyWhereThePageReadsIt) {
  keyWorld w;
  // Sets the clock, leaves it set and takes both keys. Nothing but now changes between calls, so a
  // key that moves was moved by the clock.
  const auto at = [&w](Time now) {
    w.in.now = now;
    return std::pair{w.key(), w.pageKey()};
  };

  // The fixture crosses every threshold: what it shows at first and last.
  w.in.now = kKeyNow;
  // At +5 min bo's report is 6 min 30 s old, P-2 ended 24 h 4 min ago, T-c landed 24 h 3 min 30 s
  // ago and T-n was filed 5 min 40 s ago, so each row reads differently from the start.
  const wire::TeamTopic first = Topic(w.inputs());
  w.in.now = kKeyNow + 5 * kMinute;
  const wire::TeamTopic last = Topic(w.inputs());
  const auto planRows = [](const wire::TeamTopic& t) {
    std::vector<std::string> rows;
    if (!t.teams[0].teammate_plans) return rows;
    for (const wire::TeamPlanGroup& g : t.teams[0].teammate_plans->groups) {
      for (const wire::TeamPlanRow& r : g.rows) rows.push_back(r.row + (r.as_of.empty() ? "" : " stale"));
    }
    return rows;
  };
  EXPECT_EQ(planRows(first), (std::vector<std::string>{"bo/m-bo/P-1", "bo/m-bo/P-2"}));
  EXPECT_EQ(planRows(last), (std::vector<std::string>{"bo/m-bo/P-1 stale"}));
  EXPECT_EQ(first.teams[0].landed.size(), 1u);
  EXPECT_TRUE(last.teams[0].landed.empty());
  ASSERT_EQ(first.teams[0].not_taken.size(), 1u);
  ASSERT_EQ(last.teams[0].not_taken.size(), 1u);
  EXPECT_NE(first.teams[0].not_taken[0].filed, last.teams[0].not_taken[0].filed);

  // Counted so that the loop cannot pass emptily: without page moves its check would not run, and
  // a key that moved at each of the 72 passes would satisfy it.
  int page_moves = 0;
  int quiet_passes = 0;
  auto [key, page] = at(kKeyNow);
  for (Time now = kKeyNow + 5 * kSecond; now <= kKeyNow + 6 * kMinute; now += 5 * kSecond) {
    SCOPED_TRACE(FormatRFC3339(now));
    const auto [next_key, next_page] = at(now);
    // Checked in one direction only: a key that moves under a still page costs a build, while a
    // page that moves under a still key would be left stale.
    if (next_page != page) {
      ++page_moves;
      EXPECT_NE(next_key, key) << "the page moved with the inputs key where it was";
    }
    if (next_key == key) ++quiet_passes;
    key = next_key;
    page = next_page;
  }
  // At least one move for each threshold: the as-of text, the ended plan, the landed task and the
  // filing's words. The quiet passes also need the puller's merged board, since for a board
  // without one clockSides keys the whole clock.
  EXPECT_GE(page_moves, 4);
  // Past the last threshold only the untaken row's minutes move the page.
  EXPECT_GE(quiet_passes, 40);
}

}  // namespace
}  // namespace kesh::team
