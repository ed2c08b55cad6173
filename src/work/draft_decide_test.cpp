/*
 * Exercises the two ends a task draft can come to, filed or declined, through the store's
 * draft_decider capability. A decision rests either on the owner's words, relayed in Instruction,
 * or on mirel's own words in Reason. The tests plant rows with plain SQL or the create verb, build
 * a request with Relay or Sort, pass it through File or Withdraw, and then compare the sentence,
 * the rows and the events. Where a refusal or failure is expected, a snapshot from Written() taken
 * beforehand must still match afterwards. Direct database work and store calls share the fixture's
 * lease, so it is reset before control passes to the store. A few tests call the underlying helper
 * functions directly.
 */
#include "work/asks/draft_decide.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "work/plans/plan_reads.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// The fixture's clock starts here and planted rows carry this time. Tests that move now an hour on
// can therefore tell a stamp written by the decision from one that was planted.
Time DecideAt() { return FromCivil(2026, 6, 4, 8, 0); }
const std::string kDecideShop = "remote:github.com/acme/shop";
const std::string kDecideWeb = "remote:github.com/acme/web";
const std::string kDecideAPI = "remote:github.com/acme/api";

// Adds to the store fixture the planting helpers, the two request builders and the wrappers that
// run a decision. The session hooks are set so that a test chooses its outcome by session id
// alone.
class DraftDecideTest : public testdata::StoreFixture {
 public:
  DraftDecideTest() : StoreFixture(DecideAt()) {}
  void Configure(Options& o) override {
    // Liveness is answered yes for any id, so a refusal over a session has to come from
    // SessionEnded below, which knows one ended session, ses_gone.
    o.SessionLive = [](std::string_view) { return true; };
    // The first half of the pair is the name expected in AnsweredBy on questions that a relayed
    // decision closes.
    o.Sponsor = [] { return std::pair<std::string, std::string>("Ada", "the test"); };
    o.SessionEnded = [](std::string_view session) -> std::optional<SessionEnd> {
      if (session != "ses_gone") return std::nullopt;
      // The end time and the reason both reappear word for word in the refusal for an ended
      // session, so changing either means changing that expectation.
      return SessionEnd{DecideAt() - kHour, "its transcript closed"};
    };
  }

