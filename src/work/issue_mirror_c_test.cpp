/*
 * Exercises the mirror's issue copy and its task-to-issue links against a real store file, calling
 * the store's mirror capability and then reading the tables and the journal back with raw SQL. The
 * tests move the fixture's clock by hand, so exact stamps can be compared and a row that was
 * rewritten shows up. Journal counts before and after a call prove that one which changes nothing
 * leaves no trace. Later tests race two processes for one issue and open older files, once to
 * upgrade them and once read-only.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "testing/process.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"
#include "base/strings.h"

namespace kesh::work::issue_copy_test {
namespace {

const Context& ctx() {
  static const Context c = Context::Background();
  return c;
}

// The normalised spelling of the repository key. Tests also pass it with capitals and outer spaces
// and expect the same rows, stored under this form.
const std::string kShop = "remote:github.com/acme/shop";

class IssueCopyTest : public testdata::StoreFixture {
 public:
  IssueCopyTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  int64_t Journal(const std::string& kind) {
    return Count(fmt::format("SELECT count(*) FROM journal WHERE kind = '{}'", kind));
  }
  // Derives the fields from the number, so two calls with the same arguments compare equal: issue
  // 5 gets node id I_5 and 5 % 3 = 2 comments. Creation and closing times stay zero for the tests
  // that set them themselves.
  CachedIssue Issue(int64_t n, Time updated, const std::string& title = "t") {
    CachedIssue c;
    c.Number = n;
    c.NodeID = fmt::format("I_{}", n);
    c.URL = fmt::format("https://github.com/acme/shop/issues/{}", n);
    c.State = "open";
    c.Title = title;
    c.Body = fmt::format("words of {}", n);
    c.Author = "octo";
    c.Labels = {"kesh", "agent:builder"};
    c.UpdatedAt = updated;
    c.Comments = n % 3;
    return c;
  }
  // Returns how many rows the page wrote. A failed call gives -1, which no expected count can
  // equal.
  int64_t Apply(const std::vector<CachedIssue>& page) {
    lease.reset();
    auto n = store->Capabilities().mirror->ApplyIssuePage(ctx(), kShop, page, now);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
  // Takes the numbers that were seen and returns the ones newly marked missing, not all that are
  // missing. A failed call also returns an empty list, but the expectation above it has already
  // failed the test by then.
  std::vector<int64_t> Missing(const std::vector<int64_t>& seen) {
    lease.reset();
    auto got = store->Capabilities().mirror->MarkMissing(ctx(), kShop, seen, now);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<int64_t>{};
  }
  // Flattens a query to one string: columns are split by "|", rows by ",".
  std::string Row(const std::string& sql) { return Join(testdata::Column(db(), sql), ","); }
  void Task(const std::string& id, const std::string& state = "ready") {
    Run(fmt::format("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                    "updated_at) VALUES ('{}', 't', 'builder', 'me', '{}', 's', 'x', 'x')",
                    id, state));
  }
  // Returns the status unchecked, because several tests expect a refusal. The URL names acme/shop
  // even when another key is passed.
  Status Link(const std::string& task, int64_t number, const std::string& key = kShop) {
    lease.reset();
    IssueLink l;
    l.Key = key;
    l.Number = number;
    l.URL = fmt::format("https://github.com/acme/shop/issues/{}", number);
    l.State = "open";
    return store->Capabilities().mirror->LinkIssue(ctx(), task, l);
  }
  // A refusal gives its bare sentence while any other failure is prefixed with "error: ", so a
  // plain error with the same words cannot pass for a refusal.
  static std::string Sentence(const Status& st) {
    if (st) return "(linked)";
    const Refusal* r = AsRefusal(st.error());
    return r ? r->sentence : "error: " + st.error().text();
  }
};

TEST_F(IssueCopyTest, AnUnchangedPageWritesNothing) {
  std::vector<CachedIssue> page;
  for (int n = 1; n <= 20; ++n) page.push_back(Issue(n, now - std::chrono::hours(n)));
  EXPECT_EQ(Apply(page), 20);
  EXPECT_EQ(Journal("work.issue_cache"), 1);
  const std::string seen = stamp(now);
  // The clock moves before the same page is applied again, so a refreshed seen_at would differ
  // from the first stamp. All 20 rows must still carry the old one.
  now += std::chrono::minutes(10);
  EXPECT_EQ(Apply(page), 0);
  EXPECT_EQ(Journal("work.issue_cache"), 1);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM issue_cache WHERE seen_at = '{}'", seen)), 20);
  EXPECT_EQ(Apply({}), 0);
  EXPECT_EQ(Journal("work.issue_cache"), 1);
  // One issue that changed is the one row written.
  page[4].UpdatedAt = now;
  // Index 4 is issue 5. Its update time moves from five hours ago to now, so the copy counts as
  // newer and is the single row written out of 20.
  page[4].Title = "renamed";
  EXPECT_EQ(Apply(page), 1);
  EXPECT_EQ(Journal("work.issue_cache"), 2);
  // The key has a leading space and capitals, yet must find the row. The comparison below covers
  // the whole issue, labels and comment count included.
  auto back = store->Capabilities().mirror->CachedIssue(ctx(), " Remote:GitHub.com/Acme/Shop", 5);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  CachedIssue want = page[4];
  EXPECT_EQ(**back, want);
}

TEST_F(IssueCopyTest, AnOlderPageLosesToTheNewerCopyUnlessTheRowWentMissing) {
  const Time t1 = now - std::chrono::hours(2), t2 = now - std::chrono::hours(1);
  const std::vector<CachedIssue> older{Issue(1, t1, "old one"), Issue(2, t1, "old two")};
  ASSERT_EQ(Apply({Issue(1, t2, "new one"), Issue(2, t2, "new two")}), 2);
  EXPECT_EQ(Apply(older), 0);
  EXPECT_EQ(Row("SELECT title FROM issue_cache ORDER BY number"), "new one,new two");
  // Only issue 1 was seen, so issue 2 is marked. That mark lets the older page through for issue 2
  // alone: it takes "old two" and loses its missing stamp, while issue 1 keeps "new one".
  EXPECT_EQ(Missing({1}), std::vector<int64_t>{2});
  EXPECT_EQ(Apply(older), 1);
  EXPECT_EQ(Row("SELECT number, title, missing_since IS NULL FROM issue_cache ORDER BY number"),
            "1|new one|1,2|old two|1");
}

TEST_F(IssueCopyTest, APageWithoutACreationTimeKeepsTheStoredOne) {
  CachedIssue c = Issue(7, now - std::chrono::hours(3));
  c.CreatedAt = now - std::chrono::hours(30);
  c.ClosedAt = now - std::chrono::hours(3);
  ASSERT_EQ(Apply({c}), 1);
  // The two zero times are treated differently: a zero creation time means unknown and keeps the
  // stored stamp of 30 hours ago, while a zero closing time empties the column, as for a reopened
  // issue.
  c.CreatedAt = Time{};
  c.ClosedAt = Time{};
  c.UpdatedAt = now;
  ASSERT_EQ(Apply({c}), 1);
  EXPECT_EQ(Row("SELECT created_at, closed_at FROM issue_cache"), stamp(now - std::chrono::hours(30)) + "|");
  c.CreatedAt = now - std::chrono::hours(20);
  // The update time has to pass the stored one, or the page would lose as not newer and the new
  // creation time would never be tried.
  c.UpdatedAt = now + std::chrono::hours(1);
  ASSERT_EQ(Apply({c}), 1);
  EXPECT_EQ(Row("SELECT created_at FROM issue_cache"), stamp(now - std::chrono::hours(20)));
}

TEST_F(IssueCopyTest, MarkingMissingLeavesClosedIssuesAndEarlierMarks) {
  std::vector<CachedIssue> page;
  for (int n = 1; n <= 6; ++n) page.push_back(Issue(n, now));
  // Index 2 is issue 3. Being closed, it must stay unmarked although neither call below lists it
  // as seen.
  page[2].State = "closed";
  ASSERT_EQ(Apply(page), 6);
  const Time first = now;
  EXPECT_EQ(Missing({1, 6}), (std::vector<int64_t>{2, 4, 5}));
  now += std::chrono::hours(1);
  // An empty list means nothing was seen, so the remaining open issues 1 and 6 are marked now.
  // Issues 2, 4 and 5 keep the stamp from an hour earlier and are not reported again.
  EXPECT_EQ(Missing({}), (std::vector<int64_t>{1, 6}));
  EXPECT_EQ(Row("SELECT number, COALESCE(missing_since, '-') FROM issue_cache ORDER BY number"),
            fmt::format("1|{1},2|{0},3|-,4|{0},5|{0},6|{1}", stamp(first), stamp(now)));
  const int64_t rows = Journal("work.issue_cache");
  EXPECT_TRUE(Missing({}).empty());
  EXPECT_EQ(Journal("work.issue_cache"), rows);
}

TEST_F(IssueCopyTest, TheCopyReadsByNumberAndByMarker) {
  const std::string marker = TaskMarker(std::string(64, 'b'), "remote:x/y");
  // Given as 9, 3, 5, 4 so that the reads must sort: they come back as 3, 4, 5, 9.
  std::vector<CachedIssue> page{Issue(9, now), Issue(3, now), Issue(5, now), Issue(4, now)};
  page[0].Body = "first\n" + marker;
  page[1].Body = "<!-- kesh:task key=" + std::string(64, 'b') + " repo=remote:x/y cap=pickup extra=1 -->";
  page[1].State = "closed";
  page[2].Body = "100% sure_thing";
  page[3].Body = "100 sure thing";
  ASSERT_EQ(Apply(page), 4);
  // Damaged label text must cost that issue its labels, not fail the read of the whole list. Issue
  // 4 is at index 1 in the sorted result.
  Run("UPDATE issue_cache SET labels = 'not json' WHERE number = 4");
  auto all = store->Capabilities().mirror->CachedIssues(ctx(), kShop, false);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].Number, 3);
  EXPECT_TRUE((*all)[1].Labels.empty());
  EXPECT_EQ((*all)[3].Labels, (std::vector<std::string>{"kesh", "agent:builder"}));
  EXPECT_EQ(store->Capabilities().mirror->CachedIssues(ctx(), kShop, true)->size(), 3u);
  EXPECT_EQ(Row("SELECT number, marker_repo FROM issue_cache ORDER BY number"), "3|remote:x/y,4|,5|,9|remote:x/y");

  // Search text is matched literally, though "%" and "_" are wildcards in SQL's LIKE. As a pattern
  // "100_sure" would match "100 sure thing" in issue 4, but here it finds none. A bare "-->" finds
  // none either, although the marker in issue 3 ends with it, and neither does empty text.
  struct Case {
    std::string marker;
    int64_t want;  // 0: none
  } cases[] = {
      {marker, 3},  // the whole marker finds the closed issue whose marker carries more
      {marker.substr(0, marker.size() - 3) + " cap=pickup -->", 0},
      {"first\n<!--", 9},
      {"100% sure_thing", 5},
      {"0%", 5},
      {"100_sure", 0},
      {"-->", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto got = store->Capabilities().mirror->FindCachedIssueByMarker(ctx(), kShop, c.marker);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got ? (*got)->Number : 0, c.want) << c.marker;
  }
  EXPECT_FALSE(*store->Capabilities().mirror->FindCachedIssueByMarker(ctx(), "remote:other", marker));
}

TEST_F(IssueCopyTest, LinkingTwiceToOneIssueWritesOnceAndToAnotherIsRefused) {
  Task("T-1");
  EXPECT_EQ(Sentence(Link("T-1", 12)), "(linked)");
  EXPECT_EQ(Journal("work.issue_link"), 1);
  EXPECT_EQ(Sentence(Link("T-1", 12, " Remote:GitHub.com/Acme/Shop ")), "(linked)");
  EXPECT_EQ(Journal("work.issue_link"), 1);
  EXPECT_EQ(Sentence(Link("T-1", 13)),
            "that task is already issue #12; moving it to another issue is re-pointing, not linking");
  EXPECT_EQ(Row("SELECT task_id, repository_key, number FROM task_issue"), "T-1|" + kShop + "|12");
  // The last case uses a task already linked to issue 12. It must get the plain error about
  // missing values, not the re-pointing refusal, so the arguments have to be checked before the
  // existing link.
  for (const auto& [task, key, number] : {std::tuple{"", kShop, 5}, {"T-1", std::string(" "), 5}, {"T-1", kShop, 0}}) {
    Status st = Link(task, number, key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "work: a link needs a task, a repository and an issue number");
    EXPECT_EQ(AsRefusal(st.error()), nullptr);
  }
  EXPECT_EQ(Journal("work.issue_link"), 1);
}

TEST_F(IssueCopyTest, AnIssueOfAnOpenTaskIsTakenUntilThatTaskEnds) {
  Task("T-1");
  Task("T-2");
  ASSERT_TRUE(Link("T-1", 12));
  EXPECT_EQ(Sentence(Link("T-2", 12)), "that issue is already another open task here");
  // An issue number is taken per repository, so number 12 of another repository is free.
  EXPECT_EQ(Sentence(Link("T-2", 12, "remote:github.com/acme/other")), "(linked)");
  Task("T-3");
  Run("UPDATE tasks SET state = 'completed' WHERE id = 'T-1'");
  EXPECT_EQ(Sentence(Link("T-3", 12)), "(linked)");
  // Ending a task frees its issue but keeps its link: T-1 and T-3 both point at issue 12 of the
  // shop, and T-2 at number 12 elsewhere.
  EXPECT_EQ(Count("SELECT count(*) FROM task_issue WHERE number = 12"), 3);
}

TEST_F(IssueCopyTest, TheTaskOfAnIssueIsTheOpenOneBeforeANewerEndedOne) {
  Task("T-1");
  Task("T-2");
  Task("T-3");
  ASSERT_TRUE(Link("T-1", 12));
  Run("UPDATE tasks SET state = 'failed' WHERE id = 'T-1'");
  now += std::chrono::minutes(1);
  ASSERT_TRUE(Link("T-2", 12));
  Run("UPDATE tasks SET state = 'folded' WHERE id = 'T-2'");
  auto t = store->Capabilities().mirror->TaskOfIssue(ctx(), kShop, 12);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, "T-2");  // both ended: the newer link
  lease.reset();
  // Moves the clock to four minutes before T-1 was linked, which makes T-3's link the oldest of
  // the three. It must still win, because an open task comes before ended ones whatever the link
  // times.
  now -= std::chrono::minutes(5);
  ASSERT_TRUE(Link("T-3", 12));
  EXPECT_EQ(store->Capabilities().mirror->TaskOfIssue(ctx(), kShop, 12).value(), "T-3");
  EXPECT_EQ(store->Capabilities().mirror->TaskOfIssue(ctx(), kShop, 13).value(), "");
}

TEST_F(IssueCopyTest, ALinkReadsBackWithEveryField) {
  Task("T-1");
  Task("T-2");
  IssueLink l;
  l.Key = "Remote:GitHub.com/Acme/Shop";
  l.Number = 12;
  l.NodeID = "I_12";
  l.URL = "https://github.com/acme/shop/issues/12";
  l.State = "closed";
  l.StateReason = "completed";
  l.Assignee = "octo";
  l.ClaimCommentID = 99;
  l.ClaimMachine = "m1";
  l.ClaimLogin = "octo";
  l.LabelState = "parked";
  l.ClaimName = "Ada's Mac";
  l.FilerAgent = "builder";
  l.FilerMac = "Mac";
  l.RemoteUpdatedAt = now - std::chrono::hours(1);
  l.SupersededBy = 4;
  // Seen with no labels differs from never seen: the first is stored as "[]", the second reads
  // back as empty text. The T-2 link below covers the other half.
  l.AgentLabelsSeen = true;
  l.WordsTitle = "title";
  l.WordsBody = "body";
  l.WordsUpdatedAt = now - std::chrono::hours(2);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(ctx(), "T-1", l));
  auto got = store->Capabilities().mirror->IssueOf(ctx(), "T-1");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  // Two fields differ from what was passed in: the key comes back normalised, and the link time is
  // the store's own.
  IssueLink want = l;
  want.Key = kShop;
  want.LinkedAt = now;
  EXPECT_EQ(**got, want);
  EXPECT_TRUE((*got)->AgentLabelsSeen);
  EXPECT_TRUE((*got)->AgentLabels.empty());
  EXPECT_EQ(Row("SELECT agent_labels, superseded_by FROM task_issue WHERE task_id = 'T-1'"), "[]|4");

  ASSERT_TRUE(Link("T-2", 13));
  auto never = store->Capabilities().mirror->IssueOf(ctx(), "T-2");
  ASSERT_TRUE(*never);
  EXPECT_FALSE((*never)->AgentLabelsSeen);
  EXPECT_EQ((*never)->SupersededBy, 0);
  EXPECT_EQ(Row("SELECT agent_labels, superseded_by IS NULL FROM task_issue WHERE task_id = 'T-2'"), "|1");
  // The closing bracket is missing, so the text is not valid JSON and must read as never seen
  // rather than as an error.
  Run("UPDATE task_issue SET agent_labels = '[\"agent:builder\"' WHERE task_id = 'T-2'");
  EXPECT_FALSE((*store->Capabilities().mirror->IssueOf(ctx(), "T-2"))->AgentLabelsSeen);
  Run("UPDATE task_issue SET agent_labels = '[\"agent:builder\"]' WHERE task_id = 'T-2'");
  EXPECT_EQ((*store->Capabilities().mirror->IssueOf(ctx(), "T-2"))->AgentLabels, std::vector<std::string>{"agent:builder"});
  EXPECT_FALSE(*store->Capabilities().mirror->IssueOf(ctx(), "T-9"));

  // This read fills just the key, number, URL and state. The other fields stay at their defaults
  // even though T-1's row has values for them.
  auto brief = issueOfTx(db(), "T-1");
  ASSERT_TRUE(brief) << brief.error().text();
  IssueLink small;
  small.Key = kShop;
  small.Number = 12;
  small.URL = l.URL;
  small.State = "closed";
  EXPECT_EQ(**brief, small);
}

TEST_F(IssueCopyTest, TwoProcessesLinkingOneIssueEndWithOneLink) {
  Task("T-1");
  Task("T-2");
  lease.reset();
  const std::string path = dir.Sub("work.db");
  // Each child opens its own store, since an SQLite connection must not be carried across a fork.
  // The exit codes tell the outcomes apart: 0 linked, 1 refused because the issue is taken, 2 any
  // other failure, 3 the file did not open.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    auto s = SQLite::Open(path);
    if (!s) return 3;
    IssueLink l;
    l.Key = kShop;
    l.Number = 12;
    Status st = (*s)->Capabilities().mirror->LinkIssue(Context::Background(), i == 0 ? "T-1" : "T-2", l);
    if (st) return 0;
    const Refusal* r = AsRefusal(st.error());
    return r && r->sentence == "that issue is already another open task here" ? 1 : 2;
  });
  // Either process may win, so the codes are sorted before comparing. Exactly one must link and
  // the other must get the refusal, not a lock or constraint error.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT count(*) FROM task_issue"), 1);
  EXPECT_EQ(Journal("work.issue_link"), 1);
}

// An issue copy an older build made, before the marker column.
TEST(IssueCopyOlderFile, TheMarkerColumnIsFilledAtTheNextReadWriteOpen) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 16);
  {
    // The inner scope closes the raw connection before the store opens the same file.
    auto raw = testdata::RawConn(path);
    ASSERT_TRUE(raw);
    const std::string readable = "words\n" + TaskMarker(std::string(64, 'c'), "Remote:GitHub.com/Acme/Shop");
    // The table is built by hand without marker_repo, so the open below has to add the column and
    // fill it from the bodies.
    auto st = raw->Exec(R"(
      CREATE TABLE issue_cache (repository_key TEXT NOT NULL, number INTEGER NOT NULL,
        node_id TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
        state_reason TEXT NOT NULL DEFAULT '', title TEXT NOT NULL, body TEXT NOT NULL DEFAULT '',
        labels TEXT NOT NULL DEFAULT '[]', assignees TEXT NOT NULL DEFAULT '[]', author TEXT NOT NULL DEFAULT '',
        updated_at TEXT NOT NULL, seen_at TEXT NOT NULL, missing_since TEXT,
        PRIMARY KEY (repository_key, number)))");
    ASSERT_TRUE(st) << st.error().text();
    auto in = raw->Run(
        "INSERT INTO issue_cache (repository_key, number, state, title, body, updated_at, seen_at) VALUES "
        "('remote:a', 1, 'open', 'one', ?, 'x', 'x'), ('remote:a', 2, 'open', 'two', ?, 'x', 'x'), "
        "('remote:a', 3, 'open', 'three', 'plain words', 'x', 'x')",
        readable, std::string("<!-- kesh:task key=k -->"));
    ASSERT_TRUE(in) << in.error().text();
  }
  auto s = SQLite::Open(path);
  ASSERT_TRUE(s) << s.error().text();
  auto c = (*s)->core().conn();
  ASSERT_TRUE(c);
  // Three outcomes: a marker that names a repository gives its normalised key, a marker without
  // one gives "-", and a body with no marker gives empty text.
  EXPECT_EQ(testdata::Column(**c, "SELECT number, marker_repo FROM issue_cache ORDER BY number"),
            (std::vector<std::string>{"1|remote:github.com/acme/shop", "2|-", "3|"}));
}

TEST(IssueCopyOlderFile, AReadOnlyFileWithoutTheTablesAnswersNone) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 16);
  // A read-only open cannot create the tables, so the reads below must succeed with an empty list,
  // no value or an empty task id instead of failing on a missing table.
  auto s = SQLite::OpenReadOnly(path);
  ASSERT_TRUE(s) << s.error().text();
  auto copy = (*s)->Capabilities().mirror->CachedIssues(ctx(), kShop, false);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_TRUE(copy->empty());
  auto one = (*s)->Capabilities().mirror->CachedIssue(ctx(), kShop, 1);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_FALSE(*one);
  auto found = (*s)->Capabilities().mirror->FindCachedIssueByMarker(ctx(), kShop, "<!-- kesh:task key=k");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(*found);
  auto link = (*s)->Capabilities().mirror->IssueOf(ctx(), "T-1");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_FALSE(*link);
  auto task = (*s)->Capabilities().mirror->TaskOfIssue(ctx(), kShop, 1);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(*task, "");
}

}  // namespace
}  // namespace kesh::work::issue_copy_test
