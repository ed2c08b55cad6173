/*
 * Exercises the file operations beneath the installers on real files: time-stamped backups, writes
 * that follow links and keep modes, memos in a state folder, and the comparison of two program
 * paths. Each test works in its own temporary folder, and the backup tests set a fake clock
 * wherever they expect an exact name. Bare WriteFile is the call under test, while
 * testing::WriteFile only puts files in place beforehand.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "integrate/backup.h"
#include "integrate/memo.h"
#include "integrate/program.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Follows links, so for a link it gives the mode of the file behind it. A failed stat marks the
// test as failed and returns 0 from the zeroed struct.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Backup, StampIsUtcToTheSecond) {
  // The 999999999 nanoseconds are cut off, not rounded up to second 06.
  EXPECT_EQ(BackupStamp(FromCivil(2025, 1, 2, 3, 4, 5, 999999999)), "20250102T030405Z");
  // With an offset of 3600 seconds, 03:04:05 local time is 02:04:05 in UTC.
  EXPECT_EQ(BackupStamp(FromCivil(2025, 1, 2, 3, 4, 5, 0, 3600)), "20250102T020405Z");
}

// Two writes of one file within a second (hook entries, then guard entries)
// must each keep their backup.
TEST(Backup, BackupsWithinOneSecondNeverOverwriteEachOther) {
  TempDir dir;
  testing::FakeClock clock(FromCivil(2025, 1, 2, 3, 4, 5));
  const std::string file = dir.Sub("settings.json");
  const std::string base = file + ".kesh-backup-20250102T030405Z";

  // BackupPath only names the next free path and creates nothing, so the Backup that follows gets
  // this very name.
  EXPECT_EQ(BackupPath(file, clock), base);
  auto first = Backup(file, "one", clock);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, base);
  EXPECT_EQ(BackupPath(file, clock), base + "-2");
  // The contents have to differ from call to call: bytes that a backup already holds would return
  // that backup instead of a new "-2".
  auto second = Backup(file, "two", clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, base + "-2");
  auto third = Backup(file, "three", clock);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, base + "-3");

  EXPECT_EQ(ReadFile(base), "one");
  EXPECT_EQ(ReadFile(base + "-2"), "two");
  EXPECT_EQ(ReadFile(base + "-3"), "three");
  EXPECT_EQ(ModeOf(base), 0600u);

  // The suffix belongs to one stamp; in the next second the plain name is free again.
  clock.Advance(std::chrono::seconds(1));
  auto later = Backup(file, "four", clock);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, file + ".kesh-backup-20250102T030406Z");
}

// Repeated rounds back up the same bytes again and again: the backup that
// already holds them is named instead, and only a regular file counts.
TEST(Backup, TheSameBytesAreKeptOnce) {
  TempDir dir;
  testing::FakeClock clock(FromCivil(2025, 1, 2, 3, 4, 5));
  const std::string file = dir.Sub("settings.json");
  auto one = Backup(file, "one", clock);
  ASSERT_TRUE(one.has_value());
  clock.Advance(std::chrono::seconds(1));
  auto two = Backup(file, "two", clock);
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(*two, *one);
  clock.Advance(std::chrono::seconds(1));
  // The clock now stands at second 07, yet the path returned is the one from second 05, and no
  // file is made for 07.
  auto again = Backup(file, "one", clock);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *one);
  // A link that names a file with the bytes is no backup of ours.
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), (file + ".kesh-backup-29990101T000000Z").c_str()), 0);
  // Until this write the link dangles. Now it leads to the very bytes backed up next, under a name
  // that looks like a backup, so a search that followed links would return it.
  testing::WriteFile(dir.Sub("elsewhere"), "three");
  auto three = Backup(file, "three", clock);
  ASSERT_TRUE(three.has_value());
  // The plain name for second 07 is still free because the repeated "one" wrote nothing.
  EXPECT_EQ(*three, file + ".kesh-backup-20250102T030407Z");
  EXPECT_EQ(ReadFile(*three), "three");
  // Another file's backups are not this one's.
  auto other = Backup(dir.Sub("settings"), "one", clock);
  ASSERT_TRUE(other.has_value());
  // "settings" is a prefix of "settings.json", whose backups already hold "one". The search must
  // match the whole file name, or it would return the other file's backup here.
  EXPECT_EQ(*other, dir.Sub("settings.kesh-backup-20250102T030407Z"));
}

TEST(Backup, EmptyContentMakesNoBackupAndFailuresSayWhere) {
  TempDir dir;
  testing::FakeClock clock;
  // Empty content is a success with an empty path, so a caller has to check for "" before it names
  // a backup.
  auto none = Backup(dir.Sub("f"), "", clock);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  // Backup does not create the missing folder, unlike WriteFile below. The error names the backup
  // path it tried, and only its fixed part is compared because this clock was given no time.
  auto failed = Backup(dir.Sub("missing/f"), "x", clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), Code::kNotFound);
  EXPECT_NE(failed.error().text().find(dir.Sub("missing/f.kesh-backup-")), std::string::npos)
      << failed.error().text();
}

TEST(WriteFile, MakesTheFolderAndANew0600FileAndKeepsAnOwnersMode) {
  TempDir dir;
  const std::string file = dir.Sub("a/b/settings.json");
  ASSERT_TRUE(WriteFile(file, "{}\n").has_value());
  EXPECT_EQ(ReadFile(file), "{}\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  // A mode other than the 0600 of a new file shows whether the rewrite keeps what it finds.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(file, "{ }\n").has_value());
  EXPECT_EQ(ModeOf(file), 0644u);
}

// A settings file in a dotfiles folder: the file the link names is edited,
// in place when other names share it, and the link stays as it was.
TEST(WriteFile, EditsWhatALinkNamesAndKeepsTheLinks) {
  TempDir dir;
  const std::string target = dir.Sub("dots/settings.json");
  testing::WriteFile(target, "old");
  // 0640 is neither the mode of a new file nor the one used above, so it can only survive by being
  // kept.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(MkdirAll(dir.Sub("home"), 0755).has_value());
  // The link text is relative and must be resolved against the link's own folder, home, not
  // against the working folder.
  ASSERT_EQ(::symlink("../dots/settings.json", dir.Sub("home/settings.json").c_str()), 0);
  // A second name for the same inode. Replacing the target by a rename would leave this name with
  // "old", so the content has to be written in place.
  ASSERT_EQ(::link(target.c_str(), dir.Sub("dots/hard").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir.Sub("home/settings.json"), "new").has_value());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(dir.Sub("dots/hard")), "new");
  EXPECT_EQ(ModeOf(target), 0640u);
  char buf[256];
  // readlink adds no closing zero byte, so the string is built from the returned length. A failure
  // gives -1, which becomes an empty string and fails the comparison.
  const ssize_t n = ::readlink(dir.Sub("home/settings.json").c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "../dots/settings.json");

  // A dangling link gets the file it names, and removing takes only that.
  ASSERT_EQ(::symlink(dir.Sub("dots/later").c_str(), dir.Sub("home/config.toml").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir.Sub("home/config.toml"), "x").has_value());
  EXPECT_EQ(ReadFile(dir.Sub("dots/later")), "x");
  ASSERT_TRUE(RemoveFile(dir.Sub("home/config.toml")).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("dots/later")));
  // is_symlink looks at the link itself, so it is true even though the file behind it has just
  // been removed.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Sub("home/config.toml")));

  // Something that is not a regular file is never replaced.
  ASSERT_TRUE(MkdirAll(dir.Sub("home/dir.json"), 0755).has_value());
  // A folder stands where the file should be; the refusal names the path that was passed in.
  Status st = WriteFile(dir.Sub("home/dir.json"), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), dir.Sub("home/dir.json") + " is not a regular file — Kesh leaves it as it is");
}

TEST(Memo, EmptyIsPresentAndClearRemovesBoth) {
  TempDir state;
  EXPECT_FALSE(LoadMemo(state.path(), "claude", kMemoOriginal).has_value());
  // An empty memo has to load as a present empty string, distinct from nullopt, which means that
  // nothing was saved.
  SaveMemo(state.path(), "claude", kMemoOriginal, "");
  SaveMemo(state.path(), "claude", kMemoInstalled, "{}\n");
  EXPECT_EQ(LoadMemo(state.path(), "claude", kMemoOriginal), std::optional<std::string>(""));
  EXPECT_EQ(LoadMemo(state.path(), "claude", kMemoInstalled), std::optional<std::string>("{}\n"));
  EXPECT_EQ(ModeOf(MemoPath(state.path(), "claude", kMemoInstalled)), 0600u);
  ClearMemo(state.path(), "claude");
  EXPECT_FALSE(LoadMemo(state.path(), "claude", kMemoOriginal).has_value());
  EXPECT_FALSE(LoadMemo(state.path(), "claude", kMemoInstalled).has_value());
  // A state folder that cannot hold the memo is no failure.
  testing::WriteFile(state.Sub("blocked"), "file, not folder");
  // The state folder's path is a plain file, so nothing can be stored below it. The call reports
  // nothing; only the load that follows shows that no memo exists.
  SaveMemo(state.Sub("blocked"), "claude", kMemoOriginal, "x");
  EXPECT_FALSE(LoadMemo(state.Sub("blocked"), "claude", kMemoOriginal).has_value());
}

TEST(SameBinary, EqualTextLinkOrInode) {
  TempDir dir;
  testing::WriteFile(dir.Sub("a/kesh"), "one");
  testing::WriteFile(dir.Sub("b/kesh"), "two");
  ASSERT_EQ(::symlink(dir.Sub("a/kesh").c_str(), dir.Sub("link").c_str()), 0);
  // A hard link has another path and is no symlink, so only the inode can show that the two are
  // the same.
  ASSERT_EQ(::link(dir.Sub("a/kesh").c_str(), dir.Sub("hard").c_str()), 0);
  struct Case {
    std::string a, b;
    bool same;
  };
  // Two equal texts match even when the file is gone. Two different spellings of a missing path do
  // not, since there is no file through which to compare them: "gone" and "a/../gone" give false.
  const std::vector<Case> cases = {
      {dir.Sub("a/kesh"), dir.Sub("a/kesh"), true},
      {dir.Sub("a/kesh"), dir.Sub("a/../a/kesh"), true},
      {dir.Sub("link"), dir.Sub("a/kesh"), true},
      {dir.Sub("hard"), dir.Sub("a/kesh"), true},
      {dir.Sub("a/kesh"), dir.Sub("b/kesh"), false},
      {dir.Sub("gone"), dir.Sub("gone"), true},
      {dir.Sub("gone"), dir.Sub("a/../gone"), false},
      {dir.Sub("gone"), dir.Sub("a/kesh"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(SameBinary(c.a, c.b), c.same);
  }
}

// The owner's read-only mark holds against every installer write, also for
// root (mode bits, not access): nothing changes and nothing appears beside.
TEST(Backup, ReadOnlyFileOrFolderIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    bool folder;  // the folder is read-only, else the file
  };
  for (const Case c : {Case{"file", false}, Case{"folder", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Sub("claude");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/settings.json";
    testing::WriteFile(file, "{\"mine\": 1}\n");
    // The message must name whichever of the two carries the mark, the folder or the file.
    const std::string marked = c.folder ? folder : file;
    // The mark is set only after the file has been written, since the folder case removes write
    // permission from the folder that holds it.
    ASSERT_EQ(::chmod(marked.c_str(), c.folder ? 0555 : 0444), 0);
    testing::FakeClock clock(FromCivil(2025, 1, 2, 3, 4, 5));
    const std::string want =
        marked + " is read-only — Kesh leaves it as it is; make it writable and run install again";

    const Status w = WriteFile(file, "{}");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), want);
    const Status o = RewriteOwnersFile(file, "{}");
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().text(), want);
    // Backup is refused as well, though it would only add a file beside this one, so the error
    // comes before a backup exists.
    const Result<std::string> b = Backup(file, "{\"mine\": 1}\n", clock);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), want);

    EXPECT_EQ(ReadFile(file), "{\"mine\": 1}\n");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      (void)e;
      ++entries;
    }
    // The one entry is settings.json itself; a leftover temporary file or backup would make it 2.
    EXPECT_EQ(entries, 1);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // so the temp folder can go
  }
}

}  // namespace
}  // namespace kesh::integrate
