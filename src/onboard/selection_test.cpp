/*
 * Exercises the consent record that decides where writing is allowed: path canonicalisation, the
 * moves between selected, declined and seen, and the record of what was written in each
 * repository. The ConsentTree tests run against a real git tree on disk, because link resolution
 * and worktree folding depend on it, while the Selection tests work on plain /x paths. Times are
 * passed in, so expected stamps are exact. Two tests change process-wide state, the current
 * directory and the keep-out hooks, and put it back before they end.
 */
#include "onboard/selection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "onboard/canonical.h"
#include "repos/keep_out.h"
#include "repos/repo_evidence.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::onboard {
namespace {

namespace sfs = std::filesystem;

// Expected strings are built from the resolved temp path, since a temp directory that itself sits
// behind a link would never equal canonical output. sfs::canonical throws when the path does not
// exist.
std::string RealOf(const std::string& p) { return sfs::canonical(p).string(); }

// The 0.7 s fraction makes truncation visible: stored stamps are compared with kT0Second. kT1 is
// 3600 s later and already whole, so it comes back unchanged.
const Time kT0 = FromUnix(1767225600, 700000000);  // 2026-01-01T00:00:00.7Z
const Time kT0Second = FromUnix(1767225600);
const Time kT1 = FromUnix(1767229200);

// A real folder tree: a main checkout with a subfolder, a linked worktree,
// a link to the checkout, a sibling whose name begins the same, and a
// plain folder.
class ConsentTree : public ::testing::Test {
 protected:
  // base_ is resolved before other paths are built from it, and the repository must exist before
  // git can add a worktree. The worktree lies beside main_, so a prefix test cannot find it, while
  // rx shares the prefix "r" and must not match.
  ConsentTree() {
    base_ = RealOf(tmp_.path());
    main_ = base_ + "/r";
    testing::InitRepo(main_);
    testing::Git(main_, {"worktree", "add", "-q", "-b", "side", base_ + "/r-wt"});
    sfs::create_directories(main_ + "/sub");
    sfs::create_directories(base_ + "/rx");
    sfs::create_directories(base_ + "/plain/deep");
    sfs::create_symlink(main_, base_ + "/link");
    sfs::create_symlink(base_ + "/plain", base_ + "/plain-link");
  }

