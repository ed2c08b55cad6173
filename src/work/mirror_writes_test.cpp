/*
 * Drives a store through filing, claiming, completing, failing and folding, and compares the rows
 * this leaves in issue_outbox. The usual path is Switch to turn mirroring on for a repository,
 * Filed to create a task, a verb on that task, then Outbox to read what was queued. The fold tests
 * plant their rows with SQL and call the queue functions directly. Reads through db() and calls on
 * the store alternate, so the inherited lease is reset after the reads and before the store is
 * used again.
 */
#include "work/mirror/mirror_writes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/process.h"
#include "work/asks/drafts.h"
#include "work/core/guidance.h"
#include "work/mirror/issue_outbox.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work::mirror_writes_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::string kShop = "remote:github.com/acme/shop";
const std::string kApp = "remote:github.com/acme/app";

class QueueTest : public testdata::StoreFixture {
 public:
  QueueTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}
  // A store that knows live sessions makes a session's filing a draft.
  void Configure(Options& o) override {
    if (drafting) o.SessionLive = [](std::string_view) { return true; };
  }
  // Configure reads this when it fills in the store's options, so a change needs a Reopen() before
  // it has an effect.
  bool drafting = false;

  // An empty reason gives a switch that may file. Any text in it holds creates back, as the "a
  // file reason" case shows.
  void Switch(const std::string& repo, const std::string& reason = "") {
    lease.reset();
    auto got = store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, {repo, "github", repo, reason, "/src/x"});
    ASSERT_TRUE(got) << got.error().text();
  }
  // key becomes the idempotency key. A repeated key stands for a retry of the same filing, so a
  // test that wants several tasks gives each its own.
  Draft Filing(const std::string& key, const std::string& repo = kShop) {
    Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = repo;
    d.BySession = "ses_1";
    d.IdempotencyKey = key;
    return d;
  }
  Result<Task> Create(const Draft& d) {
    lease.reset();
    return store->Create(bg(), d);
  }
  // GoogleTest allows ASSERT only in functions that return void, so a failed create is recorded
  // with EXPECT and yields an empty id.
  std::string Filed(const Draft& d) {
    auto t = Create(d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  void Claim(const std::string& task, const std::string& session, const std::string& repo = kShop) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = repo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto got = store->Claim(bg(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // Rows come in the order they were queued, with their columns joined by pipes. The idempotency
  // key contains pipes of its own, so a create row starts create|create|T-1: first the op, then
  // the key's first two parts.
  std::vector<std::string> Outbox(const std::string& task) {
    return testdata::Column(
        db(), fmt::format("SELECT op, idempotency_key, repository_key, payload FROM issue_outbox WHERE task_id = '{}' "
                          "ORDER BY id",
                          task));
  }
  // The rows for an ended task are keyed by the event that ended it, so read this right after the
  // verb, before another event for the task is written.
  int64_t Newest(const std::string& task) { return newestEventOf(db(), task).value(); }
  void Issues(const std::vector<outputs::CachedIssue>& issues) {
    lease.reset();
    auto got = store->Capabilities().mirror->ApplyIssuePage(bg(), kShop, issues, now);
    ASSERT_TRUE(got) << got.error().text();
  }
};

outputs::CachedIssue Issue(int64_t n, const std::string& state = "open", std::vector<std::string> labels = {}) {
  outputs::CachedIssue c;
  c.Number = n;
  c.NodeID = fmt::format("I_{}", n);
  c.URL = fmt::format("https://github.com/acme/shop/issues/{}", n);
  c.State = state;
  c.Title = fmt::format("issue {}", n);
  c.Labels = std::move(labels);
  c.UpdatedAt = FromCivil(2026, 6, 1, 8, 0);
  return c;
}

TEST_F(QueueTest, FilingInAMirroredRepositoryQueuesItsCreateOnce) {
  Switch(kShop);
  // The blanks and capitals here must not reach the outbox: the queued row and the marker both use
  // the form in kShop.
  Draft d = Filing("key-1", " Remote:GitHub.com/Acme/Shop ");
  const std::string id = Filed(d);
  ASSERT_EQ(id, "T-1");
  // Filing the same draft again is a retry. It succeeds and must not add a second create.
  Filed(d);
  auto rows = Outbox("T-1");
  ASSERT_EQ(rows.size(), 1u) << Join(rows, "\n");
  // The marker is worked out by a separate program, as the SHA-256 of the normalised repository, a
  // pipe and the key, so MarkerKey is not checked against itself. sha256sum prints 64 hex digits
  // and then a file name, hence the substr.
  auto digest = kesh::testing::RunProgram({"sha256sum"}, {"PATH=/usr/bin:/bin"}, kShop + "|key-1");
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  const std::string marker = digest.out.substr(0, 64);
  EXPECT_EQ(MarkerKey(d.Repository, "key-1"), marker);
  EXPECT_EQ(rows[0], fmt::format("create|create|T-1|{}|{}|{{\"marker_key\":\"{}\"}}", marker, kShop, marker));
}

TEST_F(QueueTest, OnlyAGithubSwitchThatMayFileGetsACreate) {
  const std::string held = "remote:github.com/acme/held", local = "remote:github.com/acme/local",
                    pub = "remote:github.com/acme/public";
  Switch(kShop);
  Switch(held, "two switches disagree");
  Switch(pub);
  lease.reset();
  // A gate reason noted by a poll does not stop queueing: the "a refused gate" case still expects
  // its create.
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorPoll(bg(), pub, {.GateReason = "public", .GatedAt = now}));
  // This row goes in through SQL because Switch can only record the store 'github'.
  Run(fmt::format("INSERT INTO mirror_repos (repository_key, read_at, store, file_reason, target_key) VALUES "
                  "('{}', 'x', 'kesh', '', '{}')",
                  local, local));
  struct Case {
    std::string name, repo;
    bool draft, queued;
  } cases[] = {
      {"no switch", kApp, false, false},
      {"a file reason", held, false, false},
      {"not github", local, false, false},
      {"a refused gate", pub, false, true},
      {"a draft", kShop, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether a filing becomes a draft depends on an option of the open store, so the store is
    // reopened when the next case needs the other mode.
    if (c.draft != drafting) {
      drafting = c.draft;
      Reopen();
    }
    Draft d = Filing("key-" + c.name, c.repo);
    d.WhySeparate = "Another owner's work.";
    auto t = Create(d);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->State, c.draft ? "draft" : "ready");
    EXPECT_EQ(Outbox(t->ID).size(), c.queued ? 1u : 0u);
  }
}

TEST_F(QueueTest, LinkToIsCheckedAgainstTheCopyAndLinked) {
  Switch(kShop);
  // The clock is set back while the issues are loaded and marked missing, so the date in issue 5's
  // refusal is 2026-06-01 and not the day of the filing.
  now = FromCivil(2026, 6, 1, 23, 30);
  // Labels are compared trimmed and without regard to case: " Agent: Reviewer " on issue 8 names
  // another agent, while " AGENT: Builder " on issue 9 names the filing's own. The bare "agent:"
  // on issue 9 names nobody and must not block the link.
  Issues({Issue(4, "closed"), Issue(5), Issue(6, "open", {"agent:reviewer"}), Issue(7, "open", {"kesh:in-progress"}),
          Issue(8, "open", {"KESH:in-progress", " Agent: Reviewer "}),
          Issue(9, "open", {"agent:", " AGENT: Builder ", "bug"})});
  lease.reset();
  // The list holds the numbers that are still there. Issue 5 is left out of it, and so becomes the
  // missing one.
  ASSERT_TRUE(store->Capabilities().mirror->MarkMissing(bg(), kShop, {4, 6, 7, 8, 9}, now));
  now = FromCivil(2026, 6, 3, 9, 0);
  const std::string not_in_copy =
      "link_to names issue #{}, and Kesh's copy of acme/shop's issues holds no open issue #{} — check the number. "
      "The copy is refreshed every few minutes, so a brand-new issue may not be in it yet.";
  // An empty named repository means the task's own. Short names are used when they tell the two
  // repositories apart, but acme/shop on two hosts would read alike, so that sentence prints the
  // full keys. Issue 8 breaks two rules at once and fixes their order: the refusal about another
  // agent comes before the one about work in progress.
  struct Case {
    std::string name, repo, named;
    int64_t number;
    std::string want;
  } cases[] = {
      {"another repository", kShop, kApp, 9,
       "link_to names issue #9 of acme/app, and this task is for acme/shop — a task can only be filed as an issue "
       "of its own repository."},
      {"alike names", kShop, " remote:gitlab.com/Acme/Shop ", 9,
       "link_to names issue #9 of remote:gitlab.com/Acme/Shop, and this task is for remote:github.com/acme/shop — a "
       "task can only be filed as an issue of its own repository."},
      {"number 0", kShop, "", 0, "link_to needs an issue number, like \"#512\"."},
      {"not mirrored", kApp, "", 9,
       "link_to names issue #9, and issue mirroring is not switched on for acme/app — file the task without "
       "link_to."},
      {"not in the copy", kShop, "", 99, fmt::format(fmt::runtime(not_in_copy), 99, 99)},
      {"closed", kShop, kShop, 4, fmt::format(fmt::runtime(not_in_copy), 4, 4)},
      {"missing", kShop, "", 5,
       "link_to names issue #5, and Kesh's copy of acme/shop's issues says it is no longer on GitHub (found missing "
       "on 2026-06-01: deleted, or moved to another repository) — file the task without link_to."},
      {"another agent", kShop, "", 6, OtherAgentIssueRefusal(6, "reviewer", "builder")},
      {"in progress", kShop, "", 7, InProgressIssueRefusal(7)},
      {"both", kShop, "", 8, OtherAgentIssueRefusal(8, "reviewer", "builder")},
  };
  // Five row counts joined into one string. It is taken again after each refusal, so a task,
  // event, journal entry, outbox row or link left behind by a refused filing shows up as a
  // difference.
  const std::string before = Join(testdata::Column(db(), "SELECT (SELECT count(*) FROM tasks), (SELECT count(*) "
                                                         "FROM events), (SELECT count(*) FROM journal), (SELECT "
                                                         "count(*) FROM issue_outbox), (SELECT count(*) FROM task_issue)"),
                                  "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = Filing("key-" + c.name, c.repo);
    d.LinkTo = LinkTo{c.named, c.number};
    auto got = Create(d);
    ASSERT_FALSE(got) << got->ID;
    // A refusal travels as an ordinary error. A null pointer here means the create failed for
    // another reason, and the error's text is printed to show which.
    const Refusal* r = AsRefusal(got.error());
    ASSERT_NE(r, nullptr) << got.error().text();
    EXPECT_EQ(r->sentence, c.want);
    EXPECT_EQ(Join(testdata::Column(db(), "SELECT (SELECT count(*) FROM tasks), (SELECT count(*) FROM events), "
                                          "(SELECT count(*) FROM journal), (SELECT count(*) FROM issue_outbox), "
                                          "(SELECT count(*) FROM task_issue)"),
                   ""),
              before);
  }
  Draft good = Filing("key-good");
  good.LinkTo = LinkTo{kShop, 9};
  const std::string id = Filed(good);
  EXPECT_EQ(testdata::Column(db(), "SELECT task_id, repository_key, number, node_id, url, state FROM task_issue"),
            (std::vector<std::string>{
                fmt::format("{}|{}|9|I_9|https://github.com/acme/shop/issues/9|open", id, kShop)}));
  // A linked filing queues labels for the existing issue in place of a create, and the issue
  // number is part of the key. agent:builder is queued even though issue 9 already carries that
  // label in another spelling.
  EXPECT_EQ(Outbox(id), (std::vector<std::string>{fmt::format(
                            "labels|labels|{}|9|{}|{{\"add\":[\"kesh\",\"agent:builder\"]}}", id, kShop)}));
}

TEST_F(QueueTest, EndingAMirroredTaskQueuesItsCommentAndClose) {
  Switch(kShop);
  // Each filing in kShop queues its create first, so the checks below expect three rows and start
  // at rows[1]. plain belongs to a repository without a switch and has no create.
  const std::string done = Filed(Filing("k-done")), failed = Filed(Filing("k-failed")),
                    late = Filed(Filing("k-late")), plain = Filed(Filing("k-plain", kApp)),
                    parked = Filed(Filing("k-parked"));
  Claim(done, "ses_a");
  lease.reset();
  // The result is cleaned before it is queued: " a.md " is trimmed, the blank output is dropped
  // and " merged " loses its blanks, which gives two outputs and the text "Completed in Kesh:
  // merged".
  ASSERT_TRUE(store->Complete(bg(), CompleteReq{done, "ses_a", {" a.md ", "", "b.md"}, " merged ", {}}));
  const int64_t ev = Newest(done);
  auto rows = Outbox(done);
  ASSERT_EQ(rows.size(), 3u) << Join(rows, "\n");
  // The comment comes before the close, and both keys carry the id of the completing event.
  EXPECT_EQ(rows[1], fmt::format("comment|comment|{}|e{}|{}|{{\"repository\":\"{}\",\"text\":\"Completed in Kesh: "
                                 "merged\",\"outputs\":[\"a.md\",\"b.md\"]}}",
                                 done, ev, kShop, kShop));
  EXPECT_EQ(rows[2], fmt::format("close|close|{}|e{}|{}|{{\"state_reason\":\"completed\"}}", done, ev, kShop));

  Claim(failed, "ses_b");
  lease.reset();
  ASSERT_TRUE(store->Fail(bg(), FailReq{failed, "ses_b", "the API is gone"}));
  const int64_t fev = Newest(failed);
  rows = Outbox(failed);
  ASSERT_EQ(rows.size(), 3u) << Join(rows, "\n");
  // A failure's comment has no outputs field, unlike the one for a completion, and its close gives
  // not_planned as the reason.
  EXPECT_EQ(rows[1], fmt::format("comment|comment|{}|e{}|{}|{{\"repository\":\"{}\",\"text\":\"Ended in Kesh without "
                                 "being done: the API is gone\"}}",
                                 failed, fev, kShop, kShop));
  EXPECT_EQ(rows[2], fmt::format("close|close|{}|e{}|{}|{{\"state_reason\":\"not_planned\"}}", failed, fev, kShop));

  // The lease ran out and nobody claimed the task again: the late result closes it.
  Claim(late, "ses_c");
  // An expired lease shows in two tables: the attempt is ended here, and the next statement puts
  // the task back to ready. Both are changed by hand, so no test has to wait for a lease to run
  // out.
  Run(fmt::format("UPDATE attempts SET ended_at = '{}', outcome = 'expired', lease_expires_at = NULL WHERE task_id "
                  "= '{}'",
                  stamp(now), late));
  Run(fmt::format("UPDATE tasks SET state = 'ready' WHERE id = '{}'", late));
  lease.reset();
  auto closed = store->Complete(bg(), CompleteReq{late, "ses_c", {}, "", {}});
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->State, "completed");
  const int64_t lev = Newest(late);
  rows = Outbox(late);
  ASSERT_EQ(rows.size(), 3u) << Join(rows, "\n");
  // Without a note the text is a plain sentence, and outputs is written as an empty array instead
  // of being left out.
  EXPECT_EQ(rows[1], fmt::format("comment|comment|{}|e{}|{}|{{\"repository\":\"{}\",\"text\":\"Completed in "
                                 "Kesh.\",\"outputs\":[]}}",
                                 late, lev, kShop, kShop));
  EXPECT_EQ(rows[2], fmt::format("close|close|{}|e{}|{}|{{\"state_reason\":\"completed\"}}", late, lev, kShop));

  lease.reset();
  Claim(plain, "ses_d", kApp);
  ASSERT_TRUE(store->Complete(bg(), CompleteReq{plain, "ses_d", {"a.md"}, "", {}}));
  EXPECT_TRUE(Outbox(plain).empty());

  // The task has only its create so far, so this query gives one row, and Count serves to fetch
  // that row's id.
  const int64_t create = Count(fmt::format("SELECT id FROM issue_outbox WHERE task_id = '{}'", parked));
  lease.reset();
  // This failure parks the create, so no issue exists and none is on its way. Completing the task
  // must then queue neither a comment nor a close.
  ASSERT_TRUE(store->Capabilities().mirror->OutboxFailed(bg(), create, "the repository is gone", now, true));
  Claim(parked, "ses_e");
  ASSERT_TRUE(store->Complete(bg(), CompleteReq{parked, "ses_e", {}, "", {}}));
  EXPECT_EQ(Outbox(parked).size(), 1u) << "only the parked create";
}

TEST_F(QueueTest, AFailedQueueFailsTheVerb) {
  Switch(kShop);
  const std::string id = Filed(Filing("k-1"));
  Claim(id, "ses_a");
  // The trigger makes every later insert into the outbox fail. It is added after the filing and
  // the claim, because the filing has to queue its own create first.
  Run("CREATE TRIGGER outbox_full BEFORE INSERT ON issue_outbox BEGIN SELECT RAISE(ABORT, 'the outbox is full'); "
      "END");
  lease.reset();
  auto got = store->Complete(bg(), CompleteReq{id, "ses_a", {}, "", {}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().ends_with("work: queueing for GitHub: the outbox is full")) << got.error().text();
  // Completing a task and queueing its GitHub writes succeed or fail together. After the failed
  // insert the completed event must be gone and the task still active.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM events WHERE task_id = '{}' AND kind = 'completed'", id)), 0);
  EXPECT_EQ(testdata::Column(db(), fmt::format("SELECT state FROM tasks WHERE id = '{}'", id)),
            (std::vector<std::string>{"active"}));
}

TEST_F(QueueTest, FilingADraftQueuesWhatTheFilingWouldHave) {
  Switch(kShop);
  Issues({Issue(9)});
  drafting = true;
  // From here the store treats the filing session as live, so both filings below become drafts.
  Reopen();
  Draft plain = Filing("k-plain");
  plain.WhySeparate = "Another owner's work.";
  Draft linked = Filing("k-linked");
  linked.WhySeparate = "Another owner's work.";
  linked.LinkTo = LinkTo{"", 9};
  const std::string a = Filed(plain), b = Filed(linked);
  EXPECT_EQ(Count("SELECT count(*) FROM issue_outbox"), 0) << "drafts queue nothing";
  EXPECT_EQ(Count("SELECT count(*) FROM task_issue"), 1) << "a draft keeps its link";
  for (const std::string& id : {a, b}) {
    // fileDraftTx runs inside a transaction that its caller opens, so each draft gets one here,
    // and the filing lasts only once it is committed.
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx);
    auto filed = fileDraftTx(store->core(), db(), id, now, "ses_owner", {});
    ASSERT_TRUE(filed) << filed.error().text();
    ASSERT_TRUE(tx->Commit());
  }
  // The marker is built from the key the draft was first filed under, so the create equals the one
  // a direct filing would have queued.
  const std::string marker = MarkerKey(kShop, "k-plain");
  EXPECT_EQ(Outbox(a), (std::vector<std::string>{fmt::format("create|create|{}|{}|{}|{{\"marker_key\":\"{}\"}}", a,
                                                             marker, kShop, marker)}));
  EXPECT_EQ(Outbox(b), (std::vector<std::string>{fmt::format(
                           "labels|labels|{}|9|{}|{{\"add\":[\"kesh\",\"agent:builder\"]}}", b, kShop)}));
}

// Plants tasks, links and creates directly, so a test can combine them freely. Each call of Task
// also writes one event, and event ids count up from 1, so the order of those calls sets the
// e-numbers in the expected keys. T-10 is planted fourth, which makes its key close|T-10|e4.
class FoldQueueTest : public QueueTest {
 public:
  // Inside the fixture this name hides the type of the same name, which is why the tests below
  // write work::Task for the type.
  void Task(const std::string& id, const std::string& state = "folded") {
    Run(fmt::format("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                    "updated_at, repository, repository_key) VALUES ('{}', 'title of {}', 'builder', 'me', '{}', 's', "
                    "'x', 'x', '{}', '{}')",
                    id, id, state, kShop, kShop));
    Run(fmt::format("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('x', 'folded', '{}', 's', '{{}}')",
                    id));
  }
  void Link(const std::string& id, int64_t n, const std::string& url) {
    Run(fmt::format("INSERT INTO task_issue (task_id, repository_key, number, url, state, linked_at) VALUES ('{}', "
                    "'{}', {}, '{}', 'open', 'x')",
                    id, kShop, n, url));
  }
  // An unsent create leaves done_at NULL. It still counts as an issue that Kesh opened, so T-11
  // gets a close just as T-10 does.
  void Opened(const std::string& id, bool sent) {
    Run(fmt::format("INSERT INTO issue_outbox (task_id, repository_key, op, idempotency_key, next_at, made_at, "
                    "done_at) VALUES ('{}', '{}', 'create', 'create|{}|m', 'x', 'x', {})",
                    id, kShop, id, sent ? "'x'" : "NULL"));
  }
};

TEST_F(FoldQueueTest, AFoldClosesOrCommentsOrDropsTheLink) {
  Task("T-1", "ready");  // survivor with an issue, no url known
  Link("T-1", 12, "");
  Task("T-2", "ready");  // survivor without an issue
  Task("T-3", "ready");  // survivor with an issue and its url
  Link("T-3", 13, "https://github.com/acme/shop/issues/13");
  Task("T-10");
  Opened("T-10", true);
  Link("T-10", 20, "");
  Task("T-11");
  Opened("T-11", false);
  Task("T-12");
  Link("T-12", 22, "");
  Task("T-13", "draft");
  Link("T-13", 23, "");
  Task("T-14");
  Link("T-14", 24, "");
  // Both sides decide what is queued. An issue Kesh opened (T-10, T-11) is closed, as a duplicate
  // if the survivor has an issue number, else as not_planned with a text. An issue that was only
  // linked (T-12, T-14) stays open and gets a comment with the survivor's URL or, lacking one, its
  // number. A draft (T-13) queues nothing and loses its link.
  struct Case {
    std::string member, state, survivor;
    std::vector<std::string> want;
  } cases[] = {
      {"T-10", "ready", "T-1", {"close|close|T-10|e4|{\"state_reason\":\"duplicate\",\"duplicate_of\":12}"}},
      {"T-11", "ready", "T-2",
       {"close|close|T-11|e5|{\"text\":\"Folded in Kesh into T-2 — title of T-2, which has no "
        "issue.\",\"state_reason\":\"not_planned\"}"}},
      {"T-12", "ready", "T-3",
       {"comment|comment|T-12|e6|{\"text\":\"Folded in Kesh into T-3 — title of T-3: "
        "https://github.com/acme/shop/issues/13.\"}"}},
      {"T-14", "ready", "T-1", {"comment|comment|T-14|e8|{\"text\":\"Folded in Kesh into T-1 — title of T-1: #12.\"}"}},
      {"T-13", "draft", "T-1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx);
    work::Task member;
    // Only the id and state are filled in. The links, the creates, the newest event and the
    // survivor's title come from the planted tables.
    member.ID = c.member;
    member.State = c.state;
    ASSERT_TRUE(queueIssueFold(db(), now, member, c.survivor));
    ASSERT_TRUE(tx->Commit());
    std::vector<std::string> got;
    // The creates planted by Opened are filtered out, so what remains was queued by the fold.
    for (const std::string& row : testdata::Column(
             db(), fmt::format("SELECT op, idempotency_key, payload FROM issue_outbox WHERE task_id = '{}' AND op <> "
                               "'create' ORDER BY id",
                               c.member)))
      got.push_back(row);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM task_issue WHERE task_id = 'T-13'"), 0) << "the draft's link is gone";
  auto tx = db().BeginImmediate();
  ASSERT_TRUE(tx);
  work::Task member;
  member.ID = "T-14";
  // T-99 was not planted, so its title cannot be read for the comment. The fold has to return that
  // error and not queue a text without a title.
  auto missing = queueIssueFold(db(), now, member, "T-99");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("work: reading T-99's title: ")) << missing.error().text();
}

TEST_F(FoldQueueTest, AddedWordsGoWhereTheTasksWritesGo) {
  Task("T-1", "ready");
  Opened("T-1", false);
  Task("T-2", "ready");
  // Summary and Acceptance stay empty and the title is trimmed, so the text is "More", a blank
  // line and the description. In the stored JSON each newline appears as an escape.
  Addendum a;
  a.ID = 3;
  a.Title = " More ";
  a.Description = "The form hangs.";
  // T-1 has no link, only an unsent create, and that is destination enough for the comment to be
  // queued behind it. T-2 has neither, so its call succeeds and writes nothing.
  ASSERT_TRUE(queueAddendumComment(db(), now, "T-1", a));
  ASSERT_TRUE(queueAddendumComment(db(), now, "T-2", a));
  EXPECT_EQ(testdata::Column(db(), "SELECT task_id, idempotency_key, payload FROM issue_outbox WHERE op = 'comment'"),
            (std::vector<std::string>{"T-1|comment|T-1|a3|{\"text\":\"More\\n\\nThe form hangs.\"}"}));
  EXPECT_TRUE(keshOpenedTx(db(), "T-1").value());
  EXPECT_FALSE(keshOpenedTx(db(), "T-2").value());
}

}  // namespace
}  // namespace kesh::work::mirror_writes_test
