// The daemon's wiring end to end: a server on a temp socket, the publishing
// wiring, the scan cadence and the verbs over a fake engine, and a real
// socket client.
#include <gtest/gtest.h>

#include "daemon/testing/fakes.h"
#include "daemon/verbs.h"
#include "testing/fake_clock.h"
#include "daemon/testing/daemon_harness.h"
#include "wire/topics_scratchpad.h"

namespace kesh::daemon {
namespace {

using fakes::FakeEngine;
using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

// A harness that fails to start is a non-fatal failure here and comes back as null, because a
// gtest ASSERT cannot return from a function that yields a value. Each caller therefore asserts
// the pointer before it touches the daemon.
std::unique_ptr<DaemonHarness> StartHarness(EnginePort& e, testing::DaemonHarnessOptions o = {}) {
  auto d = DaemonHarness::Start(e, o);
  EXPECT_TRUE(d) << d.error().text();
  return d ? std::move(*d) : nullptr;
}

TEST(DaemonWiring, ARegistryWriteReachesTheSubscriberAsAnUpdate) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  // Subscribing before any full publication would leave no last publication to serve from, and the
  // check on the marked topics at the end depends on that path.
  ASSERT_TRUE(d->server().FullPublished()->WaitFor(3 * kSecond));
  auto c = d->Subscribe({"health"});
  ASSERT_TRUE(c) << c.error().text();
  engine.Write("health", "two");
  // The predicate asks for the new value as well as the topic, so a health line sent for the
  // subscription or an earlier build is skipped instead of ending the wait.
  auto line = ReadUntil(
      *c, [](std::string_view l) { return IsUpdate(l, "health") && l.find("two") != l.npos; },
      3 * kSecond);
  ASSERT_TRUE(line) << "no update for the registry write";
  // A subscriber served from the last publication marks agents and sessions.
  std::vector<std::string> marked = engine.Interactive();
  EXPECT_NE(std::find(marked.begin(), marked.end(), "sessions"), marked.end());
}

TEST(DaemonWiring, AClickReachesTheClientWithItsIdAmongTheCauses) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Subscribe({"outputs"});
  ASSERT_TRUE(c) << c.error().text();
  // What the review handler does for an interactive request with an id.
  struct Answer {
    bool ok;
  };
  // ReviewWithClick runs the write first, then, as ok sees true, adds rev-7 to the waiting clicks,
  // and last runs the marking callback. Both the harness's own waiters and the real system clock
  // are used, so the id travels the path a served request takes.
  Answer a = ReviewWithClick<Answer>(
      "rev-7", *d->paths().clicks(), LineSink{}, SystemClock(),
      [&] {
        engine.Write("outputs", "reviewed");
        return Answer{true};
      },
      [](const Answer& r) { return r.ok; },
      [&] { engine.MarkInteractive(ReviewTopics()); });
  EXPECT_TRUE(a.ok);
  auto line = ReadUntil(
      *c, [](std::string_view l) { return IsUpdate(l, "outputs", "rev-7"); }, 3 * kSecond);
  ASSERT_TRUE(line) << "no caused update";
  // IsUpdate has already matched the id; this pins the exact JSON spelling a client reads.
  EXPECT_NE(line->find(R"("cause":"rev-7")"), std::string::npos) << *line;
}

