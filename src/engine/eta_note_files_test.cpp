// The ETA note writer against the hook process, which speaks the unspoken
// notes of <stem>.due and renames it to <stem>.said on its own: in every
// interleaving a note is spoken at most once and no .aside or .tmp stays.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "engine/reminder_notes.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

namespace efs = std::filesystem;

// Said is left at its default, and Kind and Step are the same for each note, so the tests tell
// notes apart by Run and Sig alone.
hooks::ETANote Note(const std::string& run, const std::string& sig) {
  hooks::ETANote n;
  n.Run = run;
  n.Kind = "missing";
  n.Step = "build";
  n.Sig = sig;
  return n;
}

// Plays the hook process inside the test's own thread. The counts in spoken outlive the files, so
// a note spoken from two different .due files shows up as 2.
struct Hook {
  std::string dir, stem;
  std::map<std::string, int> spoken;  // run|sig → times spoken
  std::string path(std::string_view state) const { return dir + "/" + stem + "." + std::string(state); }
  // One tool call: speaks what .due holds unspoken and marks it said.
  void Call() {
    const std::string due = path("due");
    // Reads through the real operations, not the wrapped ones of the test, so a hook call does not
    // count as a step of the writer or set off another hook call.
    std::optional<std::string> bytes = realETANoteFiles().read(due);
    if (!bytes) return;
    Result<std::vector<hooks::ETANote>> notes = json::Decode<std::vector<hooks::ETANote>>(*bytes);
    if (notes) {
      for (const hooks::ETANote& n : *notes)
        if (!n.Said) spoken[n.Run + "|" + n.Sig]++;
    }
    // The rename comes even when the bytes did not decode, and it replaces a .said left from
    // before, so that older file's content is gone unless the writer carried it over.
    efs::rename(due, path("said"));
  }
};

TEST(ETANoteFiles, TheHooksRenameBetweenAnyTwoStepsSpeaksEachNoteOnce) {
  struct Case {
    const char* name;
    const char* before;  // the file on disk before the write: "", "due" or "said"
  };
  const std::vector<Case> cases = {{"nothing on disk", ""}, {"an unspoken due file", "due"},
                                   {"a spoken file", "said"}};
  for (const Case& c : cases) {
    // A position past the writer's last operation never fires; that round covers a hook which
    // comes only after the whole write.
    for (int at = 0; at < 16; at++) {
      SCOPED_TRACE(std::string(c.name) + ", the hook before step " + std::to_string(at));
      kesh::testing::TempDir tmp;
      Hook hook{tmp.path() + "/eta-reminders", "sess"};
      efs::create_directories(hook.dir);
      const hooks::ETANote old = Note("run-a", "missing|build|");
      if (*c.before) {
        Result<std::string> bytes = json::Encode(std::vector<hooks::ETANote>{old});
        ASSERT_TRUE(bytes);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the writer or the hook reads them.
        std::ofstream(hook.path(c.before)) << *bytes;
        // A .said file means the old note was already spoken once. Starting its count at 1 makes
        // one more speaking end at 2 and fail the check below.
        if (std::string_view(c.before) == "said") hook.spoken[old.Run + "|" + old.Sig] = 1;
      }
      int step = 0;
      const auto before = [&] {
        // Compares first, then counts: with at = 2 the operations numbered 0 and 1 pass, and the
        // hook runs just before the third. As step only grows, it runs at most once in a write.
        if (step++ == at) hook.Call();
      };
      const etaNoteFiles& real = realETANoteFiles();
      etaNoteFiles files{
          .mkdir = [&](const std::string& d) { before(); return real.mkdir(d); },
          .rename = [&](const std::string& a, const std::string& b) { before(); return real.rename(a, b); },
          .read = [&](const std::string& p) { before(); return real.read(p); },
          .write = [&](const std::string& p, std::string_view b) { before(); return real.write(p, b); },
          .remove = [&](const std::string& p) { before(); return real.remove(p); },
          .place = [&](const std::string& a, const std::string& b) { before(); return real.place(a, b); },
      };
      note n;
      n.etas = {Note("run-b", "missing|test|"), old};
      n.sig = etaNoteSig(n.etas);
      ASSERT_TRUE(putETANoteWith(files, hook.dir, hook.stem, n));
      // The first call speaks whatever the write left due. The second must add nothing, which
      // shows that the spoken state lasts.
      hook.Call();
      hook.Call();
      EXPECT_EQ(hook.spoken[old.Run + "|" + old.Sig], 1);
      EXPECT_EQ(hook.spoken["run-b|missing|test|"], 1);
      EXPECT_FALSE(efs::exists(hook.path("aside")));
      EXPECT_FALSE(efs::exists(hook.path("tmp")));
      EXPECT_TRUE(efs::exists(hook.path("said")));
    }
  }
}

