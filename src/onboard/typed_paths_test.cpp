/*
 * Checks typed paths, folder completion, commit times, home spellings, link resolution and date
 * and count wording against real folders, symlinks and git repositories. Each test that touches
 * the disk builds its own temporary tree, and most run a table of inputs and expected texts.
 * Expected paths are computed from the current folder or the resolved temporary root, because
 * neither is known in advance.
 */
#include "onboard/typed_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "onboard/canonical.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::onboard {
namespace {

using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(TypedPaths, ExpandPath) {
  // Relative inputs are made absolute against the current folder, so the expected values have to
  // start from it.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"  ~  ", "/home/me"},
      {"~/src/../work//app/", "/home/me/work/app"},
      {"~bob/x", cwd + "/~bob/x"},
      {"/abs/./p", "/abs/p"},
      {"rel", cwd + "/rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ExpandPath(c.typed, "/home/me"), c.want);
  }
  // Without a home "~" is an ordinary relative name, not an error.
  EXPECT_EQ(ExpandPath("~", ""), cwd + "/~");
}

// Uses three kinds of folder: a checkout with a commit, a plain folder, and a repository that was
// only initialised and so has no commit to report.
TEST(TypedPaths, ResolveCheckoutAndLastCommit) {
  TempDir tmp;
  const std::string repo = tmp.Sub("repo");
  testing::InitRepo(repo);
  fs::create_directories(repo + "/src/deep");
  WriteFile(repo + "/file.txt", "x");
  fs::create_directories(tmp.Sub("plain"));
  const std::string empty = tmp.Sub("empty");
  fs::create_directories(empty);
  testing::Git(empty, {"init", "-q"});

  // Starting two levels down shows that the root comes back, not the typed folder; the empty home
  // does no harm because the path is absolute.
  Result<std::string> r = ResolveCheckout(repo + "/src/deep", "");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, Canonical(repo));
  r = ResolveCheckout("~/repo", tmp.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Canonical(repo));
  struct Bad {
    std::string typed;
    std::string err;
  };
  // One case for each error, in the order ResolveCheckout checks them. A regular file exists but
  // is no directory, so it fails before git is asked.
  const std::vector<Bad> bad = {
      {"  ", "type the path of a git checkout"},
      {repo + "/file.txt", "no such directory: " + repo + "/file.txt"},
      {tmp.Sub("plain"), "not a git checkout: " + tmp.Sub("plain")},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.typed);
    r = ResolveCheckout(b.typed, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), b.err);
  }

  std::optional<Time> at = LastCommitAt(repo);
  ASSERT_TRUE(at.has_value());
  EXPECT_LE(*at, Now());
  // The repository was made moments ago, so its commit must fall within the last hour; a wrong
  // unit or zone shift would land outside.
  EXPECT_GT(*at, Now() - kHour);
  EXPECT_FALSE(LastCommitAt(empty).has_value());
  EXPECT_FALSE(LastCommitAt(tmp.Sub("plain")).has_value());
}

TEST(TypedPaths, CompleteDir) {
  TempDir tmp;
  const std::string h = tmp.path();
  fs::create_directories(h + "/projects");
  fs::create_directories(h + "/proto");
  fs::create_directories(h + "/work/alpha");
  fs::create_directories(h + "/work/.hidden");
  // The file and the link below also start with "pr": if either counted, the prefix shared with
  // "projects" and "proto" would shrink from "pro" to "pr".
  WriteFile(h + "/prfile", "");
  ASSERT_EQ(::symlink((h + "/work").c_str(), (h + "/prlink").c_str()), 0);
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"~/proj", "~/projects/"},
      {"~/pr", "~/pro"},  // two folders; a file and a link to a folder do not count
      // A folder ending in "/" is listed: every folder, hidden ones too,
      // and ".hidden" and "alpha" share nothing.
      {h + "/work/", h + "/work"},
      // The tilde's expansion drops the final "/": the folder itself matches.
      {"~/work/", "~/work/"},
      {h + "/work/a", h + "/work/alpha/"},
      {"~/nothing", "~/nothing"},
      {"   ", "   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(CompleteDir(c.typed, h), c.want);
  }
}

