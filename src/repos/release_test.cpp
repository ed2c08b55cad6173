/*
 * Checks the ordering of version tags on plain strings, then runs the release and worktree queries
 * against real git repositories built in a temporary folder. The fixture makes an upstream, a
 * working repository and a clone, and swaps the shared release runner for one that records each
 * git subcommand before passing it on. Tests clear that record and look at it after a further
 * call: an empty record means the answer was remembered, a filled one that git was asked again.
 */
#include "repos/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/strings.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

std::string RG(const std::string& dir, const std::vector<std::string>& args) {
  return testing::Git(dir, args);
}

TEST(NewestVersionTag, Table) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  // The rows pin the choice down. 1.10.0 beats 1.2.0 because parts compare as numbers, and 1.4.0
  // beats 2.0.0-rc.1 because a pre-release loses to a plain version even when its numbers are
  // higher. A pre-release wins only in the rows that hold nothing else. A prefix such as
  // "release/" is allowed, surrounding spaces are dropped, and "2024.1" and "v2a1.0" count as no
  // version.
  const Case cases[] = {
      {{"v1.2.0", "v1.10.0", "v1.9.3-rc.1"}, "v1.10.0"},
      {{"2.0.0-rc.1", "1.4.0"}, "1.4.0"},
      {{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1"},
       "1.0.0-rc.1"},
      {{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11"},
       "1.0.0-beta.11"},
      {{"2024.1", "v2a1.0", "nightly"}, ""},
      {{"release/1.2", "1.1.9"}, "release/1.2"},
      {{" v1.99999999999999999999 ", "v1.3"}, "v1.99999999999999999999"},
      {{"v1.2.0", "w1.2.0"}, "w1.2.0"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(NewestVersionTag(c.names), c.want);
  }
  // Neighbours are compared both ways round, so a comparison that is right in one direction only
  // fails. The list covers a shorter identifier list before a longer one (alpha, alpha.1), a
  // number before a word (alpha.1, alpha.beta) and 2 before 11.
  const char* order[] = {"alpha", "alpha.1", "alpha.beta", "beta", "beta.2", "beta.11", "rc.1"};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_EQ(ComparePrerelease(order[i], order[i + 1]), -1) << order[i];
    EXPECT_EQ(ComparePrerelease(order[i + 1], order[i]), 1) << order[i];
  }
  // Leading zeros carry no weight, and on the next line the number with more digits is larger
  // although it starts with a 1 and the other with a 9.
  EXPECT_EQ(ComparePrerelease("rc.007", "rc.7"), 0);
  EXPECT_EQ(ComparePrerelease("1.99999999999999999999", "1.100000000000000000000"), -1);
}

// A bare upstream with tags and three merges after the newest release, and
// a clone of it. git questions are counted through the release runner.
class ReleaseRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    // git reads per-user settings from HOME, so a fresh folder keeps the account's own
    // ~/.gitconfig from changing the results.
    env_.Set("HOME", tmp_.Sub("home"));
    std::filesystem::create_directories(tmp_.Sub("home"));
    // Symbolic links are resolved up front because git reports resolved worktree paths, and the
    // WorktreeAges test compares them with strings built from base_.
    base_ = std::filesystem::canonical(tmp_.path()).string();
    up_ = base_ + "/up.git";
    std::filesystem::create_directories(up_);
    RG(up_, {"init", "-q", "--bare"});
    const std::string work = base_ + "/work";
    testing::InitRepo(work);
    RG(work, {"tag", "v1.2.0"});
    RG(work, {"commit", "-q", "--allow-empty", "-m", "rc"});
    RG(work, {"tag", "v1.9.3-rc.1"});
    RG(work, {"commit", "-q", "--allow-empty", "-m", "ten"});
    RG(work, {"tag", "v1.10.0"});
    // Each round adds two commits, one on the side branch and one merge, so six commits follow
    // v1.10.0 but only three lie on the first-parent line. Without --no-ff git would fast-forward
    // main and leave no merge commit.
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      RG(work, {"checkout", "-q", "-b", "side" + n});
      RG(work, {"commit", "-q", "--allow-empty", "-m", "side " + n});
      RG(work, {"checkout", "-q", "main"});
      RG(work, {"merge", "-q", "--no-ff", "-m", "merge " + n, "side" + n});
    }
    RG(work, {"remote", "add", "origin", up_});
    RG(work, {"push", "-q", "origin", "main", "--tags"});
    clone_ = base_ + "/clone";
    RG(base_, {"clone", "-q", up_, clone_});
    // A clone writes no FETCH_HEAD; this fetch creates the file whose time the memo test compares
    // with FetchedAt.
    RG(clone_, {"fetch", "-q"});
    saved_ = ReleaseGit();
    ReleaseGit() = [this](const Context& ctx, const std::string& folder, const GitArgs& args) {
      calls_.push_back(args[0]);
      return GitContext(ctx, folder, args);
    };
  }
  // The runner is process-wide and the installed lambda holds this fixture's address, so it must
  // be replaced before the fixture is destroyed.
  void TearDown() override { ReleaseGit() = saved_; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  std::string base_, up_, clone_;
  std::vector<std::string> calls_;
  ReleaseGitFn saved_;
};

