/*
 * Checks how a shell's PATH is captured, stored and read back. A table test compares the path and
 * note of DaemonPathNote word for word; the file tests then write into a fresh temporary folder
 * and read the result through ReadDaemonEnvPath and DaemonEnvSHA. The tests share only the
 * constant kStd, so they can run in any order.
 */
#include "integrate/daemon_env.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "testing/temp_dir.h"

namespace kesh::integrate::daemon_env_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Expected standard folders for the home "/h". A captured entry that is already among them keeps
// its own place and is not appended again, so the cases that start with /usr/bin spell the rest
// out instead of adding kStd.
const std::string kStd = "/h/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

TEST(DaemonPath, CapturesTheShellPath) {
  struct Case {
    const char* name;
    std::string current, tmp;
    std::string path, note;
  };
  // The note counts dropped entries and switches between "directory" and "directories", hence one
  // text for 1 and one for 3.
  const std::string shim1 = "PATH captured without 1 temporary shim directory — they exist only "
                            "inside the shell that installed this and would make the daemon look "
                            "for `claude` and `gh` in a directory that is already gone";
  const std::string shim3 = "PATH captured without 3 temporary shim directories — they exist only "
                            "inside the shell that installed this and would make the daemon look "
                            "for `claude` and `gh` in a directory that is already gone";
  // In "duplicates" the second /opt/x and the empty entries go without a note. In "default tmp"
  // the empty tmp means /tmp: /tmp/x and /private/tmp are dropped, which makes 2, while /tmpfiles
  // stays because a shared prefix is not a shared folder. In "relative entries" bin occurs twice
  // but is named once.
  const Case cases[] = {
      {"empty", "", "", kStd, ""},
      {"duplicates", "/opt/x:/usr/bin:/opt/x::", "", "/opt/x:/usr/bin:/h/.local/bin:/usr/local/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin", ""},
      {"tmpdir with slash", "/var/folders/ab/xyz/T/shim:/private/var/folders/ab/xyz/T:/var/folders/ab/xyz/T",
       "/var/folders/ab/xyz/T/", kStd, shim3},
      {"cmux shims anywhere", "/home/u/cmux-cli-shims/1:/usr/bin", "/elsewhere",
       "/usr/bin:/h/.local/bin:/usr/local/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin", shim1},
      {"default tmp", "/tmp/x:/private/tmp:/tmpfiles", "", "/tmpfiles:" + kStd,
       "PATH captured without 2 temporary shim directories — they exist only inside the shell "
       "that installed this and would make the daemon look for `claude` and `gh` in a directory "
       "that is already gone"},
      {"relative entries", "bin:/usr/bin:./node_modules/.bin:bin", "",
       "/usr/bin:/h/.local/bin:/usr/local/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
       "PATH captured without the relative entries bin, ./node_modules/.bin — the daemon's "
       "lookups of git, claude and codex must not depend on its working folder"},
      {"both", ".:/tmp/s", "", kStd,
       shim1 + "; PATH captured without the relative entry . — the daemon's lookups of git, "
               "claude and codex must not depend on its working folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathNote got = DaemonPathNote(c.current, "/h", c.tmp);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.note, c.note);
  }
  // A trailing slash on the home must not give "/h//.local/bin".
  EXPECT_EQ(StandardPath("/h/"), kStd);
  // No usable home: only the system folders.
  EXPECT_EQ(StandardPath(""), "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
}

TEST(DaemonEnv, WrittenWithARelativeEntryDroppedAndRead) {
  TempDir t;
  // Neither level exists yet, so the write has to create the parent too.
  const std::string state = t.Sub("state/deep");
  PathNote captured = DaemonPathNote("relative/bin:/usr/bin", "/h", "");
  EXPECT_NE(captured.note.find("relative/bin"), std::string::npos);
  ASSERT_TRUE(WriteDaemonEnv(state, captured.path));
  const std::string file = state + "/daemon-env.json";
  // The exact bytes matter, closing newline included, because the hash below is taken over the
  // whole file and not over the PATH.
  EXPECT_EQ(ReadFile(file), "{\"PATH\":\"" + captured.path + "\"}\n");
  EXPECT_EQ(ReadFile(file).find("relative"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Result<std::string> back = ReadDaemonEnvPath(state);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, captured.path);
  EXPECT_EQ(DaemonEnvSHA(state), Sha256Hex(ReadFile(file)));
}

TEST(DaemonEnv, RefusalsAndUnreadableFiles) {
  TempDir t;
  ASSERT_TRUE(WriteDaemonEnv(t.path(), "/bin"));
  // Spaces alone count as blank. The refusal must come before the file is touched: the "/bin"
  // written above is still there afterwards.
  Status blank = WriteDaemonEnv(t.path(), "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(),
            "refusing to write an empty PATH: a daemon given no PATH can start nothing");
  EXPECT_EQ(ReadFile(t.Sub("daemon-env.json")), "{\"PATH\":\"/bin\"}\n");

  struct Case {
    const char* content;
    std::string want;  // PATH, or the error's start
    bool ok;
  };
  // The key is found in lower case too, and the unknown "x" is ignored. A blank value and a
  // missing key give the same message. For broken JSON only the start is compared, since the
  // parser's own words follow.
  const Case cases[] = {
      {"{\"path\":\"/bin\",\"x\":1}", "/bin", true},
      {"{\"PATH\":\" \"}", "daemon-env.json names no PATH", false},
      {"{}", "daemon-env.json names no PATH", false},
      {"{nope", "daemon-env.json is not readable JSON: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir d;
    WriteFile(d.Sub("daemon-env.json"), c.content);
    Result<std::string> got = ReadDaemonEnvPath(d.path());
    // Must be an ASSERT: the lines below dereference the value or the error, depending on which
    // one is held.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*got, c.want);
    else EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  }
  TempDir none;
  // A missing file is an error for the reader but just an empty string for the hash.
  EXPECT_FALSE(ReadDaemonEnvPath(none.path()));
  EXPECT_EQ(DaemonEnvSHA(none.path()), "");
}

}  // namespace
}  // namespace kesh::integrate::daemon_env_test
