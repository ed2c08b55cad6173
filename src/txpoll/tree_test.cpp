#include "txpoll/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <tuple>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/hash.h"
#include "base/path.h"
#include "testing/recording_fs.h"
#include "testing/temp_dir.h"

namespace kesh::txpoll {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kNow = FromUnix(1700000000);
constexpr Duration kHot = 15 * kMinute;
constexpr Duration kCold = kMinute;

void SetMod(const std::string& p, Time t) {
  const int64_t ns = UnixNano(t);
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

void Put(const std::string& p, Time mod, const std::string& body = "{}\n") {
  WriteFile(p, body);
  SetMod(p, mod);
}

// Gives every folder under root (root included) an old modification time,
// so that a later change shows however coarse the file system's clock is.
void AgeFolders(const std::string& root) {
  SetMod(root, kNow - kHour);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_directory()) SetMod(e.path().string(), kNow - kHour);
  }
}

bool IsJsonl(std::string_view p) { return p.ends_with(".jsonl"); }

std::vector<std::string> Paths(const Poll& p) {
  std::vector<std::string> out;
  for (const Seen& s : p.Due) out.push_back(s.Path);
  return out;
}

using Step = testing::RecordingFileSystem::Step;

TEST(Tree, FirstPollListsEveryMatchingFileAndHotFilesStayDue) {
  TempDir dir;
  const std::string root = dir.Sub("projects");
  Put(root + "/p2/b.jsonl", kNow - kMinute);
  Put(root + "/p1/a.jsonl", kNow - kMinute);
  Put(root + "/p1/s/subagents/c.jsonl", kNow - kMinute);
  Put(root + "/p1/notes.txt", kNow - kMinute);
  Tree tree(root, IsJsonl, kHot, kCold);
  EXPECT_EQ(tree.Root(), root);

  Poll first = tree.Poll(kNow);
  EXPECT_FALSE(first.Err);
  EXPECT_EQ(Paths(first), (std::vector<std::string>{root + "/p1/a.jsonl",
                                                    root + "/p1/s/subagents/c.jsonl",
                                                    root + "/p2/b.jsonl"}));
  EXPECT_EQ(first.Files, 3u);
  EXPECT_EQ(first.Gen, 1u);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/p1/a.jsonl").c_str(), &st), 0);
  EXPECT_EQ(first.Due[0].Ino, st.st_ino);
  EXPECT_EQ(first.Due[0].Size, 3);
  EXPECT_EQ(first.Due[0].Mod, kNow - kMinute);
  // A file in folders new to the tree is stated as well.
  ASSERT_EQ(::stat((root + "/p1/s/subagents/c.jsonl").c_str(), &st), 0);
  EXPECT_EQ(first.Due[1].Ino, st.st_ino);
  EXPECT_EQ(first.Due[1].Size, 3);

  // The next poll looks again rather than keeping the first one's stat.
  Put(root + "/p1/a.jsonl", kNow - kMinute, "{}\n{}\n");
  Poll second = tree.Poll(kNow + kSecond);
  EXPECT_EQ(Paths(second), Paths(first));
  EXPECT_EQ(second.Gen, 1u);
  EXPECT_EQ(second.Due[0].Size, 6);

  std::unordered_set<std::string> alive;
  tree.Alive(&alive);
  EXPECT_EQ(alive.size(), 3u);
  EXPECT_TRUE(alive.contains(root + "/p2/b.jsonl"));
}

// A first poll of a large tree states its files on several threads: each
// file still gets its own status, and the cold ones leave the next poll.
TEST(Tree, ALargeFirstPollGivesEveryFileItsOwnStatus) {
  TempDir dir;
  const std::string root = dir.Sub("projects");
  constexpr int kFiles = 1100;
  std::map<std::string, std::pair<int64_t, Time>> want;
  std::vector<std::string> hot;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = root + "/p" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jsonl";
    const Time mod = i % 3 == 0 ? kNow - kMinute : kNow - kHour - i * kSecond;
    Put(p, mod, std::string(static_cast<size_t>(i % 50 + 1), 'x'));
    want[p] = {i % 50 + 1, mod};
    if (i % 3 == 0) hot.push_back(p);
  }
  Tree tree(root, IsJsonl, kHot, kCold);
  Poll first = tree.Poll(kNow);
  ASSERT_FALSE(first.Err);
  ASSERT_EQ(first.Due.size(), want.size());
  for (const Seen& s : first.Due) {
    SCOPED_TRACE(s.Path);
    ASSERT_TRUE(want.contains(s.Path));
    struct stat st {};
    ASSERT_EQ(::stat(s.Path.c_str(), &st), 0);
    EXPECT_EQ(s.Ino, st.st_ino);
    EXPECT_EQ(s.Size, want[s.Path].first);
    EXPECT_EQ(s.Mod, want[s.Path].second);
  }
  std::sort(hot.begin(), hot.end());
  EXPECT_EQ(Paths(tree.Poll(kNow)), hot);
}

