/*
 * Exercises how agent labels on a GitHub issue steer a task: parking it when the labels name no
 * single agent, releasing it, moving it to another agent, and queueing label writes back to
 * GitHub. The fixture switches one repository to mirroring, files and links tasks, and drives
 * claims, heartbeats and offers as sessions would. Results are read from the tables as joined
 * text, covering state, attempts, events, journal and outbox. Many tests repeat a call and compare
 * counts or a full row dump, because a repeated poll must not write again.
 */
#include "work/mirror/issue_labels.h"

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

namespace kesh::work::issue_labels_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::string kShop = "remote:github.com/acme/label-shop";
const std::string kPlain = "remote:github.com/acme/unmirrored";

// The clock starts at a fixed time, so stamps in events and outbox keys can be predicted exactly.
class LabelsTest : public testdata::StoreFixture {
 public:
  LabelsTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}
  void Configure(Options& o) override {
    // Log lines are appended without a separator, so tests search the text for a fragment rather
    // than compare it whole.
    o.Logf = [this](std::string_view line) { logged += line; };
  }

  // Must run before a test files tasks that should get an outbox row. The ASSERT leaves just this
  // helper when it fails, not the calling test.
  void Mirror() {
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, {kShop, "github", kShop, "", "/src/x"}));
  }
  std::string File(const std::string& key, const std::vector<std::string>& blocked_by = {},
                   const std::string& repository = kShop) {
    return FileFor(key, repository, blocked_by);
  }
  // Linked to issue number, with its agent labels seen when labels is set.
  void Link(const std::string& task, int64_t number, std::optional<std::vector<std::string>> labels = {}) {
    // The optional gives three cases that the store keeps apart: absent means labels were never
    // seen, an empty list means they were seen and none names an agent, and a filled list holds
    // those seen.
    lease.reset();
    IssueLink l;
    l.Key = kShop;
    l.Number = number;
    l.URL = fmt::format("https://github.com/acme/label-shop/issues/{}", number);
    l.State = "open";
    if (labels) {
      l.AgentLabels = *labels;
      l.AgentLabelsSeen = true;
    }
    ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg(), task, l));
  }
  // Hands back the raw result, so the same helper serves successful claims and the tests that
  // inspect a refusal.
  Result<Claimed> Claim(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kShop;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    return store->Claim(bg(), r);
  }
  static std::string Refused(const Error& e) { return testdata::RefusalSentence(e); }
  // Folds the outcome into one string: "kept" when the heartbeat is accepted, otherwise the
  // sentence the agent would be shown.
  std::string Beat(const std::string& task, const std::string& session) {
    lease.reset();
    auto got = store->Heartbeat(bg(), HeartbeatReq{task, session, "available", {}, {}});
    return got ? std::string("kept") : Refused(got.error());
  }
  std::vector<std::string> Offered(const std::string& session) {
    lease.reset();
    AvailableReq r;
    r.Agent = "builder";
    r.Repository = kShop;
    r.Session = session;
    r.Capacity = "available";
    auto got = store->Available(bg(), r);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> ids;
    if (got)
      for (const Offer& o : got->Offers) ids.push_back(o.Task.ID);
    return ids;
  }
  // Rows are joined with commas, and the columns within a row are separated by a bar, so a ready
  // task assigned to bob reads "ready|bob". Two empty columns read as a single bar.
  std::string Row(const std::string& sql) { return Join(testdata::Column(db(), sql), ","); }
  std::string Of(const std::string& task, const std::string& columns) {
    return Row(fmt::format("SELECT {} FROM tasks WHERE id = '{}'", columns, task));
  }
  std::string LinkOf(const std::string& task, const std::string& columns) {
    return Row(fmt::format("SELECT {} FROM task_issue WHERE task_id = '{}'", columns, task));
  }
  // Looks at the first attempt by number, so later claims of the same task do not change the
  // answer.
  std::string Attempt1(const std::string& task) {
    return Row(fmt::format("SELECT outcome, note FROM attempts WHERE task_id = '{}' AND n = 1", task));
  }
  // The newest event's kind and actor, then each data key ("-" when absent).
  std::string Newest(const std::string& task, const std::string& keys) {
    // The dash keeps a missing key apart from one that is present but empty. A cleared label_state
    // must show as empty, which says the event recorded the clearing, while a dash would say it
    // recorded nothing.
    std::vector<std::string> cols;
    for (const std::string& k : Split(keys, ","))
      cols.push_back(fmt::format("coalesce(json_extract(data, '$.{}'), '-')", k));
    return Row(fmt::format("SELECT kind, actor, {} FROM events WHERE task_id = '{}' ORDER BY id DESC LIMIT 1",
                           Join(cols, ", "), task));
  }
  int64_t Events(const std::string& task) {
    return Count(fmt::format("SELECT COUNT(*) FROM events WHERE task_id = '{}'", task));
  }
  // Tests take this count before an action and compare afterwards, since filing and linking may
  // already have written rows of the same kind.
  int64_t Journal(const std::string& kind) {
    return Count(fmt::format("SELECT COUNT(*) FROM journal WHERE kind = '{}'", kind));
  }
  // Sent and parked rows are included as well as waiting ones, so a duplicate cannot hide behind
  // its status.
  std::string Labels(const std::string& task) {
    return Row(fmt::format(
        "SELECT idempotency_key || ' ' || repository_key || ' ' || payload FROM issue_outbox WHERE task_id = '{}' "
        "AND op = 'labels' ORDER BY id",
        task));
  }
  bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  std::string logged;
};

