/*
 * Tests how a draft task reaches its owner as a question and how the answer is carried out. Tests
 * plant tasks, relations and plans with SQL, ask through DoAsk and answer through DoAnswer, then
 * read back questions, events and row counts. A second group lets the settling pass ask for
 * sessions that ended, went quiet or were never seen. The session tests given to the store read
 * the fixture's sets at call time, so a test steers the store by changing those sets and moving
 * `now`.
 */
#include "work/asks/draft_ask.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/core/guidance.h"
#include "work/internal.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"
#include "base/strings.h"

namespace kesh::work {
namespace {

// Planted rows default to this time, and tests set `now` relative to it, so ages such as one hour
// can be stated exactly.
Time AskAt() { return FromCivil(2026, 7, 1, 9, 0); }
const std::string kAskShop = "remote:github.com/acme/shop";
const std::string kAskWeb = "remote:github.com/acme/web";

// One call of the fold seam, as the answer made it.
struct FoldCall {
  // Holds copies of the arguments, because the seam receives views and references that may not
  // outlive the call.
  std::string into, draft, via, words;
};

// Gives the tests a store whose knowledge of sessions is under their control, along with helpers
// for planting rows, asking, answering and reading back. The helpers drop the lease before they
// call the store or after they have read, so a test need not do so between two helper calls.
class DraftAskTest : public testdata::StoreFixture {
 public:
  DraftAskTest() : StoreFixture(AskAt()) {}
  void Configure(Options& o) override {
    // Looked at only while the store is being configured. A test that turns it off must open the
    // store again for the change to count.
    if (withLive)
      o.SessionLive = [this](std::string_view s) { return !ended.contains(std::string(s)); };
    o.SessionQuiet = [this](std::string_view s) -> std::optional<Duration> {
      auto it = quiet.find(std::string(s));
      // No entry means that nothing is known of the session's quiet time, which is not the same as
      // a quiet time of zero.
      if (it == quiet.end()) return std::nullopt;
      return it->second;
    };
    o.SessionSeen = [this](std::string_view s) { return !unseen.contains(std::string(s)); };
    o.Sponsor = [] { return std::pair<std::string, std::string>("Ada", "the test"); };
  }

  // Opens the store again with the settling pass and a fold that marks the
  // draft folded (or refuses, when foldRefusal is set).
  void OpenWithFold() {
    // The lease and the old store go first, in that order, because the new store opens the same
    // database file. Rows planted earlier are still there afterwards.
    lease.reset();
    store.reset();
    Options o;
    o.Now = [this] { return now; };
    Configure(o);
    internal::Seams seams;
    // Given explicitly because a store opened with its own set of seams asks nothing for idle
    // sessions unless this one is filled.
    seams.settleDrafts = [](SQLite& s, const Context& ctx, Time t) {
      return ::kesh::work::internal::SQLiteAccess::AsksOf(s).settleDrafts(ctx, t);
    };
    seams.foldDraft = [this](SQLite&, const Context&, store::Db& tx, std::string_view into,
                             const Task& draft, std::string_view via,
                             std::string_view words) -> Status {
      // Recorded before the refusal is considered, so a refused fold still shows up as one call.
      folds.push_back({std::string(into), draft.ID, std::string(via), std::string(words)});
      if (!foldRefusal.empty()) return ::kesh::Fail(MakeRefusal(foldRefusal, draft.ID));
      // Runs on the transaction it is handed, so the change stands or falls with the rest of the
      // answer. It changes the draft's row only and writes no folded event.
      auto up = tx.Run("UPDATE tasks SET state = 'folded', folded_into = ? WHERE id = ?",
                       std::string(into), draft.ID);
      if (!up) return ::kesh::Fail(std::move(up).error());
      return Ok();
    };
    auto s = internal::OpenWith(dir.Sub("work.db"), std::move(o), seams);
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }

  // Writes the row straight into the table, past the store's own checks, with no event to go with
  // it. The values are pasted into the SQL between single quotes, so none of them may contain one.
  void PlantTask(const std::string& id, const std::string& state,
                 const std::string& repository = kAskShop, const std::string& drafted_by = "",
                 Time created = AskAt(), const std::string& drafted_from = "") {
    Run("INSERT INTO tasks (id, title, summary, assignment, sponsor, state, created_by_session, "
        "created_by_agent, "
        "created_at, updated_at, repository, drafted_by, drafted_from) VALUES ('" +
        id + "', 'Work " + id + "', 'It makes " + id + " better.', 'fenlow', 'me', '" + state +
        "', 'ses_1', 'fenlow', '" + stamp(created) + "', '" + stamp(created) + "', '" + repository +
        "', '" + drafted_by + "', '" + drafted_from + "')");
  }
  // The session goes into `drafted_by` only. `created_by_session` stays ses_1 for every planted
  // task, even when the draft belongs to ses_2.
  void PlantDraft(const std::string& id, const std::string& session = "ses_1",
                  Time created = AskAt(), const std::string& repository = kAskShop) {
    PlantTask(id, "draft", repository, session, created);
  }
  // The minute counts from AskAt() and sets the relation's time, which matters when several
  // relations compete for the offered task. The two ids may be given in either order.
  void Relate(const std::string& a, const std::string& b, const std::string& verdict,
              const std::string& source, int minute) {
    Run("INSERT INTO task_relations (a, b, verdict, source, at) VALUES ('" + a + "', '" + b +
        "', '" + verdict + "', '" + source + "', '" + stamp(AskAt() + minute * kMinute) + "')");
  }
  // T-9 a draft of ses_1 for fenlow, judged related to the open T-3.
  void PlantT9() {
    PlantTask("T-3", "ready");
    PlantDraft("T-9");
    Relate("T-3", "T-9", "related", "judged", 5);
  }