TEST(Tree, ColdFilesAreLookedAtOncePerPeriodAtTheirPhase) {
  struct Case {
    const char* name;
    Duration cold;
    bool due_between;
  };
  for (const Case& c : {Case{"cold period", kCold, false}, Case{"no cold period", {}, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Sub("r/p/old.jsonl");
    Put(file, kNow - kHour);
    Tree tree(dir.Sub("r"), IsJsonl, kHot, c.cold);
    EXPECT_EQ(tree.Poll(kNow).Due.size(), 1u);
    const Time next = NextColdLook(file, kCold, kNow);
    EXPECT_EQ(tree.Poll(kNow + kNanosecond).Due.size(), c.due_between ? 1u : 0u);
    EXPECT_EQ(tree.Poll(next - kNanosecond).Due.size(), c.due_between ? 1u : 0u);
    EXPECT_EQ(tree.Poll(next).Due.size(), 1u);
    EXPECT_EQ(tree.Poll(next + kSecond).Due.size(), c.due_between ? 1u : 0u);
  }
}

TEST(Tree, ATouchedFileIsDueAndStaysHotForTheHotAge) {
  TempDir dir;
  const std::string file = dir.Sub("r/p/old.jsonl");
  Put(file, kNow - kHour);
  Tree tree(dir.Sub("r"), IsJsonl, kHot, kCold);
  ASSERT_EQ(tree.Poll(kNow).Due.size(), 1u);
  const Time cold_look = NextColdLook(file, kCold, kNow);
  ASSERT_EQ(tree.Poll(cold_look).Due.size(), 1u);
  ASSERT_EQ(tree.Poll(cold_look + kSecond).Due.size(), 0u);

  tree.Touch(file);
  const Time t = cold_look + 2 * kSecond;
  EXPECT_EQ(tree.Poll(t).Due.size(), 1u);
  EXPECT_EQ(tree.Poll(t + kMinute).Due.size(), 1u);
  EXPECT_EQ(tree.Poll(t + kHot - kSecond).Due.size(), 1u);
  // Past the hot age it goes cold after this look.
  EXPECT_EQ(tree.Poll(t + kHot).Due.size(), 1u);
  EXPECT_EQ(tree.Poll(t + kHot + kNanosecond).Due.size(), 0u);
}

TEST(Tree, TouchingANewFileListsItsUnchangedFolder) {
  TempDir dir;
  const std::string folder = dir.Sub("r/p");
  Put(folder + "/a.jsonl", kNow - kHour);
  SetMod(folder, kNow - kHour);
  testing::RecordingFileSystem fs;
  Tree tree(dir.Sub("r"), IsJsonl, kHot, kCold, &fs);
  Poll first = tree.Poll(kNow);
  ASSERT_EQ(first.Files, 1u);

  // A new file whose folder still shows its old time, as a coarse clock or a
  // quick rewrite can leave it: unseen until something names it.
  Put(folder + "/b.jsonl", kNow);
  SetMod(folder, kNow - kHour);
  fs.ClearCalls();
  Poll unseen = tree.Poll(kNow + kSecond);
  EXPECT_EQ(unseen.Files, 1u);
  EXPECT_EQ(fs.Count(Step::kList), 0);

  tree.Touch(folder + "/sub/../b.jsonl");
  tree.Touch("  ");
  Poll seen = tree.Poll(kNow + 2 * kSecond);
  EXPECT_EQ(fs.Count(Step::kList), 1);
  EXPECT_EQ(seen.Files, 2u);
  EXPECT_EQ(seen.Gen, first.Gen + 1);
  // Every file of the listed folder is due, the new one hot from its touch.
  EXPECT_EQ(Paths(seen), (std::vector<std::string>{folder + "/a.jsonl", folder + "/b.jsonl"}));
  const std::vector<std::string> next = Paths(tree.Poll(kNow + 3 * kSecond));
  EXPECT_NE(std::find(next.begin(), next.end(), folder + "/b.jsonl"), next.end());
}

TEST(Tree, TouchesBeforeTheFirstPollCountFromTheSecond) {
  TempDir dir;
  const std::string file = dir.Sub("r/p/old.jsonl");
  Put(file, kNow - kHour);
  Tree tree(dir.Sub("r"), IsJsonl, kHot, kCold);
  tree.Touch(file);
  ASSERT_EQ(tree.Poll(kNow).Due.size(), 1u);
  EXPECT_EQ(tree.Poll(kNow + kSecond).Due.size(), 1u);  // the touch, applied now
  EXPECT_EQ(tree.Poll(kNow + kMinute).Due.size(), 1u);  // and hot since
}

TEST(Tree, RemovedSubfolderDropsItsFilesInOneGeneration) {
  TempDir dir;
  const std::string root = dir.Sub("r");
  Put(root + "/p/a.jsonl", kNow - kHour);
  Put(root + "/p/s/subagents/x.jsonl", kNow - kHour);
  Put(root + "/p/s/subagents/y.jsonl", kNow - kHour);
  Put(root + "/p/s/z.jsonl", kNow - kHour);
  AgeFolders(root);
  Tree tree(root, IsJsonl, kHot, kCold);
  Poll first = tree.Poll(kNow);
  ASSERT_EQ(first.Files, 4u);

  std::filesystem::remove_all(root + "/p/s");
  Poll after = tree.Poll(kNow + kSecond);
  EXPECT_FALSE(after.Err);
  EXPECT_EQ(after.Files, 1u);
  EXPECT_EQ(after.Gen, first.Gen + 1);
  std::unordered_set<std::string> alive;
  tree.Alive(&alive);
  EXPECT_EQ(alive, std::unordered_set<std::string>{root + "/p/a.jsonl"});
  AgeFolders(root);
  EXPECT_EQ(tree.Poll(kNow + 2 * kSecond).Gen, after.Gen);  // listed again, nothing new

  // A file that goes away is dropped when its folder is listed again.
  ::unlink((root + "/p/a.jsonl").c_str());
  Poll empty = tree.Poll(kNow + 3 * kSecond);
  EXPECT_EQ(empty.Files, 0u);
  EXPECT_EQ(empty.Gen, after.Gen + 1);
}

TEST(Tree, ABadRootEmptiesTheTreeAndIsListedWholeOnceItIsAFolder) {
  TempDir dir;
  const std::string root = dir.Sub("r");
  Put(root + "/p/a.jsonl", kNow - kMinute);
  Tree tree(root, IsJsonl, kHot, kCold);
  ASSERT_EQ(tree.Poll(kNow).Files, 1u);

  std::filesystem::remove_all(root);
  WriteFile(root, "not a folder");
  Poll bad = tree.Poll(kNow + kSecond);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->text(), root + " is not a directory");
  EXPECT_TRUE(bad.Due.empty());
  EXPECT_EQ(bad.Files, 0u);
  EXPECT_EQ(bad.Gen, 2u);
  EXPECT_EQ(tree.Poll(kNow + 2 * kSecond).Gen, 2u);  // nothing more to forget

  ::unlink(root.c_str());
  Poll missing = tree.Poll(kNow + 3 * kSecond);
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->code(), Code::kNotFound);
  EXPECT_EQ(missing.Err->text(), "stat " + root + ": no such file or directory");

  Put(root + "/q/b.jsonl", kNow - kHour);
  Poll back = tree.Poll(kNow + 4 * kSecond);
  EXPECT_FALSE(back.Err);
  EXPECT_EQ(Paths(back), std::vector<std::string>{root + "/q/b.jsonl"});
  EXPECT_EQ(back.Gen, 3u);
}