TEST(AgentLabels, AreTrimmedLoweredDistinctAndSortedAndKeptAsTheColumn) {
  // " Agent:Bob " and "agent:bob" become the same label after trimming and lowering, so three
  // agent labels give two. The label without the agent: prefix is dropped.
  EXPECT_EQ(AgentLabelsOf({" Agent:Bob ", "bug", "agent:alice", "agent:bob"}),
            (std::vector<std::string>{"agent:alice", "agent:bob"}));
  EXPECT_EQ(AgentLabelsOf({"kesh", "bug"}), std::vector<std::string>{});

  struct Case {
    std::vector<std::string> labels;
    bool seen;
    std::string column;
  } cases[] = {
      {{}, false, ""},
      {{"agent:a"}, false, ""},
      {{}, true, "[]"},
      {{"agent:a", "agent:b"}, true, R"(["agent:a","agent:b"])"},
  };
  // An empty column stands for labels never seen and "[]" for labels seen with no agent among
  // them. Labels passed with seen false are not stored, so the second case reads back as an empty
  // list rather than as agent:a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(agentLabelsColumn(c.labels, c.seen), c.column);
    auto [read, seen] = readAgentLabels(c.column);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(read, c.seen ? c.labels : std::vector<std::string>{});
  }
  // A column that is not a JSON array of strings reads as never seen instead of raising an error.
  // That includes valid JSON of the wrong shape, such as an object or an array holding a number.
  for (std::string_view bad : {"  ", "{}", "[1]", "agent:a", "[\"a\""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(readAgentLabels(bad), (std::pair<std::vector<std::string>, bool>{{}, false}));
  }
}

