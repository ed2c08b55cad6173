#include "outputs/repo_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

std::string Real(const std::string& p) { return std::filesystem::canonical(p).string(); }

TEST(FirstWorktree, ReadsTheFirstEntryOnly) {
  struct Case {
    const char* what;
    std::string listing;
    std::optional<std::string> want;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"nul separated", "worktree /r/main\0HEAD abc\0branch refs/heads/main\0\0worktree /r/wt\0HEAD def\0detached\0\0"s,
       "/r/main"},
      {"line separated", "worktree /r/main\nHEAD abc\nbranch refs/heads/main\n\nworktree /r/wt\n", "/r/main"},
      {"bare main entry", "worktree /r/bare.git\0bare\0\0worktree /r/wt\0HEAD def\0\0"s, std::nullopt},
      {"path with blanks", "worktree /r/my repo\0HEAD abc\0\0"s, "/r/my repo"},
      {"empty listing", "", std::nullopt},
      {"no path", "worktree \0HEAD abc\0\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstWorktree(c.listing), c.want);
  }
}

TEST(PrimaryCheckout, FindsTheMainCheckoutFromALinkedWorktree) {
  testing::TempDir tmp;
  const std::string main_repo = tmp.Sub("main");
  testing::InitRepo(main_repo);
  testing::Git(main_repo, {"worktree", "add", "-q", "-b", "feature", tmp.Sub("wt")});
  std::filesystem::create_directories(tmp.Sub("wt/sub"));

  CheckoutCache cache;
  for (const std::string& from : {tmp.Sub("wt"), tmp.Sub("wt/sub"), main_repo}) {
    SCOPED_TRACE(from);
    CheckoutResult r = cache.Primary(from);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(Real(r.path), Real(main_repo));
  }
  std::filesystem::create_directories(tmp.Sub("plain"));
  CheckoutResult none = cache.Primary(tmp.Sub("plain"));
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.path, "");
}

TEST(PrimaryCheckout, RemembersListingsAndFallsBackToTheLastKnownPath) {
  testing::FakeClock clock;
  int calls = 0;
  std::string listing = "worktree /r/main\nHEAD abc\n\n";
  CheckoutCache cache(
      [&](const std::string&) -> Result<std::string> {
        ++calls;
        if (listing.empty()) return Fail(Code::kIoError, "git failed");
        return listing;
      },
      &clock, std::chrono::seconds(60));

  EXPECT_EQ(cache.Primary("/r/main/x").path, "/r/main");
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(cache.Primary("/r/main/x").path, "/r/main");
  EXPECT_EQ(calls, 1) << "a listing is remembered for the window";

  // The repository stops answering: the last known path still does.
  listing.clear();
  clock.Advance(std::chrono::seconds(2));
  CheckoutResult r = cache.Primary("/r/main/x");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.path, "/r/main");

  // A folder never listed successfully is not found.
  CheckoutResult other = cache.Primary("/elsewhere");
  EXPECT_FALSE(other.found);

  // A later listing replaces the remembered path.
  listing = std::string("worktree /r/moved\0HEAD abc\0\0", 28);
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(cache.Primary("/r/main/x").path, "/r/moved");
}

TEST(NotePrivateAccess, SilentByDefaultAndOncePerPathAndReason) {
  ::testing::internal::CaptureStderr();
  NotePrivateAccess("/home/someone/Documents/repo", "looking");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ProtectedFolderFn saved = ProtectedFolderCheck();
  ProtectedFolderCheck() = [](const std::string& p) {
    return p.starts_with("/home/someone/Documents/") ? std::string("Documents") : std::string();
  };
  ::testing::internal::CaptureStderr();
  NotePrivateAccess("/home/someone/Documents/repo/../repo2", "why one");
  NotePrivateAccess("/home/someone/Documents/repo2", "why one");
  NotePrivateAccess("/home/someone/Documents/repo2", "why two");
  NotePrivateAccess("/home/someone/elsewhere", "why one");
  std::string err = ::testing::internal::GetCapturedStderr();
  ProtectedFolderCheck() = saved;
  EXPECT_EQ(err,
            "kesh: reading /home/someone/Documents/repo2 \u2014 why one. That is inside your "
            "Documents folder, so macOS will ask you for access to Documents.\n"
            "kesh: reading /home/someone/Documents/repo2 \u2014 why two. That is inside your "
            "Documents folder, so macOS will ask you for access to Documents.\n");
}

}  // namespace
}  // namespace kesh::outputs
