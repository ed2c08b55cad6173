/*
 * Exercises how questions on plan steps are asked, answered, refused and closed, using a real
 * SQLite store. Tests first build a plan through the fixture, usually one already started, then
 * act through thin helpers and compare the typed result with rows read back by SQL. Refusals are
 * checked twice: the exact sentence, and a before-and-after snapshot of row counts showing that
 * nothing was written. Answers arrive from three directions, a person, a pull request event and a
 * second process, and the expected rows tell these apart by channel and actor. The fixture's lease
 * is shared state that the helpers reset before calling the store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/plans/plan_answer.h"
#include "work/plans/plans.h"
#include "work/core/refstate.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

// The same roster goes into the check step and into StartPlan. The task and launch steps below are
// put on "builder", so that name has to stay in it.
const std::vector<std::string> kAnswerRoster = {"builder", "tester"};
// Has to agree with the URL that Change("7") builds: the check waits on this address, and the
// merge test expects it back as the event's url.
constexpr std::string_view kAnswerPR = "https://github.com/acme/shop/pull/7";

// A plan in motion: the gate review, the task ship and the gate after that
// wait on it, the check ci on pull request 7 with the gate late after it,
// and the launch step start-api.
class PlanAnswerTest : public testdata::PlanDraftFixture {
 public:
  // The order matters: steps are put while the plan is a draft, then the start is asked for,
  // approved, and only then carried out. Afterwards review has an open question, while after and
  // late have none until the steps before them end. Failures are reported with EXPECT because
  // gtest's ASSERT macros return without a value and cannot be used in a function that returns a
  // string.
  std::string InMotion() {
    const std::string p = Draft();
    Put(p, "review", "gate", "", "Does the design hold?");
    Put(p, "ship", "task", "builder");
    After(p, "ship", {"review"});
    Put(p, "after", "gate", "", "Ready to ship?");
    After(p, "after", {"review"});
    PutStepReq c;
    c.Plan = p;
    c.Key = "ci";
    c.Kind = "check";
    c.Title = "CI passes";
    // The check is satisfied by the state "merged" on this pull request, so an event that says
    // "closed" for the same number leaves it open.
    c.Check = {.URL = std::string(kAnswerPR), .State = "merged"};
    c.Session = "ses_m";
    c.Roster = kAnswerRoster;
    // The lease is given up before this direct call to the plans capability, as it is before the
    // calls further down. A new call into the store should follow the same pattern.
    lease.reset();
    auto put = store->Capabilities().plans->PutStep(Context::Background(), c);
    EXPECT_TRUE(put) << put.error().text();
    Put(p, "start-api", "launch", "builder");
    Put(p, "late", "gate", "", "After CI?");
    After(p, "late", {"ci"});
    lease.reset();
    HumanRequest gate;
    Status asked = store->Capabilities().plans->AskToStart(Context::Background(), AskToStartReq{p, "ses_m", "pm"}, gate);
    EXPECT_TRUE(asked) << asked.error().text();
    // The start question is answered through the same path as any other step, under the key
    // set-in-motion. Every test that uses this helper has therefore recorded one answer before its
    // own first one, so absolute counts of answers start above zero.
    auto approved = Answer(p + "/set-in-motion", "", {"approve"});
    EXPECT_TRUE(approved) << approved.error().text();
    lease.reset();
    Started out;
    // StartPlan does not create tasks by itself here: it is handed a callback that passes each
    // draft to the store's Create. That is how the ship step gets the task that TaskOf later
    // finds.
    Status started = store->Capabilities().plans->StartPlan(
        Context::Background(),
        StartPlanReq{p, "ses_m", "pm", kAnswerRoster,
                     [this](const Context& ctx, work::Draft d) { return store->Create(ctx, std::move(d)); }},
        out);
    EXPECT_TRUE(started) << started.error().text();
    return p;
  }
  // With the defaults this is an answer given in the app with no session relaying it. The result
  // is returned unchecked, so refusals can be examined by the caller.
  Result<Answered> Answer(const std::string& step, const std::string& words, std::vector<std::string> options,
                          const std::string& via = "app", const std::string& relayed = "") {
    lease.reset();
    AnswerReq r;
    r.Step = step;
    r.Answer = words;
    r.Options = std::move(options);
    r.Via = via;
    r.RelayedBy = relayed;
    return store->Answer(Context::Background(), r);
  }
  Result<HumanRequest> Ask(AskStepReq r) {
    lease.reset();
    return store->Capabilities().plans->AskOnStep(Context::Background(), std::move(r));
  }
  // The result has two layers: an error means the call failed, while success holding an empty
  // optional means the event matched no waiting question. Callers have to test both.
  Result<std::optional<Answered>> ByEvent(const std::string& subject, const RefStateChange& c) {
    lease.reset();
    return store->Capabilities().event_answerer->AnswerByEvent(Context::Background(), subject, c);
  }
  // By default describes the merge of a pull request in acme/shop. Number 7 is the one the check
  // waits for; another id or state gives an event that should leave it alone.
  static RefStateChange Change(std::string id, std::string to = "merged") {
    RefStateChange c;
    c.Ref.Kind = "pull_request";
    c.Ref.Repo = "github.com/acme/shop";
    c.Ref.ID = std::move(id);
    // Reads the id from c.Ref.ID because the parameter was moved from on the line above and can no
    // longer be relied on.
    c.URL = "https://github.com/acme/shop/pull/" + c.Ref.ID;
    c.From = "open";
    c.To = std::move(to);
    c.At = FromCivil(2026, 6, 4, 9, 30, 15);
    // The blanks around the SHA are deliberate: the merge test expects it stored without them.
    c.SHA = " 1a2b3c4d5e6f ";
    c.ObservedBy = "GitHub";
    return c;
  }
  // A step that has not been asked has a null request_id, which is read as 0. Tests use 0 for "not
  // asked yet" and a positive number for the current question.
  int64_t RequestOf(const std::string& plan, const std::string& key) {
    return Count("SELECT COALESCE(request_id, 0) FROM plan_steps WHERE plan_id = '" + plan + "' AND key = '" + key +
                 "'");
  }
  // A fingerprint of the database as ten counts, compared before and after a call that should
  // write nothing. It compares counts and not contents, so an update in place shows up only if it
  // touches one of the three conditions added after the loop.
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"tasks", "plans", "plan_events", "journal", "events", "task_blocks", "human_requests"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    // Storing an answer updates an existing question and adds no row to human_requests, so
    // answered questions are counted separately. The ready tasks and stopped plans below are
    // counted for the same reason.
    out.push_back(Count("SELECT COUNT(*) FROM human_requests WHERE answered_at IS NOT NULL"));
    out.push_back(Count("SELECT COUNT(*) FROM tasks WHERE state = 'ready'"));
    out.push_back(Count("SELECT COUNT(*) FROM plans WHERE state = 'stopped'"));
    return out;
  }
};

TEST_F(PlanAnswerTest, GateRefusalsWriteNothing) {
  const std::string p = InMotion();
  const std::string review = p + "/review";
  // Each case breaks one rule. Words made only of blanks count as no words, a gate needs exactly
  // one option, and the gate named after has no question yet because review is still open.
  struct Case {
    std::string name, step, words;
    std::vector<std::string> options;
    std::string want;
  } cases[] = {
      {"revise, blank words", review, "  ", {"revise"},
       "revise says what to change — " + review + " needs your words with it."},
      {"stop, blank words", review, "", {"stop"},
       "stopping " + p + " needs your words — they are recorded on the plan and on every task it ends."},
      {"words and no option", review, "looks fine", {}, review + " is a gate — answer it approve, revise or stop."},
      {"two options", review, "hm", {"approve", "revise"}, "this question takes one answer, and 2 options were chosen."},
      {"a person answering a check", p + "/ci", "it merged", {},
       p + "/ci is a check — its pull request answers it, not a person."},
      {"a bare plan", p, "ok", {"approve"}, "\"" + p + "\" is not a plan step — a step is P-n/key."},
      {"no open question", p + "/after", "ok", {"approve"}, "nothing on " + p + "/after waits for an answer."},
      {"no such plan", "P-77/review", "ok", {"approve"}, "there is no plan P-77."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so a stray write is reported under the case that made it and
    // does not fail the ones that follow.
    const std::vector<int64_t> before = Written();
    auto got = Answer(c.step, c.words, c.options);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }
}

TEST_F(PlanAnswerTest, ApprovingAGateEndsItWakesItsTasksAndAsksTheGatesAfterIt) {
  const std::string p = InMotion();
  const std::string ship = TaskOf(p, "ship");
  ASSERT_FALSE(ship.empty());
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + ship + "'"), "blocked");
  // The gate has not been asked yet because review comes before it. This makes the positive id
  // after the approval proof that the approval asked it.
  EXPECT_EQ(RequestOf(p, "after"), 0);
  const int64_t question = RequestOf(p, "review");
  ASSERT_GT(question, 0);
  // A baseline is needed because InMotion has already sent one answer through the same path. Only
  // the difference is checked from here on.
  const int64_t answers = Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_answer'");

  // The padded words should come back trimmed. The relaying session is passed as well, so the rows
  // below can show who answered and who carried the answer as two separate facts.
  auto got = Answer(p + "/review", " go ahead ", {"approve"}, "relay", "ses_r");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Question.ID, question);
  EXPECT_EQ(got->Question.Answer, "go ahead");
  EXPECT_EQ(got->Question.RelayedBySession, "ses_r");
  ASSERT_TRUE(got->Step);
  EXPECT_TRUE(got->Step->Ended);
  EXPECT_EQ(got->Repository, kPlanRepo);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_answer'") - answers, 1);
  // The answer belongs to a plan step, so the task part of the result stays empty even though a
  // task was woken by it.
  EXPECT_TRUE(got->Task.ID.empty());
  EXPECT_EQ(Text("SELECT answered_via || '|' || answered_by || '|' || answer_options FROM human_requests WHERE id "
                 "= " + std::to_string(question)),
            "relay|me|[\"approve\"]");
  // For a relayed answer the event's actor is the relaying session, ses_r, while the question row
  // above names "me" as the one who answered.
  EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.relayed_by') || '|' || json_extract(data, '$.step') "
                 "|| '|' || json_extract(data, '$.via') || '|' || json_extract(data, '$.request') FROM plan_events "
                 "WHERE kind = 'answered' AND json_extract(data, '$.step') = 'review'"),
            "ses_r|ses_r|review|relay|" + std::to_string(question));
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + ship + "'"), "ready");
  // The blocker is recorded as the full step name, plan and key together, and the task is
  // unblocked exactly once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked' AND task_id = '" + ship +
                  "' AND json_extract(data, '$.blocker') = '" + p + "/review'"),
            1);
  const int64_t after = RequestOf(p, "after");
  ASSERT_GT(after, 0);
  EXPECT_EQ(Text("SELECT question FROM human_requests WHERE id = " + std::to_string(after)), "Ready to ship?");

  // Revise stores the words and ends nothing; an app answer has no relay.
  auto revised = Answer(p + "/after", "not before the docs", {"revise"});
  ASSERT_TRUE(revised) << revised.error().text();
  ASSERT_TRUE(revised->Step);
  EXPECT_FALSE(revised->Step->Ended);
  // In SQLite json_type gives SQL NULL for a missing path but the text 'null' for a stored JSON
  // null. Getting 'absent' therefore proves that the key was left out. With no relay, the actor
  // falls back to the channel, "app".
  EXPECT_EQ(Text("SELECT COALESCE(json_type(data, '$.relayed_by'), 'absent') || '|' || actor FROM plan_events "
                 "WHERE kind = 'answered' AND json_extract(data, '$.step') = 'after'"),
            "absent|app");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_answer'") - answers, 2);
}

TEST_F(PlanAnswerTest, ARevisedStartGateIsAskedAgainByTheNextAskToStart) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  lease.reset();
  HumanRequest first;
  Status asked = store->Capabilities().plans->AskToStart(Context::Background(), AskToStartReq{p, "ses_m", "pm"}, first);
  ASSERT_TRUE(asked) << asked.error().text();
  // Revise answers the question but does not end the start gate, so the plan stays a draft and can
  // be asked about again.
  auto revised = Answer(p + "/set-in-motion", "split the work first", {"revise"});
  ASSERT_TRUE(revised) << revised.error().text();
  ASSERT_TRUE(revised->Step);
  EXPECT_FALSE(revised->Step->Ended);
  EXPECT_EQ(Text("SELECT state FROM plans WHERE id = '" + p + "'"), "draft");
  lease.reset();
  HumanRequest second;
  asked = store->Capabilities().plans->AskToStart(Context::Background(), AskToStartReq{p, "ses_m", "pm"}, second);
  ASSERT_TRUE(asked) << asked.error().text();
  // A higher id shows that a new question was created. The answered one was not opened again, so
  // its words stay with it.
  EXPECT_GT(second.ID, first.ID);
  EXPECT_FALSE(second.Answered());
}

TEST_F(PlanAnswerTest, AStopAnswerStopsThePlanInTheSameTransaction) {
  const std::string p = InMotion();
  // Opens a second question on another step, giving the stop something to close besides the gate
  // it answers.
  auto asked = Ask({.Plan = p, .Step = "start-api", .Session = "ses_b", .Agent = "builder", .Question = "REST?"});
  ASSERT_TRUE(asked) << asked.error().text();
  // Counted after the question above was asked, so the difference covers the stop answer alone.
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");

  auto got = Answer(p + "/review", "the design is wrong", {"stop"}, "cli");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Text("SELECT state || '|' || stop_reason FROM plans WHERE id = '" + p + "'"),
            "stopped|the design is wrong");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'stopped'"), 1);
  // Answering and stopping share one journal entry. The next check rules out a separate
  // work.plan_stop entry, which would mean the stop had been journalled on its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal") - journal, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_stop'"), 0);
  // Closed lists only the question that the stop ended as a side effect. The gate's own question
  // is returned in got->Question and is not repeated here.
  ASSERT_EQ(got->Closed.size(), 1u);
  EXPECT_EQ(got->Closed[0].Question.ID, asked->ID);
  EXPECT_EQ(got->Closed[0].ClosedBy, "stop");
  EXPECT_EQ(got->Closed[0].Question.Answer, "the design is wrong");
  EXPECT_EQ(got->Question.ChosenOptions, (std::vector<std::string>{"stop"}));
}

TEST_F(PlanAnswerTest, ACheckEndsWhenItsPullRequestMerges) {
  const std::string p = InMotion();
  const int64_t question = RequestOf(p, "ci");
  ASSERT_GT(question, 0);
  EXPECT_EQ(RequestOf(p, "late"), 0);
  // Events that differ from the awaited merge in one respect each: state, number or repository.
  // All of them must succeed with an empty result and leave the counts unchanged.
  struct Quiet {
    std::string name;
    std::string subject;
    RefStateChange change;
  } quiet[] = {
      {"closed without a merge", p + "/ci", Change("7", "closed")},
      {"another pull request merged", p + "/ci", Change("8")},
      {"another repository", p + "/ci",
       [] {
         RefStateChange c = Change("7");
         c.Ref.Repo = "github.com/acme/other";
         return c;
       }()},
  };
  for (const Quiet& q : quiet) {
    SCOPED_TRACE(q.name);
    const std::vector<int64_t> before = Written();
    auto got = ByEvent(q.subject, q.change);
    ASSERT_TRUE(got) << got.error().text();
    // The assertion above covers the call itself; this one looks inside the optional, where empty
    // means no question was answered.
    EXPECT_FALSE(*got);
    EXPECT_EQ(Written(), before);
  }

  {
    const std::vector<int64_t> before = Written();
    lease.reset();
    // Calls the function beneath the capability directly with a bare plan id and no step key. Even
    // the right merge then answers nothing, and it is not an error.
    auto none = answerStepByEvent(Context::Background(), store->core(), p, Change("7"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
    EXPECT_EQ(Written(), before);
  }

  RefStateChange merge = Change("7");
  // Capitals and surrounding blanks in the repository name must not prevent a match with
  // github.com/acme/shop.
  merge.Ref.Repo = " GitHub.com/Acme/Shop ";
  auto got = ByEvent(p + "/ci", merge);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Question.ID, question);
  EXPECT_EQ((*got)->Question.Answer, merge.Line());
  ASSERT_TRUE((*got)->Step);
  EXPECT_TRUE((*got)->Step->Ended);
  EXPECT_GT(RequestOf(p, "late"), 0);
  // No person answers a check, so answered_by is empty, which gives the two bars in a row. It must
  // be an empty string and not null, since joining a null with || would make the whole SQL result
  // null.
  EXPECT_EQ(Text("SELECT answered_via || '|' || answered_by || '|' || event_at || '|' || event_sha FROM "
                 "human_requests WHERE id = " + std::to_string(question)),
            "event||" + stamp(merge.At) + "|1a2b3c4d5e6f");
  EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.event.url') || '|' || json_extract(data, "
                 "'$.event.state') || '|' || json_extract(data, '$.event.at') || '|' || json_extract(data, "
                 "'$.event.sha') || '|' || json_extract(data, '$.answer') FROM plan_events WHERE kind = 'answered'"
                 " AND json_extract(data, '$.step') = 'ci'"),
            "the daemon's forge poll|" + std::string(kAnswerPR) + "|merged|" + stamp(merge.At) + "|1a2b3c4d5e6f|" +
                merge.Line());

  // The same merge told again finds nothing open.
  const std::vector<int64_t> before = Written();
  // Repeating an event must be harmless: the question is already answered, so the second call
  // returns an empty optional and adds no rows.
  auto again = ByEvent(p + "/ci", merge);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Written(), before);
}

// Mirel's reading of a launch step's question reaches the owner with the
// question once; a reading of another plan's step asks nothing.
TEST_F(PlanAnswerTest, ALaunchStepQuestionCarriesItsReading) {
  const std::string p = InMotion();
  // A second plan with the same step keys, so that a reading can be refused for its plan although
  // the key start-api matches.
  const std::string other = InMotion();
  const std::string api = p + "/start-api";
  const QuestionPrepared words{"Which protocol the API speaks", "Both clients speak REST today.",
                               "REST keeps the clients as they are", "REST"};
  // Stores a reading for the given step and returns it with its id. The words are the same for
  // both plans, so only the step tells the two readings apart.
  auto prepare = [&](const std::string& step) {
    lease.reset();
    PrepareReq r;
    r.Task = step;
    r.Repository = kPlanRepo;
    r.Session = "ses_mirel";
    r.Agent = "mirel";
    r.Sorter = true;
    r.Prepared = words;
    return store->PrepareReading(Context::Background(), std::move(r));
  };
  auto mine = prepare(api);
  ASSERT_TRUE(mine) << mine.error().text();
  auto theirs = prepare(other + "/start-api");
  ASSERT_TRUE(theirs) << theirs.error().text();
  auto ask = [&](const std::string& reading) {
    return Ask(AskStepReq{.Plan = p, .Step = "start-api", .Session = "ses_b", .Agent = "builder",
                          .Repository = kPlanRepo, .Question = "REST or gRPC?", .Reading = reading});
  };

  // Taken after both readings are stored, since preparing them writes rows of its own.
  const std::vector<int64_t> before = Written();
  auto refused = ask("R-" + std::to_string(theirs->ID));
  ASSERT_FALSE(refused);
  EXPECT_EQ(testdata::RefusalSentence(refused.error()),
            "reading R-" + std::to_string(theirs->ID) + " is Mirel's reading of a question on " + other +
                "/start-api, not on " + api +
                " — ask Mirel for a new reading, or ask without one. Nothing was asked.");
  EXPECT_EQ(Written(), before);

  // A reading's reference is accepted in lower case and with blanks around it, though it is
  // recorded in the event as R- and the number.
  auto asked = ask(" r-" + std::to_string(mine->ID) + " ");
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(asked->Prepared, words);
  EXPECT_EQ(asked->PreparedBy, "mirel");
  EXPECT_EQ(asked->PreparedReading, mine->ID);
  EXPECT_EQ(RequestOf(p, "start-api"), asked->ID);
  // The reading row now points at the question that used it. The refusal at the end of this test
  // names that same question.
  EXPECT_EQ(Count("SELECT question_id FROM prepared_readings WHERE id = " + std::to_string(mine->ID)), asked->ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE id = " + std::to_string(asked->ID) +
                  " AND prepared_by = 'mirel' AND json_extract(prepared, '$.decision') = '" + words.Decision + "'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'asked' AND json_extract(data, '$.reading') = 'R-" +
                  std::to_string(mine->ID) + "' AND json_extract(data, '$.prepared.suggested') = 'REST'"),
            1);

  // What the owner reads: the question row as the store reads it back.
  lease.reset();
  {
    // The block limits how long this connection is held: c is gone before the answer below goes to
    // the store.
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    auto shown = request(**c, asked->ID);
    ASSERT_TRUE(shown) << shown.error().text();
    EXPECT_EQ(shown->Prepared, words);
    EXPECT_EQ(shown->Question, "REST or gRPC?");
  }

  // Answered, the step may be asked again, but the reading reached the
  // owner once.
  ASSERT_TRUE(Answer(api, "REST", {}));
  auto again = ask("R-" + std::to_string(mine->ID));
  ASSERT_FALSE(again);
  EXPECT_EQ(testdata::RefusalSentence(again.error()),
            "reading R-" + std::to_string(mine->ID) + " was already used on question q-" + std::to_string(asked->ID) +
                ", and a reading reaches the owner once — ask Mirel for a new reading, or ask without one. Nothing "
                "was asked.");
}

TEST_F(PlanAnswerTest, LaunchStepQuestionsOneAtATime) {
  const std::string p = InMotion();
  const std::string draft = Draft();
  Put(draft, "start-api", "launch", "builder");
  const std::string api = p + "/start-api";
  // Builds a valid request and lets the caller change it, so each case below differs from a good
  // request in one field only.
  auto ask = [&](auto edit) {
    AskStepReq r{.Plan = p, .Step = "start-api", .Session = "ses_b", .Agent = "builder", .Repository = kPlanRepo,
                 .Question = "REST or gRPC?"};
    edit(r);
    return r;
  };
  struct Case {
    std::string name;
    AskStepReq req;
    std::string want;
  } cases[] = {
      {"a draft", ask([&](AskStepReq& r) { r.Plan = draft; }),
       draft + " is a draft — a launch step's question is asked only for a plan in motion."},
      {"a gate", ask([](AskStepReq& r) { r.Step = "review"; }),
       p + "/review is a gate step — ask is for a launch step's question; a gate is asked when the plan reaches it."},
      {"no such step", ask([](AskStepReq& r) { r.Step = "nope"; }), p + " has no step \"nope\"."},
      {"blank words", ask([](AskStepReq& r) { r.Question = "  "; }),
       "ask needs the question, in words — nothing was asked on " + api + "."},
      {"blank agent", ask([](AskStepReq& r) { r.Agent = " "; }),
       "ask needs a session that said which agent it is (identify first) — nothing was asked on " + api + "."},
      {"another repository of the same last name", ask([](AskStepReq& r) { r.Repository = "remote:github.com/umbrella/shop"; }),
       p + " is a plan of acme/shop; this session stands in umbrella/shop. Nothing was asked."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> before = Written();
    auto got = Ask(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }

  // The unedited request succeeds, which shows that the refusals above came from the edited
  // fields.
  auto first = Ask(ask([](AskStepReq&) {}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Kind, "words");
  EXPECT_EQ(first->AskedBySession, "ses_b");
  EXPECT_EQ(first->StepPlan, p);
  EXPECT_EQ(RequestOf(p, "start-api"), first->ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'asked' AND actor = 'ses_b' AND "
                  "json_extract(data, '$.request') = " + std::to_string(first->ID)),
            1);
  const std::vector<int64_t> before = Written();
  // The wording differs from the first question, so the refusal is about the step having an open
  // question and not about a repeated text.
  auto second = Ask(ask([](AskStepReq& r) { r.Question = "And auth?"; }));
  ASSERT_FALSE(second);
  EXPECT_EQ(testdata::RefusalSentence(second.error()), "an earlier question on " + api +
                                            " still waits for your owner — one at a time; its answer is told to the "
                                            "session that asked.");
  EXPECT_EQ(Written(), before);

  auto answered = Answer(api, " REST, please ", {});
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->Question.Answer, "REST, please");
  ASSERT_TRUE(answered->Step);
  // An answer to a launch step's question leaves the step running, unlike approval of a gate. That
  // is why a third question can be asked.
  EXPECT_FALSE(answered->Step->Ended);
  auto third = Ask(ask([](AskStepReq& r) { r.Question = "And auth?"; }));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_GT(third->ID, first->ID);
}

TEST_F(PlanAnswerTest, TwoProcessesAnsweringOneGateStoreOneAnswer) {
  const std::string p = InMotion();
  const std::string ship = TaskOf(p, "ship");
  // The parent gives up its lease before forking, because an SQLite connection must not be carried
  // into a child process. Each child opens the database file for itself.
  lease.reset();
  // Exit codes keep the outcomes apart: 0 stored the answer, 1 got the expected refusal, 2 got
  // some other refusal and 3 could not open the database.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    AnswerReq r;
    r.Step = p + "/review";
    r.Answer = "yes";
    r.Options = {"approve"};
    r.Via = "cli";
    auto got = (*s)->Answer(Context::Background(), r);
    if (got) return 0;
    return testdata::RefusalSentence(got.error()) == "nothing on " + p + "/review waits for an answer." ? 1 : 2;
  });
  // Either process may win, so the codes are sorted before comparing. The pair 0 and 1 means one
  // answer was stored and the other process was told that nothing waits.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'answered' AND json_extract(data, '$.step') = "
                  "'review'"),
            1);
  // The task must be woken once as well, so the losing process may not leave any side effects of
  // its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked' AND task_id = '" + ship + "'"), 1);
}

TEST_F(PlanAnswerTest, StoringAnAnswerTwiceFindsNothingWaiting) {
  const std::string p = InMotion();
  const int64_t question = RequestOf(p, "review");
  // Goes straight to the function that records an answer, without the store's Answer around it, to
  // show that this layer itself rejects a second answer.
  stepAnswer a;
  a.Request = question;
  a.Via = "cli";
  a.By = "me";
  a.Words = "fine";
  // Revise does not end the gate, so the second refusal must come from the question already being
  // answered and not from a finished step.
  a.Options = {"revise"};
  auto first = storeRecordAnswer(db(), p + "/review", a, now);
  ASSERT_TRUE(first) << first.error().text();
  // No relaying session is set, so the actor is the channel the answer came through and not the
  // person in By.
  EXPECT_EQ(first->Actor, "cli");
  auto second = storeRecordAnswer(db(), p + "/review", a, now);
  ASSERT_FALSE(second);
  EXPECT_EQ(testdata::RefusalSentence(second.error()), "nothing on " + p + "/review waits for an answer.");
}

}  // namespace
}  // namespace kesh::work
