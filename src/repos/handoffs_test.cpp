#include "repos/handoffs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "gitenv/gitenv.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::Git;
using kesh::testing::WriteFile;

// Counts the log commands while still running them.
class CountingHandoffGit {
 public:
  CountingHandoffGit() : old_(HandoffGit()) {
    HandoffGit() = [this](const gitenv::Command& c) {
      ++runs;
      return old_(c);
    };
  }
  ~CountingHandoffGit() { HandoffGit() = old_; }
  std::atomic<int> runs{0};

 private:
  gitenv::Runner old_;
};

void CommitAll(const std::string& repo, const std::string& msg) {
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", msg});
}

TEST(Handoffs, NamesOfDocuments) {
  for (auto yes : {"HANDOFF.md", "docs/handoff-notes.html", "Handoff_2.MD"}) {
    EXPECT_TRUE(HandoffName(yes)) << yes;
  }
  for (auto no : {"handoff.txt", "my-handoff.md", "handoff/notes.md"}) {
    EXPECT_FALSE(HandoffName(no)) << no;
  }
}

TEST(Handoffs, DocumentsOfARealHistoryAndTheMemo) {
  kesh::testing::TempDir tmp;
  std::string repo = tmp.Sub("repo");
  kesh::testing::InitRepo(repo);
  EXPECT_TRUE(ScanHandoffs(tmp.path(), Now() - kHour).empty());  // no .git: nothing runs

  WriteFile(repo + "/gone/handoff-old.md", "old");
  CommitAll(repo, "before");
  // Commit times are whole seconds: the window starts a second after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Time since = Now();
  WriteFile(repo + "/HANDOFF.md", "a");
  WriteFile(repo + "/docs/handoff-notes.html", "b");
  CommitAll(repo, "first");
  WriteFile(repo + "/Handoff_2.MD", "c");
  WriteFile(repo + "/handoff.txt", "x");
  WriteFile(repo + "/my-handoff.md", "x");
  WriteFile(repo + "/handoff/notes.md", "x");
  CommitAll(repo, "second");
  WriteFile(repo + "/HANDOFF.md", "a, later");
  Git(repo, {"rm", "-q", "gone/handoff-old.md"});
  CommitAll(repo, "third");
  std::string third = Git(repo, {"rev-parse", "HEAD"});
  third.pop_back();

  CountingHandoffGit count;
  auto got = ScanHandoffs(repo, since);
  ASSERT_EQ(got.size(), 3u);  // the only-deleted one and the non-documents left out
  std::map<std::string, Handoff> by_ref;
  for (const auto& h : got) by_ref[h.Ref] = h;
  EXPECT_EQ(by_ref.count("HANDOFF.md"), 1u);
  EXPECT_EQ(by_ref["HANDOFF.md"].Commit, third);
  EXPECT_EQ(by_ref["HANDOFF.md"].Subject, "third");
  EXPECT_EQ(by_ref["HANDOFF.md"].Repo, repo);
  EXPECT_FALSE(IsZero(by_ref["HANDOFF.md"].At));
  EXPECT_EQ(by_ref.count("Handoff_2.MD"), 1u);
  EXPECT_EQ(by_ref.count("docs/handoff-notes.html"), 1u);
  EXPECT_EQ(got.front().Ref, "HANDOFF.md");  // newest commit first
  int runs = count.runs;
  EXPECT_EQ(runs, 1);

  // Later since within the memo's life: no git; earlier: git again.
  ScanHandoffs(repo, since + kMinute);
  EXPECT_EQ(count.runs, runs);
  ScanHandoffs(repo, since - kMinute);
  EXPECT_EQ(count.runs, runs + 1);

  // A commit on another branch changes the key.
  Git(repo, {"checkout", "-q", "-b", "side"});
  WriteFile(repo + "/handoff-side.md", "s");
  CommitAll(repo, "side");
  Git(repo, {"checkout", "-q", "main"});
  auto after = ScanHandoffs(repo, since - kMinute);
  EXPECT_EQ(count.runs, runs + 2);
  bool side = false;
  for (const auto& h : after) side = side || h.Ref == "handoff-side.md";
  EXPECT_TRUE(side);
}

// The history scan over a partial clone missing a tree whose promisor
// remotes are programs: no document, and none of them started; plain git's
// same log starts one (so the plant is live).
TEST(Handoffs, AMissingObjectIsNeverFetched) {
  kesh::testing::TempDir tmp;
  const std::string repo = tmp.Sub("repo");
  const std::string marks = tmp.Sub("marks");
  kesh::testing::InitRepo(repo);
  kesh::testing::PlantLazyFetch(repo, tmp.Sub("planted"), marks);
  EXPECT_TRUE(ScanHandoffs(repo, Now() - kHour).empty());
  EXPECT_FALSE(std::filesystem::exists(marks)) << kesh::testing::ReadFile(marks);
  const char* path = std::getenv("PATH");
  (void)gitenv::RunLocal({{"git", "-C", repo, "log", "--all", "--name-status"},
                          {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + tmp.path(),
                           "GIT_CONFIG_NOSYSTEM=1"},
                          std::chrono::seconds(20)});
  EXPECT_TRUE(std::filesystem::exists(marks));
}

