/*
 * Runs each finishing operation on small pages built in memory and measures ages from one fixed
 * instant, so the expected numbers are exact. Operations that write into the page are checked by
 * reading the rows and people back, and those that return a value by comparing it with the wanted
 * one. Tests share only that constant and the conflict fixture, which is built afresh in each test
 * that uses it, so they can run in any order.
 */
#include "topics/team/page/finish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::team {
namespace {

// Times below are written as offsets from this instant, so the expected age can be read off the
// offset: kFinishNow - 400 * kSecond gives 400.
const Time kFinishNow = FromCivil(2026, 3, 5, 12, 0, 0);

// A tag depends on the whole list of remotes, not on the row alone: a/api becomes "api" beside
// acme/web, but b/api keeps its owner beside a/api because "api" would name both.
TEST(TagRows, OneRepositoryTagsNothingAndSharedLastPartsAreQualified) {
  struct Case {
    std::vector<std::string> remotes;
    std::string repo;
    std::string want;
  };
  const Case cases[] = {
      {{"github.com/acme/api"}, "github.com/acme/api", ""},
      {{"github.com/acme/api", "github.com/acme/web"}, "github.com/acme/api", "api"},
      {{"github.com/a/api", "github.com/b/api"}, "github.com/b/api", "b/api"},
      {{"github.com/a/api", "github.com/b/api"}, "", ""},
      // Another spelling of the same repository is not "another" one.
      {{"github.com/a/api", "github.com/acme/web"}, "GitHub.com/A/api", "api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    wire::Team page;
    // The seeded tag tells "left alone" from "written as empty": it must survive when there is one
    // remote, and be overwritten by "" when there are two and the row's Repo is empty.
    page.waiting_on_you.push_back({.repo = c.repo, .tag = "stale"});
    page.landed.push_back({.repo = c.repo});
    page.in_motion.push_back({.repo = c.repo});
    page.asked_elsewhere.push_back({.repo = c.repo});
    page.idle.push_back({.repo = c.repo});
    page.not_taken.push_back({.repo = c.repo});
    tagRows(page, c.remotes);
    const std::string stale = c.remotes.size() < 2 ? "stale" : c.want;
    EXPECT_EQ(page.waiting_on_you[0].tag, stale);
    EXPECT_EQ(page.landed[0].tag, c.want);
    EXPECT_EQ(page.in_motion[0].tag, c.want);
    EXPECT_EQ(page.asked_elsewhere[0].tag, c.want);
    EXPECT_EQ(page.idle[0].tag, c.want);
    EXPECT_EQ(page.not_taken[0].tag, c.want);
  }
}

TEST(IdleFolds, CountThePageAndEachPerson) {
  wire::Team page;
  // cy has no idle rows but starts with a fold, so the test fails if people without rows are
  // skipped instead of having their fold emptied.
  page.people = {{.login = "ann"}, {.login = "bob"}, {.login = "cy", .idle_fold = "old"}};
  // bob's rows are not adjacent, so counting has to go by login: bob 3, ann 1, page 4.
  for (const char* login : {"bob", "ann", "bob", "bob"}) page.idle.push_back({.login = login});
  idleFolds(page);
  EXPECT_EQ(page.idle_fold, "4 idle");
  EXPECT_EQ(page.people[0].idle_fold, "1 idle");
  EXPECT_EQ(page.people[1].idle_fold, "3 idle");
  EXPECT_EQ(page.people[2].idle_fold, "");

  // A second run on the same page must work from the rows as they are now, replacing the earlier
  // "4 idle" and "3 idle" with empty text.
  page.idle.clear();
  idleFolds(page);
  EXPECT_EQ(page.idle_fold, "");
  EXPECT_EQ(page.people[1].idle_fold, "");
  EXPECT_EQ(IdleFoldLabel(-2), "");
}

// A page where bob has two ready tasks and one active, and this machine's
// summary three tasks.
struct ConflictFixture {
  wire::Team page;
  Summary mine;
  ConflictFixture() {
    wire::TeamPerson bob{.login = "bob"};
    // Page rows carry their age in seconds, while the summary's tasks below carry a start time, so
    // the two sides of a conflict get their ages by different routes.
    bob.root_tasks = {
        {.id = "T-5", .title = "Raw string tests", .state = "ready", .age_s = 500},
        {.id = "T-6", .title = "Escapes", .summary = "Escapes are kept", .state = "ready", .age_s = 60},
        {.id = "T-7", .title = "Busy", .state = "active", .age_s = 60},
    };
    // bob must stay at index 1, because a later test adds a row through people[1].
    page.people = {{.login = "ann", .me = true}, bob};
    mine.root_tasks = {
        {.id = "T-9", .title = "Lexer cleanup", .state = "ready", .since = kFinishNow - 400 * kSecond},
        {.id = "T-10", .title = "Docs", .summary = "The docs say it", .state = "ready"},
        {.id = "T-11", .title = "Held", .state = "active", .since = kFinishNow - kHour},
    };
  }
};

Overlap overlapOf(std::string with, std::string yours, std::string your_path, std::string theirs,
                  std::string their_path) {
  // Kind and strength keep their defaults; the results expected below turn on login, task ids,
  // states and paths.
  Overlap o;
  o.with = std::move(with);
  o.yours.task = std::move(yours);
  o.yours.path = std::move(your_path);
  o.theirs.task = std::move(theirs);
  o.theirs.path = std::move(their_path);
  return o;
}

TEST(QueuedConflicts, ReadyOnBothSidesWithAPath) {
  ConflictFixture f;
  // The first two entries give a conflict. The others each break a single condition while the rest
  // hold, so dropping one check would add a third result.
  const std::vector<Overlap> overlaps = {
      overlapOf("bob", "T-9", "mine.go", "T-5", "lexer.go"),
      overlapOf("bob", "T-10", "docs.md", "T-6", ""),        // their path missing: yours
      overlapOf("bob", "T-9", "", "T-7", "x.go"),            // theirs active
      overlapOf("bob", "T-11", "", "T-5", "x.go"),           // yours active
      overlapOf("bob", "T-9", "", "T-5", ""),                // no path at all
      overlapOf("carol", "T-9", "", "T-5", "x.go"),          // not on the page
      overlapOf("bob", "T-404", "", "T-5", "x.go"),          // not in the summary
  };
  const std::vector<wire::TeamQueuedConflict> got = queuedConflicts(f.page, overlaps, kFinishNow, f.mine);
  // Stops the test here on a wrong count, since the lines below index into the result.
  ASSERT_EQ(got.size(), 2u);
  // Both sides name a path here and theirs is taken, lexer.go over mine.go.
  EXPECT_EQ(got[0].path, "lexer.go");
  // The label rounds down to whole minutes: 400 s is 6 min and the 500 s below is 8 min. The login
  // stays empty on this side, where the label says "yours".
  EXPECT_EQ(got[0].yours, (wire::TeamConflictSide{"T-9", "", "Lexer cleanup", 400, "T-9 · yours · ready 6 min"}));
  EXPECT_EQ(got[0].theirs, (wire::TeamConflictSide{"T-5", "bob", "Raw string tests", 500, "T-5 · bob · ready 8 min"}));
  EXPECT_EQ(got[1].path, "docs.md");
  // A task without a since is aged 0; the summary wins over the title.
  EXPECT_EQ(got[1].yours, (wire::TeamConflictSide{"T-10", "", "The docs say it", 0, "T-10 · yours · ready 0 s"}));
  EXPECT_EQ(got[1].theirs.summary, "Escapes are kept");

  EXPECT_TRUE(queuedConflicts(f.page, {}, kFinishNow, f.mine).empty());
  EXPECT_TRUE(queuedConflicts(f.page, overlaps, kFinishNow, Summary{}).empty());
}

// The first row under a (login, task) pair stands, in page order, however
// many of one login's tasks the overlaps name.
TEST(QueuedConflicts, TheFirstRowOfAPairStands) {
  ConflictFixture f;
  // A second bob later on the page: its T-5 is active and its T-8 ready.
  wire::TeamPerson later{.login = "bob"};
  // If this T-5 replaced the first bob's, its active state would remove the conflict. T-8 is found
  // only if the search goes on past the first bob.
  later.root_tasks = {{.id = "T-5", .title = "Stale", .state = "active"},
                      {.id = "T-8", .title = "Only here", .state = "ready", .age_s = 5}};
  f.page.people.push_back(later);
  // A task id twice under the first bob: the earlier row stands.
  f.page.people[1].root_tasks.push_back({.id = "T-6", .title = "Second", .state = "active"});
  std::vector<Overlap> overlaps = {overlapOf("bob", "T-9", "", "T-5", "a.go"),
                                   overlapOf("bob", "T-9", "", "T-8", "b.go"),
                                   overlapOf("bob", "T-9", "", "T-6", "c.go")};
  // Enough of bob's absent tasks that the lookup among them is a search.
  for (int i = 0; i < 12; ++i) {
    // T-100 to T-111 are on no row of the page, so they lengthen the search without adding to the
    // three conflicts.
    overlaps.push_back(overlapOf("bob", "T-9", "", "T-" + std::to_string(100 + i), "z.go"));
  }
  const std::vector<wire::TeamQueuedConflict> got =
      queuedConflicts(f.page, overlaps, kFinishNow, f.mine);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].theirs.summary, "Raw string tests");
  EXPECT_EQ(got[1].theirs.summary, "Only here");
  EXPECT_EQ(got[2].theirs.summary, "Escapes are kept");
}