TEST(DaemonWiring, ClickClockLogsEveryStageOfAClick) {
  // Declared first: the maintainer's thread logs into them until it stops.
  std::mutex mu;
  std::vector<std::string> lines;
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Subscribe({"outputs"});
  ASSERT_TRUE(c);
  LineSink logf = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  struct Answer {
    bool ok;
  };
  // The refused review goes first. With ok false, ReviewWithClick returns before it adds a waiter,
  // so "bad" logs received and stored and nothing more. Had it been left waiting, the publication
  // that answers "good" would log stages for it too and the list below would differ.
  for (bool ok : {false, true}) {
    ReviewWithClick<Answer>(
        ok ? "good" : "bad", *d->paths().clicks(), logf, SystemClock(), [&] { return Answer{ok}; },
        [](const Answer& r) { return r.ok; }, [&] { engine.MarkInteractive(ReviewTopics()); });
  }
  ASSERT_TRUE(ReadUntil(
      *c, [](std::string_view l) { return IsUpdate(l, "outputs", "good"); }, 3 * kSecond));
  // "queued" is logged once the send has returned.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard g(mu);
      // Six lines are two for the refused click and four for the accepted one. The update can
      // reach the client before the last of them is logged, hence the polling, for about 3 s at
      // most.
      if (lines.size() >= 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopping the daemon first ends the logging from its threads, so the lines are complete and
  // fixed when they are compared.
  d->Stop();
  std::lock_guard g(mu);
  std::vector<std::string> stages;
  // Cuts each line at " +", where the elapsed time starts, so the comparison covers click id and
  // stage but no timings. A line without that mark is kept whole, since substr accepts npos as a
  // length.
  for (const std::string& l : lines) stages.push_back(l.substr(0, l.find(" +")));
  EXPECT_EQ(stages, (std::vector<std::string>{"click bad received", "click bad stored",
                                              "click good received", "click good stored",
                                              "click good built", "click good queued"}));
}

TEST(DaemonWiring, APokeAppliesHooksAndWakesAPublication) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Subscribe({"sessions"});
  ASSERT_TRUE(c);
  engine.Spool("session one started");
  // The poke goes over a second connection, which leaves the subscriber's stream to the
  // publications it waits for.
  auto poker = d->Connect();
  ASSERT_TRUE(poker);
  poker->Send(R"({"type":"poke"})");
  auto line = ReadUntil(
      *c,
      [](std::string_view l) {
        return IsUpdate(l, "sessions") && l.find("session one started") != l.npos;
      },
      3 * kSecond);
  ASSERT_TRUE(line) << "the poke published nothing";
  EXPECT_GE(engine.applied_calls(), 1);
  // The hook workers may publish before the poke's own task rescans.
  for (int i = 0; i < 300 && engine.rescans() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The count of drains is compared for equality only after a rescan has been seen. Checked
  // sooner, a second drain by the poke's own job could still be to come and the test would pass
  // without having looked at it.
  EXPECT_GE(engine.rescans(), 1);
  // The poke's own job rescans without draining the spool again: one drain
  // a poke, by the hook workers.
  EXPECT_EQ(engine.applied_calls(), 1);
  // Applied events that changed a question mark the question topics.
  std::vector<std::string> marked = engine.Interactive();
  for (const std::string& t : QuestionTopics())
    EXPECT_NE(std::find(marked.begin(), marked.end(), t), marked.end()) << t;
}

TEST(DaemonWiring, IdleGateStretchesTheSlowPassAndAHookShortensIt) {
  // One fake clock drives the engine, the harness and the gate, so minutes of idleness pass at
  // once and only the socket work below takes real time.
  testing::FakeClock clock;
  FakeEngine engine(clock);
  testing::DaemonHarnessOptions o;
  o.clock = &clock;
  auto d = StartHarness(engine, o);
  ASSERT_TRUE(d);
  IdleGate& repos = *d->gates().repos;
  int runs = 0;
  // The function only counts; whether it is called at all is the gate's decision, which is what
  // the test measures.
  auto run = [&] {
    ++runs;
    return true;
  };
  // Offers the gate n chances, 20 s of fake time apart, and returns how many it took. The counter
  // restarts on each call, so every expectation covers its own batch.
  auto ticks = [&](int n) {
    runs = 0;
    for (int i = 0; i < n; ++i) {
      clock.Advance(20 * kSecond);
      repos.Try(clock.Now(), run);
    }
    return runs;
  };
  // Six ticks span 2 minutes, still under the 3 minutes without movement that the log line below
  // names as the idle limit, so none is held back.
  EXPECT_EQ(ticks(6), 6);     // active: every 20 s tick
  clock.Advance(3 * kMinute);  // nothing moves
  // By now 5 fake minutes have passed without activity. Twelve ticks of 20 s span 4 minutes, which
  // at one run every 2 minutes leaves two runs.
  EXPECT_EQ(ticks(12), 2);    // idle: every 2 min
  // A hook event on the socket counts as activity.
  auto hook = d->Connect();
  ASSERT_TRUE(hook);
  hook->Send(R"({"type":"poke"})");
  // Fake time stands still while the loop polls, so Idle can turn false for this instant only
  // through the poke, not through the clock.
  const Time before = clock.Now();
  // The poke is handled on the daemon's side in real time. Ticking before the cadence has noted it
  // could still meet the idle interval and lose runs. The lambda turns the bounded poll into one
  // value to assert.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 300; ++i) {
      if (!d->cadence()->Idle(before)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());
  // Three ticks are 1 minute after the poke, well inside the 3-minute limit, so the gate is back
  // to running on each.
  EXPECT_EQ(ticks(3), 3);
  std::vector<std::string> log = d->Logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "repos: nothing moved for 3m0s; running every 2m0s"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "repos: activity; running every 20s again"),
            log.end());
}

