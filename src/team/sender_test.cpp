#include "team/sender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "team/mode.h"
#include "team/sent_panel.h"
#include "testing/fake_clock.h"

namespace kesh::team {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Summary paced(Time t) {
  Summary s;
  s.team = "Core";
  s.person = {"ana", "Ana", "laptop", "v1"};
  s.agents = {SummaryAgent{.name = "fen", .repo = "github.com/acme/app", .goal = "fix",
                           .last_active = t, .state_since = t}};
  s.root_tasks = {SummaryTask{.id = "T-1", .title = "t", .state = "active",
                              .repo = "github.com/acme/app", .since = t, .issue_key = "k",
                              .held = true, .claimed_at = FromUnix(100), .version = 1}};
  s.questions = {SummaryQuestion{.task = "T-1", .asked_at = t, .text = "?"}};
  s.completed = {SummaryCompleted{.id = "T-0", .completed_at = t}};
  s.deliverables = {SummaryDeliverable{.kind = "doc", .at = t}};
  s.untaken_mirrored = {SummaryUntaken{.key = "k2", .since = t}};
  s.plans = {SummaryPlan{.id = "P-1", .changed_at = FromUnix(50)}};
  return s;
}

TEST(CheckInPacing, SendsOnChangeOrHeartbeat) {
  testing::FakeClock clock;
  Sender sender;
  const Summary first = paced(clock.Now());

  dueDecision d = sender.Due("t1", first, kModeTeam, true, clock.Now());
  EXPECT_TRUE(d.due);
  EXPECT_EQ(d.why, "this machine has not checked in to this team yet");
  ASSERT_EQ(d.key.size(), 64u);
  sender.Sent("t1", first, d.key, clock.Now());

  // Only the times that age moved: not due.
  clock.Advance(seconds(5));
  const Summary aged = paced(clock.Now());
  d = sender.Due("t1", aged, kModeTeam, true, clock.Now());
  EXPECT_FALSE(d.due);
  EXPECT_EQ(d.why, "nothing changed, and the heartbeat is not due");
  EXPECT_EQ(d.key, SteadyKey(first).value());

  // Exactly 27.5 s after the send: the heartbeat.
  clock.Advance(milliseconds(22'499));
  EXPECT_FALSE(sender.Due("t1", aged, kModeTeam, true, clock.Now()).due);
  clock.Advance(milliseconds(1));
  d = sender.Due("t1", aged, kModeTeam, true, clock.Now());
  EXPECT_TRUE(d.due);
  EXPECT_EQ(d.why, "the heartbeat — so the ages on your teammates' screens stay honest");

  // Times that do count.
  struct changeCase {
    std::string name;
    std::function<void(Summary&)> change;
  };
  const changeCase changes[] = {
      {"claimed_at", [](Summary& s) { s.root_tasks[0].claimed_at = FromUnix(101); }},
      {"a plan's time", [](Summary& s) { s.plans[0].changed_at = FromUnix(51); }},
      {"a title", [](Summary& s) { s.root_tasks[0].title = "u"; }},
      {"row order", [](Summary& s) { s.agents.push_back(s.agents[0]); }},
  };
  for (const changeCase& c : changes) {
    SCOPED_TRACE(c.name);
    Summary s = paced(clock.Now());
    c.change(s);
    d = sender.Due("t1", s, kModeTeam, true, clock.Now());
    EXPECT_TRUE(d.due);
    EXPECT_EQ(d.why, "something about this machine's work changed");
  }

  // The caller's summary is untouched by the key.
  EXPECT_EQ(aged.root_tasks[0].since, aged.agents[0].last_active);
  EXPECT_NE(aged.root_tasks[0].since, Time{});

  // Solo or no key: never due, whatever the record says.
  d = sender.Due("t1", aged, kModeSolo, true, clock.Now());
  EXPECT_FALSE(d.due);
  EXPECT_EQ(d.why, "the switch says Solo, so nothing leaves this machine");
  EXPECT_TRUE(d.key.empty());
  d = sender.Due("t2", aged, kModeTeam, false, clock.Now());
  EXPECT_FALSE(d.due);
  EXPECT_EQ(d.why, "this machine holds no key, so it has nothing to check in with");

  // Forget makes the team new again.
  sender.Forget("t1");
  EXPECT_EQ(sender.Due("t1", aged, kModeTeam, true, clock.Now()).why,
            "this machine has not checked in to this team yet");
  EXPECT_FALSE(sender.LastSent("t1").found);
}

TEST(CheckInPacing, SentKeepsACopyAndItsPanel) {
  Sender sender;
  const Time at = FromCivil(2026, 5, 1, 9, 0, 0);
  Summary s = paced(at);
  sender.Sent("t1", s, "", at);  // the key is taken from the summary
  s.team = "changed after the send";
  const Sender::lastSend last = sender.LastSent("t1");
  ASSERT_TRUE(last.found);
  EXPECT_EQ(last.summary.team, "Core");
  EXPECT_EQ(last.at, at);
  EXPECT_FALSE(sender.Due("t1", paced(at + seconds(3)), kModeTeam, true, at + seconds(3)).due);
  EXPECT_EQ(sender.LastPanel("t1"), sentPanel(last.summary, at));
  // Nothing sent: the panel of nothing.
  EXPECT_EQ(sender.LastPanel("t9"), sentPanel(Summary{}, Time{}));
  EXPECT_FALSE(sender.LastSent("t9").found);
}

TEST(CheckInPacing, CadenceCountsHalfAPassEarly) {
  EXPECT_TRUE(cadenceDue(milliseconds(27'500), kHeartbeat));
  EXPECT_FALSE(cadenceDue(milliseconds(27'499), kHeartbeat));
  EXPECT_TRUE(cadenceDue(seconds(13), seconds(15)));
  EXPECT_FALSE(cadenceDue(seconds(12), seconds(15)));
}

}  // namespace
}  // namespace kesh::team