  testing::TempDir tmp_;
  std::string base_;
  std::string main_;
};

TEST_F(ConsentTree, CanonicalFormsResolveLinksAndFoldCheckouts) {
  const std::string cwd = sfs::current_path().string();
  // The relative case needs a known current directory. The loop uses EXPECT, which does not return
  // early, so the old directory is restored after a mismatch too.
  sfs::current_path(base_);
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain/deep", base_ + "/plain/deep"},  // relative: made absolute
      {base_ + "/plain//deep/", base_ + "/plain/deep"},
      {base_ + "/plain-link/deep", base_ + "/plain/deep"},
      {base_ + "/plain-link/not/yet", base_ + "/plain/not/yet"},  // missing tail kept
      {main_ + "/sub", main_},
      {base_ + "/r-wt", main_},
      {base_ + "/link/sub", main_},
      {main_ + "/sub/file.md", main_ + "/sub/file.md"},  // not a folder: not folded
      {base_ + "/rx", base_ + "/rx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Canonical(c.in), c.want);
  }
  sfs::current_path(cwd);
}

TEST_F(ConsentTree, AKeptOutPathStaysAbsoluteAndUnresolved) {
  // The hook is reached by reference and shared by the process. The saved copy must go back, or a
  // lambda that refers to this fixture would outlive it.
  outputs::ProtectedFolderFn saved = outputs::ProtectedFolderCheck();
  outputs::ProtectedFolderCheck() = [&](const std::string& p) {
    // The prefix also matches base_/plain-link, so the link's own path counts as kept out, not
    // just its target.
    return p.starts_with(base_ + "/plain") ? std::string("Downloads") : std::string();
  };
  outputs::SetStayOut(true);
  ::testing::internal::CaptureStderr();
  const std::string kept = Canonical(base_ + "/plain-link/deep/../deep");
  (void)::testing::internal::GetCapturedStderr();
  outputs::SetStayOut(false);
  outputs::ProtectedFolderCheck() = saved;
  // The dots are folded as text, deep/../deep to deep, but plain-link is not replaced by plain.
  EXPECT_EQ(kept, base_ + "/plain-link/deep");
}

TEST_F(ConsentTree, ConsentForTheMainCheckoutCoversItsFoldersAndWorktrees) {
  Selection s;
  s.Confirm({base_ + "/link"}, "terminal", kT0);
  ASSERT_EQ(s.selected.size(), 1u);
  EXPECT_EQ(s.selected[0].path, main_) << "stored in canonical form";
  EXPECT_EQ(s.selected[0].since, kT0Second) << "cut to the second";

  struct Case {
    std::string path;
    bool writable;
  };
  const Case cases[] = {
      {main_, true},
      {main_ + "/sub", true},
      {main_ + "/sub/file.md", true},
      {main_ + "/not/made/yet.md", true},
      {base_ + "/r-wt", true},
      {base_ + "/link/sub", true},
      {base_ + "/rx", false},
      {base_ + "/rx/file", false},
      {base_ + "/plain", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(s.IsWritable(c.path), c.writable);
    // MustBeWritable gives the same decision as a Status, so it holds a value exactly where
    // IsWritable is true.
    EXPECT_EQ(MustBeWritable(c.path, s).has_value(), c.writable);
  }
  EXPECT_EQ(s.SelectedBy(base_ + "/r-wt"), std::optional<std::string>("terminal"));
  EXPECT_EQ(s.SelectedBy(base_ + "/rx"), std::nullopt);

  // The refusal quotes the path as the caller wrote it, not its canonical form.
  Status refused = MustBeWritable("rx/../rx", s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rx/../rx is not a repository Kesh was invited to write in");
  ASSERT_NE(AsRefusal(refused.error()), nullptr);
}

TEST(Selection, EmptyAndAsked) {
  Selection s;
  EXPECT_FALSE(s.Asked());
  EXPECT_TRUE(s.Writable().empty());
  EXPECT_FALSE(s.IsWritable("/"));
  struct Case {
    Time at;
    const char* by;
    bool asked;
  };
  // A time with an empty word still counts as asked; the word "none" or a zero time does not.
  const Case cases[] = {
      {kT0, "terminal", true}, {kT0, "", true}, {kT0, "none", false}, {Time{}, "app", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by);
    s.asked_at = c.at;
    s.asked_by = c.by;
    EXPECT_EQ(s.Asked(), c.asked);
  }
}

TEST(Selection, MovesBetweenSelectedDeclinedAndSeen) {
  Selection s;
  s.Decline({"/x/b", "/x/a", ""}, kT0);
  ASSERT_EQ(s.declined.size(), 2u);
  EXPECT_EQ(s.declined[0].path, "/x/a") << "sorted by path";

  s.Confirm({"/x/a"}, "app", kT0);
  EXPECT_EQ(s.declined.size(), 1u) << "confirming takes it out of declined";
  // The trailing slash names the same repository, so this finds the existing entry and changes
  // neither its word nor its time.
  s.Confirm({"/x/a/"}, "flag", kT1);
  ASSERT_EQ(s.selected.size(), 1u);
  EXPECT_EQ(s.selected[0].by, "app") << "the first word stays";
  EXPECT_EQ(s.selected[0].since, kT0Second);

  s.Unselect({"/x/a"}, kT1);
  EXPECT_TRUE(s.selected.empty());
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].path, "/x/a");
  EXPECT_EQ(s.seen[0].first_seen, kT1);

  s.Unselect({"/x/b"}, kT1);
  EXPECT_EQ(s.seen.size(), 1u) << "a declined repository is not offered again";
  EXPECT_EQ(s.declined.size(), 1u);

  s.Decline({"/x/a"}, kT1);
  EXPECT_TRUE(s.seen.empty()) << "declining takes it out of seen";
  EXPECT_EQ(s.declined.size(), 2u);
  s.Confirm({"/x/c"}, "app", kT1);
  s.Decline({"/x/c"}, kT1);
  EXPECT_TRUE(s.selected.empty()) << "declining takes it out of selected";
}

TEST(Selection, NoteSeenAddsOnlyNewOfferedCandidates) {
  Selection s;
  s.Confirm({"/x/sel"}, "app", kT0);
  s.Decline({"/x/dec"}, kT0);
  // Seven candidates go in and two come out. The result keeps the input's order and spelling,
  // while seen holds sorted canonical paths, so new2 leads one list and new1 the other.
  const std::vector<Candidate> got = s.NoteSeen(
      {{.Path = "/x/new2"},
       {.Path = "/x/excluded", .Excluded = "not a git checkout"},
       {.Path = "/x/sel"},
       {.Path = "/x/dec"},
       {.Path = "/x/new1/"},
       {.Path = "/x/new1"},  // the same repository again
       {.Path = ""}},
      kT1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, "/x/new2");
  EXPECT_EQ(got[1].Path, "/x/new1/") << "returned as given";
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[0].path, "/x/new1");
  EXPECT_EQ(s.seen[1].path, "/x/new2");
  EXPECT_TRUE(s.NoteSeen({{.Path = "/x/new1"}}, kT1).empty()) << "already seen";
}