TEST_F(ReleaseRepos, MergesSinceTheNewestTagAndItsMemo) {
  Result<Release> got = MergedSinceRelease(Context::Background(), clone_, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Branch, "origin/main");
  EXPECT_EQ(got->Tag, "v1.10.0");
  EXPECT_EQ(got->Source, "tag");
  ASSERT_EQ(got->Merges.size(), 3u);
  EXPECT_EQ(got->Merges[0].Subject, "merge 3");
  EXPECT_EQ(got->Merges[2].Subject, "merge 1");
  // The tip of origin/main is itself the last merge, so the newest entry must carry exactly that
  // commit id.
  EXPECT_EQ(got->Merges[0].SHA, std::string(TrimSpace(RG(clone_, {"rev-parse", "origin/main"}))));
  EXPECT_FALSE(IsZero(got->Merges[0].At));
  struct stat st{};
  ASSERT_EQ(::stat((clone_ + "/.git/FETCH_HEAD").c_str(), &st), 0);
  // FetchedAt is the modification time of FETCH_HEAD, kept to the nanosecond.
  EXPECT_EQ(got->FetchedAt, FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

  // A hit runs no git and hands out its own list.
  got->Merges.clear();
  calls_.clear();
  Result<Release> again = MergedSinceRelease(Context::Background(), clone_, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Merges.size(), 3u);
  EXPECT_TRUE(calls_.empty());

  // A local commit keeps a remote-tracking default's answer; a fetch does not.
  RG(clone_, {"commit", "-q", "--allow-empty", "-m", "local"});
  (void)MergedSinceRelease(Context::Background(), clone_, nullptr);
  // The commit moved the local main, while the answer was computed from origin/main, which stayed
  // put.
  EXPECT_TRUE(calls_.empty());
  // A fetch rewrites FETCH_HEAD even when nothing new arrives, so the remembered answer no longer
  // holds.
  RG(clone_, {"fetch", "-q"});
  (void)MergedSinceRelease(Context::Background(), clone_, nullptr);
  EXPECT_FALSE(calls_.empty());
}

TEST_F(ReleaseRepos, ALocalDefaultAnswersAgainAfterALocalCommit) {
  const std::string work = base_ + "/work";
  // With the remote gone, its remote-tracking refs go too, and the default has to be the local
  // main.
  RG(work, {"remote", "remove", "origin"});
  ASSERT_EQ(MergedSinceRelease(Context::Background(), work, nullptr)->Branch, "main");
  calls_.clear();
  RG(work, {"commit", "-q", "--allow-empty", "-m", "local"});
  Result<Release> got = MergedSinceRelease(Context::Background(), work, nullptr);
  ASSERT_TRUE(got);
  EXPECT_FALSE(calls_.empty());
  // The three merges plus the local commit just made.
  EXPECT_EQ(got->Merges.size(), 4u);
  EXPECT_TRUE(IsZero(got->FetchedAt));
}

TEST_F(ReleaseRepos, ShallowNoTagAndAMovingRepository) {
  const std::string shallow = base_ + "/shallow";
  RG(base_, {"clone", "-q", "--depth", "1", "file://" + up_, shallow});
  calls_.clear();
  Result<Release> got = MergedSinceRelease(Context::Background(), shallow, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrShallow)) << got.error().text();
  // The shallow clone is refused without its tags ever being listed.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "tag"), 0);

  const std::string plain = base_ + "/plain";
  testing::InitRepo(plain);
  got = MergedSinceRelease(Context::Background(), plain, nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Branch, "main");
  EXPECT_EQ(got->Tag, "");
  EXPECT_EQ(got->Source, "");
  // The repository does have a commit, yet without a release the list stays empty instead of
  // holding the whole history.
  EXPECT_TRUE(got->Merges.empty());

  struct NamesOne : ReleaseForge {
    Result<std::string> LatestRelease(const Context&, const std::string&) override {
      return std::string("v9.9.9");
    }
  } forge;
  // A release the forge names but the checkout lacks is an error; it is not passed over as if
  // there were no release.
  got = MergedSinceRelease(Context::Background(), plain, &forge);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("the forge's release v9.9.9 is not in this checkout's tags"),
            std::string::npos)
      << got.error().text();

  // git commits while it answers: the answer is given, nothing is kept.
  ReleaseGit() = [&](const Context& ctx, const std::string& folder, const GitArgs& args) {
    calls_.push_back(args[0]);
    Result<std::string> out = GitContext(ctx, folder, args);
    // The commit lands after git has produced its log, so the answer describes a state the
    // repository has already left. Keeping it would serve a list without "meanwhile" on the next
    // call.
    if (args[0] == "log") RG(plain, {"commit", "-q", "--allow-empty", "-m", "meanwhile"});
    return out;
  };
  RG(plain, {"tag", "v0.1.0"});
  ASSERT_TRUE(MergedSinceRelease(Context::Background(), plain, nullptr));
  calls_.clear();
  ASSERT_TRUE(MergedSinceRelease(Context::Background(), plain, nullptr));
  EXPECT_FALSE(calls_.empty()) << "an answer kept across a change of the repository";

  // A runner that waits for its context under a 200 ms caller deadline.
  ReleaseGit() = [&](const Context& ctx, const std::string&, const GitArgs& args) -> Result<std::string> {
    calls_.push_back(args[0]);
    // This blocks until the context ends, so the caller's 200 ms has to reach the runner for the
    // call to return before its own 10 s deadline.
    ctx.Done().Wait();
    return Fail(Error(Code::kDeadlineExceeded, "context deadline exceeded"));
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  RG(plain, {"commit", "-q", "--allow-empty", "-m", "more"});
  got = MergedSinceRelease(ctx, plain, nullptr);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasCode(got.error(), Code::kDeadlineExceeded)) << got.error().text();
  ReleaseGit() = saved_;
  calls_.clear();
  ReleaseGit() = [&](const Context& c, const std::string& folder, const GitArgs& args) {
    calls_.push_back(args[0]);
    return GitContext(c, folder, args);
  };
  ASSERT_TRUE(MergedSinceRelease(Context::Background(), plain, nullptr));
  // Nothing in the repository changed since the timed-out call, so a remembered failure would show
  // up here as an empty record.
  EXPECT_FALSE(calls_.empty()) << "asked again";
}

