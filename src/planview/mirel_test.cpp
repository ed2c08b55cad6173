/*
 * Checks the path from plan views and session rows to mirel's topic, stage by stage: the ties and
 * acts drawn from the plans, one session's row, the whole build, and a workspace's line. The first
 * two stages and the last are called directly with hand-made values, while the topic tests go
 * through a small world object that lends its vectors to the build. Times sit mostly on one fixed
 * day, so expected orders, folds and midnight flips can be read off the hours. Many cases feed
 * their input in an order that differs from the expected output, so a result that merely kept the
 * input order would fail.
 */
#include "planview/mirel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace kesh::planview {
namespace {

// Both ids are all lower case; the tests that spell a repository with capitals rely on that to
// show that matching ignores case.
const std::string kMShop = "remote:github.com/acme/shop";
const std::string kMTools = "remote:github.com/acme/tools";

// Hours are UTC on 4 November 2026, so a test that needs another local day either loads a zone or
// sets a later date itself.
Time MAt(int hour, int minute = 0) { return FromCivil(2026, 11, 4, hour, minute); }

// The creator and creation time are what later count as the drafting event, so an empty `by` makes
// a plan without a drafter and a zero `at` a draft without a time. Amendments and the done flag
// are left for the test to set.
work::PlanView MPlan(const std::string& id, const std::string& state, const std::string& by, Time at,
                     const std::string& repo = kMShop) {
  work::PlanView v;
  v.Plan.ID = id;
  v.Plan.Title = "Plan " + id;
  v.Plan.State = state;
  v.Plan.Repository = repo;
  v.Plan.CreatedBySession = by;
  v.Plan.CreatedAt = at;
  v.Derived = true;
  return v;
}

// An open gate step asked by the session at the time.
void MGate(work::PlanView& v, const std::string& key, const std::string& by, Time at, const std::string& words) {
  work::StepView s;
  s.ID = v.Plan.ID + "/" + key;
  s.Step.Plan = v.Plan.ID;
  s.Step.Key = key;
  s.Step.Kind = "gate";
  s.Step.Title = "Gate " + key;
  auto q = std::make_shared<work::HumanRequest>();
  // Numbered from the steps already present, before this one is pushed: the first gate of a plan
  // gets 1. Gates of two plans can therefore share an id.
  q->ID = static_cast<int64_t>(v.Steps.size()) + 1;
  q->Question = words;
  q->AskedBySession = by;
  q->AskedAt = at;
  s.Question = std::move(q);
  v.Steps.push_back(std::move(s));
}

// Empty or zero arguments leave a fact out: no agent makes an unbound session, a zero end one that
// has not ended, and no repository one that can only get its repository from a tie.
wire::Session MSession(const std::string& id, const std::string& agent, const std::string& state, Time started,
                       Time ended = Time{}, const std::string& repo = "") {
  wire::Session s;
  s.id = id;
  if (!agent.empty()) s.agent = agent;
  s.key.runtime = "claude_code";
  s.status.state = state;
  s.started_at = started;
  s.ended_at = ended;
  if (!repo.empty()) s.repositories.push_back({repo, "shop", "started_in", std::nullopt});
  return s;
}

// The grades the owner's grade gives these states.
int MGrade(const wire::Session& s) {
  // Must come before the state checks: a recorded end outranks whatever state the session last
  // reported.
  if (!IsZero(s.ended_at)) return 0;
  if (s.status.state == "waiting") return 3;
  if (s.status.state == "working") return 4;
  return 1;
}

// Owns everything a build borrows, so a test can change one member and build again. The `live`
// callback and the registry stay unset, which leaves the end time to decide who is alive.
struct MWorld {
  std::vector<work::PlanView> views;
  std::vector<wire::Session> sessions;
  std::set<std::string, std::less<>> asked;
  bool read = true;
  Time now = MAt(15);
  std::optional<TimeZone> loc;
  mirelMarks marks;