  // A draft of session ses_1 for fenlow, made through the create verb.
  std::string MakeDraft(const std::string& key, const std::string& repository = kDecideShop) {
    Draft d;
    d.Title = "Cache the price list";
    d.Summary = "Pages will load the prices faster.";
    d.Assignment = "fenlow";
    d.Repository = repository;
    d.BySession = "ses_1";
    d.ByAgent = "planner";
    d.WhySeparate = "The cache belongs to fenlow's lane.";
    // Each further draft needs its own key: k1 gives T-1 and k2 gives T-2 in the tests that need
    // two.
    d.IdempotencyKey = key;
    lease.reset();
    auto t = store->Create(Context::Background(), std::move(d));
    EXPECT_TRUE(t) << t.error().text();
    EXPECT_EQ(t ? t->State : "", "draft");
    // A failed create yields an empty id as well as the failed expectation above, so a caller can
    // stop by asserting the id.
    return t ? t->ID : "";
  }
  // Writes the row directly, so a task can start in a state such as blocked or ready without going
  // through the verbs. A non-empty drafted_from like "P-2/api" makes a draft an item for mirel to
  // sort; left empty, it is the owner's draft. The arguments are pasted into the SQL text, so they
  // must not contain a single quote.
  void PlantTask(const std::string& id, const std::string& state, const std::string& drafted_from = "",
                 const std::string& repository = kDecideShop) {
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, drafted_by, drafted_from) VALUES ('" + id + "', 'work " + id + "', 'fenlow', 'me', '" + state +
        "', 'ses_1', '" + stamp(DecideAt()) + "', '" + stamp(DecideAt()) + "', '" + repository + "', 'ses_1', '" +
        drafted_from + "')");
  }
  // The answer is an SQL literal, not plain text: "'no'" brings its own quotes, while the default
  // NULL leaves the question open. The stamp and channel follow it, both NULL for an open
  // question, or the start time and 'app' for an answered one, so a row is never half answered.
  void PlantQuestion(const std::string& task, const std::string& answer = "NULL") {
    Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, "
        "answered_via) VALUES ('" + task + "', 'File it?', 'ses_1', '" + stamp(DecideAt()) + "', " + answer + ", " +
        (answer == "NULL" ? std::string("NULL, NULL") : "'" + stamp(DecideAt()) + "', 'app'") + ")");
  }
  // Plan P-2 in motion in the shop, with its step api pointing at task.
  void PlantPlan(const std::string& task, const std::string& repository = kDecideShop) {
    Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-2', 'plan', "
        "'in_motion', '" + repository + "', 'x', 'x')");
    // Position 1 leaves room for another step before this one, which the test on live steps uses
    // to check the order of the search.
    Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES "
        "('P-2', 'api', 'task', 'Step api', 1, '" + task + "', 'x', 'x')");
  }
  // Builds a request on the owner's words. The agent is written with a capital on purpose: the
  // filed event is expected to hold "fenlow", so the name is folded to lower case on the way.
  // AgentHomes names the shop alone, which makes any other standing a test of the homes check.
  DraftDecision Relay(const std::string& task, const std::string& session, const std::string& repository) {
    DraftDecision d;
    d.Task = task;
    d.Instruction = "yes, file it";
    d.Session = session;
    d.Agent = "Fenlow";
    d.Repository = repository;
    d.AgentHomes = {kDecideShop};
    return d;
  }
  // Builds a request on mirel's own words: Reason is filled and Instruction stays empty, since
  // giving both is refused. AgentHomes is left empty, and an empty list does not hold the session
  // back, so the plan's repository is what decides where it may sort.
  DraftDecision Sort(const std::string& task, const std::string& repository = kDecideShop) {
    DraftDecision d;
    d.Task = task;
    d.Session = "ses_mirel";
    d.Agent = "mirel";
    d.Repository = repository;
    d.Reason = "onto P-2/api";
    d.Sorter = true;
    return d;
  }
  // The lease goes first because a test usually has just read or planted rows through it. Withdraw
  // follows the same order.
  Result<DraftDecided> File(DraftDecision d) {
    lease.reset();
    return store->Capabilities().draft_decider->FileDraft(Context::Background(), std::move(d));
  }
  Result<DraftDecided> Withdraw(DraftDecision d) {
    lease.reset();
    return store->Capabilities().draft_decider->WithdrawDraft(Context::Background(), std::move(d));
  }
  // Flattens any outcome to one string. The markers in angle brackets keep an unexpected success
  // or a plain error from matching a refusal sentence, and they show in the failure message which
  // of the two occurred.
  static std::string Refused(const Result<DraftDecided>& r) {
    if (r) return "<decided> " + r->Sentence;
    const Refusal* ref = AsRefusal(r.error());
    return ref ? ref->sentence : "<error> " + r.error().text();
  }
  // Lets go of the lease after loading, so a store call can follow at once. A load that fails
  // gives its error text in brackets, which equals no state name.
  std::string State(const std::string& id) {
    auto t = loadTask(store->core(), db(), id);
    lease.reset();
    return t ? t->State : "<" + t.error().text() + ">";
  }
  // Rows of the tables a decision writes to, so a refusal can be shown to
  // leave them as they were.
  std::string Written() {
    // Joins four counts with slashes: journal rows, events, answered questions and tasks past
    // draft. Open questions are not counted, so planting one does not change the snapshot, while
    // closing one does.
    std::string s = std::to_string(Count("SELECT COUNT(*) FROM journal")) + "/" +
                    std::to_string(Count("SELECT COUNT(*) FROM events")) + "/" +
                    std::to_string(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL")) + "/" +
                    std::to_string(Count("SELECT COUNT(*) FROM tasks WHERE state <> 'draft'"));
    lease.reset();
    return s;
  }
};

