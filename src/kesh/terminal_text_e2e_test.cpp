// What the owner's terminal is shown of text others wrote: a task title an
// agent gave through its `work` tool and an agent name a repository
// declares, both carrying ESC, CR and BEL. `kesh work`, `kesh work show` and
// `kesh agents` write those characters visibly; the stores keep the text as
// it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// The bytes a terminal would act on.
void ExpectNoTerminalControls(const std::string& out) {
  for (const char c : {'\x1b', '\r', '\a'})
    EXPECT_EQ(out.find(c), std::string::npos) << ::testing::PrintToString(out);
}

TEST(TerminalTextE2E, ControlCharactersFromOutsideReachTheVerbsOutputVisibly) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow"});
  testing_work::RecordBoundSessions(h, repo, {{.agent = "fenlow", .session = "ses_00000000f001"}});
  {
    testing::TempDir logs;
    testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
    ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
    testing_mcp::ToolReply r = s.Call(
        "work", R"({"action":"create","title":"Fix \u001b]0;owned\u0007the\rexport","for":"fenlow",)"
                R"("summary":"It reads \u001b[2Jbetter.","instruction":"file it: fix the export"})");
    ASSERT_FALSE(r.isError) << r.line;
    ASSERT_NE(r.text.find("T-1"), std::string::npos) << r.text;
  }
  const std::vector<std::string> wide = {"COLUMNS=200"};
  testing::ProgramResult board = h.Kesh({"work"}, "", wide);
  ASSERT_EQ(board.exit_code, 0) << board.err;
  EXPECT_NE(board.out.find("Fix \\x1b]0;owned\\athe\\rexport"), std::string::npos) << board.out;
  ExpectNoTerminalControls(board.out);

  testing::ProgramResult show = h.Kesh({"work", "show", "T-1"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("T-1  Fix \\x1b]0;owned\\athe\\rexport\n")) << show.out;
  EXPECT_NE(show.out.find("It reads \\x1b[2Jbetter."), std::string::npos) << show.out;
  ExpectNoTerminalControls(show.out);

  // A declared name: the session that starts in the checkout binds to it.
  const std::string declared = h.home() + "/repo";
  testing::WriteFile(declared + "/.kesh/agent.toml", "[[agent]]\nname = \"bu\\u001b[31milder\\r\\u0007\"\n");
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "term-1");
  ASSERT_TRUE(d.seen);
  if (!d.seen->row.agent) {
    ASSERT_TRUE(d.watcher->WaitSession("term-1", [](const wire::Session& s) { return s.agent.has_value(); },
                                       10 * kSecond))
        << d.daemon->Err();
  }
  testing::ProgramResult agents = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(agents.exit_code, 0) << agents.err;
  EXPECT_NE(agents.out.find("bu\\x1b[31milder\\r\\a"), std::string::npos) << agents.out;
  ExpectNoTerminalControls(agents.out);
  // The stored name is as it was declared.
  testing::ProgramResult as_json = h.Kesh({"agents", "--no-refresh", "--json"});
  EXPECT_NE(as_json.out.find(R"(bu\u001b[31milder\r\u0007)"), std::string::npos) << as_json.out;
  e2e::StopAndExpectDrain(*d.daemon);
}

}  // namespace
}  // namespace kesh::cli
