/*
 * Checks what a board shows for one agent in one repository: the short summary of its queue, the
 * verdict that ready work is piling up, and the list of questions still open to the owner. The
 * fixture builds rows through the store's own verbs, and the tests use raw SQL for times, states
 * and broken data they need to set directly. Everything runs on the fixture's `now`, so a test
 * moves it between steps whenever the order of two events matters. Helpers that call the store
 * reset `lease` first, and a test that has just used `Run` does the same before it calls a read
 * directly.
 */
#include "work/internal.h"
#include "work/board/board_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

Time LinesK0() { return FromCivil(2026, 6, 1, 9, 0); }
constexpr const char* kApp = "github.com/octo/app";

class LinesTest : public testdata::StoreFixture {
 public:
  // The clock starts 100 hours after LinesK0, at 13:00 on 5 June, and then moves only when a test
  // sets it.
  LinesTest() : StoreFixture(LinesK0() + 100 * kHour) {}
  void Configure(Options& o) override {
    // This name comes back as the `by` of an answer given through AnswerOn, so the expected
    // QuestionAnswer and JSON below depend on it.
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    // Reads `live` when it is called, so a test can add a session in its body. With the set empty,
    // no session counts as live.
    o.SessionLive = [this](std::string_view s) { return live.contains(std::string(s)); };
  }
  // A task filed with the real create verb; a draft unless the owner asked.
  std::string File(const std::string& repository = kApp, bool draft = false, const std::string& agent = "builder") {
    lease.reset();
    Draft d;
    // The counter goes up here and is used again for the idempotency key, so both stay distinct
    // within a test. The pile-up test also reads it after filing to make a session name.
    d.Title = "Tidy the build " + std::to_string(++filed);
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = agent;
    d.Repository = repository;
    d.BySession = "ses_filer";
    // The instruction is what makes the task filed rather than a draft. A draft carries a reason
    // for being separate in its place.
    if (!draft) d.Instruction = "file it";
    if (draft) d.WhySeparate = "It is other work.";
    d.IdempotencyKey = "key-" + std::to_string(filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    // The helper returns a value, so it can't use ASSERT. A failed create is recorded by the
    // EXPECT above and the test goes on with an empty id.
    return t ? t->ID : "";
  }
  // Tasks with no repository cannot be filed; they are made by taking it
  // off a filed one.
  void Bare(const std::string& task) {
    // Both columns go to NULL together. A NULL key is the line without a repository, while an
    // empty key is a different case that no line shows.
    Run("UPDATE tasks SET repository = NULL, repository_key = NULL WHERE id = '" + task + "'");
  }
  // Claiming also records a `claimed` event at `now`, which the pile-up verdict and agentTurnSince
  // read. The ASSERT inside ends only this helper, not the test that called it.
  void ClaimAs(const std::string& task, const std::string& session = "ses_a",
               const std::string& repository = kApp) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = repository;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // The default session is the same as ClaimAs's, so the two pair up. A test that claims under
  // another session passes that session here too.
  void AskOn(const std::string& task, const std::string& words = "Which colour should it be?",
             const std::string& session = "ses_a") {
    lease.reset();
    AskReq r;
    r.Task = task;
    r.Session = session;
    r.Question = words;
    auto q = store->AskHuman(Context::Background(), r);
    ASSERT_TRUE(q) << q.error().text();
  }
  void AnswerOn(const std::string& task, const std::string& words) {
    lease.reset();
    AnswerReq r;
    r.Task = task;
    r.Answer = words;
    r.Via = "cli";
    auto a = store->Answer(Context::Background(), r);
    ASSERT_TRUE(a) << a.error().text();
  }
  // Writes the event row directly, so a test can pick any kind and actor without the side effects
  // of a verb. It is stamped with `now`; move the clock first if the event has to come after an
  // answer.
  void Event(const std::string& task, const std::string& kind, const std::string& actor) {
    auto r = db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, ?, ?, '{}')", stamp(now),
                      kind, task, actor);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A failed read gives an empty list but also fails the EXPECT, so a test that wants no questions
  // can't pass because of an error.
  std::vector<OpenQuestion> Questions(const std::string& agent = "builder", const std::string& repository = kApp) {
    lease.reset();
    auto got = openQuestions(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), agent, repository);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<OpenQuestion>{};
  }
  // Keeps order and repeats, so comparing the result checks the sorting and the number of
  // questions per task as well as which tasks appear.
  static std::vector<std::string> Tasks(const std::vector<OpenQuestion>& qs) {
    std::vector<std::string> out;
    for (const OpenQuestion& q : qs) out.push_back(q.Task);
    return out;
  }

  int filed = 0;
  std::set<std::string> live;
};