  // Returns a request that the draft's own session may make. Tests change one or two fields of it
  // to reach a single rule.
  AskReq Ask(const std::string& task = "T-9") {
    AskReq r;
    r.Task = task;
    r.Session = "ses_1";
    r.Agent = "fenlow";
    r.Repository = kAskShop;
    r.Question = "Should Kesh file this?";
    return r;
  }
  Result<HumanRequest> DoAsk(AskReq r) {
    lease.reset();
    return store->AskHuman(Context::Background(), std::move(r));
  }
  // Only a relayed answer names a relaying session. `words` and `options` are separate ways to
  // choose, and a test may pass either or both.
  Result<Answered> DoAnswer(const std::string& words, std::vector<std::string> options = {},
                            const std::string& via = "app", const std::string& task = "T-9") {
    AnswerReq r;
    r.Task = task;
    r.Answer = words;
    r.Via = via;
    if (via == "relay") r.RelayedBy = "ses_1";
    r.Options = std::move(options);
    lease.reset();
    return store->Answer(Context::Background(), std::move(r));
  }
  // Returns the refusal's sentence, or a marked text when the call succeeded or failed with an
  // ordinary error. One comparison can then tell all three outcomes apart, and a mismatch shows
  // which one happened.
  template <class R>
  static std::string Refused(const R& r) {
    if (r) return "<no refusal>";
    const Refusal* ref = AsRefusal(r.error());
    return ref ? ref->sentence : "<error> " + r.error().text();
  }
  Task Load(const std::string& id) {
    auto t = loadTask(store->core(), db(), id);
    EXPECT_TRUE(t) << t.error().text();
    lease.reset();
    return t ? *t : Task{};
  }
  // Collects the ids first and loads the questions only after the statement is reset, so no query
  // is open while others run. The order is by id, so the newest question is last. A failed step
  // ends the loop just as the last row does.
  std::vector<HumanRequest> Questions(const std::string& task) {
    std::vector<HumanRequest> out;
    auto st = db().Prepare("SELECT id FROM human_requests WHERE task_id = ? ORDER BY id");
    EXPECT_TRUE(st);
    st->Bind(1, task);
    std::vector<int64_t> ids;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      ids.push_back(st->Int64(0));
    }
    st->Reset();
    for (int64_t id : ids) {
      auto q = request(db(), id);
      EXPECT_TRUE(q) << q.error().text();
      if (q) out.push_back(*q);
    }
    lease.reset();
    return out;
  }
  // Returns the first column of the first row. No row gives an empty text too, so a test should
  // compare against something that is not empty.
  std::string EventText(const std::string& sql) {
    auto st = db().Prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::string out;
    auto row = st->Step();
    if (row && *row) out = st->Text(0);
    st->Reset();
    lease.reset();
    return out;
  }
  // Rows of the tables an ask or an answer writes to.
  std::string Written() {
    // Two equal results around a call show that it added no row to these tables, answered no
    // question and moved no task out of draft. Only counts are compared, so an edit inside an
    // existing row would go unnoticed.
    std::string s =
        std::to_string(Count("SELECT COUNT(*) FROM journal")) + "/" +
        std::to_string(Count("SELECT COUNT(*) FROM events")) + "/" +
        std::to_string(Count("SELECT COUNT(*) FROM human_requests")) + "/" +
        std::to_string(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL")) +
        "/" + std::to_string(Count("SELECT COUNT(*) FROM tasks WHERE state <> 'draft'"));
    lease.reset();
    return s;
  }

  // The members below are the levers of the fixture. A session in neither set and with no quiet
  // time is taken as live and seen.
  bool withLive = true;
  std::set<std::string> ended;
  std::set<std::string> unseen;
  std::map<std::string, Duration> quiet;
  std::vector<FoldCall> folds;
  // When not empty, it is the sentence the fold seam refuses with, and nothing is folded.
  std::string foldRefusal;
};

// ---- asking ----

TEST_F(DraftAskTest, TheFilingSessionAsksWithTheFixedChoicesAndTheFirstTaskThatCanTakeIt) {
  PlantT9();
  // Passed over: a vanished task and a completed one, though judged earlier;
  // a separation comes after every judged relation.
  PlantTask("T-2", "completed");
  PlantTask("T-5", "active");
  // Judged relations are tried by time: T-99 at minute 1 does not exist, T-2 at minute 2 is
  // completed, so T-3 at minute 5 wins. T-5 is open, but its separation comes after the judged
  // ones even though it is dated minute 0. The draft stands on either side of a relation.
  Relate("T-9", "T-99", "related", "judged", 1);
  Relate("T-2", "T-9", "related", "judged", 2);
  Relate("T-5", "T-9", "separate", "filing", 0);
  Relate("T-1", "T-9", "separate", "board", 0);
  AskReq r = Ask();
  r.Repository = kAskWeb;  // its own session asks from anywhere
  // Letter case does not matter here, and the stored kind is in lower case. Naming this kind is
  // allowed because it is the one a draft's question has anyway.
  r.Kind = "ONE_OF";
  // A rule key does not make the ask fail: it is dropped, and the reply says why.
  r.RuleKey = "gate: file";
  r.Branch = "main";
  auto q = DoAsk(r);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->Kind, "one_of");
  EXPECT_TRUE(q->Draft);
  EXPECT_EQ(q->RuleKey, "");
  EXPECT_EQ(q->RuleKeyDropped,
            "a question on a draft never carries one — your owner decides every draft themselves, "
            "and no standing "
            "rule may answer for them");
  EXPECT_EQ(q->AskedBySession, "ses_1");
  EXPECT_EQ(q->AskAgent, "fenlow");
  EXPECT_EQ(q->Question, "Should Kesh file this?");
  const std::vector<QuestionOption> want = {
      {"file", "File it for fenlow", "Kesh files T-9 for fenlow at once. Asked by fenlow.", ""},
      {"add-to", "Add it to T-3 instead",
       "T-9 is not filed; its words are added to T-3's card. Asked by fenlow.", "T-3"},
      {"dont-file", "Don't file it", "T-9 ends as declined and is never filed. Asked by fenlow.",
       ""},
  };
  EXPECT_EQ(q->Options, want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE rule_key = '' AND kind = 'one_of'"),
            1);
  // SQLite extracts a JSON true as 1, hence the leading 1; the 3 is the number of options kept in
  // the event.
  EXPECT_EQ(
      EventText(
          "SELECT json_extract(data, '$.draft') || '/' || json_extract(data, '$.agent') || '/' || "
          "json_array_length(data, '$.options') FROM events WHERE kind = 'asked_human'"),
      "1/fenlow/3");
  // Asking leaves the task a draft; only an answer moves it on.
  EXPECT_EQ(Load("T-9").State, "draft");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.ask'"), 1);