  mirelBuild Build() const {
    mirelInputs in;
    in.views = &views;
    in.plansRead = read;
    in.sessions = &sessions;
    in.now = now;
    // An unset zone is passed as null, which the build reads as UTC; the midnight test depends on
    // switching between the two.
    in.loc = loc ? &*loc : nullptr;
    in.marks = &marks;
    in.asked = &asked;
    in.grade = MGrade;
    return mirelOf(in);
  }
};

// A failed encoding is reported as a test failure and gives an empty string, so a later search for
// an absent key cannot pass unnoticed on its own.
std::string MJSON(const wire::Mirel& m) {
  Result<std::string> s = json::Encode(m);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

// Keeps the topic's order, so comparing with a list checks both which sessions got a row and how
// the rows are sorted.
std::vector<std::string> MSessionIds(const wire::Mirel& m) {
  std::vector<std::string> out;
  for (const wire::MirelSession& s : m.sessions) out.push_back(s.session);
  return out;
}

TEST(MirelTies, TheLatestEventWinsAndAtEqualTimesAskingBeatsAmendingBeatsDrafting) {
  struct Case {
    std::string name;
    Time drafted, amended, asked;
    std::string verb, plan;
  };
  // A zero time means the event did not happen. Drafting and amending happen on P-2 and asking on
  // P-3, so the plan id in the result also shows which event won. In the third case the draft at
  // 11 beats the ask at 10, although asking ranks higher: rank counts only between equal times.
  const Case cases[] = {
      {"a later ask on another plan", MAt(9), Time{}, MAt(10), "asked", "P-3"},
      {"an ask at the drafting time", MAt(9), Time{}, MAt(9), "asked", "P-3"},
      {"a draft after the ask", MAt(11), Time{}, MAt(10), "drafted", "P-2"},
      {"an amendment at the drafting time", MAt(9), MAt(9), Time{}, "amending", "P-2"},
      {"an ask at the amending time", MAt(8), MAt(9), MAt(9), "asked", "P-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work::PlanView p2 = MPlan("P-2", "in_motion", "ses_a", c.drafted);
    if (!IsZero(c.amended)) {
      p2.AmendedAt = c.amended;
      p2.AmendedBySession = "ses_a";
    }
    // Drafted by another session, so the gate is the only thing that can tie ses_a to P-3.
    work::PlanView p3 = MPlan("P-3", "in_motion", "ses_b", MAt(1));
    if (!IsZero(c.asked)) MGate(p3, "design", "ses_a", c.asked, "  Is the design right?  ");
    const mirelTies t = mirelTiesOf({p2, p3});
    ASSERT_TRUE(t.bySession.contains("ses_a"));
    const mirelTie& tie = t.bySession.at("ses_a");
    EXPECT_EQ(tie.pub.verb, c.verb);
    EXPECT_EQ(tie.pub.plan, c.plan);
    if (c.verb == "asked") {
      EXPECT_EQ(tie.question, "Is the design right?");
    }
  }
}

TEST(MirelTies, OffersAreTrimmedAndBlankUnboundOrTimelessOnesIgnored) {
  // The padded id must end up under the trimmed key. The plan's draft state also makes the verb
  // "drafting" where a plan in motion gives "drafted".
  work::PlanView draft = MPlan("P-1", "draft", "  ses_a ", MAt(9));
  work::PlanView unbound = MPlan("P-2", "in_motion", "an unbound session", MAt(10));
  MGate(unbound, "g", "an unbound session", MAt(11), "who?");
  // Without a time the draft cannot compete for the latest event, so ses_c gets no tie, yet it
  // still counts as a writer and leaves an act.
  work::PlanView timeless = MPlan("P-3", "in_motion", "ses_c", Time{});
  // The empty drafter adds neither a writer nor an act, which leaves the gate as this plan's only
  // contribution.
  work::PlanView asker = MPlan("P-4", "in_motion", "", MAt(1));
  MGate(asker, "g", "ses_d", MAt(12), "ok?");
  const mirelTies t = mirelTiesOf({draft, unbound, timeless, asker});
  ASSERT_TRUE(t.bySession.contains("ses_a"));
  EXPECT_EQ(t.bySession.at("ses_a").pub.verb, "drafting");
  EXPECT_FALSE(t.bySession.contains("an unbound session"));
  EXPECT_FALSE(t.bySession.contains("ses_c"));
  EXPECT_TRUE(t.writers.contains("ses_c"));  // it still drafted
  EXPECT_TRUE(t.bySession.contains("ses_d"));
  // Asking does not make a writer.
  EXPECT_EQ(t.writers, (std::set<std::string, std::less<>>{"ses_a", "ses_c"}));
  ASSERT_TRUE(t.asks.bySession.contains("ses_d"));
  EXPECT_EQ(t.asks.bySession.at("ses_d").front().words, "ok?");
  EXPECT_FALSE(t.asks.bySession.at("ses_d").front().bySession);
  // The acts follow the order of the views, not time: the timeless one of P-3 stands between those
  // at 9 and 12. The unbound writer leaves none.
  std::vector<std::string> acts;
  for (const mirelAct& a : t.acts) acts.push_back(a.session + " " + a.words);
  EXPECT_EQ(acts, (std::vector<std::string>{"ses_a drafted P-1", "ses_c drafted P-3", "ses_d asked on P-4"}));
}

TEST(MirelRow, TiersLinesAndTieWords) {
  mirelTie none;
  none.pub.verb = "none";
  mirelTie asked;
  // The last field, the tie's words, is left empty because building the row fills it in.
  asked.pub = {"P-3", "Plan P-3", "asked", ""};
  asked.question = "Is it right?";
  mirelTie drafted;
  drafted.pub = {"P-2", "Plan P-2", "drafted", ""};
  mirelTie amending;
  amending.pub = {"P-7", "Plan P-7", "amending", ""};
  // Carries a question of its own, which must win over the gate question passed beside it. A
  // waiting session without one falls back to the gate's words, and with neither the line ends at
  // "waits on you".
  wire::Session waiting = MSession("ses_w", "agt_mirel", "waiting", MAt(8));
  waiting.status.evidence.rare.Edit().question = "  Which store?  ";
  waiting.status.since = MAt(9);
  struct Case {
    std::string name;
    wire::Session s;
    mirelTie tie;
    bool read;
    std::string gate, tier, line, words;
  };
  // The ended cases show what unread plans change. With plans read and no tie the row is "stopped"
  // with "nothing filed"; unread, a missing tie proves nothing, so the row is only "ended" and its
  // words are empty. A known draft keeps its words in the tie, but the unread line still leaves
  // them out.
  const Case cases[] = {
      {"live without a tie", MSession("s", "agt_mirel", "working", MAt(8)), none, true, "", "live",
       "mirel · gathering — no plan yet", "no plan yet"},
      {"live without a tie, plans unread", MSession("s", "agt_mirel", "working", MAt(8)), none, false, "", "live",
       "mirel · gathering — no plan yet", "no plan yet"},
      {"live asking", MSession("s", "agt_mirel", "working", MAt(8)), asked, true, "", "live",
       "mirel · asked: Is it right?", "asked on P-3"},
      {"live amending", MSession("s", "agt_mirel", "idle", MAt(8)), amending, true, "", "live",
       "mirel · amending P-7", "amending P-7"},
      {"waiting on its own question", waiting, amending, true, "gate words", "waits",
       "mirel · waits on you: Which store?", "waits on you: Which store?"},
      {"waiting on the gate question", MSession("s", "agt_mirel", "waiting", MAt(8)), asked, true, "gate words",
       "waits", "mirel · waits on you: gate words", "waits on you: gate words"},
      {"waiting on nothing said", MSession("s", "agt_mirel", "waiting", MAt(8)), none, true, "", "waits",
       "mirel · waits on you", "waits on you"},
      {"ended with nothing filed", MSession("s", "agt_mirel", "ended", MAt(8), MAt(9)), none, true, "", "stopped",
       "mirel · stopped · nothing filed", "no plan yet"},
      {"ended after drafting", MSession("s", "agt_mirel", "ended", MAt(8), MAt(9)), drafted, true, "", "ended",
       "mirel · ended · drafted P-2", "drafted P-2"},
      {"ended, plans unread", MSession("s", "agt_mirel", "ended", MAt(8), MAt(9)), none, false, "", "ended",
       "mirel · ended", ""},
      {"ended after drafting, plans unread", MSession("s", "agt_mirel", "ended", MAt(8), MAt(9)), drafted, false,
       "", "ended", "mirel · ended", "drafted P-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null callback leaves liveness to the end time, so only the sessions built with an end are
    // treated as over.
    const mirelRow r = mirelRowOf(c.s, c.tie, c.gate, nullptr, c.read, MGrade);
    EXPECT_EQ(r.pub.tier, c.tier);
    EXPECT_EQ(r.pub.line, c.line);
    EXPECT_EQ(r.pub.tie.words, c.words);
  }
  // The wait starts at the status's own time, 9, not at the session's start at 8. A waiting
  // session is not working even though its tie is amending; the same tie on a working session is.
  const mirelRow w = mirelRowOf(waiting, amending, "", nullptr, true, MGrade);
  EXPECT_EQ(w.blockedWords, "Which store?");
  EXPECT_EQ(w.pub.waiting_since, MAt(9));
  EXPECT_FALSE(w.working);
  EXPECT_TRUE(mirelRowOf(MSession("s", "agt_mirel", "working", MAt(8)), amending, "", nullptr, true, MGrade).working);
}

TEST(MirelRow, TheRowTimeAndSeenAtOfARowThatIsNotAlive) {
  mirelTie none;
  none.pub.verb = "none";
  // The engine says it is gone though no end was recorded.
  wire::Session gone = MSession("s", "agt_mirel", "idle", MAt(8));
  gone.status.evidence.last_event_at = MAt(10);
  // Overrules the missing end time: the session counts as gone although nothing recorded when it
  // ended. That is why the row has a seen time and no end time.
  auto dead = [](const std::string&) { return false; };
  mirelRow r = mirelRowOf(gone, none, "", dead, true, MGrade);
  EXPECT_EQ(r.pub.tier, "stopped");
  EXPECT_EQ(r.at, MAt(10));
  EXPECT_EQ(r.pub.seen_at, MAt(10));
  EXPECT_FALSE(r.pub.ended_at);
  // With no last event left, both the row's time and the seen time fall back from 10 to the start
  // at 8.
  gone.status.evidence.last_event_at.reset();
  r = mirelRowOf(gone, none, "", dead, true, MGrade);
  EXPECT_EQ(r.at, MAt(8));
  EXPECT_EQ(r.pub.seen_at, MAt(8));
  // An alive row's time is its start, and it has no seen time.
  r = mirelRowOf(MSession("s", "agt_mirel", "idle", MAt(8)), none, "", nullptr, true, MGrade);
  EXPECT_EQ(r.at, MAt(8));
  EXPECT_FALSE(r.pub.seen_at);
  // The first repository of the session stands in for a tie's.
  EXPECT_EQ(mirelRowOf(MSession("s", "agt_mirel", "idle", MAt(8), Time{}, kMTools), none, "", nullptr, true, MGrade)
                .pub.repository,
            kMTools);
}

TEST(MirelTopic, WhichSessionsGetARow) {
  MWorld w;
  w.views.push_back(MPlan("P-1", "in_motion", "ses_unbound_writer", MAt(7)));
  w.views.push_back(MPlan("P-2", "in_motion", "ses_other", MAt(7), kMTools));
  work::PlanView asked = MPlan("P-3", "in_motion", "", MAt(7), "remote:github.com/acme/asked");
  MGate(asked, "g", "ses_unbound_asker", MAt(8), "yes?");
  w.views.push_back(asked);
  // Has no agent and no repository of its own; having drafted P-1 is what earns it a row, and the
  // plan supplies the repository.
  w.sessions.push_back(MSession("ses_unbound_writer", "", "idle", MAt(6)));
  // Asking a gate question does not make a writer, so this unbound session gets no row.
  w.sessions.push_back(MSession("ses_unbound_asker", "", "idle", MAt(6)));
  // Drafted P-2, but it is bound to another agent, so neither its row nor its act may appear;
  // otherwise the tools repository would gain a fold.
  w.sessions.push_back(MSession("ses_other", "agt_hollin", "idle", MAt(6)));
  wire::Session usage = MSession("ses_usage", "agt_mirel", "idle", MAt(6), Time{}, kMShop);
  usage.visibility.hidden_because = "Kesh started this one itself, to refresh the usage cache — it is not your work";
  w.sessions.push_back(usage);
  // Hidden for another reason than the session above, and it keeps its row: being hidden alone
  // does not drop a session.
  wire::Session other_reason = MSession("ses_hidden", "agt_mirel", "idle", MAt(5), Time{}, kMShop);
  other_reason.visibility.hidden_because = "nothing has been recorded in this session";
  w.sessions.push_back(other_reason);
  const mirelBuild b = w.Build();
  EXPECT_EQ(MSessionIds(b.topic), (std::vector<std::string>{"ses_unbound_writer", "ses_hidden"}));
  // The other agent's draft and the unbound asker's ask make no fold.
  ASSERT_EQ(b.topic.folds.size(), 1u);
  EXPECT_EQ(b.topic.folds[0].repository, kMShop);
  EXPECT_EQ(b.topic.folds[0].tier, "live");
}

TEST(MirelTopic, ARepositoryWithALiveRowListsNoEndedOne) {
  // Both input orders are tried because the live row has to displace an ended one already met, and
  // also keep out one that comes later.
  for (bool live_first : {true, false}) {
    SCOPED_TRACE(live_first);
    MWorld w;
    // The ended session names no repository, so this draft is what puts it in the same repository
    // as the live one.
    w.views.push_back(MPlan("P-1", "in_motion", "ses_old", MAt(7)));
    wire::Session old = MSession("ses_old", "agt_mirel", "ended", MAt(6), MAt(8));
    wire::Session now = MSession("ses_new", "agt_mirel", "working", MAt(9), Time{}, kMShop);
    w.sessions = live_first ? std::vector<wire::Session>{now, old} : std::vector<wire::Session>{old, now};
    EXPECT_EQ(MSessionIds(w.Build().topic), (std::vector<std::string>{"ses_new"}));
  }
}

TEST(MirelTopic, TheBestEndedRowOfARepositoryBreaksTiesByTheGreaterSessionId) {
  MWorld w;
  // Among the three ended rows the end time decides, then the id: ses_b and ses_c both ended at 9,
  // so ses_c stays. ses_a started last, at 8, but also ended at 8 and loses.
  w.sessions.push_back(MSession("ses_b", "agt_mirel", "ended", MAt(6), MAt(9), kMShop));
  w.sessions.push_back(MSession("ses_c", "agt_mirel", "ended", MAt(7), MAt(9), kMShop));
  w.sessions.push_back(MSession("ses_a", "agt_mirel", "ended", MAt(8), MAt(8), kMShop));
  // No repository: an ended row without one is dropped, a live one kept.
  w.sessions.push_back(MSession("ses_x", "agt_mirel", "ended", MAt(8), MAt(10)));
  w.sessions.push_back(MSession("ses_y", "agt_mirel", "idle", MAt(3)));
  w.sessions.push_back(MSession("ses_t", "agt_mirel", "idle", MAt(11), Time{}, kMTools));
  // Later starts first.
  EXPECT_EQ(MSessionIds(w.Build().topic), (std::vector<std::string>{"ses_t", "ses_c", "ses_y"}));
}

TEST(MirelTopic, RowOrderPutsLaterStartsFirstThenStartlessRowsBySessionId) {
  MWorld w;
  // Given nearly in reverse, so only sorting yields the expected list: 9 first, the two at 8 by
  // id, then the two without a start, also by id.
  w.sessions.push_back(MSession("ses_d", "agt_mirel", "idle", Time{}, Time{}, kMShop));
  w.sessions.push_back(MSession("ses_c", "agt_mirel", "idle", Time{}, Time{}, kMShop));
  w.sessions.push_back(MSession("ses_b", "agt_mirel", "idle", MAt(8), Time{}, kMShop));
  w.sessions.push_back(MSession("ses_e", "agt_mirel", "idle", MAt(8), Time{}, kMShop));
  w.sessions.push_back(MSession("ses_a", "agt_mirel", "idle", MAt(9), Time{}, kMShop));
  EXPECT_EQ(MSessionIds(w.Build().topic), (std::vector<std::string>{"ses_a", "ses_b", "ses_e", "ses_c", "ses_d"}));
}

TEST(MirelTopic, ThreeLiveSessionsOneWaitingFoldAsWaits) {
  MWorld w;
  // The count covers every row that is live or waiting, the idle one included, hence 3 with 1 of
  // them waiting. One waiting row turns the whole fold to "waits", and its time is the latest
  // start: 10 out of 8, 10 and 9.
  w.sessions.push_back(MSession("ses_a", "agt_mirel", "working", MAt(8), Time{}, kMShop));
  w.sessions.push_back(MSession("ses_b", "agt_mirel", "waiting", MAt(10), Time{}, kMShop));
  w.sessions.push_back(MSession("ses_c", "agt_mirel", "idle", MAt(9), Time{}, kMShop));
  const mirelBuild b = w.Build();
  ASSERT_EQ(b.topic.folds.size(), 1u);
  EXPECT_EQ(b.topic.folds[0].tier, "waits");
  EXPECT_EQ(b.topic.folds[0].line, "mirel · 3 sessions working now · 1 waits on you");
  EXPECT_EQ(b.topic.folds[0].at, MAt(10));
  EXPECT_TRUE(IsZero(b.next));
  // Without the waiting one: live, two working.
  w.sessions.erase(w.sessions.begin() + 1);
  EXPECT_EQ(w.Build().topic.folds[0].line, "mirel · 2 sessions working now");
  EXPECT_EQ(w.Build().topic.folds[0].tier, "live");
}

TEST(MirelTopic, AFoldOfARowEndedTodayFlipsToIdleAtTheNextLocalMidnight) {
  // Needs the zone's data on the machine; without it the test stops here instead of silently
  // checking UTC days.
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().text();
  MWorld w;
  w.loc = *berlin;
  // 09:00 and 15:00 in Berlin (UTC+1 in November).
  w.views.push_back(MPlan("P-5", "in_motion", "ses_pm", MAt(6)));
  w.sessions.push_back(MSession("ses_pm", "agt_mirel", "ended", MAt(7), MAt(8)));
  w.now = MAt(14);
  mirelBuild b = w.Build();
  ASSERT_EQ(b.topic.folds.size(), 1u);
  EXPECT_EQ(b.topic.folds[0].tier, "ended");
  EXPECT_EQ(b.topic.folds[0].line, "mirel · ended · drafted P-5");
  EXPECT_EQ(b.topic.folds[0].at, MAt(8));
  // Berlin is an hour ahead, so its 5 November begins at 23:00 UTC on the 4th. The build hands
  // this moment out because the fold's text changes then with no new input.
  EXPECT_EQ(b.next, MAt(23));  // midnight in Berlin
  // Built after that midnight.
  w.now = MAt(23, 30);
  b = w.Build();
  EXPECT_EQ(b.topic.folds[0].tier, "idle");
  EXPECT_EQ(b.topic.folds[0].line, "mirel last ran · drafted P-5");
  EXPECT_EQ(b.topic.folds[0].at, MAt(8));
  EXPECT_TRUE(IsZero(b.next));
  // Without a zone the day is UTC's: 23:30 is still the 4th.
  w.loc.reset();
  EXPECT_EQ(w.Build().next, FromCivil(2026, 11, 5));
}

TEST(MirelTopic, ALaterActOfAWriterMissingFromTheSessionsMakesAnIdleFold) {
  MWorld w;
  // Six days after the events, so nothing is of today and the fold can only say when mirel last
  // ran.
  w.now = FromCivil(2026, 11, 10, 12);
  work::PlanView p4 = MPlan("P-4", "in_motion", "ses_gone", MAt(6));
  // The amendment at 12 is later than the end of ses_pm at 8, so it supplies the fold's words and
  // time, although its session is not in the list.
  p4.AmendedAt = MAt(12);
  p4.AmendedBySession = "ses_gone";
  w.views.push_back(p4);
  w.sessions.push_back(MSession("ses_pm", "agt_mirel", "ended", MAt(7), MAt(8), kMShop));
  const mirelBuild b = w.Build();
  ASSERT_EQ(b.topic.folds.size(), 1u);
  EXPECT_EQ(b.topic.folds[0].tier, "idle");
  EXPECT_EQ(b.topic.folds[0].line, "mirel last ran · amended P-4");
  EXPECT_EQ(b.topic.folds[0].at, MAt(12));
  // An older ended row reads what it did.
  w.views.clear();
  EXPECT_EQ(w.Build().topic.folds[0].line, "mirel last ran · nothing filed");
}

TEST(MirelTopic, WithThePlansUnreadNoRowIsStoppedAndFoldsSayOnlyThatItRan) {
  MWorld w;
  w.read = false;
  w.now = FromCivil(2026, 11, 10, 12);
  w.sessions.push_back(MSession("ses_a", "agt_mirel", "ended", MAt(7), MAt(8), kMShop));
  // Started on the 4th but ended on the 10th, the day of `now`. The end decides, so this fold
  // still reads "ended" while the shop's, over since the 4th, reads "last ran". Separate
  // repositories let both ended rows stay.
  w.sessions.push_back(MSession("ses_b", "agt_mirel", "ended", MAt(7), FromCivil(2026, 11, 10, 9), kMTools));
  const mirelBuild b = w.Build();
  ASSERT_EQ(b.topic.sessions.size(), 2u);
  for (const wire::MirelSession& s : b.topic.sessions) {
    SCOPED_TRACE(s.session);
    EXPECT_EQ(s.tier, "ended");
    EXPECT_EQ(s.line, "mirel · ended");
    EXPECT_EQ(s.tie.words, "");
    EXPECT_EQ(s.tie.verb, "none");
  }
  ASSERT_EQ(b.topic.folds.size(), 2u);
  EXPECT_EQ(b.topic.folds[0].line, "mirel last ran");
  EXPECT_EQ(b.topic.folds[0].tier, "idle");
  EXPECT_EQ(b.topic.folds[1].line, "mirel · ended");  // ended today
}

TEST(MirelTopic, AmendingSessionsWorkOnTheirPlansAndWaitUnlessTheGateAlreadyCounts) {
  struct Case {
    std::string name;
    std::string state, question;
    bool in_asked = false, done = false;
    bool counted, waits, working;
  };
  // The gate counts for the plan already, so a session waiting on the same question must not count
  // twice. Words are compared without regard to case or extra spaces: "is  the design RIGHT?"
  // matches the gate, and so does a wait without words. An open board question clears `counted`
  // but the plan still waits; on a finished plan it is the other way round.
  const Case cases[] = {
      {"working", "working", "", false, false, false, false, true},
      {"waiting on its own question", "waiting", "Which API?", false, false, true, true, false},
      {"waiting on the plan's counted gate", "waiting", "is  the design RIGHT?", false, false, false, false, false},
      {"waiting with no words, a counted ask", "waiting", "", false, false, false, false, false},
      {"waiting, the board already asks", "waiting", "Which API?", true, false, false, true, false},
      {"waiting on a plan all done", "waiting", "Which API?", false, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MWorld w;
    // Drafted by ses_x, so ses_pm is tied only by its ask at 8 and its amendment at 9; the later
    // one makes it an amending session.
    work::PlanView p7 = MPlan("P-7", "in_motion", "ses_x", MAt(6));
    p7.AmendedAt = MAt(9);
    p7.AmendedBySession = "ses_pm";
    p7.Done = c.done;
    MGate(p7, "design", "ses_pm", MAt(8), "Is the design right?");
    w.views.push_back(p7);
    wire::Session s = MSession("ses_pm", "agt_mirel", c.state, MAt(8, 30));
    s.status.evidence.rare.Edit().question = c.question;
    w.sessions.push_back(s);
    if (c.in_asked) w.asked.insert("ses_pm");
    const mirelBuild b = w.Build();
    ASSERT_EQ(b.topic.sessions.size(), 1u);
    EXPECT_EQ(b.topic.sessions[0].counted, c.counted);
    EXPECT_EQ(b.waits.contains("P-7"), c.waits);
    EXPECT_EQ(b.working.contains("P-7"), c.working);
    if (c.working) {
      ASSERT_EQ(b.working.at("P-7").size(), 1u);
      const wire::PlanWorking& pw = b.working.at("P-7")[0];
      // With no registry given, the worker is named "mirel" rather than by the agent id on the
      // session.
      EXPECT_EQ(pw.agent, "mirel");
      EXPECT_EQ(pw.session, "ses_pm");
      EXPECT_EQ(pw.part, "amending");
      // The work counts from the session's start at 8:30, not from the amendment at 9.
      EXPECT_EQ(pw.since, MAt(8, 30));
    }
  }
}

TEST(MirelTopic, ADraftBeingAmendedIsNoWorkOnAPlanInMotion) {
  MWorld w;
  // The state is the point here: amending a draft shows in the session's row, but only plans in
  // motion list it as a worker.
  work::PlanView p = MPlan("P-8", "draft", "ses_x", MAt(6));
  p.AmendedAt = MAt(9);
  p.AmendedBySession = "ses_pm";
  w.views.push_back(p);
  w.sessions.push_back(MSession("ses_pm", "agt_mirel", "working", MAt(8)));
  const mirelBuild b = w.Build();
  EXPECT_TRUE(b.working.empty());
  EXPECT_EQ(b.topic.sessions.at(0).line, "mirel · amending P-8");
}

TEST(MirelTopic, NoActivityGivesEmptyListsAndWorkspacesThatNeverSawIt) {
  MWorld w;
  const mirelBuild b = w.Build();
  // Empty lists are still written out, so a reader of the topic finds both keys.
  EXPECT_EQ(MJSON(b.topic), R"({"sessions":[],"folds":[]})");
  std::optional<wire::WorkspaceMirel> line = mirelWorkspaceLine(&b.topic, {kMShop});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->tier, "never");
  EXPECT_EQ(line->line, "Mirel has not run here yet.");
  EXPECT_FALSE(line->at);
  // A missing topic gives no line at all, unlike a topic without activity, which says that mirel
  // has never run.
  EXPECT_FALSE(mirelWorkspaceLine(nullptr, {kMShop}));
}

TEST(MirelTopic, FoldsCarryTheirRepositorysMarkElseTheFallback) {
  MWorld w;
  w.marks.ByRepository["remote:github.com/acme/shop"] = {"M0 0h1", "0 0 24 24", "icon"};
  w.marks.Fallback = {"M1 1h2", "0 0 16 16", "bundled"};
  // Spelled with capitals while the mark's key is lower case: the icon is found all the same, and
  // the fold keeps the session's spelling.
  w.sessions.push_back(MSession("ses_a", "agt_mirel", "idle", MAt(8), Time{}, "remote:github.com/Acme/Shop"));
  w.sessions.push_back(MSession("ses_b", "agt_mirel", "idle", MAt(8), Time{}, kMTools));
  const mirelBuild b = w.Build();
  ASSERT_EQ(b.topic.folds.size(), 2u);
  EXPECT_EQ(b.topic.folds[0].repository, "remote:github.com/Acme/Shop");  // as first seen
  EXPECT_EQ(b.topic.folds[0].mark, "M0 0h1");
  EXPECT_EQ(b.topic.folds[0].mark_source, "icon");
  EXPECT_EQ(b.topic.folds[1].mark, "M1 1h2");
  EXPECT_EQ(b.topic.folds[1].mark_viewbox, "0 0 16 16");
  EXPECT_EQ(b.topic.folds[1].mark_source, "bundled");
  // No marks: the keys are left out.
  w.marks = {};
  const std::string json = MJSON(w.Build().topic);
  EXPECT_EQ(json.find("mark"), std::string::npos) << json;
  EXPECT_EQ(json.find("counted"), std::string::npos) << json;
}

TEST(MirelWorkspaceLine, LiveRowsOfMembersElseTheirLatestFold) {
  wire::Mirel m;
  auto session = [](std::string id, std::string repo, std::string tier, std::string line, Time start) {
    wire::MirelSession s;
    s.session = std::move(id);
    s.repository = std::move(repo);
    s.tier = std::move(tier);
    s.line = std::move(line);
    s.started_at = start;
    return s;
  };
  auto fold = [](std::string repo, std::string line, std::optional<Time> at) {
    return wire::MirelFold{std::move(repo), "idle", std::move(line), at, "", "", ""};
  };
  m.sessions.push_back(session("a", kMShop, "live", "mirel · drafting P-1", MAt(8)));
  // The capitals must still match the member kMShop, so this row joins the one above: two rows,
  // one waiting, and the later start, 9, as the line's time.
  m.sessions.push_back(session("b", "remote:github.com/ACME/shop", "waits", "mirel · waits on you", MAt(9)));
  m.sessions.push_back(session("c", kMTools, "ended", "mirel · ended", MAt(7)));
  // Three folds to choose between: a timed one beats one without a time, and of the two at 5 the
  // earlier in the list wins, so the line is "timed".
  m.folds.push_back(fold("remote:github.com/acme/a", "first, no time", std::nullopt));
  m.folds.push_back(fold("remote:github.com/acme/b", "timed", MAt(5)));
  m.folds.push_back(fold("remote:github.com/acme/c", "same time", MAt(5)));
  m.folds.push_back(fold(kMTools, "tools", MAt(4)));

  std::optional<wire::WorkspaceMirel> l = mirelWorkspaceLine(&m, {"remote:github.com/acme/x", kMShop});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->tier, "waits");
  EXPECT_EQ(l->line, "mirel · 2 sessions working now · 1 waits on you");
  EXPECT_EQ(l->at, MAt(9));

  l = mirelWorkspaceLine(&m, {"remote:github.com/acme/a", "remote:github.com/acme/b", "remote:github.com/acme/c"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->line, "timed");
  EXPECT_EQ(l->at, MAt(5));
  // With no timed rival the fold without a time is used, and the line then has no time either.
  l = mirelWorkspaceLine(&m, {"remote:github.com/acme/a"});
  EXPECT_EQ(l->line, "first, no time");
  EXPECT_FALSE(l->at);
  // An ended row is no live row: the fold speaks.
  l = mirelWorkspaceLine(&m, {kMTools});
  EXPECT_EQ(l->line, "tools");
  // A member with an empty id matches nothing.
  l = mirelWorkspaceLine(&m, {""});
  EXPECT_EQ(l->tier, "never");
}

}  // namespace
}  // namespace kesh::planview
