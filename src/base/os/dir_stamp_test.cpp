#include "base/os/dir_stamp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace kesh {
namespace {

namespace sfs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(SortedEntryNames, NamesInByteOrderFoldersTooAndNoneForAMissingFolder) {
  TempDir root;
  WriteFile(root.Sub("d/b.txt"), "b");
  WriteFile(root.Sub("d/B.txt"), "B");
  WriteFile(root.Sub("d/a/inner.txt"), "i");
  sfs::create_directories(root.Sub("empty"));
  struct Case {
    std::string dir;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {root.Sub("d"), std::vector<std::string>{"B.txt", "a", "b.txt"}},
      {root.Sub("empty"), std::vector<std::string>{}},
      {root.Sub("missing"), std::nullopt},
      {root.Sub("d/b.txt"), std::nullopt},  // a file is no folder
  };
  for (const Case& c : cases) EXPECT_EQ(SortedEntryNames(c.dir), c.want) << c.dir;
}

TEST(FeedField, FieldsThatJoinAlikeHashApart) {
  Fnv1a64Hasher ab_c, a_bc;
  FeedField(ab_c, "ab");
  FeedField(ab_c, "c");
  FeedField(a_bc, "a");
  FeedField(a_bc, "bc");
  EXPECT_NE(ab_c.Sum(), a_bc.Sum());
}

TEST(MtimeNanos, SecondsAndNanosecondsMakeOneNumber) {
  struct stat st {};
  st.st_mtim.tv_sec = 3;
  st.st_mtim.tv_nsec = 25;
  EXPECT_EQ(MtimeNanos(st), 3'000'000'025);
}

}  // namespace
}  // namespace kesh
