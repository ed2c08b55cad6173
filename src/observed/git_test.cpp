/*
 * Tests the folder parsing, the log parsing, the git reading, the memo in front of it and the
 * fingerprint of tracked files, mostly on real repositories built in temporary folders. Repos
 * builds the shared checkout, and Counted adds a fake clock and a call counter so that the memo
 * tests can tell a remembered answer from a new git call. Tests that plant programs in a
 * repository's configuration look for a marker file, which exists only if one of them ran. The
 * fingerprint is compared with a second, slower spelling of the same hash.
 */
#include "observed/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/hash.h"
#include "gitenv/run.h"
#include "gitkey/gitkey.h"
#include "observed/folder.h"
#include "observed/memo.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::observed {
namespace {

namespace fs = std::filesystem;
using kesh::testing::FakeClock;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The git the reader runs sees no machine configuration.
std::vector<std::string> QuietEnv(const std::string& home) {
  const char* p = std::getenv("PATH");
  // HOME points into the test's own folder. As the list is not empty, Git::run uses it in place of
  // gitenv::Env().
  return {std::string("PATH=") + (p ? p : "/usr/bin:/bin"), "HOME=" + home,
          "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
}

std::string G(const std::string& dir, const std::vector<std::string>& args) {
  return kesh::testing::Git(dir, args);
}

void Commit(const std::string& dir, const std::string& file, const std::string& content,
            const std::string& message) {
  WriteFile(dir + "/" + file, content);
  // Stages the named file alone, so other edits in the folder stay out of the commit.
  G(dir, {"add", file});
  G(dir, {"commit", "-q", "-m", message});
}

// A bare origin whose main is packed only, a clone two commits ahead on
// feat/x with a changed tracked file, and a linked worktree of the clone.
struct Repos {
  // Declared first because the paths below are built from it in order; it is also destroyed last.
  TempDir tmp;
  // Links in the temporary path are resolved, since git prints the resolved top level and the
  // tests compare it as text.
  std::string root = fs::canonical(tmp.path()).string();
  std::string seed = root + "/seed";
  std::string origin = root + "/origin.git";
  std::string clone = root + "/clone";
  std::string wt = root + "/wt";
  Repos() {
    kesh::testing::InitRepo(seed);
    Commit(seed, "a.txt", "a\n", "first");
    G(root, {"clone", "-q", "--bare", seed, origin});
    G(origin, {"pack-refs", "--all"});
    G(root, {"clone", "-q", origin, clone});
    // Leaves the clone's origin/main in packed-refs without a file of its own, which the ref
    // lookup test depends on. The branch made next is not packed.
    G(clone, {"pack-refs", "--all"});
    G(clone, {"checkout", "-q", "-b", "feat/x"});
    Commit(clone, "b.txt", "b\n", "step one\n\nKesh-Part: step-1");
    // Mixes an upper-case name, a padded value and an empty trailer; only "step-2" may come out of
    // it.
    Commit(clone, "c.txt", "c\n", "step two\n\nbody line\nKESH-PART:  step-2 \nKesh-Part:");
    // Edited after the last commit and not staged: the one changed tracked file the tests expect
    // in the clone.
    WriteFile(clone + "/a.txt", "changed\n");
    // Starts at the tip of feat/x, so "side" is two commits ahead as well, but its a.txt is the
    // committed one.
    G(clone, {"worktree", "add", "-q", "-b", "side", wt});
  }
  Git Reader() const {
    Git g;
    g.Env = QuietEnv(root);
    return g;
  }
};

// Only a leading command counts, so "ls && cd /x" gives nothing. In the third case the blanks go
// first, the word stops at ";" and /a//b/./c/../d is cleaned to /a/b/d. "~/src" fails because it
// does not start with a slash, and a bare "cd" or "git -C" because the prefix includes the blank
// after it.
TEST(FolderOf, Table) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"cd /repo/wt && go test ./...", "/repo/wt"},
      {"cd\t/a/b/", "/a/b"},
      {"  \n\tcd /a//b/./c/../d; ls", "/a/b/d"},
      {"git -C '/x y/z' status", "/x y/z"},
      {"git -C \"/q\" log", "/q"},
      {"cd /p|cat", "/p"},
      {"cd ~/src", ""},
      {"cd $HOME/x", ""},
      {"cd /tmp/*", ""},
      {"cd /a/b?", ""},
      {"cd /a`b`", ""},
      {"cd relative/path", ""},
      {"cd '/unterminated", ""},
      {"ls && cd /x", ""},
      {"cd", ""},
      {"cdx /y", ""},
      {"git -C", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(FolderOf(c.command), c.want);
  }
}

