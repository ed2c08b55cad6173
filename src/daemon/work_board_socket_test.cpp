// The work board over a real socket: queues filled through the work store's
// own verbs on the daemon's work.db reach a client subscribed to "work".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "registry/store.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

TEST(WorkBoardSocket, TwoAgentsQueuesReachASubscriberInTheStoresOrder) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  // Confirms that the engine runs on its real work store, so that tasks filed through the second
  // writer are what the board reads.
  ASSERT_NE(dynamic_cast<engine::WorkStore*>((*d)->engine()->Work()), nullptr);
  // Another writer of the daemon's work.db, as the agents' verbs are.
  auto writer = work::SQLite::Open(path::Join({(*d)->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  // Only builder is registered. Reviewer is left out on purpose: its queue must appear without an
  // agent id and with the waiting reason checked at the end.
  ASSERT_TRUE((*d)->engine()->Reg()->Model().Update([](registry::State& st) {
    registry::Agent a;
    a.ID = "agt_builder";
    a.Name = "builder";
    st.Agents[a.ID] = std::make_shared<const registry::Agent>(a);
    st.Touch(a.ID);
  }));
  auto c = (*d)->Subscribe({"work"}, 5 * kSecond);
  ASSERT_TRUE(c) << c.error().text();

  // The title doubles as idempotency key, so each title files a task of its own. A failed create
  // is reported and returns an empty id.
  auto file = [&](const std::string& title, const std::string& agent, const std::string& repo) {
    work::Draft dr;
    dr.Title = title;
    dr.Summary = "It reads better.";
    dr.Assignment = agent;
    dr.Repository = repo;
    dr.BySession = "ses_filer";
    dr.Instruction = "file it";
    dr.IdempotencyKey = title;
    auto t = (*writer)->Create(Context::Background(), dr);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : std::string();
  };
  const std::string t1 = file("Cache the prices", "builder", "remote:github.com/acme/shop");
  file("Tidy the build", "builder", "remote:github.com/acme/shop");
  file("Proofread the guide", "reviewer", "remote:github.com/acme/docs");

  // Updates may go out after each filing. Waiting for the title filed last skips the boards that
  // do not hold all three tasks yet.
  auto line = ReadUntil(
      *c, [](std::string_view l) { return IsUpdate(l, "work") && l.find("Proofread the guide") != l.npos; },
      30 * kSecond);
  ASSERT_TRUE(line) << "no work update with every queue";
  const std::string& l = *line;
  const size_t builder = l.find(R"("agent_id":"agt_builder","agent":"builder","repository":"remote:github.com/acme/shop")");
  const size_t reviewer = l.find(R"("agent":"reviewer","repository":"remote:github.com/acme/docs")");
  ASSERT_NE(builder, std::string::npos) << l;
  ASSERT_NE(reviewer, std::string::npos) << l;
  // Positions in the one line stand for the order of the queues: builder's has to come before
  // reviewer's.
  EXPECT_LT(builder, reviewer) << l;
  // Two tasks were filed for builder and one for reviewer, so a count of 2 can only be builder's
  // queue.
  EXPECT_NE(l.find(R"("ready":2)"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("oldest_ready_s":)"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("id":")" + t1 + R"(","title":"Cache the prices")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("standing":{"word":"not started"})"), std::string::npos) << l;
  // In a raw string the backslashes are literal, which matches the quotes as JSON escapes them
  // inside the message.
  EXPECT_NE(l.find(R"(waiting — no agent named \"reviewer\" has been seen in docs)"), std::string::npos) << l;
}

}  // namespace
}  // namespace kesh::daemon
