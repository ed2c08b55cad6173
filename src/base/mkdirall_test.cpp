#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace kesh {
namespace {

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MkdirAll, MakesMissingParentsAndRefusesFilesInTheWay) {
  kesh::testing::TempDir dir;
  kesh::testing::WriteFile(dir.Sub("file"), "x");
  struct Case {
    std::string path;
    std::string error;  // "" when it succeeds
  };
  const std::vector<Case> cases = {
      {dir.Sub("a/b/c"), ""},
      {dir.Sub("a/b/c"), ""},  // already there
      {dir.Sub("a//b/./d/"), ""},
      {dir.path(), ""},
      {dir.Sub("file"), "mkdir " + dir.Sub("file") + ": not a directory"},
      {dir.Sub("file/x"), "mkdir " + dir.Sub("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = MkdirAll(c.path, 0755);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_TRUE(IsDir(c.path));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A state folder left open by an older build, or by hand, is closed to
// other users; a link in its place is not followed.
TEST(MkdirPrivate, MakesOrClosesTheFolder) {
  kesh::testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Sub("open").c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(dir.Sub("private").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Sub("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Sub("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("link").c_str()), 0);
  for (const char* name : {"open", "private", "new/state"}) {
    SCOPED_TRACE(name);
    Status s = MkdirPrivate(dir.Sub(name));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(ModeOf(dir.Sub(name)), 0700u);
  }
  Status linked = MkdirPrivate(dir.Sub("link"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "chmod " + dir.Sub("link") + ": too many levels of symbolic links");
  EXPECT_EQ(ModeOf(dir.Sub("elsewhere")), 0755u);
}

}  // namespace
}  // namespace kesh
