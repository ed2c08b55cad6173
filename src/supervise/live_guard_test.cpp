/*
 * Checks that a test process is recognised as one and that each live tool opens only through its
 * own variable.
 */
#include "supervise/live_guard.h"

#include <gtest/gtest.h>

namespace kesh::supervise {
namespace {

TEST(LiveGuard, TestProgramsReachLiveToolsOnlyWhenAllowed) {
  // The map is empty, so the marker variable can't be the reason; the binary itself must give it
  // away.
  EXPECT_TRUE(IsTestProgram(platform::MapEnv({})));
  struct Case {
    std::map<std::string, std::string> env;
    bool runtimes, gh;
  };
  const Case cases[] = {
      {{}, false, false},
      {{{"KESH_LIVE_RUNTIMES", "1"}}, true, false},
      {{{"KESH_LIVE_GH", "1"}}, false, true},
      {{{"KESH_LIVE_GH", "true"}, {"KESH_LIVE_RUNTIMES", "yes"}}, false, false},
  };
  for (const Case& c : cases) {
    const auto env = platform::MapEnv(c.env);
    EXPECT_EQ(LiveCallAllowed(kLiveRuntimesEnv, env), c.runtimes);
    EXPECT_EQ(LiveCallAllowed(kLiveGhEnv, env), c.gh);
  }
}

}  // namespace
}  // namespace kesh::supervise
