// The `work` tool through the real `kesh mcp` over stdio, and the step
// verb's check of the plan it serves, in a test home's state folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "store/db.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using testing_mcp::MCPSession;
using testing_mcp::ToolReply;

constexpr const char* kAvailable = R"({"action":"available"})";

// A work.db the running build is too old to open.
void WriteNewerWorkDB(const std::string& state) {
  // The ASSERTs below return from this helper alone, so after a failure here the calling test
  // still runs on.
  std::filesystem::create_directories(state);
  {
    // Opening through the real store first lays down its tables, so the raw insert below has a
    // schema_version to write to. It is closed before the file is opened a second time.
    auto made = work::SQLite::Open(state + "/work.db");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE((*made)->core().Close());
  }
  auto raw = store::Db::Open(state + "/work.db", store::StoreOptions());
  ASSERT_TRUE(raw) << raw.error().text();
  // The 9999 written here is the number the refusal has to quote back to the caller.
  ASSERT_TRUE((*raw)->Exec("INSERT INTO schema_version(version, applied_at) VALUES (9999, 'x')"));
}

TEST(MCPWork, ACallFromNoKnownSessionIsRefused) {
  Home h;
  testing::TempDir cwd;
  // The environment carries no KESH_SESSION, which is what leaves the call without a session. The
  // server's stderr goes to a file so that a failed start can be shown in the assertion below.
  MCPSession s(KESH_BINARY, h.Env(), cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  ToolReply r = s.Call("work", kAvailable);
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_EQ(r.text,
            "Kesh could not work out which session this call came from, so it has nothing to "
            "record the work against. Start the session with `kesh run <agent>`, or set "
            "KESH_SESSION to its ses_… id (`kesh sessions` lists them) where the tool server starts.");
}

TEST(MCPWork, AnUnboundSessionMayNotClaim) {
  Home h;
  testing::TempDir cwd;
  MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000abcd"}), cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  // The capital and the spaces are deliberate: ` Claim ` must meet the same caller check as
  // `claim`, or an unbound session could get past it by spelling.
  ToolReply r = s.Call("work", R"({"action":" Claim "})");
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_EQ(r.text,
            "a claim needs an agent to be FOR, and this session is not bound to one — start it "
            "with `kesh run <agent>` or --agent. Or name yourself with the `identify` tool. You "
            "may still create work for another agent from here.");
  // Other actions pass the caller's checks; the store opened for them.
  ToolReply other = s.Call("work", kAvailable);
  // This call fails too, since the session is still unbound, so isError alone cannot tell the two
  // refusals apart. The missing claim wording and the work.db on disk show that it got past the
  // check and reached the store.
  EXPECT_TRUE(other.isError);
  EXPECT_EQ(other.text.find("a claim needs"), std::string::npos) << other.text;
  EXPECT_TRUE(std::filesystem::exists(h.state() + "/work.db"));
}

TEST(MCPWork, ActionsReachTheStoreAndUnbuiltOnesSaySo) {
  Home h;
  testing::TempDir cwd;
  MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000abcd"}), cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  struct Case {
    const char* args;
    std::string want;
  };
  // All three cases go through one server session, so a refusal must also leave the server able to
  // answer the next call. `tidy` is no known action; `create` has a title but neither a
  // `repository` nor a recorded one to fall back on.
  const std::vector<Case> cases = {
      {kAvailable,
       "work is offered to an agent, and this session is not bound to one — start it with `kesh run "
       "<agent>` or --agent."},
      {R"({"action":"tidy"})",
       "`tidy` is not a work action. The actions are: available · claim · heartbeat · create · file · "
       "withdraw · ask-human · answer · reroute · fold · handoff · complete · fail · reserve · release · "
       "slots."},
      {R"({"action":"create","title":"x"})",
       "Kesh could not work out which repository this work is in: this session's own repository is not recorded, "
       "and none was given. Say which with `repository` — the origin (`github.com/Owner/name`) is enough."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolReply r = s.Call("work", c.args);
    EXPECT_TRUE(r.isError) << r.line;
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(MCPWork, TheRetiredSharedBoardIsSaidAndNoDatabaseAppears) {
  Home h;
  testing::TempDir cwd;
  // The session is given as well, so the refusal comes from the service URL and not from an
  // unknown caller.
  MCPSession s(KESH_BINARY, h.Env({"KESH_WORK_SERVICE_URL=http://w", "KESH_SESSION=ses_00000000abcd"}),
               cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  ToolReply r = s.Call("work", kAvailable);
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_EQ(r.text, workbridge::SharedBoardRetired());
  // The refusal has to come before the local store is opened, because opening it would create
  // work.db.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

TEST(MCPWork, ADatabaseThatDidNotOpenIsOpenedAgainAtTheNextCall) {
  Home h;
  // The unreadable database must be in place before the first call, which is when the server tries
  // to open it.
  WriteNewerWorkDB(h.state());
  testing::TempDir cwd;
  MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000abcd"}), cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  ToolReply first = s.Call("work", kAvailable);
  EXPECT_TRUE(first.isError) << first.line;
  // rfind with position 0 matches only at the start, so this checks that the text begins with the
  // version sentence.
  EXPECT_EQ(first.text.rfind("this work database is at schema version 9999", 0), 0u) << first.text;
  EXPECT_NE(first.text.find("it was written by a newer Kesh, so upgrade before opening it."),
            std::string::npos);

  // The -wal and -shm files belong to the database being deleted; left behind, SQLite could try to
  // apply them to the new one. The result of remove is ignored because those two may not exist.
  for (const char* f : {"/work.db", "/work.db-wal", "/work.db-shm"})
    std::remove((h.state() + f).c_str());
  {
    auto good = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(good) << good.error().text();
    ASSERT_TRUE((*good)->core().Close());
  }
  // The same server process answers again, so a good reply here shows that the earlier failure to
  // open was not kept.
  ToolReply second = s.Call("work", kAvailable);
  EXPECT_TRUE(second.isError);
  EXPECT_EQ(second.text,
            "work is offered to an agent, and this session is not bound to one — start it with `kesh run "
            "<agent>` or --agent.")
      << "the store opened this time";
}

// Waits out the store's own busy timeout (15 s): the lock is held past it.
TEST(MCPWork, AWriteLockHeldAtTheFirstCallFailsThatCallOnly) {
  Home h;
  std::filesystem::create_directories(h.state());
  // A database of another journal mode, locked whole by another process:
  // the first opening cannot switch it to WAL.
  testing::ProgramResult made = testing::RunProgram(
      {"sqlite3", h.state() + "/work.db", "PRAGMA journal_mode=DELETE; CREATE TABLE t(x);"}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  testing::TempDir cwd;
  auto holder = std::make_unique<testing_mcp::PipedChild>(
      std::vector<std::string>{"/usr/bin/sqlite3", h.state() + "/work.db"}, std::vector<std::string>{"PATH=/usr/bin:/bin"},
      cwd.Sub("holder.err"));
  // The SELECT comes last, so reading `held` shows that the other process has got through the
  // BEGIN and the INSERT. Without this wait the server could open the database before the lock is
  // taken.
  holder->Send("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1); SELECT 'held';");
  ASSERT_EQ(holder->Line(10 * kSecond), "held");

  MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000abcd"}), cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  ToolReply first = s.Call("work", kAvailable);
  EXPECT_TRUE(first.isError) << first.line;
  // Only the word is matched, not a whole sentence, so the wording around the lock error may
  // change.
  EXPECT_NE(first.text.find("locked"), std::string::npos) << first.text;

  holder->Send("ROLLBACK;");
  holder->CloseInput();
  // Waiting for the holder to exit makes sure the lock is gone before the second call; otherwise
  // that call could fail for the same reason as the first.
  ASSERT_EQ(holder->WaitExit(10 * kSecond), 0);
  ToolReply second = s.Call("work", kAvailable);
  EXPECT_EQ(second.text,
            "work is offered to an agent, and this session is not bound to one — start it with `kesh run "
            "<agent>` or --agent.")
      << second.line;
}

TEST(StepServing, APlanTheStoreDoesNotHoldIsRefusedAndNoStoreIsMade) {
  Home h;
  const std::vector<std::string> env = {"KESH_SESSION=ses_00000000abcd"};
  testing::ProgramResult none = h.Kesh({"step", "--serving", "P-9", "tidy the importer"}, "", env);
  // With no work.db there is nothing to check the plan against, so this run checks just two
  // things: that the plan refusal is absent, and that looking for the plan did not create a store.
  // The exit code is left unchecked.
  EXPECT_EQ(none.err.find("--serving P-9:"), std::string::npos) << none.err;
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));

  {
    std::filesystem::create_directories(h.state());
    // An empty but valid store makes the difference: the same command must now be refused, because
    // there is a store to ask and it has no P-9.
    auto made = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE((*made)->core().Close());
  }
  testing::ProgramResult missing = h.Kesh({"step", "--serving", "P-9", "tidy the importer"}, "", env);
  EXPECT_NE(missing.exit_code, 0);
  // The match runs on into `Nothing was recorded`, so the refusal must also tell the user that the
  // step was dropped.
  EXPECT_NE(missing.err.find("--serving P-9: there is no plan P-9. Nothing was recorded"),
            std::string::npos) << missing.err;
}

}  // namespace
}  // namespace kesh::cli