std::string LogText(int commits, bool adding, int64_t ct0) {
  std::string out;
  for (int i = 0; i < commits; ++i) {
    out += "\x1e" "h" + std::to_string(i) + "\x1f" + std::to_string(ct0 - i) +
           "\x1f" "ann\x1f" "2026-03-02T10:00:00+01:00\x1f" "s" + std::to_string(i) + "\n\n";
    if (adding) out += "A\thandoff-" + std::to_string(i) + ".md\n";
  }
  return out;
}

TEST(Handoffs, WindowsOfARememberedLog) {
  const int64_t ct0 = 1'800'000'000;
  HandoffLog log = ReadHandoffLog(LogText(501, true, ct0), ct0 - 10'000);
  EXPECT_TRUE(log.mono);
  EXPECT_FALSE(log.cut);
  HandoffWindow w = Window(log, FromUnix(ct0 - 10'000));
  ASSERT_TRUE(w.ok);
  auto docs = HandoffsIn(w.recs, "/r");
  EXPECT_EQ(docs.size(), 500u);  // the 500th adding commit ends the window
  EXPECT_EQ(docs.front().At, FromCivil(2026, 3, 2, 9, 0));
  // Earlier than the log was asked: it cannot answer.
  EXPECT_FALSE(Window(log, FromUnix(ct0 - 20'000)).ok);

  // 2000 commits with nothing added: cut, and the window reaching its end
  // cannot answer (the direct query would).
  HandoffLog full = ReadHandoffLog(LogText(2000, false, ct0), ct0 - 10'000);
  EXPECT_TRUE(full.cut);
  EXPECT_FALSE(Window(full, FromUnix(ct0 - 10'000)).ok);
  // A later since that ends inside the log still answers.
  EXPECT_TRUE(Window(full, FromUnix(ct0 - 5)).ok);

  // A commit later than the one before it clears mono: a later since cannot
  // be answered from the log.
  std::string odd = LogText(2, true, ct0) + LogText(1, true, ct0 + 100);
  HandoffLog unordered = ReadHandoffLog(odd, ct0 - 10'000);
  EXPECT_FALSE(unordered.mono);
  EXPECT_FALSE(Window(unordered, FromUnix(ct0 - 5'000)).ok);
  EXPECT_TRUE(Window(unordered, FromUnix(ct0 - 10'000)).ok);
  // A date that does not read gives the zero time.
  HandoffLog bad = ReadHandoffLog("\x1eh\x1f" "1\x1f" "a\x1fnot a date\x1fs\nM\tHANDOFF.md\n", 0);
  auto recs = HandoffsIn(bad.recs, "/r");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(IsZero(recs[0].At));
}

TEST(Handoffs, ACutLogHandsOverToTheDirectQuery) {
  kesh::testing::TempDir tmp;
  WriteFile(tmp.Sub(".git/HEAD"), "ref: refs/heads/main\n");
  const int64_t ct0 = 1'800'000'000;
  std::vector<std::vector<std::string>> asked;
  gitenv::Runner old = HandoffGit();
  HandoffGit() = [&](const gitenv::Command& c) -> Result<gitenv::Output> {
    asked.push_back(c.argv);
    if (asked.size() == 1) return gitenv::Output{LogText(2000, false, ct0), "", false};
    return gitenv::Output{"\x1e" "abc\x1f" "bo\x1f" "2026-03-02T10:00:00Z\x1f" "note\n\nHANDOFF.md\nx.go\n"
                          "\x1e" "def\x1f" "bo\x1f" "2026-03-01T10:00:00Z\x1f" "older\n\nHANDOFF.md\n",
                          "", false};
  };
  auto got = ScanHandoffs(tmp.path(), FromUnix(ct0 - 10'000));
  HandoffGit() = old;
  ASSERT_EQ(asked.size(), 2u);
  // The guard's own words first, then the log and its limit.
  const std::vector<std::string> guarded_log = gitenv::CheckoutArgv("", {"log"});
  const size_t at = guarded_log.size();
  ASSERT_GT(asked[1].size(), at + 3);
  EXPECT_EQ(std::vector<std::string>(asked[1].begin(), asked[1].begin() + at), guarded_log);
  EXPECT_EQ(asked[1][at], "--all");
  EXPECT_EQ(asked[0][at + 2], "--max-count=2000");
  EXPECT_EQ(asked[1][at + 2], "--max-count=500");
  EXPECT_EQ(asked[1][at + 3], "--diff-filter=AM");
  EXPECT_TRUE(asked[1][at + 1].starts_with("--since=20"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Commit, "abc");
  EXPECT_EQ(got[0].Subject, "note");
}

}  // namespace
}  // namespace kesh::outputs
