/*
 * Runs Sweep over real files in a temporary folder and checks three things: the returned paths,
 * the log lines and what is left on disk. Time is fixed: each call gets kNow, and Age sets file
 * times backwards from it. Files are written first and aged afterwards, because writing a file
 * sets its modification time anew. Captured stands in for standard error, and one test swaps the
 * remover to make a removal fail.
 */
#include "leftovers/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::leftovers {
namespace {

namespace fs = std::filesystem;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kNow = FromUnix(1'700'000'000);

// Sets both access and modification time to kNow minus age, in whole seconds. With follow false
// the times of a symbolic link itself change, not those of its target. A failed ASSERT_EQ returns
// from this helper alone, so the calling test still goes on.
void Age(const std::string& path, Duration age, bool follow = true) {
  Time t = kNow - age;
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = UnixSeconds(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Collects log lines. The sink from writer() holds a pointer to this object, so the object must
// outlive the sink and stay where it is.
struct Captured {
  std::vector<std::string> lines;
  LineSink writer() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Leftovers, RemovesWeekOldFilesOnceTheDatabaseExists) {
  TempDir dir;
  WriteFile(dir.Sub("registry.db"), "db");
  WriteFile(dir.Sub("registry.json"), "12345");
  WriteFile(dir.Sub("registry.json.premigration"), "1234567890");
  // The two ages show that the log rounds to the nearest hour: 192h10m is logged as 192h0m0s, and
  // 215h40m goes up to 216h0m0s.
  Age(dir.Sub("registry.json"), 8 * 24 * kHour + 10 * kMinute);
  Age(dir.Sub("registry.json.premigration"), 9 * 24 * kHour - 20 * kMinute);
  Captured log;
  std::vector<std::string> removed = Sweep(dir.path(), "registry", kNow, log.writer());
  EXPECT_EQ(removed, (std::vector<std::string>{dir.Sub("registry.json.premigration"),
                                               dir.Sub("registry.json")}));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "kesh: removed " + dir.Sub("registry.json.premigration") +
                    " (10 bytes, 216h0m0s old) — read by nothing since registry.db exists, "
                    "kept 168h0m0s\n",
                "kesh: removed " + dir.Sub("registry.json") +
                    " (5 bytes, 192h0m0s old) — read by nothing since registry.db exists, "
                    "kept 168h0m0s\n"}));
  EXPECT_FALSE(fs::exists(dir.Sub("registry.json")));
  EXPECT_TRUE(fs::exists(dir.Sub("registry.db")));
}

TEST(Leftovers, KeepsWhatIsYoungUnbackedOrNotAFile) {
  // Each setup must leave something named outputs.json behind, since the loop checks that it
  // survives the sweep.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
  };
  const Case cases[] = {
      {"six days old",
       [](const TempDir& d) {
         WriteFile(d.Sub("outputs.db"), "db");
         WriteFile(d.Sub("outputs.json"), "{}");
         Age(d.Sub("outputs.json"), 6 * 24 * kHour);
       }},
      {"exactly a week old",
       [](const TempDir& d) {
         WriteFile(d.Sub("outputs.db"), "db");
         WriteFile(d.Sub("outputs.json"), "{}");
         // The limit itself still counts as young: removal needs an age above kKeep, not equal to
         // it.
         Age(d.Sub("outputs.json"), kKeep);
       }},
      {"no database",
       [](const TempDir& d) {
         WriteFile(d.Sub("outputs.json"), "{}");
         Age(d.Sub("outputs.json"), 30 * 24 * kHour);
       }},
      {"database is a folder",
       [](const TempDir& d) {
         fs::create_directories(d.Sub("outputs.db"));
         WriteFile(d.Sub("outputs.json"), "{}");
         Age(d.Sub("outputs.json"), 30 * 24 * kHour);
       }},
      {"old file is a symbolic link",
       [](const TempDir& d) {
         WriteFile(d.Sub("outputs.db"), "db");
         WriteFile(d.Sub("target"), "{}");
         // The target is aged as well as the link, so neither age can be what saves the file;
         // being a link is the sole reason left.
         Age(d.Sub("target"), 30 * 24 * kHour);
         fs::create_symlink(d.Sub("target"), d.Sub("outputs.json"));
         Age(d.Sub("outputs.json"), 30 * 24 * kHour, /*follow=*/false);
       }},
      {"old name is a folder",
       [](const TempDir& d) {
         WriteFile(d.Sub("outputs.db"), "db");
         fs::create_directories(d.Sub("outputs.json"));
         Age(d.Sub("outputs.json"), 30 * 24 * kHour);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    Captured log;
    EXPECT_TRUE(Sweep(dir.path(), "outputs", kNow, log.writer()).empty());
    EXPECT_TRUE(log.lines.empty());
    // symlink_status looks at the link itself, so this checks that the link survived rather than
    // its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.Sub("outputs.json"))));
  }
}

TEST(Leftovers, FailedRemovalIsLoggedAndKept) {
  TempDir dir;
  WriteFile(dir.Sub("registry.db"), "db");
  WriteFile(dir.Sub("registry.json"), "{}");
  WriteFile(dir.Sub("registry.json.premigration"), "{}");
  Age(dir.Sub("registry.json"), 8 * 24 * kHour);
  Age(dir.Sub("registry.json.premigration"), 8 * 24 * kHour);
  Captured log;
  // The first removal is refused; the second file is still tried.
  auto refuse_json = [](const std::string& p) {
    // The longer name registry.json.premigration does not end in registry.json, so it goes on to
    // the real unlink.
    if (p.ends_with("registry.json")) return EACCES;
    return unlink(p.c_str()) == 0 ? 0 : errno;
  };
  std::vector<std::string> removed =
      Sweep(dir.path(), "registry", kNow, log.writer(), refuse_json);
  EXPECT_EQ(removed, std::vector<std::string>{dir.Sub("registry.json.premigration")});
  // The first line reports the removed .premigration file, the second the refusal.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "kesh: could not remove " + dir.Sub("registry.json") + " (remove " +
                              dir.Sub("registry.json") +
                              ": permission denied); it is read by nothing since registry.db "
                              "exists\n");
  EXPECT_TRUE(fs::exists(dir.Sub("registry.json")));
}

}  // namespace
}  // namespace kesh::leftovers