// The session that made the draft may decide it from anywhere. It stands in the web repository
// here, outside both the agent's homes and the draft's repository, where another session would be
// refused.
TEST_F(DraftDecideTest, TheDraftsOwnSessionFilesItFromAnywhereAndClosesItsQuestions) {
  const std::string id = MakeDraft("k1");
  ASSERT_EQ(id, "T-1");
  PlantQuestion("T-1");
  PlantQuestion("T-1");
  lease.reset();
  // Moves the clock past the planting time, so AnsweredAt below can match only if the decision
  // stamped the questions with its own moment.
  now = DecideAt() + kHour;

  auto got = File(Relay("T-1", "ses_1", kDecideWeb));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence, "filed T-1 for fenlow on your owner's words — it is ready now.");
  EXPECT_EQ(got->Task.State, "ready");
  EXPECT_FALSE(got->Sorted);
  ASSERT_EQ(got->Answered.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Answered& a = got->Answered[i];
    EXPECT_EQ(a.Question.ID, static_cast<int64_t>(i + 1)) << "lower question id first";
    EXPECT_EQ(a.Question.Answer, "yes, file it");
    EXPECT_EQ(a.Question.AnsweredVia, "relay");
    EXPECT_EQ(a.Question.RelayedBySession, "ses_1");
    EXPECT_EQ(a.Question.AnsweredBy, "Ada");
    EXPECT_EQ(a.Question.AnsweredAt, std::optional<Time>(DecideAt() + kHour));
    // WasDraft tells how the task stood before the decision, while the Task beside it already
    // shows the state after it, so the two are meant to differ.
    EXPECT_TRUE(a.WasDraft);
    EXPECT_EQ(a.Repository, kDecideShop);
    EXPECT_EQ(a.Task.State, "ready");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answer = 'yes, file it' AND answered_via = 'relay' AND "
                  "relayed_by_session = 'ses_1' AND answered_by = 'Ada' AND answer_options = ''"),
            2);
  // The event data is compared as whole text with its keys in alphabetical order. Adding, dropping
  // or reordering a key fails this count even when the values are right.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1' AND kind = 'filed' AND actor = 'ses_1' AND "
                  "data = '{\"by_agent\":\"fenlow\",\"drafted_by\":\"ses_1\",\"instruction\":\"yes, file it\","
                  "\"relayed_by\":\"ses_1\",\"state\":\"ready\",\"via\":\"relay\"}'"),
            1);
  // One decision makes one journal entry, however many questions it closes; here it closed two.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.file'"), 1);
  lease.reset();

  // Filing again is a refusal and not a silent success, and it must add no second event or journal
  // row.
  const std::string before = Written();
  auto again = File(Relay("T-1", "ses_1", kDecideWeb));
  EXPECT_EQ(Refused(again),
            "T-1 is not a draft — it is filed already and ready now; only a draft can be filed. Nothing changed.");
  ASSERT_FALSE(again);
  EXPECT_EQ(AsRefusal(again.error())->task, "T-1");
  EXPECT_EQ(Written(), before);
}