  // Without a close task only "file" and "dont-file" are offered.
  PlantDraft("T-10");
  lease.reset();
  auto lone = DoAsk(Ask("T-10"));
  ASSERT_TRUE(lone) << lone.error().text();
  ASSERT_EQ(lone->Options.size(), 2u);
  EXPECT_EQ(lone->Options[0].ID, "file");
  EXPECT_EQ(lone->Options[1].ID, "dont-file");
  // No key was sent this time, so there is no note about dropping one.
  EXPECT_EQ(lone->RuleKeyDropped, "");
}

// The daemon's scan is named first, whatever agent is passed with it. Otherwise the passed agent
// is used, then the agent that created the task. With no agent at all the text names a session,
// and the drafting one is preferred to the creating one.
TEST_F(DraftAskTest, TheAskerPartNamesWhoAsked) {
  Task d;
  d.ID = "T-9";
  d.DraftedBy = "ses_1";
  d.CreatedBySession = "ses_0";
  EXPECT_EQ(draftAskerOf(kDaemonScan, "fenlow", d), "Kesh");
  EXPECT_EQ(draftAskerOf("ses_1", "mirel", d), "mirel");
  EXPECT_EQ(draftAskerOf("ses_1", "", d), "a session with no agent (ses_1)");
  d.DraftedBy = "";
  EXPECT_EQ(draftAskerOf("ses_1", "", d), "a session with no agent (ses_0)");
  d.CreatedByAgent = "fenlow";
  EXPECT_EQ(draftAskerOf("ses_1", "", d), "fenlow");
}

TEST_F(DraftAskTest, RefusedAsksNameTheDraftAndWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(AskReq&)> edit;
    std::string sentence;
  };
  // Shared by the options case and the any_of case: custom choices and another kind are refused
  // with the same words.
  const std::string fixed =
      "T-9 is a draft, and the choices on a question about a draft are fixed by Kesh — file it, "
      "add it to the close "
      "task Kesh found, or don't file it — because Kesh carries out the answer itself. Send only "
      "your question's "
      "words, with no `options` or `kind`. Nothing was asked.";
  // Each edit starts from a request that would succeed, so the sentence that comes back belongs to
  // the field that was changed.
  const std::vector<Case> cases = {
      {"options",
       [](AskReq& r) {
         r.Options = {{"y", "Yes", "", ""}};
       },
       fixed},
      {"any_of", [](AskReq& r) { r.Kind = "any_of"; }, fixed},
      {"satisfied_by",
       [](AskReq& r) {
         r.SatisfiedBy = SatisfiedBy{"https://github.com/acme/shop/pull/4", "", "", ""};
       },
       "T-9 is a draft: a question about it is answered by your owner, never by a pull request's "
       "merge — send it "
       "without `satisfied_by`. Nothing was asked."},
      {"reading", [](AskReq& r) { r.Reading = "R-1"; },
       "T-9 is a draft: a question about it has fixed choices and carries no Mirel reading — send "
       "it without "
       "`reading`. Nothing was asked."},
      {"checkpoint", [](AskReq& r) { r.Checkpoint = "notes/cp.md"; },
       "a question on a draft ends no attempt, so it carries no checkpoint — leave `checkpoint` "
       "out and ask again. "
       "Nothing was filed."},
      {"another agent",
       [](AskReq& r) {
         // Neither the session nor the agent matches the draft's maker. With the agent left as
         // fenlow, the repository rule would apply instead, as in the cases further down.
         r.Session = "ses_2";
         r.Agent = "ozzie";
       },
       "T-9 is a draft made by fenlow — only the session or the agent that made a draft may ask "
       "your owner about "
       "it. Nothing was asked."},
      {"an unbound session",
       [](AskReq& r) {
         r.Session = "";
         r.Agent = "";
       },
       "T-9 is a draft made by fenlow — only the session or the agent that made a draft may ask "
       "your owner about "
       "it. Nothing was asked."},
      {"fenlow elsewhere",
       [](AskReq& r) {
         r.Session = "ses_3";
         // Blanks and capitals around the name are ignored, so this still counts as the draft's
         // own agent and gets as far as the check on where the session stands.
         r.Agent = " Fenlow ";
         r.Repository = kAskWeb;
       },
       "T-9 is a draft in remote:github.com/acme/shop, and this session is standing in "
       "remote:github.com/acme/web — "
       "another session of fenlow asks about it only from where it could be claimed. Nothing was "
       "asked."},
      {"fenlow nowhere",
       [](AskReq& r) {
         r.Session = "ses_3";
         r.Repository = "";
       },
       "T-9 is a draft in remote:github.com/acme/shop, and this session is standing in no "
       "repository — another "
       "session of fenlow asks about it only from where it could be claimed. Nothing was asked."},
  };
  PlantT9();
  lease.reset();
  const std::string before = Written();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskReq r = Ask();
    c.edit(r);
    auto got = DoAsk(r);
    EXPECT_EQ(Refused(got), c.sentence);
    if (!got) {
      const Refusal* ref = AsRefusal(got.error());
      // The refusal carries the task's id as a field of its own, apart from its sentence.
      EXPECT_EQ(ref ? ref->task : "", "T-9");
    }
    // Checked inside the loop, so a case that writes something is named by its trace.
    EXPECT_EQ(Written(), before);
  }

  // Another session of fenlow standing where T-9 could be claimed may ask;
  // then a second question waits behind the first.
  AskReq other = Ask();
  other.Session = "ses_3";
  // The fence is what lets this one through: the session stands in the other repository, as in the
  // refused case above, but its fence covers the draft's.
  other.Fence = {kAskShop};
  other.Repository = kAskWeb;
  auto first = DoAsk(other);
  ASSERT_TRUE(first) << first.error().text();
  const std::string asked = Written();
  // The draft's own session is refused as well, because the question another session asked is
  // still open. Only one question on a draft waits at a time.
  EXPECT_EQ(Refused(DoAsk(Ask())),
            "your owner was already asked about T-9 (question 1), and it waits on their answer. "
            "Nothing was asked "
            "again.");
  EXPECT_EQ(Written(), asked);
}