TEST(Tree, UnreadableFoldersAreCountedAndTheRestIsStillDue) {
  TempDir dir;
  const std::string root = dir.Sub("r");
  Put(root + "/ok/a.jsonl", kNow - kMinute);
  Put(root + "/locked/b.jsonl", kNow - kMinute);
  Put(root + "/hidden/c.jsonl", kNow - kMinute);
  testing::RecordingFileSystem fs;
  fs.FailOn(Step::kList, root + "/locked", Error(Code::kPermissionDenied, "open locked: denied"));
  fs.FailOn(Step::kStat, root + "/hidden", Error(Code::kPermissionDenied, "stat hidden: denied"));
  Tree tree(root, IsJsonl, kHot, kCold, &fs);

  Poll first = tree.Poll(kNow);
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(first.Err->text(), "2 subtree(s) could not be read; the list is incomplete");
  EXPECT_EQ(Paths(first), std::vector<std::string>{root + "/ok/a.jsonl"});
  EXPECT_EQ(tree.Errors().size(), 2u);

  // Looked at again at every poll, and listed as soon as it can be.
  fs.ClearCalls();
  Poll still = tree.Poll(kNow + kSecond);
  EXPECT_EQ(fs.Count(Step::kList), 1);
  EXPECT_EQ(still.Err->text(), "2 subtree(s) could not be read; the list is incomplete");

  fs.ClearFailures();
  Poll healed = tree.Poll(kNow + 2 * kSecond);
  EXPECT_FALSE(healed.Err);
  EXPECT_EQ(Paths(healed), (std::vector<std::string>{root + "/hidden/c.jsonl",
                                                     root + "/locked/b.jsonl",
                                                     root + "/ok/a.jsonl"}));
  EXPECT_TRUE(tree.Errors().empty());
}

