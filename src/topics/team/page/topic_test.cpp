/*
 * Tests the team topic from whole inputs down to single rows. The TeamTopic tests mostly put a
 * board into a Puller, point TopicInputs at it and call Topic, so they cover the numbered steps of
 * buildTeam together. The PersonView, TeamPageRows and RefURL tests call buildPerson,
 * notTakenRows, teamPage and refURL directly, with hand-made rows that a board would make tedious
 * to reach. The inputs hold bare pointers, so in each test the state, sender and puller are
 * declared before them and live longer.
 */
#include "topics/team/page/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "topics/team/page/person.h"
#include "topics/team/page/rows.h"
#include "topics/team/page/board_person_fixture.h"
#include "team/puller.h"
#include "team/sender.h"

namespace kesh::team {
namespace {

const Time kTopicNow = FromCivil(2026, 5, 1, 14, 30, 0);

State topicSignedIn(std::vector<Membership> teams) {
  State st;
  // "ann" is the signed-in person throughout; a row counts as the user's own when its login equals
  // this.
  st.login = "ann";
  st.key = Secret("k-1");
  st.mode = "team";
  st.teams = std::move(teams);
  return st;
}

Membership topicCore() {
  return Membership{.id = "t1", .name = "Core", .role = "owner", .repos = {"github.com/acme/app", "github.com/acme/web"}};
}

BoardPerson topicPerson(std::string login, Time at, std::vector<SummaryAgent> agents = {}) {
  Summary s;
  s.agents = std::move(agents);
  return OnlineBoardPerson(login, at, std::move(s));
}

Board topicBoard(Time at) {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.at = at;
  // Lists one of the two repositories in topicCore, so github.com/acme/web has no visibility from
  // this board.
  b.repos = {{.remote = "github.com/acme/app", .visibility = "private"}};
  // bo stands before ann on the board, so a page that starts with ann proves the sort that puts
  // the signed-in person first.
  b.people = {topicPerson("bo", at, {SummaryAgent{.name = "build", .repo = "github.com/acme/app", .state = "working"}}),
              topicPerson("ann", at)};
  return b;
}

std::string topicJSON(const wire::TeamTopic& t) {
  Result<std::string> j = json::Encode(t);
  EXPECT_TRUE(j.has_value());
  // An EXPECT does not end the test, so a failed encoding returns an empty string and the searches
  // that follow fail too.
  return j ? *j : "";
}

TEST(TeamTopic, ModesBeforeAnyBoard) {
  Puller boards;
  Sender sent;
  {
    // With no state given, Topic falls back to an empty one, which is the signed-out case; the
    // sender and puller are null here as well.
    TopicInputs in{.now = kTopicNow};
    const wire::TeamTopic t = Topic(in);
    EXPECT_EQ(t.mode, "signed_out");
    EXPECT_EQ(t.service.host, State{}.Host());
    const std::string j = topicJSON(t);
    // Empty lists have to be encoded as [], not null or left out, so a reader can loop over them
    // without a check.
    EXPECT_NE(j.find("\"teams\":[]"), std::string::npos) << j;
    EXPECT_NE(j.find("\"invites\":[]"), std::string::npos) << j;
  }
  {
    const State st = topicSignedIn({});
    TopicInputs in{.now = kTopicNow, .state = &st, .sent = &sent, .boards = &boards};
    const wire::TeamTopic t = Topic(in);
    EXPECT_EQ(t.mode, "none");
    EXPECT_NE(t.service.sentence.find("ann"), std::string::npos) << t.service.sentence;
  }
  {
    const State st = topicSignedIn({topicCore()});
    TopicInputs in{.now = kTopicNow, .state = &st, .sent = &sent, .boards = &boards};
    // Just the second repository is on this machine. The page keeps the membership's order and
    // does not move it to the front.
    in.here = HereRemotes{{"github.com/acme/web", true}};
    const wire::TeamTopic t = Topic(in);
    EXPECT_EQ(t.mode, "team");
    ASSERT_EQ(t.teams.size(), 1u);
    const wire::Team& team = t.teams[0];
    ASSERT_EQ(team.repos.size(), 2u);
    EXPECT_EQ(team.repos[0].remote, "github.com/acme/app");
    EXPECT_FALSE(team.repos[0].on_this_machine);
    EXPECT_TRUE(team.repos[1].on_this_machine);
    EXPECT_EQ(team.repos[0].visibility, "");
    EXPECT_TRUE(team.people.empty());
    EXPECT_EQ(team.members_total, 0);
    EXPECT_FALSE(team.frozen.has_value());
    EXPECT_FALSE(team.status.empty());
    const std::string j = topicJSON(t);
    // No board has arrived, so the time is still zero, and a zero time is encoded as null.
    EXPECT_NE(j.find("\"last_board_at\":null"), std::string::npos) << j;
    EXPECT_NE(j.find("\"people\":[]"), std::string::npos) << j;
    // Searches the whole text, so each entry asks that the field appear empty at least once, on
    // whichever object carries it.
    for (const char* empty : {"\"overlaps\":[]", "\"waiting_on_you\":[]", "\"strip\":[]", "\"filtered\":{}",
                              "\"agents\":[]", "\"refs\":[]"}) {
      EXPECT_NE(j.find(empty), std::string::npos) << empty;
    }
  }
}

TEST(TeamTopic, BoardPeopleMeFirstAndFrozenPages) {
  const State st = topicSignedIn({topicCore()});
  Sender sent;
  const Time at = kTopicNow - std::chrono::minutes(2);
  struct Case {
    std::string name;
    std::string mode;
    bool unreachable;
    bool frozen;
  };
  // Two separate causes freeze a page: solo mode does so even with the service reachable, and the
  // puller's mark does so in team mode.
  const Case cases[] = {{"live", "team", false, false}, {"solo", "solo", false, true}, {"unreachable", "team", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Puller boards;
    boards.Arrived("t1", at, topicBoard(at));
    // Comes after Arrived, so there is a board to freeze: its people must still be shown below.
    if (c.unreachable) boards.Unreachable("t1", kTopicNow);
    // A copy per case, because the inputs point at the state; it has to live until the last Topic
    // call of the iteration.
    State s = st;
    s.mode = c.mode;
    TopicInputs in{.now = kTopicNow, .state = &s, .sent = &sent, .boards = &boards, .reachable = !c.unreachable};
    const wire::TeamTopic t = Topic(in);
    ASSERT_EQ(t.teams.size(), 1u);
    const wire::Team& team = t.teams[0];
    ASSERT_EQ(team.people.size(), 2u);
    EXPECT_EQ(team.people[0].login, "ann");
    EXPECT_TRUE(team.people[0].me);
    EXPECT_EQ(team.people[1].login, "bo");
    ASSERT_EQ(team.people[1].agents.size(), 1u);
    EXPECT_EQ(team.members_total, 2);
    EXPECT_EQ(team.repos[0].visibility, "private");
    EXPECT_EQ(team.last_board_at, at);
    EXPECT_EQ(team.frozen.has_value(), c.frozen);
    if (c.frozen) {
      // The frozen time is that of the board, 14:28, and not the current 14:30.
      EXPECT_EQ(team.frozen->at, at);
      EXPECT_FALSE(team.frozen->sentence.empty());
      // Step 15 of buildTeam is skipped on a frozen page, so no line claims who is reporting now.
      EXPECT_EQ(team.summary_line, "");
      EXPECT_EQ(team.footer, "");
    } else {
      EXPECT_FALSE(team.summary_line.empty());
    }
    // Ages alone moving leave the change key as it was.
    TopicInputs later = in;
    later.now = kTopicNow + std::chrono::seconds(30);
    // The board's age grows from 120 s to 150 s between the two pages. If an age entered the key,
    // every pass would look like a change.
    EXPECT_EQ(*t.SteadyKey(), *Topic(later).SteadyKey());
  }
}

TEST(TeamTopic, RefusalsReplaceTheStatusLocalFirst) {
  const State st = topicSignedIn({topicCore()});
  Sender sent;
  Puller boards;
  boards.Arrived("t1", kTopicNow, topicBoard(kTopicNow));
  boards.Refused("t1", "The service refused.", kTopicNow);
  TopicInputs in{.now = kTopicNow, .state = &st, .sent = &sent, .boards = &boards, .reachable = true};
  EXPECT_EQ(Topic(in).teams[0].status, "The service refused.");
  // The service's refusal was shown a line earlier; the machine's own must now take its place,
  // since buildTeam looks at the local text first.
  boards.RefusedHere("t1", "This machine refused.", kTopicNow);
  const wire::TeamTopic t = Topic(in);
  EXPECT_EQ(t.teams[0].status, "This machine refused.");
  // No team is selected in this state, so the first one is used.
  EXPECT_EQ(localRefusal(in, st), "This machine refused.");
}

TEST(TeamTopic, PickerOfferedFirstThenHereWithTheInstallSentence) {
  TopicInputs in{.now = kTopicNow};
  // acme/app is also offered below with other capitals. It must come out as one row in the offered
  // spelling, marked as on this machine.
  in.here = HereRemotes{{"github.com/acme/app", true}, {"github.com/zed/lib", true}, {"github.com/beta/x", true}};
  CandidateSet set{.asked_at = kTopicNow,
                   .repos = {Candidate{.remote = "github.com/Acme/App", .visibility = "private", .access = "write",
                                       .app_installed = true},
                             Candidate{.remote = "github.com/acme/old", .visibility = "", .access = "read",
                                       .app_installed = false}}};
  const wire::TeamCandidates got = picker(in, set);
  std::vector<std::string> remotes;
  for (const wire::TeamCandidate& c : got.repos) remotes.push_back(c.remote);
  // The three remotes on this machine come first, ordered by lower-cased name. acme/old would sort
  // before beta/x by name but is not here, so it goes last.
  EXPECT_EQ(remotes, (std::vector<std::string>{"github.com/Acme/App", "github.com/beta/x", "github.com/zed/lib",
                                               "github.com/acme/old"}));
  EXPECT_TRUE(got.repos[0].on_this_machine);
  // An offered candidate has no sentence, even if found here; the request to install the app is
  // for remotes the service did not offer.
  EXPECT_EQ(got.repos[0].sentence, "");
  EXPECT_EQ(got.repos[1].sentence, InstallAppOn("github.com/beta/x"));
  EXPECT_FALSE(got.repos[3].on_this_machine);
  EXPECT_EQ(got.asked_at, kTopicNow);
}

// Each case edits the same online person "bo", builds the row and checks it, so a case states just
// what differs from a plain teammate.
TEST(PersonView, RowsFromTheBoardPerson) {
  const Membership m = topicCore();
  const Time ref = kTopicNow - std::chrono::minutes(5);
  struct Case {
    std::string name;
    std::function<void(BoardPerson&)> edit;
    std::function<void(const wire::TeamPerson&)> check;
  };
  const Case cases[] = {
      {"offline with no summary",
       [](BoardPerson& p) {
         p.summary.decoded.reset();
         // Clearing macs as well matters: with no summary and no machine facts the row turns
         // offline, whereas the unreadable summary further down keeps its facts and stays online.
         p.macs.clear();
       },
       [](const wire::TeamPerson& r) {
         EXPECT_EQ(r.presence, "offline");
         EXPECT_EQ(r.work, "has not checked in yet");
         EXPECT_EQ(r.capacity, "offline");
       }},
      {"suspended keeps its presence",
       [](BoardPerson& p) {
         p.summary.decoded.reset();
         p.macs.clear();
         p.presence = "suspended";
       },
       [](const wire::TeamPerson& r) {
         EXPECT_EQ(r.presence, "suspended");
         // A suspended person gets neither the "has not checked in yet" text nor a capacity,
         // although the summary is missing just as in the case above.
         EXPECT_EQ(r.work, "");
         EXPECT_EQ(r.capacity, "");
         EXPECT_EQ(r.actions, (std::vector<std::string>{"unsuspend", "remove"}));
       }},
      {"the most constrained online capacity",
       [](BoardPerson& p) {
         // Of the two online machines the exhausted one decides. The offline machine is left out,
         // or its "offline" could take over the cell.
         p.macs = {machineFact{.machine = "a", .presence = "online", .capacity = "available"},
                   machineFact{.machine = "b", .presence = "online", .capacity = "exhausted"},
                   machineFact{.machine = "c", .presence = "offline", .capacity = "offline"}};
       },
       [](const wire::TeamPerson& r) { EXPECT_EQ(r.capacity, "exhausted"); }},
      {"a dropped online capacity leaves the cell empty",
       [](BoardPerson& p) { p.macs = {machineFact{.machine = "a", .presence = "online", .capacity_dropped = true}}; },
       [](const wire::TeamPerson& r) { EXPECT_EQ(r.capacity, ""); }},
      {"rows not shown",
       [](BoardPerson& p) { p.not_shown = 3; },
       [](const wire::TeamPerson& r) {
         EXPECT_EQ(r.not_shown, "3 rows not shown: they did not pass this machine's own check");
         EXPECT_EQ(r.actions, (std::vector<std::string>{"remove", "promote"}));
       }},
      {"one row not shown",
       [](BoardPerson& p) { p.not_shown = 1; },
       [](const wire::TeamPerson& r) { EXPECT_EQ(r.not_shown, "1 row not shown: it did not pass this machine's own check"); }},
      {"an unreadable summary",
       [](BoardPerson& p) {
         p.summary.decoded.reset();
         // With decoded empty and unreadable set, the row must say that the summary could not be
         // read, not that nobody checked in.
         p.summary.unreadable = "{";
       },
       [](const wire::TeamPerson& r) {
         EXPECT_EQ(r.not_shown, "their summary could not be read on this machine; its rows are not shown");
         EXPECT_EQ(r.presence, "online");
       }},
      {"another owner",
       [](BoardPerson& p) { p.role = "owner"; },
       [](const wire::TeamPerson& r) { EXPECT_EQ(r.actions, (std::vector<std::string>{"remove", "demote"})); }},
      {"my own row has no actions",
       [](BoardPerson& p) { p.login = "ann"; },
       [](const wire::TeamPerson& r) {
         EXPECT_TRUE(r.me);
         EXPECT_TRUE(r.actions.empty());
       }},
      {"a machine silent for 20 minutes on a board 5 minutes old",
       [ref](BoardPerson& p) {
         // The silence is judged against the board's time but shown against now: 20 minutes before
         // a board that is 5 minutes old is 25 minutes, or 1500 s. The second machine was heard 10
         // minutes before the board, which is not long enough to be reported, though 15 minutes
         // have passed by now.
         p.machines[0].received_at = ref - std::chrono::minutes(20);
         p.machines.push_back(BoardMachine{.id = "m-2", .name = "two", .presence = "online",
                                           .received_at = ref - std::chrono::minutes(10), .summary = {},
                                           .freshest = false, .admitted = std::nullopt, .off_plans = std::nullopt});
       },
       [](const wire::TeamPerson& r) {
         ASSERT_EQ(r.macs.size(), 2u);
         EXPECT_EQ(r.macs[0].not_seen_s, std::optional<int64_t>(1500));
         EXPECT_EQ(r.macs[1].not_seen_s, std::nullopt);
       }},
      {"T-1 from two machines is labelled, T-2 from one is not",
       [](BoardPerson& p) {
         Summary s;
         s.root_tasks = {SummaryTask{.id = "T-1", .state = "active", .repo = "github.com/acme/app", .machine = "m-1"},
                         SummaryTask{.id = "T-1", .state = "ready", .repo = "github.com/acme/app", .machine = "m-2"},
                         SummaryTask{.id = "T-2", .state = "ready", .repo = "github.com/acme/app", .machine = "m-1"},
                         SummaryTask{.id = "T-9", .state = "ready", .repo = "github.com/other/x", .machine = "m-1"}};
         p.summary.decoded = s;
       },
       [](const wire::TeamPerson& r) {
         // T-9 belongs to a repository outside the team and is dropped, which leaves three rows
         // and also keeps it out of the work cell: one active and two ready.
         ASSERT_EQ(r.root_tasks.size(), 3u);
         EXPECT_EQ(r.root_tasks[0].mac, "one");
         EXPECT_EQ(r.root_tasks[0].machine, "m-1");
         EXPECT_EQ(r.root_tasks[1].mac, "two");
         EXPECT_EQ(r.root_tasks[2].mac, "");
         // A row without a label loses its machine id too, so T-2 gives no hint of which machine
         // it came from.
         EXPECT_EQ(r.root_tasks[2].machine, "");
         EXPECT_EQ(r.work, WorkCell(1, 2, 0));
       }},
      {"an agent on two machines is labelled",
       [](BoardPerson& p) {
         Summary s;
         // "Build" and "build" in the same repository are one agent, as names compare without
         // case. The same name in another repository is a different agent and gets no label.
         s.agents = {SummaryAgent{.name = "Build", .repo = "github.com/acme/app"},
                     SummaryAgent{.name = "build", .repo = "github.com/acme/app"},
                     SummaryAgent{.name = "build", .repo = "github.com/acme/web"}};
         p.summary.decoded = s;
         // Runs parallel to s.agents by index: the entry at each position names the machine that
         // agent came from, so the two lists must be kept the same length.
         p.on.agents = {"m-1", "m-2", "m-1"};
       },
       [](const wire::TeamPerson& r) {
         ASSERT_EQ(r.agents.size(), 3u);
         EXPECT_EQ(r.agents[0].mac, "one");
         EXPECT_EQ(r.agents[1].mac, "two");
         EXPECT_EQ(r.agents[2].mac, "");
       }},
  };
  const std::map<std::string, std::string> labels{{"m-1", "one"}, {"m-2", "two"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardPerson p = topicPerson("bo", ref);
    c.edit(p);
    // overlap_of and issues are null on purpose, so buildPerson has to work without them. The
    // labels are handed over ready made through macs, where buildTeam passes the macs_of callback.
    personContext ctx{.now = kTopicNow, .m = &m, .me_login = "ann", .overlap_of = nullptr, .macs = &labels,
                      .issues = nullptr, .ref = ref, .fetched = ref};
    c.check(buildPerson(ctx, p));
  }
}

TEST(PersonView, NotTakenNewestFirstEqualTimesByKey) {
  const Time t0 = kTopicNow - std::chrono::hours(2);
  // All three rows share one time and are listed as bbbb, aaaa, cccc, so the order in the result
  // cannot come from the input.
  std::vector<SummaryTask> rows = {SummaryTask{.title = "b", .repo = "github.com/acme/app", .since = t0, .issue_key = "bbbb"},
                                   SummaryTask{.title = "a", .repo = "github.com/acme/app", .since = t0, .issue_key = "aaaa"},
                                   SummaryTask{.title = "c", .repo = "github.com/acme/app", .since = t0, .issue_key = "cccc",
                                               .author = "bo"}};
  // Only cccc has a mirrored issue. Its creation time, 1 hour ago, replaces the row's 2 hours and
  // makes it the newest; aaaa and bbbb stay equal and fall back to key order.
  std::map<std::string, MirroredIssue> issues{
      {"cccc", MirroredIssue{.repo = "github.com/acme/app", .number = 7, .full_name = "acme/app", .url = "u",
                             .author = "cy", .created_at = kTopicNow - std::chrono::hours(1)}}};
  const std::vector<wire::TeamNotTaken> got = notTakenRows(kTopicNow, rows, issues);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "cccc");
  EXPECT_EQ(got[0].issue->number, 7);
  // The row itself says "bo", but the mirrored issue's author goes before it.
  EXPECT_EQ(got[0].author.login, "cy");
  // 3600 s counts from the issue's creation; the row's own time would give 7200 s.
  EXPECT_EQ(got[0].age_s, 3600);
  EXPECT_EQ(got[1].key, "aaaa");
  EXPECT_FALSE(got[1].issue.has_value());
  EXPECT_EQ(got[2].key, "bbbb");
}

TEST(TeamPageRows, LanesFromTheTeammatesRows) {
  wire::Team page;
  wire::TeamPerson me{.login = "ann", .me = true};
  // Addressed to ann but found on her own row: the waiting lane takes teammates' questions, so
  // this one must not raise the count.
  me.questions = {wire::TeamQuestion{.task = "T-8", .text = "mine, not shown", .addressee = "ann"}};
  wire::TeamPerson bo{.login = "bo", .name = "Bo Ek"};
  // One question goes to the signed-in person and one to someone else, which sends them to
  // different lanes: waiting_on_you and asked_elsewhere.
  bo.questions = {wire::TeamQuestion{.task = "T-1", .agent = "build", .text = "Ship it?", .age_s = 60, .addressee = "ann"},
                  wire::TeamQuestion{.task = "T-2", .agent = "scout", .text = "Which one?", .addressee = "cy"}};
  // The state picks the lane and with it the time shown: a working agent gives state_since_s, 90
  // s, and an idle one last_active_s, 600 s.
  bo.agents = {wire::TeamAgent{.name = "build", .repo = "github.com/acme/app", .goal = "fix login", .state = "working",
                               .state_since_s = 90},
               wire::TeamAgent{.name = "scout", .repo = "github.com/acme/app", .state = "idle", .last_active_s = 600}};
  // T-3 landed an hour ago and is shown. T-4 is 90000 s old, which is 25 hours, and has dropped
  // out of the landed lane.
  bo.completed = {wire::TeamCompleted{.id = "T-3", .title = "Tidy", .age_s = 3600},
                  wire::TeamCompleted{.id = "T-4", .title = "Old", .age_s = 90000}};
  page.people = {me, bo};
  TopicInputs in{.now = kTopicNow};
  // Called without buildTeam, on an empty own summary and no overlaps, so what fills the lanes
  // comes from the rows above alone.
  teamPage(in, page, Summary{}, {}, "ann", {}, false, Time{});
  ASSERT_EQ(page.waiting_on_you.size(), 1u);
  EXPECT_EQ(page.waiting_on_you[0].text, "Ship it?");
  EXPECT_TRUE(page.waiting_on_you[0].mine);
  EXPECT_EQ(page.needs_you, 1);
  ASSERT_EQ(page.asked_elsewhere.size(), 1u);
  EXPECT_EQ(page.asked_elsewhere[0].question->note, QuestionElsewhere("cy"));
  EXPECT_EQ(page.asked_elsewhere_label, AskedElsewhereLabel(1));
  ASSERT_EQ(page.in_motion.size(), 1u);
  EXPECT_EQ(page.in_motion[0].doing, "fix login");
  EXPECT_EQ(page.in_motion[0].since_s, std::optional<int64_t>(90));
  ASSERT_EQ(page.idle.size(), 1u);
  EXPECT_EQ(page.idle[0].idle_s, std::optional<int64_t>(600));
  ASSERT_EQ(page.landed.size(), 1u);
  EXPECT_EQ(page.landed[0].summary, "Tidy");
  EXPECT_FALSE(page.lead_sentence.empty());
  // teamPage also fills the strip and the filtered texts, with one entry for each person,
  // including the signed-in one.
  EXPECT_EQ(page.strip.size(), 2u);
  EXPECT_EQ(page.filtered.size(), 2u);
}

TEST(TeamTopic, WorkspaceViewsNarrowTheRowsAndTheirLabels) {
  const State st = topicSignedIn({topicCore()});
  Sender sent;
  Puller boards;
  Board b = topicBoard(kTopicNow);
  // The person's own report is machine one's; machine two reports the same
  // task id in the other repository.
  Summary own;
  own.root_tasks = {SummaryTask{.id = "T-1", .state = "active", .repo = "github.com/acme/app"}};
  Summary other;
  other.root_tasks = {SummaryTask{.id = "T-1", .state = "ready", .repo = "github.com/acme/web"}};
  // A reference into b, so the edits below change the board itself and must come before it is
  // handed to the puller.
  BoardPerson& p = b.people[0];
  p.summary.decoded = own;
  // The mark and the summary text of m-1 below come from the same encoding of own. Changing one
  // without the other would cut the link between the person's report and that machine.
  p.summary.raw = textMark::Of(json::Encode(own).value());
  p.machines = {BoardMachine{.id = "m-1", .name = "one", .presence = "online", .received_at = kTopicNow},
                BoardMachine{.id = "m-2", .name = "two", .presence = "online",
                             .received_at = kTopicNow - std::chrono::minutes(1)}};
  p.machines[0].summary = json::Raw{json::Encode(own).value()};
  p.machines[1].summary = json::Raw{json::Encode(other).value()};
  boards.Arrived("t1", kTopicNow, b);
  TopicInputs in{.now = kTopicNow, .state = &st, .sent = &sent, .boards = &boards, .reachable = true};
  // The scopes name repositories with a "remote:" prefix, which the views drop again. w-none holds
  // no repository of the team and gets no view, so two remain.
  in.workspaces = {WorkspaceScope{.key = "w-app", .repositories = {"remote:github.com/acme/app"}},
                   WorkspaceScope{.key = "w-web", .repositories = {"remote:github.com/acme/web"}},
                   WorkspaceScope{.key = "w-none", .repositories = {"remote:github.com/zed/x"}}};
  const wire::TeamTopic t = Topic(in);
  ASSERT_EQ(t.teams.size(), 1u);
  const wire::Team& team = t.teams[0];
  // bo was first on the board but comes second here, after the signed-in person.
  const wire::TeamPerson& bo = team.people[1];
  ASSERT_EQ(bo.root_tasks.size(), 2u);
  // Across the whole team T-1 comes from two machines, so both rows need a label to be told apart.
  EXPECT_FALSE(bo.root_tasks[0].mac.empty());
  EXPECT_EQ(bo.root_tasks[0].machine, "m-1");
  ASSERT_EQ(team.by_workspace.size(), 2u);
  const wire::TeamWorkspaceView& app = team.by_workspace.at("w-app");
  EXPECT_EQ(app.repositories, (std::vector<std::string>{"github.com/acme/app"}));
  ASSERT_EQ(app.their_work.at("bo").size(), 1u);
  // Within one workspace a single T-1 is left, so the label and machine id have to be cleared
  // again; a plain copy of the team's rows would keep them.
  EXPECT_EQ(app.their_work.at("bo")[0].mac, "");
  EXPECT_EQ(app.their_work.at("bo")[0].machine, "");
  // The work cell is counted anew from the narrowed rows: one active task here and one ready task
  // in w-web, where the whole team has both.
  EXPECT_EQ(app.work.at("bo"), WorkCell(1, 0, 0));
  EXPECT_TRUE(app.teammate_plans.has_value());
  EXPECT_EQ(team.by_workspace.at("w-web").work.at("bo"), WorkCell(0, 1, 0));
}

TEST(RefURL, OnlyGitHubIssuesAndPullRequests) {
  // A pull request links to /pull/ and an issue to /issues/, followed by the id as given.
  EXPECT_EQ(refURL(Ref{.kind = "pull_request", .repo = "github.com/acme/app", .id = "12"}),
            "https://github.com/acme/app/pull/12");
  // The host is compared without case, but the link keeps the spelling of the repository.
  EXPECT_EQ(refURL(Ref{.kind = "issue", .repo = "GitHub.com/acme/app", .id = "3"}),
            "https://GitHub.com/acme/app/issues/3");
  // Another kind of reference or another host gives an empty string, not a guessed link.
  EXPECT_EQ(refURL(Ref{.kind = "commit", .repo = "github.com/acme/app", .id = "3"}), "");
  EXPECT_EQ(refURL(Ref{.kind = "issue", .repo = "gitlab.com/acme/app", .id = "3"}), "");
}

}  // namespace
}  // namespace kesh::team
