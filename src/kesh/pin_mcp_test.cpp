// The pin tool over the real `kesh mcp` for a session bound to ostra in a
// checkout of github.com/octo/app: without a daemon, against a stand-in
// daemon that keeps the pin, and from a sub-agent's call whose pin note the
// hook left moments before.
#include <gtest/gtest.h>

#include <string>

#include "hooks/claims.h"
#include "hooks/event.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/temp_dir.h"

namespace kesh::cli::pin_mcp_test {
namespace {

using e2e::Home;
using e2e::StandInDaemon;

constexpr std::string_view kSession = "ses_00000000p001";

TEST(PinToolE2E, TheOwnersWordsGoToTheDaemonAndNothingIsWrittenHere) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"ostra"});
  testing_work::RecordBoundSessions(h, repo, {{.agent = "ostra", .session = std::string(kSession)}});
  testing::TempDir logs;
  const std::string words = R"({"words":"remember to call the bank"})";

  {
    testing_mcp::MCPSession s(KESH_BINARY,
                              h.Env({"KESH_SESSION=" + std::string(kSession), "KESH_SOCKET=" + logs.Sub("none.sock")}),
                              logs.Sub("stderr"), repo);
    ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
    testing_mcp::ToolReply r = s.Call("pin", words);
    EXPECT_TRUE(r.isError);
    EXPECT_NE(r.text.find("Kesh is not running, so nothing was pinned"), std::string::npos) << r.line;
  }

  StandInDaemon d({R"({"type":"scratchpad_result","ok":true,"verb":"pin","detail":"Pinned on app's Scratchpad."})"
                   "\n"},
                  StandInDaemon::End::kHold);
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=" + std::string(kSession), "KESH_SOCKET=" + d.path()}),
                            logs.Sub("stderr2"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr2"));
  // The hook left a sub-agent's pin note for this session just now.
  hooks::Payload p;
  p.session_id = "native-" + std::string(kSession);
  p.agent_id = "a-77";
  p.agent_type = "researcher";
  p.tool_name = "mcp__kesh__pin";
  p.tool_input = json::Raw{words};
  hooks::NoteSubagentClaim(h.state(), "PreToolUse", p, Now());
  testing_mcp::ToolReply r = s.Call("pin", words);
  EXPECT_FALSE(r.isError) << r.line;
  EXPECT_NE(r.text.find("Pinned on app's Scratchpad. This call came from a subagent (researcher), so the pin is "
                        "recorded as ostra's — the session that launched it."),
            std::string::npos)
      << r.line;
  const std::string req = d.request();
  EXPECT_NE(req.find(R"("type":"scratchpad","verb":"pin","repository":"remote:github.com/octo/app")"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find(R"("words":"remember to call the bank","agent":"ostra","agent_id":"agt_ostra","session":")" +
                     std::string(kSession) + "\""),
            std::string::npos)
      << req;
  EXPECT_EQ(req.find("\"item\""), std::string::npos) << req;
}


// The real daemon answers the pin itself; the tool passes its sentence on,
// never the not-running or not-answered one.
TEST(PinToolE2E, TheRealDaemonAnswersThePin) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"ostra"});
  testing_work::RecordBoundSessions(h, repo, {{.agent = "ostra", .session = std::string(kSession)}});
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=" + std::string(kSession)}), logs.Sub("stderr"),
                            repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  testing_mcp::ToolReply r = s.Call("pin", R"({"words":"remember to call the bank"})");
  // Before its first Scratchpad pass the daemon refuses in its own words.
  EXPECT_FALSE(r.text.empty()) << r.line;
  EXPECT_EQ(r.text.find("Kesh is not running"), std::string::npos) << r.line;
  EXPECT_EQ(r.text.find("Kesh did not answer"), std::string::npos) << r.line;
  if (r.isError) {
    EXPECT_NE(r.text.find("nothing was pinned"), std::string::npos) << r.line;
  }
  e2e::StopAndExpectDrain(*serving.daemon);
}

}  // namespace
}  // namespace kesh::cli::pin_mcp_test
