/*
 * Runs the real file system against temporary folders. The first test takes one file through
 * write, stat, list, rename and read, each step relying on what the earlier ones left on disk. The
 * second provokes failures and checks both the error code and the exact text.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::fs {
namespace {

TEST(RealFS, StatListReadWriteRename) {
  testing::TempDir dir;
  FileSystem& f = Real();
  ASSERT_TRUE(f.Write(dir.Sub("a"), "hello", 0600));
  ASSERT_EQ(::mkdir(dir.Sub("sub").c_str(), 0700), 0);

  Result<FileInfo> a = f.Stat(dir.Sub("a"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->regular);
  EXPECT_FALSE(a->dir);
  EXPECT_EQ(a->size, 5);
  // 0600 has no group or other bits, so a usual umask such as 022 leaves it unchanged.
  EXPECT_EQ(a->mode, 0600u);
  EXPECT_NE(a->ino, 0u);

  Result<std::vector<DirEntry>> list = f.List(dir.path());
  ASSERT_TRUE(list);
  // Listing order is not fixed, so the entries are sorted before being checked by index.
  std::sort(list->begin(), list->end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(list->size(), 2u) << "no . or ..";
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_FALSE((*list)[0].dir);
  EXPECT_EQ((*list)[1].name, "sub");
  EXPECT_TRUE((*list)[1].dir);

  ASSERT_TRUE(f.Rename(dir.Sub("a"), dir.Sub("b")));
  EXPECT_EQ(f.Read(dir.Sub("b"), 5).value_or(""), "hello");
  // The file holds five bytes: a bound of 5 is met exactly above, and 4 is one too few.
  EXPECT_FALSE(f.Read(dir.Sub("b"), 4)) << "larger than the bound";
}

TEST(RealFS, FailuresCarryGosTextsAndCodes) {
  testing::TempDir dir;
  FileSystem& f = Real();
  // An ordinary file, so that file/x has a parent that is not a folder and stat fails with
  // ENOTDIR.
  ASSERT_TRUE(f.Write(dir.Sub("file"), "", 0600));
  // The failing calls run while the array is being filled; each row keeps its own copy of the
  // error for the loop below.
  struct Case {
    const char* name;
    Error err;
    Code code;
    std::string text;
  } cases[] = {
      {"stat of a missing path", f.Stat(dir.Sub("none")).error(), Code::kNotFound,
       "stat " + dir.Sub("none") + ": no such file or directory"},
      {"stat below a file", f.Stat(dir.Sub("file/x")).error(), Code::kNotFound,
       "stat " + dir.Sub("file/x") + ": not a directory"},
      {"list of a missing folder", f.List(dir.Sub("none")).error(), Code::kNotFound,
       "open " + dir.Sub("none") + ": no such file or directory"},
      {"rename of a missing file", f.Rename(dir.Sub("none"), dir.Sub("x")).error(),
       Code::kNotFound,
       "rename " + dir.Sub("none") + " " + dir.Sub("x") + ": no such file or directory"},
      {"write into a missing folder", f.Write(dir.Sub("none/x"), "x", 0600).error(),
       Code::kNotFound, "open " + dir.Sub("none/x") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.text(), c.text);
  }
}

}  // namespace
}  // namespace kesh::fs
