// Thread upkeep on the engine as the daemon drives it: one correlation at a
// time, the credentials sweep at most once a minute, and the one move of
// the retired mission threads to the agents that claimed them.
#include "topics/messages/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/fake_work.h"
#include "messaging/credentials.h"
#include "messaging/threads.h"
#include "outputs/store.h"
#include "platform/env.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/messages/build.h"

namespace kesh::topics::messages {
namespace {

// Times handed to the code under test are offsets from this fixed instant, so the minute between
// sweeps is tested without waiting for it.
const Time kUpkeepT0 = FromUnix(1767225600);

class ThreadUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    e_ = engine::Engine::New(engine::ConfigIn(dir_.path()));
    ASSERT_TRUE(e_);
  }
  // A running correlation uses the engine, so it is waited for before Close. The replaced
  // correlation is shared by the whole process and is reset here, so that no later test runs a
  // callback whose captures are gone.
  void TearDown() override {
    StopCorrelations(*e_);
    (void)topics::messages::SetCorrelateThreads(nullptr);
    (void)e_->Close();
  }
  // A credential whose session socket is gone: what a sweep drops.
  std::string DeadCredential(const std::string& session) {
    // The store takes its socket and token from Env, here a map, so the process environment stays
    // untouched. The test never creates gone.sock, which is what makes the credential dead.
    messaging::Store store = messaging::NewStore(dir_.path());
    store.Env = platform::MapEnv({{std::string(messaging::kSocketEnv), dir_.Sub("gone.sock")},
                                  {std::string(messaging::kTokenEnv), "tok"}});
    store.Capture("SessionStart", session, "claude_code", dir_.path(), kUpkeepT0);
    const std::string file = store.Path(session);
    // Shows that the file was written, so its absence later can be put down to the sweep.
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    return file;
  }

  kesh::testing::TempDir dir_;
  std::unique_ptr<engine::Engine> e_;
};

