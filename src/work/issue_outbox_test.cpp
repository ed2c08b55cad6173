/*
 * Checks the queue of GitHub issue operations kept in issue_outbox. A row goes in through
 * EnqueueOutbox under an idempotency key, comes out of DueOutbox once its time is reached, and is
 * then reported as started, sent or failed. Failures push next_at back until the row is parked,
 * and a failure reported on a sent or parked row changes nothing. Rows belong to a task, so the
 * tests insert the task first; a task's create decides when most of its other rows may go and
 * whether they are parked with it.
 */
#include "work/mirror/issue_outbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work::outbox_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::string kShop = "remote:github.com/acme/shop";

class OutboxTest : public testdata::StoreFixture {
 public:
  OutboxTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  // EnqueueOutbox refuses a task that does not exist, so this has to run before Queue.
  void Task(const std::string& id, const std::string& repo = kShop) {
    Run(fmt::format("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                    "updated_at, repository) VALUES ('{}', 'title of {}', 'builder', 'me', 'ready', 's', 'x', 'x', "
                    "'{}')",
                    id, id, repo));
  }
  // A zero next time means due at once: next_at is stored as now. The repository key is kShop
  // whatever repository the task itself has.
  OutboxQueued Queue(const std::string& task, const std::string& op, const std::string& key,
                     const std::string& payload = "", Time next = Time{}) {
    lease.reset();
    OutboxRow r;
    r.Task = task;
    r.Key = kShop;
    r.Op = op;
    r.Payload = payload;
    r.IdempotencyKey = key;
    r.NextAt = next;
    auto got = store->Capabilities().mirror->EnqueueOutbox(bg(), nullptr, r);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : OutboxQueued{};
  }
  // Tells whether the row is parked after the report, not whether this report parked it. A row
  // parked earlier gives true again, a sent one false.
  bool Failed(int64_t id, const std::string& words, bool final = false) {
    lease.reset();
    auto got = store->Capabilities().mirror->OutboxFailed(bg(), id, words, now, final);
    EXPECT_TRUE(got) << got.error().text();
    return got && *got;
  }
  void Sent(int64_t id) {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->OutboxSent(bg(), id, now));
  }
  // Asks with spaces and capitals in the key, so each call also covers the trimming and lowering.
  // The keys come back in the store's order, which the tests compare.
  std::vector<std::string> Due(int limit = 50) {
    lease.reset();
    auto got = store->Capabilities().mirror->DueOutbox(bg(), " Remote:GitHub.com/Acme/Shop ", now, limit);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> keys;
    if (got)
      for (const OutboxRow& r : *got) keys.push_back(r.IdempotencyKey);
    return keys;
  }
  std::string Row(int64_t id, const std::string& columns) {
    auto rows = testdata::Column(db(), fmt::format("SELECT {} FROM issue_outbox WHERE id = {}", columns, id));
    return rows.empty() ? "(none)" : rows[0];
  }
  int64_t Journal(const std::string& kind) {
    return Count(fmt::format("SELECT count(*) FROM journal WHERE kind = '{}'", kind));
  }
};

TEST_F(OutboxTest, AKeyIsQueuedOnceWhateverTheRowItMeetsSays) {
  Task("T-1");
  const OutboxQueued first = Queue("T-1", "create", "create|T-1|abc", R"({"marker_key":"abc"})");
  EXPECT_TRUE(first.Made);
  // Doubled braces are fmt's escape for a single one. A new row has no tries and is due from the
  // moment it was made.
  EXPECT_EQ(Row(first.ID, "task_id, repository_key, op, payload, tries, next_at, made_at"),
            fmt::format("T-1|{}|create|{{\"marker_key\":\"abc\"}}|0|{}|{}", kShop, stamp(now), stamp(now)));
  EXPECT_EQ(Journal("work.issue_outbox"), 1);
  // Even a row that would be refused meets the old one first.
  const OutboxQueued again = Queue("", "retitle", "create|T-1|abc");
  EXPECT_FALSE(again.Made);
  EXPECT_EQ(again.ID, first.ID);
  Sent(first.ID);
  EXPECT_FALSE(Queue("T-1", "create", "create|T-1|abc").Made) << "a sent key stays used";
  const OutboxQueued parked = Queue("T-1", "labels", "labels|T-1|4");
  ASSERT_TRUE(Failed(parked.ID, "gone", true));
  EXPECT_FALSE(Queue("T-1", "labels", "labels|T-1|4").Made) << "a parked key stays used";
  EXPECT_EQ(Count("SELECT count(*) FROM issue_outbox"), 2);
  EXPECT_EQ(Journal("work.issue_outbox"), 2) << "a key already used writes no journal row";
}