TEST(InLinkedWorktree, FollowsTheNearestGitEntry) {
  Repos r;
  EXPECT_TRUE(InLinkedWorktree(r.wt));
  // These folders have no .git of their own, so the answer must come from climbing to the
  // worktree's.
  fs::create_directories(r.wt + "/deep/er");
  EXPECT_TRUE(InLinkedWorktree(r.wt + "/deep/er"));
  EXPECT_FALSE(InLinkedWorktree(r.clone));
  EXPECT_FALSE(InLinkedWorktree(""));
  EXPECT_FALSE(InLinkedWorktree("relative"));
  // A .git file alone is not enough: this one points at a repository but not into a worktrees
  // folder.
  WriteFile(r.root + "/odd/.git", "gitdir: /elsewhere/.git\n");
  EXPECT_FALSE(InLinkedWorktree(r.root + "/odd"));
  // The target does not exist; only the text of the file is read.
  WriteFile(r.root + "/hand/.git", "gitdir: /repo/.git/worktrees/wt\n");
  EXPECT_TRUE(InLinkedWorktree(r.root + "/hand"));
}

TEST(ParseLog, RecordsTrailersAndTruncation) {
  // The pieces are joined with + for two reasons: "\x1eabc1" would be read as one long hex escape,
  // and a NUL inside a literal would end the string early. The first record's message opens with a
  // Kesh-Part line that must be skipped as its subject line, and its date carries a newline to be
  // trimmed.
  const std::string out = std::string("\x1e") + "abc1" + '\0' + "subj one" + '\0' +
                          "2026-01-02T03:04:05+01:00\n" + '\0' +
                          "Kesh-Part: no\n\nKesh-Part: step-1\nkesh-part:  step-2 \n\n" +
                          "\x1e" + "abc2" + '\0' + "two" + '\0' + "bad" + '\0' + "two\n" +
                          "\x1e" + "lonely" + "\x1e" + "cut" + '\0' + "half";
  std::vector<CommitParts> all = parseLog(out, false);
  // Of the five pieces, the empty one before the first separator and "lonely", which has no second
  // field, are dropped.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].SHA, "abc1");
  EXPECT_EQ(all[0].Subject, "subj one");
  // 03:04:05 at +01:00 is 02:04:05 UTC.
  EXPECT_EQ(all[0].At, FromUnix(1767319445));
  EXPECT_EQ(all[0].Values, (std::vector<std::string>{"step-1", "step-2"}));
  // The date "bad" does not parse, yet the commit is kept with a zero time.
  EXPECT_EQ(all[1].At, Time{});
  EXPECT_TRUE(all[1].Values.empty());
  EXPECT_EQ(all[2].SHA, "cut");
  // The same text marked as truncated loses "cut" and keeps abc1 and abc2.
  EXPECT_EQ(parseLog(out, true).size(), 2u);
  EXPECT_TRUE(parseLog("", false).empty());

  // The name must match as a whole, so "Kesh-Parts" is refused, while case and blanks around it do
  // not matter.
  struct Case {
    std::string line, want;
  } cases[] = {{"Kesh-Part: a", "a"}, {" KESH-PART :b ", "b"}, {"Kesh-Part:", ""},
               {"Kesh-Parts: a", ""}, {"no colon", ""},      {"Kesh-Part: a: b", "a: b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(partLineValue(c.line), c.want);
  }
  std::vector<CommitParts> many(25, CommitParts{"s", "t", {}, {}});
  EXPECT_EQ(AheadOf(many).size(), 20u);
}

TEST(GitRead, CloneAheadOfAPackedOrigin) {
  Repos r;
  // A trailing slash on the folder must not show in Top, which git reports itself.
  for (const std::string& folder : {r.clone, r.clone + "/"}) {
    Git::ReadResult got = r.Reader().Read(Context::Background(), folder);
    ASSERT_TRUE(got.status) << got.status.error().text();
    EXPECT_EQ(got.reading.Top, r.clone);
    EXPECT_EQ(got.reading.Branch, "feat/x");
    EXPECT_EQ(got.reading.AheadCount, 2);
    EXPECT_EQ(got.reading.DirtyFiles, 1);
    ASSERT_EQ(got.reading.Parts.size(), 2u);
    EXPECT_EQ(got.reading.Parts[0].Subject, "step two");
    // The empty Kesh-Part line of the same commit leaves no value behind.
    EXPECT_EQ(got.reading.Parts[0].Values, std::vector<std::string>{"step-2"});
    EXPECT_EQ(got.reading.Parts[1].Values, std::vector<std::string>{"step-1"});
    EXPECT_NE(got.reading.Parts[0].At, Time{});
    ASSERT_EQ(got.reading.Ahead.size(), 2u);
    EXPECT_EQ(got.reading.Ahead[1].subject, "step one");
    EXPECT_EQ(got.reading.Ahead[1].sha, got.reading.Parts[1].SHA);
  }
  // The worktree shares the clone's refs: two ahead, nothing changed.
  Git::ReadResult wt = r.Reader().Read(Context::Background(), r.wt);
  ASSERT_TRUE(wt.status) << wt.status.error().text();
  EXPECT_EQ(wt.reading.Branch, "side");
  EXPECT_EQ(wt.reading.AheadCount, 2);
  EXPECT_EQ(wt.reading.DirtyFiles, 0);

  Result<std::optional<repoLoc>> loc = locateRepo(r.clone);
  // Both layers are checked: the lookup succeeded, and it found a repository.
  ASSERT_TRUE(loc && *loc);
  // Without this the next check would prove little, as a loose ref file could answer it.
  ASSERT_FALSE(fs::exists(r.clone + "/.git/refs/remotes/origin/main"));
  EXPECT_FALSE((*loc)->lacksRef("origin/main"));
  EXPECT_FALSE((*loc)->lacksRef("main"));
  EXPECT_TRUE((*loc)->lacksRef("nope"));
}

TEST(GitRead, BasesAndTheirAbsence) {
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  Git g;
  g.Env = QuietEnv(root);

  const std::string only_main = root + "/only";
  kesh::testing::InitRepo(only_main);
  // A commit on topic leaves main one behind. With no origin here, the first base fails and the
  // count comes from "main".
  G(only_main, {"checkout", "-q", "-b", "topic"});
  Commit(only_main, "x", "x", "x");
  Git::ReadResult got = g.Read(Context::Background(), only_main);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(got.reading.AheadCount, 1);

  // No commits ahead: no log call.
  G(only_main, {"checkout", "-q", "main"});
  std::vector<std::string> calls;
  // Records the git subcommand, which is the first argument.
  g.Before = [&](const std::vector<std::string>& a) { calls.push_back(a[0]); };
  got = g.Read(Context::Background(), only_main);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.reading.AheadCount, 0);
  EXPECT_TRUE(got.reading.Parts.empty());
  // The first rev-list fails on origin/main, the second counts 0 from main, and a count of 0 skips
  // the log.
  EXPECT_EQ(calls, (std::vector<std::string>{"rev-parse", "rev-list", "rev-list", "status"}));
  // The callback refers to the local list, and the later reads are not meant to be recorded.
  g.Before = nullptr;

  const std::string none = root + "/none";
  kesh::testing::InitRepo(none);
  // With main renamed, neither base name exists.
  G(none, {"branch", "-m", "trunk"});
  got = g.Read(Context::Background(), none);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(Is(got.status.error(), ErrNoMain));
  EXPECT_EQ(got.status.error().text(), "no origin/main or main to count commits from");
  // Top and Branch are filled before the search for a base, so they survive its failure.
  EXPECT_EQ(got.reading.Top, none);
  EXPECT_EQ(got.reading.Branch, "trunk");

  // The root holds repositories but is not inside one, so the very first call fails, and git's own
  // message must reach the error text.
  got = g.Read(Context::Background(), root);
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(Contains(got.status.error().text(), "git rev-parse: exit status 128: fatal:"))
      << got.status.error().text();
}