// Each row starts from a request that would succeed and spoils it in one edit, so the expected
// sentence belongs to that edit. The rows also pin the trimming: blanks alone count as nothing
// given, and " T-99 " is reported as T-99.
TEST_F(DraftDecideTest, ChecksBeforeTheTransactionWriteNothing) {
  MakeDraft("k1");
  const std::string before = Written();
  struct Case {
    std::string name;
    bool withdraw;
    std::function<void(DraftDecision&)> edit;
    std::string want;
    std::string task;  // the task the refusal names
  } cases[] = {
      {"both words and a reason, on a task that does not exist", false,
       [](DraftDecision& d) {
         // Two faults at once show the order of the checks. The sentence is about the words and
         // not the missing task, so the request's form is judged before the task is looked up.
         d.Task = "T-99";
         d.Reason = "mine";
       },
       "send your owner's words in `instruction`, or your own reason in `reason` — not both. Nothing changed.",
       "T-99"},
      {"no task", false, [](DraftDecision& d) { d.Task = "  "; },
       "file names the draft in `task` — none was given. Nothing changed.", ""},
      {"no session", true, [](DraftDecision& d) { d.Session = " "; },
       "withdraw needs the relaying session's id. Nothing changed.", "T-1"},
      {"no session when sorting either", false,
       [](DraftDecision& d) {
         // Turns the relay into a request on the agent's own reason, to show that a session is
         // required for that form too.
         d.Instruction = "";
         d.Reason = "parked";
         d.Session = "";
       },
       "file needs the relaying session's id. Nothing changed.", "T-1"},
      {"an ended session", false, [](DraftDecision& d) { d.Session = "ses_gone"; },
       "ses_gone ended at " + FormatRFC3339(DecideAt() - kHour) +
           " (its transcript closed) and cannot file T-1 — run `kesh identify` to see which session you are now.",
       "T-1"},
      {"a task that does not exist", true, [](DraftDecision& d) { d.Task = " T-99 "; },
       "there is no task T-99. Nothing changed.", "T-99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftDecision d = Relay("T-1", "ses_1", kDecideShop);
    c.edit(d);
    auto got = c.withdraw ? Withdraw(d) : File(d);
    EXPECT_EQ(Refused(got), c.want);
    // Guards the dereference: a success or a plain error carries no Refusal, and the sentence
    // comparison above has already reported it.
    if (!got && AsRefusal(got.error())) {
      EXPECT_EQ(AsRefusal(got.error())->task, c.task);
    }
    EXPECT_EQ(Written(), before);
    EXPECT_EQ(State("T-1"), "draft");
  }
}

// Two checks run in order for a session that did not make the draft. First it must stand in one of
// the agent's homes, if any are declared; then the draft must be claimable from there. In the
// third row the shop is a home, so the first check passes, but T-2 lies in the api and the second
// refuses.
TEST_F(DraftDecideTest, AnotherSessionRelaysOnlyFromTheAgentsHomesAndWhereTheDraftCouldBeClaimed) {
  MakeDraft("k1");                // T-1, in the shop
  MakeDraft("k2", kDecideAPI);          // T-2, in the api
  const std::string before = Written();
  struct Case {
    std::string name;
    std::string task;
    std::string agent;
    std::string standing;
    std::vector<std::string> homes;
    std::string want;
  } cases[] = {
      {"outside the agent's homes", "T-1", "fenlow", kDecideWeb, {kDecideShop},
       "fenlow cannot file T-1 here: this session is standing in remote:github.com/acme/web, and fenlow is declared "
       "in remote:github.com/acme/shop. Nothing changed."},
      {"no agent given, standing nowhere", "T-1", "", "", {kDecideShop, kDecideAPI},
       "this session cannot file T-1 here: this session is standing in no repository Kesh can place, and it is "
       "declared in remote:github.com/acme/shop and remote:github.com/acme/api. Nothing changed."},
      {"at home, the draft elsewhere", "T-2", "fenlow", kDecideShop, {kDecideShop},
       "T-2 is a draft in remote:github.com/acme/api, and this session is standing in remote:github.com/acme/shop "
       "— a draft is decided by the session that made it, or from where it could be claimed. Nothing changed."},
      {"no homes, standing nowhere, the draft in a repository", "T-2", "fenlow", "", {},
       "T-2 is a draft in remote:github.com/acme/api, and this session is standing in no repository — a draft is "
       "decided by the session that made it, or from where it could be claimed. Nothing changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ses_2 did not make either draft, so the maker's freedom to decide from anywhere does not
    // apply.
    DraftDecision d = Relay(c.task, "ses_2", c.standing);
    // With no agent name the sentence falls back to "this session" and "it", as the second row
    // expects.
    d.Agent = c.agent;
    d.AgentHomes = c.homes;
    EXPECT_EQ(Refused(File(d)), c.want);
    EXPECT_EQ(Written(), before);
  }

  // At home, with the draft's repository in the session's further fence.
  DraftDecision d = Relay("T-2", "ses_2", kDecideShop);
  // This is the same standing that was refused for T-2 in the third row. The fence adds the api to
  // what the session may claim, and that alone turns the refusal into a success.
  d.Fence = {kDecideAPI};
  auto got = Withdraw(d);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence, "withdrew T-2 — it ends as declined on your owner's words and is never filed.");
  // A withdrawn draft ends in the state declined, while the journal entry is named after the verb,
  // work.withdraw.
  EXPECT_EQ(State("T-2"), "declined");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.withdraw'"), 1);
}

// The outcome depends on three things: whether the draft is mirel's item, whether the caller is
// the sorter, and whether a reason was given. Without the owner's words, one combination passes,
// mirel with a reason on its own item.
TEST_F(DraftDecideTest, TheSortingTableDecidesWhoMaySortOnTheirOwnWords) {
  PlantTask("T-1", "draft", "P-2/api");  // mirel's item
  PlantTask("T-3", "draft");             // the owner's draft
  // The step points at T-9, not at T-1, so the plan exists for T-1 to be an item of without a live
  // step holding T-1 itself.
  PlantPlan("T-9");
  lease.reset();
  const std::string before = Written();
  struct Case {
    std::string name;
    std::string task;
    bool sorter;
    std::string reason;
    std::string want;       // filing
    // Folding goes through the same check with its own verb, so the sentences end in "Nothing was
    // folded." and the case with neither sorter nor reason is worded differently.
    std::string want_fold;  // the same check for a fold
  } cases[] = {
      {"the owner's draft, not mirel", "T-3", false, "",
       "file acts only on your owner's own words: put what they said, verbatim, in `instruction` — never your own "
       "judgement. Nothing changed.",
       "T-3 is a draft — it is folded into an open task only on your owner's words, in `instruction`. Nothing was "
       "folded."},
      {"the owner's draft, mirel with a reason", "T-3", true, "parked",
       "T-3 is your owner's draft, not an item for mirel to sort — it is decided on their words in `instruction`. "
       "Nothing changed.",
       "T-3 is your owner's draft, not an item for mirel to sort — it is decided on their words in `instruction`. "
       "Nothing was folded."},
      {"mirel's item, not mirel, no reason", "T-1", false, "",
       "file acts only on your owner's own words: put what they said, verbatim, in `instruction` — never your own "
       "judgement. Nothing changed.",
       "T-1 is a draft — it is folded into an open task only on your owner's words, in `instruction`. Nothing was "
       "folded."},
      {"mirel's item, not mirel, a reason", "T-1", false, "it is mine",
       "T-1 waits for mirel to sort — only mirel decides it on its own words. Relay your owner's words in "
       "`instruction`, or leave it to mirel. Nothing changed.",
       "T-1 waits for mirel to sort — only mirel decides it on its own words. Relay your owner's words in "
       "`instruction`, or leave it to mirel. Nothing was folded."},
      {"mirel's item, mirel, no reason", "T-1", true, "  ",
       "mirel sorts T-1 on its own words: say why in `reason` — onto which step, or why it is parked. Nothing "
       "changed.",
       "mirel sorts T-1 on its own words: say why in `reason` — onto which step, or why it is parked. Nothing was "
       "folded."},
      {"mirel's item, mirel, a reason", "T-1", true, "onto P-2/api", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftDecision d = Sort(c.task);
    d.Sorter = c.sorter;
    d.Agent = c.sorter ? "mirel" : "fenlow";
    d.Reason = c.reason;
    {
      // The check is called directly here and needs a loaded task and an open database. The lease
      // is given back at the end of the block, before File goes through the store.
      auto t = loadTask(store->core(), db(), c.task);
      ASSERT_TRUE(t) << t.error().text();
      Status st = refuseSort(db(), Fence(kDecideShop, {}), *t, d, "fold");
      // A status that holds means no refusal and is turned into an empty string, which is how the
      // last row says that the check passes.
      EXPECT_EQ(st ? std::string() : AsRefusal(st.error())->sentence, c.want_fold);
      lease.reset();
    }
    // The passing row stops here. Filing it would change T-1 and the counts in the snapshot; the
    // next test covers that success.
    if (c.want.empty()) continue;
    EXPECT_EQ(Refused(File(d)), c.want);
    EXPECT_EQ(Written(), before);
  }
}

// For an item of a plan the place that counts is the plan's repository, and an open question to
// the owner takes the decision out of mirel's hands.
TEST_F(DraftDecideTest, MirelSortsItsItemOnlyFromThePlansRepositoryAndBeforeTheOwnerIsAsked) {
  PlantTask("T-1", "draft", "P-2/api");
  PlantPlan("T-9");
  // Two answered questions elsewhere give the open one on T-1 the id 3.
  PlantTask("T-5", "ready");
  PlantQuestion("T-5", "'no'");
  PlantQuestion("T-5", "'no'");
  lease.reset();
  const std::string before = Written();

  EXPECT_EQ(Refused(File(Sort("T-1", kDecideWeb))),
            "T-1 is an item of P-2 in remote:github.com/acme/shop, and this session is standing in "
            "remote:github.com/acme/web — mirel sorts it only from the plan's own repository. Nothing changed.");
  EXPECT_EQ(Refused(File(Sort("T-1", ""))),
            "T-1 is an item of P-2 in remote:github.com/acme/shop, and this session is standing in no repository — "
            "mirel sorts it only from the plan's own repository. Nothing changed.");
  // The sorter stands in the right repository, but a declared home elsewhere still refuses it, so
  // the homes check binds mirel as well.
  DraftDecision away = Sort("T-1", kDecideShop);
  away.AgentHomes = {kDecideWeb};
  EXPECT_EQ(Refused(Withdraw(away)),
            "mirel cannot withdraw T-1 here: this session is standing in remote:github.com/acme/shop, and mirel is "
            "declared in remote:github.com/acme/web. Nothing changed.");
  // Two open questions get the ids 3 and 4, and the refusal names the lower one.
  PlantQuestion("T-1");
  PlantQuestion("T-1");
  lease.reset();
  EXPECT_EQ(Refused(File(Sort("T-1"))),
            "your owner was asked about T-1 (question 3) — their answer decides it. Nothing changed.");
  // The two new questions are open and therefore outside the snapshot, so the counts still match
  // the one taken before they were planted.
  EXPECT_EQ(Written(), before);

  // Once both questions have an answer, sorting is possible again. What blocks it is an open
  // question, not the fact that one was asked.
  Run("UPDATE human_requests SET answer = 'later', answered_at = 'x', answered_via = 'app' WHERE task_id = 'T-1'");
  lease.reset();
  now = DecideAt() + kHour;
  auto got = File(Sort("T-1"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Sentence, "filed T-1 for fenlow on mirel's words — it is ready now.");
  EXPECT_TRUE(got->Sorted);
  EXPECT_TRUE(got->Answered.empty());
  // Sorting leaves a different trace from a relay: reason stands in place of instruction,
  // sorted_by in place of relayed_by, and via is sort.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1' AND kind = 'filed' AND actor = 'ses_mirel' AND "
                  "data = '{\"by_agent\":\"mirel\",\"drafted_by\":\"ses_1\",\"reason\":\"onto P-2/api\","
                  "\"sorted_by\":\"mirel\",\"state\":\"ready\",\"via\":\"sort\"}'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answer = 'later'"), 2) << "sorting answers nothing";
}

TEST_F(DraftDecideTest, MirelWithdrawsNoItemALiveStepPointsAt) {
  PlantTask("T-1", "draft", "P-2/api");
  PlantPlan("T-1");
  // A removed step before it and a later live one: the first live by position is named.
  Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, removed_at, created_at, updated_at) "
      "VALUES ('P-2', 'old', 'task', 'Old', 0, 'T-1', 'x', 'x', 'x'), ('P-2', 'late', 'task', 'Late', 5, 'T-1', "
      "NULL, 'x', 'x')");
  lease.reset();
  const std::string before = Written();
  // Three steps point at T-1, at positions 0, 1 and 5. The one at 0 is removed, so the step at 1,
  // api, is named.
  EXPECT_EQ(Refused(Withdraw(Sort("T-1"))),
            "P-2/api points at T-1 — remove that step first, with your owner's words. Nothing changed.");
  EXPECT_EQ(Written(), before);
  // Finding no live step is a success with an empty key, so a caller has to test the key and not
  // just the result.
  auto key = liveStepOfTask(db(), "P-2", "T-2");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "");
  lease.reset();

  // The same live steps that stop the withdrawal do not stop filing, since a filed task still
  // gives the step something to point at.
  auto filed = File(Sort("T-1"));
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(filed->Task.State, "ready");
}