TEST_F(ReleaseRepos, DefaultBranchCases) {
  // origin HEAD removed and init.defaultBranch develop: origin/develop wins.
  RG(clone_, {"remote", "set-head", "origin", "-d"});
  EXPECT_EQ(MergedSinceRelease(Context::Background(), clone_, nullptr)->Branch, "origin/main");
  RG(clone_, {"push", "-q", "origin", "main:develop"});
  RG(clone_, {"fetch", "-q"});
  // The clone now tracks both origin/main and origin/develop, and the configured name decides
  // between them.
  RG(clone_, {"config", "init.defaultBranch", "develop"});
  EXPECT_EQ(MergedSinceRelease(Context::Background(), clone_, nullptr)->Branch, "origin/develop");

  const std::string trunk = base_ + "/trunk";
  std::filesystem::create_directories(trunk);
  RG(trunk, {"init", "-q", "-b", "trunk"});
  RG(trunk, {"commit", "-q", "--allow-empty", "-m", "t"});
  EXPECT_EQ(MergedSinceRelease(Context::Background(), trunk, nullptr)->Branch, "trunk");

  const std::string odd = base_ + "/odd";
  std::filesystem::create_directories(odd);
  RG(odd, {"init", "-q", "-b", "feature"});
  RG(odd, {"commit", "-q", "--allow-empty", "-m", "o"});
  // An unusual name is accepted here, where the repository has just this one branch and it is
  // checked out.
  EXPECT_EQ(MergedSinceRelease(Context::Background(), odd, nullptr)->Branch, "feature");
  RG(odd, {"worktree", "add", "-q", "-b", "other", base_ + "/odd-wt"});
  // Asked from the linked worktree, which is on "other", the same repository yields an error and
  // not a guess between its two branches.
  Result<Release> wt = MergedSinceRelease(Context::Background(), base_ + "/odd-wt", nullptr);
  ASSERT_FALSE(wt);
  EXPECT_TRUE(Is(wt.error(), kErrNoDefaultBranch)) << wt.error().text();
}

