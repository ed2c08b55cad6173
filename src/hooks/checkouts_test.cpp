/*
 * Checks checkout location, standing, governing files and folder listing against real git
 * repositories in a temp folder. The fixture builds a main checkout and a linked worktree whose
 * declarations file differs from it, and each fixture test changes the files it needs before
 * calling the code. HOME points inside the temp folder, which bounds the upward search for .git.
 * The last test uses counting functions in place of git and the file reader, to show what a
 * StandingPass remembers.
 */
#include "hooks/checkouts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

namespace stdfs = std::filesystem;
using testing::Git;
using testing::WriteFile;

std::vector<std::string> DeclNames(const std::vector<Declaration>& ds) {
  std::vector<std::string> out;
  for (const Declaration& d : ds) out.push_back(d.Name);
  return out;
}

constexpr char kMainFile[] =
    "[[agent]]\nname = \"Reviewer\"\n\n[[agent]]\nname = \"builder\"\n";
// The worktree's branch respells one agent and adds another.
constexpr char kBranchFile[] =
    "[[agent]]\nname = \"reviewer\"\n\n[[agent]]\nname = \"builder\"\n\n"
    "[[agent]]\nname = \"scout\"\n";

// A main checkout with a committed declarations file and a linked worktree
// on its own branch, all under a temp HOME (links in the temp path resolved,
// so paths compare with the ones git reports).
class CheckoutsTest : public ::testing::Test {
 protected:
  // The initializers build on each other in member order: base_ needs tmp_ to exist, the other
  // paths need base_, and HOME is set before the first git command runs.
  CheckoutsTest()
      : base_(stdfs::canonical(tmp_.path()).string()),
        home_(base_ + "/home"),
        main_(home_ + "/main"),
        wt_(home_ + "/wt"),
        home_override_("HOME", home_) {
    testing::InitRepo(main_);
    WriteFile(main_ + "/.kesh/agent.toml", kMainFile);
    Git(main_, {"add", "."});
    // The worktree's new branch starts from this commit, so the commit has to come before worktree
    // add.
    Git(main_, {"commit", "-q", "-m", "agents"});
    Git(main_, {"worktree", "add", "-q", "-b", "feature", wt_});
    // Written but not committed: the code under test reads files on disk, so the two checkouts
    // differ as soon as this is saved.
    WriteFile(wt_ + "/.kesh/agent.toml", kBranchFile);
  }

  // Declared first, so it is destroyed last, after the HOME override that points into it.
  testing::TempDir tmp_;
  std::string base_, home_, main_, wt_;
  testing::ScopedEnv home_override_;
};

