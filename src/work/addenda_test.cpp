/*
 * Exercises pair ordering, the relation rows and the filing of words onto an existing task,
 * against a real store built by a shared fixture. The tests plant rows with raw SQL, call the
 * store's verbs, then read the results back through the store or through counts. A refused or
 * repeated filing is checked by taking a snapshot of row counts before the call and comparing it
 * afterwards. Raw SQL goes through the fixture's lease, which is dropped before the store is
 * called.
 */
#include "work/tasks/addenda.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time RelateT0() { return FromCivil(2026, 6, 2, 9, 0); }

class RelateTest : public testdata::StoreFixture {
 public:
  RelateTest() : StoreFixture(RelateT0()) {}
};

// Each pair is asked in both argument orders, since a result that depended on order would let one
// relation be stored twice.
TEST(PairOf, LowerTaskNumberFirstThenBytes) {
  struct Case {
    const char* x;
    const char* y;
    const char* a;
  };
  // Ids without a usable number tie and fall to byte order: "gh#12" precedes "gh#5" because '1' is
  // below '5'. "T-2147483648" is one past the cap, so it ties with "T-x" and wins on bytes as
  // well.
  const Case cases[] = {{"T-10", "T-9", "T-9"},   {"gh#5", "T-3", "T-3"},       {"gh#5", "gh#12", "gh#12"},
                        {"T-3", "T-3", "T-3"},    {"T-x", "T-2147483648", "T-2147483648"},
                        {"T-2", "T-02", "T-02"},  {"x", "T-3", "T-3"},         {"b", "a", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " " + c.y);
    EXPECT_EQ(PairOf(c.x, c.y).A, c.a);
    EXPECT_EQ(PairOf(c.y, c.x).A, c.a);
    EXPECT_EQ(PairOf(c.x, c.y), PairOf(c.y, c.x));
  }
}

// The second call names the same pair in reverse with the same verdict, so it succeeds but leaves
// the first reason, source and author in place. The third has another verdict, which is part of
// the key, so it adds a row.
TEST_F(RelateTest, TheFirstReasonStays) {
  {
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(relate(db(), "T-10", "T-9", "related", "both fix prices", "judged", "ses_1", RelateT0()));
    ASSERT_TRUE(relate(db(), "T-9", "T-10", "related", "a later reason", "sweep", "", RelateT0()));
    ASSERT_TRUE(relate(db(), "T-9", "T-10", "separate", "not the same shop", "filing", "ses_2", RelateT0()));
    ASSERT_TRUE(relate(db(), "gh#5", "T-4", "related", "", "sweep", "", RelateT0()));
    ASSERT_TRUE(tx->Commit());
  }
  lease.reset();
  auto got = store->Relations(Context::Background(), "T-9");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<Relation>{{"T-9", "T-10", "related", "both fix prices", "judged", "ses_1"},
                                         {"T-9", "T-10", "separate", "not the same shop", "filing", "ses_2"}}));
  // The relation was recorded as gh#5 then T-4 and is stored the other way round. Looking it up by
  // T-4 also shows that an empty reason and author come back as empty strings.
  auto four = store->Relations(Context::Background(), "T-4");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (std::vector<Relation>{{"T-4", "gh#5", "related", "", "sweep", ""}}));
  auto none = store->Relations(Context::Background(), "T-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

class AddendaTest : public testdata::StoreFixture {
 public:
  AddendaTest() : StoreFixture(RelateT0()) {}
  // A complete filing that differs between calls only in its key, so a test changes just the field
  // it is about. The repository matches the one most planted tasks get, which add_to requires.
  Draft Filing(const std::string& key) {
    Draft d;
    d.Title = "Show prices";
    d.Summary = "Owners will see what each plan costs.";
    d.Assignment = "builder";
    d.Repository = "remote:github.com/acme/shop";
    d.BySession = "ses_1";
    d.ByAgent = "planner";
    d.IdempotencyKey = key;
    return d;
  }
  Result<Task> Create(Draft d) {
    lease.reset();
    return store->Create(Context::Background(), std::move(d));
  }
  // Row counts joined into one string, for comparing before and after a call. It notices added or
  // removed rows but not an UPDATE in place, and it leaves out tables such as create_pauses and
  // issue_cache.
  std::string Snapshot() {
    std::string out;
    for (const char* sql : {"SELECT COUNT(*) FROM tasks", "SELECT COUNT(*) FROM events", "SELECT COUNT(*) FROM journal",
                            "SELECT COUNT(*) FROM task_addenda", "SELECT COUNT(*) FROM task_refs",
                            "SELECT COUNT(*) FROM task_paths"}) {
      out += std::to_string(Count(sql)) + " ";
    }
    lease.reset();
    return out;
  }
  // Inserts a task directly, which lets a test start from states such as folded or completed
  // without walking through the verbs. The values are spliced into the SQL text, so none may
  // contain a single quote.
  void PlantTask(const std::string& id, const std::string& state, const std::string& repo,
                 const std::string& folded = "") {
    // NULLIF turns an empty repo or folded argument into NULL, so "" stands for a task with no
    // recorded repository and not for one whose repository is an empty string.
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key, folded_into) VALUES ('" + id + "', 'open work', 'builder', 'me', '" + state +
        "', 's0', '" + stamp(RelateT0()) + "', '" + stamp(RelateT0()) + "', NULLIF('" + repo + "', ''), NULLIF(lower('" +
        repo + "'), ''), NULLIF('" + folded + "', ''))");
    lease.reset();
  }
};

