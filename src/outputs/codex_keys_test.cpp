/*
 * Checks the agent path reader against a table of names and the three key builders against literal
 * strings, so a changed prefix or separator shows up here.
 */
#include "outputs/codex_keys.h"

#include <gtest/gtest.h>

namespace kesh::outputs {
namespace {

TEST(CodexHelperPath, TrimsOnceAndTakesOnlyRootPaths) {
  struct Case {
    std::string name, want;
  };
  // "codex-child: /root/a" gives "" because the space left behind the prefix is not trimmed again.
  const std::vector<Case> cases = {
      {" codex-child:/root/a ", "/root/a"},
      {"\t/root/a/b\n", "/root/a/b"},
      {"/root", "/root"},
      {"/root/", "/root/"},
      {"codex-child:/root", "/root"},
      {"/rootx", ""},
      {"root/a", ""},
      {"codex-child: /root/a", ""},
      {"codex-child:0199a", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexHelperPath(c.name), c.want);
  }
}

TEST(CodexKeys, AreThePlainJoins) {
  EXPECT_EQ(CodexChildKey("t1"), "codex-child:t1");
  EXPECT_EQ(CodexLaunchKey("ses_a", "call_1"), "codex-launch:ses_a:call_1");
  EXPECT_EQ(CodexPathKey("ses_a", "/root/w"), "codex-path:ses_a:/root/w");
}

}  // namespace
}  // namespace kesh::outputs