TEST(GitRead, DeadlineAndCancelAreTimeOuts) {
  TempDir tmp;
  const std::string fake = tmp.Sub("git");
  // Sleeps far longer than the deadline, so only the deadline can end the first read.
  WriteFile(fake, "#!/bin/sh\nsleep 30\n");
  chmod(fake.c_str(), 0755);
  Git g;
  // The script's shell needs a PATH to find sleep.
  g.Env = {"PATH=/usr/bin:/bin"};
  g.Program = fake;
  g.Timeout = std::chrono::milliseconds(100);
  Git::ReadResult got = g.Read(Context::Background(), tmp.path());
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(Is(got.status.error(), errTimedOut));
  EXPECT_EQ(got.status.error().text(), "git rev-parse: timed out after 100ms");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the read starts. The longer Timeout that follows keeps the deadline from
  // being the cause, so the error has to come from the cancel.
  cancel();
  g.Timeout = std::chrono::seconds(20);
  got = g.Read(ctx, tmp.path());
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(Is(got.status.error(), errTimedOut));
}

TEST(GitRead, RepositoryFsmonitorNeverRuns) {
  Repos r;
  const std::string marker = r.root + "/marker";
  const std::string hook = r.root + "/monitor.sh";
  WriteFile(hook, "#!/bin/sh\ntouch " + marker + "\n");
  chmod(hook.c_str(), 0755);
  // Set in the clone's own configuration, which QuietEnv does not hide; run has to switch it off
  // for each call.
  G(r.clone, {"config", "core.fsmonitor", hook});
  Git::ReadResult got = r.Reader().Read(Context::Background(), r.clone);
  ASSERT_TRUE(got.status) << got.status.error().text();
  Git::Tracked t = r.Reader().lsFiles(Context::Background(), r.clone);
  EXPECT_TRUE(t.complete);
  // Git lists the index sorted by name, so no sorting is needed here.
  EXPECT_EQ(t.paths, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_FALSE(fs::exists(marker));

  // Every other program a checkout's configuration can name: the reader's
  // whole round (refs, counts, status, history, files) starts none of them.
  const std::string marks = r.root + "/marks";
  kesh::testing::PlantConfiguredPrograms(r.clone, r.root + "/planted", marks);
  got = r.Reader().Read(Context::Background(), r.clone);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_TRUE(r.Reader().lsFiles(Context::Background(), r.clone).complete);
  EXPECT_FALSE(fs::exists(marks)) << kesh::testing::ReadFile(marks);
}

// A partial clone missing a tree whose promisor remotes are programs: the
// reader's round fails closed and starts none of them (the fixture's own
// test shows plain git does).
TEST(GitRead, AMissingObjectIsNeverFetched) {
  Repos r;
  const std::string marks = r.root + "/marks";
  // Planted after the fixture is built, so that building it cannot leave marks.
  kesh::testing::PlantLazyFetch(r.clone, r.root + "/planted", marks);
  Git::ReadResult got = r.Reader().Read(Context::Background(), r.clone);
  // The read has to fail as well: a quiet success would pass off a count made without the missing
  // object as a real one.
  EXPECT_FALSE(got.status);
  EXPECT_FALSE(fs::exists(marks)) << kesh::testing::ReadFile(marks);
  // The same with the daemon's own environment.
  Git g;
  // Env is empty here, so run starts from gitenv::Env(); the no-transport entry is added on both
  // paths.
  got = g.Read(Context::Background(), r.clone);
  EXPECT_FALSE(got.status);
  EXPECT_FALSE(fs::exists(marks)) << kesh::testing::ReadFile(marks);
}

// A clean filter defined only for linked worktrees (an include on their
// git folder): the reader's round in the worktree blanks it, read with the
// worktree's own configuration; plain git's status there runs it (so the
// plant is live).
TEST(GitRead, AWorktreesOwnFilterNeverRuns) {
  Repos r;
  const std::string marks = r.root + "/marks";
  const std::string clean = r.root + "/clean.sh";
  // Notes that it ran and then passes the content through unchanged, so the filter itself makes no
  // file look modified.
  WriteFile(clean, "#!/bin/sh\necho worktree-clean >> '" + marks + "'\ncat\n");
  chmod(clean.c_str(), 0755);
  // The include below names this file without a folder, which git resolves beside the
  // configuration file that holds it, here .git/config.
  WriteFile(r.clone + "/.git/evil.inc", "[filter \"evil\"]\n\tclean = " + clean + "\n");
  // The condition matches git folders below .git/worktrees, so the main checkout never sees the
  // filter.
  G(r.clone, {"config", "includeIf.gitdir:**/.git/worktrees/**.path", "evil.inc"});
  // Applies the filter to every path. The file itself is untracked and so is not part of the
  // status count.
  WriteFile(r.wt + "/.gitattributes", "* filter=evil\n");
  // The same content with a new time: git must hash the file again.
  const fs::path a = r.wt + "/a.txt";
  fs::last_write_time(a, fs::last_write_time(a) - std::chrono::hours(1));
  Git::ReadResult got = r.Reader().Read(Context::Background(), r.wt);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_FALSE(fs::exists(marks)) << kesh::testing::ReadFile(marks);
  // Moved once more, so the time differs from the index whatever the read before did, and plain
  // git has to hash the file.
  fs::last_write_time(a, fs::last_write_time(a) - std::chrono::hours(1));
  (void)gitenv::RunLocal({{"git", "-C", r.wt, "status", "--porcelain"}, QuietEnv(r.root), std::chrono::seconds(20)});
  // The control: without it, a filter that could never run would pass the check above too.
  EXPECT_TRUE(fs::exists(marks));
}

// The order of the members matters: git is built from r, and the memo's clock function reads
// clock. Both callbacks hold this, so a Counted must stay where it was built.
struct Counted {
  Repos r;
  FakeClock clock;
  gitMemo memo{[this] { return clock.Now(); }};
  Git git = r.Reader();
  int calls = 0;
  Counted() {
    git.Before = [this](const std::vector<std::string>&) { ++calls; };
  }
  // Git calls one memoised read of the clone made.
  int Read(int64_t want_dirty) {
    int before = calls;
    memo.round++;
    Git::ReadResult got = memo.read(Context::Background(), git, r.clone);
    // The EXPECT forms are used because a fatal ASSERT can't stand in a function that returns a
    // value.
    EXPECT_TRUE(got.status) << got.status.error().text();
    EXPECT_EQ(got.reading.DirtyFiles, want_dirty);
    EXPECT_EQ(got.reading.AheadCount, 2);
    return calls - before;
  }
};

TEST(GitMemo, UnchangedFolderRunsGitOnce) {
  Counted m;
  EXPECT_GT(m.Read(1), 0);
  EXPECT_EQ(m.Read(1), 0);
  // Still under the 5 minutes a count may be reused.
  m.clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(m.Read(1), 0);
  // The count is older than 5 minutes: status again, refs still memoised.
  m.clock.Advance(std::chrono::minutes(2));
  // Six minutes in. Exactly one call means status alone ran again; reading the refs anew would
  // take several.
  EXPECT_EQ(m.Read(1), 1);
  // The refs are older than 15 minutes.
  m.clock.Advance(std::chrono::minutes(16));
  // Now 22 minutes after the refs were read, so more than the single status call is expected.
  EXPECT_GT(m.Read(1), 1);
}

TEST(GitMemo, TouchStageOrMoveARefRunsGitAgain) {
  Counted m;
  EXPECT_GT(m.Read(1), 0);
  EXPECT_EQ(m.Read(1), 0);

  // The second changed tracked file beside a.txt.
  WriteFile(m.r.clone + "/b.txt", "b changed\n");
  EXPECT_GT(m.Read(2), 0);
  EXPECT_EQ(m.Read(2), 0);

  WriteFile(m.r.clone + "/new.txt", "n\n");
  // Staging is what makes the file count, as status is asked to leave out untracked ones.
  G(m.r.clone, {"add", "new.txt"});
  EXPECT_GT(m.Read(3), 0);
  EXPECT_EQ(m.Read(3), 0);

  // Moving origin/main (a packed ref) to the branch's tip.
  const std::string tip = std::string(TrimSpace(G(m.r.clone, {"rev-parse", "HEAD~1"})));
  G(m.r.clone, {"update-ref", "refs/remotes/origin/main", tip});
  // Read on the fixture expects two commits ahead, so this read is written out by hand.
  int calls = m.calls;
  m.memo.round++;
  Git::ReadResult got = m.memo.read(Context::Background(), m.git, m.r.clone);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.reading.AheadCount, 1);
  EXPECT_GT(m.calls, calls);
}