TEST(Tree, AnIdlePollListsNothingAndStatsOnlyFoldersAndDueFiles) {
  TempDir dir;
  const std::string root = dir.Sub("r");
  for (int p = 0; p < 3; ++p) {
    for (int f = 0; f < 4; ++f) {
      Put(root + "/p" + std::to_string(p) + "/f" + std::to_string(f) + ".jsonl", kNow - kHour);
    }
  }
  Put(root + "/p0/hot.jsonl", kNow - kMinute);
  AgeFolders(root);
  testing::RecordingFileSystem fs;
  Tree tree(root, IsJsonl, kHot, kCold, &fs);
  Poll first = tree.Poll(kNow);
  EXPECT_EQ(first.Files, 13u);
  EXPECT_EQ(fs.Count(Step::kList), 4);           // the root and its three folders
  EXPECT_EQ(fs.Count(Step::kStat), 1 + 3 + 13);  // root, new folders, every file

  // Cold files fall due at their own phase of the period.
  auto cold_due_by = [&](Time t) {
    int n = 0;
    for (int p = 0; p < 3; ++p) {
      for (int f = 0; f < 4; ++f) {
        const std::string path = root + "/p" + std::to_string(p) + "/f" + std::to_string(f) + ".jsonl";
        if (NextColdLook(path, kCold, kNow) <= t) ++n;
      }
    }
    return n;
  };
  fs.ClearCalls();
  Poll idle = tree.Poll(kNow + kSecond);
  EXPECT_EQ(fs.Count(Step::kList), 0);
  const int cold_now = cold_due_by(kNow + kSecond);
  EXPECT_EQ(fs.Count(Step::kStat), 1 + 3 + 1 + cold_now);  // root, folders, the hot file, cold looks
  EXPECT_EQ(idle.Due.size(), 1u + cold_now);

  // Over one cold period every cold file is looked at exactly once.
  std::map<std::string, int> looks;
  for (const Seen& seen : idle.Due) looks[seen.Path]++;
  for (int s = 2; s <= 60; ++s) {
    for (const Seen& seen : tree.Poll(kNow + s * kSecond).Due) looks[seen.Path]++;
  }
  EXPECT_EQ(fs.Count(Step::kList), 0);
  EXPECT_EQ(looks.size(), 13u);
  for (const auto& [p, n] : looks) EXPECT_EQ(n, p.ends_with("hot.jsonl") ? 60 : 1) << p;
}

TEST(Tree, SetFSReplacesTheFileSystem) {
  TempDir dir;
  Put(dir.Sub("r/a.jsonl"), kNow);
  Tree tree(dir.Sub("r"), IsJsonl, kHot, kCold);
  ASSERT_EQ(tree.Poll(kNow).Files, 1u);
  testing::RecordingFileSystem fs;
  tree.SetFS(&fs);
  ASSERT_EQ(tree.Poll(kNow).Files, 1u);
  EXPECT_EQ(fs.Count(Step::kList), 0);
  EXPECT_EQ(fs.Count(Step::kStat), 2);  // root and the hot file
  tree.SetFS(nullptr);
  ASSERT_EQ(tree.Poll(kNow).Files, 1u);
  EXPECT_EQ(fs.Count(Step::kStat), 2) << "back on the real file system";
}

// What a poll answered, for comparing a tree seeded with kept listings with
// one that read every folder.
struct Answer {
  std::vector<std::tuple<std::string, uint64_t, int64_t, Time>> due;
  size_t files = 0;
  bool err = false;
  std::vector<std::string> alive;
  bool operator==(const Answer&) const = default;
  friend void PrintTo(const Answer& a, std::ostream* os) {
    for (const auto& [p, ino, size, mod] : a.due) *os << "\n  due " << p << " size " << size;
    *os << "\n  files " << a.files << (a.err ? " with an error" : "");
  }
};

Answer AnswerOf(const Tree& tree, const Poll& p) {
  Answer a;
  for (const Seen& s : p.Due) a.due.emplace_back(s.Path, s.Ino, s.Size, s.Mod);
  a.files = p.Files;
  a.err = p.Err.has_value();
  std::unordered_set<std::string> alive;
  tree.Alive(&alive);
  a.alive.assign(alive.begin(), alive.end());
  std::sort(a.alive.begin(), a.alive.end());
  return a;
}

// Longer than any coarse file system clock's tick.
constexpr Duration kTick = 50 * kMillisecond;