TEST_F(LabelsTest, ParkingEndsTheHoldersAttemptAndOffersTheTaskToNobodyUntilReleased) {
  Mirror();
  // A second, unlinked task stays on offer throughout, which shows that parking hides one task and
  // not the whole repository.
  const std::string other = File("other");
  const std::string id = File("park");
  Link(id, 7, std::vector<std::string>{"agent:a", "agent:b"});
  ASSERT_TRUE(Claim(id, "ses_S"));
  // Taken after the link was made, so the later comparison counts just the journal row that
  // parking adds.
  const int64_t link_rows = Journal("work.issue_link");

  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg(), id, "parked"));
  EXPECT_EQ(Attempt1(id), "handed_off|the agent label on GitHub no longer names one agent");
  EXPECT_EQ(Of(id, "state"), "ready");
  EXPECT_EQ(LinkOf(id, "label_state"), "parked");
  EXPECT_EQ(Newest(id, "label_state,labels_seen,ended_attempt,holder"),
            R"(touched|the daemon's forge poll|parked|["agent:a","agent:b"]|1|ses_S)");
  EXPECT_EQ(Journal("work.issue_link"), link_rows + 1);

  // The session still believes it holds the task. Its next heartbeat is how it learns that the
  // attempt ended, and the sentence has to give the reason.
  EXPECT_EQ(Beat(id, "ses_S"), id + " is offered to nobody now: its agent label on GitHub no longer names one agent; "
                                    "your attempt ended with it — call `work available`.");
  const std::vector<std::string> offered = Offered("ses_T");
  EXPECT_FALSE(Contains(offered, id));
  EXPECT_TRUE(Contains(offered, other));
  // Leaving a parked task out of the offers is not enough: an agent that knows the id could claim
  // it directly, so the claim is refused too and names the labels in conflict.
  auto claimed = Claim(id, "ses_T");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(Refused(claimed.error()), id + " is offered to nobody: its issue on GitHub names no single agent "
                                           "(agent:a, agent:b) — fix the label there first.");
  EXPECT_EQ(AsRefusal(claimed.error())->task, id);

  // Parked again: nothing new.
  const int64_t events = Events(id);
  // A poll can find the same conflict again. The second call succeeds but adds neither an event
  // nor a journal row.
  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg(), id, "parked"));
  EXPECT_EQ(Events(id), events);
  EXPECT_EQ(Journal("work.issue_link"), link_rows + 1);

  // Gives the link a remote time so that its clearing can be seen: release must empty both
  // label_state and remote_updated_at, which the next check reads as a lone bar.
  Run(fmt::format("UPDATE task_issue SET remote_updated_at = '{}' WHERE task_id = '{}'", stamp(now), id));
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->ReleaseParkedLabel(bg(), id));
  EXPECT_EQ(LinkOf(id, "label_state, remote_updated_at"), "|");
  EXPECT_EQ(Newest(id, "label_state,labels_seen"), R"(touched|the daemon's forge poll||["agent:a","agent:b"])");
  // After release the task is offered, claimed and completed as usual, so parking leaves no trace
  // that blocks later work.
  EXPECT_TRUE(Contains(Offered("ses_T"), id));
  auto again = Claim(id, "ses_T");
  ASSERT_TRUE(again) << again.error().text();
  lease.reset();
  CompleteReq done;
  done.Task = id;
  done.Session = "ses_T";
  done.Note = "tidied";
  auto completed = store->Complete(bg(), done);
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->State, "completed");
}

TEST_F(LabelsTest, AParkedTaskWithAnOpenBlockerGoesBackToBlockedAndNamesNoLabelWhenThereIsNone) {
  Mirror();
  const std::string first = File("first");
  const std::string id = File("second", {first});
  // An empty list here means the labels were looked at and none names an agent, which later yields
  // "no agent label" in the refusal.
  Link(id, 8, std::vector<std::string>{});
  ASSERT_TRUE(Claim(first, "ses_S"));
  // The session that holds the blocker may claim the blocked task as well, which produces an
  // active task whose blocker is still open.
  auto held = Claim(id, "ses_S");
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(Of(id, "state"), "active");

  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg(), id, "parked"));
  // Ending the attempt must not make the task ready while its blocker is open, or it would become
  // claimable too early once unparked.
  EXPECT_EQ(Of(id, "state"), "blocked");
  EXPECT_EQ(Newest(id, "label_state,labels_seen,holder"), "touched|the daemon's forge poll|parked|[]|ses_S");
  auto claimed = Claim(id, "ses_T");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(Refused(claimed.error()), id + " is offered to nobody: its issue on GitHub names no single agent (no "
                                           "agent label) — fix the label there first.");
  // The state cleared by the label naming the assignment again.
  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg(), id, ""));
  EXPECT_EQ(LinkOf(id, "label_state"), "");
  EXPECT_EQ(Newest(id, "label_state,ended_attempt"), "touched|the daemon's forge poll||-");
}