// A key that has already filed a task decides the outcome before the rest of the draft is looked
// at. The retry has another title and a blank summary, yet it returns T-1 with its first title.
TEST_F(AddendaTest, ARetriedKeyGetsItsTaskBackAndWritesNothing) {
  auto first = Create(Filing("k1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ID, "T-1");
  const std::string before = Snapshot();
  Draft again = Filing("k1");
  again.Title = "Something else entirely";
  again.Summary = "";
  auto second = Create(again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->ID, "T-1");
  EXPECT_EQ(second->Title, "Show prices");
  EXPECT_EQ(Snapshot(), before);

  Draft add = Filing("k1");
  // T-3 does not exist, but the refusal is about the key and names T-1, which shows the key is
  // looked up before the add_to target.
  add.AddTo = "T-3";
  auto refused = Create(add);
  ASSERT_FALSE(refused);
  ASSERT_NE(AsRefusal(refused.error()), nullptr);
  EXPECT_EQ(AsRefusal(refused.error())->task, "T-1");
  EXPECT_TRUE(refused.error().text().starts_with(
      "this filing's key already filed T-1, so it is a task of its own and add_to cannot apply — nothing was added "
      "to T-3. "))
      << refused.error().text();
  EXPECT_EQ(Snapshot(), before);

  // A blank key matches nothing and is not an error, while " k1 " is trimmed and finds the task.
  auto blank = store->Replay(Context::Background(), "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->Task || blank->Addendum || blank->Pause);
  auto replay = store->Replay(Context::Background(), " k1 ");
  ASSERT_TRUE(replay) << replay.error().text();
  ASSERT_TRUE(replay->Task);
  EXPECT_EQ(replay->Task->ID, "T-1");
  EXPECT_EQ(Snapshot(), before);
}

// The key index reads every task_created event's data, so an event that is
// not JSON must neither stop the store from opening nor hide a later key.
TEST_F(AddendaTest, AKeyIsFoundPastAnEventThatIsNotJSON) {
  PlantTask("T-7", "ready", "remote:github.com/acme/shop");
  // With the index gone, Reopen has to build it again over the two events planted below, one of
  // which is not JSON.
  Run("DROP INDEX events_filing_key");
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'task_created', 'T-7', 's0', 'not json'), "
      "('x', 'task_created', 'T-7', 's0', '{\"idempotency_key\": \"k7\"}')");
  lease.reset();
  Reopen();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'events_filing_key'"), 1);
  // This event goes in while the rebuilt index exists, so keeping the index current on insert must
  // cope with broken JSON too.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'task_created', 'T-7', 's0', '{')");
  lease.reset();
  auto replay = store->Replay(Context::Background(), "k7");
  ASSERT_TRUE(replay) << replay.error().text();
  ASSERT_TRUE(replay->Task);
  EXPECT_EQ(replay->Task->ID, "T-7");
}

// Adding words leaves the task count at one and writes an addendum, an event and the reference
// found in the text. Sending the same draft again finds the addendum by its key and returns it
// marked Replayed, with nothing further written.
TEST_F(AddendaTest, AddToPutsTheWordsOnAnOpenTaskOnce) {
  PlantTask("T-3", "ready", "remote:github.com/acme/shop");
  Draft d = Filing("k2");
  d.AddTo = " T-3 ";
  d.Description = "Also see #12 and docs/a.md.";
  // The task is assigned to "builder". The draft's "designer" does not reroute it and is kept only
  // as "for" in the event.
  d.Assignment = "designer";
  auto got = Create(d);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, "T-3");
  ASSERT_TRUE(got->Addendum);
  EXPECT_EQ(got->Addendum->Title, "Show prices");
  EXPECT_EQ(got->Addendum->Summary, "Owners will see what each plan costs.");
  EXPECT_FALSE(got->Addendum->Replayed);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda WHERE task_id = 'T-3' AND kind = 'add_to' "
                  "AND idempotency_key = 'k2' AND discovered_from IS NULL"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-3' AND updated_at = '" + stamp(RelateT0()) + "'"), 1);
  auto st = db().PrepareUncached("SELECT actor, data FROM events WHERE task_id = 'T-3' AND kind = 'addendum_added'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "ses_1");
  // The description yields both lists here: "#12" becomes an issue reference and "docs/a.md" a
  // path. The event names the addendum by its row id, 1 for the first one.
  EXPECT_EQ(st->Text(1),
            R"({"addendum":1,"by_agent":"planner","discovered_from":"","for":"designer","idempotency_key":"k2",)"
            R"("kind":"add_to","paths":["docs/a.md"],"refs":[{"kind":"issue","id":"12","seen_at":"0001-01-01T00:00:00Z"}],)"
            R"("title":"Show prices"})");
  // The statement has returned a row but has not run to its end, and an unfinished SELECT keeps
  // its SQLite read open, so it is dropped before the writes below.
  st = {};
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1) << "no new task";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_refs WHERE task_id = 'T-3' AND id = '12' AND source = 'text'"), 1);
  const std::string before = Snapshot();

  auto again = Create(d);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, "T-3");
  ASSERT_TRUE(again->Addendum);
  EXPECT_TRUE(again->Addendum->Replayed);
  EXPECT_EQ(again->Addendum->ID, got->Addendum->ID);
  EXPECT_EQ(Snapshot(), before);

  // Words without a summary (a caller past the shape checks) store null.
  Draft bare = Filing("k3");
  bare.AddTo = "T-3";
  bare.Summary = " ";
  {
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx);
    // Calling addAddendum directly goes round the checks in Create, so the test has to open and
    // commit the transaction itself. The blank summary is stored as NULL and reads back as "".
    auto t = addAddendum(store->core(), db(), RelateT0(), bare);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(t->Addendum);
    EXPECT_EQ(t->Addendum->Summary, "");
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_addenda WHERE idempotency_key = 'k3' AND summary IS NULL"), 1);
}