TEST(Selection, NoteWrittenKeepsOneCharterAndRelativePaths) {
  Selection s;
  // The repeated charter only moves contract and time on, the one outside the repository keeps its
  // absolute path, and the two calls with an empty argument must not bring in "v3".
  s.NoteWritten("/x/r", "/x/r/agents/a.md", "v1", kT0);
  s.NoteWritten("/x/r", "/x/r/agents/a.md", "v2", kT1);
  s.NoteWritten("/x/r", "/elsewhere/b.md", "v2", kT1);
  s.NoteWritten("/x/r", "", "v3", kT1);
  s.NoteWritten("", "/x/r/c.md", "v3", kT1);
  ASSERT_EQ(s.written.size(), 1u);
  // A reference into s.written, usable only until that vector grows; the /x/q entry below is added
  // after its last use.
  const WrittenRepo& w = s.written[0];
  EXPECT_EQ(w.charters, (std::vector<std::string>{"/elsewhere/b.md", "agents/a.md"}));
  EXPECT_EQ(w.contract, "v2");
  EXPECT_EQ(w.at, kT1);

  // The path and the third argument together identify a file record, so one icon.svg gives two
  // records and repeating a pair keeps the earlier time.
  s.NoteWrittenFile("/x/r", "/x/r/.kesh/icon.svg", "icons", kT0);
  s.NoteWrittenFile("/x/r", "/x/r/.kesh/icon.svg", "charts", kT0);
  s.NoteWrittenFile("/x/r", "/x/r/.kesh/icon.svg", "icons", kT1);  // nothing changes
  ASSERT_EQ(w.files.size(), 2u);
  EXPECT_EQ(w.files[0].path, ".kesh/icon.svg");
  EXPECT_EQ(w.files[0].at, kT0Second);
  EXPECT_EQ(w.at, kT1) << "a file record leaves the entry's time";

  s.NoteWrittenFile("/x/q", "/x/q/f", "icons", kT0);
  ASSERT_EQ(s.written.size(), 2u);
  EXPECT_EQ(s.written[0].path, "/x/q") << "sorted by path";
  EXPECT_TRUE(s.written[0].charters.empty());
  EXPECT_EQ(s.written[0].at, kT0Second);

  EXPECT_NE(s.WrittenIn("/x/q/"), nullptr);
  s.ForgetWritten("/x/q/");
  EXPECT_EQ(s.WrittenIn("/x/q"), nullptr);
  EXPECT_EQ(s.written.size(), 1u);
}

TEST(Selection, IconAndChartAnswersPerRepository) {
  Selection s;
  s.NoteIcons("/x/r", IconsAnswer{.answer = "yes", .at = kT0, .covered = {"zed", "amy"}});
  ASSERT_EQ(s.written.size(), 1u);
  EXPECT_EQ(s.written[0].at, kT0Second) << "a new entry takes the answer's time";
  s.NoteCharts("/x/r", IconsAnswer{.answer = "no", .at = kT1});
  // This must not replace the "yes" stored above, which is read back below.
  s.NoteIcons("/x/r", IconsAnswer{.answer = "", .at = kT1});  // no answer word: ignored
  EXPECT_EQ(s.written[0].at, kT0Second);

  std::optional<IconsAnswer> icons = s.IconsFor("/x/r/");
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->answer, "yes");
  EXPECT_EQ(icons->covered, (std::vector<std::string>{"amy", "zed"}));
  EXPECT_TRUE(icons->Covers("zed"));
  EXPECT_FALSE(icons->Covers("bob"));
  ASSERT_TRUE(s.ChartsFor("/x/r"));
  EXPECT_EQ(s.ChartsFor("/x/r")->answer, "no");
  EXPECT_FALSE(s.IconsFor("/x/other"));

  s.NoteCharts("/x/s", IconsAnswer{.answer = "yes", .at = kT1});
  EXPECT_FALSE(s.IconsFor("/x/s")) << "an entry without the field is not an answer";
}

}  // namespace
}  // namespace kesh::onboard
