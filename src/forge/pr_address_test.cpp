/*
 * Checks the address helpers with tables of raw strings, then against real checkouts. In the
 * tables an empty result means the input was refused. The GitHubCheckout fixture makes git
 * repositories with different origin hosts, so PRURLFor and ResolveRef go through the real remote
 * look-up and not a replaced OriginRemote. The last test goes one layer up, to
 * RepairBareNumberPRs, which folds announcements made as bare numbers into one record under the
 * resolved address.
 */
#include "forge/pr_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge/pr_records.h"
#include "outputs/state/shelves.h"
#include "outputs/state/state_ops.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

TEST(PRAddress, CanonicalAddress) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The first row shows what normalising removes: outer spaces, capitals, the zeros of 0042, a
  // closing slash, the query and the fragment. The largest number kept is that of an unsigned
  // 64-bit integer: 18446744073709551615 passes and one more gives an empty string.
  const std::vector<Case> cases = {
      {" HTTPS://GitHub.COM/Acme/Widgets/pull/0042/?tab=files#top ",
       "https://github.com/acme/widgets/pull/42"},
      {"https://github.com/a/b/pull/7", "https://github.com/a/b/pull/7"},
      {"http://github.com/a/b/pull/7", ""},
      {"https://github.com/a/b/pulls/7", ""},
      {"https://github.com/a/b/pull/0", ""},
      {"https://github.com:443/a/b/pull/7", ""},
      {"https://me@github.com/a/b/pull/7", ""},
      {"https://github.com/a/b/pull/7/files", ""},
      {"https://github.com/a/b/issues/7", ""},
      {"https://gitlab.com/a/b/pull/7", ""},
      {"https://github.com/../b/pull/7", ""},
      {"https://github.com/a/%2E%2E/pull/7", ""},
      {"https://github.com/a%20b/c/pull/7", ""},
      {"https://github.com/a/b/pull/7x", ""},
      {"https://github.com/a/b/pull/99999999999999999999", ""},
      {"not a url", ""},
      // Spellings on either side of the common shape.
      {"https://github.com//a/b/pull/7", "https://github.com/a/b/pull/7"},
      {"https://github.com/A.b-c_D/x/pull/7///", "https://github.com/a.b-c_d/x/pull/7"},
      {"https://github.com/a/b/pull/00", ""},
      {"https://github.com/a/b/Pull/7", ""},
      {"https://github.com/./b/pull/7", ""},
      {"https://github.com/a/b/pull/+7", ""},
      {"https://github.com/a/b/pull/7?", "https://github.com/a/b/pull/7"},
      {"https://github.com/a~b/c/pull/7", "https://github.com/a~b/c/pull/7"},
      {"https://github.com/a/b/pull/18446744073709551615", "https://github.com/a/b/pull/18446744073709551615"},
      {"https://github.com/a/b/pull/18446744073709551616", ""},
      {"https://github.com/a/b//pull/7", ""},
      {"https://github.com/a/b/pull", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(CanonicalPRURL(c.raw), c.want);
  }
  EXPECT_EQ(PRRepositoryID("https://github.com/Acme/Widgets/pull/3"),
            "remote:github.com/acme/widgets");
  // A repository address names no pull request, so it has no canonical form to take an id from.
  EXPECT_EQ(PRRepositoryID("https://github.com/acme/widgets"), "");
}

TEST(PRAddress, GitHubRepositoryIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"remote:github.com/o/r", true},     {"remote:github.com/o/r/x", false},
      {"remote:github.com/o", false},      {"remote:github.com/o:x/r", false},
      {"git:/src/r/.git", false},          {"remote:gitlab.com/o/r", false},
      {"remote:github.com/../r", false},   {"remote:github.com/o/.", false},
      {"remote:github.com/o/r%2f", false}, {"remote:github.com//r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    GitHubRepo r = GitHubRepository(c.id);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.owner, "o");
      EXPECT_EQ(r.repo, "r");
    }
  }
}