// Home is a symlink here, so the same folder has two spellings, and a path under either must be
// shown with "~".
TEST(TypedPaths, DisplayPathUnderEitherSpellingOfHome) {
  TempDir tmp;
  fs::create_directories(tmp.Sub("real/me"));
  const std::string link = tmp.Sub("me");
  ASSERT_EQ(::symlink(tmp.Sub("real/me").c_str(), link.c_str()), 0);
  const std::string resolved = ResolveSymlinks(tmp.Sub("real/me"));
  // The order matters: the spelling as given comes first, the resolved one second.
  EXPECT_EQ(HomeSpellings(link), (std::vector<std::string>{link, resolved}));
  EXPECT_EQ(DisplayPath(link + "/src", link), "~/src");
  EXPECT_EQ(DisplayPath(resolved + "/src", link), "~/src");
  EXPECT_EQ(DisplayPath(resolved, link), "~");
  // "me2" only shares its first letters with the home "me", so it must stay written in full.
  EXPECT_EQ(DisplayPath(link + "2/src", link), link + "2/src");
  EXPECT_EQ(DisplayPath("/x", ""), "/x");
  EXPECT_TRUE(HomeSpellings("").empty());
}

TEST(TypedPaths, ResolveKeepsTheMissingTailAfterTheDeepestPartThatResolves) {
  TempDir tmp;
  fs::create_directories(tmp.Sub("real/dir/sub"));
  WriteFile(tmp.Sub("file"), "x");
  ASSERT_EQ(::symlink(tmp.Sub("real/dir").c_str(), tmp.Sub("link").c_str()), 0);
  // The target is never created, which leaves a link that exists but cannot be followed.
  ASSERT_EQ(::symlink(tmp.Sub("gone").c_str(), tmp.Sub("dangling").c_str()), 0);
  char buf[PATH_MAX];
  // The temporary root may itself lie behind a link, so the expected paths start from its real
  // location.
  ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
  const std::string r = buf;
  // Builds exactly 64 missing elements, the most that are kept; the last case adds "/n" as the
  // 65th and gets its input back unchanged, link included.
  std::string deep64;
  for (int i = 0; i < 64; ++i) deep64 += "/m";
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {tmp.Sub("link/sub"), r + "/real/dir/sub"},
      {tmp.Sub("link/sub/"), r + "/real/dir/sub"},
      {tmp.Sub("link/x/y/z"), r + "/real/dir/x/y/z"},
      {tmp.Sub("link/sub/../x"), r + "/real/dir/x"},
      {tmp.Sub("link"), r + "/real/dir"},
      // A link to nothing, and an element under a file, are kept as given.
      {tmp.Sub("dangling/x"), r + "/dangling/x"},
      {tmp.Sub("dangling"), r + "/dangling"},
      {tmp.Sub("file/x/y"), r + "/file/x/y"},
      {tmp.Sub("file"), r + "/file"},
      {"/no-such-top-a/b/c", "/no-such-top-a/b/c"},
      // At most 64 missing elements are kept; past that nothing resolves.
      {tmp.Sub("link") + deep64, r + "/real/dir" + deep64},
      {tmp.Sub("link") + deep64 + "/n", tmp.Sub("link") + deep64 + "/n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolveSymlinks(c.path), c.want);
  }
}

TEST(TypedPaths, LastWordsAndCommas) {
  // LastWords reads the local zone, so it is pinned to UTC; tzset makes the C library pick up the
  // new value.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // Half past midnight separates calendar days from elapsed hours: 23:59 was only 31 minutes ago,
  // yet it is "yesterday".
  const Time now = FromCivil(2026, 3, 4, 0, 30);
  EXPECT_EQ(LastWords(Time{}, now), "");
  EXPECT_EQ(LastWords(FromCivil(2026, 3, 4, 0, 1), now), "today");
  EXPECT_EQ(LastWords(FromCivil(2026, 3, 3, 23, 59), now), "yesterday");
  EXPECT_EQ(LastWords(FromCivil(2026, 3, 2, 23, 59), now), "Mar 2");
  EXPECT_EQ(LastWords(FromCivil(2025, 3, 4, 12), now), "Mar 4 2025");
  EXPECT_EQ(LastWords(FromCivil(2026, 1, 1), FromCivil(2026, 1, 1, 23)), "today");
  // The day before is recognised ahead of any year comparison, so New Year's Eve is "yesterday"
  // and not "Dec 31 2025".
  EXPECT_EQ(LastWords(FromCivil(2025, 12, 31, 20), FromCivil(2026, 1, 1, 1)), "yesterday");

  // -100 has three digits plus a sign, which must not be counted as a fourth digit.
  const std::vector<std::pair<int64_t, std::string>> commas = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
      {-100, "-100"}};
  for (const auto& [n, want] : commas) EXPECT_EQ(Comma(n), want) << n;
}

}  // namespace
}  // namespace kesh::onboard