TEST_F(LabelsTest, ALabelStateChangeThatChangesNothingWritesNothing) {
  Mirror();
  const std::string ended = File("ended");
  Link(ended, 9);
  Run(fmt::format("UPDATE tasks SET state = 'completed' WHERE id = '{}'", ended));
  const std::string unlinked = File("unlinked");
  const std::string clear = File("clear");
  Link(clear, 10);
  const std::string parked = File("parked");
  Link(parked, 11);
  // The state is set by SQL because the ended task could not reach it through MarkLabelState,
  // which leaves finished tasks alone.
  Run(fmt::format("UPDATE task_issue SET label_state = 'parked' WHERE task_id IN ('{}', '{}')", ended, parked));
  struct Case {
    std::string name, task, state, err;
  } cases[] = {
      {"ended", ended, "", ""},
      {"ended release", ended, "release", ""},
      {"unlinked", unlinked, "parked", ""},
      {"same state", clear, "", ""},
      {"not parked release", clear, "release", ""},
      {"already parked", parked, "parked", ""},
      {"not a state", parked, "stuck", "work: \"stuck\" is not a label state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testdata::RowsDump(db());
    lease.reset();
    // "release" is a marker of this table that selects the other method; it is not itself a label
    // state.
    Status st = c.state == "release" ? store->Capabilities().mirror->ReleaseParkedLabel(bg(), c.task)
                                     : store->Capabilities().mirror->MarkLabelState(bg(), c.task, c.state);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
      EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
    }
    // Comparing a dump of the rows catches any stray write, in the refused case as well as in
    // those that succeed without effect.
    EXPECT_EQ(testdata::RowsDump(db()), before);
  }
}

TEST_F(LabelsTest, AMoveByLabelEndsTheHoldersAttemptAndTellsItWhere) {
  Mirror();
  const std::string id = File("move");
  Link(id, 7, std::vector<std::string>{"agent:bob"});
  ASSERT_TRUE(Claim(id, "ses_S"));
  // Parks the link without ending the attempt, so the move has both a running attempt to end and a
  // parked state to clear.
  Run(fmt::format("UPDATE task_issue SET label_state = 'parked' WHERE task_id = '{}'", id));
  const int64_t reroutes = Journal("work.reroute");
  lease.reset();
  // The agent name is trimmed and lowered before use, so " Bob " is stored as bob. The result is
  // the session whose attempt was ended, which lets the caller know whom the move affected.
  auto moved = store->Capabilities().mirror->ReassignFromIssue(bg(), id, " Bob ", Time{});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, "ses_S");
  EXPECT_EQ(Of(id, "state, assignment"), "ready|bob");
  EXPECT_EQ(LinkOf(id, "label_state"), "");
  EXPECT_EQ(Attempt1(id), "handed_off|the agent label was changed on GitHub to bob");
  // The event names github as the one who decided and the poll as the actor. The dash at the end
  // means no hold was released, since the task was held by an attempt and not reserved.
  EXPECT_EQ(Newest(id, "from,to,ended_attempt,by,relayed_by,by_agent,instruction,hold_released_for"),
            "rerouted|the daemon's forge poll|builder|bob|1|github|||the agent label was changed on GitHub|-");
  // The call passed a zero time, and the event is stamped with the store's current time instead.
  EXPECT_EQ(Row(fmt::format("SELECT at FROM events WHERE task_id = '{}' ORDER BY id DESC LIMIT 1", id)), stamp(now));
  EXPECT_EQ(Journal("work.reroute"), reroutes + 1);
  EXPECT_EQ(Beat(id, "ses_S"), id + " moved to bob because its agent label was changed on GitHub; your attempt "
                                    "ended with it — call `work available`.");
  // The label write is GitHub's own already: no swap is queued for it.
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM issue_outbox WHERE task_id = '{}' AND idempotency_key LIKE "
                              "'%|swap|%'",
                              id)),
            0);
}