TEST(GitMemo, FailuresDropEntriesAndTheSweepForgets) {
  Counted m;
  Git::ReadResult got = m.memo.read(Context::Background(), m.git, m.r.root + "/missing");
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(Is(got.status.error(), errNoRepository));
  EXPECT_EQ(got.status.error().text(), m.r.root + "/missing: not in a git repository");
  // The memo finds out that there is no repository without starting git, here for a missing folder
  // and below for one that exists.
  EXPECT_EQ(m.calls, 0);
  got = m.memo.read(Context::Background(), m.git, m.r.root);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(m.calls, 0);

  EXPECT_GT(m.Read(1), 0);
  // The two failed reads left no entries; only the clone is held.
  EXPECT_EQ(m.memo.Folders(), 1u);
  EXPECT_EQ(m.memo.Checkouts(), 1u);
  // The entries go once they have been idle this long and sweep is called.
  m.clock.Advance(std::chrono::minutes(31));
  m.memo.sweep();
  EXPECT_EQ(m.memo.Folders(), 0u);
  EXPECT_EQ(m.memo.Checkouts(), 0u);
}

TEST(Fingerprint, ChangesWithAPathOrItsFolder) {
  TempDir tmp;
  WriteFile(tmp.Sub("d/e/f.txt"), "1");
  WriteFile(tmp.Sub("g.txt"), "2");
  const std::vector<std::string> paths = {"d/e/f.txt", "g.txt", "gone.txt"};
  const std::string a = fingerprint(tmp.path(), paths);
  // The number before the colon counts the paths given, including gone.txt, which does not exist.
  EXPECT_EQ(a.substr(0, 2), "3:");
  EXPECT_EQ(fingerprint(tmp.path(), paths), a);
  // The old folder lives on as d/e2, so the new d/e cannot get the same inode number; f.txt is
  // also gone from its path.
  fs::rename(tmp.Sub("d/e"), tmp.Sub("d/e2"));
  fs::create_directories(tmp.Sub("d/e"));
  const std::string b = fingerprint(tmp.path(), paths);
  EXPECT_NE(b, a);
  // Even an empty file changes the hash, since its "-" becomes an identity and a mode.
  WriteFile(tmp.Sub("gone.txt"), "");
  EXPECT_NE(fingerprint(tmp.path(), paths), b);
}