// Withdrawing must release tasks that waited on the draft, just as a finished task would matter to
// them, and it is checked for both ways of deciding.
TEST_F(DraftDecideTest, AWithdrawnDraftReleasesWhatWaitedOnItAndLosesItsIssueLink) {
  struct Case {
    std::string name;
    bool sorting;
    std::string note;
    std::string sentence;
  } cases[] = {
      {"relayed by the draft's own session", false, "your owner said not to file it",
       "withdrew T-1 — it ends as declined on your owner's words and is never filed."},
      {"sorted by mirel", true, "mirel parked it", "withdrew T-1 — it ends as declined on mirel's words and is never filed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows reuse the same task ids, so the tables are emptied between them. The rows that
    // refer to tasks are deleted before the tasks.
    Run("DELETE FROM task_blocks; DELETE FROM events; DELETE FROM human_requests; DELETE FROM task_issue; "
        "DELETE FROM plan_steps; DELETE FROM plans; DELETE FROM tasks");
    PlantTask("T-1", "draft", c.sorting ? "P-2/api" : "", kDecideAPI);
    PlantTask("T-5", "blocked");
    PlantTask("T-6", "blocked");
    PlantTask("T-7", "ready");
    // T-5 waits on T-1 alone and is released. T-6 also waits on T-7, so losing one of its two
    // blockers must leave it blocked.
    Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-5', 'T-1', 'task'), "
        "('T-6', 'T-1', 'task'), ('T-6', 'T-7', 'task')");
    Run("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('T-1', 'github.com/acme/api', 0, "
        "'x'), ('T-7', 'github.com/acme/api', 4, 'x')");
    // The plan is inserted by hand without a step, because PlantPlan would add one. The question
    // is planted for the relay alone, since an open question would make mirel's withdrawal a
    // refusal.
    if (c.sorting) {
      Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-2', 'plan', "
          "'in_motion', '" + kDecideAPI + "', 'x', 'x')");
    } else {
      PlantQuestion("T-1");
    }
    lease.reset();
    auto got = c.sorting ? Withdraw(Sort("T-1", kDecideAPI)) : Withdraw(Relay("T-1", "ses_1", kDecideWeb));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Sentence, c.sentence);
    EXPECT_EQ(got->Task.State, "declined");
    EXPECT_EQ(got->Sorted, c.sorting);
    EXPECT_EQ(got->Answered.size(), c.sorting ? 0u : 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1' AND kind = 'declined' AND "
                    "json_extract(data, '$.drafted_by') = 'ses_1' AND json_extract(data, '$.via') = '" +
                    std::string(c.sorting ? "sort" : "relay") + "'"),
              1);
    // Together with the count before it, this shows that the declined event is the single event on
    // T-1; the release is recorded on the waiting task.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM task_issue WHERE task_id = 'T-1'"), 0);
    // The link left over is T-7's, in the same repository, so the delete goes by task and not by
    // repository.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM task_issue"), 1);
    lease.reset();
    EXPECT_EQ(State("T-5"), "ready");
    EXPECT_EQ(State("T-6"), "blocked") << "T-7 still holds it";
    // The event on the released task has the blocker as its actor. The note says who decided, so
    // the sentence reads, for instance, "T-1 (work T-1), which blocked this, declined: mirel
    // parked it."
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-5' AND kind = 'unblocked' AND actor = 'T-1' AND "
                    "json_extract(data, '$.outcome') = 'declined' AND json_extract(data, '$.note') = '" + c.note +
                    "' AND json_extract(data, '$.sentence') = 'T-1 (work T-1), which blocked this, declined: " +
                    c.note + ".'"),
              1);
    lease.reset();
  }

  // An older file without the issue links withdraws all the same.
  Run("DROP TABLE task_issue");
  PlantTask("T-8", "draft");
  lease.reset();
  auto got = Withdraw(Relay("T-8", "ses_1", kDecideShop));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Task.State, "declined");
}

