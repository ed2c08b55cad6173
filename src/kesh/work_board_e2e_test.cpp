// Two agent sessions on one machine, each with its own real `kesh mcp`,
// work one work.db board through the `work` tool, while the real daemon
// publishes each change on its work topic to a socket subscriber.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/work_sessions.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/poke_tap.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "wire/topics_work.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

constexpr const char* kBoardFenlow = "ses_00000000f001";
constexpr const char* kBoardScribe = "ses_00000000c001";
// Each update the road waits for arrives within this.
constexpr Duration kBoardUpdateWithin = 2 * kSecond;
// The Codex threads of the two sessions the hooks start.
constexpr const char* kFenlowThread = "019a0000-0000-7000-8000-00000000f001";
constexpr const char* kScribeThread = "019a0000-0000-7000-8000-00000000c001";

std::string ThreadMeta(const char* thread) { return std::string(R"({"threadId":")") + thread + "\"}"; }

// A Codex session started in repo by the real hook, as the daemon's
// sessions topic shows it; its registry id, or "" (reported).
std::string HookStartedSession(const Home& h, e2e::SessionsWatcher& w, const std::string& thread,
                               const std::string& repo) {
  const testing::ProgramResult r =
      h.Kesh({"hook", "SessionStart", "--runtime", "codex"}, e2e::StartPayload(thread, repo));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto seen = w.WaitSession(thread, nullptr, 10 * kSecond);
  EXPECT_TRUE(seen) << "the daemon never showed " << thread;
  return seen ? seen->row.id.str() : "";
}