TEST_F(LabelsTest, AMoveByLabelDropsAReadyTasksHoldAndLeavesTheRestAlone) {
  Mirror();
  const std::string held = File("held");
  // A reservation is not an attempt: the move drops it and records the session in
  // hold_released_for, but returns no session because nothing was ended.
  Run(fmt::format("UPDATE tasks SET reserved_for = 'ses_H' WHERE id = '{}'", held));
  lease.reset();
  auto moved = store->Capabilities().mirror->ReassignFromIssue(bg(), held, "bob", Time{});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, "");
  EXPECT_EQ(Of(held, "state, assignment, reserved_for"), "ready|bob|");
  EXPECT_EQ(Newest(held, "hold_released_for,ended_attempt"), "rerouted|the daemon's forge poll|ses_H|-");

  const std::string ended = File("ended");
  Run(fmt::format("UPDATE tasks SET state = 'failed' WHERE id = '{}'", ended));
  const std::string draft = File("draft");
  Run(fmt::format("UPDATE tasks SET state = 'draft' WHERE id = '{}'", draft));
  const std::string own = File("own");
  struct Case {
    std::string name, task, agent, err;
  } cases[] = {
      {"ended", ended, "bob", ""},
      {"draft", draft, "bob", ""},
      {"its own agent", own, " Builder ", ""},
      {"no agent", own, "  ", "work: a move by the label needs an agent"},
  };
  // Finished tasks and drafts are left as they are, and " Builder " equals the current assignment
  // once normalized, so none of these may touch a row. A blank agent is the one input that is an
  // error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testdata::RowsDump(db());
    lease.reset();
    auto got = store->Capabilities().mirror->ReassignFromIssue(bg(), c.task, c.agent, Time{});
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
    EXPECT_EQ(testdata::RowsDump(db()), before);
  }
}