TEST(MergedHere, FirstMergedAddressWinsWithItsOwnSpelling) {
  // Keys are written in the normalised form, because the lookup normalises the row's address
  // before searching.
  const PRStates prs = {
      {"https://github.com/a/b/pull/11", {"open", kFinishNow - kHour}},
      {"https://github.com/a/b/pull/12", {"merged", kFinishNow - 5 * kMinute}},
      {"https://github.com/a/b/pull/13", {"merged", Time{}}},
      {"https://github.com/a/b/pull/14", {"merged", kFinishNow + kHour}},
      {"https://github.com/a/b/pull/15/files", {"merged", kFinishNow - kMinute}},
  };
  struct Case {
    std::vector<std::string> urls;
    MergedPR want;
  };
  // In the first case pull/11 is known but open, so it is passed over, and pull/12 matches despite
  // its spaces and slash, which the returned url keeps. An unset or future merge time still counts
  // as merged, with age 0. For pull/15/files the merge is found but the label is empty.
  const Case cases[] = {
      {{"https://github.com/a/b/pull/11", " https://github.com/a/b/pull/12/ "},
       {"#12", " https://github.com/a/b/pull/12/ ", 5 * kMinute, true}},
      {{"https://github.com/a/b/pull/13"}, {"#13", "https://github.com/a/b/pull/13", {}, true}},
      {{"https://github.com/a/b/pull/14"}, {"#14", "https://github.com/a/b/pull/14", {}, true}},
      {{"https://github.com/a/b/pull/15/files"}, {"", "https://github.com/a/b/pull/15/files", kMinute, true}},
      {{"https://github.com/a/b/pull/11", "https://github.com/a/b/pull/99"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urls.empty() ? "" : c.urls[0]);
    EXPECT_EQ(mergedHere(c.urls, prs, kFinishNow), c.want);
  }
}

TEST(PRLabel, AddressesAndBareNumbers) {
  struct Case {
    std::string ref;
    std::string want;
  };
  // The number has to end the address, a trailing slash aside, so pull/12/files gives nothing.
  // "T-45" gives nothing either, which keeps a task id from being shown as a pull request.
  const Case cases[] = {
      {"https://github.com/a/b/pull/12", "#12"},
      {"https://github.com/a/b/pull/12/", "#12"},
      {"https://github.com/a/b/pull/12/files", ""},
      {"#45", "#45"},
      {"45", "#45"},
      {" # 45 ", "#45"},
      {"T-45", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(prLabel(c.ref), c.want);
  }
}

TEST(PlansNote, OldServiceWinsOverRefusals) {
  // A flag stored as false counts like a missing one, so t3 falls through to its refusal count,
  // while t1 has both and gets the old-service note.
  const TeamFlags old = {{"t1", true}, {"t3", false}};
  // The wording follows the count, 1 or 2, in noun and pronouns. A negative count, as for t4,
  // gives no note, just like t5, which is in neither map.
  const TeamCounts refused = {{"t1", 2}, {"t2", 2}, {"t3", 1}, {"t4", -1}};
  EXPECT_EQ(plansNote("t1", old, refused),
            "the team service keeps no plan copies yet, so teammates see these rows but cannot "
            "open the plans; this machine offers them again hourly");
  EXPECT_EQ(plansNote("t2", old, refused),
            "the team service refused 2 plan copies, so teammates see their rows but cannot open "
            "them; this machine offers them again when they change, or hourly");
  EXPECT_EQ(plansNote("t3", old, refused),
            "the team service refused 1 plan copy, so teammates see its row but cannot open it; "
            "this machine offers it again when it changes, or hourly");
  EXPECT_EQ(plansNote("t4", old, refused), "");
  EXPECT_EQ(plansNote("t5", old, refused), "");
}

TEST(AgeSeconds, TruncatedAndNeverNegative) {
  // 59.9 seconds gives 59: the fraction is cut, not rounded.
  EXPECT_EQ(ageSeconds(kFinishNow, kFinishNow - 59 * kSecond - 900 * kMillisecond), 59);
  EXPECT_EQ(ageSeconds(kFinishNow, kFinishNow + kSecond), 0);
  EXPECT_EQ(ageSeconds(kFinishNow, kFinishNow), 0);
  EXPECT_EQ(ageSeconds(kFinishNow, Time{}), 0);
  // This gap does not fit in 64-bit nanoseconds, so a plain subtraction would overflow. The result
  // has to stop at the largest duration, 9223372036 whole seconds.
  EXPECT_EQ(ageSeconds(FromUnixNano(INT64_MAX), FromUnixNano(INT64_MIN + 1)), INT64_MAX / 1'000'000'000);
}

}  // namespace
}  // namespace kesh::team
