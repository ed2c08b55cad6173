/*
 * Follows questions that working sessions put to a person, from asking through answering to the
 * task being claimed again. The fixture files and claims tasks with the real verbs, and its
 * liveness and rule callbacks read members that a test can change. Assertions look at the returned
 * values and at the stored state, event data and journal rows, since an ask or answer touches all
 * of them. The clock is the fixture's own, and tests move it where the order of two moments
 * matters. Other tests cover refusals, JSON shapes, two processes racing to answer, and the text
 * helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "journal/journal.h"
#include "store/db.h"
#include "tail/tail.h"
#include "testing/process.h"
#include "work/core/questions.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// The fixture starts an hour later, at 10:00, so a session reported as ended at this moment ended
// in the past.
Time AskK0() { return FromCivil(2026, 6, 1, 9, 0); }

class AskTest : public testdata::StoreFixture {
 public:
  AskTest() : StoreFixture(AskK0() + kHour) {}
  // The flags are read when the store is configured, so a test that changes withLiveness or
  // withRules must call Reopen for it to count. The callbacks read the session sets and the rule
  // on each call, so changing those needs no reopening.
  void Configure(Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    if (withLiveness) {
      o.SessionLive = [this](std::string_view s) {
        ++liveCalls;
        return liveSessions.contains(std::string(s));
      };
      o.SessionEnded = [this](std::string_view s) -> std::optional<SessionEnd> {
        if (!endedSessions.contains(std::string(s))) return std::nullopt;
        return SessionEnd{AskK0(), "its process exited"};
      };
    }
    if (withRules) {
      o.RuleFor = [this](const RuleFacts& f, Rule* r) {
        ++ruleCalls;
        // Misses until the call number reaches ruleFromCall. With 2, the first lookup finds
        // nothing and the second finds the rule. seenFacts is set only on a hit, so after a miss
        // it still holds older facts.
        if (ruleFromCall > ruleCalls || !rule) return false;
        *r = *rule;
        seenFacts = f;
        return true;
      };
    }
  }
  // Reads the first column of the first row. It uses EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value, so a query without rows fails the test and yields
  // "".
  std::string Text(const std::string& sql) {
    auto st = db().Prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->Text(0) : "";
  }
  // A task filed with the real create verb.
  std::string File(const std::string& title = "Tidy the build") {
    lease.reset();
    Draft d;
    d.Title = title;
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = "github.com/octo/app";
    d.BySession = "ses_filer";
    d.Instruction = "file it";  // the owner asked for it, so it is no draft
    // A new key for every filing; a repeated one could return the earlier task instead of making
    // another.
    d.IdempotencyKey = "key-" + std::to_string(++filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // Returns the result unchecked, so a test can look at a refused claim as well as a granted one.
  Result<Claimed> ClaimAs(const std::string& task, const std::string& session = "ses_a") {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = "github.com/octo/app";
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    return store->Claim(Context::Background(), r);
  }
  // A task the session holds.
  std::string Held(const std::string& session = "ses_a") {
    // Files and claims in one step. A failed claim is reported, but the id is still returned, so
    // later failures in the same test may only follow from it.
    std::string id = File();
    auto c = ClaimAs(id, session);
    EXPECT_TRUE(c) << c.error().text();
    return id;
  }
  AskReq Ask(const std::string& task, const std::string& question = "Which colour should it be?",
             const std::string& session = "ses_a") {
    AskReq r;
    r.Task = task;
    r.Session = session;
    r.Question = question;
    return r;
  }
  AskReq Choice(const std::string& task, const std::string& kind = "one_of") {
    AskReq r = Ask(task, "Open the pull request now?");
    r.Kind = kind;
    // Offered as yes, then no, which is not alphabetical. The rule tests depend on that to tell
    // option order from sorted order.
    r.Options = {{"yes", "Yes", "", ""}, {"no", "No", "", ""}};
    r.RuleKey = "gate: open-pr";
    return r;
  }
  Result<HumanRequest> Asked(AskReq r) {
    lease.reset();
    return store->AskHuman(Context::Background(), std::move(r));
  }
  Result<Answered> Answer(const std::string& task, const std::string& words, const std::string& via = "cli",
                          std::vector<std::string> options = {}) {
    lease.reset();
    AnswerReq r;
    r.Task = task;
    r.Answer = words;
    r.Via = via;
    r.Options = std::move(options);
    return store->Answer(Context::Background(), r);
  }
  // Reads one JSON path from the newest event of that kind on the task. SQLite's json_extract
  // gives NULL both for a missing path and for a JSON null, so "<null>" covers either case.
  std::string EventData(const std::string& kind, const std::string& task, const std::string& path) {
    return Text("SELECT COALESCE(json_extract(data, '" + path + "'), '<null>') FROM events WHERE kind = '" + kind +
                "' AND task_id = '" + task + "' ORDER BY id DESC LIMIT 1");
  }
  std::string Actor(const std::string& kind, const std::string& task) {
    return Text("SELECT actor FROM events WHERE kind = '" + kind + "' AND task_id = '" + task +
                "' ORDER BY id DESC LIMIT 1");
  }
  std::string State(const std::string& task) { return Text("SELECT state FROM tasks WHERE id = '" + task + "'"); }

  bool withLiveness = true;
  bool withRules = false;
  // A session missing from this set is reported as not live, which is different from being in
  // endedSessions, where an end time and reason are given as well.
  std::set<std::string> liveSessions{"ses_a", "ses_coord"};
  std::set<std::string> endedSessions;
  int liveCalls = 0;
  int ruleCalls = 0;
  int ruleFromCall = 1;
  std::optional<Rule> rule;
  RuleFacts seenFacts;
  int filed = 0;
};

// The whole round trip for a holder. Asking ends the attempt and releases the claim, and answering
// makes the task ready again but reserved for the asker, who is live. Claiming it again then hands
// over the answer.
TEST_F(AskTest, TheHoldersQuestionWaitsAndItsAnswerHoldsTheTaskForTheAsker) {
  const std::string t = File();
  // The tail is opened after the task was filed but starts from 0, so the filing's own journal row
  // is among those read at the end.
  auto tail = store->core().OpenJournalTail();
  ASSERT_TRUE(tail) << tail.error().text();
  (*tail)->StartAt(0);
  ASSERT_TRUE(ClaimAs(t));
  // The spaces round the question must survive, since the person's view keeps the agent's own
  // words, while the spaces round the checkpoint are trimmed.
  AskReq r = Ask(t, "  Which colour should it be?  ");
  r.Checkpoint = " /w/half ";
  r.Branch = "feature";
  r.SHA = "abc1234";
  auto q = Asked(r);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->Question, "  Which colour should it be?  ");
  EXPECT_EQ(q->Kind, "words");
  EXPECT_EQ(q->AskAgent, "builder");
  EXPECT_EQ(q->AskedAt, now);
  EXPECT_FALSE(q->Answered());
  EXPECT_EQ(State(t), "waiting_for_human");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = '" + t +
                  "' AND n = 1 AND outcome = 'asked_human' AND checkpoint_path = '/w/half' AND checkpoint_branch = "
                  "'feature' AND checkpoint_sha = 'abc1234' AND note = 'asked a person and released the claim'"),
            1);
  // The full text pins the key order and the nulls: a words question has null options and null
  // recommendations, not empty lists.
  EXPECT_EQ(Text("SELECT data FROM events WHERE kind = 'asked_human'"),
            R"({"agent":"builder","attempt":1,"branch":"feature","checkpoint":"/w/half","kind":"words",)"
            R"("options":null,"question":"  Which colour should it be?  ","recommended":null,"request":)" +
                std::to_string(q->ID) + R"(,"rule_key":"","satisfied_by":null,"sha":"abc1234"})");
  EXPECT_EQ(Actor("asked_human", t), "ses_a");

  now += kMinute;
  auto a = Answer(t, "  blue  ");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Task.State, "ready");
  EXPECT_EQ(a->Task.ReservedFor, "ses_a");
  EXPECT_EQ(a->Question.Answer, "blue");
  EXPECT_EQ(a->Question.AnsweredVia, "cli");
  // The name comes from the Sponsor callback, not from the answer request, which says only which
  // door was used.
  EXPECT_EQ(a->Question.AnsweredBy, "octo-owner");
  EXPECT_EQ(a->Repository, "github.com/octo/app");
  EXPECT_FALSE(a->AskerMoved);
  EXPECT_EQ(Actor("answered", t), "cli");
  EXPECT_EQ(EventData("answered", t, "$.held_for"), "ses_a");
  EXPECT_EQ(EventData("answered", t, "$.not_held_because"), "");
  EXPECT_EQ(EventData("answered", t, "$.answer"), "blue");
  EXPECT_EQ(EventData("answered", t, "$.options"), "<null>");

  auto again = ClaimAs(t);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Held);
  ASSERT_TRUE(again->Answer);
  EXPECT_EQ(again->Answer->Answer, "blue");

  lease.reset();
  // The session and the reason are trimmed before they are stored, as the spaces in these
  // arguments show.
  ASSERT_TRUE(store->RecordAnswerTold(Context::Background(), q->ID, AnswerTold{" ses_a ", "socket", " told it ", {}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE told_session = 'ses_a' AND told_how = 'socket' AND "
                  "told_why = 'told it' AND told_at = '" + stamp(now) + "'"),
            1);

  auto batch = (*tail)->Poll(100);
  ASSERT_TRUE(batch) << batch.error().text();
  std::vector<std::string> kinds;
  for (const journal::Row& row : batch->rows) {
    // Pruning rows are skipped so that only the verbs called above are compared; six remain, in
    // the order they were called.
    if (row.kind != "work.pruned") kinds.push_back(row.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"work.create", "work.claim", "work.ask", "work.answer", "work.claim",
                                             "work.answer_told"}));
  ASSERT_TRUE((*tail)->Close());
}

// The answer itself is accepted in every case. What changes is whether the task is kept for the
// asker, and the event must say why it was not.
TEST_F(AskTest, AnAnswerHoldsTheTaskOnlyForAnAskerSomeoneAffirmed) {
  struct Case {
    std::string name;
    bool liveness;
    bool askerEnds;
    bool blockerReopens;
    std::string state;
    std::string because;  // "" for the ended sentence
  };
  const std::vector<Case> cases = {
      {"no liveness callbacks", false, false, false, "ready",
       "this store cannot see sessions, so it can affirm none is live and holds work for none"},
      {"the asker ended", true, true, false, "ready", ""},
      {"a blocker reopened", false, false, true, "blocked", "went back to blocked, by "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withLiveness = c.liveness;
    endedSessions.clear();
    // Needed on each pass, because the store takes up the liveness callbacks only when it is
    // opened.
    Reopen();
    const std::string blocker = File("the blocker");
    const std::string t = Held();
    ASSERT_TRUE(Asked(Ask(t)));
    if (c.askerEnds) {
      // The asker moves from one set to the other, so it is both not live and known to have ended.
      endedSessions.insert("ses_a");
      liveSessions.erase("ses_a");
    }
    if (c.blockerReopens) {
      // The block is added after the question was asked, so the answer finds the task blocked and
      // must send it to blocked instead of ready.
      Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + t + "', '" + blocker +
          "', 'task')");
    }
    auto a = Answer(t, "blue");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Task.State, c.state);
    EXPECT_EQ(a->Task.ReservedFor, "");
    EXPECT_EQ(EventData("answered", t, "$.held_for"), "");
    const std::string because = EventData("answered", t, "$.not_held_because");
    if (c.blockerReopens) {
      // Two reasons apply at once here, and both are kept, joined by a semicolon with the blocker
      // first.
      EXPECT_EQ(because, t + " went back to blocked, by " + blocker +
                             "; this store cannot see sessions, so it can affirm none is live and holds work for none");
      EXPECT_EQ(EventData("answered", t, "$.still_blocked_by[0]"), blocker);
    } else if (c.askerEnds) {
      EXPECT_EQ(because, store->core().endedSentence("ses_a"));
      // Without this, two empty strings would satisfy the comparison above.
      EXPECT_NE(because, "");
    } else {
      EXPECT_EQ(because, c.because);
    }
    // Undoes the second case, so that the claim and question of the next one start with a live
    // session.
    liveSessions.insert("ses_a");
  }
}

// Pins which fields reach the wire. Sorter and Coordinator are set yet do not appear, and empty
// option fields are left out.
TEST_F(AskTest, RequestsAndTheAnswerMatchTheirJSON) {
  AskReq r = Choice("T-1");
  r.Recommended = {"yes"};
  r.Checkpoint = "/w";
  r.Sorter = true;
  r.Coordinator = true;
  EXPECT_EQ(*json::Encode(r),
            R"({"task":"T-1","session":"ses_a","question":"Open the pull request now?","kind":"one_of",)"
            R"("options":[{"id":"yes","label":"Yes"},{"id":"no","label":"No"}],"recommended":["yes"],)"
            R"("rule_key":"gate: open-pr","checkpoint":"/w"})");
  AnswerReq a;
  a.Task = "T-1";
  a.Answer = "yes";
  a.Via = "relay";
  a.RelayedBy = "ses_b";
  a.Options = {"yes"};
  a.ChoseNone = true;
  EXPECT_EQ(*json::Encode(a),
            R"({"task":"T-1","answer":"yes","via":"relay","relayed_by":"ses_b","options":["yes"],"chose_none":true})");
  // Task, answer and via are written even when empty; the other fields are omitted.
  EXPECT_EQ(*json::Encode(AnswerReq{}), R"({"task":"","answer":"","via":""})");
  Answered out;
  out.AskerMoved = true;
  out.Repository = "github.com/octo/app";
  // Closed and ClosedBy are filled in so that their absence from the text is a real check and not
  // the result of empty values.
  out.Closed.emplace_back();
  out.ClosedBy = "x";
  const std::string text = *json::Encode(out);
  EXPECT_TRUE(text.ends_with(R"("asker_moved":true,"repository":"github.com/octo/app"})")) << text;
  EXPECT_EQ(text.find("closed"), std::string::npos);
  EXPECT_EQ(text.find("was_draft"), std::string::npos);
}

// Covers sessions that ask without holding the task: after a handoff, after a failure, after being
// ended by something else, after a reroute, and as coordinator of a plan. Each block makes its own
// task, but the clock is shared.
TEST_F(AskTest, SessionsThatNoLongerHoldTheTaskAskOnlyInTheirStandings) {
  // Turns a result into one string, so a single comparison checks both the kind and the words. An
  // error that is not a refusal gets a prefix and cannot match an expected sentence.
  auto refusal = [](const Result<HumanRequest>& r) -> std::string {
    if (r) return "<filed>";
    return AsRefusal(r.error()) ? r.error().text() : "<error> " + r.error().text();
  };
  // A session that handed off its ready task.
  {
    const std::string t = Held();
    lease.reset();
    ASSERT_TRUE(store->Handoff(Context::Background(), HandoffReq{t, "ses_a", "/w/one", "feature", "abc", ""}));
    // The attempt ended with the handoff, so there is none left to attach a checkpoint to. The
    // same question without one is accepted and is tied to attempt 1.
    AskReq withCp = Ask(t);
    withCp.Checkpoint = "/w/two";
    EXPECT_EQ(refusal(Asked(withCp)),
              t + "'s last attempt already ended (ready), so this question ends no attempt and carries no checkpoint "
                  "— leave `checkpoint` out and ask again. Nothing was filed.");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);
    ASSERT_TRUE(Asked(Ask(t)));
    EXPECT_EQ(State(t), "waiting_for_human");
    EXPECT_EQ(EventData("asked_human", t, "$.after_attempt_ended"), "ready");
    EXPECT_EQ(EventData("asked_human", t, "$.attempt"), "1");
  }
  // A worker that failed its own task.
  {
    const std::string t = Held();
    lease.reset();
    ASSERT_TRUE(store->Fail(Context::Background(), FailReq{t, "ses_a", "the tests hang"}));
    const int64_t before = Count("SELECT COUNT(*) FROM human_requests");
    // Moves the question a minute past the failure; a question stamped before the failure is
    // refused, as the next block shows.
    now += kMinute;
    auto q = Asked(Ask(t));
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(State(t), "failed");
    EXPECT_EQ(EventData("asked_human", t, "$.after_attempt_ended"), "failed");
    // The shared condition refers to the tables by the aliases t and h, so the query has to use
    // those names. It must still list the question although the task has failed.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks t JOIN human_requests h ON h.task_id = t.id WHERE t.id = '" + t +
                    "' AND h.answer IS NULL AND " + listedQuestionTH),
              1);
    EXPECT_EQ(refusal(Asked(Ask(t, "And another?"))),
              t + " is waiting on a question you asked — if you already have the answer, record it first with `work "
                  "answer`.");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), before + 1);
    auto a = Answer(t, "try again tomorrow");
    // Answering records the words but does not reopen a failed task.
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Task.State, "failed");
    EXPECT_EQ(EventData("answered", t, "$.not_held_because"), t + " failed; an answer does not reopen it");
  }
  // The clock reading earlier than the failure.
  {
    const std::string t = Held();
    lease.reset();
    ASSERT_TRUE(store->Fail(Context::Background(), FailReq{t, "ses_a", "stuck"}));
    // One minute before the recorded failure. The clock is put back at the end of the block, since
    // the later blocks stamp their rows with it.
    now -= kMinute;
    EXPECT_EQ(refusal(Asked(Ask(t))),
              "this machine's clock reads earlier than when " + t +
                  "'s last attempt ended, so the question would not reach the owner; nothing was filed — ask again in "
                  "a moment.");
    now += kMinute;
  }
  // The judge ended the attempt, or the task was rerouted since.
  {
    const std::string judged = Held();
    // Plants an attempt ended from outside: expired, with a reason in ended_by. The session did
    // not end it itself, so it keeps no standing to ask.
    Run("UPDATE attempts SET ended_at = '" + stamp(now) + "', outcome = 'expired', lease_expires_at = NULL, "
        "ended_by = 'its process exited' WHERE task_id = '" + judged + "'");
    Run("UPDATE tasks SET state = 'ready' WHERE id = '" + judged + "'");
    EXPECT_TRUE(refusal(Asked(Ask(judged))).starts_with("your claim on " + judged + " ended — Kesh's daemon ended"));

    const std::string moved = Held();
    lease.reset();
    ASSERT_TRUE(store->Handoff(Context::Background(), HandoffReq{moved, "ses_a", "/w", "", "", ""}));
    // The first block shows that a handoff alone leaves the session free to ask. Changing the
    // assignment and recording the reroute afterwards takes that away.
    Run("UPDATE tasks SET assignment = 'reviewer' WHERE id = '" + moved + "'");
    Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(now) + "', 'rerouted', '" + moved +
        "', 'owner', '{\"from\":\"builder\",\"to\":\"reviewer\"}')");
    EXPECT_EQ(refusal(Asked(Ask(moved))), "your attempt 1 on " + moved + " already ended (handed_off).");
  }
  // The coordinator on a step of an in-motion plan in its repository.
  {
    const std::string t = File();
    // Replaces the plan on each call, so P-1 can be inserted again with another state or
    // repository and the same task as its step.
    auto plan = [&](const std::string& state, const std::string& repo) {
      Run("DELETE FROM plan_steps");
      Run("DELETE FROM plans");
      Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-1', 'ship', '" +
          state + "', '" + repo + "', '" + stamp(now) + "', '" + stamp(now) + "')");
      Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, task_id, created_at, updated_at) VALUES ('P-1', 'build', "
          "'task', 'build it', 1, '" + t + "', '" + stamp(now) + "', '" + stamp(now) + "')");
    };
    AskReq r = Ask(t, "Which of the two designs?", "ses_coord");
    r.Coordinator = true;
    r.Repository = "github.com/octo/app";
    // One condition is wrong at a time: first the plan is a draft in the right repository, then it
    // is in motion in another one. Only with both right is the question filed.
    plan("draft", "github.com/octo/app");
    EXPECT_EQ(refusal(Asked(r)), t + " is not claimed by ses_coord — claim it first with `work claim " + t + "`.");
    plan("in_motion", "github.com/octo/other");
    EXPECT_EQ(refusal(Asked(r)), t + " is not claimed by ses_coord — claim it first with `work claim " + t + "`.");
    plan("in_motion", "github.com/octo/app");
    auto q = Asked(r);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(State(t), "waiting_for_human");
    // Nobody has claimed this task, so the question belongs to attempt 0, and the agent recorded
    // is "builder", which is the task's assignment.
    EXPECT_EQ(EventData("asked_human", t, "$.attempt"), "0");
    EXPECT_EQ(EventData("asked_human", t, "$.after_attempt_ended"), "ready");
    EXPECT_EQ(q->AskAgent, "builder");
  }
}

// A fitting rule answers within the ask itself, so the question comes back already answered and
// the task is ready again. A rule that does not fit leaves an ordinary waiting question, not an
// error.
TEST_F(AskTest, AStandingRuleAnswersAFittingQuestionAtOnce) {
  withRules = true;
  Reopen();
  const std::string key = Text("SELECT 'x'");  // warm the connection
  Rule base;
  base.ID = "R-7";
  base.Owner = "octo-owner";
  // The option ids are listed in sorted order, although the question offers yes before no, so a
  // rule's facts do not depend on how the options were arranged.
  base.Facts = RuleFacts{"builder", "github.com/octo/app", "gate: open-pr", "one_of", {"no", "yes"}};
  base.Answer = {"yes"};
  base.CreatedAt = now - kHour;
  struct Case {
    std::string name;
    std::string kind;
    std::vector<std::string> answer;
    Time created;
    std::string addressee;
    bool answers;
    std::vector<std::string> chosen;
  };
  // A rule must be older than the question, so one created at the same instant does not apply. For
  // any_of, a rule holding no and yes gives yes and no, which is the question's order. The
  // addressee is trimmed before it is compared with the owner.
  const std::vector<Case> cases = {
      {"a fitting one_of rule", "one_of", {"yes"}, now - kHour, "", true, {"yes"}},
      {"made at the asking instant", "one_of", {"yes"}, now, "", false, {}},
      {"one_of with two ids", "one_of", {"no", "yes"}, now - kHour, "", false, {}},
      {"any_of takes both, in option order", "any_of", {"no", "yes"}, now - kHour, "", true, {"yes", "no"}},
      {"the owner addressed", "one_of", {"yes"}, now - kHour, "  octo-owner ", true, {"yes"}},
      {"someone else addressed", "one_of", {"yes"}, now - kHour, "someone", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = Held();
    rule = base;
    rule->Facts.Kind = c.kind;
    rule->Answer = c.answer;
    rule->CreatedAt = c.created;
    AskReq r = Choice(t, c.kind);
    r.Addressee = c.addressee;
    const int64_t asks = Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.ask'");
    auto q = Asked(r);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.ask'"), asks + 1);
    EXPECT_EQ(seenFacts.RepositoryKey, "github.com/octo/app");
    // Even when no rule answers, the checks above have shown that the ask was journalled once and
    // the rule lookup was reached.
    if (!c.answers) {
      EXPECT_FALSE(q->Answered());
      EXPECT_EQ(State(t), "waiting_for_human");
      continue;
    }
    ASSERT_TRUE(q->Answered());
    EXPECT_EQ(*q->AnsweredAt, q->AskedAt);
    // A rule chooses options and writes no words, so the choice is found in ChosenOptions.
    EXPECT_EQ(q->Answer, "");
    EXPECT_EQ(q->RuleID, "R-7");
    EXPECT_EQ(q->AnsweredVia, "rule");
    EXPECT_EQ(q->ChosenOptions, c.chosen);
    EXPECT_EQ(State(t), "ready");
    EXPECT_EQ(Actor("answered", t), "rule");
    EXPECT_EQ(EventData("answered", t, "$.held_for"), "ses_a");
    EXPECT_EQ(EventData("answered", t, "$.rule.id"), "R-7");
    EXPECT_EQ(EventData("answered", t, "$.via"), "rule");
    // The answer shows up as an event with "rule" as its actor, but the journal has only the ask,
    // because no separate answer call was made.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.answer'"), 0);
  }
}

// Whether the asker is live is settled before the transaction, and only when a rule could answer.
// The blocks cover a question that needs no lookup, a rule that turns up late, and keys that are
// dropped.
TEST_F(AskTest, RuleLookupsAndKeysKeepLivenessOutOfTheTransaction) {
  withRules = true;
  Reopen();
  rule = Rule{"R-1", "octo-owner", RuleFacts{"builder", "github.com/octo/app", "gate: open-pr", "one_of", {"no", "yes"}},
              "", {"no"}, {}, now - kHour, std::nullopt, std::nullopt};
  // A words question never asks for liveness or a rule.
  {
    const std::string t = Held();
    AskReq r = Ask(t);
    r.RuleKey = "gate: open-pr";
    // Cleared after the claim, so the counts below belong to the question alone.
    liveCalls = ruleCalls = 0;
    auto q = Asked(r);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(liveCalls, 0);
    EXPECT_EQ(ruleCalls, 0);
    EXPECT_EQ(q->RuleKey, "gate: open-pr");
  }
  // Found only inside the transaction: answered, but held for nobody.
  {
    const std::string t = Held();
    ruleCalls = 0;
    // The lookup before the transaction misses and the one inside it hits. By then it is too late
    // to check the session, so the answer stands but the task is reserved for nobody.
    ruleFromCall = 2;
    auto q = Asked(Choice(t));
    ruleFromCall = 1;
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_TRUE(q->Answered());
    EXPECT_EQ(State(t), "ready");
    EXPECT_EQ(EventData("answered", t, "$.not_held_because"),
              "ses_a's live-ness was not checked before the rule answered, so it is not held for that session");
  }
  // Keys: kept at 64 characters, dropped past it or across lines, the question filed all the same.
  struct Key {
    std::string key;
    std::string kept;
    std::string dropped;
  };
  const std::string k64(64, 'k');
  // Trimming comes before measuring: 64 characters with a space on each side are kept, while 65
  // are not. A dropped key gives a reason to the caller and is stored as empty.
  const std::vector<Key> keys = {
      {" " + k64 + " ", k64, ""},
      {k64 + "k", "", "it is 65 characters long and a rule key may be at most 64 — a short label, such as `gate: open-pr`"},
      {"gate:\nopen", "", "it spans more than one line — a rule key is one short label, such as `gate: open-pr`"},
      {"gate:\topen", "", "it holds a control character — a rule key is plain text, such as `gate: open-pr`"},
  };
  // With no rule set, the lookups miss, so these questions are filed without being answered.
  rule.reset();
  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    const std::string t = Held();
    AskReq r = Choice(t);
    r.RuleKey = k.key;
    auto q = Asked(r);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->RuleKey, k.kept);
    EXPECT_EQ(q->RuleKeyDropped, k.dropped);
    EXPECT_EQ(Text("SELECT rule_key FROM human_requests WHERE id = " + std::to_string(q->ID)), k.kept);
  }
}

// Every case must return a refusal with its exact sentence and leave the stored counts as they
// were. The tasks made first supply the situations: one held without a question, one open question
// of each kind, and one left open on a completed task.
TEST_F(AskTest, BadRequestsAreRefusedAndWriteNothing) {
  const std::string held = Held();
  const std::string words = Held();
  ASSERT_TRUE(Asked(Ask(words)));
  const std::string one = Held();
  ASSERT_TRUE(Asked(Choice(one)));
  const std::string any = Held();
  ASSERT_TRUE(Asked(Choice(any, "any_of")));
  const std::string ended = Held();
  ASSERT_TRUE(Asked(Ask(ended)));
  // Raw SQL ends the task without touching its question, which gives an unanswered question on a
  // task that is over.
  Run("UPDATE tasks SET state = 'completed' WHERE id = '" + ended + "'");
  const std::string guidance(kQuestionGuidance);

  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string want;
  };
  // Builds a call to be run later. The returned lambda copies held and edit, because edit is a
  // parameter and a reference to it would dangle once this function returns.
  auto ask = [&](std::function<void(AskReq&)> edit) {
    return [this, held, edit]() -> Status {
      AskReq r = Ask(held);
      edit(r);
      auto q = Asked(r);
      if (q) return Ok();
      return ::kesh::Fail(q.error());
    };
  };
  auto answer = [&](std::function<void(AnswerReq&)> edit) {
    return [this, edit]() -> Status {
      AnswerReq r;
      r.Via = "app";
      edit(r);
      lease.reset();
      auto a = store->Answer(Context::Background(), r);
      if (a) return Ok();
      return ::kesh::Fail(a.error());
    };
  };
  auto opts = [](std::vector<QuestionOption> o) { return o; };
  // Some inputs sit on a limit. An option without an id is named by position, so the second
  // becomes "o2" and collides with the first one's own id. Question kinds are trimmed and
  // lower-cased, as " Maybe " shows, but a door is only trimmed: " relay " is known and "Relay" is
  // not. Choosing yes, " no " and yes again counts as 2 options after trimming and removing the
  // repeat.
  const std::vector<Case> cases = {
      {"blank", ask([](AskReq& r) { r.Question = " \n "; }),
       "a question for a person needs the question, in the agent's own words."},
      {"backtick", ask([](AskReq& r) { r.Question = "Should I run `make` again?"; }),
       "a question for a person may not carry a backtick, and this one carries \"`make`\".\n\n" + guidance},
      {"section sign", ask([](AskReq& r) { r.Question = "Does §4 still hold, or `x`?"; }),
       "a question for a person may not carry a section sign, and this one carries \"§4\".\n\n" + guidance},
      {"unlabelled option", ask([&](AskReq& r) { r.Kind = "one_of"; r.Options = opts({{"a", "A", "", ""}, {"b", " ", "", ""}}); }),
       "option 2 has no label — every option a person is offered has to say what it is, in your own words."},
      {"shared id", ask([&](AskReq& r) { r.Kind = "one_of"; r.Options = opts({{"o2", "A", "", ""}, {"", "B", "", ""}}); }),
       "two options share the id \"o2\" — an answer naming it could mean either."},
      {"options without a kind", ask([&](AskReq& r) { r.Options = opts({{"", "A", "", ""}, {"", "B", "", ""}}); }),
       "you offered 2 options but did not say what kind of question this is — send kind `one_of` (they pick "
       "exactly one) or `any_of` (they pick any number, including none)."},
      {"words with options", ask([&](AskReq& r) { r.Kind = " Words "; r.Options = opts({{"", "A", "", ""}}); }),
       "a `words` question carries no options — either drop them, or send kind `one_of` or `any_of`."},
      {"choice without options", ask([](AskReq& r) { r.Kind = "ANY_OF"; }),
       "a `any_of` question needs the options to choose between — with none, it is a `words` question."},
      {"unknown kind", ask([](AskReq& r) { r.Kind = " Maybe "; }),
       "\"maybe\" is not a kind of question. The kinds are `words`, `one_of` and `any_of`."},
      {"recommending no option", ask([](AskReq& r) { r.Recommended = {" ", "x"}; }),
       "you recommended \"x\", and no option has that id."},
      {"one_of recommending two", ask([&](AskReq& r) { r.Kind = "one_of"; r.Options = opts({{"", "A", "", ""}, {"", "B", "", ""}}); r.Recommended = {"o1", "o2"}; }),
       "a `one_of` question recommends at most one option, and you recommended 2 — a person can only choose one."},
      {"reading", ask([](AskReq& r) { r.Reading = "R-1"; }),
       "there is no reading R-1 — ask Mirel for a new reading, or ask without one. Nothing was asked."},
      {"satisfied_by closed", ask([](AskReq& r) { r.SatisfiedBy = SatisfiedBy{"https://github.com/octo/app/pull/4", "", "", "Closed"}; }),
       "satisfied_by can only name a pull request MERGING — \"Closed\" is not a state that answers a question for "
       "you. Leave it out and your owner answers it."},
      {"satisfied_by on an issue", ask([](AskReq& r) { r.SatisfiedBy = SatisfiedBy{"https://github.com/octo/app/issues/4", "", "", ""}; }),
       "satisfied_by's `url` must be a pull request's own link — \"https://github.com/octo/app/issues/4\" is not one."},
      {"door Relay", answer([&](AnswerReq& r) { r.Task = words; r.Via = "Relay"; r.Answer = "x"; }),
       "an answer comes through the app, the cli, or a relay — \"Relay\" is none of those."},
      {"relay without its session", answer([&](AnswerReq& r) { r.Task = words; r.Via = " relay "; r.Answer = "x"; }),
       "a relayed answer must name the session relaying it — the words are the person's, and the record has to say "
       "who carried them."},
      {"task and step", answer([&](AnswerReq& r) { r.Task = words; r.Step = "P-1/build"; }),
       "an answer is about a task or a plan step — name one of them, not both."},
      {"a task with a slash", answer([](AnswerReq& r) { r.Task = "T-1/x"; }),
       "\"T-1/x\" is not a task (T-n), a plan step (P-n/key) or an exploration round (E-n/round-k)."},
      {"a step of a task", answer([](AnswerReq& r) { r.Step = "T-1/x"; }),
       "\"T-1/x\" is not a task (T-n), a plan step (P-n/key) or an exploration round (E-n/round-k)."},
      {"a bare plan", answer([](AnswerReq& r) { r.Step = "P-3"; }),
       "\"P-3\" is not a plan step — a step is P-n/key."},
      {"a round", answer([](AnswerReq& r) { r.Step = "E-2/round-1"; }), "there is no exploration E-2."},
      {"no open question", answer([&](AnswerReq& r) { r.Task = held; r.Answer = "x"; }),
       held + " is not waiting for an answer."},
      {"ended with its question open", answer([&](AnswerReq& r) { r.Task = ended; r.Answer = "x"; }),
       ended + " is not waiting for an answer — it is completed."},
      {"an id no option has", answer([&](AnswerReq& r) { r.Task = words; r.Options = {"o1"}; r.Answer = "x"; }),
       "\"o1\" is not one of the options the question on " + words + " offered."},
      {"words question without words", answer([&](AnswerReq& r) { r.Task = words; r.Answer = "  "; }),
       "an answer needs the person's words."},
      {"any_of with nothing", answer([&](AnswerReq& r) { r.Task = any; }),
       "this question takes any number of the options, including none — choose some, write words, or say plainly "
       "that none were chosen."},
      {"one_of with two", answer([&](AnswerReq& r) { r.Task = one; r.Options = {"yes", " no ", "yes"}; }),
       "this question takes one answer, and 2 options were chosen."},
      {"one_of with nothing", answer([&](AnswerReq& r) { r.Task = one; r.ChoseNone = true; }),
       "an answer needs one of the options, or the person's words."},
      {"tell Socket", [&]() -> Status { lease.reset(); return store->RecordAnswerTold(Context::Background(), 1, AnswerTold{"s", "Socket", "", {}}); },
       "\"Socket\" is not how an answer is told — it is socket, queue, notice or none."},
      {"tell unanswered", [&]() -> Status { lease.reset(); return store->RecordAnswerTold(Context::Background(), 1, AnswerTold{"s", "queue", "", {}}); },
       "question 1 is not an answered question, so there is no tell to record."},
  };
  auto snapshot = [&] {
    // The fourth count catches a change made in place to an existing question, which row counts
    // would miss, and the fifth catches an attempt that was ended.
    return std::vector<int64_t>{Count("SELECT COUNT(*) FROM human_requests"), Count("SELECT COUNT(*) FROM events"),
                                Count("SELECT COUNT(*) FROM journal"),
                                Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL OR told_how != ''"),
                                Count("SELECT COUNT(*) FROM attempts WHERE ended_at IS NULL")};
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = c.call();
    ASSERT_FALSE(got);
    EXPECT_NE(AsRefusal(got.error()), nullptr) << got.error().text();
    EXPECT_EQ(got.error().text(), c.want);
    // Compared after each case and not once at the end, so a stray write is reported under the
    // case that made it.
    EXPECT_EQ(snapshot(), before);
  }
  // The relay door, trimmed, records the relaying session as the actor.
  lease.reset();
  // The earlier refusals left this question open, so it can still be answered here. The actor is
  // the session that carried the words, while the door is kept separately in the event.
  AnswerReq relay;
  relay.Task = words;
  relay.Via = " relay ";
  relay.RelayedBy = "ses_relay";
  relay.Answer = "green";
  ASSERT_TRUE(store->Answer(Context::Background(), relay));
  EXPECT_EQ(Actor("answered", words), "ses_relay");
  EXPECT_EQ(EventData("answered", words, "$.via"), "relay");
}

// Both processes try to answer the same open question. Exactly one may succeed, and the other must
// be told that the task is no longer waiting.
TEST_F(AskTest, TwoProcessesAnsweringOneQuestionRecordItOnce) {
  const std::string t = Held();
  ASSERT_TRUE(Asked(Ask(t)));
  lease.reset();
  const char* words[] = {"red", "blue"};
  // 0 for the answer recorded, 1 for the refusal the later one must get.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    // Each child opens its own store, since an SQLite connection must not be carried across a
    // fork. Code 3 marks a failed open and 2 an unexpected error, so neither passes for the
    // refusal.
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    AnswerReq r;
    r.Task = t;
    r.Answer = words[i];
    auto got = (*s)->Answer(Context::Background(), r);
    if (got) return 0;
    return got.error().text() == t + " is not waiting for an answer." ? 1 : 2;
  });
  // Either process may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'answered'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL"), 1);
}

TEST(AskPieces, ListedRuleAndShapeHelpers) {
  EXPECT_EQ(shapeFault("fine words `here` and §2", unreadableAnywhere()),
            (std::pair<std::string, std::string>{"a backtick", "`here`"}));
  // The section sign comes first in the text, but the backtick is reported, so faults are looked
  // for in a fixed order and not by position.
  EXPECT_EQ(shapeFault("§`both`", unreadableAnywhere()).first, "a backtick");
  // Task ids, links and file paths are not faults, and no fault is shown by an empty first string.
  EXPECT_EQ(shapeFault("T-4 at https://x/y and src/a.cpp", unreadableAnywhere()).first, "");
  EXPECT_NE(listedQuestionOnTask.find("tasks.state NOT IN ('completed','failed','folded','declined')"),
            std::string::npos);
  EXPECT_NE(listedQuestionTH.find("h.asked_at"), std::string::npos);
  // Two blank addresses count as the same and letter case is ignored, but a blank one does not
  // match a real address.
  EXPECT_TRUE(SameAddress(" ", ""));
  EXPECT_TRUE(SameAddress("GitHub.com/Octo/App", "github.com/octo/app"));
  EXPECT_FALSE(SameAddress("", "github.com/octo/app"));
  EXPECT_TRUE(standsInPlanRepository("", " "));
  EXPECT_FALSE(standsInPlanRepository("", "github.com/octo/app"));
  const std::vector<QuestionOption> o = {{"file", "File it", "", ""}, {"drop", "Do not file", "", ""}};
  // An option is recognised by its id, whatever the case or surrounding spaces, or by its label at
  // the start of the words with a remark after it. Anything else gives "", so the caller has to
  // refuse and not guess.
  EXPECT_EQ(draftChoiceOfWords(o, " FILE "), "file");
  EXPECT_EQ(draftChoiceOfWords(o, "Do not file — it is noise"), "drop");
  EXPECT_EQ(draftChoiceOfWords(o, "maybe"), "");
  HumanRequest q;
  q.Options = o;
  EXPECT_EQ(draftOneChoiceRefusal("T-9", q),
            "the question on draft T-9 is answered with one of its choices — \"File it\" (file), \"Do not file\" "
            "(drop); your words may go with it. Nothing was recorded.");
}

}  // namespace
}  // namespace kesh::work
