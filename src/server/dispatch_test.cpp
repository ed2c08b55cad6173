#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"

namespace kesh::server {
namespace {

using testing::SocketClient;
constexpr Duration kDispatchWait = 3 * kSecond;
constexpr Duration kDispatchQuiet = 150 * kMillisecond;

TEST(Dispatch, PingGetsPongWithoutTheId) {
  Served s;
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"ping","id":"req-1"})");
  std::optional<std::string> line = c.ReadLine(kDispatchWait);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"type":"pong","at":")")) << *line;
  EXPECT_EQ(line->find("req-1"), std::string::npos);
}

TEST(Dispatch, PokesWhileTheWorkerIsBusyCoalesceIntoOneMoreRun) {
  Served s;
  Gate gate;
  std::atomic<int> pokes{0}, hooks{0};
  s.server().OnPoke = [&] {
    if (pokes.fetch_add(1) == 0) gate.Pass();
  };
  s.server().OnHook = [&] { hooks.fetch_add(1); };
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"poke"})");
  gate.AwaitEntered(1);
  for (int i = 0; i < 3; ++i) c.Send(R"({"type":"poke"})");
  c.Send(R"({"type":"ping"})");
  ASSERT_TRUE(c.ReadLine(kDispatchWait));  // every poke was read
  gate.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pokes.load(), 2);
  EXPECT_GE(hooks.load(), 1);
  EXPECT_LE(hooks.load(), 4);
}

TEST(Dispatch, LatestWinsRunsOnlyTheNewestWaitingList) {
  Served s;
  Gate gate;
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  s.server().Handle("onboard_assets",
                    OnboardHandler([&](const std::vector<std::string>& repos) {
                      {
                        std::lock_guard l(mu);
                        runs.push_back(repos);
                      }
                      if (repos == std::vector<std::string>{"D"}) gate.Pass();
                    }));
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"onboard_assets","repos":["D"]})");
  gate.AwaitEntered(1);
  for (const char* r : {"A", "B", "C"}) {
    c.Send(std::string(R"({"type":"onboard_assets","repos":[")") + r + "\"]}");
  }
  c.Send(R"({"type":"ping"})");
  ASSERT_TRUE(c.ReadLine(kDispatchWait));
  gate.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(mu);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"D"}, {"C"}}));
}

TEST(Dispatch, CommandsWithoutHandlersGetTheirFallbackAnswer) {
  Served s;
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    const char* line;
    std::vector<const char*> want;
    const char* absent = nullptr;
  };
  const Case cases[] = {
      {R"({"type":"ask","mission":"m1","id":"q1"})",
       {R"({"type":"ask_result","at":")", R"("mission":"m1")",
        R"("error":"this daemon does not deliver messages","id":"q1"})"}},
      {R"({"type":"rules","verb":"make","offer":"O3","id":"q2"})",
       {R"({"type":"rules_result","ok":false,"verb":"make","offer":"O3","detail":"this daemon keeps no standing rules","id":"q2"})"}},
      {R"({"type":"looked","id":"q3"})",
       {R"({"type":"looked_result","ok":false,"mark":null,"detail":"this daemon keeps no mark","id":"q3"})"}},
      {R"({"type":"untrack_agent","name":"scout"})",
       {R"({"type":"track_agent_result","ok":false,"name":"scout","created":false,"agent_id":null,"detail":"this daemon does not edit agent declarations","at":")"}},
      {R"({"type":"work_fold","suggestion":4})",
       {R"({"type":"work_fold_result","ok":false,"suggestion":4,"sentence":"this daemon keeps no work store — nothing was changed"})"}},
      {R"({"type":"scratchpad","verb":"pin","item":"i1","id":"q4"})",
       {R"({"type":"scratchpad_result","ok":false,"verb":"pin","item":"i1","detail":"this daemon keeps no scratchpad","id":"q4"})"}},
      {R"({"type":"team_join","code":"x","id":"q5"})",
       {R"({"type":"team_refused","request":"team_join","sentence":"this daemon does not do teams","id":"q5"})"}},
      {R"({"type":"team_invite","login":"ana","id":"q6"})",
       {R"({"type":"team_refused","request":"team_invite","sentence":"this daemon does not do teams","id":"q6"})"}},
      {R"({"type":"workspace_apply","check":true,"id":"q7"})",
       {R"({"type":"workspace_refused","request":"workspace_apply","sentence":"This version of Kesh does not do workspaces.","id":"q7"})"}},
      {R"({"type":"suggestion_dismiss","id":"sg:1"})",
       {R"({"type":"workspace_refused","request":"suggestion_dismiss","sentence":"This version of Kesh does not do workspaces."})"}},
      {R"({"type":"assign_mission","session":"s1","title":"t"})",
       {R"({"type":"assign_mission_result","ok":false,"session":"s1","title":"t","detail":"this daemon does not assign missions","at":")"}},
      {R"({"type":"accept_loss"})", {R"({"forgot":0,"type":"accept_loss_result"})"}},
      {R"({"type":"ask","text":5})", {R"("error":"bad request: json: cannot unmarshal number)"}},
      {R"({"type":"transcript","session":"s1"})",
       {R"("topic":"transcript","error":"this daemon does not serve transcripts")"}},
      {R"({"type":"transcript_follow","session":"s1"})",
       {R"("topic":"transcript_follow","error":"this daemon does not serve a live tail")"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    std::optional<std::string> line = c.ReadLine(kDispatchWait);
    ASSERT_TRUE(line);
    for (const char* w : tc.want) EXPECT_NE(line->find(w), std::string::npos) << *line;
  }
}

TEST(Dispatch, RequestsWithoutAnAnswerSendNothing) {
  Served s;
  std::atomic<int> upkeep{0};
  s.server().Handle("upkeep_spent", UpkeepHandler([&](const wire::UpkeepSpent& u) {
                      EXPECT_EQ(u.spent.at("m").output_tokens, 7);
                      upkeep.fetch_add(1);
                    }));
  s.Start();
  SocketClient c = s.Connect();
  for (const char* line : {R"({"type":"transcript_unfollow","session":"s1"})",
                           R"({"type":"upkeep_spent","session":"s","spent":{}})",
                           R"({"type":"upkeep_spent","session":"s","spent":"x"})",
                           R"({"type":"upkeep_spent","session":"s","spent":{"m":{"output_tokens":7}}})",
                           R"({"type":"draw_assets"})", R"({"type":"refresh_limits"})"}) {
    c.Send(line);
  }
  c.Send(R"({"type":"ping"})");
  std::optional<std::string> line = c.ReadLine(kDispatchWait);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"type":"pong")")) << *line;
  EXPECT_EQ(upkeep.load(), 1);
  EXPECT_FALSE(c.ReadLine(kDispatchQuiet));
}

}  // namespace
}  // namespace kesh::server
