// The wiring over the real engine: a registry.db in a temp folder, the
// engine's maintainer and journal tail, a server on a temp socket and a real
// socket client.
#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/stores.h"
#include "hooks/event.h"
#include "hooks/spool.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "registry/testing/book_fixture.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "daemon/testing/daemon_harness.h"
#include "testing/temp_dir.h"
#include "topics/health/assembly.h"
#include "topics/outputs/outputs.h"
#include "config/testing/state_config.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

config::Config ConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

// A live session written through a second registry writer, as a hook would.
Result<std::string> PutLive(DaemonHarness& d, const std::string& native) {
  // This writer is a second one on the state folder the harness's engine already uses, so the row
  // reaches the daemon through the database and not through the engine's own memory.
  auto writer = registry::Registry::New(d.state());
  registry::Session s = registry::bookfix::Live(native, 5 * kSecond);
  // The fixture's event time is replaced with the real clock's, so the row is as recent as the
  // write itself.
  s.LastEventAt = Now();
  // The returned id, not the native name, is what callers search the published lines for. A failed
  // put comes back as the error they assert on.
  return registry::bookfix::PutThrough(*writer, s);
}

TEST(EngineWiring, ARegistryWriteReachesTheSubscriberAsAnUpdate) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  // Waiting for the first full publication keeps the start-up build apart from the change under
  // test. Subscribing before the write then means its update cannot be missed.
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
  auto c = (*d)->Subscribe({"sessions"}, 5 * kSecond);
  ASSERT_TRUE(c) << c.error().text();

  Result<std::string> put = PutLive(**d, "native-live-1");
  ASSERT_TRUE(put) << put.error().text();
  std::string id = *put;
  // Both the topic and the id must match, so a sessions update sent for some other reason is read
  // past.
  auto line = ReadUntil(
      *c, [&](std::string_view l) { return IsUpdate(l, "sessions") && l.find(id) != l.npos; },
      10 * kSecond);
  EXPECT_TRUE(line) << "no sessions update naming " << id;
}

// The agents' review badges count every output row the build considered,
// not only those the outputs topic shows: the full build hands the outputs
// family's rows to the fast inputs' review horizon.
TEST(EngineWiring, AFullBuildHandsEveryOutputRowToTheReviewHorizon) {
  // Declared before the engine, the folder is destroyed after it, so the engine's files stay in
  // place until it is gone.
  kesh::testing::TempDir dir;
  auto e = engine::Engine::New(ConfigIn(dir.path()), WithFeatures());
  (void)e->Snapshot(FromUnix(1790000000));
  // The snapshot above is taken only for its effect on the engine. The rows are fetched after it,
  // so they are those that build left behind.
  std::shared_ptr<const std::vector<wire::Output>> all = topics::outputs::AllRows(*e);
  ASSERT_TRUE(all);
  std::shared_ptr<engine::FastInputs> f = e->FastLocked();
  ASSERT_TRUE(f);
  // Comparing shared pointers compares addresses: the horizon must hold the very same vector, not
  // an equal copy. The earlier check on all rules out a match of two nulls.
  EXPECT_EQ(f->review_horizon, all);
}

// A pull-request create that ended with no address shows as a discovery
// gap on the health topic of a full build, and in the inputs a pass that
// builds health alone reads from the store.
TEST(EngineWiring, AnUnresolvedPullRequestCreateIsADiscoveryGapOnHealth) {
  kesh::testing::TempDir dir;
  auto e = engine::Engine::New(ConfigIn(dir.path()), WithFeatures());
  auto* outs = engine::OutputsDb(e->Outputs());
  ASSERT_NE(outs, nullptr);
  // A fixed time lets the expected flip below be exact.
  const Time now = FromUnix(1790000000);
  // The create began two minutes before now and its result came one minute before. The two times
  // differ so that the flip checked below shows which one it counts from.
  outputs::PendingPRCreate p{.RepositoryID = "remote:github.com/octo/app", .ResultKind = "no_url",
                             .ResultAt = now - kMinute, .At = now - 2 * kMinute,
                             .OutcomeDetail = "gh pr create ended without an address"};
  ASSERT_TRUE(outs->Update([&](outputs::State& s) {
    // The row is put and its key marked inside one update, so the change is recorded together with
    // the row it names.
    outputs::PutPending(s, p);
    s.Mark("pending_pr_creates", outputs::PendingKey(p));
  }));
  const wire::Snapshot snap = e->Snapshot(now);
  const wire::Health* h = snap.health.As<wire::Health>();
  ASSERT_NE(h, nullptr);
  // This points into the snapshot's own findings, so snap must outlive its use.
  const wire::Finding* gap = nullptr;
  for (const wire::Finding& f : h->findings)
    if (f.kind == "pr_discovery_gap") gap = &f;
  ASSERT_NE(gap, nullptr);
  // The stored id remote:github.com/octo/app is shown without its remote and host, as octo/app.
  EXPECT_EQ(gap->scale, "1 unresolved create result · 1 repository · octo/app");
  // The second sentence is the row's OutcomeDetail, word for word.
  EXPECT_EQ(gap->meanwhile,
            "The Outputs list may be missing pull requests. gh pr create ended without an address");

  // The Locked function is called inside WithLock, and the inputs come back by value, so the
  // checks below need no lock.
  const kesh::health::Inputs in = e->WithLock([&] {
    return topics::health::HealthInputsLocked(*e, now, nullptr, engine::MirrorInputs{}, std::nullopt, {});
  });
  EXPECT_EQ(in.PRDiscovery.Unresolved, 1);
  EXPECT_EQ(in.PRDiscovery.Repositories, std::vector<std::string>{"octo/app"});
  // The flip is the first nanosecond past 24 hours after the result, not after the create:
  // 1790000000 - 60 + 86400 gives second 1790086340, plus one nanosecond.
  EXPECT_EQ(in.PRDiscovery.NextFlip, now - kMinute + 24 * kHour + kNanosecond);
}