// The fingerprint's definition, spelt out: each path's unseen folders
// (deepest first) as "<folder>/\0<inode> <type>\0", then the path as
// "<path>\0<identity> <mode>\0", "-" for what cannot be looked at.
std::string FingerprintByDefinition(const std::string& top,
                                    const std::vector<std::string>& tracked) {
  Fnv1a64Hasher h;
  std::set<std::string> seen;
  char octal[16];
  struct stat st{};
  for (const std::string& p : tracked) {
    std::string rest = p;
    // Climbs towards the top: "d/e/f.txt" gives "d/e" and then "d". A slash at position 0 ends the
    // climb.
    for (size_t up = rest.rfind('/'); up != std::string::npos && up > 0; up = rest.rfind('/')) {
      rest = rest.substr(0, up);
      if (rest == "." || rest == "/") continue;
      // A folder seen before had its parents added at the same time, so the climb can stop. After
      // "a/b/x.txt", the path "a/y.txt" adds no folder.
      if (!seen.insert(rest).second) break;
      std::string item = rest + "/" + std::string(1, '\0');
      if (lstat((top + "/" + rest).c_str(), &st) == 0) {
        // Folders give only their type, so changing a folder's permissions leaves the hash alone.
        snprintf(octal, sizeof octal, "%o", st.st_mode & S_IFMT);
        item += gitkey::Inode(&st) + " " + octal;
      } else {
        item += "-";
      }
      h.Update(item + std::string(1, '\0'));
    }
    std::string item = p + std::string(1, '\0');
    if (lstat((top + "/" + p).c_str(), &st) == 0) {
      // Files give the whole mode, so a changed permission bit shows.
      snprintf(octal, sizeof octal, "%o", st.st_mode);
      item += gitkey::Identity(st) + " " + octal;
    } else {
      item += "-";
    }
    h.Update(item + std::string(1, '\0'));
  }
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h.Sum()));
  return std::to_string(tracked.size()) + ":" + hex;
}