// One filing per reason that add_to can be turned down. Every case must give its exact sentence,
// name the right task and leave the counts unchanged.
TEST_F(AddendaTest, AddToRefusalsNameTheTargetAndWriteNothing) {
  PlantTask("T-4", "ready", "remote:github.com/acme/shop");
  // Folded into T-4, so the refusal can send the caller on to the task that carries the work.
  PlantTask("T-5", "folded", "remote:github.com/acme/shop", "T-4");
  PlantTask("T-6", "completed", "remote:github.com/acme/shop");
  PlantTask("T-7", "draft", "remote:github.com/acme/shop");
  PlantTask("T-8", "ready", "remote:github.com/acme/other");
  PlantTask("T-9", "ready", "");
  struct Case {
    std::string add_to;
    std::function<void(Draft&)> edit;
    // The task the refusal is about. It is empty for the last two cases, where the draft
    // contradicts itself and no task is at fault.
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GH#12", nullptr, "GH#12",
       "add_to names GH#12, and that is a GitHub issue, not a task — words are added only to a task. If it is the "
       "same work, call create again with link_to: \"#12\" instead of add_to: the task is filed as that issue."},
      {"T-40", nullptr, "T-40", "add_to names T-40, and there is no such task — name the open task Kesh showed you."},
      {"T-5", nullptr, "T-5", "T-5 was folded into T-4 — its work goes on there; call create again with add_to T-4."},
      {"T-7", nullptr, "T-7",
       "T-7 is a draft — it is not filed yet, so nothing can be added to it. Call create again without add_to to "
       "file this as a task of its own, or add to T-7 once your owner has said yes and it is filed."},
      {"T-6", nullptr, "T-6",
       "T-6 is completed, so nothing can be added to it — call create again without add_to to file this as a task "
       "of its own."},
      {"T-8", nullptr, "T-8",
       "T-8 is in remote:github.com/acme/other and this filing is for remote:github.com/acme/shop — words are only "
       "added to a task in the same repository."},
      {"T-9", nullptr, "T-9",
       "T-9 is in no recorded repository and this filing is for remote:github.com/acme/shop — words are only added "
       "to a task in the same repository."},
      {"T-4", [](Draft& d) { d.SeparateFrom = {"T-6"}; }, "",
       "a create says add_to or separate_from, not both: add_to puts your words on that task, separate_from files "
       "a task of its own."},
      {"T-4", [](Draft& d) { d.LinkTo = LinkTo{"github.com/acme/shop", 3}; }, "",
       "add_to puts these words on an open task, and link_to files a new task as an existing issue — say one of "
       "them, not both."},
  };
  const std::string before = Snapshot();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add_to + " " + c.want.substr(0, 30));
    // A fresh key for each case, r1, r2 and so on, keeps an earlier filing from deciding a later
    // one.
    Draft d = Filing("r" + std::to_string(++n));
    d.AddTo = c.add_to;
    if (c.edit) c.edit(d);
    auto got = Create(d);
    ASSERT_FALSE(got);
    const Refusal* r = AsRefusal(got.error());
    ASSERT_NE(r, nullptr) << got.error().text();
    EXPECT_EQ(r->sentence, c.want);
    EXPECT_EQ(r->task, c.target);
    EXPECT_EQ(Snapshot(), before);
  }
}