TEST_F(DraftAskTest, AMirelItemIsAskedOnlyByMirelFromThePlansRepository) {
  Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-2', "
      "'plan', 'in_motion', '" +
      kAskShop + "', 'x', 'x')");
  // The draft comes from an item of a plan in motion. That takes it away even from ses_1, the
  // session that drafted it.
  PlantTask("T-9", "draft", kAskShop, "ses_1", AskAt(), "P-2/api");
  lease.reset();
  EXPECT_EQ(Refused(DoAsk(Ask())),
            "T-9 waits for mirel to sort; it is not your owner's to answer. Nothing changed.");
  AskReq m = Ask();
  m.Session = "ses_m";
  m.Agent = "Mirel";
  m.Sorter = true;
  m.AgentHomes = {kAskShop};
  m.Repository = kAskWeb;
  EXPECT_EQ(Refused(DoAsk(m)),
            "mirel cannot ask about T-9 here: this session is standing in "
            "remote:github.com/acme/web, and mirel is "
            "declared in remote:github.com/acme/shop. Nothing was asked.");
  // The fence satisfies the first check, on the agent's homes, and so uncovers the second: for a
  // plan's item the repository itself must match, and a fence is not enough.
  m.Fence = {kAskShop};
  EXPECT_EQ(Refused(DoAsk(m)),
            "T-9 is an item of P-2 in remote:github.com/acme/shop, and this session is standing in "
            "remote:github.com/acme/web — mirel asks about it only from the plan's own repository. "
            "Nothing was "
            "asked.");
  // Standing in the plan's repository passes both checks without any fence.
  m.Repository = kAskShop;
  m.Fence = {};
  auto q = DoAsk(m);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->AskAgent, "mirel");
  EXPECT_TRUE(q->Options.front().Consequence.ends_with(" Asked by mirel."))
      << q->Options.front().Consequence;
}

// ---- answering ----

struct AnswerCase {
  // One answer and its expected outcome. Either `state` or `refusal` is filled, and a filled
  // `refusal` makes the test stop after checking that nothing was written.
  std::string name;
  std::string via;
  std::string words;
  std::vector<std::string> options;
  std::string state;  // T-9 after the answer; empty for a refusal
  std::string refusal;
};

// GoogleTest finds this function by the argument's type and uses it to print a parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DraftAnswerTest : public DraftAskTest, public ::testing::WithParamInterface<AnswerCase> {};

// The refusal repeats the labels and ids that this question offers, so the text depends on T-3
// being the close task.
const std::string kOneChoice =
    "the question on draft T-9 is answered with one of its choices — \"File it for fenlow\" "
    "(file), \"Add it to T-3 "
    "instead\" (add-to), \"Don't file it\" (dont-file); your words may go with it. Nothing was "
    "recorded.";

TEST_P(DraftAnswerTest, TheOwnersAnswerIsCarriedOutAtOnce) {
  const AnswerCase& c = GetParam();
  OpenWithFold();
  PlantT9();
  lease.reset();
  auto q = DoAsk(Ask());
  ASSERT_TRUE(q) << q.error().text();
  const std::string before = Written();
  // Moves the clock so that the answer falls an hour after the question.
  now = AskAt() + kHour;

  auto got = DoAnswer(c.words, c.options, c.via);
  if (!c.refusal.empty()) {
    EXPECT_EQ(Refused(got), c.refusal);
    // A refused answer must leave the question open and the counts as they were.
    EXPECT_EQ(Written(), before);
    EXPECT_FALSE(Questions("T-9").front().Answered());
    return;
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->WasDraft);
  EXPECT_EQ(got->Repository, kAskShop);
  EXPECT_EQ(got->Task.State, c.state);
  EXPECT_EQ(Load("T-9").State, c.state);
  EXPECT_TRUE(got->Question.Answered());
  ASSERT_EQ(got->Question.ChosenOptions.size(), 1u);
  EXPECT_EQ(got->Question.AnsweredBy, "Ada");
  EXPECT_EQ(got->Question.AnsweredVia, c.via);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.answer_draft'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-9' AND kind = 'answered'"), 1);
  // In SQLite, joining a NULL to a text gives NULL. The match therefore also shows that `held_for`
  // is present in the event and empty, and not missing.
  EXPECT_EQ(EventText("SELECT json_extract(data, '$.not_held_because') || '|' || "
                      "json_extract(data, '$.held_for') || "
                      "'|' || json_extract(data, '$.options[0]') || '|' || json_extract(data, "
                      "'$.draft') FROM events "
                      "WHERE kind = 'answered'"),
            "a question on a draft is carried out by Kesh, so nothing is held||" +
                got->Question.ChosenOptions[0] + "|1");
  // The owner's words are kept with the blanks around them removed. Without words the chosen label
  // stands in; the fallback written here fits the one accepted case that has none, the add-to
  // without words.
  const std::string instruction = TrimSpace(c.words).empty() ? std::string("Add it to T-3 instead")
                                                             : std::string(TrimSpace(c.words));
  if (c.state == "ready") {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-9' AND kind = 'filed'"), 1);
    // The filed event names the way the answer came in as its actor, for example cli for the
    // answer typed as a label.
    EXPECT_EQ(EventText("SELECT actor || '|' || json_extract(data, '$.instruction') FROM events "
                        "WHERE kind = 'filed'"),
              c.via + "|" + instruction);
  } else if (c.state == "declined") {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-9' AND kind = 'declined'"), 1);
  } else if (c.state == "folded") {
    ASSERT_EQ(folds.size(), 1u);
    EXPECT_EQ(folds[0].into, "T-3");
    EXPECT_EQ(folds[0].draft, "T-9");
    // A fold is told either cli or app, and nothing else reaches it here because a relayed answer
    // is refused earlier.
    EXPECT_EQ(folds[0].via, c.via == "cli" ? "cli" : "app");
    EXPECT_EQ(folds[0].words, instruction);
  }
  if (c.state != "folded") {
    EXPECT_TRUE(folds.empty());
  }
}