TEST(EngineWiring, APokeAppliesTheSpooledHookAndPublishesTheSession) {
  kesh::testing::TempDir dir;
  auto e = engine::Engine::New(ConfigIn(dir.path()), WithFeatures());
  {
    // The adapter refers to the engine, and the harness to the adapter. The inner scope ends both
    // before the engine is closed below.
    EngineAdapter port(*e);
    auto d = DaemonHarness::Start(port);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
    auto c = (*d)->Subscribe({"sessions"}, 5 * kSecond);
    ASSERT_TRUE(c) << c.error().text();

    hooks::Event ev;
    ev.event = "SessionStart";
    ev.runtime = "claude_code";
    ev.at = Now();
    ev.session_id = "poked-session-1";
    ev.cwd = dir.path();
    // Append only puts the event in the spool; the poke sent next asks the daemon to act on it.
    ASSERT_TRUE(e->Spool().Append(ev));
    // The poke has a connection of its own, so any reply to it stays out of the subscriber's
    // lines.
    auto poker = (*d)->Connect();
    ASSERT_TRUE(poker);
    poker->Send(R"({"type":"poke"})");
    auto line = ReadUntil(
        *c,
        [](std::string_view l) {
          return IsUpdate(l, "sessions") && l.find("poked-session-1") != l.npos;
        },
        10 * kSecond);
    EXPECT_TRUE(line) << "the poke did not publish the hooked session";
    (*d)->Stop();
  }
  ASSERT_TRUE(e->Close());
}

TEST(EngineWiring, AnAskForAnAgentNobodyRunsIsAnsweredWithItsError) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
  auto c = (*d)->Connect();
  ASSERT_TRUE(c);
  c->Send(R"({"type":"ask","agent":"nobody-runs-me","text":"hello","id":"ask-real-1"})");
  // The request's id is echoed in the answer, which is how it is told from other lines.
  auto line = ReadUntil(
      *c, [](std::string_view l) { return l.find("ask-real-1") != l.npos; }, 10 * kSecond);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("type":"ask_result")"), std::string::npos) << *line;
  // The check is that ok is not true, so an answer that leaves the field out passes too.
  EXPECT_EQ(line->find(R"("ok":true)"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("error":")"), std::string::npos) << *line;
}

TEST(EngineWiring, TheSessionsTopicNamesEachRowsRepositories) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
  auto c = (*d)->Subscribe({"sessions"}, 5 * kSecond);
  ASSERT_TRUE(c) << c.error().text();

  Result<std::string> put = PutLive(**d, "native-repos-1");
  ASSERT_TRUE(put) << put.error().text();
  {
    // This is a second store on the daemon's state folder, so the repository also arrives as an
    // outside write.
    auto store = outputs::Store::Open((*d)->state());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->Update([&](outputs::State& st) {
      outputs::WorkingRepository w;
      w.Source = "session directory";
      w.RuntimeAt = Time(std::chrono::seconds(1000));
      w.Repositories = std::vector<wire::RepositoryRef>{{.id = "remote:github.com/acme/api"}};
      // The map is optional and may not exist yet in a new store; it must be made before the entry
      // is set through it.
      if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
      (*st.WorkingRepositories)[*put] = std::make_shared<const outputs::WorkingRepository>(std::move(w));
    }));
    ASSERT_TRUE((*store)->Close());
  }
  auto line = ReadUntil(
      *c,
      [&](std::string_view l) {
        // Only the id was written. The name api comes from its last part, and started_in from the
        // source "session directory". An earlier update that has the session but not yet its
        // repository is read past.
        return IsUpdate(l, "sessions") && l.find(*put) != l.npos &&
               l.find(R"({"id":"remote:github.com/acme/api","name":"api","relation":"started_in")") !=
                   l.npos;
      },
      10 * kSecond);
  EXPECT_TRUE(line) << "no sessions update naming the row's repository";
}

}  // namespace
}  // namespace kesh::daemon