// Each trigger breaks a decision at a different write. RAISE(ABORT) undoes just the failing
// statement and leaves an open transaction open, so the unchanged rows below depend on the
// decision rolling back its earlier writes.
TEST_F(DraftDecideTest, AFailureInsideTheDecisionLeavesTheDraftAndItsQuestionsAsTheyWere) {
  struct Case {
    std::string name;
    std::string trigger;
    bool withdraw;
    std::string want_prefix;
  } cases[] = {
      {"the questions cannot be closed",
       "CREATE TRIGGER boom BEFORE UPDATE ON human_requests BEGIN SELECT RAISE(ABORT, 'boom'); END", false,
       "work: closing the questions on T-1: "},
      {"the declined event cannot be written",
       "CREATE TRIGGER boom BEFORE INSERT ON events WHEN NEW.kind = 'declined' BEGIN SELECT RAISE(ABORT, 'boom'); "
       "END",
       true, "work: appending a declined event on T-1: "},
      {"the issue link cannot be dropped",
       "CREATE TRIGGER boom BEFORE DELETE ON task_issue BEGIN SELECT RAISE(ABORT, 'boom'); END", true,
       "work: dropping T-1's issue link: "},
  };
  PlantTask("T-1", "draft");
  PlantQuestion("T-1");
  PlantQuestion("T-1");
  Run("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('T-1', 'k', 0, 'x')");
  lease.reset();
  const std::string before = Written();
  // The rows share one T-1 without replanting it. That works because each failure has to leave it
  // a draft with its questions open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.trigger);
    lease.reset();
    auto got = c.withdraw ? Withdraw(Relay("T-1", "ses_1", kDecideShop)) : File(Relay("T-1", "ses_1", kDecideShop));
    ASSERT_FALSE(got);
    // A storage failure must not look like a refusal: it is a plain error that names the step that
    // failed and keeps the database's own message.
    EXPECT_EQ(AsRefusal(got.error()), nullptr);
    EXPECT_TRUE(got.error().text().starts_with(c.want_prefix)) << got.error().text();
    EXPECT_NE(got.error().text().find("boom"), std::string::npos) << got.error().text();
    EXPECT_EQ(Written(), before);
    EXPECT_EQ(State("T-1"), "draft");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM task_issue WHERE task_id = 'T-1'"), 1);
    // The triggers share the name boom, so each must be dropped before the next can be created.
    Run("DROP TRIGGER boom");
    lease.reset();
  }
}

