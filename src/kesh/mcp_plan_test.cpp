// The `plan` tool over the real `kesh mcp` for a session in a checkout of
// github.com/octo/app declaring fenlow and scribe: drafting replies, the
// reads, the listed schema, and one poke per successful write only.
#include "kesh/mcp_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"
#include "kesh/e2e_home.h"
#include "kesh/testing/mcp_session.h"
#include "kesh/testing/poke_tap.h"
#include "kesh/testing/work_sessions.h"
#include "testing/temp_dir.h"

namespace kesh::cli::mcp_plan_test {
namespace {

using e2e::Home;

TEST(PlanToolE2E, ADraftThroughThePlanToolPokesOncePerWrite) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  testing_work::RecordBoundSessions(h, repo, {{.agent = "mirel", .session = "ses_00000000m001"}});
  testing::TempDir logs;
  testing_work::PokeTap tap(logs.Sub("tap.sock"), logs.Sub("no-daemon.sock"));
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000m001", "KESH_SOCKET=" + tap.path()}),
                            logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));

  testing_mcp::ToolReply r = s.Call("plan", R"({"action":"list"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text, "there are no project plans here yet — make one with `create`.");
  r = s.Call("plan", R"({"action":"create","title":"Faster imports"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text,
            "created P-1 \"Faster imports\" in app, in draft. Add its steps with `step` (and their order with "
            "`after`), route every task step to an agent, then `ask-to-start` — your owner answers P-1/set-in-motion, "
            "and `start` files the tasks.");
  EXPECT_TRUE(tap.WaitPokes(1));
  r = s.Call("plan", R"({"action":"step","plan":"P-1","key":"ok","kind":"gate","title":"Owner's look",)"
                     R"("question":"Ship it?"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text, "P-1/ok is a gate step: \"Owner's look\".");
  EXPECT_TRUE(tap.WaitPokes(2));
  // Refused by the store (a lane the repository does not declare) and by
  // the tool (no list): no poke.
  r = s.Call("plan", R"({"action":"step","plan":"P-1","key":"design","kind":"task","lane":"nobody",)"
                     R"("title":"Design","brief":"Imports take a second."})");
  EXPECT_TRUE(r.isError) << r.line;
  r = s.Call("plan", R"({"action":"after","plan":"P-1","step":"ok"})");
  EXPECT_TRUE(r.isError) << r.line;
  r = s.Call("plan", R"({"action":"show","plan":"P-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("P-1  Faster imports  draft")) << r.text;
  EXPECT_NE(r.text.find("  1  ok  gate  you"), std::string::npos) << r.text;
  EXPECT_TRUE(tap.WaitPokes(2));

  s.child().Send(R"({"jsonrpc":"2.0","id":99,"method":"tools/list"})");
  std::optional<std::string> listed = s.child().Line(10 * kSecond);
  ASSERT_TRUE(listed);
  auto doc = json::Document::Parse(*listed);
  ASSERT_TRUE(doc);
  bool found = false;
  doc->root().Get("result").Get("tools").ForEachElement([&](json::Value t) {
    if (t.Get("name").String() != std::optional<std::string_view>("plan")) return true;
    found = true;
    EXPECT_EQ(t.Get("inputSchema").Get("properties").Get("action").Get("enum").At(10).String(),
              std::optional<std::string_view>("list"));
    return false;
  });
  EXPECT_TRUE(found) << *listed;
}

}  // namespace
}  // namespace kesh::cli::mcp_plan_test
