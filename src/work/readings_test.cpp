/*
 * Follows a prepared reading from its checks, through storage, to the one question that may use
 * it. Pure tests cover checkPrepared and the parsing of reading ids; the rest run against a real
 * store. There a task is filed and claimed, a reading is stored for it, and AskHuman names that
 * reading so that its words and recommendation are copied to the question. Refusals are compared
 * word for word, and row counts show that a refused call leaves nothing behind. The last test
 * races two processes for one reading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/db.h"
#include "testing/process.h"
#include "work/core/questions.h"
#include "work/asks/readings.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time ReadK0() { return FromCivil(2026, 6, 1, 9, 0); }
const std::string kReadingRepo = "github.com/octo/app";

// Arguments run in the order decision, context, reason, suggested, so a case that skips one passes
// an empty string in its place.
QuestionPrepared ReadWords(std::string decision, std::string context = "", std::string reason = "",
                       std::string suggested = "") {
  return QuestionPrepared{std::move(decision), std::move(context), std::move(reason), std::move(suggested)};
}

TEST(CheckPrepared, BlanksFieldsAndRefusesWhatDoesNotFit) {
  // The caller supplies the closing sentence and checkPrepared puts it at the end of its refusals,
  // so storing and asking can each say what did not happen.
  const std::string tail = "Nothing was stored.";
  const std::string guidance(kQuestionGuidance);
  struct Case {
    std::string name;
    std::string kind;
    std::vector<std::string> recommended;
    std::optional<QuestionPrepared> prepared;
    std::string refusal;  // empty: accepted
    std::optional<QuestionPrepared> want;
  };
  // A few of these mark a boundary. Fields that are all blank count as no preparation, while a
  // blank decision beside real context is refused. Suggested words are refused on one_of but
  // allowed when the kind is empty, that is, not decided yet. A recommendation and a reason must
  // come together, and suggested words count as a recommendation.
  const std::vector<Case> cases = {
      {"absent", "one_of", {}, std::nullopt, "", std::nullopt},
      {"all blank", "words", {}, ReadWords(" ", "\t", "", "\n"), "", std::nullopt},
      {"decision of spaces", "words", {}, ReadWords("   ", "Some context"),
       "`prepared` needs its `decision` — what is being decided, in one plain sentence. Nothing was stored.",
       std::nullopt},
      {"suggested on one_of", "one_of", {}, ReadWords("Pick a colour", "", "", "Blue"),
       "`prepared.suggested` is words to put in the answer field, so it goes only on a `words` question — this one "
       "is `one_of`: recommend an option with `recommended` instead, or leave `suggested` out. Nothing was stored.",
       std::nullopt},
      {"suggested on an open kind", "", {}, ReadWords("Pick a colour", "", "Blue is calm", "Blue"), "",
       ReadWords("Pick a colour", "", "Blue is calm", "Blue")},
      {"backtick in context", "words", {}, ReadWords("Pick a colour", "See `theme.css` first"),
       "`prepared.context` may not carry a backtick, and it carries \"`theme.css`\" — write it as a person reads "
       "it. Nothing was stored.\n\n" +
           guidance,
       std::nullopt},
      {"recommended without reason", "one_of", {"b"}, ReadWords("Pick a colour"),
       "a prepared question's `recommended` is Mirel's recommendation, so it needs Mirel's `prepared.reason` — send "
       "Mirel's reason, or, when Mirel has no recommendation, send no `recommended`. Nothing was stored.",
       std::nullopt},
      {"reason without recommendation", "one_of", {}, ReadWords("Pick a colour", "", "Blue is calm"),
       "`prepared.reason` is the reason for a recommendation, and nothing is recommended — send `recommended` (or "
       "`suggested` words on a `words` question), or leave `reason` out. Nothing was stored.",
       std::nullopt},
      {"reason with suggested words", "words", {}, ReadWords("Pick a colour", "", "Blue is calm", "Blue"), "",
       ReadWords("Pick a colour", "", "Blue is calm", "Blue")},
      {"content keeps its spaces", "one_of", {"b"}, ReadWords("  Pick a colour ", "   ", " calm ", ""), "",
       ReadWords("  Pick a colour ", "", " calm ", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkPrepared("T-4", c.kind, c.recommended, c.prepared, tail);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(testdata::RefusalSentence(got.error()), c.refusal);
      ASSERT_NE(AsRefusal(got.error()), nullptr);
      // The refusal also carries the task as a field of its own, apart from the sentence.
      EXPECT_EQ(AsRefusal(got.error())->task, "T-4");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Blanking empties a field made up of whitespace alone; " a " has content and keeps its spaces.
  EXPECT_EQ(ReadWords(" a ", " ", "b", "\t").blanked(), ReadWords(" a ", "", "b", ""));
}

TEST(ReadingIDs, ParseOnlyPositiveNumbers) {
  struct Case {
    std::string text;
    int64_t id;
    bool ok;
  };
  // The prefix is optional and may be in either case, and outer spaces are ignored. Zero, a
  // negative number, a bare prefix and text all fail, giving the pair 0 and false.
  for (const Case& c : std::vector<Case>{{"R-7", 7, true},
                                         {"r-7", 7, true},
                                         {" 7 ", 7, true},
                                         {"R-0", 0, false},
                                         {"R-", 0, false},
                                         {"R-x", 0, false},
                                         {"-3", 0, false},
                                         {"", 0, false}}) {
    EXPECT_EQ(parseReadingID(c.text), (std::pair<int64_t, bool>{c.id, c.ok})) << c.text;
  }
}

// Adds helpers that file, claim, prepare and ask through the store's own calls, dropping the lease
// before each. Their defaults fit together: Held claims for ses_a and OneOf asks as ses_a, so a
// test names a session only when it wants another.
class ReadingTest : public testdata::StoreFixture {
 public:
  ReadingTest() : StoreFixture(ReadK0() + kHour) {}
  void Configure(Options& o) override {
    // Every session counts as live, so no case here turns on an asker that has ended.
    o.SessionLive = [](std::string_view) { return true; };
  }
  // Reads the first column of the first row. Having no row is recorded as a failure and then
  // returned as empty text, so the test goes on.
  std::string Text(const std::string& sql) {
    auto st = db().Prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? st->Text(0) : "";
  }
  std::string File(bool draft = false) {
    lease.reset();
    Draft d;
    d.Title = "Tidy the build " + std::to_string(++filed);
    // The counter goes up here and is used again for the idempotency key below, so repeated calls
    // file separate tasks instead of repeating one request.
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "fenlow";
    d.Repository = kReadingRepo;
    d.BySession = "ses_filer";
    // An instruction makes this a filed task. A draft has none and gives a reason for standing
    // apart instead.
    if (!draft) d.Instruction = "file it";
    if (draft) d.WhySeparate = "It is the owner's call, not part of this change.";
    d.IdempotencyKey = "key-" + std::to_string(filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // A task the session holds.
  std::string Held(const std::string& session = "ses_a") {
    std::string id = File();
    lease.reset();
    ClaimReq r;
    r.Task = id;
    r.Repository = kReadingRepo;
    r.Session = session;
    r.Agent = "fenlow";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    EXPECT_TRUE(c) << c.error().text();
    return id;
  }
  PrepareReq Prep(const std::string& task, QuestionPrepared p, std::vector<std::string> recommended = {}) {
    PrepareReq r;
    r.Task = task;
    r.Repository = kReadingRepo;
    r.Session = "ses_mirel";
    r.Agent = "mirel";
    // Storing a reading is allowed only with this mark; the worker case clears it to be refused.
    r.Sorter = true;
    r.Prepared = std::move(p);
    r.Recommended = std::move(recommended);
    return r;
  }
  Result<Reading> Prepare(PrepareReq r) {
    lease.reset();
    return store->PrepareReading(Context::Background(), std::move(r));
  }
  AskReq OneOf(const std::string& task, std::string reading, std::vector<QuestionOption> options = {},
               const std::string& session = "ses_a") {
    AskReq r;
    r.Task = task;
    r.Session = session;
    r.Question = "Which colour should the header be?";
    r.Kind = "one_of";
    // Empty options mean the default pair, Red as a and Blue as b. A request without options
    // therefore has to clear them after this call, as the words case does.
    r.Options = options.empty() ? std::vector<QuestionOption>{{"a", "Red", "", ""}, {"b", "Blue", "", ""}}
                                : std::move(options);
    r.Reading = std::move(reading);
    return r;
  }
  Result<HumanRequest> Ask(AskReq r) {
    lease.reset();
    return store->AskHuman(Context::Background(), std::move(r));
  }
  // Plants one plan for each outcome: P-3 is in motion in this repository, P-4 is stopped, P-6 is
  // a draft, and P-5 is in motion but belongs to another repository. Each gets a launch step,
  // deploy, and a task step, build.
  void Plans() {
    const std::string at = "'" + stamp(now) + "'";
    Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES "
        "('P-3', 'Ship it', 'in_motion', '" + kReadingRepo + "', " + at + ", " + at + "), "
        "('P-4', 'Old plan', 'stopped', '" + kReadingRepo + "', " + at + ", " + at + "), "
        "('P-6', 'New plan', 'draft', '" + kReadingRepo + "', " + at + ", " + at + "), "
        "('P-5', 'Their plan', 'in_motion', 'github.com/other/site', " + at + ", " + at + ")");
    for (const char* plan : {"P-3", "P-4", "P-5", "P-6"}) {
      Run(std::string("INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at) VALUES "
                      "('") + plan + "', 'deploy', 'launch', 'Deploy', 1, " + at + ", " + at + "), ('" + plan +
          "', 'build', 'task', 'Build', 2, " + at + ", " + at + ")");
    }
    // A step with a removal time still has its row, yet a reading for it must be refused as if the
    // step did not exist.
    Run("INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at, removed_at) VALUES "
        "('P-3', 'gone', 'launch', 'Gone', 3, " + at + ", " + at + ", " + at + ")");
    lease.reset();
  }
  int filed = 0;
};

TEST_F(ReadingTest, PrepareRefusesWhatCannotBeReadAndStoresALaunchStepsReading) {
  // The tasks are filed first, so they are T-1 to T-3; T-40 and the malformed T-4/x in the cases
  // below name nothing that exists.
  const std::string t1 = File(), t2 = File(), t3 = File(true);
  Plans();
  const QuestionPrepared deploy = ReadWords("Deploy tonight or tomorrow", "", "The queue is quiet tonight", "Tonight");
  struct Case {
    std::string name;
    PrepareReq req;
    std::string refusal;
  };
  // This request is wrong twice, with a blank task and no sorter mark. The expected refusal speaks
  // of the worker, so who is asking is checked before what is asked.
  PrepareReq worker = Prep("  ", ReadWords("x"));
  worker.Sorter = false;
  PrepareReq other = Prep("P-5/deploy", deploy);
  const std::vector<Case> cases = {
      {"a worker, even with no task", worker,
       "only Kesh's mirel stores a reading of a question — a worker asks Mirel, and Mirel stores its reading with "
       "`work prepare`. Nothing was stored."},
      {"no task", Prep(" ", ReadWords("x")), "a reading is of a question on a task — name it with `task`. Nothing was stored."},
      {"nothing prepared", Prep(t1, ReadWords(" ", " ")),
       "a reading needs `prepared`, with its `decision` — what is being decided, in one plain sentence. Nothing was "
       "stored."},
      {"slash but no step", Prep("T-4/x", ReadWords("x")),
       "\"T-4/x\" is neither a task (T-n) nor a launch step written P-n/key, as `kesh plan show` spells it. Nothing "
       "was stored."},
      {"unknown task", Prep("T-40", ReadWords("x")),
       "there is no task T-40, so there is no question on it to read. Nothing was stored."},
      {"a draft", Prep(t3, ReadWords("x")),
       t3 + " is a draft: a question about it has fixed choices and carries no reading. Nothing was stored."},
      {"a step with recommended ids", Prep("P-3/deploy", deploy, {"a"}),
       "a launch step's question is answered in words and has no options — recommend with `prepared.suggested` and "
       "its `reason`, and send no `recommended`. Nothing was stored."},
      {"a task step", Prep("P-3/build", deploy),
       "P-3/build is a task step — a reading is of a worker's question on its task (`task` T-n), or of a launch "
       "step's question (`task` P-n/key). Nothing was stored."},
      {"a stopped plan", Prep("P-4/deploy", deploy), "P-4 is stopped — nothing more changes on it."},
      {"a draft plan", Prep("P-6/deploy", deploy),
       "P-6 is a draft — a reading of a launch step's question is stored only for a plan in motion."},
      {"another repository", other, "P-5 is a plan of site; this session stands in app. Nothing was stored."},
      {"a removed step", Prep("P-3/gone", deploy), "P-3 has no step \"gone\"."},
      {"no such plan", Prep("P-9/deploy", deploy), "there is no plan P-9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Prepare(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.refusal);
  }
  // None of the refusals may have stored a row, and the first reading accepted below therefore
  // gets id 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prepared_readings"), 0);
  // Both counts are taken just before the accepted call, so the checks after it measure that call
  // alone.
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");

  // The spaces around the name are trimmed, and the reading is stored under P-3/deploy.
  auto r = Prepare(Prep(" P-3/deploy ", deploy));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ID, 1);
  EXPECT_EQ(r->Task, "P-3/deploy");
  EXPECT_EQ(r->Prepared, deploy);
  EXPECT_EQ(r->ByAgent, "mirel");
  // No question has used the reading yet: that is 0 in the record and NULL in the row.
  EXPECT_EQ(r->QuestionID, 0);
  EXPECT_EQ(r->CreatedAt, now);
  // Storing a reading adds no event to the task's history, but it does add one entry to the
  // journal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal + 1);
  EXPECT_EQ(Text("SELECT kind FROM journal ORDER BY seq DESC LIMIT 1"), "work.prepare");
  EXPECT_EQ(Text("SELECT task_id || '|' || prepared || '|' || recommended || '|' || by_session || '|' || "
                 "COALESCE(question_id, 'null') FROM prepared_readings WHERE id = 1"),
            "P-3/deploy|{\"decision\":\"Deploy tonight or tomorrow\",\"reason\":\"The queue is quiet tonight\","
            "\"suggested\":\"Tonight\"}||ses_mirel|null");

  // A task's reading may carry both, since its kind is not decided yet;
  // ids are trimmed with blanks and repeats dropped.
  auto both = Prepare(Prep(t2, ReadWords("Pick a colour", "", "Blue is calm", "Blue"), {" b", "", "b", "a"}));
  ASSERT_TRUE(both) << both.error().text();
  // The first mention of an id decides its place, so b stays ahead of a; the list is not sorted.
  EXPECT_EQ(both->Recommended, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Text("SELECT recommended FROM prepared_readings WHERE id = 2"), "[\"b\",\"a\"]");
}

TEST_F(ReadingTest, AQuestionCarriesItsReadingToTheOwnerOnce) {
  const std::string t = Held();
  auto r = Prepare(Prep(t, ReadWords("Which colour the header takes", "The brand guide allows both.",
                                 "Blue matches the logo"),
                        {"b"}));
  ASSERT_TRUE(r) << r.error().text();
  // The request sends no recommendation of its own and writes the id in lower case; the expected b
  // comes from the reading.
  auto q = Ask(OneOf(t, "r-1"));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->Prepared, ReadWords("Which colour the header takes", "The brand guide allows both.", "Blue matches the logo"));
  EXPECT_EQ(q->PreparedBy, "mirel");
  EXPECT_EQ(q->PreparedReading, 1);
  EXPECT_EQ(q->Recommended, (std::vector<std::string>{"b"}));
  // Count serves here to read one number: the reading's row now points at the question that used
  // it. That link is what makes a second use detectable.
  EXPECT_EQ(Count("SELECT question_id FROM prepared_readings WHERE id = 1"), q->ID);
  // The task read whole names the reading its question copied.
  lease.reset();
  TaskDetail whole;
  ASSERT_TRUE(store->Get(Context::Background(), t, whole));
  ASSERT_EQ(whole.Questions.size(), 1u);
  EXPECT_EQ(whole.Questions[0].PreparedReading, 1);
  lease.reset();
  {
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    auto copied = copiedReadings(Context::Background(), **c, t);
    ASSERT_TRUE(copied) << copied.error().text();
    // The map runs from question id to reading id, the reverse of the link stored on the reading's
    // row.
    EXPECT_EQ(*copied, (std::map<int64_t, int64_t>{{q->ID, 1}}));
  }

  AnswerReq a;
  a.Task = t;
  a.Options = {"b"};
  a.Via = "cli";
  lease.reset();
  // The question has to be answered and the task claimed again before the second ask. While the
  // first question is open, the refusal would be about waiting on it and the reading would never
  // be looked at.
  ASSERT_TRUE(store->Answer(Context::Background(), a));
  // Held again for the asker, who asks a second time naming the same reading.
  lease.reset();
  ClaimReq cl;
  cl.Task = t;
  cl.Repository = kReadingRepo;
  cl.Session = "ses_a";
  cl.Agent = "fenlow";
  cl.Capacity = "available";
  ASSERT_TRUE(store->Claim(Context::Background(), cl));
  // The reading stays used after its question is answered; the refusal names that question.
  auto again = Ask(OneOf(t, "R-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(testdata::RefusalSentence(again.error()),
            "reading R-1 was already used on question q-" + std::to_string(q->ID) +
                ", and a reading reaches the owner once — ask Mirel for a new reading, or ask without one. Nothing "
                "was asked.");
  // The refused ask leaves just the first question in the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 1);
}

TEST_F(ReadingTest, ReadingRefusalsLeaveNoQuestion) {
  const std::string t5 = Held(), t6 = File();
  const std::string tail = "ask Mirel for a new reading, or ask without one. Nothing was asked.";
  // Reading ids follow the order of these calls: R-1 is on the other task, R-2 recommends c, R-3
  // has suggested words, R-4 recommends a and b, and R-5 recommends b. Moving a call changes what
  // the cases below refer to.
  ASSERT_TRUE(Prepare(Prep(t6, ReadWords("Which colour", "", "Blue is calm"), {"b"})));
  ASSERT_TRUE(Prepare(Prep(t5, ReadWords("Which colour", "", "Green is new"), {"c"})));
  ASSERT_TRUE(Prepare(Prep(t5, ReadWords("Which colour", "", "Blue is calm", "Blue"))));
  ASSERT_TRUE(Prepare(Prep(t5, ReadWords("Which colour", "", "Either works"), {"a", "b"})));
  ASSERT_TRUE(Prepare(Prep(t5, ReadWords("Which colour", "", "Blue is calm"), {"b"})));
  // The same two ids in another order count as a conflict: the request says b, a and R-4 says a,
  // b. The kind is any_of so that two recommendations are allowed.
  AskReq wrongOrder = OneOf(t5, "R-4");
  wrongOrder.Kind = "any_of";
  wrongOrder.Recommended = {"b", "a"};
  AskReq sameIDs = OneOf(t5, "R-5");
  sameIDs.Recommended = {"d"};
  AskReq words = OneOf(t5, "R-2");
  words.Kind = "words";
  // OneOf has already filled in the default options, and a words question takes none.
  words.Options.clear();
  struct Case {
    std::string name;
    AskReq req;
    std::string refusal;
  };
  // The checks overlap, and the expected sentence shows which comes first. In the last case the
  // option has no label and R-2 also recommends a missing c; the label is reported, so the
  // question's own options are checked before the reading.
  const std::vector<Case> cases = {
      {"R-0", OneOf(t5, "R-0"), "`reading` names a reading Mirel stored, as R-<n> (it says \"R-0\") — " + tail},
      {"x", OneOf(t5, "x"), "`reading` names a reading Mirel stored, as R-<n> (it says \"x\") — " + tail},
      {"none stored", OneOf(t5, "R-99"), "there is no reading R-99 — " + tail},
      {"another task's", OneOf(t5, "R-1"),
       "reading R-1 is Mirel's reading of a question on " + t6 + ", not on " + t5 + " — " + tail},
      {"another order", wrongOrder,
       "you recommended b, a and Mirel's reading R-4 recommends a, b — send no `recommended` (the reading's is "
       "used), or " + tail},
      {"other ids", sameIDs,
       "you recommended d and Mirel's reading R-5 recommends b — send no `recommended` (the reading's is used), or " +
           tail},
      {"no option c", OneOf(t5, "R-2"),
       "reading R-2 recommends c, and this question cannot take it: you recommended \"c\", and no option has that "
       "id — " + tail},
      {"a words question", words,
       "reading R-2 recommends c, and this question cannot take it: you recommended \"c\", and no option has that "
       "id — " + tail},
      {"suggested words on one_of", OneOf(t5, "R-3"),
       "`prepared.suggested` is words to put in the answer field, so it goes only on a `words` question — this one "
       "is `one_of`: recommend an option with `recommended` instead, or leave `suggested` out. Reading R-3 does not "
       "fit this question — " + tail},
      {"a bad option first", OneOf(t5, "R-2", {{"a", " ", "", ""}}),
       "option 1 has no label — every option a person is offered has to say what it is, in your own words."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ask(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.refusal);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);
  // A refused ask does not spend the reading, which is why R-5 can still be used below after a
  // case has failed with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prepared_readings WHERE question_id IS NOT NULL"), 0);

  // Sending the reading's own ids is no conflict.
  AskReq same = OneOf(t5, "R-5");
  // Both entries come down to a single b once trimmed and without the repeat, which equals what
  // R-5 recommends.
  same.Recommended = {" b", "b"};
  auto q = Ask(same);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->Recommended, (std::vector<std::string>{"b"}));

  // Another session naming the reading while its question is open.
  const std::string t7 = Held("ses_b");
  // This is the sixth reading stored, so it is R-6.
  ASSERT_TRUE(Prepare(Prep(t7, ReadWords("Which colour", "", "Blue is calm"), {"b"})));
  ASSERT_TRUE(Ask(OneOf(t7, "R-6", {}, "ses_b")));
  // Two refusals would apply, since the task is waiting on an open question and R-6 has been used.
  // The one about the open question wins.
  auto other = Ask(OneOf(t7, "R-6", {}, "ses_c"));
  ASSERT_FALSE(other);
  EXPECT_EQ(testdata::RefusalSentence(other.error()), t7 + " is waiting on a question you asked — if you already have the answer, "
                                              "record it first with `work answer`.");
  // One question is from R-5 and one from R-6; the attempt by ses_c added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 2);
}

TEST_F(ReadingTest, TwoProcessesMarkingOneReadingWriteOneQuestion) {
  const std::string t = Held();
  ASSERT_TRUE(Prepare(Prep(t, ReadWords("Which colour", "", "Blue is calm"), {"b"})));
  lease.reset();
  // Baselines for the race: whichever process wins should add exactly one event and one journal
  // entry, and the loser nothing.
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  const int64_t journal = Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.ask'");
  lease.reset();
  // The children are separate processes and cannot fill in a variable of this test, so the loser
  // passes its refusal back through a file.
  const std::string loserFile = dir.Sub("loser.txt");
  // 0: committed; 1: the used refusal, written to loserFile.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    // Each child opens the file for itself, because a SQLite connection must not be carried across
    // a fork.
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    // The question, its event and the mark on the reading go into one transaction. The loser has
    // already inserted its question when the mark is refused, and returning that refusal is what
    // takes the insert back.
    Status done = (*s)->core().withTxOn(Context::Background(), "work.ask", "", [&](store::Db& tx) -> Status {
      auto ins = tx.Run(
          "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) VALUES (?, ?, ?, ?)", t,
          "Which colour?", "ses_" + std::to_string(i), stamp(ReadK0()));
      if (!ins) return ::kesh::Fail(std::move(ins).error());
      // The id is read at once, because appendEvent adds a row of its own and the last inserted id
      // would then be the event's.
      const int64_t id = tx.LastInsertRowid();
      KESH_TRY(appendEvent(tx, ReadK0(), "asked_human", t, "ses_" + std::to_string(i)));
      // Marking comes last because it needs the question's id. The first process to commit keeps
      // the reading, and the other finds it used.
      return markReadingUsed(Context::Background(), tx, t, 1, id);
    });
    if (done) return 0;
    const Refusal* r = AsRefusal(done.error());
    // A failure that is not a refusal, such as a locked database, gives 2, and a store that does
    // not open gives 3. Neither can pass for an orderly loss.
    if (!r) return 2;
    std::ofstream(loserFile) << r->sentence;
    return 1;
  });
  // Either process may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  ASSERT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 1);
  // The id is read from the table instead of assumed, and the reading's link and the loser's
  // sentence must both name it.
  const int64_t winner = Count("SELECT id FROM human_requests");
  EXPECT_EQ(Count("SELECT question_id FROM prepared_readings WHERE id = 1"), winner);
  // One event more and not two: the loser's event was undone along with its question.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.ask'"), journal + 1);
  std::stringstream said;
  said << std::ifstream(loserFile).rdbuf();
  EXPECT_EQ(said.str(), "reading R-1 was already used on question q-" + std::to_string(winner) +
                            ", and a reading reaches the owner once — ask Mirel for a new reading, or ask without "
                            "one. Nothing was asked.");
}

}  // namespace
}  // namespace kesh::work