// fenlow's queue on a board, or null when it has none.
const wire::WorkAgent* FenlowQueue(const wire::Work& w) {
  for (const wire::WorkAgent& a : w.agents)
    if (a.agent == "fenlow") return &a;
  return nullptr;
}
const wire::WorkTask* QueueTask(const wire::WorkAgent* a, const std::string& id) {
  if (a == nullptr) return nullptr;
  for (const wire::WorkTask& t : a->tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// A subscriber to the work topic.
class BoardWatcher {
 public:
  explicit BoardWatcher(const std::string& socket) {
    auto c = testing::SocketClient::Connect(socket);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
    client_->Send(R"({"type":"subscribe","topics":["work"],"client":"e2e"})");
  }
  // The first board that passes want.
  std::optional<wire::Work> Wait(const std::function<bool(const wire::Work&)>& want, Duration timeout) {
    if (!client_) return std::nullopt;
    return e2e::WaitTopic<wire::Work>(*client_, want, timeout);
  }

 private:
  std::optional<testing::SocketClient> client_;
};

// The kinds of the rows of a work.db table about one task, oldest first.
std::vector<std::string> BoardRowKinds(const Home& h, const std::string& query) {
  const testing::ProgramResult r =
      testing::RunProgram({"sqlite3", h.state() + "/work.db", query}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> kinds;
  size_t at = 0;
  while (at < r.out.size()) {
    const size_t nl = r.out.find('\n', at);
    kinds.push_back(r.out.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return kinds;
}

TEST(WorkBoardE2E, TwoSessionsWorkOneBoardAndTheTopicFollowsEachStep) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"scribe", "fenlow"});
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  const std::string fenlow_id = HookStartedSession(h, *serving.watcher, kFenlowThread, repo);
  const std::string scribe_id = HookStartedSession(h, *serving.watcher, kScribeThread, repo);
  ASSERT_FALSE(fenlow_id.empty() || scribe_id.empty());
  BoardWatcher board(h.socket());
  testing::TempDir logs;
  // The tool servers reach the daemon through the tap, which counts their pokes.
  testing_work::PokeTap tap(logs.Sub("tap.sock"), h.socket());
  const std::vector<std::string> env = h.Env({"KESH_SOCKET=" + tap.path()});
  testing_mcp::MCPSession fenlow(KESH_BINARY, env, logs.Sub("fenlow"), repo);
  testing_mcp::MCPSession scribe(KESH_BINARY, env, logs.Sub("scribe"), repo);
  ASSERT_TRUE(fenlow.initialized()) << testing::ReadFile(logs.Sub("fenlow"));
  ASSERT_TRUE(scribe.initialized()) << testing::ReadFile(logs.Sub("scribe"));
  const std::string fenlow_meta = ThreadMeta(kFenlowThread), scribe_meta = ThreadMeta(kScribeThread);

  // Each session names its agent once, and the daemon shows it bound.
  testing_mcp::ToolReply r;
  for (auto [session, meta, id, agent] :
       {std::tuple{&fenlow, &fenlow_meta, &fenlow_id, "fenlow"}, std::tuple{&scribe, &scribe_meta, &scribe_id, "scribe"}}) {
    r = session->Call("identify", std::string(R"({"agent":")") + agent + "\"}", *meta);
    ASSERT_FALSE(r.isError) << r.line;
    EXPECT_TRUE(r.text.starts_with(*id + " is now " + agent)) << r.text;
    const std::string thread = meta == &fenlow_meta ? kFenlowThread : kScribeThread;
    const std::string scoped = std::string("agt_") + agent + "@octo-app";
    EXPECT_TRUE(serving.watcher->WaitSession(
        thread, [&](const wire::Session& s) { return s.agent == scoped && s.bound_by == "identified"; },
        10 * kSecond))
        << thread << " bound to " << scoped;
  }
  const int bound_pokes = tap.pokes();

  // 1. Nothing for fenlow yet.
  auto first = board.Wait([](const wire::Work&) { return true; }, 10 * kSecond);
  ASSERT_TRUE(first) << serving.daemon->Err();
  if (const wire::WorkAgent* q = FenlowQueue(*first)) {
    EXPECT_TRUE(q->tasks.empty());
  }
  r = fenlow.Call("work", R"({"action":"available"})", fenlow_meta);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.ends_with("\nNothing is claimable, so there is nothing to wait for: stop, and say so.")) << r.text;

  // 2. scribe files T-1 for fenlow.
  r = scribe.Call("work", R"({"action":"create","for":"fenlow","title":"Import settles on UTF-8",)"
                          R"("summary":"Files import the same way on every machine.","instruction":"file it now"})",
                  scribe_meta);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("created T-1 for fenlow")) << r.text;
  EXPECT_TRUE(r.text.ends_with("recorded as a RELAY carried by " + scribe_id + ".")) << r.text;
  // One poke for the create; the available before it sent none.
  EXPECT_TRUE(tap.WaitPokes(bound_pokes + 1)) << tap.pokes() - bound_pokes;
  auto seen = board.Wait(
      [](const wire::Work& w) {
        const wire::WorkTask* t = QueueTask(FenlowQueue(w), "T-1");
        return t != nullptr && t->state == "ready";
      },
      kBoardUpdateWithin);
  ASSERT_TRUE(seen) << serving.daemon->Err();
  EXPECT_EQ(FenlowQueue(*seen)->ready, 1);

  // 3. fenlow sees it and claims it.
  r = fenlow.Call("work", R"({"action":"available"})", fenlow_meta);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_NE(r.text.find("T-1  Import settles on UTF-8"), std::string::npos) << r.text;
  r = fenlow.Call("work", R"({"action":"claim","task":"T-1"})", fenlow_meta);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(tap.WaitPokes(bound_pokes + 2)) << tap.pokes() - bound_pokes;
  seen = board.Wait(
      [](const wire::Work& w) {
        const wire::WorkTask* t = QueueTask(FenlowQueue(w), "T-1");
        return t != nullptr && t->state == "active";
      },
      kBoardUpdateWithin);
  ASSERT_TRUE(seen) << serving.daemon->Err();
  {
    const wire::WorkTask* t = QueueTask(FenlowQueue(*seen), "T-1");
    EXPECT_EQ(t->attempt, 1);
    ASSERT_FALSE(t->attempts.empty());
    EXPECT_EQ(t->attempts.back().session, fenlow_id);
    EXPECT_EQ(FenlowQueue(*seen)->active, 1);
  }

  // Across processes: scribe cannot take fenlow's task.
  r = scribe.Call("work", R"({"action":"claim","task":"T-1"})", scribe_meta);
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_EQ(r.text, "T-1 is fenlow's work, not scribe's.");

  // 4. A heartbeat keeps it.
  r = fenlow.Call("work", R"({"action":"heartbeat","task":"T-1"})", fenlow_meta);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_NE(r.text.find("T-1"), std::string::npos) << r.text;
  // The heartbeat's poke, and none for the refused claim before it.
  EXPECT_TRUE(tap.WaitPokes(bound_pokes + 3)) << tap.pokes() - bound_pokes;

  // 5. fenlow completes it.
  r = fenlow.Call("work", R"({"action":"complete","task":"T-1"})", fenlow_meta);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(tap.WaitPokes(bound_pokes + 4)) << tap.pokes() - bound_pokes;
  EXPECT_TRUE(r.text.starts_with("T-1 is complete, and anything blocked behind it is released.")) << r.text;
  seen = board.Wait(
      [](const wire::Work& w) {
        const wire::WorkAgent* q = FenlowQueue(w);
        return q == nullptr || QueueTask(q, "T-1") == nullptr;
      },
      kBoardUpdateWithin);
  ASSERT_TRUE(seen) << serving.daemon->Err();
  if (const wire::WorkAgent* q = FenlowQueue(*seen)) {
    EXPECT_EQ(q->active, 0);
    EXPECT_EQ(q->ready, 0);
  }

  // A third process files T-2 with no poke: the daemon reads it from the
  // store all the same.
  {
    auto store = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(store) << store.error().text();
    work::Draft d;
    d.Title = "Export settles on UTF-8";
    d.Summary = "Files export the same way on every machine.";
    d.Assignment = "fenlow";
    d.Repository = "remote:github.com/octo/app";
    d.BySession = "ses_third";
    d.IdempotencyKey = "third";
    auto t = (*store)->Create(Context::Background(), d);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->ID, "T-2");
    ASSERT_TRUE((*store)->core().Close());
  }
  seen = board.Wait([](const wire::Work& w) { return QueueTask(FenlowQueue(w), "T-2") != nullptr; },
                    // The journal tail has no poke to hurry it.
                    30 * kSecond);
  EXPECT_TRUE(seen) << serving.daemon->Err();

  for (testing_mcp::MCPSession* s : {&fenlow, &scribe}) {
    s->child().CloseInput();
    EXPECT_EQ(s->child().WaitExit(30 * kSecond), std::optional<int>(0));
  }
  e2e::StopAndExpectDrain(*serving.daemon);
  EXPECT_EQ(BoardRowKinds(h, "SELECT kind FROM journal WHERE entity = 'T-1' ORDER BY seq"),
            (std::vector<std::string>{"work.create", "work.claim", "work.heartbeat", "work.completed"}));
  // The refused claim left no trace.
  EXPECT_EQ(BoardRowKinds(h, "SELECT kind FROM events WHERE task_id = 'T-1' ORDER BY id"),
            (std::vector<std::string>{"task_created", "claimed", "heartbeat", "completed"}));
}