TEST_F(DraftDecideTest, AnsweringOpenQuestionsTouchesOnlyOpenRowsOfTheConditionAndKeepsASessionOnlyForARelay) {
  PlantTask("T-1", "draft");
  PlantTask("T-2", "draft");
  // The questions get the ids 1 to 4 in this order. Rows 2 and 4 are open on T-1; row 1 is already
  // answered and row 3 belongs to T-2, so those two must stay as they are.
  PlantQuestion("T-1", "'earlier'");
  PlantQuestion("T-1");
  PlantQuestion("T-2");
  PlantQuestion("T-1");
  // Gives one open question a stored option beforehand, so the empty ChosenOptions expected below
  // is more than an untouched default.
  Run("UPDATE human_requests SET answer_options = '[\"x\"]' WHERE id = 2");
  // The words carry the session ses_9 but came through the app, so the session is not recorded.
  // The relay call further down keeps it.
  auto got = answerOpenReturning(Context::Background(), db(), stopWords{"go", "ses_9", "app", "Ada", ""},
                                 DecideAt() + kHour, "task_id = ?", {"T-1"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, 2);
  EXPECT_EQ((*got)[1].ID, 4);
  for (const HumanRequest& q : *got) {
    EXPECT_EQ(q.Answer, "go");
    EXPECT_EQ(q.AnsweredVia, "app");
    EXPECT_EQ(q.RelayedBySession, "");
    EXPECT_TRUE(q.ChosenOptions.empty());
    EXPECT_EQ(q.AnsweredBy, "Ada");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE id = 1 AND answer = 'earlier'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE id = 3 AND answer IS NULL"), 1);
  auto relayed = answerOpenReturning(Context::Background(), db(), stopWords{"no", "ses_9", "relay", "Ada", ""}, DecideAt(),
                                      "task_id = ?", {"T-2"});
  ASSERT_TRUE(relayed) << relayed.error().text();
  ASSERT_EQ(relayed->size(), 1u);
  EXPECT_EQ(relayed->front().RelayedBySession, "ses_9");
}

// Both requests would succeed alone: ses_1 made the draft, and ses_2 stands in a home that is also
// the draft's repository. Whichever comes second must find that T-1 is no longer a draft.
TEST_F(DraftDecideTest, TwoDecisionsAtOnceOnOneDraftLeaveOne) {
  PlantTask("T-1", "draft");
  PlantQuestion("T-1");
  PlantQuestion("T-1");
  lease.reset();
  // Both start as failures, so a thread that never stored its result cannot pass for a success.
  Result<DraftDecided> filed = Fail(Error("not run")), withdrawn = Fail(Error("not run"));
  {
    // The threads call the store directly because File and Withdraw reset the fixture's lease, a
    // member both threads would then touch at once.
    std::thread a([&] { filed = store->Capabilities().draft_decider->FileDraft(Context::Background(), Relay("T-1", "ses_1", kDecideShop)); });
    std::thread b([&] { withdrawn = store->Capabilities().draft_decider->WithdrawDraft(Context::Background(), Relay("T-1", "ses_2", kDecideShop)); });
    a.join();
    b.join();
  }
  // Differing flags mean that exactly one call succeeded; two successes or two refusals both fail
  // here.
  ASSERT_NE(filed.has_value(), withdrawn.has_value()) << Refused(filed) << " | " << Refused(withdrawn);
  const Result<DraftDecided>& lost = filed ? withdrawn : filed;
  // Only the start of the sentence is fixed, since the rest tells how the winner left the task,
  // filed or declined.
  EXPECT_TRUE(Refused(lost).starts_with("T-1 is not a draft — ")) << Refused(lost);
  EXPECT_EQ(State("T-1"), filed ? "ready" : "declined");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind IN ('filed', 'declined')"), 1);
  // COUNT(DISTINCT) skips NULLs, so this says that one session closed questions. The next count
  // adds that both questions went to the winner.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT relayed_by_session) FROM human_requests"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE relayed_by_session = '" +
                  std::string(filed ? "ses_1" : "ses_2") + "'"),
            2);
}

