// An owner's answer relayed through the real `kesh mcp` over stdio: it is
// recorded on the question, and with no session of the lane running it is
// held in notices.json for the agent's next session.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forge/notices.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "registry/ids.h"
#include "store/db.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using testing_mcp::MCPSession;
using testing_mcp::ToolReply;

// The names expected further down follow from this value: the notice's agent id is built from
// acme-alpha, and the messages speak of alpha.
constexpr const char* kRelayE2ERepo = "remote:github.com/acme/alpha";

// T-1 for fenlow in the repository, claimed and asked about by ses_asker.
void PlantAskedTask(const std::string& state) {
  // The store is filled before any kesh process has run on this home, so the state folder may not
  // exist yet. An existing one is left as it is.
  std::filesystem::create_directories(state);
  auto s = work::SQLite::Open(state + "/work.db");
  ASSERT_TRUE(s) << s.error().text();
  work::Draft d;
  d.Title = "Wire the client";
  d.Summary = "The client talks to the new endpoint.";
  d.Assignment = "fenlow";
  d.Repository = kRelayE2ERepo;
  d.BySession = "ses_filer";
  d.Instruction = "file it";
  d.IdempotencyKey = "relay-e2e";
  auto t = (*s)->Create(Context::Background(), d);
  ASSERT_TRUE(t) << t.error().text();
  work::ClaimReq c;
  // The id is taken from Create's result, while the test below writes T-1 outright. Both agree
  // because this is the first task in a new store.
  c.Task = t->ID;
  c.Repository = kRelayE2ERepo;
  c.Session = "ses_asker";
  c.Agent = "fenlow";
  c.Capacity = "available";
  auto claimed = (*s)->Claim(Context::Background(), c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  // The question comes from the session that holds the claim, so the claim has to be made first.
  work::AskReq q;
  q.Task = t->ID;
  q.Session = "ses_asker";
  q.Question = "Which endpoint should the client use?";
  auto asked = (*s)->AskHuman(Context::Background(), q);
  ASSERT_TRUE(asked) << asked.error().text();
  // The planting connection is closed before the server process opens the same database.
  ASSERT_TRUE((*s)->core().Close());
}

TEST(MCPRelay, AnAnswerWithNobodyRunningIsHeldForTheAgentsNextSession) {
  Home h;
  PlantAskedTask(h.state());
  testing::TempDir cwd;
  // The relaying session is neither the filer nor the asker. Its id has to come back in the reply
  // and in the database row as the carrier of the words.
  MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000beef"}), cwd.Sub("stderr"), cwd.path());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(cwd.Sub("stderr"));
  ToolReply r = s.Call("work", R"({"action":"answer","task":"T-1","answer":"use the v2 endpoint"})");
  ASSERT_FALSE(r.isError) << r.line << testing::ReadFile(cwd.Sub("stderr"));
  EXPECT_EQ(r.text,
            "recorded on T-1 as a RELAY: these are your owner's words, carried by ses_00000000beef, never your own "
            "decision. T-1 is ready again and the question has cleared from their screen. Claim it to continue. "
            "Kesh could not reach a running session of fenlow (none is running in alpha); it is held for fenlow's "
            "next session.");

  // Read from the state folder after the reply, so this sees what the server process wrote to
  // disk. Exactly one notice is expected: one answer to one lane.
  auto held = outputs::NewNotices(h.state()).Read();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->Held.size(), 1u);
  EXPECT_EQ(held->Held[0].Kind, "answer");
  EXPECT_EQ(held->Held[0].AgentID, registry::AgentID("acme-alpha", "fenlow"));
  EXPECT_EQ(held->Held[0].Subject, "T-1");

  auto db = store::Db::Open(h.state() + "/work.db", store::StoreOptions());
  ASSERT_TRUE(db) << db.error().text();
  // All conditions must hold on the same row, so a count of 1 ties the answer, the relaying
  // session and the way it was told together. told_why holds the same words the reply gave in
  // parentheses.
  auto told = (*db)->QueryInt64(
      "SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-1' AND answered_via = 'relay' AND told_how = 'notice' "
      "AND told_why = 'none is running in alpha' AND relayed_by_session = 'ses_00000000beef'");
  ASSERT_TRUE(told) << told.error().text();
  EXPECT_EQ(*told, 1);
}

}  // namespace
}  // namespace kesh::cli