TEST(QueueSummary, NamesWhatIsOpenAndNeverTheTaken) {
  struct Case {
    std::string name;
    AgentWork line;
    std::string want;
  };
  // The five counts stand in the order active, ready, taken, blocked, waiting. Blocked tasks are
  // named only when the other open counts are zero: 2 ready, 4 blocked and 1 waiting gives no word
  // of the 4. Taken tasks don't count as open, so 5 of them alone read as "nothing open".
  const std::vector<Case> cases = {
      {"ready and waiting", {"b", "", 0, 2, 0, 4, 1, {}}, "2 ready · 1 waiting on you"},
      {"all three", {"b", "", 1, 2, 0, 4, 3, {}}, "1 active · 2 ready · 3 waiting on you"},
      {"only blocked", {"b", "", 0, 0, 0, 4, 0, {}}, "4 blocked"},
      {"only taken", {"b", "", 0, 0, 5, 0, 0, {}}, "nothing open"},
      {"empty", {}, "nothing open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queueSummary(c.line), c.want);
  }
}

TEST(PileUpTimes, RoundFlipAndSooner) {
  const Time since = LinesK0();
  // roundFlip gives the moment the rounded age next changes. Ten minutes reads as 10 until 10m30s,
  // when it rounds up to 11.
  EXPECT_EQ(roundFlip(since, since + 10 * kMinute), since + 10 * kMinute + 30 * kSecond);
  // From one hour on the step is an hour, so 25h10m reads as 25h until 25h30m.
  EXPECT_EQ(roundFlip(since, since + 25 * kHour + 10 * kMinute), since + 25 * kHour + 30 * kMinute);
  EXPECT_EQ(roundFlip(since, since + kHour), since + kHour + 30 * kMinute);  // the hour step from one hour on
  // A time before `since` has no age yet, so the answer is held at `since` itself.
  EXPECT_EQ(roundFlip(since, since - kMinute), since);

  // Under an hour the step is a minute and halves go up, so 59m30s becomes 60 minutes, which
  // prints as a full hour.
  EXPECT_EQ(round(59 * kMinute + 30 * kSecond), kHour);
  EXPECT_EQ(FormatDuration(round(59 * kMinute + 30 * kSecond)), "1h0m0s");
  EXPECT_EQ(round(44 * kMinute + 29 * kSecond), 44 * kMinute);
  EXPECT_EQ(round(25 * kHour + 30 * kMinute), 26 * kHour);
  EXPECT_EQ(round(25 * kHour + 29 * kMinute), 25 * kHour);

  const Time now = since + kHour;
  // sooner picks the earlier of two times that are still ahead of `now`. A missing time, or one at
  // or before `now`, drops out, and if neither is left the result is empty.
  EXPECT_EQ(sooner(now + 2 * kHour, now + kHour, now), now + kHour);
  EXPECT_EQ(sooner(now + kHour, now + 2 * kHour, now), now + kHour);
  EXPECT_EQ(sooner(now + kHour, now, now), now + kHour);  // at now: ignored
  EXPECT_EQ(sooner(std::nullopt, now + kMinute, now), now + kMinute);
  EXPECT_EQ(sooner(now + kHour, std::nullopt, now), now + kHour);
  EXPECT_EQ(sooner(std::nullopt, now - kMinute, now), std::nullopt);
}

TEST_F(LinesTest, PileUpUnderTheDefaultRule) {
  const Time at = now;
  // Each case has its own repository, so that its claims are its own.
  const auto claimedAt = [&](const std::string& repository, Time when) {
    // The store takes its time from `now`, so moving it back dates the claim in the past. It must
    // be put back before the next case is built.
    now = when;
    const std::string id = File(repository.empty() ? "github.com/octo/none" : repository);
    ClaimAs(id, "ses_" + std::to_string(filed), repository.empty() ? "github.com/octo/none" : repository);
    // The repository is stripped only after the claim, because both filing and claiming above are
    // done with a real one.
    if (repository.empty()) Bare(id);
    now = at;
  };
  claimedAt("github.com/octo/quiet", at - 30 * kHour);
  claimedAt("github.com/octo/busy", at - 2 * kHour);
  claimedAt("", at - 2 * kHour);
  claimedAt("github.com/octo/elsewhere", at - 2 * kHour);  // not the lines below
  // `want` holds whether work is piled up, the sentence shown, and when the verdict or its wording
  // next changes.
  struct Case {
    std::string name;
    std::string repository;
    int ready;
    Duration oldest;
    pileUp want;
  };
  // The rule needs three ready tasks, the oldest ready for 24 hours, and no claim for 24 hours.
  // With the oldest at 23 hours the next change is 1 hour off; with a claim 2 hours ago it is 22
  // hours off. Once piled up, the next change is when a rounded age in the sentence moves: 26h40m
  // reads as 27h and becomes 28h at 27h30m, which is 50 minutes away.
  const std::vector<Case> cases = {
      {"two ready, however old", "github.com/octo/quiet", 2, 300 * kHour, {}},
      {"three, the oldest 23 hours", "github.com/octo/quiet", 3, 23 * kHour, {false, "", at + kHour}},
      {"three, 26 hours, quiet for 30",
       "github.com/octo/quiet",
       3,
       26 * kHour,
       {true, "3 tasks are ready, the oldest for 26h0m0s, and nothing has been claimed for 30h0m0s.",
        at + 30 * kMinute}},
      {"a claim 2 hours ago", "github.com/octo/busy", 3, 26 * kHour, {false, "", at + 22 * kHour}},
      {"a claim 2 hours ago, no repository", "", 3, 26 * kHour, {false, "", at + 22 * kHour}},
      {"never claimed",
       "github.com/octo/never",
       4,
       26 * kHour + 40 * kMinute,
       {true, "4 tasks are ready, the oldest for 27h0m0s, and nothing has ever been claimed.",
        at + 50 * kMinute}},
      {"the repository's key ignores case", "GitHub.com/Octo/Busy", 3, 26 * kHour,
       {false, "", at + 22 * kHour}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case gives an age, but the line holds the moment the oldest task became ready, hence the
    // subtraction.
    AgentWork line{"builder", c.repository, 0, c.ready, 0, 0, 0, at - c.oldest};
    auto got = judgePileUp(Context::Background(), store->core(), line, at);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // A line without an oldest ready time never piles up.
  auto none = judgePileUp(Context::Background(), store->core(), AgentWork{"builder", kApp, 0, 5, 0, 0, 0, {}}, at);
  ASSERT_TRUE(none);
  // Five ready tasks pass the count of three, so the missing time alone decides the result.
  EXPECT_EQ(*none, pileUp{});
}

TEST_F(LinesTest, AnUnreadableClaimTimeFailsTheVerdict) {
  const std::string id = File("github.com/octo/quiet");
  ClaimAs(id, "ses_a", "github.com/octo/quiet");
  // A time that can't be parsed must come back as an error. Read as "never claimed", it would give
  // a pile-up here, since three tasks have been ready for 30 hours.
  Run("UPDATE events SET at = 'yesterday' WHERE kind = 'claimed'");
  lease.reset();
  auto got = judgePileUp(Context::Background(), store->core(),
                         AgentWork{"builder", "github.com/octo/quiet", 0, 3, 0, 0, 0, now - 30 * kHour}, now);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("work: reading builder's last claim: ")) << got.error().text();
}

TEST_F(LinesTest, AnAnsweredQuestionStaysUntilTheAgentsNextTurn) {
  const std::string asked = File(), answered = File();
  ClaimAs(asked);
  AskOn(asked, "Which colour should it be?");
  ClaimAs(answered, "ses_b");
  // The minute puts the second question after the first, which fixes the order expected below.
  now += kMinute;
  AskOn(answered, "Ship on Friday?", "ses_b");
  now += kMinute;
  AnswerOn(answered, "Yes, ship it");
  const Time answeredAt = now;

  std::vector<OpenQuestion> qs = Questions();
  ASSERT_EQ(Tasks(qs), (std::vector<std::string>{asked, answered}));
  EXPECT_FALSE(qs[0].Answer);
  EXPECT_EQ(qs[0].Session, "ses_a");
  EXPECT_EQ(qs[0].AskedBy, "");
  ASSERT_TRUE(qs[1].Answer);
  EXPECT_EQ(*qs[1].Answer, (QuestionAnswer{"octo-owner", answeredAt, "cli", "", {}, "Yes, ship it", {}, {}, false}));
  auto j = json::Encode(qs[1]);
  ASSERT_TRUE(j);
  EXPECT_NE(j->find("\"answer\":{\"by\":\"octo-owner\",\"at\":\"" + FormatRFC3339Nano(answeredAt) +
                    "\",\"via\":\"cli\",\"words\":\"Yes, ship it\"}"),
            std::string::npos)
      << *j;
  EXPECT_EQ(j->find("ask_agent"), std::string::npos);
  // Another line sees none of them.
  EXPECT_TRUE(Questions("builder", "github.com/octo/other").empty());
  EXPECT_TRUE(Questions("fenlow").empty());

  // Kinds that are no turn, and daemon actors, leave it listed.
  now += kMinute;
  // The actor is the asker's own session, so only the kind can keep these events from counting as
  // a turn. Looping over notATurn() brings a kind added there under test too.
  for (const std::string& kind : notATurn()) Event(answered, kind, "ses_b");
  // Here the kind is a heartbeat, which would be a turn from the asker, so only the actor rules it
  // out.
  for (const std::string& actor : daemonActors()) Event(answered, "heartbeat", actor);
  EXPECT_EQ(Tasks(Questions()), (std::vector<std::string>{asked, answered}));

  // The asker's heartbeat is a turn.
  now += kMinute;
  Event(answered, "heartbeat", "ses_b");
  // Only the answered question goes. The unanswered one stays, as it still waits on the owner.
  EXPECT_EQ(Tasks(Questions()), (std::vector<std::string>{asked}));
}

TEST_F(LinesTest, QuestionsOnEndedTasksAreNotListed) {
  // Answered, then completed with no turn in between (written as a row,
  // since completing needs a claim, which is a turn itself).
  const std::string done = File();
  ClaimAs(done);
  AskOn(done);
  AnswerOn(done, "Blue");
  Run("UPDATE tasks SET state = 'completed' WHERE id = '" + done + "'");
  // Failed after the asking ended its attempt.
  const std::string failed = File();
  ClaimAs(failed, "ses_b");
  now += kMinute;
  AskOn(failed, "Which branch?", "ses_b");
  Run("UPDATE tasks SET state = 'failed' WHERE id = '" + failed + "'");
  // Failed, and asked about after its attempt failed: still listed.
  const std::string later = File();
  ClaimAs(later, "ses_c");
  lease.reset();
  // Uses the real verb so that the attempt ends at a recorded time, which the later question can
  // then follow.
  auto f = store->Fail(Context::Background(), FailReq{later, "ses_c", "the build broke"});
  ASSERT_TRUE(f) << f.error().text();
  // Without this step the question would carry the same time as the failure, and the case would no
  // longer show one asked afterwards.
  now += kMinute;
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('" + later +
      "', 'Try again?', 'ses_c', '" + stamp(now) + "')");
  EXPECT_EQ(Tasks(Questions()), (std::vector<std::string>{later}));
}

// An answered question is listed in every state but the ended ones; the
// table names every state the tasks table accepts, so a state added there
// must be placed here too.
TEST_F(LinesTest, AnAnsweredQuestionIsListedInEveryStateButTheEnded) {
  const std::vector<std::pair<std::string, bool>> states = {
      {"ready", true},      {"blocked", true}, {"active", true},  {"waiting_for_human", true},
      {"completed", false}, {"failed", false}, {"folded", false}, {"draft", true},
      {"declined", false},
  };
  // Declared outside the block so that the statement goes out of scope before the task is filed
  // and changed below.
  std::string accepted;
  {
    // SQLite keeps the text of each CREATE TABLE in sqlite_master, so the accepted states are read
    // from the schema itself.
    auto st = db().Prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'tasks'");
    ASSERT_TRUE(st) << st.error().text();
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    const std::string sql = st->Text(0);
    const std::string head = "state TEXT NOT NULL CHECK (state IN (";
    const size_t at = sql.find(head);
    ASSERT_NE(at, std::string::npos) << sql;
    // Cuts from the end of `head` to the next closing bracket, leaving text such as
    // 'ready','blocked','active'.
    accepted = sql.substr(at + head.size(), sql.find(')', at + head.size()) - at - head.size());
  }
  std::string named;
  for (const auto& [state, listed] : states) named += (named.empty() ? "'" : ",'") + state + "'";
  // Compares plain text, so `states` must list the same names in the schema's order, and the
  // schema must have no space after its commas.
  EXPECT_EQ(accepted, named);

  const std::string task = File();
  ClaimAs(task);
  AskOn(task);
  now += kMinute;
  AnswerOn(task, "Blue");
  for (const auto& [state, listed] : states) {
    SCOPED_TRACE(state);
    // Changing the row directly adds no event, so the answer stays unacted on and the state alone
    // decides whether it is listed.
    Run("UPDATE tasks SET state = '" + state + "' WHERE id = '" + task + "'");
    EXPECT_EQ(Tasks(Questions()), listed ? std::vector<std::string>{task} : std::vector<std::string>{});
  }
}

// The one read of every line's unanswered questions gives each line the
// rows, in the order, of the line's own read: lines told apart by agent and
// repository, a line without a repository apart from a task whose key is
// empty (which no line shows), questions of one line by id across tasks.
TEST_F(LinesTest, OneReadOfEveryLinesQuestionsGivesEachLineItsOwn) {
  constexpr const char* kOther = "github.com/octo/other";
  const std::string a1 = File(), a2 = File(kOther), f1 = File(kApp, false, "fenlow"), bare = File(), blank = File(),
                    a3 = File();
  Bare(bare);
  Run("UPDATE tasks SET repository_key = '' WHERE id = '" + blank + "'");
  // a3 is asked about first though it was filed last, so sorting by task would break the expected
  // {a3, a1, a1}. a1 comes twice to show that two questions on one task stay two rows.
  for (const std::string& task : {a3, f1, a1, bare, blank, a2, a1}) {
    now += kMinute;
    Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES ('" + task +
        "', 'Which colour?', 'ses_a', '" + stamp(now) + "')");
  }
  lease.reset();
  unansweredByLine all;
  auto read = unansweredOfEveryLine(Context::Background(), store->core(), all);
  ASSERT_TRUE(read) << read.error().text();
  struct Case {
    std::string agent, repository;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"builder", kApp, {a3, a1, a1}},
      {"builder", kOther, {a2}},
      {"fenlow", kApp, {f1}},
      {"builder", "", {bare}},
      {"fenlow", kOther, {}},
  };
  size_t rows = 0;
  for (const auto& [line, qs] : all) rows += qs.size();
  // One row for each insert above: the cases below account for six, and the seventh belongs to
  // `blank`.
  EXPECT_EQ(rows, 7u);  // blank's among them, under a key no line has
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.repository);
    const std::vector<OpenQuestion> alone = Questions(c.agent, c.repository);
    EXPECT_EQ(Tasks(alone), c.want);
    std::vector<HumanRequest> mine;
    // A line with no questions has no entry in the map, so `mine` stays empty, as for fenlow in
    // the other repository.
    if (auto it = all.find(questionLineOf(c.agent, c.repository)); it != all.end()) mine = it->second;
    lease.reset();
    // The rows already read are handed in through the last argument, and the result must equal the
    // line's own read. The `{}` before it is the error callback, left unset.
    auto given = openQuestions(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), c.agent, c.repository, {}, &mine);
    ASSERT_TRUE(given) << given.error().text();
    EXPECT_EQ(*given, alone);
  }
}

