// The messages build hands its unread counts to the rest of the build: an
// ended session that answered a question the owner has not read stays among
// the sessions topic's always-sent rows, through a real engine over a real
// state folder with real registry and thread files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/testing/state_config.h"
#include "daemon/features.h"
#include "engine/engine.h"
#include "messaging/threads.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

std::vector<std::string> SentSessionIDs(const wire::Snapshot& snap) {
  std::vector<std::string> out;
  if (auto s = snap.sessions.Share<wire::Sessions>())
    for (const wire::Session& row : s->sessions) out.push_back(row.id.str());
  return out;
}

bool Sent(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(UnreadKeep, AnEndedSessionWithAnUnreadAnswerIsAlwaysSent) {
  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.path());
  cfg.SessionWindow = 1;
  std::string oldest;
  {
    auto writer = registry::Registry::New(dir.path());
    for (int i = 1; i <= 4; ++i) {
      Result<std::string> id =
          registry::bookfix::PutThrough(*writer, registry::bookfix::Ended("e" + std::to_string(i), i * kHour));
      ASSERT_TRUE(id) << id.error().text();
      oldest = *id;
    }
  }
  const Time t = registry::bookfix::kNow;
  {
    auto e = engine::Engine::New(cfg, WithFeatures());
    ASSERT_FALSE(Sent(SentSessionIDs(e->Snapshot(t)), oldest)) << "the window leaves it out";
  }

  const messaging::Threads th = messaging::NewThreads(dir.path());
  messaging::Entry ask{.kind = "ask", .agent_id = "agt_ada", .agent = "ada", .id = "m-1", .at = t - 5 * kHour};
  ask.ask = messaging::AskEntry{.from = "owner", .mode = "ask", .text = "done?",
                                .to = {.session = oldest, .agent_name = "ada"}, .channel = "socket"};
  ASSERT_TRUE(th.Append(ask));
  messaging::Entry answer{.kind = "answer", .agent_id = "agt_ada", .id = "m-1", .at = t - 4 * kHour - kMinute};
  answer.answer = wire::MessageAnswer{.at = answer.at, .by = {.agent = "agt_ada", .session = oldest},
                                      .text = "yes", .evidence = "declared"};
  ASSERT_TRUE(th.Append(answer));

  auto e = engine::Engine::New(cfg, WithFeatures());
  EXPECT_TRUE(Sent(SentSessionIDs(e->Snapshot(t)), oldest));
}

}  // namespace
}  // namespace kesh::daemon
