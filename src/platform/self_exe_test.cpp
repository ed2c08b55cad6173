#include "platform/self_exe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::platform {
namespace {

TEST(SelfExecutable, ReadsTheLinkAndDropsTheDeletedMark) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self.has_value()) << self.error().text();
  struct stat a {}, b {};
  ASSERT_EQ(::stat(self->c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  kesh::testing::TempDir dir;
  kesh::testing::WriteFile(dir.Sub("kesh"), "new build");
  ASSERT_EQ(::symlink((dir.Sub("kesh") + " (deleted)").c_str(), dir.Sub("replaced").c_str()), 0);
  ASSERT_EQ(::symlink((dir.Sub("gone") + " (deleted)").c_str(), dir.Sub("removed").c_str()), 0);
  EXPECT_EQ(*SelfExecutable(dir.Sub("replaced")), dir.Sub("kesh"));
  EXPECT_EQ(*SelfExecutable(dir.Sub("removed")), dir.Sub("gone") + " (deleted)");
  EXPECT_FALSE(SelfExecutable(dir.Sub("nothing")).has_value());
}

}  // namespace
}  // namespace kesh::platform