TEST_F(OutboxTest, ABadRowIsRefusedWithItsSentence) {
  Task("T-1");
  // Text of blanks counts as empty, both for the idempotency key and for the repository.
  struct Case {
    std::string task, key, op, idem, want;
  } cases[] = {
      {"T-1", kShop, "create", " ", "work: an outbox row with no idempotency key"},
      {"", kShop, "create", "k1", "work: an outbox row needs a task and a repository"},
      {"T-1", "  ", "create", "k2", "work: an outbox row needs a task and a repository"},
      {"T-1", kShop, "retitle", "k3", "work: \"retitle\" is not an outbox operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idem);
    lease.reset();
    OutboxRow r;
    r.Task = c.task;
    r.Key = c.key;
    r.Op = c.op;
    r.IdempotencyKey = c.idem;
    auto got = store->Capabilities().mirror->EnqueueOutbox(bg(), nullptr, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  lease.reset();
  // All fields are well formed here and just the task is unknown. The wording of this error is not
  // pinned.
  OutboxRow missing{.Task = "T-9", .Key = kShop, .Op = "comment", .IdempotencyKey = "k4"};
  EXPECT_FALSE(store->Capabilities().mirror->EnqueueOutbox(bg(), nullptr, missing)) << "a task that does not exist";
  EXPECT_EQ(Count("SELECT count(*) FROM issue_outbox"), 0);
  EXPECT_EQ(Journal("work.issue_outbox"), 0);
}

TEST_F(OutboxTest, ACommentWithOutputsCarriesTheTasksRepository) {
  // Spelled unlike kShop, to show that the task's own text is copied into the payload and not the
  // outbox key.
  Task("T-1", "github.com/Acme/Shop");
  // A comment with outputs gains a repository when it names none; one that is already there stays.
  // An empty payload is stored as {}, and a close is left as given even with outputs.
  struct Case {
    std::string op, payload, want;
  } cases[] = {
      {"comment", R"({"text":"done","outputs":["a.md"]})",
       R"({"text":"done","outputs":["a.md"],"repository":"github.com/Acme/Shop"})"},
      {"comment", R"({"outputs":[],"repository":"elsewhere"})", R"({"outputs":[],"repository":"elsewhere"})"},
      {"comment", R"({"text":"no outputs"})", R"({"text":"no outputs"})"},
      {"comment", "", "{}"},
      {"close", R"({"outputs":["a.md"]})", R"({"outputs":["a.md"]})"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const OutboxQueued q = Queue("T-1", c.op, fmt::format("k{}", i++), c.payload);
    EXPECT_EQ(Row(q.ID, "payload"), c.want);
  }
}

TEST_F(OutboxTest, FailuresBackOffThenPark) {
  Task("T-1");
  const int64_t id = Queue("T-1", "comment", "comment|T-1|e1").ID;
  // The wait doubles from one minute and is then capped: the sixth would be 32 but is 30. The
  // eighth failure has no wait, as it parks the row.
  const int minutes[] = {1, 2, 4, 8, 16, 30, 30};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i + 1);
    // Three minutes can be shorter than the wait still running: the fourth failure comes before
    // the third's four minutes are over. So a report is taken even if the row was not due.
    now += 3 * kMinute;
    EXPECT_FALSE(Failed(id, fmt::format("try {}", i + 1)));
    EXPECT_EQ(Row(id, "tries, tried_at, next_at, last_error, parked_at IS NULL"),
              fmt::format("{}|{}|{}|try {}|1", i + 1, stamp(now), stamp(now + minutes[i] * kMinute), i + 1));
  }
  // Parking leaves next_at as the seventh failure set it, so that value is kept to compare with.
  const std::string next = Row(id, "next_at");
  now += kHour;
  EXPECT_TRUE(Failed(id, "the eighth"));
  EXPECT_EQ(Row(id, "tries, next_at, last_error, parked_at"), fmt::format("8|{}|the eighth|{}", next, stamp(now)));

  // A final failure parks at once, counting no try.
  const int64_t final_id = Queue("T-1", "labels", "labels|T-1|4").ID;
  EXPECT_TRUE(Failed(final_id, "no such label", true));
  // next_at is still the time of queueing, since a final failure plans no retry.
  EXPECT_EQ(Row(final_id, "tries, tried_at IS NULL, next_at, last_error, parked_at"),
            fmt::format("0|1|{}|no such label|{}", stamp(now), stamp(now)));

  // A failure reported on a settled row changes nothing.
  const int64_t done = Queue("T-1", "close", "close|T-1|e1").ID;
  Sent(done);
  const int64_t journal = Count("SELECT count(*) FROM journal");
  const std::string before = Row(done, "*") + Row(final_id, "*");
  now += kHour;
  EXPECT_FALSE(Failed(done, "late"));
  EXPECT_TRUE(Failed(final_id, "late"));
  EXPECT_EQ(Row(done, "*") + Row(final_id, "*"), before);
  EXPECT_EQ(Count("SELECT count(*) FROM journal"), journal);
}

TEST_F(OutboxTest, AParkedCreateParksItsTasksUnsettledRows) {
  Task("T-1");
  Task("T-2");
  // An open create, an open comment and a row soon to be sent for T-1, and a comment for T-2.
  // Parking the create may take along the open comment only.
  const int64_t create = Queue("T-1", "create", "create|T-1|m").ID;
  const int64_t comment = Queue("T-1", "comment", "comment|T-1|e1").ID;
  const int64_t done = Queue("T-1", "labels", "labels|T-1|1").ID;
  const int64_t other = Queue("T-2", "comment", "comment|T-2|e1").ID;
  Sent(done);
  // Eight failures use up the create's tries. The clock stands still, so the comment's parked_at
  // can be compared with now.
  for (int i = 0; i < 8; ++i) Failed(create, "GitHub said no");
  EXPECT_EQ(Row(create, "last_error, parked_at IS NOT NULL"), "GitHub said no|1");
  // The comment gets a sentence of its own and not the create's error, because it was never tried
  // itself.
  EXPECT_EQ(Row(comment, "last_error, parked_at"), fmt::format("the task's issue was never opened|{}", stamp(now)));
  EXPECT_EQ(Row(done, "parked_at IS NULL, done_at IS NOT NULL"), "1|1");
  EXPECT_EQ(Row(other, "parked_at IS NULL"), "1");
  lease.reset();
  auto parked = store->Capabilities().mirror->ParkedOutbox(bg());
  ASSERT_TRUE(parked) << parked.error().text();
  ASSERT_EQ(parked->size(), 2u);
  EXPECT_EQ((*parked)[0].ID, create);
  EXPECT_EQ((*parked)[1].ID, comment);
  EXPECT_EQ((*parked)[1].LastError, "the task's issue was never opened");
}

TEST_F(OutboxTest, TheReportsOfASendLandEvenOnceCancelled) {
  Task("T-1");
  const int64_t id = Queue("T-1", "comment", "comment|T-1|e1").ID;
  // The context is cancelled after the first start. What was already done on GitHub must still be
  // recorded, or the row would stay open and could go out twice.
  auto [ctx, cancel] = WithCancel(bg());
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->OutboxStarted(ctx, id, now));
  cancel();
  const Time first = now;
  now += kMinute;
  ASSERT_TRUE(store->Capabilities().mirror->OutboxStarted(ctx, id, now)) << "a second start";
  EXPECT_EQ(Row(id, "started_at"), stamp(first)) << "the first start stays";
  ASSERT_TRUE(store->Capabilities().mirror->OutboxSent(ctx, id, now));
  EXPECT_EQ(Row(id, "done_at"), stamp(now));
  lease.reset();
  // Asked by idempotency key, not by row id. Sending settles a row; a failure with tries left, as
  // for the close below, does not.
  auto unsettled = store->Capabilities().mirror->OutboxUnsettled(bg(), "comment|T-1|e1");
  ASSERT_TRUE(unsettled);
  EXPECT_FALSE(*unsettled);
  const int64_t other = Queue("T-1", "close", "close|T-1|e1").ID;
  lease.reset();
  auto failed = store->Capabilities().mirror->OutboxFailed(ctx, other, "down", now, false);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(Row(other, "tries"), "1");
  EXPECT_TRUE(store->Capabilities().mirror->OutboxUnsettled(bg(), "close|T-1|e1").value());
}

TEST_F(OutboxTest, TheDueReadHoldsBackWhatWaitsForItsIssue) {
  for (const char* id : {"T-1", "T-2", "T-3"}) Task(id);
  // The create and the five rows after it share one next_at, so among themselves those five come
  // out in the order they were queued.
  const int64_t create = Queue("T-1", "create", "create|T-1|m").ID;
  for (const char* op : {"comment", "close", "labels", "reword", "unassign"})
    Queue("T-1", op, fmt::format("{}|T-1|e1", op));
  Queue("T-2", "comment", "comment|T-2|e1", "", now - 10 * kMinute);
  Queue("T-3", "create", "create|T-3|m", "", now + 5 * kMinute);
  // Creates go first, then the earliest next_at, which puts T-2's comment ahead of T-1's. T-3's
  // create is five minutes off and stays out.
  EXPECT_EQ(Due(), (std::vector<std::string>{"create|T-1|m", "comment|T-2|e1", "comment|T-1|e1", "close|T-1|e1",
                                             "labels|T-1|e1", "reword|T-1|e1", "unassign|T-1|e1"}))
      << "a due create first, its task's rows behind it";
  // One failure moves the create a minute ahead. The comment, close, labels and reword wait with
  // it, but the unassign may go without it.
  Failed(create, "busy");
  EXPECT_EQ(Due(), (std::vector<std::string>{"comment|T-2|e1", "unassign|T-1|e1"}))
      << "while the create waits for a retry";
  // Lands exactly on the next_at of T-3's create, so a time equal to now counts as due.
  now += 5 * kMinute;
  EXPECT_EQ(Due(), (std::vector<std::string>{"create|T-1|m", "create|T-3|m", "comment|T-2|e1", "comment|T-1|e1",
                                             "close|T-1|e1", "labels|T-1|e1", "reword|T-1|e1", "unassign|T-1|e1"}))
      << "creates first, whatever their times";
  // The limit cuts after the ordering, and zero means no rows, not no limit.
  EXPECT_EQ(Due(2), (std::vector<std::string>{"create|T-1|m", "create|T-3|m"}));
  EXPECT_TRUE(Due(0).empty());
  lease.reset();
  auto elsewhere = store->Capabilities().mirror->DueOutbox(bg(), "remote:github.com/acme/app", now, 50);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());

  lease.reset();
  auto n = store->Capabilities().mirror->ParkRepositoryOutbox(bg(), kShop, "the repository is public", now);
  ASSERT_TRUE(n) << n.error().text();
  // Six rows of T-1 and one each of T-2 and T-3.
  EXPECT_EQ(*n, 8);
  EXPECT_TRUE(Due().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM issue_outbox WHERE last_error = 'the repository is public'"), 8);
}

TEST_F(OutboxTest, TheDueReadUsesItsIndex) {
  auto plan = testdata::Column(db(), "EXPLAIN QUERY PLAN " + dueOutboxSQL());
  // Matches SQLite's own plan text, with the alias o and the index name in it, so renaming either
  // breaks this check. Without the index each due read would walk the table.
  EXPECT_NE(Join(plan, "\n").find("SEARCH o USING INDEX issue_outbox_due"), std::string::npos) << Join(plan, "\n");
}

TEST_F(OutboxTest, TheTransactionQuestions) {
  Task("T-1");
  Task("T-2");
  EXPECT_EQ(newestEventOf(db(), "T-1").value(), 0);
  // The ids run from 1 to 3. T-1 owns 1 and 3, so its newest is 3; before this, with no events,
  // the answer was 0.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'a', 'T-1', 's', '{}'), "
      "('x', 'b', 'T-2', 's', '{}'), ('x', 'c', 'T-1', 's', '{}')");
  EXPECT_EQ(newestEventOf(db(), "T-1").value(), 3);
  EXPECT_EQ(hasUnsettledCreate(db(), "T-1").value(), std::nullopt);
  const int64_t parked = Queue("T-1", "create", "create|T-1|a").ID;
  Failed(parked, "no", true);
  // Has to come after the park: parking a create also parks its task's unsettled rows, and this
  // one must stay open. The answer is the repository key of the open create.
  Queue("T-1", "create", "create|T-1|b");
  EXPECT_EQ(hasUnsettledCreate(db(), "T-1").value(), kShop);
}

TEST(OutboxOlderFile, AReadOnlyFileWithoutTheTableAnswersNothing) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  testdata::BuildAtVersion(path, 16);
  // Opened read-only, the file cannot be given the missing table. The reads then answer empty or
  // false, not with an error.
  auto s = SQLite::OpenReadOnly(path);
  ASSERT_TRUE(s) << s.error().text();
  auto due = (*s)->Capabilities().mirror->DueOutbox(bg(), kShop, FromCivil(2026, 6, 3, 9, 0), 10);
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_TRUE(due->empty());
  auto parked = (*s)->Capabilities().mirror->ParkedOutbox(bg());
  ASSERT_TRUE(parked) << parked.error().text();
  EXPECT_TRUE(parked->empty());
  auto unsettled = (*s)->Capabilities().mirror->OutboxUnsettled(bg(), "create|T-1|x");
  ASSERT_TRUE(unsettled) << unsettled.error().text();
  EXPECT_FALSE(*unsettled);
}

}  // namespace
}  // namespace kesh::work::outbox_test