TEST_F(ReleaseRepos, WorktreeAges) {
  const std::string work = base_ + "/work";
  RG(work, {"worktree", "add", "-q", "-b", "wt", base_ + "/work-wt"});
  Result<std::vector<WorktreeAge>> ages = WorktreeAges(Context::Background(), work);
  ASSERT_TRUE(ages) << ages.error().text();
  ASSERT_EQ(ages->size(), 2u);
  EXPECT_EQ((*ages)[0].Path, work);
  EXPECT_TRUE((*ages)[0].Primary);
  EXPECT_FALSE((*ages)[1].Primary);
  EXPECT_EQ((*ages)[1].Branch, "wt");
  EXPECT_FALSE(IsZero((*ages)[0].NewestCommit));

  // The upstream is bare, so its own entry is left out and neither linked worktree may be taken
  // for the primary. The second one needs its own branch because git refuses to check out main
  // twice.
  RG(up_, {"worktree", "add", "-q", base_ + "/up-a", "main"});
  RG(up_, {"worktree", "add", "-q", "-b", "b2", base_ + "/up-b", "main"});
  ages = WorktreeAges(Context::Background(), up_);
  ASSERT_TRUE(ages) << ages.error().text();
  ASSERT_EQ(ages->size(), 2u);
  EXPECT_FALSE((*ages)[0].Primary);
  EXPECT_FALSE((*ages)[1].Primary);

  const std::string fresh = base_ + "/fresh";
  std::filesystem::create_directories(fresh);
  RG(fresh, {"init", "-q"});
  ages = WorktreeAges(Context::Background(), fresh);
  ASSERT_TRUE(ages) << ages.error().text();
  ASSERT_EQ(ages->size(), 1u);
  // A repository without commits is still listed, with a zero time in place of an error.
  EXPECT_TRUE(IsZero((*ages)[0].NewestCommit));
}

}  // namespace
}  // namespace kesh::outputs
