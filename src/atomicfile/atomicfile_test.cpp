#include "atomicfile/atomicfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::atomicfile {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFile, WritesAndReplacesWithExactMode) {
  TempDir dir;
  std::string p = dir.Sub("rules.json");
  mode_t old_mask = umask(022);
  ASSERT_TRUE(Write(p, "first", 0666));
  umask(old_mask);
  EXPECT_EQ(ReadFile(p), "first");
  EXPECT_EQ(ModeOf(p), 0666u);  // the umask does not narrow it

  ASSERT_TRUE(Write(p, std::string("sec\0ond", 7), 0600));
  EXPECT_EQ(ReadFile(p), std::string("sec\0ond", 7));
  EXPECT_EQ(ModeOf(p), 0600u);

  ASSERT_TRUE(Write(p, "", 0644));
  EXPECT_EQ(ReadFile(p), "");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"rules.json"});
}

TEST(AtomicFile, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string target = dir.Sub("state");
  std::filesystem::create_directory(target);
  WriteFile(target + "/inside", "keep");
  Status s = Write(target, "new", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("atomicfile: rename"), std::string::npos) << s.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(ReadFile(target + "/inside"), "keep");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state"});
}

TEST(AtomicFile, AFailedCheckLeavesTargetAndNoTemporaryAndSeesTheSyncedFile) {
  TempDir dir;
  std::string p = dir.Sub("rules.json");
  WriteFile(p, "theirs");
  bool ran = false;
  Status s = WriteChecked(p, "ours", 0600, [&]() -> Status {
    ran = true;
    // The temporary file is already in the folder when the check runs.
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
    return Fail(Code::kFailedPrecondition, "changed");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.error().text(), "changed");
  EXPECT_EQ(ReadFile(p), "theirs");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"rules.json"});
  ASSERT_TRUE(WriteChecked(p, "ours", 0600, [] { return Ok(); }));
  EXPECT_EQ(ReadFile(p), "ours");
}

TEST(AtomicFile, StreamedPiecesMakeTheFile) {
  TempDir dir;
  std::string p = dir.Sub("cache.json");
  WriteFile(p, "old");
  ASSERT_TRUE(WriteStream(p, 0600, [](const Sink& put) -> Status {
    for (std::string_view piece : {"a", "", "bc", "def"}) KESH_TRY(put(piece));
    return Ok();
  }));
  EXPECT_EQ(ReadFile(p), "abcdef");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cache.json"});
}

// Whether the producer fails after pieces went to disk, or a piece cannot be
// written and the producer drops that error, the half-written file never
// takes the target's place.
TEST(AtomicFile, AStreamThatFailsMidwayLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string p = dir.Sub("cache.json");
  WriteFile(p, "old");
  Status s = WriteStream(p, 0600, [](const Sink& put) -> Status {
    KESH_TRY(put(std::string(100000, 'x')));
    return Fail(Code::kInvalidArgument, "json: unsupported value: NaN");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cache.json"});

  // A file size limit makes the disk refuse the second piece (EFBIG).
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  s = WriteStream(p, 0600, [](const Sink& put) -> Status {
    (void)put(std::string(4000, 'a'));
    (void)put(std::string(4000, 'b'));
    (void)put("c");
    return Ok();
  });
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("atomicfile: write"), std::string::npos) << s.error().text();
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"cache.json"});
}

TEST(AtomicFile, MissingFolderFails) {
  TempDir dir;
  Status missing = Write(dir.Sub("no/such/file"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AtomicFile, ReadOnlyFolderFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  std::string ro = dir.Sub("ro");
  std::filesystem::create_directory(ro);
  WriteFile(ro + "/f", "old");
  chmod(ro.c_str(), 0500);
  Status denied = Write(ro + "/f", "new", 0600);
  chmod(ro.c_str(), 0700);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), Code::kPermissionDenied);
  EXPECT_EQ(ReadFile(ro + "/f"), "old");
  EXPECT_EQ(Entries(ro), std::vector<std::string>{"f"});
}

TEST(AtomicFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  WriteFile(dir.Sub("elsewhere"), "untouched");
  ASSERT_EQ(symlink(dir.Sub("elsewhere").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_TRUE(Write(dir.Sub("link"), "mine", 0600));
  EXPECT_EQ(ReadFile(dir.Sub("elsewhere")), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Sub("link")));
  EXPECT_EQ(ReadFile(dir.Sub("link")), "mine");
}

TEST(AtomicFile, ReadersNeverSeeAMixture) {
  TempDir dir;
  std::string p = dir.Sub("big");
  const std::string a(1 << 18, 'a');
  const std::string b(1 << 18, 'b');
  ASSERT_TRUE(Write(p, a, 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = ReadFile(p);
      if (got != a && got != b) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(Write(p, w == 0 ? a : b, 0600));
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace kesh::atomicfile