TEST_F(CheckoutsTest, LocatesMainCheckoutWorktreeAndOutside) {
  stdfs::create_directories(home_ + "/plain/deep");
  stdfs::create_directories(wt_ + "/sub");
  // Expected fields are root, main, linked and known. The plain folder is known to lie outside any
  // repository, whereas a relative or empty path is refused at once and stays unknown.
  struct Case {
    std::string dir;
    Checkout want;
  } cases[] = {
      {main_, {main_, main_, false, true}},
      {main_ + "/.kesh", {main_, main_, false, true}},
      {wt_ + "/sub", {wt_, main_, true, true}},
      {home_ + "/plain/deep", {"", "", false, true}},
      {"relative/dir", {"", "", false, false}},
      {"", {"", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Checkout got = LocateCheckout(c.dir, outputs::PrimaryCheckout);
    EXPECT_EQ(got.root, c.want.root);
    EXPECT_EQ(got.main, c.want.main);
    EXPECT_EQ(got.linked, c.want.linked);
    EXPECT_EQ(got.known, c.want.known);
  }
  StandingPass pass;
  // main_/sub is never created; the mapping works on the path text alone.
  EXPECT_EQ(pass.ReadFrom(wt_ + "/sub"), main_ + "/sub");
  EXPECT_EQ(pass.ReadFrom(main_ + "/sub"), main_ + "/sub");
  EXPECT_EQ(pass.CheckoutRoot(wt_ + "/sub"), wt_);
}

// Names are compared byte for byte after trimming, so of reviewer, builder and scout only builder
// is also in the main file, which spells the first one Reviewer.
TEST_F(CheckoutsTest, WorktreeDeclarationsStandOnlyAsSpeltInMainCheckout) {
  const std::vector<Declaration> read = ReadDeclarations(wt_);
  ASSERT_EQ(DeclNames(read), (std::vector<std::string>{"reviewer", "builder", "scout"}));
  ASSERT_EQ(read[0].DeclaredIn, wt_ + "/.kesh/agent.toml");

  struct Case {
    std::string name;
    std::string main_root;
  } cases[] = {
      {"scout", main_},       // only on the worktree's branch
      {" reviewer ", main_},  // main spells it Reviewer
      {"builder", ""},        // stands
      {"nobody", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name asked for has no effect on what is kept. It only decides whether main_root is
    // filled in, which happens when that very declaration was dropped; nobody matches no
    // declaration, so it stays empty.
    StandingResult got = StandingDeclarations(read, c.name);
    ASSERT_EQ(DeclNames(got.keep), std::vector<std::string>{"builder"});
    EXPECT_EQ(got.keep[0].DeclaredIn, main_ + "/.kesh/agent.toml");
    EXPECT_EQ(got.main_root, c.main_root);
  }

  // Read in the main checkout itself, everything stands where it is.
  const std::vector<Declaration> in_main = ReadDeclarations(main_);
  // An unlinked checkout answers without reading the names, so DeclaredIn is not moved and
  // main_root stays empty.
  StandingResult got = StandingDeclarations(in_main, "Reviewer");
  EXPECT_EQ(DeclNames(got.keep), (std::vector<std::string>{"Reviewer", "builder"}));
  EXPECT_EQ(got.keep[0].DeclaredIn, main_ + "/.kesh/agent.toml");
  EXPECT_EQ(got.main_root, "");
}

TEST_F(CheckoutsTest, StandingIsUnknownWhenMainCopyIsUnreadable) {
  StandingPass pass;
  // A main copy that does not parse tells nothing either way.
  WriteFile(main_ + "/.kesh/agent.toml", "name = \n");
  // The parse error leaves known false, yet main_root is still set, because the checkout itself
  // was located.
  Standing s = pass.Stands(wt_ + "/.kesh/agent.toml", "builder");
  EXPECT_FALSE(s.stands);
  EXPECT_FALSE(s.known);
  EXPECT_EQ(s.main_root, main_);

  stdfs::remove(main_ + "/.kesh/agent.toml");
  // A new pass is needed: the first one remembers the parse error for this path and would not
  // notice that the file is gone.
  StandingPass fresh;
  s = fresh.Stands(wt_ + "/.kesh/agent.toml", "builder");
  EXPECT_FALSE(s.stands);
  EXPECT_TRUE(s.known);
  EXPECT_EQ(s.main_root, main_);
}

// The list is read before the main checkout is removed. The repository data that the worktree's
// .git file points to goes with it, so no main checkout is found, every standing is unknown and
// all three declarations are kept, with DeclaredIn still in the worktree.
TEST_F(CheckoutsTest, WorktreeWithoutMainCheckoutKeepsDeclarationsAsRead) {
  const std::vector<Declaration> read = ReadDeclarations(wt_);
  stdfs::remove_all(main_);
  StandingResult got = StandingDeclarations(read, "scout");
  EXPECT_EQ(DeclNames(got.keep), (std::vector<std::string>{"reviewer", "builder", "scout"}));
  EXPECT_EQ(got.keep[2].DeclaredIn, wt_ + "/.kesh/agent.toml");
  EXPECT_EQ(got.main_root, "");
}

TEST_F(CheckoutsTest, RepositoryConfigsReadsMainCheckoutMappedIntoWorktree) {
  WriteFile(main_ + "/sub/.kesh/agent.toml", "name = \"local\"\n");
  // The worktree's own copy of sub's file is not the one that counts.
  WriteFile(wt_ + "/sub/deeper/.kesh/agent.toml", "name = \"branch-only\"\n");
  Governing got = RepositoryConfigs(wt_ + "/sub/deeper");
  EXPECT_TRUE(got.InCheckout);
  // The walk starts at main_/sub/deeper, which has no file, so the worktree's branch-only file is
  // never seen. What remains is the file in sub and then the one at the top, nearest first.
  ASSERT_EQ(got.Files.size(), 2u);
  EXPECT_EQ(got.Files[0].Path, main_ + "/sub/.kesh/agent.toml");
  // Path names the file that was read in the main checkout, while Dir is translated back into the
  // worktree the caller asked about.
  EXPECT_EQ(got.Files[0].Dir, wt_ + "/sub");
  EXPECT_EQ(got.Files[1].Path, main_ + "/.kesh/agent.toml");
  EXPECT_EQ(got.Files[1].Dir, wt_);

  got = RepositoryConfigs(main_ + "/sub");
  ASSERT_EQ(got.Files.size(), 2u);
  EXPECT_EQ(got.Files[0].Dir, main_ + "/sub");

  stdfs::create_directories(home_ + "/plain");
  got = RepositoryConfigs(home_ + "/plain");
  EXPECT_FALSE(got.InCheckout);
  EXPECT_TRUE(got.Files.empty());
}

TEST_F(CheckoutsTest, ConfigFoldersStayInsideTheRepository) {
  // The first three are expected in the result; the last three sit under names that are skipped.
  // Folder b has no file of its own, yet is still entered to reach b/c.
  for (const char* dir : {"a", "b/c", "b/c/d", ".github", "node_modules/pkg", "x/testdata"}) {
    WriteFile(main_ + "/" + dir + "/.kesh/agent.toml", "name = \"x\"\n");
  }
  // Its own .git entry makes this a separate checkout, so its file must not be listed.
  testing::InitRepo(main_ + "/nested");
  WriteFile(main_ + "/nested/.kesh/agent.toml", "name = \"x\"\n");
  // Following this link would list the folder a twice.
  stdfs::create_directory_symlink(main_ + "/a", main_ + "/linked");
  const std::vector<std::string> want = {main_, main_ + "/a", main_ + "/b/c", main_ + "/b/c/d"};
  // The trailing slash is cleaned off, so results start with main_ and contain no double slash.
  EXPECT_EQ(ConfigFolders(main_ + "/"), want);

  // A root that is itself a link is entered, and named as given.
  stdfs::create_directory_symlink(main_, home_ + "/via");
  const std::string via = home_ + "/via";
  EXPECT_EQ(ConfigFolders(via),
            (std::vector<std::string>{via, via + "/a", via + "/b/c", via + "/b/c/d"}));
  EXPECT_TRUE(ConfigFolders(home_ + "/missing").empty());
}

TEST_F(CheckoutsTest, ReadDeclarationsFileNeedsTheFileToParse) {
  Result<std::vector<Declaration>> got = ReadDeclarationsFile(main_ + "/.kesh/agent.toml");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(DeclNames(*got), (std::vector<std::string>{"Reviewer", "builder"}));

  // An unclosed array, so parsing fails, and the error text has to name the line.
  WriteFile(main_ + "/b/.kesh/agent.toml", "name = [\n");
  got = ReadDeclarationsFile(main_ + "/b/.kesh/agent.toml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  EXPECT_NE(got.error().text().find("line 1"), std::string::npos) << got.error().text();

  // A missing file keeps its own code, which lets callers tell it from a malformed one.
  got = ReadDeclarationsFile(main_ + "/none/.kesh/agent.toml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kNotFound);
}

// Many declarations of one file and checkout cost one location and one read.
TEST(StandingPass, RemembersEachCheckoutAndFile) {
  testing::TempDir tmp;
  const std::string base = stdfs::canonical(tmp.path()).string();
  testing::ScopedEnv home("HOME", base);
  // A file and not a folder, so primary_of gets asked; the main checkout comes from the function
  // below, not from this text.
  WriteFile(base + "/wt/.git", "gitdir: elsewhere\n");
  WriteFile(base + "/wt/.kesh/agent.toml", "");
  int primaries = 0, reads = 0;
  StandingPass pass(
      [&](const std::string&) {
        ++primaries;
        // This folder does not exist on disk, so SamePath falls back to comparing cleaned paths,
        // finds them different and the checkout counts as linked.
        return outputs::CheckoutResult{base + "/main", true};
      },
      [&](const std::string& p) -> Result<std::vector<std::string>> {
        ++reads;
        EXPECT_EQ(p, base + "/main/.kesh/agent.toml");
        return std::vector<std::string>{"a", "B"};
      });
  const std::string file = base + "/wt/.kesh/agent.toml";
  std::vector<Declaration> ds(3);
  ds[0].Name = "a";
  ds[1].Name = "b";
  ds[2].Name = "B";
  for (Declaration& d : ds) d.DeclaredIn = file;
  // The main copy declares a and B, so b is dropped and, being the name asked for, sets main_root.
  StandingResult got = StandingDeclarations(pass, ds, "b");
  EXPECT_EQ(DeclNames(got.keep), (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(got.main_root, base + "/main");
  // Stands locates the folder three times and moving the two kept declarations locates it twice
  // more: five lookups of one key, one call.
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace kesh::hooks
