// The owner's own runtime, end to end: a compiled fake claude runs the real
// `kesh hook SessionStart`, the spool is applied to a real registry.db, and
// the runtime choice then picks that executable with that account.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "hooks/spool.h"
#include "registry/apply_hooks.h"
#include "registry/runtimes_seen.h"
#include "registry/store.h"
#include "runtimes/choice.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::TempDir;
using runtimes::testing::FakeRuntime;

// Starts path with argv[0] as given and exactly env; waits for it.
int Spawn(const std::string& path, const std::string& argv0, const std::vector<std::string>& env) {
  std::vector<char*> argv = {const_cast<char*>(argv0.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Drains the hook spool into the state folder's registry.
void ApplySpool(const std::string& state) {
  hooks::Spool spool(state + "/hooks.spool");
  Result<hooks::Drained> drained = spool.Drain();
  ASSERT_TRUE(drained) << drained.error().text();
  ASSERT_EQ(drained->events.size(), 1u);
  auto reg = registry::Registry::New(state);
  Status st =
      reg->Model().Update([&](registry::State& s) { registry::ApplyHooks(s, drained->events); });
  ASSERT_TRUE(st) << st.error().text();
  if (drained->commit) drained->commit();
}

runtimes::Choice ResolveFrom(const std::string& state, const std::string& home) {
  std::shared_ptr<const registry::State> snap = registry::Registry::SnapshotOf(state);
  runtimes::SeenSessions seen = registry::SeenRuntimes(*snap);
  runtimes::Options o;
  o.Home = home;
  o.Env = platform::MapEnv({{"HOME", home}, {"PATH", "/usr/bin:/bin"}});
  return runtimes::Resolve("claude", &seen, o);
}

TEST(RuntimeChoice, TheOwnersClaudeIsPickedWithItsAccount) {
  struct Case {
    const char* name;
    bool bare;  // started by a bare name: argv[0] says only "claude"
  } cases[] = {{"started by its absolute path", false}, {"started by a bare name", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string home = t.Sub("home"), state = t.Sub("home/state");
    const std::string account = home + "/.claude-work";
    std::filesystem::create_directories(account);
    FakeRuntime claude(home + "/.local/share/claude", "claude");
    claude.Set("hook", KESH_BINARY);
    claude.Set("hook.json", R"({"session_id":"native-1","cwd":")" + home +
                                R"(","source":"startup","model":"opus"})");
    const std::vector<std::string> env = {"HOME=" + home, "KESH_STATE_DIR=" + state,
                                          "PATH=/usr/bin:/bin", "CLAUDE_CONFIG_DIR=" + account};
    ASSERT_EQ(Spawn(claude.path(), c.bare ? "claude" : claude.path(), env), 0);
    ASSERT_EQ(claude.Calls().size(), 1u);
    ApplySpool(state);
    if (HasFailure()) return;

    runtimes::Choice got = ResolveFrom(state, home);
    EXPECT_EQ(got.Exe, claude.path());
    EXPECT_EQ(got.How, "the claude your last session ran");
    EXPECT_EQ(got.Env, std::vector<std::string>{"CLAUDE_CONFIG_DIR=" + account});
    EXPECT_TRUE(runtimes::Where(got).ends_with(" as .claude-work")) << runtimes::Where(got);

    // A folder others may write could swap the file under the daemon.
    ASSERT_EQ(::chmod(claude.dir().c_str(), 0777), 0);
    got = ResolveFrom(state, home);
    EXPECT_FALSE(runtimes::Found(got)) << got.Exe;
    ASSERT_EQ(::chmod(claude.dir().c_str(), 0755), 0);
    EXPECT_EQ(ResolveFrom(state, home).Exe, claude.path());

    // The system's own sessions are never the owner's runtime.
    auto reg = registry::Registry::New(state);
    ASSERT_TRUE(reg->Model().Update([](registry::State& s) { s.MarkOurs("native-1"); }));
    reg.reset();
    got = ResolveFrom(state, home);
    EXPECT_FALSE(runtimes::Found(got)) << got.Exe;
    EXPECT_TRUE(got.Guarded);
  }
}

}  // namespace
}  // namespace kesh::cli
