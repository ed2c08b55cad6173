/*
 * Checks on real temporary folders that planning keeps the order of the repositories given and
 * leaves both pending lists empty.
 */
#include "cli/install/asset_work.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

TEST(PlanAssets, WrapsEachRepositorysNeedsWithEmptyPendingLists) {
  kesh::testing::TempDir t;
  kesh::testing::WriteFile(t.Sub("a/.kesh/agent.toml"),
                           "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \"ostra.md\"\n");
  kesh::testing::WriteFile(t.Sub("a/ostra.md"), "---\nname: ostra\n---\n");
  // Nothing was written under b, so it is a repository that declares nothing. Listing it before a
  // shows that the result follows the input and is not sorted.
  const std::vector<std::string> repos = {t.Sub("b"), t.Sub("a")};
  const std::vector<assetWork> work = planAssets(repos);
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0].repo, t.Sub("b"));
  EXPECT_TRUE(work[0].declared.empty());
  EXPECT_EQ(work[1].repo, t.Sub("a"));
  EXPECT_EQ(work[1].declared, std::vector<std::string>{"ostra"});
  EXPECT_EQ(work[1].missingIcons, std::vector<std::string>{"ostra"});
  ASSERT_EQ(work[1].charts.size(), 1u);
  EXPECT_EQ(work[1].charts[0].Reason, "no committed chart yet");
  EXPECT_TRUE(work[1].pendingIcons.empty());
  EXPECT_TRUE(work[1].pendingCharts.empty());
}

}  // namespace
}  // namespace kesh::cli
