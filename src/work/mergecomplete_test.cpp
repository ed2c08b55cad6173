/*
 * Drives the completion of handed-off tasks by a merged pull request through a real store, then
 * checks the rows it leaves and the refusals that later callers get. The fixture files a task,
 * claims it as ses_h and hands it off with a note linking the pull request; Complete then passes a
 * made-up ref change to the store's merges capability. Results are read back with plain SQL over
 * tasks, events and journal. The helpers and tests reset the inherited lease before they call the
 * store, and new ones should keep that order.
 */
#include "work/mirror/issue_ended.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "work/core/refstate.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "base/strings.h"

namespace kesh::work {
namespace {

// The last case has the right "completed_on" but a string where the merge object belongs; it
// counts as not decoding, so no fact comes back rather than one with an empty URL.
TEST(MergeFactOf, OnlyACompletionOnAMerge) {
  EXPECT_EQ(MergeFactOf(R"({"completed_on":"merge","reason":"PR #7 merged","merge":{"url":"https://x/pull/7"}})"),
            (mergeFact{"https://x/pull/7", "PR #7 merged"}));
  EXPECT_FALSE(MergeFactOf(R"({"completed_on":"github","reason":"closed"})"));
  EXPECT_FALSE(MergeFactOf(R"({"reason":"done"})"));
  EXPECT_FALSE(MergeFactOf("not json"));
  EXPECT_FALSE(MergeFactOf(R"({"completed_on":"merge","merge":"https://x/pull/7"})"));
}

Time CompleteT0() { return FromCivil(2025, 3, 4, 9, 0); }

class MergeCompleteTest : public testdata::StoreFixture {
 public:
  MergeCompleteTest() : StoreFixture(CompleteT0()) {}
  // Returns the new task's id. A failed Create is recorded as a test failure and yields "", so the
  // caller carries on with an empty id. A task filed with blockers starts out blocked.
  std::string File(const std::string& title, std::vector<std::string> blocked_by = {}) {
    lease.reset();
    Draft d;
    d.Title = title;
    d.Summary = "The release goes out.";
    d.Assignment = "builder";
    d.Repository = "github.com/acme/shop";
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.BlockedBy = std::move(blocked_by);
    // The counter is raised before use, so the keys run key-1, key-2 and so on; two drafts that
    // are otherwise alike stay two tasks.
    d.IdempotencyKey = "key-" + std::to_string(++filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  void Claim(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = "github.com/acme/shop";
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    // ASSERT leaves only this helper, so after a failed claim the calling test still runs on.
    ASSERT_TRUE(c) << c.error().text();
  }
  // Filed, claimed by ses_h and handed off on a branch whose pull request
  // the session named.
  std::string HandedOff(const std::string& pr = "7") {
    const std::string id = File("Ship " + pr);
    Claim(id, "ses_h");
    lease.reset();
    // This note is the one place where the store is given the pull request's link before the merge
    // itself arrives.
    HandoffReq r{id, "ses_h", "notes/next.md", "feature/ship", "abc1234",
                 "opened https://github.com/acme/shop/pull/" + pr + " for review"};
    auto h = store->Handoff(Context::Background(), r);
    EXPECT_TRUE(h) << h.error().text();
    return id;
  }
  static RefStateChange Merge(std::string id, std::string to = "merged", std::string repo = "github.com/acme/shop") {
    RefStateChange c;
    c.Ref.Kind = "pull_request";
    c.Ref.Repo = std::move(repo);
    c.Ref.ID = std::move(id);
    // Built from c.Ref.ID because id has already been moved from. The query is there to be
    // dropped: the recorded url is expected to end at /pull/7.
    c.URL = "https://github.com/acme/shop/pull/" + c.Ref.ID + "?tab=files";
    c.To = std::move(to);
    c.At = FromCivil(2025, 3, 4, 10, 15, 30);
    // The trailing space is deliberate; the recorded sha must come out trimmed.
    c.SHA = "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d ";
    c.ObservedBy = "GitHub";
    return c;
  }
  // Three outcomes: an error when the write failed, an empty optional when the change does not
  // complete this task, and the completed task otherwise.
  Result<std::optional<Task>> Complete(const std::string& task, const RefStateChange& c) {
    lease.reset();
    return store->Capabilities().merges->CompleteByMerge(Context::Background(), task, c);
  }
  // First column of the first row. A statement that does not prepare, or finds no row, fails the
  // test and gives "".
  std::string Text(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->Text(0) : "";
  }

  int filed = 0;
};

// Follows from Merge(): 10:15:30 is shown to the minute, the forty-digit sha is cut to its first
// seven digits, and ObservedBy ends the line.
constexpr std::string_view kLine = "PR #7 merged at 2025-03-04 10:15 UTC (1a2b3c4) — seen by Kesh on GitHub";

TEST_F(MergeCompleteTest, TheTasksOwnPullRequestMergedCompletesItOnce) {
  const std::string id = HandedOff();
  const std::string waiter = File("After the release", {id});
  // Makes sure the waiter really is held back, so that finding it ready later proves the merge
  // released it.
  ASSERT_EQ(Text("SELECT state FROM tasks WHERE id = '" + waiter + "'"), "blocked");
  now += kHour;
  // The padded id and the padded, differently cased repository must still match the task and its
  // stored ref.
  auto got = Complete(" " + id + " ", Merge("7", "merged", " GitHub.com/ACME/Shop "));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->State, "completed");
  // The event's actor is the poll, not the session; ses_h appears only in the data, as
  // handed_off_by.
  EXPECT_EQ(Text("SELECT actor FROM events WHERE kind = 'completed'"), "the daemon's forge poll");
  // Compared as text, so the order of the keys matters too. The "at" is the merge's own time with
  // its seconds, not the store's clock.
  EXPECT_EQ(Text("SELECT data FROM events WHERE kind = 'completed'"),
            std::string(R"({"completed_on":"merge","handed_off_by":"ses_h","merge":{"url":"https://github.com/acme/shop/pull/7",)") +
                R"("state":"merged","at":"2025-03-04T10:15:30.000000000Z","sha":"1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d"},)" +
                R"("outputs":["https://github.com/acme/shop/pull/7"],"reason":")" + std::string(kLine) + R"("})");
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + waiter + "'"), "ready");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked' AND task_id = '" + waiter + "'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.completed' AND entity = '" + id + "'"), 1);
  auto fact = completedOnMerge(Context::Background(), db(), id);
  ASSERT_TRUE(fact) << fact.error().text();
  EXPECT_EQ(*fact, (mergeFact{"https://github.com/acme/shop/pull/7", std::string(kLine)}));

  // The task has already ended, so a repeat is a success with nothing in it, and the count below
  // stays at one.
  auto again = Complete(id, Merge("7"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'completed'"), 1);
}

// Each case departs from the passing setup in one respect, either in the stored rows or in the
// change, so that respect alone explains the empty result.
TEST_F(MergeCompleteTest, WhatIsNotTheTasksOwnMerge) {
  struct Case {
    std::string name;
    std::string pr;                     // the pull request handed off on
    std::function<void(const std::string&)> edit;  // the store after the hand-off
    RefStateChange change;
  };
  const auto sql = [&](std::string s) {
    // The statement is captured by value because it runs long after this lambda has returned. $T
    // is filled in only then, since the task's id does not exist while the table is built.
    return [this, s](const std::string& id) { Run(ReplaceAll(s, "$T", id)); };
  };
  const auto none = [](const std::string&) {};
  RefStateChange issue = Merge("7");
  issue.Ref.Kind = "issue";
  const std::vector<Case> cases = {
      {"the newest attempt failed", "7", sql("UPDATE attempts SET outcome = 'failed' WHERE task_id = '$T'"), Merge("7")},
      {"handed off by another agent", "7", sql("UPDATE attempts SET agent = 'reviewer' WHERE task_id = '$T'"), Merge("7")},
      {"a late hand-off", "7",
       sql("UPDATE events SET data = json_set(data, '$.late', json('true')) WHERE task_id = '$T' AND kind = 'handed_off'"),
       Merge("7")},
      {"a hand-off recorded by another session", "7",
       sql("UPDATE events SET actor = 'ses_other' WHERE task_id = '$T' AND kind = 'handed_off'"), Merge("7")},
      {"a ref only in the task's words", "7", sql("UPDATE task_refs SET source = 'text' WHERE task_id = '$T'"), Merge("7")},
      {"an id written otherwise", "12", none, Merge("012")},
      {"another pull request", "7", none, Merge("8")},
      {"a change to closed", "7", none, Merge("7", "closed")},
      {"an issue", "7", none, issue},
      {"claimed again", "7", [&](const std::string& id) { Claim(id, "ses_b"); }, Merge("7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = HandedOff(c.pr);
    c.edit(id);
    const std::string before = Text("SELECT state FROM tasks WHERE id = '" + id + "'");
    // Counted over the whole store, so an event written on any other task would show as well.
    const int64_t events = Count("SELECT COUNT(*) FROM events");
    auto got = Complete(id, c.change);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
    EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + id + "'"), before);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  }
  // A blank id and an id that no task has are treated alike: no error, no task.
  for (const std::string task : {" ", "T-99"}) {
    auto got = Complete(task, Merge("7"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
}

TEST_F(MergeCompleteTest, AFailedWriteLeavesTheTaskAsItWas) {
  const std::string id = HandedOff();
  const std::string waiter = File("After the release", {id});
  // The abort strikes at the waiter's release. The checks below hold only if the completion and
  // the release share one transaction, as otherwise the task would stay completed with its waiter
  // blocked.
  Run("CREATE TRIGGER no_end BEFORE INSERT ON events WHEN NEW.kind = 'unblocked' BEGIN SELECT RAISE(ABORT, 'no "
      "release here'); END");
  auto got = Complete(id, Merge("7"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("no release here"), std::string::npos) << got.error().text();
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + id + "'"), "ready");
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + waiter + "'"), "blocked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'completed'"), 0);
}

TEST_F(MergeCompleteTest, ALaterCallByTheOldSessionIsToldOfTheMerge) {
  const std::string id = HandedOff();
  // value_or folds an error into the empty optional, so the assertion fails both on an error and
  // on a merge that was not accepted.
  ASSERT_TRUE(Complete(id, Merge("7")).value_or(std::nullopt));
  const std::string want = id + " was completed by Kesh on the merge of PR #7 (" + std::string(kLine) +
                           "); nothing is owed on it.";
  lease.reset();
  HeartbeatReq hb;
  hb.Task = id;
  hb.Session = "ses_h";
  auto beat = store->Heartbeat(Context::Background(), hb);
  ASSERT_FALSE(beat);
  // AsRefusal gives null for an error of another kind, so this has to stop the test before the
  // sentence is read.
  ASSERT_NE(AsRefusal(beat.error()), nullptr) << beat.error().text();
  EXPECT_EQ(AsRefusal(beat.error())->sentence, want);
  EXPECT_EQ(AsRefusal(beat.error())->task, id);
  lease.reset();
  auto done = store->Complete(Context::Background(), CompleteReq{id, "ses_h", {}, "done", {}});
  ASSERT_FALSE(done);
  ASSERT_NE(AsRefusal(done.error()), nullptr) << done.error().text();
  EXPECT_EQ(AsRefusal(done.error())->sentence, want);

  // Only the url changes, and the reason still mentions PR #7. The new link ends in /7 but is no
  // pull request link, so the sentence must fall back to "its pull request" instead of taking a
  // number from it.
  Run("UPDATE events SET data = json_set(data, '$.merge.url', 'https://example.org/builds/7') WHERE kind = 'completed'");
  lease.reset();
  beat = store->Heartbeat(Context::Background(), hb);
  ASSERT_FALSE(beat);
  ASSERT_NE(AsRefusal(beat.error()), nullptr) << beat.error().text();
  EXPECT_EQ(AsRefusal(beat.error())->sentence,
            id + " was completed by Kesh on the merge of its pull request (" + std::string(kLine) +
                "); nothing is owed on it.");
}

}  // namespace
}  // namespace kesh::work