TEST_F(LabelsTest, TheRefusalAfterALabelChangeFollowsTheAttemptsNote) {
  Task t;
  t.Assignment = "bob";
  struct Case {
    std::string note, assignment, sentence;
  } cases[] = {
      {"the agent label was changed on GitHub to bob", "bob",
       "T-4 moved to bob because its agent label was changed on GitHub; your attempt ended with it — call `work "
       "available`."},
      {"the agent label was changed on GitHub to carol", "",
       "T-4 moved to carol because its agent label was changed on GitHub; your attempt ended with it — call `work "
       "available`."},
      {"the agent label on GitHub no longer names one agent", "bob",
       "T-4 is offered to nobody now: its agent label on GitHub no longer names one agent; your attempt ended with "
       "it — call `work available`."},
      {"its GitHub issue was assigned away from this machine", "bob",
       "T-4's GitHub issue was assigned away from this machine, so your claim on it ended — someone else has it now; "
       "call `work available`."},
      {"handed off to review", "bob", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    t.Assignment = c.assignment;
    Attempt a;
    a.Outcome = "handed_off";
    a.Note = c.note;
    Status st = labelRefusal("T-4", t, a);
    if (c.sentence.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(Refused(st.error()), c.sentence);
      EXPECT_EQ(AsRefusal(st.error())->task, "T-4");
    }
  }

  // A claim lost to another machine reaches the holder's heartbeat.
  Mirror();
  const std::string id = File("lost");
  ASSERT_TRUE(Claim(id, "ses_S"));
  // Builds by hand what losing the claim leaves behind, an ended attempt with the known note and
  // no lease, and puts the task back to ready. The heartbeat must then explain the loss from the
  // note alone.
  Run(fmt::format("UPDATE attempts SET outcome = 'handed_off', ended_at = '{}', lease_expires_at = NULL, note = "
                  "'its GitHub issue was assigned away from this machine' WHERE task_id = '{}'",
                  stamp(now), id));
  Run(fmt::format("UPDATE tasks SET state = 'ready' WHERE id = '{}'", id));
  EXPECT_EQ(Beat(id, "ses_S"), id + "'s GitHub issue was assigned away from this machine, so your claim on it ended — "
                                    "someone else has it now; call `work available`.");
}

TEST_F(LabelsTest, AReroutesLabelSwapIsQueuedOncePerEventWhereverTheIssueIs) {
  Mirror();
  const std::string linked = File("linked");
  Link(linked, 7);
  const std::string creating = File("creating");
  const std::string plain = File("plain", {}, kPlain);
  // Confirms that this task's issue is still waiting to be created, the condition under which its
  // swap key carries issue number 0.
  ASSERT_EQ(Count(fmt::format("SELECT COUNT(*) FROM issue_outbox WHERE task_id = '{}' AND op = 'create'", creating)),
            1);
  // Queueing is done inside an open write transaction that the caller owns and commits, the same
  // way a reroute uses it.
  auto swap = [&](const std::string& task) {
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx) << tx.error().text();
    Status st = queueLabelSwap(db(), now, task, "builder", "bob");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(tx->Commit());
  };
  auto newest = [&](const std::string& task) {
    return Count(fmt::format("SELECT MAX(id) FROM events WHERE task_id = '{}'", task));
  };
  const std::string payload = R"({"add":["agent:bob"],"remove":["agent:builder"]})";
  struct Case {
    std::string name, task, want;
  } cases[] = {
      {"linked", linked, fmt::format("labels|{}|7|swap|e{} {} {}", linked, newest(linked), kShop, payload)},
      {"before the issue", creating, fmt::format("labels|{}|0|swap|e{} {} {}", creating, newest(creating), kShop,
                                                 payload)},
      {"nowhere", plain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second call sees the same newest event, builds the same key and so adds no row. A later
    // event would give a new key and a second row.
    swap(c.task);
    swap(c.task);
    EXPECT_EQ(Labels(c.task), c.want);
  }

  // The real reroute queues it in its own transaction.
  const int64_t swapped_at = newest(linked);
  lease.reset();
  RerouteReq r;
  r.Task = linked;
  r.To = "reviewer";
  r.Instruction = "the reviewer takes it";
  r.Session = "ses_R";
  r.Agent = "builder";
  r.Repository = kShop;
  auto rerouted = store->Reroute(bg(), r);
  ASSERT_TRUE(rerouted) << rerouted.error().text();
  // Both rows remove agent:builder: the helper queued a swap without changing the assignment, so
  // the real reroute still starts from builder.
  EXPECT_EQ(Labels(linked),
            fmt::format("labels|{}|7|swap|e{} {} {},labels|{}|7|swap|e{} {} {}", linked, swapped_at, kShop,
                        payload, linked, newest(linked), kShop,
                        R"({"add":["agent:reviewer"],"remove":["agent:builder"]})"));
}

TEST_F(LabelsTest, ALabelRemovalIsQueuedOncePerStateOfALinkedIssue) {
  Mirror();
  const std::string linked = File("linked");
  Link(linked, 7);
  const std::string unlinked = File("unlinked");
  // This time becomes part of the key, so it stands for one observed state of the issue.
  const Time seen = FromCivil(2026, 6, 2, 8, 30);
  const int64_t rows = Journal("work.issue_outbox");
  struct Case {
    std::string name, task;
    std::vector<std::string> labels;
    Time at;
    std::string want;
    int64_t journal;
  } cases[] = {
      {"no labels", linked, {}, seen, "", 0},
      {"unlinked", unlinked, {"kesh:in-progress"}, seen, "", 0},
      {"linked", linked, {"kesh:in-progress"}, seen,
       fmt::format("labels|{}|7|unassigned|{} {} {}", linked, stamp(seen), kShop, R"({"remove":["kesh:in-progress"]})"),
       1},
      {"the same state again", linked, {"kesh:in-progress"}, seen,
       fmt::format("labels|{}|7|unassigned|{} {} {}", linked, stamp(seen), kShop, R"({"remove":["kesh:in-progress"]})"),
       1},
  };
  // The cases run in order and share the task. The fourth repeats the third and must leave one row
  // in the outbox and one in the journal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lease.reset();
    ASSERT_TRUE(store->Capabilities().mirror->QueueLabelRemoval(bg(), c.task, "", c.labels, c.at));
    EXPECT_EQ(Labels(c.task), c.want);
    EXPECT_EQ(Journal("work.issue_outbox"), rows + c.journal);
  }
  lease.reset();
  // An hour later counts as a new state and adds a second row. The given key has spaces and
  // capitals, yet both rows must be found under the normalized repository key.
  ASSERT_TRUE(store->Capabilities().mirror->QueueLabelRemoval(bg(), linked, " Remote:GitHub.com/acme/label-shop ", {"kesh:in-progress"},
                                       seen + kHour));
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM issue_outbox WHERE task_id = '{}' AND op = 'labels' AND "
                              "repository_key = '{}'",
                              linked, kShop)),
            2);
}

