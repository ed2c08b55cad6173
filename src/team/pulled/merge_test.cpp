/*
 * Checks the merge, the board instant and the machine labels on boards built in memory. The choice
 * per issue key is driven by a table: short report records are turned into a board, the board is
 * merged, and the place where the key landed is read back as one string to compare. The other
 * tests build their boards by hand to look at list order, machine facts and labels. Times are
 * fixed around one instant, so ages follow from the data and not from a clock.
 */
#include "team/pulled/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::team {
namespace {

// Set as the instant of the merged boards, so a report's age is simply its distance from 10:30.
const Time kMergeAt = FromCivil(2026, 3, 5, 10, 30, 0);

// One report of a task under key "K": from a machine, reported `ago` before
// the instant; held or not, claimed at `claimed` (zero for none), or an
// untaken listing with an author.
struct mgReport {
  // The author is read for a listing only; claims and held tasks are built without one.
  std::string person;   // login of the reporter
  std::string machine;  // machine id
  Duration ago{};
  enum { kClaim, kHeld, kListed } kind = kClaim;
  Time claimed{};
  std::string state = "active";
  std::string author;
};

// A board where each report is one machine's admitted summary.
Board mgBoardOf(const std::vector<mgReport>& reports, std::vector<std::string> logins) {
  // No person gets a summary and no machine is marked freshest, so each report reaches the merge
  // as an admitted one.
  Board b;
  b.at = kMergeAt;
  for (const std::string& l : logins) b.people.push_back({.login = l});
  for (const mgReport& r : reports) {
    Summary s;
    if (r.kind == mgReport::kListed) {
      // The task id is made from the machine id, which lets the result show whose row was chosen,
      // for example T-a for machine a.
      s.untaken_mirrored.push_back({.key = "K", .id = "T-" + r.machine, .title = "Fix",
                                    .state = r.state, .repo = "github.com/acme/app",
                                    .author = r.author});
    } else {
      s.root_tasks.push_back({.id = "T-" + r.machine, .title = "Fix", .state = r.state,
                              .issue_key = "K", .held = r.kind == mgReport::kHeld,
                              .claimed_at = r.claimed});
    }
    for (BoardPerson& p : b.people) {
      // A report whose person is not among the logins is silently left out of the board.
      if (p.login != r.person) continue;
      BoardMachine m{.id = r.machine, .name = r.machine, .received_at = kMergeAt - r.ago};
      m.admitted = s;
      p.machines.push_back(m);
    }
  }
  return b;
}

// Where key K landed: "login:task id:state", "not taken:…", or "dropped".
std::string mgWhere(const Board& merged) {
  // People are searched before the not-taken list and the first hit is returned, so a key placed
  // twice would show its first place only.
  for (const BoardPerson& p : merged.people) {
    if (!p.summary.decoded) continue;
    for (const SummaryTask& t : p.summary.decoded->root_tasks)
      if (t.issue_key == "K") return p.login + ":" + t.id + ":" + t.state;
  }
  for (const SummaryTask& t : merged.not_taken)
    if (t.issue_key == "K") return "not taken:" + t.id + ":" + t.state;
  return "dropped";
}

TEST(MergeBoard, WhereAReportedIssueGoes) {
  using std::chrono::minutes;
  const Time ten = FromCivil(2026, 3, 5, 10, 0, 0);
  const Time tenFive = FromCivil(2026, 3, 5, 10, 5, 0);
  struct Case {
    const char* name;
    std::vector<mgReport> reports;
    std::string want;
  };
  // The first three cases are settled among holders, the rest among claims and listings. In the
  // case with the older claim, id and home come from ana's 30-minute-old claim but the state done
  // comes from bob's fresh listing, since stranger matches no login. The two cases at 15 and 16
  // minutes sit on either side of the freshness limit.
  const std::vector<Case> cases = {
      {"a stale holder beats a fresh listing",
       {{.person = "ana", .machine = "a", .ago = minutes(20), .kind = mgReport::kHeld,
         .state = "active"},
        {.person = "bob", .machine = "b", .kind = mgReport::kListed, .state = "ready",
         .author = "zed"}},
       "ana:T-a:active"},
      {"the earlier claim wins",
       {{.person = "ana", .machine = "a", .kind = mgReport::kHeld, .claimed = tenFive},
        {.person = "bob", .machine = "b", .kind = mgReport::kHeld, .claimed = ten}},
       "bob:T-b:active"},
      {"without a claim time machine a wins",
       {{.person = "bob", .machine = "b", .kind = mgReport::kHeld, .claimed = ten},
        {.person = "ana", .machine = "a", .kind = mgReport::kHeld}},
       "ana:T-a:active"},
      {"a claim and a listing at one instant: the claim, with its state",
       {{.person = "bob", .machine = "b", .kind = mgReport::kListed, .state = "ready"},
        {.person = "ana", .machine = "a", .kind = mgReport::kClaim, .state = "active"}},
       "ana:T-a:active"},
      {"an older claim shows with the listing's state under the claimer",
       {{.person = "ana", .machine = "a", .ago = minutes(30), .kind = mgReport::kClaim,
         .state = "active"},
        {.person = "bob", .machine = "b", .kind = mgReport::kListed, .state = "done",
         .author = "stranger"}},
       "ana:T-a:done"},
      {"an author differing only in case takes the listing",
       {{.person = "bob", .machine = "b", .kind = mgReport::kListed, .state = "ready",
         .author = "ANA"}},
       "ana:T-b:ready"},
      {"an author who is no teammate: not taken",
       {{.person = "bob", .machine = "b", .kind = mgReport::kListed, .state = "ready",
         .author = "stranger"}},
       "not taken:T-b:ready"},
      {"only reports older than 15 minutes and no holder: dropped",
       {{.person = "bob", .machine = "b", .ago = minutes(16), .kind = mgReport::kClaim},
        {.person = "ana", .machine = "a", .ago = minutes(40), .kind = mgReport::kListed}},
       "dropped"},
      {"exactly 15 minutes is still fresh",
       {{.person = "bob", .machine = "b", .ago = minutes(15), .kind = mgReport::kClaim}},
       "bob:T-b:active"},
  };
  for (const Case& c : cases) {
    const Board b = mgBoardOf(c.reports, {"ana", "bob"});
    // A full copy taken before the merge is compared afterwards, since the merged board shares
    // summaries with its input and a write through a shared one would show here.
    const Board before = b;
    EXPECT_EQ(mgWhere(mergeBoard(b)), c.want) << c.name;
    EXPECT_EQ(b, before) << c.name << ": the input changed";
  }
}

TEST(MergeBoard, TheWinnerDoesNotDependOnReportOrder) {
  const Time ten = FromCivil(2026, 3, 5, 10, 0, 0);
  // Machines a and c claim at the same time and b has no claim time, so the machine id has to
  // break the tie.
  std::vector<mgReport> rs = {
      {.person = "ana", .machine = "c", .kind = mgReport::kHeld, .claimed = ten},
      {.person = "bob", .machine = "b", .kind = mgReport::kHeld},
      {.person = "ana", .machine = "a", .kind = mgReport::kHeld, .claimed = ten}};
  const std::string want = mgWhere(mergeBoard(mgBoardOf(rs, {"ana", "bob"})));
  EXPECT_EQ(want, "ana:T-a:active");
  std::reverse(rs.begin(), rs.end());
  // Both the reports and the logins are reversed, so neither the order of machines nor a person's
  // position can be what decides.
  EXPECT_EQ(mgWhere(mergeBoard(mgBoardOf(rs, {"bob", "ana"}))), want);
}

TEST(MergeBoard, PeopleListsAndTheNotTakenOrder) {
  Board b;
  b.at = kMergeAt;
  BoardPerson ana{.login = "ana", .presence = "online", .received_at = kMergeAt};
  // This summary belongs to studio, the machine marked freshest below, so its rows are expected
  // under m1.
  Summary own;
  own.capacity = "available";
  own.counts.waiting_on_owner = 2;
  own.root_tasks = {{.id = "T-1", .title = "Own"}};
  own.agents = {{.name = "ag1"}};
  // None of the listings names an author, so no teammate can take them and all three go to the
  // not-taken list. Two share a since time to test the tie-break.
  own.untaken_mirrored = {
      {.key = "acme/app#1", .id = "T-7", .since = kMergeAt - std::chrono::hours(2)},
      {.key = "acme/app#3", .id = "T-8", .since = kMergeAt - std::chrono::hours(1)},
      {.key = "acme/app#2", .id = "T-9", .since = kMergeAt - std::chrono::hours(1)}};
  ana.summary.decoded = own;
  BoardMachine studio{.id = "m1", .name = "studio", .presence = "online",
                      .received_at = kMergeAt, .freshest = true};
  BoardMachine laptop{.id = "m2", .name = "laptop", .presence = "idle", .received_at = kMergeAt};
  Summary lap;
  lap.agents = {{.name = "ag2"}};
  lap.questions = {{.task = "T-1", .text = "Which?"}};
  laptop.admitted = lap;
  ana.machines = {studio, laptop};
  BoardPerson bob{.login = "bob"};  // machine reports only
  BoardMachine bm{.id = "m3", .name = "air", .received_at = kMergeAt};
  Summary bs;
  bs.completed = {{.id = "T-4"}};
  bm.admitted = bs;
  bob.machines = {bm};
  BoardPerson cy{.login = "cy"};  // nothing at all
  b.people = {ana, bob, cy};

  const Board m = mergeBoard(b);
  const BoardPerson& a = m.people[0];
  ASSERT_TRUE(a.summary.decoded);
  // Reports by machine name: laptop before studio.
  ASSERT_EQ(a.summary.decoded->agents.size(), 2u);
  EXPECT_EQ(a.summary.decoded->agents[0].name, "ag2");
  EXPECT_EQ(a.on.agents, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(a.on.questions, (std::vector<std::string>{"m2"}));
  // The capacity is that of the person summary; the laptop's report adds rows but does not replace
  // such fields.
  EXPECT_EQ(a.summary.decoded->capacity, "available");
  EXPECT_TRUE(a.summary.decoded->untaken_mirrored.empty());
  ASSERT_EQ(a.summary.decoded->root_tasks.size(), 1u);
  // The task had no machine of its own; the merge wrote in the one that reported it.
  EXPECT_EQ(a.summary.decoded->root_tasks[0].machine, "m1");
  ASSERT_EQ(a.macs.size(), 2u);
  // The facts follow the same order as the reports, so studio is second here although it comes
  // first on the board.
  EXPECT_EQ(a.macs[1].machine, "m1");
  EXPECT_EQ(a.macs[1].waiting, 2);
  EXPECT_EQ(a.Attention(), 2);
  EXPECT_FALSE(a.summary.decoded->drawn_only);

  // Bob has only a machine report, so a summary is made for him and marked drawn_only; cy has no
  // rows and gets none.
  ASSERT_TRUE(m.people[1].summary.decoded);
  EXPECT_TRUE(m.people[1].summary.decoded->drawn_only);
  EXPECT_EQ(m.people[1].summary.decoded->completed.size(), 1u);
  EXPECT_FALSE(m.people[2].summary.decoded);

  std::vector<std::string> keys;
  for (const SummaryTask& t : m.not_taken) keys.push_back(t.issue_key);
  // The newest come first: #2 and #3 are an hour old and fall back to key order, #1 is two hours
  // old and comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"acme/app#2", "acme/app#3", "acme/app#1"}));
  // A listing becomes a task row with version 1 and the machine that reported it.
  EXPECT_EQ(m.not_taken[0].version, 1);
  EXPECT_EQ(m.not_taken[0].machine, "m1");

  EXPECT_TRUE(mergeBoard(Board{}).people.empty());
  EXPECT_TRUE(mergeBoard(Board{}).not_taken.empty());
}

TEST(BoardInstant, AtElseTheLatestReceivedTime) {
  Board b;
  const Time t1 = FromCivil(2026, 3, 5, 9, 0, 0);
  const Time t2 = FromCivil(2026, 3, 5, 9, 30, 0);
  b.people = {{.login = "a", .received_at = t1}, {.login = "b"}};
  b.people[1].machines = {{.id = "m", .received_at = t2}};
  // The latest time sits on a machine, not on a person, so both levels have to be searched.
  EXPECT_EQ(boardInstant(b), t2);
  b.at = kMergeAt;
  EXPECT_EQ(boardInstant(b), kMergeAt);
  EXPECT_TRUE(IsZero(boardInstant(Board{})));
}

TEST(MachineLabels, RepeatsNumberedInIdOrderAndSilentMachinesUnlabelled) {
  const Time ref = kMergeAt;
  BoardPerson p{.login = "ana"};
  // The machines are deliberately out of id order. m0 has been silent for 25 hours and gets no
  // label, nor does it use up a number, so m1 is plain studio. m8 has been silent for longer but
  // is labelled because it is the freshest, and the unnamed m9 shows its id.
  p.machines = {
      {.id = "m3", .name = "studio", .received_at = ref},
      {.id = "m1", .name = "studio", .received_at = ref},
      {.id = "m0", .name = "studio", .received_at = ref - std::chrono::hours(25)},
      {.id = "m9", .name = "", .received_at = ref},
      {.id = "m2", .name = "studio", .received_at = ref - std::chrono::hours(2)},
      {.id = "m8", .name = "old", .received_at = ref - std::chrono::hours(30), .freshest = true},
  };
  const std::map<std::string, std::string> want = {
      {"m1", "studio"}, {"m2", "studio (2)"}, {"m3", "studio (3)"}, {"m9", "m9"}, {"m8", "old"}};
  EXPECT_EQ(personMacNames(ref, p), want);

  Board b;
  b.at = ref;
  b.people = {p, {.login = "bob"}};
  // The id m1 is also one of ana's, which makes the two labels collide in the board-wide map.
  b.people[1].machines = {{.id = "m1", .name = "bob-mac", .received_at = ref}};
  EXPECT_EQ(macNames(&b).at("m1"), "bob-mac");  // the later person's label
  EXPECT_TRUE(macNames(nullptr).empty());
}

}  // namespace
}  // namespace kesh::team
