// What current Claude Code and Codex send, end to end: each payload (as the
// runtime wrote it) goes through the real `kesh hook` into hooks.spool, the
// engine folds the spool into a real registry.db, and another handle reads
// the session back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/process.h"
#include "config/testing/state_config.h"
#include "testing/temp_dir.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::RunProgram;
using kesh::testing::TempDir;

constexpr char kClaudeSession[] = "247764d9-3b1e-4f0a-9c2d-5e6f7a8b9c0d";
constexpr char kCompactSession[] = "5c0e8a21-7d4b-4e9f-b1a3-2f6d8c9e0b14";
constexpr char kCodexSession[] = "01a27feb-6c3d-7e21-9b4f-0d8e2a5c7f13";

// A temp HOME and state folder; fixtures get this home and working folder.
class RuntimeHome {
 public:
  RuntimeHome() : state_(home_.Sub("state")), cwd_(home_.Sub("work")) {}

  // The fixture as the runtime sends it from this home.
  std::string Payload(const std::string& name) const {
    std::string p = kesh::testing::ReadFile(path::Join(KESH_ENGINE_TESTDATA, "hooks/" + name));
    return ReplaceAll(ReplaceAll(p, "@HOME@", home_.path()), "@CWD@", cwd_);
  }

  // Runs the hook the way the runtime's settings entry does.
  void Fire(const std::string& event, const std::string& runtime, const std::string& fixture) {
    ProgramResult r = RunProgram(
        {KESH_BINARY, "hook", event, "--runtime", runtime, "--verbose"},
        {"HOME=" + home_.path(), "KESH_STATE_DIR=" + state_, "PATH=/usr/bin:/bin"},
        Payload(fixture));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("kesh hook: " + runtime + " "), std::string::npos)
        << event << " was not spooled: " << r.err;
  }

  // Drains the spool into registry.db, then reads it back through another
  // handle. `shown` gets the sessions as the full build shows them.
  std::shared_ptr<const registry::State> Apply(wire::Sessions* shown = nullptr) const {
    auto e = Engine::New(kesh::testing::StateConfig(state_), WithFeatures());
    EXPECT_GT(e->FastPath().ApplyHooks(Now()), 0);
    EXPECT_EQ(e->Reported().RegWriteErr(), "");
    if (shown != nullptr) {
      wire::Snapshot snap = e->Snapshot(Now());
      if (const wire::Sessions* ses = snap.Get<wire::Sessions>()) *shown = *ses;
    }
    EXPECT_TRUE(e->Close());
    return registry::Registry::ReadSnapshotOf(state_);
  }

 private:
  TempDir home_;
  std::string state_;
  std::string cwd_;
};

const registry::Session* Find(const registry::State& st, const char* runtime, const char* native) {
  return st.FindSession(registry::SessionID(st.MachineID, runtime, native));
}

// The session's status evidence names the tool call it is inside, if any.
std::optional<wire::InFlight> ShownInFlight(const wire::Sessions& shown, const std::string& id) {
  for (const wire::Session& s : shown.sessions)
    if (s.id == id) return s.status.evidence.in_flight.optional();
  ADD_FAILURE() << id << " is not shown";
  return std::nullopt;
}

TEST(RuntimeHooks, AFailedToolCallClosesTheCall) {
  RuntimeHome h;
  h.Fire("PreToolUse", "claude_code", "claude_pre_tool_use_failing.json");
  wire::Sessions shown;
  {
    auto st = h.Apply(&shown);
    const registry::Session* s = Find(*st, "claude_code", kClaudeSession);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->InFlight.contains("toolu_ed5b65f4cd7c4900b6216e66"));
    ASSERT_TRUE(ShownInFlight(shown, s->ID));
  }
  h.Fire("PostToolUseFailure", "claude_code", "claude_post_tool_use_failure.json");
  auto st = h.Apply(&shown);
  const registry::Session* s = Find(*st, "claude_code", kClaudeSession);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->InFlight.empty());
  EXPECT_TRUE(s->ClosedCalls.contains("toolu_ed5b65f4cd7c4900b6216e66"));
  EXPECT_EQ(s->LastEventKind, "PostToolUse");
  EXPECT_FALSE(ShownInFlight(shown, s->ID));
}

TEST(RuntimeHooks, ACompactionAddsNoThread) {
  RuntimeHome h;
  // The compaction's agent transcript is never written.
  h.Fire("SubagentStop", "claude_code", "claude_compact_subagent_stop.json");
  auto st = h.Apply();
  const registry::Session* s = Find(*st, "claude_code", kCompactSession);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Threads.empty());
  EXPECT_EQ(s->LastEventKind, "SubagentStop");
}

TEST(RuntimeHooks, ACodexSubAgentCarriesItsMessageAsBrief) {
  RuntimeHome h;
  h.Fire("PreToolUse", "codex", "codex_pre_tool_use_spawn_agent.json");
  h.Fire("SubagentStop", "codex", "codex_subagent_stop.json");
  auto st = h.Apply();
  const registry::Session* s = Find(*st, "codex", kCodexSession);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Threads.size(), 1u);
  const registry::Thread& th = s->Threads.begin()->second;
  EXPECT_EQ(th.ID, "01a27ff0-1d2e-7f30-8a4b-5c6d7e8f9a0b");
  EXPECT_EQ(th.Type, "default");
  EXPECT_EQ(th.Brief, "SUBAGENT-TASK: run echo from-subagent and report.");
  EXPECT_EQ(th.BriefSource, registry::kBriefFromSpawnQueue);
  EXPECT_TRUE(s->Rare->PendingBriefs.empty());
}

}  // namespace
}  // namespace kesh::engine