// Checks the wording apart from any store. An empty task id drops out of the sentence, an empty
// list of homes becomes "nowhere", and several homes are joined with "and".
TEST(DraftDecideWords, StandingRefusalAndNotADraft) {
  EXPECT_EQ(standingRefusal("", "mirel", "fold", "", {}, "mirel", "Nothing was folded."),
            "mirel cannot fold here: this session is standing in no repository Kesh can place, and mirel is declared "
            "nowhere. Nothing was folded.");
  EXPECT_EQ(standingRefusal("T-4", "fenlow", "withdraw", "remote:x/y", {"a", "b", "c"}, "it", "Nothing changed."),
            "fenlow cannot withdraw T-4 here: this session is standing in remote:x/y, and it is declared in a and b "
            "and c. Nothing changed.");
  struct Case {
    std::string state, folded_into, action, want;
  } cases[] = {
      {"failed", "", "file", "T-2 is not a draft — it failed already. Nothing changed."},
      {"completed", "", "withdraw", "T-2 is not a draft — it completed already. Nothing changed."},
      {"folded", "T-9", "file", "T-2 is not a draft — it was folded into T-9. Nothing changed."},
      {"declined", "", "withdraw", "T-2 is not a draft — it was declined already. Nothing changed."},
      {"blocked", "", "withdraw",
       "T-2 is not a draft — it is filed already and blocked now; only a draft can be withdrawn. Nothing changed."},
      {"active", "", "fold",
       "T-2 is not a draft — it is filed already and active now; only a draft can be filed. Nothing changed."},
  };
  // Ended states are told by how they ended, with the target named for a folded task. States such
  // as blocked or active count as filed already. The closing words follow the action: withdraw
  // gives "withdrawn", while file and fold both give "filed".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Task t;
    t.ID = "T-2";
    t.State = c.state;
    t.FoldedInto = c.folded_into;
    EXPECT_EQ(notADraftSentence(c.action, t), c.want);
  }
}

}  // namespace
}  // namespace kesh::work