TEST(DaemonWiring, LostCausesWaitSilentlyForTheNextOutputs) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Subscribe({"outputs"});
  ASSERT_TRUE(c);
  engine.Write("outputs", "retried");
  // Calls the server's callback directly, as if a publication had been unable to answer lost-1.
  // The id must then come back as a cause on an outputs update.
  d->server().OnCausesLost({"lost-1"});
  ASSERT_TRUE(ReadUntil(
      *c, [](std::string_view l) { return IsUpdate(l, "outputs", "lost-1"); }, 3 * kSecond));
  // Click clock lines begin with "click", so a single one in the daemon's log would mean the id
  // was re-added with a logging clock.
  for (const std::string& l : d->Logged()) EXPECT_EQ(l.find("click"), std::string::npos) << l;
}

TEST(DaemonWiring, VerbsMarkTheirTopics) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Connect();
  ASSERT_TRUE(c);
  c->Send(R"({"type":"refresh_limits"})");
  c->Send(R"({"type":"onboard_grouping","repos":["a"]})");
  auto has = [&](const std::string& t) {
    std::vector<std::string> m = engine.Interactive();
    return std::find(m.begin(), m.end(), t) != m.end();
  };
  // Neither reply is read, so the marks are polled. The loop gives up after about 3 s without
  // failing, and the expectations below then name the topic that is missing.
  for (int i = 0; i < 300 && !(has("spend") && has("onboard")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has("runtimes") && has("spend") && has("health"));
  EXPECT_TRUE(has("onboard"));
}

TEST(DaemonWiring, AnAskMarksMessagesOnlyWhenItWasSent) {
  FakeEngine engine;
  // Set before the harness starts, because WireVerbs installs the ask verb only when the engine
  // can carry one. The fake accepts one exact text and refuses any other with an error.
  engine.asker = [](const wire::Ask& req) {
    wire::AskResult r;
    r.ok = req.text == "deliver me";
    if (!r.ok) r.error = "no such session";
    return r;
  };
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Connect();
  ASSERT_TRUE(c);
  // Matches on the request id as well, since both asks share one connection.
  auto reply = [&](std::string_view id) {
    return ReadUntil(
        *c,
        [&](std::string_view l) {
          return l.find("ask_result") != l.npos && l.find(std::string(id)) != l.npos;
        },
        3 * kSecond);
  };
  // Counts the marks instead of looking for one, so the second half can tell exactly one new mark
  // from a leftover of the refused ask.
  auto messages = [&] {
    std::vector<std::string> m = engine.Interactive();
    return std::count(m.begin(), m.end(), "messages");
  };
  c->Send(R"({"type":"ask","agent":"solo","text":"nobody there","id":"ask-1"})");
  auto failed = reply("ask-1");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("no such session"), std::string::npos) << *failed;
  EXPECT_EQ(messages(), 0);
  c->Send(R"({"type":"ask","agent":"solo","text":"deliver me","id":"ask-2"})");
  auto sent = reply("ask-2");
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find(R"("ok":true)"), std::string::npos) << *sent;
  // Read right after the reply with no polling: the topic has to be marked before the answer goes
  // out.
  EXPECT_EQ(messages(), 1);
}

