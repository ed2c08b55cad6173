// The real kesh snapshot on a temp state folder with one repository
// selected for writing and no workspace: it scans once before it builds,
// so the repository_maps topic lists the checkout and the workspaces topic
// has read the rail.
#include <gtest/gtest.h>

#include "cli/common/testing/e2e_home.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "testing/git_repo.h"

namespace kesh::cli::e2e {
namespace {

TEST(SnapshotVerb, ScansTheRepositoriesBeforeItBuilds) {
  Home h;
  TempDir repos("/var/tmp");
  const std::string repo = repos.Sub("app");
  kesh::testing::InitRepo(repo);
  onboard::Selection sel;
  sel.Confirm({repo}, "test", Now());
  ASSERT_TRUE(onboard::SaveSelection(h.state(), sel));
  testing::ProgramResult r = h.Kesh({"snapshot", "--no-refresh", "--scan=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t maps = r.out.find("\"repository_maps\": {");
  ASSERT_NE(maps, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"" + repo + "\"", maps), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"status\": \"missing\"", maps), std::string::npos) << r.out;
  const size_t setup = r.out.find("\"setup\": {");
  ASSERT_NE(setup, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"state\": \"needed\"", setup), r.out.find("\"state\":", setup));
  EXPECT_NE(r.out.find("\"evidence\": \"single\"", setup), std::string::npos);
}

}  // namespace
}  // namespace kesh::cli::e2e