// A fixture settled past the racy margin, read whole once, its listings kept.
std::string KeptAfterSettling(const std::string& root) {
  Put(root + "/p1/a.jsonl", kNow - kMinute);
  Put(root + "/p1/notes.txt", kNow - kMinute);
  Put(root + "/p1/s/subagents/c.jsonl", kNow - kMinute);
  Put(root + "/p2/b.jsonl", kNow - kHour);
  ::usleep(static_cast<useconds_t>(2 * kTick.count() / 1000));
  Tree writer(root, IsJsonl, kHot, kCold);
  writer.SetRacyMargin(kTick);
  EXPECT_FALSE(writer.Poll(kNow).Err);
  EXPECT_EQ(writer.FoldersRead(), 5u);
  return writer.SaveListings();
}

// A runtime that is not installed has no root: its empty listings are kept
// once, not written again by every process.
TEST(Tree, TheKeptListingsOfAMissingRootHaveNotMovedUntilItAppears) {
  TempDir dir;
  const std::string root = dir.Sub("sessions");
  Tree first(root, IsJsonl, kHot, kCold);
  (void)first.Poll(kNow);
  const std::string kept = first.SaveListings();
  ASSERT_FALSE(kept.empty());

  Tree again(root, IsJsonl, kHot, kCold);
  again.SeedListings(kept);
  (void)again.Poll(kNow);
  EXPECT_FALSE(again.ListingsMoved());
  EXPECT_EQ(again.SaveListings(), kept);

  Put(root + "/2026/a.jsonl", kNow);
  Tree appeared(root, IsJsonl, kHot, kCold);
  appeared.SeedListings(kept);
  const Poll got = appeared.Poll(kNow);
  EXPECT_TRUE(appeared.ListingsMoved());
  EXPECT_EQ(got.Files, 1u);
}

