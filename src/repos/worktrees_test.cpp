/*
 * Exercises worktree parsing, the per-repository memo and the private-folder checks with made-up
 * paths, lambdas and a fake clock. The ListingOf test is one sequence: each step depends on the
 * entry and the clock time the step before it left. The private-folder test swaps process-wide
 * settings and puts them back before its one fatal assertion.
 */
#include "repos/worktrees.h"

#include <gtest/gtest.h>

#include "repos/keep_out.h"
#include "repos/repo_evidence.h"
#include "testing/fake_clock.h"

namespace kesh::outputs {
namespace {

TEST(ParseWorktrees, PorcelainListings) {
  struct Case {
    const char* what;
    std::string out;
    std::vector<Worktree> want;
  };
  // A bare record carries no HEAD line, so its Head stays empty, and "locked" adds nothing to a
  // record. The third case stops without a blank line, so the end of input has to finish a record
  // too.
  const Case cases[] = {
      {"bare main and two linked",
       "worktree /r/bare.git\nbare\n\nworktree /r/a\nHEAD 1111\nbranch refs/heads/topic/x\n\n"
       "worktree /r/b\nHEAD 2222\ndetached\nlocked\n\n",
       {{"/r/bare.git", "", "", true}, {"/r/a", "1111", "topic/x", false},
        {"/r/b", "2222", "", false}}},
      {"crlf", "worktree /r/m\r\nHEAD 3333\r\nbranch refs/heads/main\r\n\r\n",
       {{"/r/m", "3333", "main", false}}},
      {"a ref outside refs/heads", "worktree /r/m\nHEAD 4\nbranch refs/other/y\n",
       {{"/r/m", "4", "refs/other/y", false}}},
      {"no path", "worktree \nHEAD 5\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseWorktrees(c.out), c.want);
  }
}

TEST(ListingOf, OneListingAMinuteAndTheLastPrimaryKept) {
  testing::FakeClock clock;
  int lists = 0;
  Result<std::vector<Worktree>> answer = std::vector<Worktree>{{"/l/main", "1", "main", false},
                                                               {"/l/wt", "2", "x", false}};
  // Puts every folder under /l/ in one repository, so "/l/wt/sub" and "/l/main" share an entry;
  // any other folder stands for itself.
  auto canonical = [](const std::string& f) { return f.starts_with("/l/") ? "/l/main" : f; };
  // Holds answer by reference, so reassigning it below changes what the next listing returns.
  auto list = [&](const std::string& f) -> Result<std::vector<Worktree>> {
    ++lists;
    EXPECT_EQ(f, "/l/main");
    return answer;
  };
  WtEntry e = ListingOf("/l/wt/sub", canonical, list, clock.Now());
  EXPECT_EQ(e.primary, "/l/main");
  EXPECT_EQ(e.paths, (std::vector<std::string>{"/l/main", "/l/wt"}));
  clock.Advance(std::chrono::seconds(59));
  ListingOf("/l/main", canonical, list, clock.Now());
  EXPECT_EQ(lists, 1) << "two folders of one repository within 60 s";

  // git fails: no folders for a minute, the primary known before.
  answer = Fail(Code::kIoError, "git broke");
  // 59 + 1 = 60 s since the first listing, just old enough to list again.
  clock.Advance(std::chrono::seconds(1));
  e = ListingOf("/l/wt", canonical, list, clock.Now());
  EXPECT_EQ(lists, 2);
  EXPECT_TRUE(e.paths.empty());
  EXPECT_EQ(e.primary, "/l/main");

  // A bare first record names no primary of its own.
  answer = std::vector<Worktree>{{"/l/bare.git", "", "", true}, {"/l/a", "1", "a", false}};
  // The failed listing was itself kept for a minute, so another 60 s must pass before the new
  // answer is asked for.
  clock.Advance(std::chrono::seconds(60));
  e = ListingOf("/l/a", canonical, list, clock.Now());
  EXPECT_EQ(e.primary, "/l/main");
  EXPECT_EQ(e.paths.size(), 2u);
  // This repository has no earlier entry to take a primary from. It brings its own lambda because
  // list expects "/l/main".
  e = ListingOf("/m/bare.git", canonical, [&](const std::string&) { return answer; }, clock.Now());
  EXPECT_EQ(e.primary, "");
}

TEST(PrivateFolders, SkipAndKeepOutOnThisPlatform) {
  EXPECT_TRUE(SkipFolder("/tmp/x"));
  EXPECT_FALSE(SkipFolder("/home/someone/src"));
  EXPECT_FALSE(InPrivateFolder("/home/someone/Documents/x").in);

  ProtectedFolderFn saved = ProtectedFolderCheck();
  ProtectedFolderCheck() = [](const std::string& p) {
    return p.starts_with("/home/someone/Downloads") ? std::string("Downloads") : std::string();
  };
  PrivateFolder pf = InPrivateFolder("/home/someone/Downloads/x/../y");
  EXPECT_TRUE(pf.in);
  EXPECT_EQ(pf.folder, "Downloads");
  EXPECT_FALSE(KeepOutOfWorktrees("/home/someone/Downloads/y")) << "the switch is off";
  SetStayOut(true);
  ::testing::internal::CaptureStderr();
  const bool kept = KeepOutOfWorktrees("/home/someone/Downloads/y");
  const bool skipped = SkipFolder("/home/someone/Downloads/z");
  Result<std::vector<Worktree>> listed = WorktreesContext(Context::Background(),
                                                          "/home/someone/Downloads/y");
  ::testing::internal::GetCapturedStderr();
  // Switch and check are restored ahead of the assertions, since a failing ASSERT_FALSE returns
  // from the test at once.
  SetStayOut(false);
  ProtectedFolderCheck() = saved;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(skipped);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), kErrKeptOut));
}

}  // namespace
}  // namespace kesh::outputs
