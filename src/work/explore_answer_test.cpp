/*
 * Tests answering round questions and the shelve, reopen and hand moves on a database file. Tests
 * build an exploration, act through the store's own methods, then read the tables with plain SQL
 * to see what was written. Refusals are compared as whole sentences, and the counts from Written,
 * taken before and after, show that a refused call left no rows behind. The last two tests fork
 * processes to let two calls race on the same file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/explorations/explore.h"
#include "work/core/explore_model.h"
#include "work/explorations/explore_rounds.h"
#include "work/core/refstate.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/explore_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

std::string moveRefusalOf(const Error& e) { return testdata::RefusalSentence(e); }

// Lets a test compare a call's outcome in one step: an unexpected success shows up as "<accepted>"
// in the mismatch, and no error is read from a result that has none.
template <class T>
std::string moveRefusalOf(const Result<T>& r) {
  return r ? std::string("<accepted>") : testdata::RefusalSentence(r.error());
}

// Starts in mid-sentence because the test case puts the move and the exploration in front, as in
// "shelving E-1 ".
const std::string kMoveOwnerWords =
    "needs your owner's words — the `words` field: \"your owner's words, verbatim — required for shelve, reopen and "
    "hand; recorded on the exploration as theirs, never yours\". Nothing was written.";

// E-1, "Team page", opened by s1 with round 1 in progress, through the
// explorer's own verbs.
class ExploreAnswerTest : public testdata::ExploreFixture {
 public:
  // The base options are set first and then the sponsor is replaced. Its "me" is the name the
  // tests later expect as answered_by and as the one who shelved.
  void Configure(Options& o) override {
    ExploreFixture::Configure(o);
    o.Sponsor = [] { return std::pair<std::string, std::string>{"me", "test"}; };
  }
  // Returns void because the ASSERT macros leave the function they stand in with a bare return.
  void OpenWithRound() {
    lease.reset();
    auto e = store->Capabilities().explorations->OpenExploration(Context::Background(), OpenExplorationReq{.Title = "Team page",
                                                                            .Repository = kPlanRepo,
                                                                            .Session = "s1",
                                                                            .Agent = "wrenfold"});
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_TRUE(StartOn("s1"));
  }
  Result<ExplorationRound> StartOn(const std::string& session) {
    // The fixture's lease is dropped before the store is called, here and in the other helpers, so
    // the test does not sit on a connection while the store works.
    lease.reset();
    StartRoundReq r;
    r.Exploration = "E-1";
    r.Session = session;
    return store->Capabilities().explorations->StartRound(Context::Background(), r);
  }
  // The document stays the same from call to call and just the link changes, so a second call with
  // another link declares a second pull request on the same round.
  void DeclarePR(const std::string& url) {
    lease.reset();
    RefreshRoundReq r;
    r.Exploration = "E-1";
    r.Session = "s1";
    r.DocumentRef = "docs/explorations/team/exploration.html";
    r.DocumentVersion = "v1";
    r.PRURL = url;
    auto got = store->Capabilities().explorations->RefreshRound(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // Gives the question's id, or 0 after a recorded failure, so a test that depends on the id has
  // to check it.
  int64_t AskIt() {
    lease.reset();
    AskRoundReq r;
    r.Exploration = "E-1";
    r.Session = "s1";
    auto q = store->Capabilities().explorations->AskRound(Context::Background(), r);
    EXPECT_TRUE(q) << q.error().text();
    return q ? q->ID : 0;
  }
  // Goes through the store's general Answer, where the step text alone decides which question is
  // meant. The defaults stand for an owner answering in the app, with nobody relaying.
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
  // An empty exploration means E-1, and a move other than "shelve" or "reopen" is taken as a hand.
  Result<ExplorationView> Move(const std::string& move, MoveExplorationReq r) {
    lease.reset();
    if (r.Exploration.empty()) r.Exploration = "E-1";
    if (move == "shelve") return store->Capabilities().explorations->ShelveExploration(Context::Background(), std::move(r));
    if (move == "reopen") return store->Capabilities().explorations->ReopenExploration(Context::Background(), std::move(r));
    return store->Capabilities().explorations->HandExploration(Context::Background(), std::move(r));
  }
  std::string Text(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st);
    if (!st) return "";
    auto row = st->Step();
    return row && *row ? st->Text(0) : std::string("<none>");
  }
  // Row counts alone would miss an answer or a round's end, since both fill a column in an
  // existing row; the last two counts cover them. A changed state shows up here just through the
  // event or journal row written beside it.
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"explorations", "exploration_rounds", "exploration_events", "human_requests", "journal",
                          "plans"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    out.push_back(Count("SELECT COUNT(*) FROM human_requests WHERE answered_at IS NOT NULL"));
    out.push_back(Count("SELECT COUNT(*) FROM exploration_rounds WHERE ended_at IS NOT NULL"));
    return out;
  }
  // The blanks around the SHA are deliberate: a test expects "abc123" in the stored event, which
  // shows that it is trimmed on the way in.
  static RefStateChange Merge(const std::string& id) {
    RefStateChange c;
    c.Ref.Kind = "pull_request";
    c.Ref.Repo = "github.com/acme/shop";
    c.Ref.ID = id;
    c.URL = "https://github.com/acme/shop/pull/" + id;
    c.From = "open";
    c.To = "merged";
    c.At = FromCivil(2026, 6, 4, 9, 0, 0);
    c.SHA = " abc123 ";
    c.ObservedBy = "GitHub";
    return c;
  }
};

TEST_F(ExploreAnswerTest, AnswersThroughAnswerAreCheckedFirst) {
  OpenWithRound();
  lease.reset();
  // The first refusal below quotes the exploration's state sentence, so the expected text is built
  // from a loaded view and not spelled out.
  auto quiet = loadExplorationView(db(), "E-1", false);
  ASSERT_TRUE(quiet) << quiet.error().text();
  struct Case {
    std::string name, step, words;
    std::vector<std::string> options;
    std::string want;
  } before[] = {
      {"nothing waits", "E-1", "", {"go_on"},
       "nothing on E-1 waits for an answer — " + StateSentence(*quiet) + "."},
      {"the round's pull request", "E-1/round-1-pr", "", {"go_on"},
       "E-1/round-1-pr is a round's pull request — its merge answers it, not a person."},
      {"no round key", "E-1/x", "", {"go_on"},
       "\"E-1/x\" is not a round of an exploration — a round's question is E-n/round-k."},
      {"a round not asked", "E-1/round-1", "", {"go_on"}, "nothing on E-1/round-1 waits for an answer."},
  };
  // No question has been asked yet, so these cases are about the step: a bare exploration, a pull
  // request key, an unknown key and a round without a question.
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> was = Written();
    EXPECT_EQ(moveRefusalOf(Answer(c.step, c.words, c.options)), c.want);
    EXPECT_EQ(Written(), was);
  }
  const int64_t q = AskIt();
  // A question waits from here on, so these refusals come from the answer itself. A single blank
  // as the words counts as no words for a shelve, and "x" is there so that the two options are the
  // one thing wrong.
  Case asked[] = {
      {"words alone", "E-1/round-1", "keep at it", {}, "E-1/round-1 is answered go_on, shelve or hand."},
      {"shelve without words", "E-1", " ", {"shelve"},
       "shelving E-1 needs your words — why it is shelved; they are recorded on the exploration. Nothing was "
       "written."},
      {"two options", "E-1", "x", {"go_on", "hand"}, "this question takes one answer, and 2 options were chosen."},
  };
  for (const Case& c : asked) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> was = Written();
    EXPECT_EQ(moveRefusalOf(Answer(c.step, c.words, c.options)), c.want);
    EXPECT_EQ(Written(), was);
  }

  // The bare "E-1" with blanks around it must still find the question of round 1, and the words
  // must be stored trimmed.
  auto got = Answer(" E-1 ", " more, please ", {"go_on"}, "relay", "s9");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Question.ID, q);
  EXPECT_EQ(got->Question.Answer, "more, please");
  EXPECT_EQ(got->Repository, kPlanRepo);
  ASSERT_TRUE(got->Exploration);
  EXPECT_FALSE(got->Exploration->Waiting);
  // A relayed answer keeps two people apart: the relaying session s9 is the actor, while the owner
  // "me" stays the one who answered. The data is compared as text, so the order of its keys
  // matters.
  EXPECT_EQ(Text("SELECT actor || '|' || data FROM exploration_events WHERE kind = 'answered'"),
            "s9|{\"answer\":\"more, please\",\"answered_by\":\"me\",\"key\":\"round-1\",\"options\":[\"go_on\"],"
            "\"relayed_by\":\"s9\",\"request\":" +
                std::to_string(q) + ",\"round\":1,\"via\":\"relay\"}");
  // The refused attempts above left no journal row; the accepted answer left one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.explore_answer'"), 1);
  // An answered question reads like one that was never asked: the refusal is the same sentence.
  EXPECT_EQ(moveRefusalOf(Answer("E-1/round-1", "again", {"go_on"})), "nothing on E-1/round-1 waits for an answer.");

  // After go_on the round's session begins the next sitting.
  auto next = StartOn("s1");
  ASSERT_TRUE(next) << next.error().text();
  // Round 1 was still open at this point. StartRound found its question answered, ended it and
  // numbered the new round 1 + 1 = 2.
  EXPECT_EQ(next->N, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_rounds WHERE n = 1 AND ended_at IS NOT NULL"), 1);
}

TEST_F(ExploreAnswerTest, AShelveAnswerShelvesAllAtOnceAndLeavesThePullRequestToItsMerge) {
  OpenWithRound();
  DeclarePR("https://github.com/acme/shop/pull/12");
  // No round 7 was started. Its question is planted to show that one shelve answers the other
  // waiting round question too, not just the one named in the step.
  const int64_t other = RoundQuestion("E-1", "round-7", "kind = 'one_of'");
  const int64_t q = AskIt();
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");

  auto got = Answer("E-1/round-1", " not now — the budget went ", {"shelve"}, "cli");
  ASSERT_TRUE(got) << got.error().text();
  // Two answers, the round's end and the shelving together make one journal row, because they are
  // one transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal") - journal, 1);
  EXPECT_EQ(Text("SELECT state || '|' || shelve_words FROM explorations"), "shelved|not now — the budget went");
  // The planted question gets the same words, option and channel as the one that was answered.
  EXPECT_EQ(Text("SELECT answer || '|' || answer_options || '|' || answered_via FROM human_requests WHERE id = " +
                 std::to_string(other)),
            "not now — the budget went|[\"shelve\"]|cli");
  EXPECT_EQ(Text("SELECT answer_options FROM human_requests WHERE id = " + std::to_string(q)), "[\"shelve\"]");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE step_key = 'round-1-pr' AND answered_at IS NULL"), 1);
  // With no session relaying, the channel "cli" stands as the actor.
  EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.why') FROM exploration_events WHERE kind = "
                 "'round_ended'"),
            "cli|ended by shelve");
  EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.from') || '|' || json_extract(data, '$.by') FROM "
                 "exploration_events WHERE kind = 'shelved'"),
            "cli|open|me");
  // One event each for round-1 and round-7; the pull request's question has none yet.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'answered'"), 2);
  ASSERT_TRUE(got->Exploration);
  EXPECT_EQ(got->Exploration->StateWord, "shelved");

  // The merge still answers the pull request's question, once.
  lease.reset();
  auto merged = store->Capabilities().event_answerer->AnswerByEvent(Context::Background(), "E-1/round-1-pr", Merge("12"));
  ASSERT_TRUE(merged) << merged.error().text();
  // Two checks are needed: the result may hold an error, and a success may still be empty when
  // there was nothing to answer.
  ASSERT_TRUE(*merged);
  EXPECT_EQ((*merged)->Question.AnsweredVia, "event");
  EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.key') || '|' || json_extract(data, '$.round') || "
                 "'|' || json_extract(data, '$.event.sha') FROM exploration_events WHERE kind = 'answered' AND "
                 "json_extract(data, '$.via') = 'event'"),
            "the daemon's forge poll|round-1-pr|1|abc123");
  const std::vector<int64_t> was = Written();
  lease.reset();
  auto again = store->Capabilities().event_answerer->AnswerByEvent(Context::Background(), "E-1/round-1-pr", Merge("12"));
  ASSERT_TRUE(again) << again.error().text();
  // Reporting the same merge twice is no error: the second call succeeds with an empty result and
  // writes nothing.
  EXPECT_FALSE(*again);
  EXPECT_EQ(Written(), was);
}

TEST_F(ExploreAnswerTest, AShelveByAnswerIsAllOrNothing) {
  OpenWithRound();
  AskIt();
  // The trigger makes the "round_ended" event fail, which happens after the answer has been
  // stored. The answer must therefore be undone along with the rest of the shelve.
  Run("CREATE TRIGGER no_round_end BEFORE INSERT ON exploration_events WHEN NEW.kind = 'round_ended' BEGIN SELECT "
      "RAISE(ABORT, 'not now'); END");
  const std::vector<int64_t> was = Written();
  auto got = Answer("E-1", "park it", {"shelve"});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("not now"), std::string::npos) << got.error().text();
  EXPECT_EQ(Written(), was);
  // Read directly because Written does not count a changed state.
  EXPECT_EQ(Text("SELECT state FROM explorations"), "open");
}

TEST_F(ExploreAnswerTest, EachPullRequestOfARoundIsAnsweredByItsOwnMerge) {
  OpenWithRound();
  DeclarePR("https://github.com/acme/shop/pull/12");
  DeclarePR("https://github.com/acme/shop/pull/13");
  lease.reset();
  // The subject names the round but no pull request number. The merge of 12 must answer 12's
  // question and leave 13's waiting.
  auto merged = store->Capabilities().event_answerer->AnswerByEvent(Context::Background(), "E-1/round-1-pr", Merge("12"));
  ASSERT_TRUE(merged) << merged.error().text();
  ASSERT_TRUE(*merged);
  EXPECT_EQ((*merged)->Question.SatisfiedBy->URL, "https://github.com/acme/shop/pull/12");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE satisfied_by_number = '13' AND answered_at IS NULL"), 1);
}

TEST_F(ExploreAnswerTest, ShelvingChecksItsWordsAndDoorAndKeepsAPlanAlone) {
  OpenWithRound();
  struct Case {
    std::string name;
    MoveExplorationReq req;
    std::string want;
  } cases[] = {
      {"blank words", {.Words = "  ", .Via = "cli"}, "shelving E-1 " + kMoveOwnerWords},
      {"by email", {.Words = "no", .Via = "email"},
       "a shelve comes through the app, the cli, or a relay of your owner's words — \"email\" is none of those."},
      {"a relay without a session", {.Words = "no", .Via = "relay"},
       "a relayed shelve must name the session relaying it — the words are your owner's, and the record says who "
       "carried them."},
      {"no such exploration", {.Exploration = "E-9", .Words = "no", .Via = "cli"}, "there is no exploration E-9."},
  };
  // A refused shelve must leave the tables as they were, whether the words, the channel, the
  // relaying session or the exploration is at fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> was = Written();
    EXPECT_EQ(moveRefusalOf(Move("shelve", c.req)), c.want);
    EXPECT_EQ(Written(), was);
  }
  Plan("P-1", "in_motion", now);
  // The running plan is tied to E-1 directly in the table. It must neither block the shelve nor be
  // changed by it.
  Run("UPDATE plans SET exploration_id = 'E-1'");
  auto shelved = Move("shelve", {.Words = " parked ", .Via = "relay", .Session = "s7"});
  ASSERT_TRUE(shelved) << shelved.error().text();
  EXPECT_EQ(shelved->Exploration.State, "shelved");
  EXPECT_EQ(Text("SELECT state FROM plans WHERE id = 'P-1'"), "in_motion");
  EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.relayed_by') FROM exploration_events WHERE kind = "
                 "'shelved'"),
            "s7|s7");
  const std::vector<int64_t> was = Written();
  // The refusal quotes the words of the first shelve, trimmed from " parked ", and the new words
  // are not stored.
  EXPECT_EQ(moveRefusalOf(Move("shelve", {.Words = "again", .Via = "cli"})),
            "E-1 is already shelved — «parked». Nothing was written.");
  EXPECT_EQ(Written(), was);
}

TEST_F(ExploreAnswerTest, ReopeningFollowsTheStateAndThePlanMadeFromIt) {
  // The rule behind the table: a shelved exploration reopens even with a running plan, a handed
  // one does so unless a plan made from it is running, and an open one is refused. A stopped plan
  // counts as no plan.
  struct Case {
    std::string name, state, plan;  // plan: "", "running" or "stopped"
    std::string want;               // empty: reopened
  } cases[] = {
      {"shelved, plan running", "shelved", "running", ""},
      {"handed, no plan", "handed", "", ""},
      {"handed, plan stopped", "handed", "stopped", ""},
      {"handed, plan running", "handed", "running",
       "E-2 is planned — P-2 was made from it, and reopening would not undo that plan; stop the plan if it should not "
       "go on, and open a new exploration for what is left."},
      {"open, plan running", "open", "running", "E-2 is planned — P-2 was made from it; there is nothing to reopen."},
      {"open, no plan", "open", "", "E-2 is open — there is nothing to reopen."},
      {"open, plan stopped", "open", "stopped", "E-2 is open — there is nothing to reopen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids E-2 and P-2, and the queries below have no filter on them, so the
    // rows of the case before must go first.
    Run("DELETE FROM plans");
    Run("DELETE FROM exploration_events");
    Run("DELETE FROM explorations");
    Exploration("E-2", c.state, "shelve_words = 'old words', hand_words = 'take it', handoff_ref = 'docs/p.md'");
    if (!c.plan.empty()) {
      Plan("P-2", c.plan == "running" ? "in_motion" : "stopped", now,
           c.plan == "stopped" ? std::optional<Time>(now) : std::nullopt);
      Run("UPDATE plans SET exploration_id = 'E-2'");
    }
    const std::vector<int64_t> was = Written();
    auto got = Move("reopen", {.Exploration = "E-2", .Words = " try again ", .Via = "cli"});
    if (!c.want.empty()) {
      EXPECT_EQ(moveRefusalOf(got), c.want);
      EXPECT_EQ(Written(), was);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Exploration.State, "open");
    // Reopening adds a time and erases nothing: the old shelve words, hand words and handoff
    // reference stay. The trailing 1 is SQLite's value for a true IS NOT NULL.
    EXPECT_EQ(Text("SELECT shelve_words || '|' || hand_words || '|' || handoff_ref || '|' || (reopened_at IS NOT "
                   "NULL) FROM explorations"),
              "old words|take it|docs/p.md|1");
    EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.from') || '|' || json_extract(data, '$.words') "
                   "FROM exploration_events WHERE kind = 'reopened'"),
              "cli|" + c.state + "|try again");
  }
}

TEST_F(ExploreAnswerTest, EveryMoveRefusesAStateItDoesNotKnow) {
  Exploration("E-1", "frozen");
  Round("E-1", 1, "s1", false);
  const std::string want =
      "E-1 is in a state this Kesh does not know (\"frozen\") — nothing was written; a newer Kesh wrote it.";
  for (const std::string move : {"shelve", "reopen", "hand"}) {
    SCOPED_TRACE(move);
    const std::vector<int64_t> was = Written();
    // Words, channel, session and reference are filled in for all three moves, so the unknown
    // state is what is left to refuse.
    EXPECT_EQ(moveRefusalOf(Move(move, {.Words = "go", .Via = "cli", .Session = "s1", .Ref = "docs/plan.md"})), want);
    EXPECT_EQ(Written(), was);
  }
}

TEST_F(ExploreAnswerTest, TwoChannelsAnsweringOneRoundQuestionStoreOneAnswer) {
  OpenWithRound();
  AskIt();
  lease.reset();
  // The children open stores of their own because an SQLite connection must not be carried across
  // a fork.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    AnswerReq r;
    r.Step = "E-1/round-1";
    r.Answer = "go on";
    r.Options = {"go_on"};
    r.Via = i == 0 ? "app" : "relay";
    r.RelayedBy = i == 0 ? "" : "s9";
    auto got = (*s)->Answer(Context::Background(), r);
    if (got) return 0;
    // Exit codes tell the outcomes apart: 0 stored the answer, 1 got the expected refusal, 2
    // failed in some other way and 3 could not open the store.
    return moveRefusalOf(got.error()) == "nothing on E-1/round-1 waits for an answer." ? 1 : 2;
  });
  // Either child may win, so the codes are sorted: exactly one success and one refusal, in
  // whichever order they came.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'answered'"), 1);
}

TEST_F(ExploreAnswerTest, AShelveAndAHandAtOnceLeaveOneWholeState) {
  OpenWithRound();
  const int64_t q = AskIt();
  ASSERT_GT(q, 0);
  // Unlike "shelve", "hand" is accepted without words. The answer does not hand the exploration
  // over by itself; the last branch below expects no "handed" event when HandExploration loses.
  ASSERT_TRUE(Answer("E-1", "", {"hand"}));
  lease.reset();
  // Child 0 shelves and child 1 hands. The codes stay unsorted because the checks below ask which
  // of the two succeeded.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    MoveExplorationReq r{.Exploration = "E-1", .Words = "owner said so", .Via = "cli", .Session = "s1",
                         .Ref = "docs/explorations/team/plan.md"};
    auto got = i == 0 ? (*s)->Capabilities().explorations->ShelveExploration(Context::Background(), r)
                      : (*s)->Capabilities().explorations->HandExploration(Context::Background(), r);
    return got ? 0 : 1;
  });
  const std::string state = Text("SELECT state FROM explorations");
  // Both orders end the same way: shelving accepts a handed exploration, while a hand that comes
  // after the shelve is refused.
  EXPECT_EQ(state, "shelved");
  if (codes[1] == 0) {
    // The hand went first, and the shelve shelved the handed exploration.
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(Text("SELECT json_extract(data, '$.from') FROM exploration_events WHERE kind = 'shelved'"), "handed");
    EXPECT_EQ(Text("SELECT handoff_ref FROM explorations"), "docs/explorations/team/plan.md");
  } else {
    EXPECT_EQ(codes[0], 0);
    // Here the shelve went first, so the refused hand must leave neither an event nor a handed
    // time.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'handed'"), 0);
    EXPECT_EQ(Text("SELECT COALESCE(handed_at, '<none>') FROM explorations"), "<none>");
  }
}

}  // namespace
}  // namespace kesh::work