// The replacement correlation blocks until the test releases it, which holds the first run open
// while more ticks are tried.
TEST_F(ThreadUpkeep, ACorrelationRunningMeansTheNextTicksStartNone) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  Time seen{};
  (void)topics::messages::SetCorrelateThreads(
      [&](const messaging::Threads& th, messaging::Transcripts* tx, Time now) {
        EXPECT_EQ(th.Dir, dir_.Sub("messages"));
        EXPECT_NE(tx, nullptr);
        // Guards started, seen and release, which the test thread shares with the correlation
        // thread; the wait below gives it up while blocked.
        std::unique_lock lock(mu);
        started++;
        seen = now;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
  ASSERT_TRUE(CorrelateMessagesAside(*e_, kUpkeepT0));
  {
    // The running flag is already up when the start returns; this wait shows in addition that the
    // new thread reached the callback.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 1; });
  }
  EXPECT_FALSE(CorrelateMessagesAside(*e_, kUpkeepT0 + kSecond));
  EXPECT_FALSE(CorrelateMessagesAside(*e_, kUpkeepT0 + 2 * kSecond));
  {
    std::lock_guard lock(mu);
    // Stays true from here on, so the second run passes its wait at once and the stop below can
    // finish.
    release = true;
    cv.notify_all();
  }
  // Once it ends a tick starts the next one.
  while (!CorrelateMessagesAside(*e_, kUpkeepT0 + 3 * kSecond)) std::this_thread::yield();
  StopCorrelations(*e_);  // waits for it
  // None starts once the feature stopped.
  EXPECT_FALSE(CorrelateMessagesAside(*e_, kUpkeepT0 + 4 * kSecond));
  // Refused ticks leave no trace: the two runs are the first and the one the loop got started, and
  // seen holds the loop's time, not that of a refused tick.
  std::lock_guard lock(mu);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(seen, kUpkeepT0 + 3 * kSecond);
}

TEST_F(ThreadUpkeep, TheSweepRunsAtMostOnceAMinuteAndAtOnceWhenTheClockWentBack) {
  const std::string first = DeadCredential("s-1");
  EXPECT_TRUE(SweepMessagingTokensDue(*e_, kUpkeepT0));
  EXPECT_FALSE(std::filesystem::exists(first));

  const std::string second = DeadCredential("s-2");
  // One second short of the interval, so the second file must survive.
  EXPECT_FALSE(SweepMessagingTokensDue(*e_, kUpkeepT0 + 59 * kSecond));
  EXPECT_TRUE(std::filesystem::exists(second));
  // Exactly 60 seconds is enough. It also shows that the refused call at 59 did not move the
  // stamp, or this one would be refused too.
  EXPECT_TRUE(SweepMessagingTokensDue(*e_, kUpkeepT0 + 60 * kSecond));
  EXPECT_FALSE(std::filesystem::exists(second));
  // Counted from the sweep at 60, not from the first one, so only one second has passed.
  EXPECT_FALSE(SweepMessagingTokensDue(*e_, kUpkeepT0 + 61 * kSecond));
  // Back before the last sweep: at once.
  EXPECT_TRUE(SweepMessagingTokensDue(*e_, kUpkeepT0 + 30 * kSecond));
}

TEST_F(ThreadUpkeep, WithMessagingSwitchedOffNothingIsSwept) {
  // Mixed case and surrounding spaces still count as off.
  kesh::testing::ScopedEnv off("KESH_MESSAGING", " Off ");
  const std::string file = DeadCredential("s-1");
  // The first call, one after a full interval and one a day later are all refused, because the
  // switch is asked before the sweep time is looked at.
  for (Duration after : {Duration::zero(), 60 * kSecond, 24 * kHour})
    EXPECT_FALSE(SweepMessagingTokensDue(*e_, kUpkeepT0 + after));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ThreadUpkeep, AMissionThreadMovesToTheAgentWhoseSessionClaimedItLast) {
  ASSERT_NE(e_->Reg(), nullptr);
  ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& st) {
    for (const auto& [id, name] : {std::pair{"agt_ada", "ada"}, std::pair{"agt_bo", "bo"}}) {
      registry::Agent a;
      a.ID = id;
      a.Name = name;
      st.Touch(a.ID);
      st.PutAgent(a);
    }
    // The session ses_none exists but has an empty agent, which is the case the lookup has to pass
    // over.
    for (const auto& [ses, agent] :
         {std::pair{"ses_ada", "agt_ada"}, std::pair{"ses_bo", "agt_bo"}, std::pair{"ses_none", ""}}) {
      registry::Session s;
      s.ID = ses;
      s.AgentID = agent;
      s.StartedAt = kUpkeepT0;
      st.Touch(s.ID);
      st.PutSession(s);
    }
  }));
  auto* out = engine::OutputsDb(e_->Outputs());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->Update([&](outputs::State& st) {
    // The lambda below dereferences Claims, so it must hold a map before the first claim is added.
    if (!st.Claims) st.Claims.emplace();
    const auto claim = [&](std::string receipt, std::string cart, std::string ses, Time at) {
      auto c = std::make_shared<outputs::Detected2fClaim>();
      c->Cart = std::move(cart);
      c->Session = std::move(ses);
      c->Act = "start";
      c->Receipt = receipt;
      c->At = at;
      (*st.Claims)[receipt] = c;
    };
    claim("c1", "launch", "ses_bo", kUpkeepT0);
    // An hour after bo's claim on the same mission, so ada is the expected owner of the thread.
    claim("c2", "launch", "ses_ada", kUpkeepT0 + kHour);
    // The latest claim's session has no agent: skipped.
    claim("c3", "launch", "ses_none", kUpkeepT0 + 2 * kHour);
    // The latest claim of all, but on another mission: a lookup that ignored the mission would
    // answer bo.
    claim("c4", "other", "ses_bo", kUpkeepT0 + 3 * kHour);
  }));
  const messaging::Threads th = messaging::NewThreads(dir_.path());
  // One mission with claims and one with none, so a single move covers both outcomes.
  for (const char* mission : {"launch", "orphan"}) {
    messaging::Entry e{.kind = "ask", .mission = mission, .id = std::string("m-") + mission,
                       .at = kUpkeepT0};
    e.ask = messaging::AskEntry{.from = "owner", .mode = "ask", .text = "done?"};
    ASSERT_TRUE(th.Append(e));
  }

  MigrateThreadsOnce(*e_);
  EXPECT_FALSE(std::filesystem::exists(th.LegacyPath("launch")));
  // Nobody claimed this mission, so the lookup gives an empty name and the thread stays where it
  // was.
  EXPECT_TRUE(std::filesystem::exists(th.LegacyPath("orphan")));
  topics::messages::ThreadCache cache;
  // Read back from disk through the topic build with a new cache, to check what is shown: the
  // moved thread under ada, the orphan still under its mission and archived.
  const topics::messages::MessagesBuilt b =
      topics::messages::MessagesLocked(cache, dir_.path(), kUpkeepT0 + kMinute);
  ASSERT_EQ(b.topic.threads.size(), 2u);
  for (const wire::MessageThread& t : b.topic.threads) {
    if (t.mission == "orphan") {
      EXPECT_TRUE(t.archived);
    } else {
      EXPECT_EQ(t.agent, "ada");
      EXPECT_FALSE(t.archived);
    }
  }
  // Spent: a mission thread written after is not moved by a second call.
  messaging::Entry late{.kind = "ask", .mission = "launch", .id = "m-late", .at = kUpkeepT0};
  late.ask = messaging::AskEntry{.from = "owner", .mode = "ask", .text = "again?"};
  ASSERT_TRUE(th.Append(late));
  MigrateThreadsOnce(*e_);
  EXPECT_TRUE(std::filesystem::exists(th.LegacyPath("launch")));
  // The direct call goes past the once guard and does move the late thread, so it was the guard
  // that kept it in place just above.
  EXPECT_TRUE(topics::messages::MigrateThreads(*e_).size() >= 1u);
  EXPECT_FALSE(std::filesystem::exists(th.LegacyPath("launch")));
}

TEST(ThreadUpkeepNoState, WithoutAStateFolderMigrationAndCorrelationDoNothing) {
  config::Config cfg;
  auto e = engine::Engine::New(cfg);
  std::atomic<int> calls{0};
  (void)topics::messages::SetCorrelateThreads(
      [&](const messaging::Threads&, messaging::Transcripts*, Time) { calls++; });
  EXPECT_TRUE(topics::messages::MigrateThreads(*e).empty());
  // Called directly, not on a thread of its own, so the count is final when it is checked.
  topics::messages::CorrelateMessages(*e, kUpkeepT0);
  EXPECT_EQ(calls, 0);
  (void)topics::messages::SetCorrelateThreads(nullptr);
  (void)e->Close();
}

}  // namespace
}  // namespace kesh::topics::messages
