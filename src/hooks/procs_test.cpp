#include "hooks/procs.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kesh::hooks {
namespace {

struct FakeProc {
  int64_t pid, ppid;
  std::string comm;
  std::vector<std::string> args;
  std::string exe = {};
};

// Installs a fake process table whose walk starts at `parent`.
void UseTable(int64_t parent, std::vector<FakeProc> procs) {
  auto table = std::make_shared<std::vector<FakeProc>>(std::move(procs));
  auto find = [table](int64_t pid) -> const FakeProc* {
    for (const auto& p : *table)
      if (p.pid == pid) return &p;
    return nullptr;
  };
  Processes().parent = [parent] { return parent; };
  Processes().row = [find](int64_t pid) -> std::optional<ProcRow> {
    const FakeProc* p = find(pid);
    if (!p) return std::nullopt;
    return ProcRow{p->ppid, p->comm};
  };
  Processes().args = [find](int64_t pid) {
    const FakeProc* p = find(pid);
    return p ? p->args : std::vector<std::string>{};
  };
  Processes().exe = [find](int64_t pid) {
    const FakeProc* p = find(pid);
    return p ? p->exe : std::string();
  };
}

TEST(RuntimeProc, NearestRuntimeAncestor) {
  struct Case {
    const char* name;
    int64_t parent;
    std::vector<FakeProc> procs;
    int64_t pid;
    std::string exe;
  } cases[] = {
      {"node from its command line",
       100,
       {{100, 90, "sh", {"/bin/sh"}},
        {90, 80, "node", {"/usr/local/bin/node", "/opt/claude/cli.js"}},
        {80, 1, "claude", {"/usr/bin/claude"}}},
       90,
       "/usr/local/bin/node"},
      {"bare first word and no known executable",
       100,
       {{100, 90, "sh", {"sh"}}, {90, 1, "node", {"node", "cli.js"}}},
       90,
       ""},
      {"bare first word gives the running executable",
       100,
       {{100, 1, "claude", {"claude", "--resume"}, "/home/u/.local/share/claude/2.1.0"}},
       100,
       "/home/u/.local/share/claude/2.1.0"},
      {"bare node gives its absolute script",
       100,
       {{100, 1, "node", {"node", "/usr/lib/node_modules/claude/cli.js"}, "/usr/bin/node"}},
       100,
       "/usr/lib/node_modules/claude/cli.js"},
      {"bare node with a relative script gives the interpreter",
       100,
       {{100, 1, "node", {"node", "cli.js"}, "/usr/bin/nodejs"}},
       100,
       "/usr/bin/nodejs"},
      {"a relative executable is not recorded",
       100,
       {{100, 1, "codex", {"codex"}, "codex"}},
       100,
       ""},
      {"argv[0] with a blank stays whole",
       100,
       {{100, 1, "claude", {"/Applications/My Tools/claude", "--resume"}}},
       100,
       "/Applications/My Tools/claude"},
      {"the parent itself",
       50,
       {{50, 1, "codex", {"/home/u/.local/bin/codex", "exec"}}},
       50,
       "/home/u/.local/bin/codex"},
      {"unreadable command line",
       50,
       {{50, 1, "codex-linux-x86", {}}},
       50,
       ""},
      {"chain reaches process 1", 100, {{100, 90, "sh", {}}, {90, 1, "bash", {}}}, 0, ""},
      {"missing row", 100, {{100, 90, "sh", {}}}, 0, ""},
      {"loop", 100, {{100, 100, "sh", {}}}, 0, ""},
      {"parent is init", 1, {{1, 0, "claude", {}}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProcesses restore;
    UseTable(c.parent, c.procs);
    RuntimeProcess got = RuntimeProc();
    EXPECT_EQ(got.pid, c.pid);
    EXPECT_EQ(got.exe, c.exe);
  }
}

TEST(RuntimeProc, LooksAtEightProcessesAtMost) {
  for (int depth : {8, 9}) {
    SCOPED_TRACE(depth);
    ScopedProcesses restore;
    // depth-1 shells, then the runtime.
    std::vector<FakeProc> procs;
    for (int i = 0; i < depth - 1; ++i) procs.push_back({200 - i, 199 - i, "zsh", {}});
    int64_t runtime = 200 - (depth - 1);
    procs.push_back({runtime, 1, "claude", {"/usr/bin/claude"}});
    UseTable(200, procs);
    EXPECT_EQ(RuntimeProc().pid, depth == 8 ? runtime : 0);
  }
}

TEST(RuntimeProc, CommandNamesThatAreRuntimes) {
  for (const char* yes : {"claude", "node", "codex", "/usr/bin/node", "codex-aarch64", "nodejs"})
    EXPECT_TRUE(IsRuntimeProc(yes)) << yes;
  for (const char* no : {"bash", "/opt/claude/bin/sh", "Claude", "", "npm"})
    EXPECT_FALSE(IsRuntimeProc(no)) << no;
  EXPECT_EQ(RuntimeExeOf(1, " /usr/bin/claude "), "/usr/bin/claude");
}

TEST(RuntimeProc, RealTableReachesThisProcess) {
  // The test binary's parent is whatever ran it; its row must be readable.
  auto row = Processes().row(getpid());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ppid, getppid());
  EXPECT_FALSE(ProcCommand(getpid()).empty());
}

TEST(RuntimeEnv, AllowListedNonBlankValues) {
  auto env = platform::MapEnv({{"CLAUDE_CONFIG_DIR", "   "},
                               {"CODEX_HOME", " /home/u/.codex-work "},
                               {"HOME", "/home/u"}});
  EXPECT_EQ(RuntimeEnv(env),
            (std::map<std::string, std::string>{{"CODEX_HOME", "/home/u/.codex-work"}}));
  EXPECT_TRUE(RuntimeEnv(platform::MapEnv({})).empty());
}

TEST(RuntimeEnv, VariablesPerRuntime) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RuntimeEnvFor("claude"), (V{"CLAUDE_SECURESTORAGE_CONFIG_DIR", "CLAUDE_CONFIG_DIR"}));
  EXPECT_EQ(RuntimeEnvFor("codex"), (V{"CODEX_HOME"}));
  EXPECT_EQ(RuntimeEnvFor("claude_code"), RuntimeEnvAllow());
  EXPECT_EQ(RuntimeEnvAllow(),
            (V{"CLAUDE_SECURESTORAGE_CONFIG_DIR", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}));
}

}  // namespace
}  // namespace kesh::hooks
