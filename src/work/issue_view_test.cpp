/*
 * Checks the store's issue mirror on a database file: which linked tasks IssueChanges reports,
 * what the refresh and record calls write to a link, and how outbox rows answer questions about
 * queued sends. Tests switch the mirror on for one repository, file tasks, link them to issue
 * numbers and apply cached copies, then read the outcome through mirror calls or plain SQL on
 * task_issue and journal. Rows in special states, such as a parked label or a finished send, are
 * set up with SQL. Expected stamps are computed from the fixture's `now`, which the tests move by
 * hand. A recurring rule is that a call which changes nothing adds no journal row.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "work/mirror/issue_mirror.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work::issue_view_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::string kShop = "remote:github.com/acme/view-shop";

class ViewTest : public testdata::StoreFixture {
 public:
  ViewTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  void Mirror() {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, {kShop, "github", kShop, "", "/src/x"}));
  }
  std::string File(const std::string& key) { return FileFor(key, kShop); }
  // Leaving `labels` out and passing an empty list are different states: without a list
  // AgentLabelsSeen is not set, so the link has no known label set, while an empty list records
  // that the issue was seen with no agent labels. RecordSentLabels treats the two differently.
  void Link(const std::string& task, int64_t number, std::optional<std::vector<std::string>> labels = {}) {
    lease.reset();
    IssueLink l;
    l.Key = kShop;
    l.Number = number;
    l.State = "open";
    if (labels) {
      l.AgentLabels = *labels;
      l.AgentLabelsSeen = true;
    }
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg(), task, l));
  }
  // Applies a page holding just this one issue, seen at the current `now`, and returns the same
  // value so that a test can hand it to RefreshIssueLink later. `updated` is the remote's time and
  // is independent of `now`; the two end up as Copy.UpdatedAt and CopySeenAt.
  CachedIssue Copy(int64_t number, Time updated, std::vector<std::string> labels = {"kesh", "agent:builder"}) {
    CachedIssue c;
    c.Number = number;
    c.NodeID = fmt::format("I_{}", number);
    c.URL = fmt::format("https://github.com/acme/view-shop/issues/{}", number);
    c.State = "open";
    c.Title = fmt::format("issue {}", number);
    c.Body = "words";
    c.Author = "alice";
    c.Labels = std::move(labels);
    c.UpdatedAt = updated;
    lease.reset();
    auto n = store->Capabilities().mirror->ApplyIssuePage(bg(), kShop, {c}, now);
    EXPECT_TRUE(n) << n.error().text();
    return c;
  }
  std::string Row(const std::string& sql) { return Join(testdata::Column(db(), sql), ","); }
  // Asking for several columns gives their values joined by "|", which is why the expectations are
  // written like "61|60|I_61".
  std::string LinkOf(const std::string& task, const std::string& columns) {
    return Row(fmt::format("SELECT {} FROM task_issue WHERE task_id = '{}'", columns, task));
  }
  int64_t Journal(const std::string& kind) {
    return Count(fmt::format("SELECT COUNT(*) FROM journal WHERE kind = '{}'", kind));
  }
  std::vector<std::string> Changed() {
    lease.reset();
    // The key is padded and in mixed case on purpose: the rows are stored under kShop, so every
    // use of this helper also requires IssueChanges to normalise the key it is given.
    auto got = store->Capabilities().mirror->IssueChanges(bg(), " Remote:GitHub.com/acme/view-shop ");
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> ids;
    if (got)
      for (const IssueChange& c : *got) ids.push_back(c.Task);
    return ids;
  }
};

TEST_F(ViewTest, TheChangedIssuesAreThoseTheSyncMustLookAtInTaskIdOrder) {
  Mirror();
  std::vector<std::string> ids;
  for (int i = 1; i <= 10; ++i) ids.push_back(File(fmt::format("t{}", i)));
  const Time seen = FromCivil(2026, 6, 1, 8, 0);
  // A task is due when its copy's time differs from the link's remote_updated_at, or when it is
  // still open and its copy is missing, absent or its labels are parked. Ending the task removes
  // the last three reasons but not the first, so "newer copy, ended" is still picked while
  // "parked, ended" is not.
  struct Case {
    std::string name;
    bool copy = true;
    Time copy_at;
    std::string remote;  // the link's remote_updated_at
    bool missing = false, ended = false, parked = false, picked = false;
  } cases[] = {
      {"as seen", true, seen, stamp(seen), false, false, false, false},
      {"newer copy", true, seen + kHour, stamp(seen), false, false, false, true},
      {"never synced", true, seen, "", false, false, false, true},
      {"missing, open", true, seen, stamp(seen), true, false, false, true},
      {"missing, ended", true, seen, stamp(seen), true, true, false, false},
      {"no copy, open", false, seen, stamp(seen), false, false, false, true},
      {"no copy, ended", false, seen, stamp(seen), false, true, false, false},
      {"parked, open", true, seen, stamp(seen), false, false, true, true},
      {"parked, ended", true, seen, stamp(seen), false, true, true, false},
      {"newer copy, ended", true, seen + kHour, stamp(seen), false, true, false, true},
  };
  std::vector<std::string> want;
  std::vector<int64_t> numbers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& id = ids[i];
    const int64_t number = 100 + static_cast<int64_t>(i);
    Link(id, number);
    if (c.copy) Copy(number, c.copy_at);
    // MarkMissing is given the issues that are still there, not the ones that went away. Here that
    // is 100, 101, 102, 107, 108 and 109, which leaves the copies of 103 and 104 to be marked
    // missing.
    if (c.copy && !c.missing) numbers.push_back(number);
    // Runs after Link and Copy so that it has the last word on both columns; an empty
    // remote_updated_at stands for a link that was not synced yet.
    Run(fmt::format("UPDATE task_issue SET remote_updated_at = '{}', label_state = '{}' WHERE task_id = '{}'", c.remote,
                    c.parked ? "parked" : "", id));
    if (c.ended) Run(fmt::format("UPDATE tasks SET state = 'completed' WHERE id = '{}'", id));
    if (c.picked) want.push_back(id);
  }
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->MarkMissing(bg(), kShop, numbers, now));
  // Task ids sort as text, so the tenth task comes first: T-10, T-2, T-3, T-4, T-6, T-8. The check
  // on want.front() below makes sure the table really covers that order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Changed(), want);
  ASSERT_EQ(want.front(), "T-10");

  // What comes with a row: the link, the copy, the holder, a second open task.
  lease.reset();
  ClaimReq claim;
  claim.Task = ids[1];
  claim.Repository = kShop;
  claim.Session = "ses_S";
  claim.Agent = "builder";
  claim.Capacity = "available";
  ASSERT_TRUE(store->Claim(bg(), claim));
  const std::string twin = File("twin");
  // Issue 101 already belongs to ids[1], the "newer copy" case (100 + 1). Linking a second open
  // task to it is what turns OtherOpenTask on.
  Run(fmt::format("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('{}', '{}', 101, '{}')",
                  twin, kShop, stamp(now)));
  // A stored label list, even one written directly, is what makes AgentLabelsSeen true below;
  // ids[5] was linked without a list and reads back false.
  Run(fmt::format("UPDATE task_issue SET agent_labels = '[\"agent:builder\"]' WHERE task_id = '{}'", ids[1]));
  lease.reset();
  auto got = store->Capabilities().mirror->IssueChanges(bg(), kShop);
  ASSERT_TRUE(got) << got.error().text();
  // Both pointers reach into `got`, and newer->Copy is still used by the refresh calls further
  // down, so `got` must stay alive and unchanged until the end of the test.
  const IssueChange* newer = nullptr;
  const IssueChange* absent = nullptr;
  for (const IssueChange& c : *got) {
    if (c.Task == ids[1]) newer = &c;
    if (c.Task == ids[5]) absent = &c;
  }
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(newer->Holder, "ses_S");
  EXPECT_TRUE(newer->OtherOpenTask);
  EXPECT_EQ(newer->TaskState, "active");
  EXPECT_EQ(newer->Assignment, "builder");
  EXPECT_EQ(newer->Repository, kShop);
  EXPECT_EQ(newer->Link.Key, kShop);
  EXPECT_EQ(newer->Link.Number, 101);
  // The link still says 08:00 while the copy says 09:00; that hour is the reason the row is
  // reported at all.
  EXPECT_EQ(newer->Link.RemoteUpdatedAt, seen);
  EXPECT_EQ(newer->Link.SupersededBy, 0);
  EXPECT_EQ(newer->Link.AgentLabels, std::vector<std::string>{"agent:builder"});
  EXPECT_TRUE(newer->Link.AgentLabelsSeen);
  ASSERT_TRUE(newer->HasCopy);
  EXPECT_EQ(newer->Copy.Labels, (std::vector<std::string>{"kesh", "agent:builder"}));
  EXPECT_EQ(newer->Copy.UpdatedAt, seen + kHour);
  EXPECT_EQ(newer->Copy.URL, "https://github.com/acme/view-shop/issues/101");
  EXPECT_EQ(newer->CopySeenAt, now);
  EXPECT_TRUE(IsZero(newer->MissingSince));
  ASSERT_NE(absent, nullptr);
  EXPECT_FALSE(absent->HasCopy);
  EXPECT_EQ(absent->Holder, "");
  EXPECT_FALSE(absent->OtherOpenTask);
  EXPECT_FALSE(absent->Link.AgentLabelsSeen);

  // Caught up with its copy, the task drops out; an identical copy changes nothing.
  now += kMinute;
  lease.reset();
  // The result tells whether the link was written. The refresh moves remote_updated_at up to the
  // copy's time, and with the two equal the task no longer qualifies.
  auto refreshed = store->Capabilities().mirror->RefreshIssueLink(bg(), ids[1], newer->Copy);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(LinkOf(ids[1], "state, remote_updated_at, agent_labels, last_synced_at"),
            fmt::format("open|{}|[\"agent:builder\"]|{}", stamp(seen + kHour), stamp(now)));
  const std::vector<std::string> after = Changed();
  EXPECT_EQ(std::find(after.begin(), after.end(), ids[1]), after.end());
  const int64_t links = Journal("work.issue_link");
  now += kMinute;
  lease.reset();
  auto again = store->Capabilities().mirror->RefreshIssueLink(bg(), ids[1], newer->Copy);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The clock moved a minute between the two refreshes, so a last_synced_at that still shows the
  // earlier minute proves the second call left the row alone.
  EXPECT_EQ(LinkOf(ids[1], "last_synced_at"), stamp(now - kMinute));
  EXPECT_EQ(Journal("work.issue_link"), links);
}

TEST_F(ViewTest, AFileWithoutTheMirrorTablesHasNothingToLookAt) {
  Mirror();
  const std::string id = File("old");
  // The tables go one at a time, so each call has to cope with a partly present set. Changed also
  // checks that the call succeeded, so a missing table must read as an empty answer and not as an
  // error.
  Run("DROP TABLE issue_cache");
  EXPECT_TRUE(Changed().empty());
  Run("DROP TABLE task_issue");
  EXPECT_TRUE(Changed().empty());
  lease.reset();
  Run("DROP TABLE issue_outbox");
  lease.reset();
  auto unsent = store->Capabilities().mirror->HasUnsentOutbox(bg(), id, "labels");
  ASSERT_TRUE(unsent) << unsent.error().text();
  EXPECT_FALSE(*unsent);
  auto marker = store->Capabilities().mirror->FiledMarker(bg(), id);
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_FALSE(marker->second);
}

TEST_F(ViewTest, WhatWasSentIsRecordedOnTheLinkOnlyWhereItChangesSomething) {
  Mirror();
  const Time sent = FromCivil(2026, 6, 3, 10, 0);
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> seen;
    std::vector<std::string> added, removed;
    bool is_sent;
    std::string labels, sent_at;
    // The sent time and the journal row appear when the label set changes or when is_sent is true,
    // but only on a link whose labels were seen. Labels are compared trimmed and without regard to
    // case, so adding " Agent:A " to agent:a changes nothing and removing "Agent:A" drops it.
    // Labels without the agent: prefix are not stored: adding agent:b and kesh to an empty set
    // gives just agent:b.
    int64_t journal;
  } cases[] = {
      {"never seen", std::nullopt, {"agent:b"}, {}, true, "", "", 0},
      {"added and removed", std::vector<std::string>{"agent:a"}, {"agent:b"}, {"Agent:A"}, true, R"(["agent:b"])",
       stamp(sent), 1},
      {"sent, the same set", std::vector<std::string>{"agent:a"}, {"agent:a"}, {"kesh"}, true, R"(["agent:a"])",
       stamp(sent), 1},
      {"added, the same set", std::vector<std::string>{"agent:a"}, {" Agent:A "}, {}, false, R"(["agent:a"])", "", 0},
      {"added to none", std::vector<std::string>{}, {"agent:b", "kesh"}, {}, false, R"(["agent:b"])", stamp(sent), 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = File(fmt::format("sent-{}", ++n));
    Link(id, 10 + n, c.seen);
    const int64_t links = Journal("work.issue_link");
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordSentLabels(bg(), id, 10 + n, c.added, c.removed, sent, c.is_sent));
    EXPECT_EQ(LinkOf(id, "agent_labels, labels_sent_at"), c.labels + "|" + c.sent_at);
    EXPECT_EQ(Journal("work.issue_link"), links + c.journal);
    // Another issue number is not this link's.
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordSentLabels(bg(), id, 99, {"agent:z"}, {}, sent, true));
    EXPECT_EQ(LinkOf(id, "agent_labels"), c.labels);
  }

  const std::string id = File("words");
  Link(id, 40);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->RecordSentWords(bg(), id, 40, "Title", "Body", sent));
  EXPECT_EQ(LinkOf(id, "words_title, words_body, words_updated_at"), "Title|Body|" + stamp(sent));
  const int64_t links = Journal("work.issue_link");
  ASSERT_TRUE(store->Capabilities().mirror->RecordSentWords(bg(), id, 40, "Title", "Body", sent));
  // Issue 41 is not the one this link points to, so the call succeeds without writing, just as the
  // repeated words for issue 40 do.
  ASSERT_TRUE(store->Capabilities().mirror->RecordSentWords(bg(), id, 41, "Other", "Body", sent));
  EXPECT_EQ(Journal("work.issue_link"), links);
  ASSERT_TRUE(store->Capabilities().mirror->MarkDuplicateAsked(bg(), id, sent));
  EXPECT_EQ(LinkOf(id, "duplicate_asked_at"), stamp(sent));
}

TEST_F(ViewTest, TheFiledMarkerAndTheQueuedSendsOfATask) {
  Mirror();
  const std::string filed = File("marked");
  lease.reset();
  auto marker = store->Capabilities().mirror->FiledMarker(bg(), filed);
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_EQ(*marker, std::make_pair(MarkerKey(kShop, "marked"), true));

  const std::string upper = File("upper");
  std::string bad = MarkerKey(kShop, "upper");
  // The payload stays valid JSON with a marker of the same length, but one character is now upper
  // case. FiledMarker must reject such a marker and return an empty key with false.
  bad[10] = 'A';
  Run(fmt::format("UPDATE issue_outbox SET payload = '{{\"marker_key\":\"{}\"}}' WHERE task_id = '{}'", bad, upper));
  lease.reset();
  marker = store->Capabilities().mirror->FiledMarker(bg(), upper);
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->second);
  EXPECT_EQ(marker->first, "");

  const std::string id = File("parked");
  Link(id, 50);
  // Filing the task queued a row of its own. Marking it done here is what lets the "create" check
  // below expect false for both questions.
  Run(fmt::format("UPDATE issue_outbox SET done_at = '{}' WHERE task_id = '{}'", stamp(now), id));
  lease.reset();
  OutboxRow row;
  row.Task = id;
  row.Key = kShop;
  row.Op = "labels";
  row.Payload = R"({"remove":["agent:a"]})";
  row.IdempotencyKey = fmt::format("labels|{}|50|swap|e1", id);
  auto q = store->Capabilities().mirror->EnqueueOutbox(bg(), nullptr, row);
  ASSERT_TRUE(q) << q.error().text();
  // Unsettled covers a row until it is done, parked or not; unsent leaves parked rows out. The
  // same labels row therefore answers true and true while queued, then true and false once parked.
  auto check = [&](const std::string& op, bool unsettled, bool unsent) {
    SCOPED_TRACE(op);
    lease.reset();
    auto a = store->Capabilities().mirror->HasUnsettledOutbox(bg(), id, op);
    auto b = store->Capabilities().mirror->HasUnsentOutbox(bg(), id, op);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, unsettled);
    EXPECT_EQ(*b, unsent);
  };
  check("labels", true, true);
  check("create", false, false);
  Run(fmt::format("UPDATE issue_outbox SET parked_at = '{}' WHERE id = {}", stamp(now), q->ID));
  check("labels", true, false);
}

TEST_F(ViewTest, ARepointedLinkIsNeverRefreshedWithTheOldIssuesFacts) {
  Mirror();
  const std::string id = File("repoint");
  Link(id, 60);
  const CachedIssue old = Copy(60, now - kHour);
  // RepointIssue is given just the number 61, so this copy has to be in place first: the node id,
  // update time and labels expected on the link afterwards are the ones it carries.
  Copy(61, now - kMinute, {"agent:builder"});
  lease.reset();
  // A second handle on the same file re-points while the first still holds
  // the old copy.
  auto other = SQLite::Open(dir.Sub("work.db"), Options{.Now = [this] { return now; }});
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE((*other)->Capabilities().mirror->RepointIssue(bg(), id, 61, now));
  // `old` describes issue 60 but the link now points to 61. The refresh must notice the mismatch
  // and report false, or the time and labels of the old issue would overwrite those of the new
  // one.
  auto wrote = store->Capabilities().mirror->RefreshIssueLink(bg(), id, old);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(LinkOf(id, "number, superseded_by, node_id, remote_updated_at, agent_labels"),
            fmt::format("61|60|I_61|{}|[\"agent:builder\"]", stamp(now - kMinute)));
  ASSERT_TRUE((*other)->core().Close());
}

}  // namespace
}  // namespace kesh::work::issue_view_test
