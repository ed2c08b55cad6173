/*
 * Drives the notes through both sides on a real temporary folder: the transport's calls create
 * them, and SpeakToldNotes is then called with one hook event after another. Each step checks the
 * returned text and often the names left in the folder, since those names are the notes' states.
 * Time is passed in, so no test has to wait.
 */
#include "hooks/told.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hooks/internal/notefile_testing.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

using internal::EntryNames;
using internal::FileMode;
using kesh::testing::TempDir;

const Time kToldNow = FromCivil(2026, 5, 1, 9, 30, 0, 123);

Payload Hook(std::string prompt = "", std::string agent = "") {
  Payload p;
  p.session_id = "thr-1";
  p.prompt = std::move(prompt);
  p.agent_id = std::move(agent);
  return p;
}

// What the transport does for a message that was queued.
std::string Queue(const std::string& state, std::string_view id, std::string_view message) {
  // The text ends in a newline that SpeakDue trims, which is why the expected texts stop right
  // after the id.
  std::string text = std::string(message) + "\nkesh-told:" + std::string(id) + "\n";
  EXPECT_TRUE(WriteToldNote(state, "thr-1", id, text));
  ReleaseToldNote(state, "thr-1", id);
  return text;
}

TEST(NewToldNoteID, TimeNanosAndRandomHex) {
  std::string id = NewToldNoteID(kToldNow);
  // 15 characters of date and time, 9 of nanoseconds, 6 of hex and 2 dashes make 32, so the hex
  // starts at 26.
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.substr(0, 26), "20260501T093000-000000123-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 26), std::string::npos) << id;
  EXPECT_LT(NewToldNoteID(kToldNow), NewToldNoteID(kToldNow + kSecond));
  // The nanosecond fields are 123 + 5 = 128 and 123 + 40 = 163; padded to 9 digits they differ
  // before the random tail is reached.
  EXPECT_LT(NewToldNoteID(kToldNow + Duration(5)), NewToldNoteID(kToldNow + Duration(40)));
}

TEST(SpeakToldNotes, ShownOnceThenSettledByItsMarker) {
  TempDir t;
  const std::string s = t.path();
  const std::string id = "20260501T093000-000000123-abcdef";
  ASSERT_TRUE(WriteToldNote(s, "thr-1", id, "  Please rebase.\nkesh-told:" + id + "\n"));
  const std::string dir = ToldNoteDir(s, "thr-1");
  EXPECT_EQ(FileMode(s + "/told-notes"), 0700);
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(dir + "/" + id + ".pending"), 0600);
  // Pending: not queued yet, so not shown.
  EXPECT_EQ(SpeakToldNotes(s, kPostToolUse, Hook(), kToldNow), "");
  ReleaseToldNote(s, "thr-1", id);
  // This has to run while the note is due: the agent's call gets nothing and must claim nothing,
  // which the next call proves by still finding the note.
  EXPECT_EQ(SpeakToldNotes(s, kPostToolUse, Hook("", "agent-a"), kToldNow), "");
  EXPECT_EQ(SpeakToldNotes(s, kPostToolUse, Hook(), kToldNow),
            std::string(kToldPreface) + "Please rebase.\nkesh-told:" + id);
  EXPECT_EQ(SpeakToldNotes(s, kPostToolUse, Hook(), kToldNow), "");
  EXPECT_EQ(EntryNames(dir), std::vector<std::string>{id + ".said"});

  EXPECT_EQ(SpeakToldNotes(s, kUserPromptSubmit, Hook("Please rebase.\nkesh-told:" + id), kToldNow),
            kToldAlreadyShown);
  EXPECT_EQ(EntryNames(dir), std::vector<std::string>{});
  // The first prompt removed the said copy, so the same id arriving again has nothing left to
  // report.
  EXPECT_EQ(SpeakToldNotes(s, kUserPromptSubmit, Hook("again kesh-told:" + id), kToldNow), "");
}

// The prompt overtakes the hook: Settle deletes the due copy and finds no said one, so neither
// this turn nor a later PostToolUse mentions the note.
TEST(SpeakToldNotes, ArrivingBeforeShownLeavesNothing) {
  TempDir t;
  Queue(t.path(), "id-1", "hello");
  EXPECT_EQ(SpeakToldNotes(t.path(), kUserPromptSubmit, Hook("hello\nkesh-told:id-1\n"), kToldNow), "");
  EXPECT_EQ(EntryNames(ToldNoteDir(t.path(), "thr-1")), std::vector<std::string>{});
  EXPECT_EQ(SpeakToldNotes(t.path(), kPostToolUse, Hook(), kToldNow), "");
}

