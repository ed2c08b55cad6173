/*
 * Checks how this machine is recognised on a board, and how a page's strip and filtered texts are
 * ranked, counted and worded. Boards, summaries and wire rows are built by hand. thisMacOn and
 * reachability return their answers, while strip and filtered write into the page they are given,
 * so those tests read the page after the call. The set of machine ids links the parts: thisMacOn
 * yields it, and strip takes it to leave out rows that the local summary already counts. Times
 * hang on one fixed instant, which makes the ages in the expected phrases exact.
 */
#include "team/pulled/merge.h"
#include "topics/team/page/strip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::team {
namespace {

const Time kStripNow = FromCivil(2026, 3, 5, 12, 0, 0);

SummaryPlan stripPlanOf(std::string id, std::string hash) {
  SummaryPlan p;
  p.id = std::move(id);
  p.hash = std::move(hash);
  return p;
}

// This machine's last summary: sent from "studio" with plans P-1 and P-2.
Summary mineFromStudio() {
  Summary s;
  s.person.login = "ann";
  s.person.machine = "studio";
  s.plans = {stripPlanOf("P-1", "h1"), stripPlanOf("P-2", "h2")};
  return s;
}

// A board where ann has machines m-old ("studio", its summary admitted),
// m-lap ("laptop") and m-own ("studio", the supplier of ann's own summary).
Board boardFor(std::vector<SummaryPlan> admitted, std::vector<SummaryPlan> own) {
  // bob comes first and also has a machine named "studio", so a match by name that strayed beyond
  // the asked login would return m-bob and fail the cases.
  Board b;
  BoardPerson bob{.login = "bob"};
  bob.machines = {{.id = "m-bob", .name = "studio"}};
  BoardPerson ann{.login = "ann"};
  BoardMachine old{.id = "m-old", .name = "studio"};
  Summary a;
  a.plans = std::move(admitted);
  old.admitted = a;
  BoardMachine lap{.id = "m-lap", .name = "laptop"};
  lap.admitted = mineFromStudio();  // the right plans under another name
  // The supplier carries no admitted summary; its plans sit in ann.summary.decoded, filled below
  // from own, and the lookup has to go there for the machine marked freshest.
  BoardMachine supplier{.id = "m-own", .name = "studio", .freshest = true};
  ann.machines = {old, lap, supplier};
  Summary s;
  s.plans = std::move(own);
  ann.summary.decoded = s;
  b.people = {bob, ann};
  return b;
}

TEST(ThisMacOn, FindsThisMachineByIdOrByNameAndAnUnchangedPlan) {
  // Against mine, P-2 with h2 on m-old still matches, while P-1 on m-own went from h1 to
  // "changed". One equal hash is enough, so the answer by name is m-old alone.
  const Board unchanged = boardFor({stripPlanOf("P-2", "h2")}, {stripPlanOf("P-1", "changed")});
  const Board changed = boardFor({stripPlanOf("P-2", "new")}, {stripPlanOf("P-1", "also new")});
  // m-old matches through P-1 and m-own through P-2. Two ids fit one name, which is why the result
  // is a set.
  const Board both = boardFor({stripPlanOf("P-1", "h1")}, {stripPlanOf("P-2", "h2")});
  const Summary mine = mineFromStudio();
  Summary nameless = mine;
  nameless.person.machine.clear();
  Summary planless = mine;
  planless.plans.clear();
  struct Case {
    std::string name;
    const Board* board;
    std::string login;
    std::string id;
    const Summary* mine;
    std::optional<MachineSet> want;
  };
  // An id found among the login's machines settles it alone: m-lap wins although its name is not
  // "studio". With an unknown id such as m-new, the name and at least one plan hash must both
  // agree, which rules out m-lap despite its equal plans. Logins compare exactly, so "Ann" finds
  // nobody.
  const Case cases[] = {
      {"no board", nullptr, "ann", "m-old", &mine, std::nullopt},
      {"login absent", &unchanged, "Ann", "m-old", &mine, std::nullopt},
      {"matching id", &unchanged, "ann", "m-lap", &mine, MachineSet{"m-lap"}},
      {"old id, same name, one unchanged hash", &unchanged, "ann", "m-new", &mine, MachineSet{"m-old"}},
      {"every hash changed", &changed, "ann", "m-new", &mine, std::nullopt},
      {"the supplier is read through the person's own summary", &both, "ann", "", &mine,
       MachineSet{"m-old", "m-own"}},
      {"a summary naming no machine", &unchanged, "ann", "m-new", &nameless, std::nullopt},
      {"a summary without plans", &unchanged, "ann", "m-new", &planless, std::nullopt},
      {"an id of another person's machine", &unchanged, "ann", "m-bob", &mine, MachineSet{"m-old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thisMacOn(c.board, c.login, c.id, *c.mine), c.want);
  }
}

wire::TeamPerson personOf(std::string login, std::string presence, int64_t age_s = 0) {
  wire::TeamPerson p;
  p.login = login;
  // The login doubles as the name, so the expected sentences cannot tell which of the two was
  // printed.
  p.name = login;
  p.presence = std::move(presence);
  p.age_s = age_s;
  return p;
}

TEST(Reachability, PresenceAndTheOldestQuestion) {
  struct Case {
    std::string presence;
    int64_t age_s;
    int64_t waiting;
    Duration oldest;
    Reach want;
  };
  // An unanswered question turns an online person away at 60 minutes, not at 59, and its age
  // counts only while waiting is above zero: 3 hours with none waiting stays live. For someone
  // already away the question's age replaces the presence age, cut to whole units, so 90 s gives
  // "away 1 min" and not the 5 min of age_s. An age of 0 adds no time to the word.
  const Case cases[] = {
      {"suspended", 0, 3, 2 * kHour, {"offline", "offline"}},
      {"offline", 600, 0, {}, {"offline", "offline 10 min"}},
      {"online", 0, 1, 59 * kMinute, {"live", "live"}},
      {"online", 0, 1, 60 * kMinute, {"away", "away 1 h"}},
      {"online", 0, 0, 3 * kHour, {"live", "live"}},
      {"away", 0, 0, {}, {"away", "away"}},
      {"away", 300, 0, {}, {"away", "away 5 min"}},
      {"away", 300, 2, 90 * kSecond, {"away", "away 1 min"}},
      {"", 0, 0, {}, {"live", "live"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presence + " " + std::to_string(c.waiting));
    EXPECT_EQ(reachability(personOf("p", c.presence, c.age_s), c.waiting, c.oldest), c.want);
  }
}

TEST(Strip, RanksKeepPageOrderAndQuestionsForOthersDoNotCount) {
  wire::Team page;
  wire::TeamPerson idle = personOf("idle", "online");
  // Addressed to another login, this question must neither lift idle above rank 2 nor appear in
  // its phrase.
  idle.questions = {{.age_s = 10, .addressee = "someone-else"}};
  idle.root_tasks = {{.state = "ready", .age_s = 0}, {.state = "ready", .age_s = 0}};
  wire::TeamPerson worker = personOf("worker", "online");
  worker.agents = {{.goal = "first", .state = "working"}, {.goal = "lex", .state = "working"},
                   {.goal = "none", .state = "idle"}};
  wire::TeamPerson asked = personOf("asked", "online");
  // An empty addressee counts as a question for the person, just like their own login. Both count
  // here and the older one gives the time: 120 s reads "2 min".
  asked.questions = {{.age_s = 120, .addressee = ""}, {.age_s = 30, .addressee = "asked"}};
  wire::TeamPerson worker2 = personOf("worker2", "online");
  worker2.agents = {{.goal = "only", .state = "working"}};
  worker2.questions = {{.age_s = 10}, {.age_s = 20}};
  page.people = {idle, worker, asked, worker2};
  strip(page, "ann", kStripNow, std::nullopt, Summary{});

  ASSERT_EQ(page.strip.size(), 4u);
  std::vector<std::string> order;
  for (const wire::TeamStripCell& c : page.strip) order.push_back(c.login);
  // worker2 has questions and still follows worker: a working agent gives both rank 0, and equal
  // ranks keep page order. asked gets rank 1 for its questions, idle rank 2.
  EXPECT_EQ(order, (std::vector<std::string>{"worker", "worker2", "asked", "idle"}));
  // The ranks are also written back to page.people, which keeps its own order, so index 0 is still
  // idle here while page.strip[0] is worker.
  EXPECT_EQ(page.people[0].strip_rank, 2);
  EXPECT_EQ(page.people[1].strip_rank, 0);
  EXPECT_EQ(page.people[2].strip_rank, 1);
  EXPECT_EQ(page.people[3].strip_rank, 0);
  EXPECT_EQ(page.strip[0].state_phrase, "2 working");
  EXPECT_TRUE(page.strip[0].working);
  EXPECT_EQ(page.strip[1].state_phrase, "on only · 2 waiting on them for 20 s");
  EXPECT_EQ(page.strip[2].state_phrase, "nothing running · 2 waiting on them for 2 min");
  EXPECT_FALSE(page.strip[2].working);
  EXPECT_EQ(page.strip[3].state_phrase, "nothing running · 2 ready");
  EXPECT_EQ(page.strip_remainder, "");
}

TEST(Strip, SeventhCellIsSummedUpAndSixLeaveNoRemainder) {
  wire::Team page;
  for (int i = 0; i < 6; ++i) page.people.push_back(personOf("p" + std::to_string(i), "online"));
  strip(page, "ann", kStripNow, std::nullopt, Summary{});
  EXPECT_EQ(page.strip.size(), 6u);
  EXPECT_EQ(page.strip_remainder, "");

  wire::TeamPerson seventh = personOf("p6", "offline", 60);
  seventh.questions = {{.age_s = 5}};
  page.people.push_back(seventh);
  // This second call runs on a page that already holds six cells. The strip has to be rebuilt
  // rather than appended to, or it would have 13 cells instead of 7.
  strip(page, "ann", kStripNow, std::nullopt, Summary{});
  ASSERT_EQ(page.strip.size(), 7u);
  // Ranked first by its question, so the remainder sums up p5 alone.
  EXPECT_EQ(page.strip[0].login, "p6");
  EXPECT_EQ(page.strip[6].login, "p5");
  // All seven cells stay in page.strip; the remainder only tells how many lie past the sixth, 7 -
  // 6 = 1.
  EXPECT_EQ(page.strip_remainder, "1 more");
}

TEST(Strip, ThisPersonsAgentsOnAnotherMachineCountOnce) {
  Summary mine;
  mine.agents = {{.goal = "here", .state = "working"}, {.goal = "resting", .state = "idle"}};
  // Three of these four count for ann: the one for bob is left out, and the one with a zero time
  // is counted but gives no age. That makes 3 waiting, the oldest for 20 minutes.
  mine.questions = {{.asked_at = kStripNow - 10 * kMinute, .addressee = ""},
                    {.asked_at = kStripNow - 20 * kMinute, .addressee = "ann"},
                    {.asked_at = kStripNow - 30 * kMinute, .addressee = "bob"},
                    {.asked_at = Time{}, .addressee = ""}};
  wire::TeamPerson me = personOf("ann", "online");
  me.me = true;
  // Rows of this machine (m-here, already in the summary), of the laptop
  // (m-lap) and of an unknown machine.
  me.agents = {{.goal = "here", .state = "working", .machine = "m-here"},
               {.goal = "lap", .state = "working", .machine = "m-lap"},
               {.goal = "nowhere", .state = "working", .machine = ""}};
  // With m-here known, its row is skipped as already counted, and of the m-lap rows just the one
  // for ann is added: 3 + 1 = 4 waiting, the oldest 45 minutes.
  me.questions = {{.age_s = 600, .addressee = "", .machine = "m-here"},
                  {.age_s = 45 * 60, .addressee = "ann", .machine = "m-lap"},
                  {.age_s = 99 * 60, .addressee = "bob", .machine = "m-lap"}};

  struct Case {
    std::optional<MachineSet> this_mac;
    std::string phrase;
    std::string reach;
  };
  // Without a known machine no page rows are added, since they might repeat the summary's; the
  // counts then come from mine alone. With m-here the laptop's agent joins "here" to make 2
  // working, and the row with an empty machine is still left out.
  const Case cases[] = {
      {MachineSet{"m-here"}, "2 working · 4 waiting on you for 45 min", "live"},
      {std::nullopt, "on here · 3 waiting on you for 20 min", "live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    wire::Team page;
    page.people = {me};
    strip(page, "ann", kStripNow, c.this_mac, mine);
    ASSERT_EQ(page.strip.size(), 1u);
    EXPECT_EQ(page.strip[0].state_phrase, c.phrase);
    EXPECT_EQ(page.strip[0].reachability, c.reach);
    EXPECT_TRUE(page.strip[0].me);
    EXPECT_EQ(page.strip[0].strip_rank, 0);
  }
}

TEST(Filtered, SentencesByLoginAndOverviews) {
  wire::Team page;
  page.name = "Core";
  wire::TeamPerson ann = personOf("ann", "online");
  ann.me = true;
  wire::TeamPerson bob = personOf("bob", "online");
  bob.overview = wire::TeamOverview{"Bob lexes.", "composed", 3, 7200};
  wire::TeamPerson cy = personOf("cy", "online");
  // An overview with empty text is treated as none at all: its "written" source and its age of 60
  // are dropped for the stock label and an age of 0.
  cy.overview = wire::TeamOverview{"", "written", 1, 60};
  page.people = {ann, bob, cy};
  // bob appears twice, which gives "Two things". The entry for ann does not alter her sentence,
  // because the signed-in person gets fixed wording.
  page.waiting_on_you = {{.login = "bob"}, {.login = "ann"}, {.login = "bob"}};
  filtered(page, "ann");

  ASSERT_EQ(page.filtered.size(), 3u);
  EXPECT_EQ(page.filtered["ann"].sentence,
            "Filtered to you. Your own questions and pull requests are the Dashboard's — this "
            "page is what the rest of the team's work means for you.");
  EXPECT_EQ(page.filtered["bob"].sentence, "Filtered to bob. Two things of theirs need you.");
  EXPECT_EQ(page.filtered["cy"].sentence, "Filtered to cy. Nothing of theirs needs you.");
  EXPECT_EQ(page.filtered["bob"].overview,
            (wire::TeamFilteredOverview{"Bob lexes.", "overview · composed from 3 summaries · 2 h ago",
                                        7200, "across all of Core"}));
  EXPECT_EQ(page.filtered["cy"].overview,
            (wire::TeamFilteredOverview{"", "no overview has arrived from this machine yet", 0,
                                        "across all of Core"}));
  // With no team name there is nothing to be "across", so the scope label stays empty instead of
  // ending in a blank.
  EXPECT_EQ(overviewOf(bob, "").scope_label, "");
  // Those without an overview hold the one made for them all, not a copy each.
  EXPECT_TRUE(page.filtered["cy"].overview.SameAs(page.filtered["ann"].overview));
  EXPECT_FALSE(page.filtered["bob"].overview.SameAs(page.filtered["ann"].overview));
}

}  // namespace
}  // namespace kesh::team
