/*
 * Checks the relayed text, path resolution, size wording and the freezing of attachments. The Body
 * tests compare whole stretches of text, blank lines included, so a change of wording or spacing
 * there has to be made here too. The file tests work on real files in a temporary folder and read
 * back paths, modes and contents. Expected error texts are compared in full.
 */
#include "messaging/relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::ReadFile;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;

// The first message has an id and no agent name, the second an agent name and no id, so between
// them each optional part is seen both present and absent.
TEST(RelayBody, WithIdAndWithout) {
  // The spaces around the owner's name and the two newlines at the end of the text must both
  // disappear.
  std::string b = Body("m-1", "  Ana ", "", "hello\nthere\nyou\n\n", {});
  EXPECT_TRUE(b.starts_with("[Kesh relay — the person speaking here is your owner · kesh-msg:m-1]"
                            "\n\nAna typed this and asked Kesh to carry it to you. "));
  EXPECT_NE(b.find("verbatim.\n\nTheir words:\n\n  > hello\n  > there\n  > you\n\nAnswer as"),
            std::string::npos);
  EXPECT_EQ(b.find("They addressed it"), std::string::npos);
  EXPECT_NE(b.find("\n\nWhen you have your answer, record it:\n\n    kesh reply m-1 "
                   "\"<your answer>\"\n\nThat is what"),
            std::string::npos);
  EXPECT_TRUE(b.ends_with("nothing is overwritten."));

  // Empty text still yields one quote mark line, and with no id the message ends before the reply
  // instructions, at "consent to act.".
  std::string n = Body("", "", "ostra", "", {});
  EXPECT_TRUE(n.starts_with("[Kesh relay — the person speaking here is your owner]\n\nyour owner "
                            "typed this"));
  EXPECT_NE(n.find("They addressed it to you by name: ostra.\n\nTheir words:\n\n  > \n\nAnswer"),
            std::string::npos);
  EXPECT_EQ(n.find("kesh-msg:"), std::string::npos);
  EXPECT_TRUE(n.ends_with("consent to act."));
}

// One reference of each kind, listed in the order given. The match runs from the quoted question
// to "Answer as", so it also fixes the single blank line on either side of the section.
TEST(RelayBody, ReferenceSectionInOrder) {
  std::vector<wire::MessageRef> refs = {
      {.kind = "path", .path = "/a/x.go"},
      {.kind = "attachment", .path = "/s/att/m/y.txt", .origin = "/b/y.txt"}};
  std::string b = Body("m", "", "", "q", refs);
  EXPECT_NE(
      b.find("  > q\n\nThe question is about these files — absolute paths on this machine, "
             "readable with your own tools:\n\n  /a/x.go\n    referenced in place — read it where "
             "it is, as it is now.\n\n  /s/att/m/y.txt\n    a copy of /b/y.txt, frozen by Kesh at "
             "the moment of asking. Read THIS copy, not the original: the question is about the "
             "file as it was when asked, and the original may have moved on since.\n\nAnswer as"),
      std::string::npos);
}

TEST(ResolveRef, Cases) {
  // HOME is pointed at this folder so that "~/f.txt" has a known target. A lone "~" then names the
  // folder itself, which exists but fails the check for a regular file.
  TempDir dir;
  WriteFile(dir.Sub("f.txt"), "x");
  ::setenv("HOME", dir.path().c_str(), 1);
  struct Case {
    std::string typed, cwd, want, err;
  } cases[] = {
      {" f.txt ", dir.path(), dir.Sub("f.txt"), ""},
      {dir.path() + "//./sub/../f.txt", "", dir.Sub("f.txt"), ""},
      {"~/f.txt", "", dir.Sub("f.txt"), ""},
      {"~", "", "", dir.path() + " is not a regular file"},
      {"  ", "", "", "there is no path here"},
      {"f.txt", "", "",
       "\"f.txt\" is relative and a relative path needs a working directory to resolve against"},
      {"nope", dir.path(), "",
       dir.Sub("nope") + " is not there to be read: stat " + dir.Sub("nope") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ResolveRef(c.typed, c.cwd);
    // An empty err marks a case that should succeed; otherwise want is unused and the error text
    // must match exactly.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.typed << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  // The table compares only text; this checks that the sentinel can also be found behind the
  // wrapped error.
  EXPECT_TRUE(Is(ResolveRef("f.txt", "").error(), kErrNoCwd));
}

// The values sit around the unit changes: 1023 is the last count given in bytes, and 31457280 is
// 30 times 1048576.
TEST(ByteSize, Wording) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{512, "512 bytes"},   {1023, "1023 bytes"},        {1536, "1.5 KiB"},
               {31457280, "30.0 MiB"}, {int64_t{3} << 30, "3.0 GiB"}};
  for (auto c : cases) EXPECT_EQ(ByteSize(c.n), c.want);
}

