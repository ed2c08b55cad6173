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

}  // namespace
}  // namespace kesh