TEST(ETANoteFiles, NotesAreSortedByRunAndTheSignatureNamesEachRunAndSig) {
  kesh::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/eta-reminders";
  note n;
  n.etas = {Note("run-z", "past|1"), Note("run-a", "missing|x|")};
  ASSERT_TRUE(putETANote(dir, "s", n, Time{}));
  std::optional<std::string> bytes = realETANoteFiles().read(dir + "/s.due");
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->find("run-a"), bytes->find("run-z"));
  // The notes went in as run-z, run-a; the signature lists run-a first, so the order in which
  // notes are gathered does not change it.
  EXPECT_EQ(etaNoteSig(n.etas), "run-a|missing|x|\nrun-z|past|1");
  // The signature can be had from the file's bytes alone, which is what lets a new writer compare
  // a file it did not write. Bytes that do not decode give an empty one.
  EXPECT_EQ(etaNotes().sigOf(*bytes), etaNoteSig(n.etas));
  EXPECT_EQ(etaNotes().sigOf("not json"), "");
}

TEST(ETANoteFiles, AFailedWriteRemovesTheTemporaryFileAndIsReturned) {
  kesh::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/eta-reminders";
  const etaNoteFiles& real = realETANoteFiles();
  etaNoteFiles files = real;
  // Only place fails; the other operations are the real ones, so the failure meets a real
  // directory and real files.
  files.place = [](const std::string&, const std::string&) -> Status {
    return Fail(Error(Code::kIoError, "rename refused"));
  };
  note n;
  n.etas = {Note("run-a", "past|1")};
  Status st = putETANoteWith(files, dir, "s", n);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rename refused"), std::string::npos);
  EXPECT_FALSE(efs::exists(dir + "/s.tmp"));
}

TEST(ETANoteFiles, ARestartAdoptsTheWrittenFileAndWritesItAgainOnlyWhenTheNoteChanges) {
  kesh::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/eta-reminders";
  note n;
  n.etas = {Note("run-a", "missing|build|")};
  n.sig = etaNoteSig(n.etas);
  const noteKey key{&etaNotes(), "sess"};
  {
    // This writer is gone before the next one is made, so the second can learn of the note only
    // from the folder.
    reminderNotes w(tmp.path(), [] { return Time{}; }, nullptr);
    w.writeNotes({{key, n}});
  }
  ASSERT_TRUE(efs::exists(dir + "/sess.due"));
  // The hook speaks it; after a restart the same note leaves it said.
  efs::rename(dir + "/sess.due", dir + "/sess.said");
  reminderNotes again(tmp.path(), [] { return Time{}; }, nullptr);
  // One file stands in the folder, under its .said name, and the sweep counts it; the key is then
  // known as sent without a write.
  EXPECT_EQ(again.SweepReminders(), 1);
  EXPECT_TRUE(again.sent(key));
  again.writeNotes({{key, n}});
  EXPECT_TRUE(efs::exists(dir + "/sess.said"));
  EXPECT_FALSE(efs::exists(dir + "/sess.due"));
  // A changed note is written again, due.
  n.etas[0].Sig = "missing|test|";
  // The signature is a stored field that does not follow the notes by itself, so it is computed
  // again after Sig changes.
  n.sig = etaNoteSig(n.etas);
  again.writeNotes({{key, n}});
  EXPECT_TRUE(efs::exists(dir + "/sess.due"));
  EXPECT_FALSE(efs::exists(dir + "/sess.said"));
}

}  // namespace
}  // namespace kesh::engine