TEST_F(LinesTest, ADraftsQuestionNamesWhoAsked) {
  live.insert("ses_filer");
  const std::string draft = File(kApp, true);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE state = 'draft' AND id = '" + draft + "'"), 1);
  Run("UPDATE tasks SET created_by_agent = '' WHERE id = '" + draft + "'");
  // The clock stands still over the three asks, so their times tie and the expected order is that
  // of insertion.
  const auto ask = [&](const std::string& session, const std::string& askAgent) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, ask_agent) VALUES (?, "
        "'File it?', ?, ?, 'one_of', ?)",
        draft, session, stamp(now), askAgent);
    ASSERT_TRUE(r) << r.error().text();
  };
  ask("the daemon's scan", "mirel");
  ask("ses_x", "mirel");
  ask("ses_x", "");
  // Broken event data on the task reads as no data, never as a failed read.
  Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES ('" + stamp(now) + "', 'asked_human', '" + draft +
      "', 'kesh', '{broken')");
  std::vector<std::string> askedBy;
  for (const OpenQuestion& q : Questions()) askedBy.push_back(q.AskedBy);
  // The daemon's scan is shown as Kesh even though its row names an agent. Otherwise the row's
  // agent is used, and if that is empty, whoever filed the draft: the third entry names ses_filer,
  // not ses_x, which asked.
  EXPECT_EQ(askedBy, (std::vector<std::string>{"Kesh", "mirel", "a session with no agent (ses_filer)"}));
  Run("UPDATE tasks SET created_by_agent = 'fenlow' WHERE id = '" + draft + "'");
  askedBy.clear();
  for (const OpenQuestion& q : Questions()) askedBy.push_back(q.AskedBy);
  // Giving the task an agent changes only the third name, since the first two are settled before
  // the filer is looked at.
  EXPECT_EQ(askedBy, (std::vector<std::string>{"Kesh", "mirel", "fenlow"}));
}