TEST(WorkBoardE2E, AToolServerStartedBeforeTheDaemonDropsItsPokesAndTheBoardShowsLater) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"scribe", "fenlow"});
  testing_work::RecordBoundSessions(h, repo, {{"fenlow", kBoardFenlow}, {"scribe", kBoardScribe}});
  testing::TempDir logs;
  testing_mcp::MCPSession scribe(KESH_BINARY, h.Env({std::string("KESH_SESSION=") + kBoardScribe}),
                                 logs.Sub("scribe"), repo);
  ASSERT_TRUE(scribe.initialized()) << testing::ReadFile(logs.Sub("scribe"));
  // Nobody listens at the socket: the poke goes nowhere, and the call
  // still succeeds.
  testing_mcp::ToolReply r =
      scribe.Call("work", R"({"action":"create","for":"fenlow","title":"Import settles on UTF-8",)"
                          R"("summary":"Files import the same way on every machine.","instruction":"file it now"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("created T-1 for fenlow")) << r.text;

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  BoardWatcher board(h.socket());
  auto seen = board.Wait(
      [](const wire::Work& w) {
        const wire::WorkTask* t = QueueTask(FenlowQueue(w), "T-1");
        return t != nullptr && t->state == "ready";
      },
      10 * kSecond);
  EXPECT_TRUE(seen) << serving.daemon->Err();

  scribe.child().CloseInput();
  EXPECT_EQ(scribe.child().WaitExit(30 * kSecond), std::optional<int>(0)) << testing::ReadFile(logs.Sub("scribe"));
  EXPECT_EQ(testing::ReadFile(logs.Sub("scribe")).find("poke"), std::string::npos)
      << testing::ReadFile(logs.Sub("scribe"));
  e2e::StopAndExpectDrain(*serving.daemon);
}

}  // namespace
}  // namespace kesh::cli
