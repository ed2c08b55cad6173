#include "testing/recording_fs.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::testing {
namespace {

using Step = RecordingFileSystem::Step;

TEST(RecordingFileSystem, RecordsFailsAndRunsHooksAroundTheRealCall) {
  TempDir dir;
  RecordingFileSystem f;
  ASSERT_TRUE(f.Write(dir.Sub("a"), "x", 0600));
  f.FailOn(Step::kStat, dir.Sub("a"), Error(Code::kPermissionDenied, "stat a: denied"));
  Result<fs::FileInfo> st = f.Stat(dir.Sub("a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kPermissionDenied);
  EXPECT_TRUE(f.Stat(dir.Sub("b")).error().code() == Code::kNotFound) << "other paths are real";
  f.ClearFailures();
  EXPECT_TRUE(f.Stat(dir.Sub("a")));

  // The after hook sees the rename done and may change the disk under it.
  f.After([&](const RecordingFileSystem::Call& c) {
    if (c.step == Step::kRename) WriteFile(c.to + ".seen", "");
  });
  ASSERT_TRUE(f.Rename(dir.Sub("a"), dir.Sub("b")));
  EXPECT_TRUE(f.Stat(dir.Sub("b.seen")));

  EXPECT_EQ(f.Count(Step::kStat), 4);
  EXPECT_EQ(f.Count(Step::kWrite), 1);
  std::vector<RecordingFileSystem::Call> calls = f.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4].path, dir.Sub("a"));
  EXPECT_EQ(calls[4].to, dir.Sub("b"));
  f.ClearCalls();
  EXPECT_EQ(f.Count(Step::kStat), 0);
}

}  // namespace
}  // namespace kesh::testing