// Words alone choose when they equal an id or a label, whatever their case. Text after a long dash
// is taken as a remark, while the same sentence with a plain hyphen matches nothing and is
// refused. A ticked option decides by itself, so "sure" may go with it. Two ticks are refused, and
// a relayed answer is sent to other actions.
INSTANTIATE_TEST_SUITE_P(
    Answers, DraftAnswerTest,
    ::testing::Values(
        AnswerCase{"capitals", "app", "FILE", {}, "ready", ""},
        AnswerCase{"label", "cli", "  file it for fenlow ", {}, "ready", ""},
        AnswerCase{"ticked", "app", "sure", {"file"}, "ready", ""},
        AnswerCase{"dash", "cli", "Don't file it — not now", {}, "declined", ""},
        AnswerCase{"hyphen", "app", "Don't file it - not now", {}, "", kOneChoice},
        AnswerCase{"two ticked",
                   "app",
                   "",
                   {"file", "dont-file"},
                   "",
                   "this question takes one answer, and 2 options were chosen."},
        AnswerCase{
            "add-to from the terminal", "cli", "yes, put it with T-3", {"add-to"}, "folded", ""},
        AnswerCase{"add-to without words", "app", "", {"add-to"}, "folded", ""},
        AnswerCase{"relayed",
                   "relay",
                   "FILE",
                   {},
                   "",
                   "T-9 is a draft. Relay your owner's answer with the action that carries it out, "
                   "their words "
                   "verbatim in `instruction`: `file` for yes, `withdraw` for no, or `fold` with "
                   "`into` for \"add it "
                   "to T-x\". Each closes the question. Nothing was recorded."}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) {
      // Test names may hold only letters, digits and underscores, so "two ticked" becomes
      // two_ticked. The cast is needed because passing a negative char to isalnum is undefined.
      std::string n;
      for (char ch : i.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(DraftAskTest, ARefusedFoldKeepsTheQuestionOpen) {
  PlantT9();
  lease.reset();
  ASSERT_TRUE(DoAsk(Ask()));
  const std::string before = Written();
  // Opened again after the question was asked; the question is in the file and survives the change
  // of store.
  OpenWithFold();
  foldRefusal = "T-3 is held by a session. Nothing was folded.";
  EXPECT_EQ(Refused(DoAnswer("add it", {"add-to"}, "cli")), foldRefusal);
  EXPECT_EQ(folds.size(), 1u);
  // The one recorded call shows that the answer got as far as folding. The equal counts show that
  // whatever it wrote before that was taken back.
  EXPECT_EQ(Written(), before);
  EXPECT_FALSE(Questions("T-9").front().Answered());
  EXPECT_EQ(Load("T-9").State, "draft");
}

// The store as opened for real folds through the fold verb itself.
TEST_F(DraftAskTest, AnAddToAnswerFoldsTheDraftIntoTheTask) {
  PlantT9();
  lease.reset();
  ASSERT_TRUE(DoAsk(Ask()));
  // Uses the fixture's default store and not OpenWithFold, so the folded event that is checked
  // here comes from the real fold.
  auto got = DoAnswer("add it to T-3", {"add-to"}, "cli");
  ASSERT_TRUE(got) << got.error().text();
  const Task t9 = Load("T-9");
  EXPECT_EQ(t9.State, "folded");
  EXPECT_EQ(t9.FoldedInto, "T-3");
  EXPECT_TRUE(Questions("T-9").front().Answered());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-9' AND kind = 'folded'"), 1);
}

TEST_F(DraftAskTest, AChoiceNoDraftQuestionOffersIsAnError) {
  PlantT9();
  // Plants a question with an option of its own, which DoAsk would refuse. The choice is valid for
  // this question but has no action behind it.
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options) "
      "VALUES ('T-9', "
      "'File it?', 'ses_1', '" +
      stamp(AskAt()) + "', 'one_of', '[{\"id\":\"maybe\",\"label\":\"Maybe\"}]')");
  lease.reset();
  const std::string before = Written();
  auto got = DoAnswer("", {"maybe"});
  ASSERT_FALSE(got);
  // The failure is an ordinary error and not a refusal, so it has no sentence meant for the person
  // answering.
  EXPECT_EQ(AsRefusal(got.error()), nullptr);
  EXPECT_EQ(got.error().text(), "work: \"maybe\" is not a choice a draft's question offers");
  EXPECT_EQ(Written(), before);
}

// ---- asking again ----

TEST_F(DraftAskTest, AddingToATaskThatCannotTakeItAsksAgainWithoutNesting) {
  PlantT9();
  PlantTask("T-5", "blocked");
  // T-5 is only a separation, so T-3 is offered first. Once T-3 can take nothing, T-5 becomes the
  // close task of the second question.
  Relate("T-5", "T-9", "separate", "filing", 9);
  AskReq r = Ask();
  r.Addressee = "Ada";
  lease.reset();
  auto first = DoAsk(r);
  ASSERT_TRUE(first) << first.error().text();
  // Completes the task between the question and the answer, so the choice was valid when offered
  // and is not when taken.
  Run("UPDATE tasks SET state = 'completed' WHERE id = 'T-3'");
  lease.reset();
  now = AskAt() + kHour;

  auto got = DoAnswer("", {"add-to"});
  ASSERT_TRUE(got) << got.error().text();
  // The first question is closed by the answer although the draft has not moved; the choice is
  // asked for again in a second question.
  EXPECT_EQ(got->Task.State, "draft");
  EXPECT_TRUE(got->Question.Answered());
  std::vector<HumanRequest> qs = Questions("T-9");
  ASSERT_EQ(qs.size(), 2u);
  const HumanRequest& again = qs[1];
  EXPECT_FALSE(again.Answered());
  EXPECT_EQ(again.Question,
            "You chose to add T-9 to T-3, but T-3 is completed now, so it cannot take it. Choose "
            "again.\n\n"
            "Should Kesh file this?");
  // The new question is put by the daemon's scan, and its options say so. The addressee and the
  // agent carry over from the first question.
  EXPECT_EQ(again.AskedBySession, "the daemon's scan");
  EXPECT_EQ(again.AskedAt, now);
  EXPECT_EQ(again.Addressee, "Ada");
  EXPECT_EQ(again.AskAgent, "fenlow");
  EXPECT_TRUE(again.Recommended.empty());
  ASSERT_EQ(again.Options.size(), 3u);
  EXPECT_EQ(again.Options[1].Ref, "T-5");
  for (const QuestionOption& o : again.Options)
    EXPECT_TRUE(o.Consequence.ends_with(" Asked by Kesh.")) << o.Consequence;
  // The event links the new question to the one it replaces by that question's id.
  EXPECT_EQ(EventText("SELECT json_extract(data, '$.asked_again_after') || '|' || actor FROM "
                      "events WHERE kind = "
                      "'asked_human' ORDER BY id DESC LIMIT 1"),
            std::to_string(first->ID) + "|the daemon's scan");

  // The next refusal to take it replaces the preamble rather than adding one.
  Run("UPDATE tasks SET state = 'failed' WHERE id = 'T-5'");
  lease.reset();
  // The id given as plain words chooses the option just as a tick does.
  ASSERT_TRUE(DoAnswer("add-to"));
  qs = Questions("T-9");
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(
      qs[2].Question,
      "You chose to add T-9 to T-5, but T-5 is failed now, so it cannot take it. Choose again.\n\n"
      "Should Kesh file this?");
  // T-3 is completed and T-5 has failed, so the choice to add the draft elsewhere disappears.
  ASSERT_EQ(qs[2].Options.size(), 2u);  // no close task is left
}

TEST_F(DraftAskTest, TheReasonSaysWhatBecameOfTheChosenTask) {
  struct Case {
    std::string change, reason;
  };
  const std::vector<Case> cases = {
      {"UPDATE tasks SET repository = '" + kAskWeb + "' WHERE id = 'T-3'",
       "is in another repository now"},
      {"UPDATE tasks SET state = 'declined' WHERE id = 'T-3'", "is declined now"},
      {"UPDATE tasks SET state = 'folded' WHERE id = 'T-3'", "is in state folded now"},
      {"DELETE FROM tasks WHERE id = 'T-3'", "no longer exists"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case uses a new draft, T-10 to T-13, because the earlier ones keep their questions.
    const std::string id = "T-" + std::to_string(10 + n++);
    // Clears what the case before left behind. T-3 may have been moved, changed or deleted, so it
    // is planted afresh in a state that can take the draft.
    Run("DELETE FROM task_relations");
    Run("DELETE FROM tasks WHERE id = 'T-3'");
    PlantTask("T-3", "ready");
    PlantDraft(id);
    Relate("T-3", id, "related", "judged", 1);
    lease.reset();
    ASSERT_TRUE(DoAsk(Ask(id)));
    Run(c.change);
    lease.reset();
    ASSERT_TRUE(DoAnswer("", {"add-to"}, "app", id));
    std::vector<HumanRequest> qs = Questions(id);
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_EQ(qs[1].Question,
              "You chose to add " + id + " to T-3, but T-3 " + c.reason +
                  ", so it cannot take it. Choose again.\n\nShould Kesh file this?");
  }
}

// An earlier preamble is removed before the new one is added, so repeated refusals never stack up.
// It is removed only when the whole form matches; a question that merely starts with the same
// words is kept complete.
TEST(DraftAskText, AskAgainKeepsOnlyTheQuestionAfterAnEarlierPreamble) {
  EXPECT_EQ(askAgainText("T-9", "T-3", "no longer exists", "File it?"),
            "You chose to add T-9 to T-3, but T-3 no longer exists, so it cannot take it. Choose "
            "again.\n\nFile it?");
  EXPECT_EQ(
      askAgainText(
          "T-9", "T-4", "is blocked now",
          "You chose to add T-9 to T-3, but T-3 no longer exists, so it cannot take it. Choose "
          "again.\n\nFile it?"),
      "You chose to add T-9 to T-4, but T-4 is blocked now, so it cannot take it. Choose "
      "again.\n\nFile it?");
  // Words that merely begin the same way keep whole.
  EXPECT_EQ(askAgainText("T-9", "T-3", "is failed now", "You chose to add this?"),
            "You chose to add T-9 to T-3, but T-3 is failed now, so it cannot take it. Choose "
            "again.\n\nYou chose to "
            "add this?");
}

TEST(DraftAskText, OnlyAnOpenTaskAtTheDraftsAddressTakesIt) {
  Task draft;
  draft.Repository = "remote:github.com/acme/shop";
  Task t;
  // Differs from the draft's repository in letter case only and must still count as the same
  // address.
  t.Repository = "remote:github.com/Acme/Shop";
  for (const char* s : {"ready", "blocked", "active", "waiting_for_human"}) {
    t.State = s;
    EXPECT_TRUE(canTakeDraft(t, draft)) << s;
  }
  for (const char* s : {"draft", "completed", "failed", "declined", "folded"}) {
    t.State = s;
    EXPECT_FALSE(canTakeDraft(t, draft)) << s;
  }
  t.State = "ready";
  t.Repository = "";
  EXPECT_FALSE(canTakeDraft(t, draft));
  // A blank repository is the same as none, so the two addresses match again. A task without one
  // cannot take a draft that has one.
  draft.Repository = " ";
  EXPECT_TRUE(canTakeDraft(t, draft));
}

// ---- settling drafts nobody asked about ----

struct SettleCase {
  // States what the store knows of ses_1 and how old its draft is when the pass runs. `reason` is
  // both the word expected in the event and, when empty, the sign that nothing may be asked.
  std::string name;
  std::optional<Duration> quiet;  // what the quiet test knows of ses_1
  bool unseen = false;
  bool ended = false;
  Duration age{};      // of the draft when the pass runs
  std::string reason;  // empty: not asked
  bool live = true;    // the store has a live test
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class DraftSettleTest : public DraftAskTest, public ::testing::WithParamInterface<SettleCase> {};

// Runs one settling pass over the planted draft and then checks either that nothing was asked or
// that exactly one full question was.
TEST_P(DraftSettleTest, TheSettlingPassAsksForSessionsThatLeftTheirDraftsAlone) {
  const SettleCase& c = GetParam();
  if (!c.live) {
    withLive = false;
    // The live test is installed while the store opens, so leaving it out takes a new opening
    // after the flag is cleared.
    Reopen();
  }
  PlantT9();
  EventData created;
  // Planted with blanks at both ends, while the expected question quotes the reason without them.
  created["why_separate"] = rawOf(std::string("  The cache is fenlow's own lane.  "));
  ASSERT_TRUE(appendEvent(db(), AskAt(), "task_created", "T-9", "ses_1", created));
  lease.reset();
  if (c.quiet) quiet["ses_1"] = *c.quiet;
  if (c.unseen) unseen.insert("ses_1");
  if (c.ended) ended.insert("ses_1");
  // The draft was created at AskAt(), so this gives it exactly the age the case names.
  now = AskAt() + c.age;

  auto swept = ::kesh::work::internal::SQLiteAccess::TasksOf(*store).sweep(Context::Background(), now, false);
  ASSERT_TRUE(swept) << swept.error().text();
  std::vector<HumanRequest> qs = Questions("T-9");
  if (c.reason.empty()) {
    EXPECT_TRUE(qs.empty());
    // A pass with nothing to ask must not leave a journal row either.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.drafts_ask'"), 0);
    return;
  }
  ASSERT_EQ(qs.size(), 1u);
  const HumanRequest& q = qs[0];
  const Task draft = Load("T-9");
  EXPECT_EQ(draft.State, "draft");
  // Builds the expected text with the same function, from the trimmed reason. The search that
  // follows checks for the quoted reason on its own, so the test does not rest on that function
  // alone.
  EXPECT_EQ(q.Question,
            KeshDraftQuestion("The cache is fenlow's own lane.", c.reason, Load("T-3"), draft));
  EXPECT_NE(
      q.Question.find("Why fenlow thinks it is its own task: \"The cache is fenlow's own lane.\""),
      std::string::npos)
      << q.Question;
  EXPECT_EQ(q.AskedBySession, "the daemon's scan");
  EXPECT_EQ(q.AskAgent, "fenlow");
  EXPECT_EQ(q.AskedAt, now);
  EXPECT_EQ(q.Addressee, "");
  EXPECT_EQ(q.Kind, "one_of");
  ASSERT_EQ(q.Options.size(), 3u);
  EXPECT_EQ(q.Options[1].Ref, "T-3");
  for (const QuestionOption& o : q.Options)
    EXPECT_TRUE(o.Consequence.ends_with(" Asked by Kesh.")) << o.Consequence;
  // The event keeps the reason for asking, such as quiet or ended, next to the draft mark.
  EXPECT_EQ(EventText("SELECT json_extract(data, '$.kesh_asked') || '|' || json_extract(data, "
                      "'$.draft') FROM events "
                      "WHERE kind = 'asked_human'"),
            c.reason + "|1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.drafts_ask'"), 1);

  // Asked once: the next pass leaves the waiting question alone.
  now += kHour;
  // An hour later the session still looks idle, so it is the open question that keeps a second one
  // from being asked.
  ASSERT_TRUE(store->core().Housekeep(Context::Background(), now));
  EXPECT_EQ(Questions("T-9").size(), 1u);
}

// A known quiet time decides alone: 59 minutes is too short, 60 is enough, and 10 prevents asking
// even when the session is also said to be unseen and ended. Without one, an ended session is
// asked for after a minute, while an unseen one needs an older draft: 30 minutes is too young, 61
// is enough. A store without the live test asks nothing.
INSTANTIATE_TEST_SUITE_P(
    Sessions, DraftSettleTest,
    ::testing::Values(SettleCase{"quiet_59_minutes", 59 * kMinute, false, false, 3 * kHour, ""},
                      SettleCase{"quiet_60_minutes", 60 * kMinute, false, false, kHour, "quiet"},
                      SettleCase{"quiet_but_said_ended", 10 * kMinute, true, true, 3 * kHour, ""},
                      SettleCase{"unseen_draft_30_minutes_old", std::nullopt, true, false,
                                 30 * kMinute, ""},
                      SettleCase{"unseen_draft_61_minutes_old", std::nullopt, true, false,
                                 61 * kMinute, "unseen"},
                      SettleCase{"ended", std::nullopt, false, true, kMinute, "ended"},
                      SettleCase{"live", std::nullopt, false, false, 3 * kHour, ""},
                      SettleCase{"no_live_test", std::nullopt, true, true, 3 * kHour, "", false}),
    [](const ::testing::TestParamInfo<SettleCase>& i) { return i.param.name; });

TEST_F(DraftAskTest, OneSessionsDraftsAreAskedTogetherOldestFirstOrNotAtAll) {
  PlantDraft("T-9");
  PlantDraft("T-10");
  // Created one minute before the others, so it must come first although it is planted third.
  PlantDraft("T-11", "ses_1", AskAt() - kMinute);
  PlantDraft("T-12", "ses_2");
  // Makes the database refuse the question on T-10, which comes after T-11 and T-9 of the same
  // session. The failure thus strikes when part of the group has been written.
  Run("CREATE TRIGGER refuse_t10 BEFORE INSERT ON human_requests WHEN NEW.task_id = 'T-10' BEGIN "
      "SELECT "
      "RAISE(ABORT, 'the test refuses T-10'); END");
  lease.reset();
  ended = {"ses_1", "ses_2"};
  now = AskAt() + kHour;

  auto swept = ::kesh::work::internal::SQLiteAccess::TasksOf(*store).sweep(Context::Background(), now, false);
  ASSERT_FALSE(swept);
  EXPECT_NE(swept.error().text().find("work: filing the question on T-10"), std::string::npos)
      << swept.error().text();
  EXPECT_NE(swept.error().text().find("the test refuses T-10"), std::string::npos);
  // The questions on T-11 and T-9 are gone too: the drafts of one session are asked about in one
  // transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);  // ses_2 waits for the next pass
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'asked_human'"), 0);

  Run("DROP TRIGGER refuse_t10");
  lease.reset();
  ASSERT_TRUE(store->core().Housekeep(Context::Background(), now));
  auto st = db().Prepare("SELECT task_id FROM human_requests ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> order;
  while (true) {
    auto row = st->Step();
    // Asserts on the step before looking at its row, so a database error fails the test and is not
    // mistaken for the end of the rows.
    ASSERT_TRUE(row);
    if (!*row) break;
    order.push_back(st->Text(0));
  }
  st->Reset();
  // Oldest first within a session, then the other session. T-9 comes before T-10, which comparing
  // the ids as plain text would reverse.
  EXPECT_EQ(order, (std::vector<std::string>{"T-11", "T-9", "T-10", "T-12"}));
  // One journal row for each session, not for each question: two rows for four questions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.drafts_ask'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE asked_at = '" + stamp(now) + "'"), 4);
}

// Asking for available work settles idle drafts on the way, so the question appears without a
// separate sweep. Four drafts from three ended sessions show which are asked about and which are
// left alone.
TEST_F(DraftAskTest, OfferingWorkFirstAsksAboutAnEndedSessionsDraftButNeverTwice) {
  Draft d;
  d.Title = "Cache the price list";
  d.Summary = "Pages will load the prices faster.";
  d.Assignment = "fenlow";
  d.Repository = kAskShop;
  d.BySession = "ses_1";
  d.ByAgent = "fenlow";
  d.WhySeparate = "The cache belongs to fenlow's lane.";
  d.IdempotencyKey = "k1";
  lease.reset();
  auto made = store->Create(Context::Background(), std::move(d));
  ASSERT_TRUE(made) << made.error().text();
  // The later checks need a draft, so the test stops here if creating the task gave it another
  // state.
  ASSERT_EQ(made->State, "draft");
  const std::string id = made->ID;
  // Already asked by its own session: never asked again.
  PlantDraft("T-20", "ses_2");
  Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind) VALUES "
      "('T-20', 'File it?', "
      "'ses_2', '" +
      stamp(AskAt()) + "', 'one_of')");
  // A mirel item leaves mirel's queue when its plan stops, and becomes the
  // owner's to decide; while the plan moves it is mirel's.
  Run("INSERT INTO plans (id, title, state, repository, created_at, updated_at) VALUES ('P-2', "
      "'plan', 'stopped', '" +
      kAskShop + "', 'x', 'x'), ('P-3', 'plan', 'in_motion', '" + kAskShop + "', 'x', 'x')");
  PlantTask("T-21", "draft", kAskShop, "ses_3", AskAt(), "P-2/api");
  PlantTask("T-22", "draft", kAskShop, "ses_3", AskAt(), "P-3/api");
  lease.reset();
  ended = {"ses_1", "ses_2", "ses_3"};
  now = AskAt() + kMinute;

  // The request comes from an agent and a session with no tie to the drafts, so settling does not
  // depend on who asks for work.
  AvailableReq req;
  req.Agent = "ozzie";
  req.Session = "ses_o";
  req.Repository = kAskShop;
  auto offers = store->Available(Context::Background(), req);
  ASSERT_TRUE(offers) << offers.error().text();
  std::vector<HumanRequest> qs = Questions(id);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_NE(qs[0].Question.find(
                "fenlow's session ended without asking you about this draft, so Kesh is asking."),
            std::string::npos)
      << qs[0].Question;
  EXPECT_NE(qs[0].Question.find("\"The cache belongs to fenlow's lane.\""), std::string::npos)
      << qs[0].Question;
  EXPECT_EQ(Questions("T-20").size(), 1u);
  // One question each for the created draft and T-21, whose plan has stopped. T-20 keeps the one
  // planted for it, and T-22 has none because its plan is in motion.
  EXPECT_EQ(Questions("T-21").size(), 1u);
  EXPECT_EQ(Questions("T-22").size(), 0u);

  now += kHour;
  ASSERT_TRUE(store->Available(Context::Background(), req));
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store).sweep(Context::Background(), now, false));
  // Still those three an hour later, after another request for work and a sweep.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 3);
}

