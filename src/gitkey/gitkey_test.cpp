/*
 * Checks the git-state keys against real repositories and hand-written files in temporary folders.
 * The Walk tests spell out whole keys or their endings, so they fix the key format as well as the
 * folder found, and a change in the order or marks of the pieces fails here. The later tests feed
 * the helpers beneath Walk small tables of file contents, rewriting one file for each case.
 */
#include "gitkey/gitkey.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::gitkey {
namespace {

namespace fs = std::filesystem;
using kesh::testing::Git;
using kesh::testing::InitRepo;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// A failed stat is reported with its path, but the helper goes on and returns the inode text of
// the zeroed struct.
std::string InodeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return Inode(&st);
}

// Turns a failed walk into a test failure and an empty key, so callers can compare strings without
// touching an empty optional.
std::string KeyOf(const std::string& folder) {
  std::optional<Loc> loc = Walk(folder);
  EXPECT_TRUE(loc.has_value()) << folder;
  return loc ? loc->Key : "";
}

// A checkout in a canonical temp path (the walk does not resolve links).
struct Checkout {
  // Members are initialised in the order declared: root needs tmp, and repo needs root. Moving one
  // breaks the paths that InitRepo is given.
  TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string();
  std::string repo = root + "/repo";
  Checkout() { InitRepo(repo); }
};

TEST(GitKey, WalkUpToTheCheckout) {
  Checkout c;
  fs::create_directories(c.repo + "/sub/deeper");
  // A .git folder that is not a repository is recorded and passed over.
  fs::create_directories(c.repo + "/sub/.git");
  std::optional<Loc> loc = Walk(c.repo + "/sub/deeper");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->GitDir, c.repo + "/.git");
  EXPECT_EQ(loc->Common, c.repo + "/.git");
  // sub/deeper has no .git and adds nothing; the rejected sub/.git and the accepted repo/.git make
  // two.
  EXPECT_EQ(loc->Met, 2);
  EXPECT_EQ(loc->Key, "|d " + c.repo + "/sub/.git " + InodeOf(c.repo + "/sub/.git") +
                          "|c -|bad|d " + c.repo + "/.git " + InodeOf(c.repo + "/.git") +
                          "|c -|ok");

  // Starting above sub leaves out the rejected piece, so two folders of one repository can have
  // different keys.
  std::optional<Loc> top = Walk(c.repo);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Met, 1);
  EXPECT_EQ(top->Key, "|d " + c.repo + "/.git " + InodeOf(c.repo + "/.git") + "|c -|ok");
}

TEST(GitKey, LinkedWorktreeEndsAtItsGitFile) {
  Checkout c;
  const std::string wt = c.root + "/wt";
  Git(c.repo, {"worktree", "add", "-q", "-b", "side", wt});
  const std::string wt_git = c.repo + "/.git/worktrees/wt";
  std::optional<Loc> loc = Walk(wt);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->GitDir, wt_git);
  EXPECT_EQ(loc->Common, c.repo + "/.git");
  EXPECT_EQ(loc->Met, 1);
  // The commondir git writes here holds "../.." and a line break, which from .git/worktrees/wt
  // leads back to .git. The key shows it quoted, with the line break escaped.
  EXPECT_EQ(loc->Key, "|f " + wt + "/.git " + Stamp(wt + "/.git") + "|g " + wt_git + " " +
                          InodeOf(wt_git) + "|c \"../..\\n\"|ok");

  // Changing the commondir content changes the key.
  const std::string before = loc->Key;
  // The absolute path names the same common folder as before, so the key can differ only through
  // the recorded file content, while Common stays equal.
  WriteFile(wt_git + "/commondir", c.repo + "/.git\n");
  std::optional<Loc> moved = Walk(wt);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->Key, before);
  EXPECT_EQ(moved->Common, c.repo + "/.git");
  EXPECT_TRUE(moved->Key.ends_with("|c \"" + c.repo + "/.git\\n\"|ok")) << moved->Key;

  // A worktree whose git folder is gone still ends the walk.
  fs::remove_all(wt_git);
  std::optional<Loc> gone = Walk(wt);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->GitDir, wt_git);
  // With the git folder gone there is no commondir to read, so the folder named by the .git file
  // stands in as the common one, and the key ends in "-" instead of an inode.
  EXPECT_EQ(gone->Common, wt_git);
  EXPECT_TRUE(gone->Key.ends_with("|g " + wt_git + " -")) << gone->Key;
}

TEST(GitKey, KeyFollowsGitStateNotTheWorkingTree) {
  Checkout c;
  WriteFile(c.repo + "/file.txt", "one");
  const std::string key = KeyOf(c.repo);
  WriteFile(c.repo + "/file.txt", "two");
  WriteFile(c.repo + "/new/other.txt", "three");
  EXPECT_EQ(KeyOf(c.repo), key);
  // The new folder has no .git of its own, so the climb from it adds nothing before reaching the
  // repository.
  EXPECT_EQ(KeyOf(c.repo + "/new"), key);

  // Replacing the .git folder gives it a new inode, and a new key.
  fs::rename(c.repo + "/.git", c.root + "/old-git");
  fs::copy(c.root + "/old-git", c.repo + "/.git", fs::copy_options::recursive);
  EXPECT_NE(KeyOf(c.repo), key);
}

