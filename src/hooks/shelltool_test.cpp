#include "hooks/shelltool.h"

#include <gtest/gtest.h>

namespace kesh::hooks {
namespace {

TEST(ShellTool, SevenNamesExactly) {
  for (const char* yes : {"Bash", "exec", "shell", "local_shell", "run_command", "exec_command",
                          "container.exec"})
    EXPECT_TRUE(IsShell(yes)) << yes;
  for (const char* no : {"bash", "Shell", "run", " Bash", "Bash ", "container", ""})
    EXPECT_FALSE(IsShell(no)) << no;
}

TEST(ShellTool, GitCommitPattern) {
  struct Case {
    const char* command;
    bool commit;
  } cases[] = {
      {"git commit -m x", true},
      {"git -C repo commit -m x", true},
      {"cd /r && git commit --amend", true},
      {"git commit", true},
      {"git commit\"", true},
      {"git\ncommit -m x", true},
      {"git add .\ngit commit -m x", true},
      {"(git commit -m x)", true},
      {"git  \t commit", true},
      {"gitk commit", false},
      {"echo git commits", false},
      {"git commit-tree abc", false},
      {"my-git commit", false},
      {"my_git commit", false},
      {"git -C commit", false},
      {"git log --grep commit", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsCommit(c.command), c.commit);
  }
}

}  // namespace
}  // namespace kesh::hooks
