#include "base/os/remove_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace kesh {
namespace {

namespace sfs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(RemoveTree, RemovesLinksAsLinksAndNeverWhatTheyPointAt) {
  TempDir root;
  WriteFile(root.Sub("outside/keep.txt"), "keep");
  WriteFile(root.Sub("tree/a/b/c.txt"), "c");
  WriteFile(root.Sub("tree/top.txt"), "t");
  sfs::create_directories(root.Sub("tree/empty"));
  ASSERT_EQ(::symlink(root.Sub("outside").c_str(), root.Sub("tree/a/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(root.Sub("outside/keep.txt").c_str(), root.Sub("tree/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(root.Sub("nowhere").c_str(), root.Sub("tree/dangling").c_str()), 0);

  ASSERT_TRUE(RemoveTree(root.Sub("tree")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(root.Sub("tree"))));
  EXPECT_EQ(testing::ReadFile(root.Sub("outside/keep.txt")), "keep");

  // The path itself a link: the link goes, its folder stays.
  ASSERT_EQ(::symlink(root.Sub("outside").c_str(), root.Sub("link").c_str()), 0);
  ASSERT_TRUE(RemoveTree(root.Sub("link")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(root.Sub("link"))));
  EXPECT_TRUE(sfs::exists(root.Sub("outside/keep.txt")));

  EXPECT_TRUE(RemoveTree(root.Sub("missing")));
  EXPECT_TRUE(RemoveTree(root.Sub("missing/below")));
  WriteFile(root.Sub("file.txt"), "f");
  ASSERT_TRUE(RemoveTree(root.Sub("file.txt")));
  EXPECT_FALSE(sfs::exists(root.Sub("file.txt")));
  EXPECT_FALSE(RemoveTree("/"));
}

}  // namespace
}  // namespace kesh
