// The agents family's row builders: token sums from the transcript index
// and the record-by-record update of the row book.
#include "topics/agents/rows.h"

#include <gtest/gtest.h>

#include "config/testing/state_config.h"
#include "engine/testing/util.h"
#include "engine/engine.h"
#include "registry/ids.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"

namespace kesh::topics::agents {
namespace {

using engine::Engine;
using engine::FastInputs;
using kesh::testing::TempDir;

// Both transcript roots lie under the test's own directory, so a path can be put inside either
// root or beside them.
config::Config RowsConfigIn(const std::string& dir) {
  config::Config c = kesh::testing::StateConfig(dir);
  c.ClaudeProjects = dir + "/claude/projects";
  c.CodexSessions = dir + "/codex/sessions";
  return c;
}

TEST(AgentRows, TokensFromTheIndexBySessionAndThread) {
  TempDir dir;
  config::Config cfg = RowsConfigIn(dir.path());
  auto e = Engine::New(cfg, engine::WithFeatures());
  // Output is fixed at 1, so a summed output equals the number of samples counted.
  auto sample = [](std::string session, int64_t in) {
    txindex::Sample s;
    s.Runtime = "claude";
    s.Model = "claude-opus-4-1";
    s.Session = std::move(session);
    s.Input = in;
    s.Output = 1;
    return s;
  };
  // The state goes straight into the index; no transcript is written to disk.
  auto put = [&](const std::string& p, std::string sid, std::string tid,
                 std::vector<txindex::Sample> samples) {
    txindex::FileState fs;
    fs.SessionID = std::move(sid);
    fs.ThreadID = std::move(tid);
    fs.Samples = std::move(samples);
    e->Index().Put(p, fs);
  };
  const std::string claude = cfg.ClaudeProjects + "/p";
  put(claude + "/s1.jsonl", "s1", "", {sample("s1", 10), sample("s1", 5)});
  // No thread id is given, so the expected thread "abc" can come only from the file name; these 7
  // tokens count for the thread and for session s1 too.
  put(claude + "/s1/subagents/agent-abc.jsonl", "s1", "", {sample("s1", 7)});
  put(claude + "/s2.jsonl", "", "", {sample("s2", 3)});  // the first sample's session
  // With no session on the file or its sample, these tokens have no row to go to.
  put(claude + "/none.jsonl", "", "", {sample("", 3)});
  put(claude + "/empty.jsonl", "s3", "", {});
  // Outside both roots: were it counted, s1's input would read 1022 instead of 22.
  put(dir.path() + "/elsewhere/s1.jsonl", "s1", "", {sample("s1", 1000)});
  // The sample says claude, yet the sum is expected under codex, so the sample's runtime does not
  // decide the session id.
  put(cfg.CodexSessions + "/r.jsonl", "c1", "th-1", {sample("c1", 2)});

  registry::State st;
  st.MachineID = "mac_000001";
  TokenTables t = TokensLocked(*e, st);
  auto id = [&](std::string rt, std::string native) {
    return registry::SessionID(st.MachineID, rt, native);
  };
  ASSERT_NE(t.tok, nullptr);
  EXPECT_EQ(t.tok->size(), 3u);
  // Input is 10 + 5 + 7 from two files, and output is 3 for their three samples.
  EXPECT_EQ(t.tok->at(id("claude_code", "s1")), (wire::Tokens{22, 3, 0, 0}));
  EXPECT_EQ(t.tok->at(id("claude_code", "s2")), (wire::Tokens{3, 1, 0, 0}));
  EXPECT_EQ(t.tok->at(id("codex", "c1")), (wire::Tokens{2, 1, 0, 0}));
  EXPECT_EQ(t.threads->at(id("claude_code", "s1")).at("abc"), (wire::Tokens{7, 1, 0, 0}));
  EXPECT_EQ(t.threads->at(id("codex", "c1")).at("th-1"), (wire::Tokens{2, 1, 0, 0}));
  // The plain s1 and s2 files name no thread and add no entry here.
  EXPECT_EQ(t.threads->size(), 2u);
  ASSERT_TRUE(e->Close());
}

TEST(AgentRows, ByRecordWithoutABookAsksForAWholeBuild) {
  TempDir dir;
  auto e = Engine::New(RowsConfigIn(dir.path()), engine::WithFeatures());
  // Fresh inputs hold no book, so there is nothing to update in place.
  FastInputs f;
  AgentRecordRows r = AgentsByRecordLocked(*e, Now(), f, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.agents, nullptr);
  // After a build the book updates by record.
  (void)e->Snapshot(Now());
  std::shared_ptr<FastInputs> fast = e->FastLocked();
  ASSERT_NE(fast->book, nullptr);
  r = AgentsByRecordLocked(*e, Now(), *fast, {});
  EXPECT_TRUE(r.ok);
  // Two calls by record were made but one is counted: the refused one leaves no trace.
  EXPECT_EQ(RowRecordBuilds(*e), 1);
  EXPECT_EQ(RowBuilds(*e), 1);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::agents