TEST(Fingerprint, HashesEveryItemOfItsDefinitionInOrder) {
  TempDir tmp;
  WriteFile(tmp.Sub("a/b/x.txt"), "x");
  WriteFile(tmp.Sub("a/b/z.txt"), "zz");
  WriteFile(tmp.Sub("a/y.txt"), "y");
  WriteFile(tmp.Sub("c/w.txt"), "w");
  WriteFile(tmp.Sub("top.txt"), "t");
  // lstat does not follow it, so the link is hashed as a link and not as top.txt.
  ASSERT_EQ(symlink("top.txt", tmp.Sub("link").c_str()), 0);
  ASSERT_EQ(chmod(tmp.Sub("c/w.txt").c_str(), 0755), 0);
  // Folders left and come back to, a missing file in a missing folder, a
  // link, files at the top and a folder named where a file is expected.
  const std::vector<std::string> paths = {
      "a/b/x.txt", "a/y.txt", "c/w.txt",  "a/b/z.txt", "gone/deep/g.txt",
      "top.txt",   "link",    "a/b/x.txt", "c",        "c/w.txt/under"};
  // Under the missing top every lstat fails, so every item ends in "-" and the order of the names
  // alone is compared.
  const struct {
    std::string name;
    std::string top;
  } cases[] = {{"tree", tmp.path()}, {"missing top", tmp.Sub("nowhere")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint(c.top, paths), FingerprintByDefinition(c.top, paths));
    // Runs from the empty list to all ten paths; the first n that differs points at the path that
    // caused it.
    for (size_t n = 0; n <= paths.size(); ++n) {
      const std::vector<std::string> prefix(paths.begin(), paths.begin() + n);
      EXPECT_EQ(fingerprint(c.top, prefix), FingerprintByDefinition(c.top, prefix)) << n;
    }
  }
}

}  // namespace
}  // namespace kesh::observed
