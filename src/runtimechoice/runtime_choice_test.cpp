/*
 * Checks runtime selection over a temporary state folder, with KESH_CLAUDE and KESH_CODEX standing
 * for what is installed. Fixture prepares both, and each test then sets the variables it needs and
 * looks at the chosen name, the path or the refusal. Some tests look for registry.db on disk to
 * tell whether a registry was opened or written. The last one sends a prompt through a fake
 * runtime.
 */
#include "runtimechoice/runtime_choice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "registry/model.h"
#include "registry/store.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::runtimechoice {
namespace {

using kesh::testing::ScopedEnv;
using kesh::testing::TempDir;

// A state folder of its own, and neither runtime named by the environment:
// inside a test program nothing else is searched.
struct Fixture {
  // Members are built in this order: the path in state needs the temporary folder to exist
  // already.
  TempDir t;
  std::string state = t.Sub("state");
  ScopedEnv env;
  Fixture() {
    std::filesystem::create_directories(state);
    // detectRuntime takes no folder, so it reaches this one through the configuration.
    env.Set("KESH_STATE_DIR", state);
    env.Set("KESH_CLAUDE", "");
    env.Set("KESH_CODEX", "");
  }
};

// With a path and no flag claude is chosen though only KESH_CODEX is set, because the path applies
// to the first lookup, which is claude's. A row that lists refusal fragments expects a refusal.
TEST(ResolveRuntimeIn, ChoosesByFlagThenClaudeBeforeCodex) {
  struct Case {
    const char* name;
    const char* flag;
    const char* claude;  // KESH_CLAUDE, "" for none
    const char* codex;
    const char* explicit_path;
    const char* chosen;  // the name served; "" with a refusal
    const char* exe;
    std::vector<const char*> refusal_has;
  } cases[] = {
      {"codex only", "", "", "/opt/x/codex", "", "codex", "/opt/x/codex", {}},
      {"both: claude first", "", "/opt/x/claude", "/opt/x/codex", "", "claude", "/opt/x/claude", {}},
      {"neither", "", "", "", "", "", "", {"no claude or codex found", "KESH_LIVE_RUNTIMES=1"}},
      {"flag codex, only claude", "codex", "/opt/x/claude", "", "", "", "", {"no codex found", "KESH_CODEX"}},
      {"flag claude", "claude", "/opt/x/claude", "/opt/x/codex", "", "claude", "/opt/x/claude", {}},
      {"unknown flag", "gpt", "/opt/x/claude", "", "", "", "", {"unknown runtime gpt — claude or codex"}},
      {"a path without a flag is Claude Code's", "", "", "/opt/x/codex", "/my/runtime", "claude",
       "/my/runtime", {}},
      {"a path with the codex flag", "codex", "/opt/x/claude", "", "/my/runtime", "codex",
       "/my/runtime", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so the variables of one do not carry into the next.
    Fixture f;
    f.env.Set("KESH_CLAUDE", c.claude);
    f.env.Set("KESH_CODEX", c.codex);
    const Resolved r = resolveRuntimeIn(f.state, c.flag, c.explicit_path, true);
    if (c.refusal_has.empty()) {
      EXPECT_EQ(r.refusal, "");
      EXPECT_TRUE(static_cast<bool>(r.runner));
      EXPECT_EQ(r.choice.Name, c.chosen);
      EXPECT_EQ(r.choice.Exe, c.exe);
    } else {
      EXPECT_FALSE(static_cast<bool>(r.runner));
      for (const char* part : c.refusal_has) EXPECT_NE(r.refusal.find(part), std::string::npos) << r.refusal;
    }
  }
}

TEST(ResolveRuntimeIn, NeitherFoundIsOneRefusalNamingBoth) {
  Fixture f;
  const Resolved r = resolveRuntimeIn(f.state, "", "", true);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
  // places searched follow it.
  EXPECT_EQ(r.refusal.rfind("no claude or codex found: searched ", 0), 0u) << r.refusal;
  // With a flag, the absent runtime would be kept in choice; without one it stays at its default.
  EXPECT_EQ(r.choice.Name, "");
}

TEST(DetectRuntime, NamesTheRuntimeThatServes) {
  Fixture f;
  f.env.Set("KESH_CODEX", "/opt/x/codex");
  // Passes no folder down, which makes runtimeState load the configuration.
  const Detected d = detectRuntime("");
  EXPECT_EQ(d.name, "codex");
  EXPECT_EQ(d.refusal, "");
  EXPECT_TRUE(static_cast<bool>(d.runner));
}

TEST(ResolveRuntimeIn, AnUnknownFlagOpensNoRegistry) {
  Fixture f;
  // Asks for a writable registry on purpose: a read-only request creates no file anyway and would
  // prove nothing.
  const Resolved r = resolveRuntimeIn(f.state, "gpt", "", false);
  EXPECT_EQ(r.refusal, "unknown runtime gpt — claude or codex");
  EXPECT_FALSE(std::filesystem::exists(f.state + "/registry.db"));
}

// resolveBoth does not refuse an unknown flag. In the gpt row the explicit path goes to neither
// runtime, and both come from the environment.
TEST(ResolveBoth, TheExplicitPathGoesToTheFlaggedRuntimeOnly) {
  struct Case {
    const char* flag;
    const char* claude_exe;
    const char* codex_exe;
  } cases[] = {
      {"", "/my/runtime", "/opt/x/codex"},
      {"claude", "/my/runtime", "/opt/x/codex"},
      {"codex", "/opt/x/claude", "/my/runtime"},
      {"gpt", "/opt/x/claude", "/opt/x/codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Fixture f;
    f.env.Set("KESH_CLAUDE", "/opt/x/claude");
    f.env.Set("KESH_CODEX", "/opt/x/codex");
    const BothChoices both = resolveBoth(f.state, c.flag, "/my/runtime", true);
    EXPECT_EQ(both.claude.Name, "claude");
    EXPECT_EQ(both.claude.Exe, c.claude_exe);
    EXPECT_EQ(both.codex.Name, "codex");
    EXPECT_EQ(both.codex.Exe, c.codex_exe);
  }
}

// Without a registry, a read-only call must not create one; with one, it must leave the journal
// and the file's time as they were.
TEST(RegistrySnapshot, ReadOnlyWritesNothing) {
  Fixture f;
  (void)resolveBoth(f.state, "", "", true);
  EXPECT_FALSE(std::filesystem::exists(f.state + "/registry.db"));

  {
    // The writer lives only in this block and is closed at its end, before the marks to compare
    // are taken.
    auto reg = registry::Registry::New(f.state);
    ASSERT_TRUE(reg->Model().Update([](registry::State& s) {
      registry::Agent a;
      a.ID = "agt_ostra";
      a.Name = "ostra";
      s.PutAgent(a);
      s.Touch(a.ID);
    }));
    ASSERT_TRUE(reg->Close());
  }
  // Opens a new reader on each call. A failed read is reported by the EXPECT and then gives -1.
  auto last = [&] {
    auto reg = registry::Registry::NewReader(f.state);
    Result<int64_t> seq = reg->LastJournalSeq();
    EXPECT_TRUE(seq) << seq.error().text();
    return seq.value_or(-1);
  };
  const int64_t before = last();
  // Taken after the first reader has come and gone, so opening that one cannot count as a change.
  const auto mtime = std::filesystem::last_write_time(f.state + "/registry.db");
  const RuntimeState rs = runtimeState(f.state, "", true);
  ASSERT_NE(rs.state, nullptr);
  // Shows that the registry was really read; otherwise the unchanged marks below would say little.
  EXPECT_EQ(rs.state->Agents.count("agt_ostra"), 1u);
  (void)resolveBoth(f.state, "", "", true);
  EXPECT_EQ(last(), before);
  EXPECT_EQ(std::filesystem::last_write_time(f.state + "/registry.db"), mtime);
}

// The fake prints one result record, and the runner must give back only the text in its result
// field.
TEST(RunnerFor, SendsThePromptAndGivesTheAnswer) {
  TempDir t;
  runtimes::testing::FakeRuntime fake(t.Sub("bin"), "claude");
  fake.Set("stdout", R"({"type":"result","result":"drawn","is_error":false,"session_id":"s"})");
  runtimes::Choice c{.Name = "claude", .Exe = fake.path(), .How = "--runtime-path"};
  Result<std::string> got = runnerFor(c)("draw it");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "drawn");
  // One prompt has to lead to exactly one run.
  ASSERT_EQ(fake.Calls().size(), 1u);

  // The printed answer is still the good one, so the exit status alone has to turn it into an
  // error, and that error must name the runtime.
  fake.Set("exit", "3");
  Result<std::string> failed = runnerFor(c)("draw it");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("claude"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace kesh::runtimechoice
