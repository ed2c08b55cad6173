/*
 * Checks how RepoLookup folds paths to a main checkout, and when KeepOut stops a path from being
 * looked at. One test runs real git on repositories in a temporary folder; others put a recording
 * runner and a fake clock in its place to see the exact command, how long answers last and whether
 * git was called at all. ProtectedRoot changes process-wide settings for a scope, so the checks
 * that depend on it sit inside that scope.
 */
#include "repos/canonical_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/log.h"
#include "gitenv/gitenv.h"
#include "repos/keep_out.h"
#include "repos/repo_evidence.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

namespace sfs = std::filesystem;

// Resolves symlinks, because git reports real paths and a temporary folder may be reached through
// a link. The path must exist, or canonical throws.
std::string RealOf(const std::string& p) { return sfs::canonical(p).string(); }

// Turns the stay-out switch on and makes everything under `root` protected
// as the folder `name` for the life of the object.
class ProtectedRoot {
 public:
  // Keeps the former check so that the destructor can put it back. The match is the root itself or
  // root plus "/", so protecting /a/Docs leaves /a/Docs2 open.
  ProtectedRoot(std::string root, std::string name) : saved_(ProtectedFolderCheck()) {
    ProtectedFolderCheck() = [root = std::move(root), name = std::move(name)](const std::string& p) {
      return p == root || p.starts_with(root + "/") ? name : std::string();
    };
    SetStayOut(true);
  }
  // Leaves the switch off whatever it was before, so these guards are not meant to be nested.
  ~ProtectedRoot() {
    SetStayOut(false);
    ProtectedFolderCheck() = saved_;
  }

 private:
  ProtectedFolderFn saved_;
};

// The linked worktree's common git folder is main/.git, whose parent is the main checkout, so both
// wt and wt/inner fold to it. The plain folder comes back unchanged as long as the temporary
// folder is not itself inside a checkout.
TEST(CanonicalRepo, FoldsSubfoldersAndLinkedWorktreesToTheMainCheckout) {
  testing::TempDir tmp;
  const std::string base = RealOf(tmp.path());
  const std::string main_repo = base + "/main";
  testing::InitRepo(main_repo);
  testing::Git(main_repo, {"worktree", "add", "-q", "-b", "side", base + "/wt"});
  sfs::create_directories(main_repo + "/sub/deeper");
  sfs::create_directories(base + "/wt/inner");
  sfs::create_directories(base + "/plain");
  testing::Git(base, {"init", "-q", "--bare", base + "/bare.git"});

  RepoLookup lookup;
  struct Case {
    std::string from;
    std::string want;
  };
  const Case cases[] = {
      {main_repo, main_repo},
      {main_repo + "/sub/deeper", main_repo},
      {base + "/wt", main_repo},
      {base + "/wt/inner", main_repo},
      {base + "/plain", base + "/plain"},        // not a checkout
      {base + "/bare.git", base + "/bare.git"},  // bare: as given
      {base + "/missing", base + "/missing"},    // git fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(lookup.Canonical(c.from), c.want);
  }
}

TEST(CanonicalRepo, RunsGitCleanedWithADeadlineAndRemembersAnswersTenMinutes) {
  testing::FakeClock clock;
  std::vector<gitenv::Command> seen;
  std::string answer = "/r/main/.git\n";
  RepoLookup lookup(
      [&](const gitenv::Command& cmd) -> Result<gitenv::Output> {
        seen.push_back(cmd);
        // An empty answer plays a failing git.
        if (answer.empty()) return Fail(Code::kUnknown, "exit status 128");
        return gitenv::Output{answer, ""};
      },
      &clock);
  ::setenv("GIT_DIR", "/somewhere/else", 1);
  // GIT_DIR is set just around this call. If it reached git, the answer would be about that folder
  // and not about the path asked.
  EXPECT_EQ(lookup.Canonical("/r/wt"), "/r/main");
  ::unsetenv("GIT_DIR");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].argv, gitenv::CheckoutArgv("/r/wt", {"rev-parse", "--path-format=absolute",
                                                          "--git-common-dir"}));
  EXPECT_EQ(seen[0].deadline, std::chrono::seconds(5));
  for (const std::string& e : seen[0].env) EXPECT_FALSE(e.starts_with("GIT_DIR=")) << e;

  clock.Advance(std::chrono::minutes(9));
  // From here git would fail, so getting /r/main again proves that the answer came from memory.
  answer.clear();
  EXPECT_EQ(lookup.Canonical("/r/wt"), "/r/main") << "remembered within ten minutes";
  EXPECT_EQ(seen.size(), 1u);
  // 9 + 1 minutes is exactly the lifetime, and an answer is reused just while its age is below it,
  // so git is asked again.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(lookup.Canonical("/r/wt"), "/r/wt") << "a failing git answers the path as given";
  EXPECT_EQ(seen.size(), 2u);

  answer = "/srv/bare.git\n";
  EXPECT_EQ(lookup.Canonical("/srv/bare.git"), "/srv/bare.git");
  // The last element is .git, so it is the check for an absolute path that turns this answer down.
  answer = "relative/.git\n";
  EXPECT_EQ(lookup.Canonical("/x"), "/x");
}

TEST(KeepOut, OnlyWhileTheSwitchIsOnAndSaidOncePerFolder) {
  testing::TempDir tmp;
  const std::string root = RealOf(tmp.path());
  const std::string docs = root + "/Documents";
  sfs::create_directories(docs + "/proj");
  sfs::create_directories(root + "/open");
  sfs::create_symlink(docs + "/proj", root + "/link");
  // A linked worktree outside the folder whose git folder lies inside it.
  sfs::create_directories(root + "/wt/src");
  // KeepOut has to follow this pointer, since wt itself lies outside the protected folder.
  testing::WriteFile(root + "/wt/.git", "gitdir: " + docs + "/proj/.git/worktrees/wt\n");

  EXPECT_FALSE(KeepOut(docs + "/proj")) << "the switch is off by default";
  kesh::LogCapture captured_log;
  {
    ProtectedRoot guard(docs, "Documents");
    EXPECT_TRUE(KeepOut(docs + "/proj"));
    // Neither the text prefix alone nor the existence of the target decides here: the path cleans
    // to a folder that was not created but would be inside.
    EXPECT_TRUE(KeepOut(docs + "/proj/../other"));
    EXPECT_TRUE(KeepOut(root + "/link")) << "resolves into the folder";
    EXPECT_TRUE(KeepOut(root + "/wt/src")) << "its checkout's git folder is inside";
    EXPECT_FALSE(KeepOut(root + "/open"));
  }
  EXPECT_FALSE(KeepOut(docs + "/proj"));
  // Four refusals give one line, which names the first path refused.
  EXPECT_EQ(captured_log.Text(),
            "kesh: not reading inside your Documents folder (" + docs +
                "/proj, and any others) \u2014 a listing does not ask the system for access to it.\n");
}

TEST(CanonicalRepo, AKeptOutPathIsAnsweredWithoutGit) {
  int calls = 0;
  // Had git been asked, the result would be /elsewhere, so both the answer and the count would
  // show it.
  RepoLookup lookup([&](const gitenv::Command&) -> Result<gitenv::Output> {
    ++calls;
    return gitenv::Output{"/elsewhere/.git\n", ""};
  });
  ::testing::internal::CaptureStderr();
  {
    ProtectedRoot guard("/home/someone/Desktop", "Desktop");
    EXPECT_EQ(lookup.Canonical("/home/someone/Desktop/repo"), "/home/someone/Desktop/repo");
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kesh::outputs
