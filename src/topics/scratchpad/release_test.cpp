// The release line, the totals and the lines that left, over release and
// worktree records read from real git repositories and answers read back
// from a real registry.db.
#include "topics/scratchpad/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "base/zone.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {
namespace {

using kesh::testing::Git;
using kesh::testing::TempDir;

// A fixed instant makes the hour offsets and the expected clock texts below exact. WorktreesOnDisk
// uses the real clock instead, since git stamps its commits with that.
const Time kReleaseNow = FromUnix(1'800'000'000);  // 15 Jan 2027, 08:00 UTC

// Fills only what the tests share: repository, time and zone. UTC keeps clock texts such as 06:05
// the same on any machine, and each test then sets just the records it is about.
scratchpadInputs ReleaseInputs(Time now = kReleaseNow) {
  scratchpadInputs in;
  in.RepoID = "remote:github.com/o/kesh";
  in.Now = now;
  in.Loc = TimeZone::UTC();
  return in;
}

class ScratchpadRelease : public ::testing::Test {
 protected:
  // The tag goes on before the subjects are committed, so the subjects are exactly what came after
  // the release. Tagging needs an existing commit, which InitRepo has to leave behind. An empty
  // tag gives an untagged repository, and empty commits suffice because only subjects and times
  // matter.
  std::string Repo(const std::string& name, const std::vector<std::string>& subjects,
                   const std::string& tag = "v0.23.0") {
    // Resolving symlinks matters where the temporary directory sits behind one, because git
    // reports worktree paths in resolved form.
    const std::string dir = std::filesystem::canonical(dirs_.path()).string() + "/" + name;
    kesh::testing::InitRepo(dir);
    if (!tag.empty()) Git(dir, {"tag", tag});
    for (const std::string& s : subjects) Git(dir, {"commit", "-q", "--allow-empty", "-m", s});
    return dir;
  }
  // A failed read is recorded as a test failure without stopping the test, and an empty Release is
  // returned so that the error result is never dereferenced.
  kesh::outputs::Release Read(const std::string& dir) {
    Result<kesh::outputs::Release> r = defaultScratchRelease()(Context::Background(), dir);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : kesh::outputs::Release{};
  }
  TempDir dirs_;
};

TEST_F(ScratchpadRelease, LinesFromRealRepositories) {
  // A clone of a bare origin, fetched: its branch is origin/main.
  const std::string upstream = Repo("upstream", {"Tidy the docs"}, "v1.2");
  // The bare copy stands in for a server: the second clone gets it as its origin, and the tag and
  // the one commit after it travel along both times.
  const std::string bare = dirs_.path() + "/origin.git";
  Git(dirs_.path(), {"clone", "-q", "--bare", upstream, bare});
  const std::string clone = dirs_.path() + "/clone";
  Git(dirs_.path(), {"clone", "-q", bare, clone});
  // Cloning leaves no FETCH_HEAD file, while an explicit fetch writes one. The fetched case needs
  // a FetchedAt that is set, which is asserted below before anything is built on it.
  Git(clone, {"fetch", "-q", "origin"});
  const kesh::outputs::Release fetched = Read(clone);
  ASSERT_EQ(fetched.Branch, "origin/main");
  ASSERT_FALSE(IsZero(fetched.FetchedAt));
  // Differs from the fetched record in the fetch time alone, so a different check text can only
  // come from that branch of release.
  kesh::outputs::Release never = fetched;
  never.FetchedAt = Time{};
  const TimeZone utc = TimeZone::UTC();

  struct Case {
    std::string name;
    kesh::outputs::Release release;
    std::string headline;
    std::string check;
  };
  // The first two cases differ by one subject. "Add x (#2)" counts as a squashed pull request, but
  // a plain "Add x" does not, and that single commit turns all three into "changes" and brings the
  // branch name into the headline. The last two cases have one commit each and so cover the
  // singular "is".
  const std::vector<Case> cases = {
      {"merges and squashes on a local branch",
       Read(Repo("prs", {"Merge pull request #1 from o/a", "Add x (#2)", "Merge pull request #3 from o/b"})),
       "3 pull requests merged since v0.23.0 are not in a release yet",
       "From local refs; this repository has no origin to fetch from."},
      {"one squash without its number",
       Read(Repo("mixed", {"Merge pull request #1 from o/a", "Add x", "Fix y (#3)"})),
       "3 changes on main since v0.23.0 are not in a release yet",
       "From local refs; this repository has no origin to fetch from."},
      {"one plain commit, fetched", fetched, "1 change on origin/main since v1.2 is not in a release yet",
       "As of your last fetch, " + scratchDay(utc, fetched.FetchedAt) + " " +
           scratchClock(utc, fetched.FetchedAt) + "."},
      {"the same never fetched", never, "1 change on origin/main since v1.2 is not in a release yet",
       "From local refs; never fetched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = ReleaseInputs();
    in.Release = c.release;
    scratchpadPage page;
    // A new build for each case starts with no entries, which is what lets the size check below
    // expect exactly one.
    scratchBuild b(in);
    b.release(page);
    const std::vector<scratchpadEntry>& out = b.entries;
    EXPECT_EQ(page.NoRelease, "");
    ASSERT_EQ(out.size(), 1u);
    const scratchpadEntry& e = out[0];
    EXPECT_EQ(e.Headline, c.headline);
    EXPECT_EQ(e.Check.Text, c.check);
    // For the never-fetched case this compares two zero times: the entry carries the missing time
    // as it is and does not put the current time in its place.
    EXPECT_EQ(e.Check.At, c.release.FetchedAt);
    EXPECT_EQ(e.ID, "release:" + c.release.Tag);
    EXPECT_EQ(e.Kind, "not_proven");
    EXPECT_EQ(e.section, "not_proven");
    EXPECT_EQ(e.State, "item");
    EXPECT_EQ(e.Source.Kind, "git");
    EXPECT_EQ(e.Source.Label, "git \u00b7 " + c.release.Branch);
    // Recomputed from the same three parts in the same order. A change to the parts would give
    // stored versions a new value, so this pins them.
    EXPECT_EQ(e.CheckVersion,
              scratchHash({"release", c.release.Tag, std::to_string(c.release.Merges.size())}));
    EXPECT_EQ(e.at, c.release.Merges.front().At);
    EXPECT_TRUE(e.Words.empty() && e.SaidBy.empty() && e.Actions.empty());
    // The actions are looked up by section and source kind, not stored by release, so the entry
    // must carry both values for dismiss to be offered.
    EXPECT_EQ(scratchSectionActions(e.section, e.Source.Kind), std::vector<std::string>{"dismiss"});
  }
}

// Three ways to get no entry, of which only the missing tag leaves a note on the page.
TEST_F(ScratchpadRelease, NoTagAFailedReadOrNothingSince) {
  scratchpadInputs in = ReleaseInputs();
  in.Release = Read(Repo("untagged", {"Add x (#2)"}, ""));
  // The release line and the note it leaves, from a build of in.
  auto built = [](const scratchpadInputs& in) {
    scratchpadPage page;
    scratchBuild b(in);
    b.release(page);
    return std::make_pair(page.NoRelease, b.entries.size());
  };
  EXPECT_EQ(built(in), std::make_pair(std::string("No release tag in this repository"), size_t{0}));

  // The untagged record is still in place, so the vanished note shows that the error is tested
  // before the tag: a read that failed says nothing about whether a tag exists.
  in.ReleaseErr = Error("git rev-list: broken");
  EXPECT_EQ(built(in), std::make_pair(std::string(), size_t{0}));

  in = ReleaseInputs();
  in.Release = Read(Repo("released", {}));
  // Without this, a read that lost its tag would also give no entry, and the case would no longer
  // prove that an empty list of merges is what keeps the line away.
  ASSERT_EQ(in.Release.Tag, "v0.23.0");
  EXPECT_EQ(built(in), std::make_pair(std::string(), size_t{0}));
}

// Returns a pointer into the page, so the page must outlive it. An absent section gives null,
// which callers assert against before reading.
const scratchpadSection* SectionOf(const scratchpadPage& page, std::string_view kind) {
  for (const scratchpadSection& s : page.Sections)
    if (s.Kind == kind) return &s;
  return nullptr;
}

// Declared ahead of its definition because the page test uses it first. The default question
// belongs on this declaration only; C++ rejects repeating it on the definition.
registry::OwnerAnswerRow TotalsAnswer(const std::string& tool, Time at, std::vector<std::string> labels,
                              std::string typed, std::string question = "How should we test?");

// The page build places each finder's lines: the release line under
// "not_proven" offering only dismiss, the lost question under "paused"
// with the line that left beside it, and the totals.
TEST_F(ScratchpadRelease, ThePageCarriesTheReleaseLostQuestionsTotalsAndLinesThatLeft) {
  scratchpadInputs in = ReleaseInputs();
  in.ShortName = "kesh";
  in.Release = Read(Repo("page", {"Merge pull request #1 from o/a", "Add x (#2)", "Merge pull request #3 from o/b"}));
  in.LostQuestions = {{.ID = "q1", .Session = "ses-1", .Agent = "reviewer", .Question = "Which port should I use?",
                       .EndedAt = kReleaseNow - kHour}};
  // Three is the smallest number of equal answers that totals keeps. The tool ids differ so that
  // the rows stand for separate answers.
  for (const char* tool : {"t1", "t2", "t3"})
    in.Answers.push_back(TotalsAnswer(tool, kReleaseNow - kHour, {}, "use the staging db"));
  ScratchpadItem gone;
  // The "lost:" prefix sends leftWhy to the lost-question reasons before it looks at faded items
  // or tasks. The session part, ses-9, matches the key given in LostSessions below.
  gone.Fingerprint = "lost:ses-9/q9";
  gone.Kind = "paused";
  gone.Headline = "reviewer asked you something, and its session ended before you answered: \"Ready?\"";
  in.Items = {gone};
  in.LostSessions = scratchLostSessions{{"ses-9", "gone"}};

  const scratchpadPage page = buildScratchpadReads(in).first;
  const scratchpadSection* proven = SectionOf(page, "not_proven");
  ASSERT_NE(proven, nullptr);
  ASSERT_EQ(proven->Items.size(), 1u);
  const scratchpadEntry& r = proven->Items[0];
  EXPECT_EQ(r.Headline, "3 pull requests merged since v0.23.0 are not in a release yet");
  EXPECT_EQ(r.Source.Label, "git \u00b7 main");
  EXPECT_EQ(r.Check.Text, "From local refs; this repository has no origin to fetch from.");
  EXPECT_EQ(r.Actions, std::vector<std::string>{"dismiss"});

  const scratchpadSection* paused = SectionOf(page, "paused");
  ASSERT_NE(paused, nullptr);
  // Only the question of ses-1 is an open item here. The one of ses-9 is known from a stored item
  // alone, so it shows up among the lines that left.
  ASSERT_EQ(paused->Items.size(), 1u);
  EXPECT_EQ(paused->Items[0].Headline,
            "reviewer asked you something, and its session ended before you answered: \"Which port should I use?\"");
  ASSERT_EQ(paused->Left.size(), 1u);
  EXPECT_EQ(paused->Left[0].Line, "Left the list today: Kesh no longer has a record of reviewer's session.");
  // The stored item has no leaving time and the page is not held, so the time of the build is
  // used.
  EXPECT_EQ(paused->Left[0].At, kReleaseNow);

  ASSERT_FALSE(page.Totals.empty());
  EXPECT_EQ(page.Totals[0].Text, "3 \"use the staging db\" answers in 3 days");
}

registry::OwnerAnswerRow TotalsAnswer(const std::string& tool, Time at, std::vector<std::string> labels,
                              std::string typed, std::string question) {
  // Session and repository are the same in all rows, and the tool id tells them apart. The
  // predicate cases can reuse the id "1" because they never reach the store.
  registry::OwnerAnswerRow a;
  a.SessionID = "ses-1";
  a.ToolUseID = tool;
  a.RepoKey = "remote:github.com/o/kesh";
  a.RepoKnown = true;
  a.Cwd = "/w";
  a.AnsweredAt = at;
  a.Question = std::move(question);
  a.Labels = std::move(labels);
  a.FreeText = std::move(typed);
  return a;
}

// The answers as the registry gives them back.
std::vector<registry::OwnerAnswerRow> StoredAnswers(const std::vector<registry::OwnerAnswerRow>& rows) {
  // Declared before the registry so that it is destroyed after it: the directory must still exist
  // while the store closes.
  TempDir state;
  auto reg = registry::Registry::New(state.path());
  Status st = reg->OwnerWords().AddOwnerAnswers(rows);
  EXPECT_TRUE(st) << st.error().text();
  // Reading from the zero time returns old rows too, which leaves the three-day window for totals
  // to apply.
  auto back = reg->OwnerWords().OwnerAnswers(Time{});
  EXPECT_TRUE(back) << back.error().text();
  return back ? *back : std::vector<registry::OwnerAnswerRow>{};
}

// The totals lines of a build of in, each with its check in brackets.
std::vector<std::string> TotalTexts(const scratchpadInputs& in) {
  scratchBuild b(in);
  std::vector<std::string> out;
  // A line without a check gets no brackets, so an expected text also shows whether a check was
  // set.
  for (const auto& l : b.totals()) out.push_back(l.Text + (l.Check.empty() ? "" : " [" + l.Check + "]"));
  return out;
}

TEST(ScratchpadTotals, RepeatedAnswersFromTheRegistry) {
  const Time t = kReleaseNow - kHour;
  // Shared by all calls of times, so the ids stay distinct even when several groups are joined
  // into one case.
  int n = 0;
  auto times = [&](int k, const std::string& typed, std::vector<std::string> labels = {}) {
    std::vector<registry::OwnerAnswerRow> rows;
    for (int i = 0; i < k; ++i) rows.push_back(TotalsAnswer("tu" + std::to_string(n++), t, labels, typed));
    return rows;
  };
  auto join = [](std::vector<std::vector<registry::OwnerAnswerRow>> parts) {
    std::vector<registry::OwnerAnswerRow> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    std::string name;
    std::vector<registry::OwnerAnswerRow> rows;
    std::vector<std::string> want;
  };
  std::vector<registry::OwnerAnswerRow> old = times(3, "use the staging db");
  // One hour past the three days, which makes 72 hours. The count of three would be enough, so
  // only the age can keep this answer out.
  for (auto& a : old) a.AnsweredAt = kReleaseNow - 73 * kHour;
  // In the ordering case the counts are dd 3, cc 4, aa 3 and bb 3: cc leads, the ties follow by
  // text, and dd falls off as the fourth. In the last case the typed words stop the pick from
  // being a gate answer, so label and text are counted as one phrase.
  const std::vector<Case> cases = {
      {"two are not enough", times(2, "use the staging db"), {}},
      {"three, said with other case and spacing",
       join({times(2, "use the staging db"), times(1, "Use the  staging DB!")}),
       {"3 \"use the staging db\" answers in 3 days"}},
      {"outside the window", old, {}},
      {"stock picks and gate actions never count",
       join({times(3, "", {"Yes"}), times(3, "", {"Approve \u2014 open the PR"}), times(3, "", {"open it"})}),
       {}},
      {"the top three by count, then text",
       join({times(3, "dd"), times(4, "cc"), times(3, "aa"), times(3, "bb")}),
       {"4 \"cc\" answers in 3 days", "3 \"aa\" answers in 3 days", "3 \"bb\" answers in 3 days"}},
      {"a pick with typed words counts as said together",
       times(3, "and the tests", {"B) Keep files"}),
       {"3 \"B) Keep files and the tests\" answers in 3 days"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = ReleaseInputs();
    in.Answers = StoredAnswers(c.rows);
    // Guards the cases that expect no lines: if the store dropped or merged rows, they would pass
    // without testing the filters.
    ASSERT_EQ(in.Answers.size(), c.rows.size());
    EXPECT_EQ(TotalTexts(in), c.want);
  }
}

TEST_F(ScratchpadRelease, WorktreesOnDisk) {
  const Time now = Now();
  const std::string dir = Repo("trees", {});
  Git(dir, {"worktree", "add", "-q", "-b", "fresh", dir + "-fresh"});
  Git(dir, {"worktree", "add", "-q", "-b", "stale", dir + "-stale"});
  // Only the committer date is moved back, five days against a limit of 96 hours, and the age
  // follows that date. The commit is made inside the stale worktree, so the fresh one keeps its
  // recent commit.
  Git(dir + "-stale", {"commit", "-q", "--allow-empty", "-m", "old work"},
      {"GIT_COMMITTER_DATE=" + FormatRFC3339(now - 5 * 24 * kHour)});
  Result<std::vector<kesh::outputs::WorktreeAge>> trees = defaultScratchWorktrees()(Context::Background(), dir);
  ASSERT_TRUE(trees) << trees.error().text();
  // The main checkout is listed along with the two linked worktrees; totals skips it by its
  // Primary flag, hence the "2" expected below.
  ASSERT_EQ(trees->size(), 3u);

  // Names both the worktrees and a removal phrase, "clean up". The first makes typed removals
  // count, the second lets a bare "Yes" count as well.
  const std::string q = "Should I clean up the worktrees?";
  auto removal = [&](const std::string& tool, std::vector<std::string> labels, std::string typed) {
    return TotalsAnswer(tool, now - kHour, std::move(labels), std::move(typed), q);
  };
  std::vector<registry::OwnerAnswerRow> rows = {removal("r1", {}, "remove the worktrees"),
                                                removal("r2", {}, "remove the worktrees"),
                                                removal("r3", {}, "remove the worktrees")};
  scratchpadInputs in = ReleaseInputs(now);
  in.Answers = StoredAnswers(rows);
  in.Worktrees = *trees;
  EXPECT_EQ(TotalTexts(in),
            std::vector<std::string>{
                "3 \"remove the worktrees\" answers in 3 days, yet 2 worktrees are on disk besides the "
                "main checkout; 1 is older than 4 days [checked from git worktree list]"});
  // An approval counts when its question asks to remove; the record's text
  // is the one said most, ties to the smallest.
  rows.push_back(removal("r4", {"Yes"}, ""));
  for (const char* tool : {"r5", "r6", "r7"}) rows.push_back(removal(tool, {}, "delete the worktrees"));
  in.Answers = StoredAnswers(rows);
  // The count is 3 + 1 + 3 = 7 over all wordings. Both typed wordings stand at three, and "delete"
  // sorts before "remove", so it gives the text.
  EXPECT_EQ(TotalTexts(in),
            std::vector<std::string>{
                "7 \"delete the worktrees\" answers in 3 days, yet 2 worktrees are on disk besides the "
                "main checkout; 1 is older than 4 days [checked from git worktree list]"});

  // Without removal answers, and one linked worktree.
  Git(dir, {"worktree", "remove", dir + "-stale"});
  // The list has to be read again after the removal, since the earlier result still holds the
  // stale worktree. Git removes that one without force because its work was committed.
  trees = defaultScratchWorktrees()(Context::Background(), dir);
  ASSERT_TRUE(trees) << trees.error().text();
  // A single answer on another subject is neither a removal nor frequent enough, so no record
  // survives and the worktree text must stand as its own line.
  in.Answers = StoredAnswers({TotalsAnswer("x1", now - kHour, {}, "ship it on friday")});
  in.Worktrees = *trees;
  EXPECT_EQ(TotalTexts(in),
            std::vector<std::string>{"1 worktree is on disk besides the main checkout; 0 are older than 4 days "
                                     "[checked from git worktree list]"});
  // Git lists the main worktree first, so only the primary checkout is left. With no linked
  // worktree there is no text to show.
  in.Worktrees = {trees->front()};
  EXPECT_TRUE(TotalTexts(in).empty());
}

TEST(ScratchpadPredicates, ApprovalGateAndRemoval) {
  struct Case {
    std::string name;
    registry::OwnerAnswerRow a;
    bool approval;
    bool gate;
    bool removal;
  };
  // Names worktrees but holds none of the removal words, since "tidy" is not among them. Approving
  // it therefore must not count as a removal.
  const std::string trees = "Shall I tidy the worktrees?";
  // The removal rows show where the words may come from. "prune them" is typed, and its question
  // supplies "working trees"; "Tear down both" is a picked label and no approval, so the label
  // itself is searched. "remove the cache" fails because nothing in its question or labels
  // mentions a worktree.
  const std::vector<Case> cases = {
      {"yes", TotalsAnswer("1", kReleaseNow, {"Yes"}, ""), true, true, false},
      {"approve with a gate action", TotalsAnswer("1", kReleaseNow, {"Approve \u2014 open the PR"}, ""), true, true, false},
      {"no", TotalsAnswer("1", kReleaseNow, {"No"}, ""), false, true, false},
      {"a gate action alone", TotalsAnswer("1", kReleaseNow, {"Open the PR"}, ""), false, true, false},
      {"yes with typed words", TotalsAnswer("1", kReleaseNow, {"Yes"}, "and more"), false, false, false},
      {"no pick", TotalsAnswer("1", kReleaseNow, {}, ""), false, false, false},
      {"an approval of a question that only tidies", TotalsAnswer("1", kReleaseNow, {"Yes"}, "", trees), true, true, false},
      {"typed removal of working trees", TotalsAnswer("1", kReleaseNow, {}, "prune them", "The working trees pile up"),
       false, false, true},
      {"removal words without worktrees", TotalsAnswer("1", kReleaseNow, {}, "remove the cache"), false, false, false},
      {"a picked label that tears them down", TotalsAnswer("1", kReleaseNow, {"Tear down both"}, "", trees), false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approvalOnly(c.a), c.approval);
    EXPECT_EQ(gateAnswerOnly(c.a), c.gate);
    EXPECT_EQ(worktreeRemoval(c.a), c.removal);
  }
}

// The last sighting defaults to one hour before the build and matters only for paused items, where
// leftWhy compares it with the start of a task's latest attempt.
ScratchpadItem LeftItem(std::string id, std::string kind, std::string headline, Time left,
                              Time last_seen = kReleaseNow - kHour) {
  ScratchpadItem it;
  it.Fingerprint = std::move(id);
  it.RepoKey = "remote:github.com/o/kesh";
  it.Kind = std::move(kind);
  it.FirstSeen = kReleaseNow - 48 * kHour;
  it.LastSeen = last_seen;
  it.LeftAt = left;
  it.Headline = std::move(headline);
  return it;
}

TEST(ScratchpadLeft, LinesThatLeftAndWhy) {
  scratchpadInputs in = ReleaseInputs();
  kesh::work::ScratchpadTask resumed;
  resumed.ID = "T-7";
  resumed.State = "in_progress";
  kesh::work::Attempt first;
  first.StartedAt = kReleaseNow - 72 * kHour;
  kesh::work::Attempt again;
  // This is 6,900 seconds, or 1 hour 55 minutes, before the build at 08:00. Only the last attempt
  // is consulted; the first, 72 hours back, would be too old to explain the item leaving.
  again.StartedAt = FromUnix(1'799'993'100);  // 15 Jan 2027, 06:05 UTC
  resumed.Attempts = {first, again};
  kesh::work::ScratchpadTask done;
  done.ID = "T-9";
  done.State = "completed";
  // The promise case relies on "completed" being a closed state, so that is settled here before
  // the lines are compared.
  ASSERT_TRUE(done.Closed());
  in.Tasks = {resumed, done};
  // Item a names T-3, which has no task, so the search has to move on to T-7. Items c, f and g
  // give no line: c left 25 hours ago, beyond the 24-hour window, f has no headline and g is still
  // present. That leaves a, b, d, e and h.
  in.Items = {
      LeftItem("a", "quiet:paused", "Waiting on T-3 and T-7 to move.", kReleaseNow - 2 * kHour),
      LeftItem("b", "promise", "Promised T-9 today.", kReleaseNow - 3 * kHour),
      LeftItem("c", "statement", "Gone for a while", kReleaseNow - 25 * kHour),
      LeftItem("d", "statement", "Faded away.", kReleaseNow - 4 * kHour),
      LeftItem("e", "statement", "Just left", Time{}),
      LeftItem("f", "statement", "", kReleaseNow - kHour),
      LeftItem("g", "statement", "Still here", kReleaseNow - kHour),
      // Resumed more than a day before it was last seen: not why it left.
      LeftItem("h", "paused", "Paused T-7.", kReleaseNow - 5 * kHour, FromUnix(1'799'993'100) + 25 * kHour),
  };
  const std::set<std::string> faded = {"d"};
  const std::set<std::string> present = {"g"};

  struct Want {
    std::string section;
    std::string line;
    Time at;
  };
  auto lines = [&](bool hold) {
    scratchBuild b(in);
    // Runs before left, whose reasons look tasks up by id through taskOf.
    b.index();
    b.faded = faded;
    std::vector<std::string> out;
    for (const scratchLeaving& l : b.left(present, hold))
      out.push_back(l.section + "|" + l.left.Line + "|" + FormatRFC3339(l.left.At));
    return out;
  };
  const std::string at = "|" + FormatRFC3339(kReleaseNow);
  // Newest leaving time first: e takes the build time, then a, b, d and h follow at two, three,
  // four and five hours back. For h the resume lies 25 hours before the last sighting, outside the
  // 24 hours allowed, and T-7 is not closed, so its headline is repeated with a single full stop.
  EXPECT_EQ(lines(false), (std::vector<std::string>{
                              "statement|Left the list today: Just left." + at,
                              "paused|Left the list today: T-7 was resumed at 06:05.|" +
                                  FormatRFC3339(kReleaseNow - 2 * kHour),
                              "promise|Left the list today: T-9 is completed.|" + FormatRFC3339(kReleaseNow - 3 * kHour),
                              "statement|Left the list today: Faded away (older than 7 days).|" +
                                  FormatRFC3339(kReleaseNow - 4 * kHour),
                              "paused|Left the list today: Paused T-7.|" + FormatRFC3339(kReleaseNow - 5 * kHour),
                          }));
  // A held page lists no line without its leaving time.
  EXPECT_EQ(lines(true).size(), 4u);
  // With e held back, the line of item a moves to the front. Its kind was stored as
  // "quiet:paused", so this also shows that the prefix is stripped from the section.
  EXPECT_EQ(lines(true).front().substr(0, 6), "paused");
}

}  // namespace
}  // namespace kesh::topics::scratchpad