TEST(SpeakToldNotes, SeveralNotesInIdOrderBlankOnesUnshown) {
  TempDir t;
  const std::string s = t.path();
  // Queued as b, then a, so the expected order can only come from the ids.
  Queue(s, "id-b", "second");
  Queue(s, "id-a", "first");
  // Written directly because Queue would add a marker line, and the text would no longer be blank.
  ASSERT_TRUE(WriteToldNote(s, "thr-1", "id-c", " \n\t"));
  ReleaseToldNote(s, "thr-1", "id-c");
  EXPECT_EQ(SpeakToldNotes(s, kPostToolUse, Hook(), kToldNow),
            std::string(kToldPreface) + "first\nkesh-told:id-a\n\n" + std::string(kToldPreface) +
                "second\nkesh-told:id-b");
  EXPECT_EQ(EntryNames(ToldNoteDir(s, "thr-1")),
            (std::vector<std::string>{"id-a.said", "id-b.said", "id-c.said"}));
  // A prompt naming a shown id and an unknown one says the sentence once.
  EXPECT_EQ(SpeakToldNotes(s, kUserPromptSubmit,
                           Hook("kesh-told:id-a kesh-told:nope kesh-told:id-b"), kToldNow),
            kToldAlreadyShown);
  EXPECT_EQ(EntryNames(ToldNoteDir(s, "thr-1")), std::vector<std::string>{"id-c.said"});
}

TEST(SpeakToldNotes, OldShownCopiesArePrunedAndSessionEndClears) {
  TempDir t;
  const std::string s = t.path();
  Queue(s, "old", "x");
  Queue(s, "recent", "y");
  ASSERT_NE(SpeakToldNotes(s, kPostToolUse, Hook(), kToldNow), "");
  const std::string dir = ToldNoteDir(s, "thr-1");
  // Shown long ago by its modification time.
  struct timespec ts[2] = {{UnixSeconds(kToldNow - kToldSaidKeep) - 1, 0},
                           {UnixSeconds(kToldNow - kToldSaidKeep) - 1, 0}};
  // old.said is now one day, one second and 123 ns older than kToldNow, just past the limit;
  // recent.said still has the kToldNow that Touch gave it, so its age is zero.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/old.said").c_str(), ts, 0), 0);
  EXPECT_EQ(SpeakToldNotes(s, kPostToolUse, Hook(), kToldNow), "");
  EXPECT_EQ(EntryNames(dir), std::vector<std::string>{"recent.said"});

  // An agent's end must leave the main session's folder in place.
  EXPECT_EQ(SpeakToldNotes(s, kSessionEnd, Hook("", "agent-a"), kToldNow), "");
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_EQ(SpeakToldNotes(s, kSessionEnd, Hook(), kToldNow), "");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(WriteToldNote, UnsafeIdsHaveNoPathAndFailedQueueRemoves) {
  TempDir t;
  // An id or thread with no safe form, or an empty state folder, gives no path; the write then
  // succeeds without creating anything.
  EXPECT_TRUE(WriteToldNote(t.path(), "thr-1", "é/.", "text"));
  EXPECT_TRUE(WriteToldNote(t.path(), "://", "id", "text"));
  EXPECT_TRUE(WriteToldNote("", "thr-1", "id", "text"));
  EXPECT_FALSE(std::filesystem::exists(t.Sub("told-notes")));

  ASSERT_TRUE(WriteToldNote(t.path(), "thr-1", "id-1", "text"));
  RemoveToldNote(t.path(), "thr-1", "id-1");
  EXPECT_EQ(EntryNames(ToldNoteDir(t.path(), "thr-1")), std::vector<std::string>{});

  // A state folder that cannot be made is reported.
  kesh::testing::WriteFile(t.Sub("file"), "x");
  // The state folder is a regular file here, so making the note folder under it fails.
  Status st = WriteToldNote(t.Sub("file"), "thr-1", "id-1", "text");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("hooks: writing a told note: mkdir"), std::string::npos)
      << st.error().text();
}

}  // namespace
}  // namespace kesh::hooks
