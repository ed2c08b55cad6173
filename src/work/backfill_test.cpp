/*
 * Checks how the store fills in what a task lacks, its repository or its summary, against a real
 * SQLite file in a temporary directory. The fixture opens the store with a fixed clock and keeps
 * one leased connection, through which tasks are inserted by plain SQL and results are counted
 * back. Each test takes its filler from the store's Capabilities, asks which tasks are awaiting,
 * then calls the fill methods. Beside the returned values the tests compare the tasks, events and
 * journal tables, so a refused write that still left a trace would fail them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/tasks/backfill.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

// The fixed base of the times here: creation times, tries and fills are offsets from it, so
// nothing depends on the machine's clock.
Time FillK0() { return FromCivil(2026, 7, 1, 9, 0); }

class BackfillTest : public ::testing::Test {
 public:
  void SetUp() override {
    Options o;
    // The store's own clock stands a day after the base, later than the stamps the tests pass in,
    // so a time taken from the wrong source shows.
    o.Now = [] { return FillK0() + 24 * kHour; };
    auto s = SQLite::Open(dir.Sub("work.db"), o);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use store and lease
    // without checking them.
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    lease.emplace(std::move(*c));
  }
  // Empty repository, summary and tried are stored as NULL by NULLIF. Only created_at moves with
  // minute (5 gives 09:05); updated_at stays at the base, which lets a test see whether a fill
  // touched it.
  void Task(const std::string& id, const std::string& state, int minute, const std::string& repo = "",
            const std::string& summary = "", int tries = 0, const std::string& tried = "") {
    auto r = (**lease).Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, summary, summary_tries, summary_tried_at) VALUES (?, ?, 'builder', 'me', ?, 's0', ?, ?, "
        "NULLIF(?, ''), NULLIF(?, ''), ?, NULLIF(?, ''))",
        id, "title of " + id, state, stamp(FillK0() + minute * kMinute), stamp(FillK0()), repo, summary, tries, tried);
    ASSERT_TRUE(r) << r.error().text();
  }
  int64_t Count(const std::string& sql) {
    auto n = (**lease).QueryInt64(sql);
    // ASSERT_TRUE needs a function returning void, so this records the failure and returns -1,
    // which no COUNT can give.
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }
  // Members are destroyed in reverse order: the lease goes first, then the store, and the
  // directory holding the file last.
  kesh::testing::TempDir dir;
  std::unique_ptr<SQLite> store;
  std::optional<store::Pool::Lease> lease;
};

TEST_F(BackfillTest, RepositoriesArePlacedOnlyWhereNoneIs) {
  Task("T-1", "ready", 5);
  Task("T-2", "draft", 1);
  Task("T-3", "completed", 1);
  Task("T-4", "blocked", 2);
  Task("T-5", "active", 9, "github.com/octo/app");
  RepositoryFiller& f = *store->Capabilities().repository_filler;
  auto awaiting = f.AwaitingRepository(Context::Background());
  ASSERT_TRUE(awaiting) << awaiting.error().text();
  // Oldest creation first: T-4 (minute 2) precedes T-1 (minute 5) although it was inserted later.
  // The draft, the completed task and the one already placed are left out.
  EXPECT_EQ(*awaiting, (std::vector<RepositorySeed>{{"T-4", "builder", "s0"}, {"T-1", "builder", "s0"}}));

  const Time at = FillK0() + kHour;
  struct Case {
    std::string task, repo;
    bool written;
  };
  // The cases share one store, so their order matters: the fourth places T-1, and the fifth then
  // finds it placed. An unknown task (T-9) and a blank repository answer false, not an error.
  for (const Case& c : std::vector<Case>{{"T-5", "github.com/octo/other", false},
                                         {"T-1", "   ", false},
                                         {"T-9", "github.com/octo/app", false},
                                         {"T-1", " GitHub.com/Octo/App ", true},
                                         {"T-1", "github.com/octo/other", false}}) {
    SCOPED_TRACE(c.task + " " + c.repo);
    const int64_t events = Count("SELECT COUNT(*) FROM events");
    const int64_t journal = Count("SELECT COUNT(*) FROM journal");
    auto got = f.FillRepository(Context::Background(), c.task, c.repo, "the filer's only home", at);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.written);
    // written counts as 0 or 1: a fill adds exactly one event and one journal row, a declined one
    // adds neither.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events + c.written);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal + c.written);
  }
  // The stored repository loses its outer spaces but keeps its capitals, while the key is lower
  // case. updated_at is still the base time, though the fill was stamped an hour later.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND repository = 'GitHub.com/Octo/App' AND "
                  "repository_key = 'github.com/octo/app' AND updated_at = '" + stamp(FillK0()) + "'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'repository_filled' AND actor = 'kesh' AND at = '" +
                  stamp(at) + "' AND json_extract(data, '$.rule') = 'the filer''s only home' AND "
                  "json_extract(data, '$.repository') = 'GitHub.com/Octo/App'"),
            1);
}

TEST_F(BackfillTest, SummariesAreTriedThreeTimesAndNeverOverwritten) {
  Task("T-1", "ready", 1, "", "", 1, stamp(FillK0() + 2 * kHour));
  Task("T-2", "ready", 2, "", "", 2, stamp(FillK0() + kHour));
  Task("T-3", "ready", 3);
  Task("T-4", "blocked", 4, "", "", 3, stamp(FillK0()));
  Task("T-5", "draft", 0);
  Task("T-6", "ready", 0, "", "Builds are quicker to read.");
  SummaryFiller& f = *store->Capabilities().summary_filler;
  auto seeds = f.AwaitingSummary(Context::Background(), 10);
  ASSERT_TRUE(seeds) << seeds.error().text();
  std::vector<std::string> ids;
  for (const SummarySeed& s : *seeds) ids.push_back(s.ID);
  // Never tried comes first, then the longest since its last try: T-3, T-2 (one hour), T-1 (two
  // hours). T-4 has used its three tries, T-5 is a draft and T-6 has a summary.
  EXPECT_EQ(ids, (std::vector<std::string>{"T-3", "T-2", "T-1"}));
  auto two = f.AwaitingSummary(Context::Background(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // A limit of zero means no tasks, not no limit.
  auto none = f.AwaitingSummary(Context::Background(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const Time at = FillK0() + 3 * kHour;
  ASSERT_TRUE(f.NoteSummaryTried(Context::Background(), {"T-3"}, at));
  ASSERT_TRUE(f.NoteSummaryTried(Context::Background(), {"T-1", "T-2"}, at));
  ASSERT_TRUE(f.NoteSummaryTried(Context::Background(), {}, at));
  // One journal row per call, not per task: it names the task when there is one, has an empty
  // entity for several, and is not written for an empty list.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.summary_tried'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.summary_tried' AND entity = 'T-3'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.summary_tried' AND entity = ''"), 1);
  EXPECT_EQ(Count("SELECT summary_tries FROM tasks WHERE id = 'T-2'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE summary_tried_at = '" + stamp(at) + "'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  ids.clear();
  auto later = f.AwaitingSummary(Context::Background(), 10);
  ASSERT_TRUE(later);
  for (const SummarySeed& s : *later) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"T-1", "T-3"})) << "T-2 was tried three times";

  // The summary is stored with its outer spaces, unlike a repository.
  auto wrote = f.FillDerivedSummary(Context::Background(), "T-3", " Builds are quicker. ");
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-3' AND summary = ' Builds are quicker. ' AND "
                  "summary_tier = 'derived'"),
            1);
  // An existing summary answers false and stays; a task that does not exist is an error here,
  // where FillRepository answers false.
  auto over = f.FillDerivedSummary(Context::Background(), "T-6", "Other words.");
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  auto missing = f.FillDerivedSummary(Context::Background(), "T-99", "Other words.");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().text();
  // White space alone would become a blank summary that nothing fills again.
  for (const char* blank : {"", "  \n\t "}) {
    auto refused = f.FillDerivedSummary(Context::Background(), "T-1", blank);
    ASSERT_FALSE(refused);
    EXPECT_NE(AsRefusal(refused.error()), nullptr);
    EXPECT_TRUE(refused.error().text().starts_with(
        "a work item needs a summary — one or two sentences written for your owner, and this one carries none.\n\n"));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND summary IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.summary_derived'"), 1);
}

}  // namespace
}  // namespace kesh::work