TEST_F(LabelsTest, ParkedLabelWritesOfTheIssueAreReplayedAndSettledOnce) {
  Mirror();
  const std::string id = File("replay");
  Link(id, 7);
  int64_t n = 0;
  // Queues a labels row and then sets its status by SQL: "live" leaves it waiting, the default
  // parks it, and "done" parks it and marks it sent as well.
  auto put = [&](const std::string& key, const std::string& payload, const std::string& parked = "parked") {
    lease.reset();
    OutboxRow row;
    row.Task = id;
    row.Key = kShop;
    row.Op = "labels";
    row.Payload = payload;
    row.IdempotencyKey = fmt::format("labels|{}|{}", id, key);
    auto q = store->Capabilities().mirror->EnqueueOutbox(bg(), nullptr, row);
    EXPECT_TRUE(q) << q.error().text();
    if (parked != "live") Run(fmt::format("UPDATE issue_outbox SET parked_at = '{}' WHERE id = {}", stamp(now), q->ID));
    if (parked == "done") Run(fmt::format("UPDATE issue_outbox SET done_at = '{}' WHERE id = {}", stamp(now), q->ID));
    ++n;
    return q ? q->ID : 0;
  };
  // The rows that follow vary one condition at a time: another issue number, a key that is not a
  // swap, a remove value that is not a list, spaced and blank labels, a row not parked, one
  // already done, and one with nothing to remove.
  const int64_t good = put("7|swap|e1", R"({"add":["agent:new"],"remove":["agent:Old"]})");
  put("8|swap|e2", R"({"remove":["agent:x"]})");
  put("7|unassigned|a", R"({"remove":["agent:a","bug"]})");
  const int64_t bad = put("7|swap|e3", R"({"remove":"agent:a"})");
  const int64_t spaced = put("7|swap|e4", R"({"remove":[" agent:b ","","agent:Old"]})");
  const int64_t live = put("7|swap|e5", R"({"remove":["agent:c"]})", "live");
  put("7|swap|e6", R"({"remove":["agent:d"]})", "done");
  put("7|swap|e7", R"({"add":["agent:e"]})");

  lease.reset();
  auto got = store->Capabilities().mirror->ParkedLabelRemovals(bg(), id, " Remote:GitHub.com/acme/label-shop", 7);
  ASSERT_TRUE(got) << got.error().text();
  // Labels come in row order, trimmed and without blanks, but keep their case and their
  // duplicates: agent:Old appears twice because two rows ask for it.
  EXPECT_EQ(got->Labels, (std::vector<std::string>{"agent:Old", "agent:b", "agent:Old"}));
  EXPECT_EQ(got->Rows, (std::vector<int64_t>{good, spaced}));
  // One unreadable payload does not fail the call. It is logged with its row id and left out of
  // Rows, so the caller will not settle it.
  EXPECT_NE(logged.find(fmt::format("work: {}: parked labels row {} cannot be read, so nothing of it is replayed: ",
                                    id, bad)),
            std::string::npos)
      << logged;
  auto other = store->Capabilities().mirror->ParkedLabelRemovals(bg(), id, kShop, 9);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, ParkedRemovals{});

  // Settling must succeed under a cancelled context, since the labels have already been sent by
  // then and a row left unsettled would be replayed.
  auto [ctx, cancel] = WithCancel(bg());
  cancel();
  const Time sent = now + kMinute;
  ASSERT_TRUE(store->Capabilities().mirror->SettleParkedLabels(ctx, id, {good, spaced, live}, sent));
  // The live row was passed in too but stays open with no error text, because it was never parked
  // and its own send is still due.
  EXPECT_EQ(Row(fmt::format("SELECT id || ' ' || coalesce(done_at, '-') || ' ' || last_error FROM issue_outbox WHERE "
                            "id IN ({}, {}, {}) ORDER BY id",
                            good, spaced, live)),
            fmt::format("{} {} {},{} {} {},{} - ", good, stamp(sent),
                        "settled: a later labels send removed its agent labels", spaced, stamp(sent),
                        "settled: a later labels send removed its agent labels", live));
  const int64_t sent_rows = Journal("work.issue_outbox_sent");
  // Settling again with a later time adds no journal row and keeps the first done_at. An empty
  // list of rows is accepted as nothing to do.
  ASSERT_TRUE(store->Capabilities().mirror->SettleParkedLabels(bg(), id, {good}, sent + kMinute));
  ASSERT_TRUE(store->Capabilities().mirror->SettleParkedLabels(bg(), id, {}, sent + kMinute));
  EXPECT_EQ(Journal("work.issue_outbox_sent"), sent_rows);
  EXPECT_EQ(Row(fmt::format("SELECT done_at FROM issue_outbox WHERE id = {}", good)), stamp(sent));
}