TEST_F(DraftAskTest, AStoreOpenedWithoutTheSettlingSeamAsksNothing) {
  PlantDraft("T-9");
  lease.reset();
  ended = {"ses_1"};
  store.reset();
  Options o;
  o.Now = [this] { return now; };
  Configure(o);
  // With empty seams nothing settles drafts, neither a request for work nor a sweep, although the
  // session has ended.
  auto s = internal::OpenWith(dir.Sub("work.db"), std::move(o), internal::Seams{});
  ASSERT_TRUE(s) << s.error().text();
  store = std::move(*s);
  AvailableReq req;
  req.Agent = "ozzie";
  req.Session = "ses_o";
  ASSERT_TRUE(store->Available(Context::Background(), req));
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store).sweep(Context::Background(), now, false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);
  lease.reset();
  // The default open settles at once.
  Reopen();
  // The same draft is asked about by opening the store the default way, which shows that only the
  // seam was holding the question back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-9'"), 1);
}

TEST_F(DraftAskTest, ASessionSettledBeforeAFailingOneKeepsItsQuestions) {
  PlantDraft("T-9");
  PlantDraft("T-12", "ses_2");
  // Only the second session's draft is refused, so its failure comes after the first session has
  // been settled.
  Run("CREATE TRIGGER refuse_t12 BEFORE INSERT ON human_requests WHEN NEW.task_id = 'T-12' BEGIN "
      "SELECT "
      "RAISE(ABORT, 'the test refuses T-12'); END");
  lease.reset();
  ended = {"ses_1", "ses_2"};
  // The call as a whole reports the failure, yet the first session's question stays. Each session
  // has its own transaction, so a failing one does not undo those settled before it.
  ASSERT_FALSE(store->core().Housekeep(Context::Background(), now));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-9'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE task_id = 'T-12'"), 0);
}

}  // namespace
}  // namespace kesh::work