TEST(DaemonWiring, WithoutAnAskerTheServerRefusesAsks) {
  FakeEngine engine;
  // The fake's asker stays unset, so the wiring leaves ask out and the server's own refusal
  // answers.
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Connect();
  ASSERT_TRUE(c);
  c->Send(R"({"type":"ask","agent":"solo","text":"hello","id":"ask-1"})");
  auto line = ReadUntil(
      *c, [](std::string_view l) { return l.find("ask-1") != l.npos; }, 3 * kSecond);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("this daemon does not deliver messages"), std::string::npos) << *line;
}

TEST(DaemonWiring, AMissionAssignmentIsAnsweredAsRetired) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  auto c = d->Connect();
  ASSERT_TRUE(c);
  c->Send(R"({"type":"assign_mission","session":"s1","title":"Fix it","id":"m1"})");
  auto got = ReadUntil(
      *c, [](std::string_view l) { return l.find("assign_mission_result") != l.npos; },
      3 * kSecond);
  ASSERT_TRUE(got);
  // The comparison stops after the first two digits of the timestamp, which fixes the fields and
  // their order without tying the test to a date.
  EXPECT_TRUE(got->starts_with(
      R"({"type":"assign_mission_result","ok":false,"session":"s1","title":"Fix it",)"
      R"("detail":"missions are retired in this Kesh — work is attributed by the session's )"
      R"(agent bind. Upgrade the app.","at":"20)"))
      << *got;
  // The request's id is not echoed. "m1" occurs nowhere else in the request, so finding it in the
  // reply could only mean an echo.
  EXPECT_EQ(got->find("m1"), std::string::npos) << *got;
}

TEST(DaemonWiring, FirstBuildWaitAnswersOnceAFullPublicationWentOut) {
  FakeEngine engine;
  auto d = StartHarness(engine);
  ASSERT_TRUE(d);
  // The callback is installed on the engine by the wiring. Calling an empty std::function would
  // throw, so its presence is asserted first.
  ASSERT_TRUE(engine.await_first_build);
  EXPECT_TRUE(engine.await_first_build());  // the wiring asked for the first full build
  EXPECT_TRUE(d->server().FullPublished()->IsClosed());
}

TEST(DaemonWiring, ScratchpadGenerationReadsTheRecordsGen) {
  FakeEngine engine;
  engine.give_maintainer = false;
  testing::TempDir dir;
  // This server is only constructed, never started; the test needs nothing but the table that
  // WireMaintained fills in.
  server::Server srv(dir.Sub("x.sock"));
  auto paths = WireMaintained(engine, srv, nullptr, nullptr);
  // Asserted before at(), which throws on a missing key.
  ASSERT_TRUE(srv.Generations.contains("scratchpad"));
  const auto& generation = srv.Generations.at("scratchpad");
  ASSERT_TRUE(generation);
  wire::Scratchpad pad;
  pad.Gen = 7;
  EXPECT_EQ(generation(wire::TopicValue::Of(pad)), 7u);
  // A value holding no scratchpad yields generation 0 instead of failing.
  EXPECT_EQ(generation(wire::TopicValue()), 0u);
  // Stops the paths while the engine and server they refer to are still alive.
  paths->Stop();
}

TEST(DaemonWiring, FirstBuildWaitTimesOutWithoutAFullPublication) {
  FakeEngine engine;
  testing::DaemonHarnessOptions o;
  // The options only carry the timings here, since no harness is started. 50 ms keeps the expected
  // timeout short.
  o.timings.first_build_wait = 50 * kMillisecond;
  engine.give_maintainer = false;
  testing::TempDir dir;
  server::Server srv(dir.Sub("x.sock"));
  // No maintainer publishes on this server: the wait gives up.
  auto paths = WireMaintained(engine, srv, nullptr, nullptr, o.timings);
  ASSERT_TRUE(engine.await_first_build);
  // The wait has to return false once its limit passes, so a caller is not held forever by a
  // publication that never comes.
  EXPECT_FALSE(engine.await_first_build());
  paths->Stop();
}

}  // namespace
}  // namespace kesh::daemon