TEST(Tree, KeptListingsGiveTheAnswerOfReadingEveryFolder) {
  namespace sfs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    size_t folders_read;  // by the seeded tree's first poll
  };
  const std::vector<Case> cases = {
      {"nothing moved", [](const std::string&) {}, 0},
      {"a line appended", [](const std::string& r) { Put(r + "/p1/a.jsonl", kNow, "{}\n{}\n"); }, 0},
      {"a new session file", [](const std::string& r) { Put(r + "/p1/d.jsonl", kNow); }, 1},
      {"a file removed", [](const std::string& r) { sfs::remove(r + "/p2/b.jsonl"); }, 1},
      {"a file replaced by a rename",
       [](const std::string& r) {
         Put(r + "/p1/a.jsonl.new", kNow, "{}\n{}\n{}\n");
         sfs::rename(r + "/p1/a.jsonl.new", r + "/p1/a.jsonl");
       },
       1},
      {"a new project folder", [](const std::string& r) { Put(r + "/p3/e.jsonl", kNow); }, 2},
      {"a sub-agent folder removed", [](const std::string& r) { sfs::remove_all(r + "/p1/s"); }, 1},
      {"a new sub-agent file",
       [](const std::string& r) { Put(r + "/p1/s/subagents/f.jsonl", kNow); }, 1},
      {"a folder replaced by another",
       [](const std::string& r) {
         sfs::rename(r + "/p2", r + "/old");
         Put(r + "/p2/g.jsonl", kNow);
         sfs::remove_all(r + "/old");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Sub("projects");
    const std::string kept = KeptAfterSettling(root);
    c.change(root);

    Tree full(root, IsJsonl, kHot, kCold);
    const Poll want = full.Poll(kNow);
    Tree seeded(root, IsJsonl, kHot, kCold);
    seeded.SetRacyMargin(kTick);
    seeded.SeedListings(kept);
    const Poll got = seeded.Poll(kNow);
    EXPECT_EQ(AnswerOf(seeded, got), AnswerOf(full, want));
    EXPECT_EQ(seeded.FoldersRead(), c.folders_read);
    EXPECT_EQ(seeded.ListingsMoved(), seeded.SaveListings() != kept);
    // Later polls go on as the full tree's do.
    Put(root + "/p9/h.jsonl", kNow);
    EXPECT_EQ(AnswerOf(seeded, seeded.Poll(kNow + kSecond)),
              AnswerOf(full, full.Poll(kNow + kSecond)));
  }
}

// A kept tree large enough to be stated on several threads: every file gets
// its own status, whichever folder it sits in and whatever moved since.
TEST(Tree, KeptListingsOfALargeTreeGiveEachFileItsOwnStatus) {
  namespace sfs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    size_t folders_read;
  };
  const std::vector<Case> cases = {
      {"lines appended in many folders",
       [](const std::string& r) {
         for (const char* f : {"/p1/f1", "/p2/f14", "/p3/f27", "/p10/f46", "/p5/s/subagents/f5"})
           Put(r + f + ".jsonl", kNow, std::string(300, 'y'));
       },
       0},
      {"a file gone and one new, in two folders",
       [](const std::string& r) {
         sfs::remove(r + "/p4/f4.jsonl");
         Put(r + "/p5/new.jsonl", kNow);
       },
       2},
      {"a sub-agent folder made a file",
       [](const std::string& r) {
         sfs::remove_all(r + "/p7/s");
         Put(r + "/p7/s", kNow);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Sub("projects");
    for (int i = 0; i < 720; ++i) {
      const std::string p = "/p" + std::to_string(i % 12);
      Put(root + p + (i % 5 == 0 ? "/s/subagents" : "") + "/f" + std::to_string(i) + ".jsonl",
          kNow - kHour + i * kSecond, std::string(static_cast<size_t>(i % 40 + 1), 'x'));
      if (i % 9 == 0) Put(root + p + "/f" + std::to_string(i) + ".meta.json", kNow - kHour);
    }
    ::usleep(static_cast<useconds_t>(2 * kTick.count() / 1000));
    Tree writer(root, IsJsonl, kHot, kCold);
    ASSERT_FALSE(writer.Poll(kNow).Err);
    const std::string kept = writer.SaveListings();
    c.change(root);

    Tree full(root, IsJsonl, kHot, kCold);
    const Answer want = AnswerOf(full, full.Poll(kNow));
    Tree seeded(root, IsJsonl, kHot, kCold);
    seeded.SetRacyMargin(kTick);
    seeded.SeedListings(kept);
    EXPECT_EQ(AnswerOf(seeded, seeded.Poll(kNow)), want);
    EXPECT_EQ(seeded.FoldersRead(), c.folders_read);
  }
}

// A first poll with nothing kept reads the folders ahead on a few threads;
// its answer, later polls included, is the one of reading one folder at a
// time (the seam's path), whatever odd names the tree holds.
TEST(Tree, AFirstPollReadAheadGivesTheAnswerOfOneFolderAtATime) {
  namespace sfs = std::filesystem;
  TempDir dir;
  const std::string root = dir.Sub("projects");
  for (int i = 0; i < 900; ++i) {
    const std::string p = "/p" + std::to_string(i % 15);
    Put(root + p + (i % 4 == 0 ? "/s" + std::to_string(i % 3) + "/subagents" : "") + "/f" +
            std::to_string(i) + ".jsonl",
        kNow - kHour + i * kSecond, std::string(static_cast<size_t>(i % 30 + 1), 'x'));
  }
  Put(root + "/p1/notes.txt", kNow);
  Put(root + "/p2/dir.jsonl/inner.jsonl", kNow);  // a folder named like a transcript
  sfs::create_directories(root + "/p3/empty");
  sfs::create_symlink(root + "/p4", root + "/p5/linked");  // a link to a folder is not entered
  sfs::create_symlink(root + "/p4/f4.jsonl", root + "/p6/link.jsonl");
  sfs::create_symlink(root + "/nowhere", root + "/p7/dangling.jsonl");

  testing::RecordingFileSystem seam;
  Tree one(root, IsJsonl, kHot, kCold, &seam);
  Tree ahead(root, IsJsonl, kHot, kCold);
  EXPECT_EQ(AnswerOf(ahead, ahead.Poll(kNow)), AnswerOf(one, one.Poll(kNow)));
  EXPECT_EQ(ahead.FoldersRead(), one.FoldersRead());
  EXPECT_EQ(ahead.Errors().size(), one.Errors().size());

  Put(root + "/p8/new.jsonl", kNow);
  sfs::remove_all(root + "/p9");
  EXPECT_EQ(AnswerOf(ahead, ahead.Poll(kNow + kSecond)), AnswerOf(one, one.Poll(kNow + kSecond)));
}

// A first poll that feeds hands on, as it reads each folder, exactly the
// due files its listing stated, each once and with the values it then gives
// them as due, however the root is spelled; a batch whose feed threw is due
// unmarked. Its answer is a poll's without a feed, and the next poll feeds
// nothing, nor does a first poll on kept listings or on a test's file system.
TEST(Tree, AFirstPollFeedsTheDueFilesItsListingStatedOnce) {
  namespace sfs = std::filesystem;
  TempDir dir;
  const std::string root = dir.Sub("projects");
  for (int i = 0; i < 600; ++i) {
    const std::string p = "/p" + std::to_string(i % 12);
    Put(root + p + (i % 4 == 0 ? "/s" + std::to_string(i % 3) + "/subagents" : "") + "/f" +
            std::to_string(i) + ".jsonl",
        kNow - kHour + i * kSecond, std::string(static_cast<size_t>(i % 30 + 1), 'x'));
  }
  Put(root + "/p1/notes.txt", kNow);
  Put(root + "/p2/dir.jsonl/inner.jsonl", kNow);
  sfs::create_symlink(root + "/p4", root + "/p5/linked");
  sfs::create_symlink(root + "/p4/f4.jsonl", root + "/p6/link.jsonl");
  sfs::create_symlink(root + "/nowhere", root + "/p7/dangling.jsonl");
  using Row = std::tuple<std::string, uint64_t, int64_t, Time>;
  struct Fed {
    std::mutex mu;
    std::vector<Row> rows;
    int batches = 0;
  };
  auto feeding = [](Fed& fed, std::string_view refuse) {
    return [&fed, refuse](std::vector<Seen>&& batch) {
      std::lock_guard lock(fed.mu);
      ++fed.batches;
      for (const Seen& s : batch) {
        if (!refuse.empty() && s.Path.find(refuse) != std::string::npos)
          throw std::runtime_error("refused");
      }
      for (const Seen& s : batch) fed.rows.emplace_back(s.Path, s.Ino, s.Size, s.Mod);
    };
  };
  auto marked = [](const Poll& p, bool fed) {
    std::vector<Row> out;
    for (const Seen& s : p.Due)
      if (s.Fed == fed) out.emplace_back(s.Path, s.Ino, s.Size, s.Mod);
    return out;
  };
  Tree plain(root, IsJsonl, kHot, kCold);
  const Answer want = AnswerOf(plain, plain.Poll(kNow));
  ASSERT_GT(want.due.size(), 600u);

  for (const std::string& spelled : {root, root + "/", dir.path() + "//projects"}) {
    for (const std::string_view refuse : {std::string_view(), std::string_view("/p3/")}) {
      SCOPED_TRACE(spelled + " refusing " + std::string(refuse));
      Tree tree(spelled, IsJsonl, kHot, kCold);
      Fed fed;
      tree.FeedFirstPoll(feeding(fed, refuse));
      const Poll first = tree.Poll(kNow);
      EXPECT_EQ(AnswerOf(tree, first), want);
      std::sort(fed.rows.begin(), fed.rows.end());
      EXPECT_EQ(fed.rows, marked(first, true));
      EXPECT_GT(fed.batches, 12);
      // Every due file here was stated by the listing: only the refused
      // batch's are left unmarked.
      for (const Row& r : marked(first, false))
        EXPECT_NE(std::get<0>(r).find("/p3/"), std::string::npos) << std::get<0>(r);
      EXPECT_EQ(marked(first, false).empty(), refuse.empty());

      tree.Touch(root + "/p1/f1.jsonl");
      const int batches = fed.batches;
      const Poll next = tree.Poll(kNow + kSecond);
      EXPECT_FALSE(next.Due.empty());
      EXPECT_TRUE(marked(next, true).empty());
      EXPECT_EQ(fed.batches, batches);
    }
  }

  const std::string kept_root = dir.Sub("kept");
  const std::string kept = KeptAfterSettling(kept_root);
  Tree seeded(kept_root, IsJsonl, kHot, kCold);
  seeded.SetRacyMargin(kTick);
  seeded.SeedListings(kept);
  testing::RecordingFileSystem seam;
  Tree faked(root, IsJsonl, kHot, kCold, &seam);
  for (Tree* t : {&seeded, &faked}) {
    Fed fed;
    t->FeedFirstPoll(feeding(fed, ""));
    const Poll first = t->Poll(kNow);
    EXPECT_FALSE(first.Due.empty());
    EXPECT_TRUE(marked(first, true).empty());
    EXPECT_EQ(fed.batches, 0);
  }
  EXPECT_EQ(seeded.FoldersRead(), 0u);
}

// Listings read within the racy margin of their folder's last change, and
// bytes that are damaged, cut short, of another format or of another root,
// are read past: every folder is read as if nothing had been kept.
TEST(Tree, UntrustedKeptListingsAreReadPast) {
  TempDir dir;
  const std::string root = dir.Sub("projects");
  const std::string kept = KeptAfterSettling(root);
  Tree full(root, IsJsonl, kHot, kCold);
  const Answer want = AnswerOf(full, full.Poll(kNow));

  auto seeded_reads = [&](std::string_view bytes, Duration margin) {
    Tree seeded(root, IsJsonl, kHot, kCold);
    seeded.SetRacyMargin(margin);
    seeded.SeedListings(bytes);
    const Poll got = seeded.Poll(kNow);
    EXPECT_EQ(AnswerOf(seeded, got), want);
    EXPECT_TRUE(seeded.ListingsMoved() || seeded.FoldersRead() == 0);
    EXPECT_EQ(seeded.ListingsMoved(), seeded.SaveListings() != bytes);
    return seeded.FoldersRead();
  };
  ASSERT_EQ(seeded_reads(kept, kTick), 0u);
  EXPECT_EQ(seeded_reads(kept, kHour), 5u) << "read in the same tick as the last change";

  Tree other(dir.Sub("elsewhere"), IsJsonl, kHot, kCold);
  Put(dir.Sub("elsewhere/p1/a.jsonl"), kNow);
  (void)other.Poll(kNow);
  EXPECT_EQ(seeded_reads(other.SaveListings(), kTick), 5u) << "another root";
  Tree released(root, IsJsonl, kHot, kCold);
  (void)released.Poll(kNow);
  released.ReleaseListings();
  EXPECT_EQ(seeded_reads(released.SaveListings(), kTick), 5u) << "let go of";

  for (size_t n = 0; n < kept.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(seeded_reads(kept.substr(0, n), kTick), 5u) << "cut short";
    std::string flipped = kept;
    flipped[n] = static_cast<char>(flipped[n] ^ 0x20);
    EXPECT_EQ(seeded_reads(flipped, kTick), 5u) << "damaged";
  }
}

// Paths are the cleaned joins of the root and the names below it, however
// the root was spelled.
TEST(Tree, PathsAreCleanWhateverTheRootsSpelling) {
  TempDir dir;
  const std::string root = dir.Sub("projects");
  Put(root + "/p1/a.jsonl", kNow - kMinute);
  Put(root + "/p1/s/subagents/c.jsonl", kNow - kMinute);
  const std::vector<std::string> want = {root + "/p1/a.jsonl", root + "/p1/s/subagents/c.jsonl"};
  for (const std::string& spelled :
       {root, root + "/", root + "/./", dir.Sub("other/../projects"), dir.path() + "//projects"}) {
    SCOPED_TRACE(spelled);
    std::filesystem::create_directories(dir.Sub("other"));
    Tree tree(spelled, IsJsonl, kHot, kCold);
    EXPECT_EQ(Paths(tree.Poll(kNow)), want);
  }
}

// A folder listed again forgets exactly the files gone from it, whichever
// of its sorted names they were, and keeps the rest.
TEST(Tree, AFolderListedAgainForgetsOnlyItsFilesGone) {
  TempDir dir;
  const std::string root = dir.Sub("r");
  for (const char* n : {"a", "b", "c", "d", "e"}) Put(root + "/p/" + n + ".jsonl", kNow - kHour);
  AgeFolders(root);
  Tree tree(root, IsJsonl, kHot, kCold);
  ASSERT_EQ(tree.Poll(kNow).Files, 5u);
  for (const char* n : {"a", "c", "e"}) std::filesystem::remove(root + "/p/" + n + ".jsonl");
  Put(root + "/p/f.jsonl", kNow - kMinute);
  SetMod(root + "/p", kNow - kMinute);
  const uint64_t gen = tree.Generation();
  Poll again = tree.Poll(kNow + kSecond);
  EXPECT_EQ(again.Files, 3u);
  EXPECT_GT(tree.Generation(), gen);
  for (const char* n : {"a", "c", "e"}) EXPECT_FALSE(tree.Knows(root + "/p/" + n + ".jsonl")) << n;
  for (const char* n : {"b", "d", "f"}) EXPECT_TRUE(tree.Knows(root + "/p/" + n + ".jsonl")) << n;
}

TEST(NextColdLook, FallsWithinOnePeriodAndIsStableUntilItComes) {
  const std::vector<std::string> paths = {"", "/a.jsonl",
                                          "/home/x/.claude/projects/p/1234.jsonl"};
  const std::vector<Time> nows = {kNow, kNow + 123456789 * kNanosecond, FromUnix(0),
                                  FromUnix(-100, 5)};
  for (const std::string& p : paths) {
    for (Time now : nows) {
      SCOPED_TRACE(p + " @ " + std::to_string(UnixNano(now)));
      const Time next = NextColdLook(p, kCold, now);
      EXPECT_GT(next, now);
      EXPECT_LE(next, now + kCold);
      const int64_t phase = static_cast<int64_t>(Fnv1a64(p) % kCold.count());
      EXPECT_EQ(((UnixNano(next) % kCold.count()) + kCold.count()) % kCold.count(), phase);
      for (Time between : {now + kNanosecond, now + (next - now) / 2, next - kNanosecond}) {
        if (between >= next) continue;
        EXPECT_EQ(NextColdLook(p, kCold, between), next);
      }
      EXPECT_EQ(NextColdLook(p, kCold, next), next + kCold);
    }
  }
  EXPECT_EQ(NextColdLook("/a", Duration::zero(), kNow), kNow);
}

}  // namespace
}  // namespace kesh::txpoll
