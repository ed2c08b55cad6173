#include "slotlimit/slotlimit.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::slotlimit {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Starts with a space because the file's path is put directly in front of it.
const char* kLimitNote =
    " does not set `limit` to a number above 0, so this repository sets no slot limit.";

// The caller passes the value already quoted and escaped, as it should appear in the note.
std::string PreferNote(const std::string& path, const std::string& quoted) {
  return path + " sets `prefer` to " + quoted +
         ", which is neither \"responsive\" nor \"sooner\", so a new worker waits under the "
         "\"responsive\" busy line.";
}

TEST(SlotLimit, ReadsTheWorkersFile) {
  TempDir dir;
  const std::string path = dir.Sub(".kesh/workers.toml");
  const std::string limit_note = path + kLimitNote;
  struct Case {
    const char* name;
    std::string content;
    int limit;
    std::string prefer;
    std::string note;
  };
  // In the quoting case the TOML value is a"b followed by a newline. Trimming removes the newline
  // and quoting escapes the inner mark, so the note shows "a\"b". With both notes, the one about
  // `limit` comes first.
  const Case cases[] = {
      {"limit three", "limit = 3\n", 3, "", ""},
      {"limit zero", "limit = 0\n", 0, "", limit_note},
      {"limit negative", "limit = -2\n", 0, "", limit_note},
      {"limit as text", "limit = \"3\"\n", 0, "", limit_note},
      {"limit as float", "limit = 3.0\n", 0, "", limit_note},
      {"limit capped", "limit = 99999999999\n", 2147483647, "", ""},
      {"empty file", "", 0, "", limit_note},
      {"only comments", "# nothing yet\n", 0, "", limit_note},
      {"prefer alone, unknown", "prefer = \"soon\"\n", 0, "responsive", PreferNote(path, "\"soon\"")},
      {"prefer alone, known", "prefer = \"sooner\"\n", 0, "sooner", ""},
      {"prefer trimmed", "limit = 2\nprefer = \" responsive \"\n", 2, "responsive", ""},
      {"prefer blank counts as absent", "prefer = \"  \"\n", 0, "", limit_note},
      {"prefer number", "prefer = 5\n", 0, "responsive", PreferNote(path, "\"5\"")},
      {"prefer needs quoting", "prefer = \"a\\\"b\\n\"\n", 0, "responsive",
       PreferNote(path, "\"a\\\"b\"")},
      {"both notes", "limit = 0\nprefer = \"later\"\n", 0, "responsive",
       limit_note + " " + PreferNote(path, "\"later\"")},
      {"unknown keys ignored", "limit = 4\nother = true\n", 4, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the path inside the expected notes stays valid.
    WriteFile(path, c.content);
    Reading r = SettingsAt(dir.path());
    EXPECT_EQ(r.settings.limit, c.limit);
    EXPECT_EQ(r.settings.prefer, c.prefer);
    EXPECT_EQ(r.note, c.note);
    // LimitAt must report the same note, including one that concerns only `prefer`.
    LimitReading l = LimitAt(dir.path());
    EXPECT_EQ(l.limit, c.limit);
    EXPECT_EQ(l.note, c.note);
  }
}

TEST(SlotLimit, MissingUnreadableAndBrokenFiles) {
  TempDir dir;
  const std::string path = dir.Sub(".kesh/workers.toml");
  Reading none = SettingsAt(dir.path());
  EXPECT_EQ(none.settings.limit, 0);
  EXPECT_EQ(none.note, "");

  WriteFile(path, "limit = \n");
  Reading broken = SettingsAt(dir.path());
  EXPECT_EQ(broken.settings.limit, 0);
  // rfind with position 0 is a prefix test. Only the start and the end of the note are pinned,
  // which leaves the parser's own description free to vary.
  EXPECT_EQ(broken.note.rfind(path + " does not read (toml: line 1", 0), 0u) << broken.note;
  EXPECT_TRUE(broken.note.ends_with("), so this repository sets no slot limit.")) << broken.note;

  // A FIFO would block a plain reader forever; a folder cannot be read.
  std::filesystem::remove(path);
  // mkfifo fails on an existing name, hence the removal just before it.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  Reading fifo = SettingsAt(dir.path());
  EXPECT_EQ(fifo.note, path + " could not be read (read " + path +
                           ": not a regular file), so this repository sets no slot limit.");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(SettingsAt(dir.path()).note,
            path + " could not be read (read " + path +
                ": not a regular file), so this repository sets no slot limit.");
}

TEST(SlotLimit, RepoSettingsFindsTheCheckoutTop) {
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  kesh::testing::InitRepo(repo);
  std::filesystem::create_directories(repo + "/a/b");
  WriteFile(repo + "/.kesh/workers.toml", "limit = 5\nprefer = \"sooner\"\n");
  // Uses the default runner from two folders down, so the settings are found only if the top
  // folder is resolved first.
  Reading r = RepoSettings(repo + "/a/b");
  EXPECT_EQ(r.settings.limit, 5);
  EXPECT_EQ(r.settings.prefer, "sooner");
  EXPECT_EQ(r.note, "");

  std::filesystem::create_directories(dir.Sub("plain"));
  // A limit of 0 would produce a note if this file were read, so the empty note below shows that a
  // folder outside a checkout is not consulted.
  WriteFile(dir.Sub("plain/.kesh/workers.toml"), "limit = 0\n");
  Reading outside = RepoSettings(dir.Sub("plain"));
  EXPECT_EQ(outside.settings.limit, 0);
  EXPECT_EQ(outside.note, "");

  int calls = 0;
  // Answers any command with the repository's path and a newline, the form in which git prints a
  // top folder, and counts the calls.
  gitenv::Runner counting = [&](const gitenv::Command&) -> Result<gitenv::Output> {
    ++calls;
    return gitenv::Output{repo + "\n", ""};
  };
  // A blank folder returns before the runner is used, so the count stays at 0.
  EXPECT_EQ(RepoSettings("  ", counting).note, "");
  EXPECT_EQ(calls, 0);
  // The folder need not exist, since the runner's answer alone decides which file is read. One
  // lookup takes exactly one command.
  EXPECT_EQ(RepoSettings("/anywhere", counting).settings.limit, 5);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kesh::slotlimit