// A pause stored under a key is given back only while what it points at still stands. The test
// follows two pauses, one on task T-5 and one on issue 12, until completing T-5 releases both.
TEST_F(AddendaTest, AStoredPauseAnswersWhileItHolds) {
  const std::string repo = "remote:github.com/acme/shop";
  PlantTask("T-5", "ready", repo);
  // In the first pause the "same_fix" label comes second, after a "related" one, so a lookup that
  // took the first label would name T-9 and fail the check on CloseTask.
  Run("INSERT INTO create_pauses (idempotency_key, sentence, labels, at, repository) VALUES "
      "('kp', 'Not filed yet — same as T-5.', '[{\"task\":\"T-9\",\"label\":\"related\"},{\"task\":\"T-5\",\"label\":\"same_fix\"}]', 'x', '" +
      repo + "'), ('kbad', 'Not filed yet — unreadable.', 'not json', 'x', ''), "
      "('kgh', 'Not filed yet — issue 12.', '[{\"task\":\"gh#12\",\"label\":\"same_fix\"}]', 'x', '" + repo + "')");
  lease.reset();
  const std::string before = Snapshot();
  auto paused = Create(Filing("kp"));
  ASSERT_FALSE(paused);
  const Pause* p = AsPause(paused.error());
  ASSERT_NE(p, nullptr) << paused.error().text();
  EXPECT_EQ(p->Sentence, "Not filed yet — same as T-5.");
  EXPECT_EQ(p->CloseTask, "T-5");
  EXPECT_EQ(paused.error().text(), "Not filed yet — same as T-5.");
  // A pause also counts as a refusal, so callers that need to tell them apart have to try AsPause
  // first.
  EXPECT_NE(AsRefusal(paused.error()), nullptr);
  EXPECT_EQ(Snapshot(), before);
  auto replay = store->Replay(Context::Background(), "kp");
  ASSERT_TRUE(replay) << replay.error().text();
  ASSERT_TRUE(replay->Pause);
  EXPECT_EQ(replay->pauseLabels.size(), 2u);
  EXPECT_EQ(replay->pauseRepository, repo);

  // A filing that answers the pause is not held by it.
  Draft answered = Filing("kp");
  answered.SeparateFrom = {"T-5"};
  auto separate = Create(answered);
  // The filing still fails; what matters here is that the failure is no longer the pause.
  ASSERT_FALSE(separate);
  EXPECT_EQ(AsPause(separate.error()), nullptr);

  auto bad = Create(Filing("kbad"));
  ASSERT_FALSE(bad);
  ASSERT_NE(AsPause(bad.error()), nullptr);
  // Labels that cannot be parsed do not release the pause; they only leave it without a task to
  // close.
  EXPECT_EQ(AsPause(bad.error())->CloseTask, "");

  // The issue: open and nobody's, then linked to an open task, then that task ends.
  auto gh = [&] {
    // Reports whether the issue's pause still holds. Replay is used because it can be asked
    // repeatedly without filing anything.
    lease.reset();
    auto r = store->Replay(Context::Background(), "kgh");
    EXPECT_TRUE(r) << r.error().text();
    return r && r->Pause.has_value();
  };
  EXPECT_FALSE(gh()) << "no issue in the copy yet";
  Run("INSERT INTO issue_cache (repository_key, number, state, title, updated_at, seen_at) VALUES ('" + repo +
      "', 12, 'open', 'Prices', 'x', 'x')");
  lease.reset();
  EXPECT_TRUE(gh());
  Run("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('T-5', '" + repo + "', 12, 'x')");
  lease.reset();
  EXPECT_TRUE(gh()) << "linked to the open T-5";
  // Marking the issue as missing would release the pause if only the cached issue counted; the
  // link to the open T-5 keeps it.
  Run("UPDATE issue_cache SET missing_since = 'x'");
  lease.reset();
  EXPECT_TRUE(gh()) << "still linked to the open T-5";
  Run("UPDATE tasks SET state = 'completed' WHERE id = 'T-5'");
  lease.reset();
  EXPECT_EQ(Snapshot(), before);

  // T-5 ended: neither pause holds, and the keys file new tasks.
  auto filed = Create(Filing("kp"));
  ASSERT_TRUE(filed) << filed.error().text();
  // The next number after the planted T-5.
  EXPECT_EQ(filed->ID, "T-6");
  auto filed_gh = Create(Filing("kgh"));
  ASSERT_TRUE(filed_gh) << filed_gh.error().text();
}

}  // namespace
}  // namespace kesh::work