TEST(GitKey, WalkFailuresAndNoCheckout) {
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  // Relies on there being no .git entry in any folder above the temporary one.
  std::optional<Loc> none = Walk(root);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Key.ends_with("|none")) << none->Key;
  EXPECT_EQ(none->GitDir, "");
  EXPECT_EQ(none->Met, 0);

  // A .git file that is no pointer fails the walk at once; the climb does not pass over it as it
  // does a rejected folder.
  WriteFile(root + "/bad/.git", "not a pointer\n");
  EXPECT_FALSE(Walk(root + "/bad").has_value());
}

TEST(GitKey, ValidHead) {
  TempDir tmp;
  const std::string head = tmp.Sub("HEAD");
  // Exactly 40 digits in both letter cases, the shortest content accepted as a detached head.
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  // The 39-digit case is 40 characters long with its line break, so it gets past the length check
  // and fails on the last character instead.
  const Case cases[] = {
      {"symbolic ref", "ref: refs/heads/main\n", true},
      {"ref without refs/", "ref: main\n", false},
      {"ref with odd blanks", "ref:\t\r\n refs/heads/x", true},
      {"detached", hex40 + "\n", true},
      {"39 digits", hex40.substr(0, 39) + "\n", false},
      {"non-hex digit", "g" + hex40.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(head, c.content);
    EXPECT_EQ(ValidHead(head), c.valid);
  }
  EXPECT_FALSE(ValidHead(tmp.Sub("missing")));
  // The link dangles, as no refs/heads/main exists in the temporary folder, which shows that its
  // text alone decides.
  ASSERT_EQ(symlink("refs/heads/main", tmp.Sub("LINKED").c_str()), 0);
  EXPECT_TRUE(ValidHead(tmp.Sub("LINKED")));
}

TEST(GitKey, GitFileAndCommonDir) {
  TempDir tmp;
  const std::string f = tmp.Sub("wt/.git");
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string git_dir;
  };
  // The expected paths under /co and /a need not exist, since targets are joined and cleaned as
  // text. "/a//b/../c" loses the doubled slash and the b/.. pair and becomes /a/c.
  const Case cases[] = {
      {"relative", "gitdir: ../main/.git/worktrees/wt\n", true, "/co/main/.git/worktrees/wt"},
      {"absolute, cleaned", "  gitdir: /a//b/../c \n", true, "/a/c"},
      {"no blank after colon", "gitdir:/x", true, "/x"},
      {"empty target", "gitdir:   \n", false, ""},
      {"no colon", "gitdir /x\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(f, c.content);
    GitFile got = ResolveGitFile(f, "/co/wt");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.git_dir, c.git_dir);
  }
  EXPECT_FALSE(ResolveGitFile(tmp.Sub("missing"), "/co").ok);

  const std::string gd = tmp.Sub("gd");
  fs::create_directories(gd);
  Result<Common> self = CommonDir(gd);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->dir, gd);
  EXPECT_FALSE(self->has_file);
  WriteFile(gd + "/commondir", "../..\n");
  Result<Common> rel = CommonDir(gd);
  ASSERT_TRUE(rel);
  // From gd, the first ".." is the temporary folder and the second its parent.
  EXPECT_EQ(rel->dir, fs::path(tmp.path()).parent_path().string());
  EXPECT_EQ(rel->raw, "../..\n");
  // A blank file names no target, so the git folder is its own common folder again.
  WriteFile(gd + "/commondir", "\n");
  EXPECT_EQ(CommonDir(gd)->dir, gd);
  fs::remove(gd + "/commondir");
  // A folder in the file's place cannot be read as one, yet it is not missing either, so CommonDir
  // must fail and not fall back to gd.
  fs::create_directories(gd + "/commondir");
  EXPECT_FALSE(CommonDir(gd));
}

TEST(GitKey, StampAndInode) {
  TempDir tmp;
  EXPECT_EQ(Stamp(tmp.Sub("missing")), "-");
  EXPECT_EQ(Inode(nullptr), "?");
  WriteFile(tmp.Sub("f"), "12345");
  struct stat st{};
  ASSERT_EQ(stat(tmp.Sub("f").c_str(), &st), 0);
  std::string s = Stamp(tmp.Sub("f"));
  // rfind with position 0 can match only at the start, making this a prefix test; the 5 is the
  // size of "12345".
  EXPECT_EQ(s.rfind(Inode(&st) + " 5 ", 0), 0u) << s;
  EXPECT_EQ(s, Identity(st));
  // Three blanks part the four fields: inode, size, mtime and ctime.
  EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 3);
}

}  // namespace
}  // namespace kesh::gitkey