TEST_F(LabelsTest, TheParkedTasksAreListedForTheReleaseStepByTaskIdAsText) {
  Mirror();
  std::vector<std::string> ids;
  // Ten tasks are needed to reach T-10, which sorts before T-9 as text although it is the larger
  // number.
  for (int i = 1; i <= 10; ++i) ids.push_back(File(fmt::format("t{}", i)));
  ASSERT_EQ(ids[8], "T-9");
  Link("T-9", 9, std::vector<std::string>{"agent:a", "agent:b"});
  Link("T-10", 10);
  Link("T-3", 3, std::vector<std::string>{});
  Link("T-2", 2);
  Run("UPDATE task_issue SET label_state = 'parked' WHERE task_id IN ('T-9', 'T-10', 'T-3')");
  // A folded task keeps its parked state but has no place in the release step, so T-3 is missing
  // from the list and still appears in the plain set of parked tasks.
  Run("UPDATE tasks SET state = 'folded', folded_into = 'T-1' WHERE id = 'T-3'");
  // With no repository on the task, the listing falls back to the repository of its issue, so both
  // fields show the same key.
  Run("UPDATE tasks SET repository_key = NULL WHERE id = 'T-10'");
  Run("UPDATE task_issue SET repository_key = 'remote:github.com/acme/issues' WHERE task_id = 'T-10'");
  lease.reset();
  auto got = store->Capabilities().mirror->ParkedLabelTasks(bg());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<ParkedLabelTask>{
                      {"T-10", "remote:github.com/acme/issues", "remote:github.com/acme/issues", {}},
                      {"T-9", kShop, kShop, {"agent:a", "agent:b"}},
                  }));
  auto parked = parkedTasksTx(bg(), db());
  ASSERT_TRUE(parked);
  EXPECT_EQ(*parked, (std::set<std::string>{"T-10", "T-3", "T-9"}));
}

TEST_F(LabelsTest, AFileWithoutTheLinkTableHasNoLinkAndNoParkedTask) {
  const std::string id = File("old", {}, kPlain);
  // Simulates a store file that lacks the link table. Reads must treat that as no links and
  // nothing parked, not as a failed query.
  Run("DROP TABLE task_issue");
  auto parked = parkedTasksTx(bg(), db());
  ASSERT_TRUE(parked) << parked.error().text();
  EXPECT_TRUE(parked->empty());
  auto one = parkedLabelTx(bg(), db(), id);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_FALSE(one->Parked);
  lease.reset();
  auto listed = store->Capabilities().mirror->ParkedLabelTasks(bg());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  // With no link to change, parking and releasing succeed without effect, whereas the move below
  // still reassigns the task because the assignment lives in the tasks table.
  EXPECT_TRUE(store->Capabilities().mirror->MarkLabelState(bg(), id, "parked"));
  EXPECT_TRUE(store->Capabilities().mirror->ReleaseParkedLabel(bg(), id));
  auto moved = store->Capabilities().mirror->ReassignFromIssue(bg(), id, "bob", Time{});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(Of(id, "assignment"), "bob");
}

}  // namespace
}  // namespace kesh::work::issue_labels_test