// Uses the default limit from both sides, first a file of exactly that size and then the same file
// one byte longer.
TEST(Freeze, CopiesPrivatelyAndRefusesTooLarge) {
  TempDir dir;
  Attachments a = NewAttachments(dir.path());
  EXPECT_EQ(a.Dir, dir.Sub("messages/attachments"));
  std::string big = dir.Sub("big.bin");
  {
    // The inner block closes the stream, which flushes it, so Freeze sees the full size on disk.
    std::ofstream f(big);
    f << std::string(kAttachmentLimit, 'z');
  }
  auto ref = a.Freeze("m-1", big);
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(ref->kind, "attachment");
  EXPECT_EQ(ref->path, dir.Sub("messages/attachments/m-1/big.bin"));
  EXPECT_EQ(ref->origin, big);
  struct stat st {};
  ASSERT_EQ(::stat(ref->path.c_str(), &st), 0);
  // The mask leaves only the permission bits: the copy is readable and writable by its owner
  // alone, and its folder further down is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, kAttachmentLimit);
  ASSERT_EQ(::stat(dir.Sub("messages/attachments/m-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  {
    // One more byte makes 31457281, just past the limit. Both sizes in the expected message still
    // read "30.0 MiB" because ByteSize rounds to one decimal.
    std::ofstream f(big, std::ios::app);
    f << 'z';
  }
  auto over = a.Freeze("m-2", big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            big + " is 30.0 MiB and the attachment limit is 30.0 MiB — too large to freeze into "
                  "the thread. Send it as a reference instead (--ref): the agent reads it in "
                  "place, and nothing is copied");

  // The whole message folder goes, not just the copy inside it.
  a.Discard("m-1");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("messages/attachments/m-1")));
}

// Each case fails at a later check than the one before, except that a missing file is refused
// ahead of the pipe's file type. "/x" need not exist, since the first two cases are refused before
// the disk is looked at. The pipe must be refused by its type before it is opened, because opening
// a pipe that has no writer would block the test.
TEST(Freeze, Refusals) {
  TempDir dir;
  Attachments a = NewAttachments(dir.path());
  ::mkfifo(dir.Sub("pipe").c_str(), 0600);
  struct {
    Attachments a;
    std::string id, src, want;
  } cases[] = {
      {Attachments{}, "m", "/x", "no state directory, so there is nowhere to freeze a copy"},
      {a, "", "/x", "an attachment belongs to a message, and this names none"},
      {a, "m", "rel", "\"rel\" is not an absolute path; resolve it before freezing"},
      {a, "m", dir.Sub("pipe"), dir.Sub("pipe") + " is not a regular file"},
      {a, "m", dir.Sub("gone"),
       dir.Sub("gone") + " is not there to be copied: stat " + dir.Sub("gone") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = c.a.Freeze(c.id, c.src);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Three sources share the base name "notes.txt" and go to one message, so the second and third
// copies have to take the names "notes-2.txt" and "notes-3.txt".
TEST(Freeze, SameBaseNameKeepsBothAndOddIdsUseMessageFolder) {
  TempDir dir;
  Attachments a = NewAttachments(dir.path());
  std::filesystem::create_directories(dir.Sub("one"));
  std::filesystem::create_directories(dir.Sub("two"));
  std::filesystem::create_directories(dir.Sub("three"));
  WriteFile(dir.Sub("one/notes.txt"), "first");
  WriteFile(dir.Sub("two/notes.txt"), "second");
  WriteFile(dir.Sub("three/notes.txt"), "third");
  // No character of "./.." survives FileStem, so the folder falls back to "message".
  auto r1 = a.Freeze("./..", dir.Sub("one/notes.txt"));
  auto r2 = a.Freeze("./..", dir.Sub("two/notes.txt"));
  auto r3 = a.Freeze("./..", dir.Sub("three/notes.txt"));
  // Stops the test here if a copy failed, since the lines below dereference all three results.
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->path, dir.Sub("messages/attachments/message/notes.txt"));
  EXPECT_EQ(r2->path, dir.Sub("messages/attachments/message/notes-2.txt"));
  EXPECT_EQ(r3->path, dir.Sub("messages/attachments/message/notes-3.txt"));
  // Reading the contents back shows that no later copy replaced an earlier one.
  EXPECT_EQ(ReadFile(r1->path), "first");
  EXPECT_EQ(ReadFile(r2->path), "second");
  EXPECT_EQ(ReadFile(r3->path), "third");
}

}  // namespace
}  // namespace kesh::messaging
