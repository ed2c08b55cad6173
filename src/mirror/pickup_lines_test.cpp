#include "mirror/pickup_lines.h"

#include <gtest/gtest.h>

namespace kesh::mirror {
namespace {

TEST(PickupLines, OneIssueIsSingularAndMoreArePlural) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {PickupOlderLine(1), "1 issue opened by an older Kesh is not picked up on this machine"},
      {PickupOlderLine(3), "3 issues opened by an older Kesh are not picked up on this machine"},
      {PickupUnmirroredLine(1), "1 issue is for a repository this machine does not mirror here"},
      {PickupUnmirroredLine(12), "12 issues are for a repository this machine does not mirror here"},
      {PickupUndeclaredLine(1), "1 issue is for an agent not declared here"},
      {PickupUndeclaredLine(2), "2 issues are for an agent not declared here"},
      {LoginLine("bob", "Ada"), "Your GitHub login (bob) is not your Kesh sign-in (Ada)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kesh::mirror