TEST(PRAddress, NumbersAndSlugs) {
  struct Case {
    std::string in;
    std::string bare, of_url, slug;
  };
  // Digits come back as written: "#0042" gives 0042, and the zeros are left for CanonicalPRURL to
  // drop.
  const std::vector<Case> cases = {
      {"#0042", "0042", "", ""},
      {" # 12 ", "12", "", ""},
      {"12a", "", "", ""},
      {"#", "", "", ""},
      {"##12", "", "", ""},
      {"\xEF\xBC\x91\xEF\xBC\x92", "", "", ""},  // full-width digits
      {"https://github.com/a/b/pull/17/", "", "17", "a/b/pull/17/"},
      {"https://x.test/a/pull/17/files", "", "", ""},
      {"github.com/a/b/pull/17", "", "", ""},
      {"git@github.com:Acme/Widgets.git", "", "", "Acme/Widgets"},
      {"ssh://git@github.com/a/b", "", "", "a/b"},
      {"git@gitlab.com:a/b.git", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BarePRNumber(c.in), c.bare);
    EXPECT_EQ(PRNumberOfURL(c.in), c.of_url);
    EXPECT_EQ(GitHubSlug(c.in), c.slug);
  }
}

// Two repositories made anew for each test, so a file written by one test cannot change how
// another resolves the same number.
class GitHubCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Sub("widgets");
    kesh::testing::InitRepo(repo_);
    kesh::testing::Git(repo_, {"remote", "add", "origin", "git@github.com:Acme/Widgets.git"});
    other_ = dir_.Sub("elsewhere");
    kesh::testing::InitRepo(other_);
    kesh::testing::Git(other_, {"remote", "add", "origin", "https://gitlab.com/a/b.git"});
  }
  kesh::testing::TempDir dir_;
  std::string repo_, other_;
};

TEST_F(GitHubCheckout, BareNumberBecomesTheRepositorysPullRequest) {
  // Owner and name keep the capitals of the remote, where CanonicalPRURL would give acme/widgets.
  EXPECT_EQ(PRURLFor(repo_, "#12"), "https://github.com/Acme/Widgets/pull/12");
  EXPECT_EQ(PRURLFor(other_, "#12"), "");
  EXPECT_EQ(ResolveRef(repo_, "#12"), "https://github.com/Acme/Widgets/pull/12");
  EXPECT_EQ(ResolveRef(other_, "12"), other_ + "/12");

  // Once a file named 12 exists, the bare number resolves to that path and no longer to a pull
  // request.
  kesh::testing::WriteFile(repo_ + "/12", "notes");
  EXPECT_EQ(ResolveRef(repo_, "12"), repo_ + "/12");
}

TEST_F(GitHubCheckout, BareNumberAnnouncementsFoldIntoOneRecord) {
  State s = NewState();
  const Time early = FromUnix(1000);
  const Time late = FromUnix(2000);
  auto put = [&](std::string id, std::string ref, Time at, std::string title) {
    Announced a;
    a.ID = id;
    a.Kind = "pull_request";
    a.Ref = ref;
    a.Cwd = repo_;
    a.At = at;
    a.Title = title;
    a.Session = "ses_1";
    s.Announced->emplace(id, std::make_shared<const Announced>(a));
  };
  // Both spellings mean pull request 12. The later entry has the long title and the earlier one
  // the short, so the merged record must take At from out_b and Title from out_a.
  put("out_a", "#12", late, "the long title of it");
  put("out_b", "12", early, "short");
  // The review time hangs on out_a and the verdict on out_b, which shows that marks under either
  // old id move to the new one.
  s.Reviewed->emplace("out_a", late);
  s.Verdicts.emplace();
  s.Verdicts->emplace("out_b", std::make_shared<const Verdict>(Verdict{.Verdict = "approved"}));

  RepairBareNumberPRs(s);

  const std::string url = "https://github.com/Acme/Widgets/pull/12";
  const std::string id = ID(url);
  EXPECT_TRUE(s.PRRefsRepaired);
  ASSERT_EQ(s.Announced->size(), 1u);
  const auto& a = s.Announced->at(id);
  EXPECT_EQ(a->ID, id);
  EXPECT_EQ(a->Ref, url);
  EXPECT_EQ(a->At, early);
  EXPECT_EQ(a->Title, "the long title of it");
  EXPECT_EQ(s.Reviewed->at(id), late);
  EXPECT_EQ(s.Verdicts->at(id)->Verdict, "approved");

  // Once per state.
  put("out_c", "#13", late, "");
  // The first run set PRRefsRepaired, so this call leaves out_c under its old id.
  RepairBareNumberPRs(s);
  EXPECT_TRUE(s.Announced->contains("out_c"));
}

}  // namespace
}  // namespace kesh::outputs