TEST_F(LinesTest, AStepOfAPlanInMotionSaysItWasAskedWithoutMirel) {
  const std::string id = File();
  ClaimAs(id);
  AskOn(id);
  const std::string at = "'" + stamp(now) + "'";
  Run("INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at) VALUES ('P-1', "
      "'Ship', 'in_motion', 'github.com/octo/app', 'github.com/octo/app', " + at + ", " + at + ")");
  // The step's task_id is what ties the question's task to the plan.
  Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at, task_id) VALUES "
      "('P-1', 'build', 'task', 'Build', 1, " + at + ", " + at + ", '" + id + "')");
  // No WHERE is needed, as the test has a single question. The agent set is builder, not mirel,
  // which is what the expected line reports.
  Run("UPDATE human_requests SET ask_agent = 'builder'");
  std::vector<OpenQuestion> qs = Questions();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].PreparedLine, "Not prepared — asked without Mirel.");
  Run("UPDATE plans SET state = 'stopped'");
  qs = Questions();
  ASSERT_EQ(qs.size(), 1u);
  // Once the plan is no longer in motion the note goes, but the question is still listed.
  EXPECT_EQ(qs[0].PreparedLine, "");
}

TEST_F(LinesTest, AQuestionWhoseFactsFailStaysListed) {
  const std::string id = File();
  ClaimAs(id);
  AskOn(id);
  // Makes the lookup of the tasks this one blocks fail, while the questions themselves can still
  // be read.
  Run("DROP TABLE task_blocks");
  lease.reset();
  std::vector<std::string> errors;
  auto got = openQuestions(Context::Background(), store->core(), ::kesh::work::internal::SQLiteAccess::AsksOf(*store), "builder", kApp,
                           [&](const Error& e) { errors.push_back(e.text()); });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Tasks(*got), (std::vector<std::string>{id}));
  // The fact that failed is left unset, so it can't be mistaken for a task that blocks nothing.
  EXPECT_FALSE((*got)[0].Unblocks);
  // The failure goes to the callback once, and the read as a whole still succeeds.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("work: finding the tasks " + id + " blocks: ")) << errors[0];
}

TEST_F(LinesTest, AgentTurnSinceReadsInsideATransaction) {
  const std::string id = File();
  ClaimAs(id);
  lease.reset();
  const Time before = now - kMinute;
  Status st = store->core().withTxOn(Context::Background(), "work.get", "", [&](store::Db& tx) -> Status {
    // The claim event lies one minute after `before`, so it counts as a turn. The check needs both
    // halves: the first that the read worked, the second its answer.
    auto turned = agentTurnSince(Context::Background(), tx, id, before);
    EXPECT_TRUE(turned && *turned);
    // The claim was made exactly at `now`, and an event at the given time is not after it.
    auto notYet = agentTurnSince(Context::Background(), tx, id, now);
    EXPECT_TRUE(notYet && !*notYet);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  Run("DROP TABLE events");
  // With the events gone the read must fail, not answer that there was no turn, which would leave
  // an answered question listed on a false ground.
  auto broken = agentTurnSince(Context::Background(), db(), id, now);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("work: reading what happened on " + id + " after " + stamp(now) +
                                                ": "))
      << broken.error().text();
}

}  // namespace
}  // namespace kesh::work
