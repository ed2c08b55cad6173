/*
 * Tests how a filing that resembles existing work is paused: the create returns a Pause error with
 * a sentence and the item to close, and nothing is kept but the record of the pause. Tasks,
 * attempts and issues are planted with SQL, and Filing attaches the judgement that would trigger a
 * pause. A filer answers by filing again under the same key with separate_from, which turns the
 * pause into a task with relations. The last tests cover which task a session holds and the daily
 * ceiling on model attempts. Planting and reading go through db(), so lease is reset before the
 * store is called again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "journal/in_context.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/tasks/addenda.h"
#include "work/core/guidance.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Serves as the fixture's starting clock and as the base of the planted timestamps, so a test can
// work out the expected at value with stamp(P0()).
Time P0() { return FromCivil(2026, 6, 3, 10, 0); }
const std::string kPauseRepo = "remote:github.com/acme/shop";
const std::string kOther = "remote:github.com/acme/bank";

Label L(const std::string& task, const std::string& label, const std::string& sentence = "") {
  return Label{task, label, "", sentence};
}

class PauseTest : public testdata::StoreFixture {
 public:
  PauseTest() : StoreFixture(P0()) {}
  // Log lines are kept in logged, because a pause that could not be recorded is reported there and
  // not in the returned error.
  void Configure(Options& o) override {
    o.Logf = [this](std::string_view line) { logged.emplace_back(line); };
  }
  Draft Filing(const std::string& key, std::vector<Label> labels = {}) {
    Draft d;
    d.Title = "Show prices on the card";
    d.Summary = "Owners will see what each plan costs.";
    d.Assignment = "builder";
    d.Repository = kPauseRepo;
    d.BySession = "ses_1";
    d.ByAgent = "planner";
    d.IdempotencyKey = key;
    // Without labels Judged stays unset. That makes Filing("k") a bare retry: the same key with no
    // judgement at all.
    if (!labels.empty()) d.Judged = Judgment{std::move(labels), ""};
    return d;
  }
  Result<Task> Create(Draft d) {
    lease.reset();
    return store->Create(Context::Background(), std::move(d));
  }
  // The number in id matters to the tests: a new filing takes the number after the highest one
  // planted, so planting T-5 and T-6 makes the next task T-7.
  void PlantTask(const std::string& id, const std::string& state, const std::string& repo = kPauseRepo,
                 const std::string& title = "Prices everywhere") {
    Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository, repository_key) VALUES ('" + id + "', '" + title + "', 'builder', 'me', '" + state +
        "', 's0', '" + stamp(P0()) + "', '" + stamp(P0()) + "', '" + repo + "', lower('" + repo + "'))");
    lease.reset();
  }
  // started is an offset from P0(), which lets a test order the attempts in time. An ended attempt
  // lasts one minute, and a NULL ended_at marks one that is still live.
  void PlantAttempt(const std::string& task, const std::string& session, const std::string& agent, int n,
                    bool ended, Duration started) {
    Run("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at) VALUES ('" + task + "', " +
        std::to_string(n) + ", '" + session + "', '" + agent + "', '" + stamp(P0() + started) + "', " +
        (ended ? "'" + stamp(P0() + started + kMinute) + "'" : std::string("NULL")) + ")");
    lease.reset();
  }
  void PlantIssue(int n, const std::string& title, const std::string& author) {
    Run("INSERT INTO issue_cache (repository_key, number, state, title, author, updated_at, seen_at) VALUES (lower('" +
        kPauseRepo + "'), " + std::to_string(n) + ", 'open', '" + title + "', '" + author + "', 'x', 'x')");
    lease.reset();
  }
  void LinkIssue(const std::string& task, int n) {
    Run("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('" + task + "', lower('" +
        kPauseRepo + "'), " + std::to_string(n) + ", 'x')");
    lease.reset();
  }
  // The rows a paused filing must not leave (its pause is journalled).
  std::string Snapshot() {
    std::string out;
    for (const char* sql : {"SELECT COUNT(*) FROM tasks", "SELECT COUNT(*) FROM events",
                            "SELECT COUNT(*) FROM journal WHERE kind <> 'work.pause'",
                            "SELECT COUNT(*) FROM task_relations"}) {
      out += std::to_string(Count(sql)) + " ";
    }
    // The counts above were read through db(), so the lease is given up here and a caller can go
    // straight on to the store.
    lease.reset();
    return out;
  }
  std::string Text(const std::string& sql) {
    auto st = db().PrepareUncached(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    std::string out = row && *row ? st->Text(0) : "";
    // The statement was prepared on db(), so it is let go before the lease. out already holds its
    // own copy of the text.
    st = {};
    lease.reset();
    return out;
  }
  std::vector<Label> StoredLabels(const std::string& key) {
    std::vector<Label> out;
    // The labels are one JSON text in the table. Decoding them lets a test compare their order as
    // well as their content.
    EXPECT_TRUE(json::DecodeInto(Text("SELECT labels FROM create_pauses WHERE idempotency_key = '" + key + "'"), out));
    return out;
  }
  std::vector<Relation> RelationsOf(const std::string& task) {
    lease.reset();
    auto got = store->Relations(Context::Background(), task);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<Relation>{};
  }
  // Builds one item for PauseSentence, with the label pointed at the item it was resolved to. A
  // gh#12 label that led to T-9 becomes Row(gh, "T-9", ...), which keeps the label's word and
  // sentence and replaces its task.
  static pauseRow Row(const Label& l, const std::string& id, const std::string& state,
                      const std::string& title = "Prices everywhere", const std::string& who = "builder") {
    Task t;
    t.ID = id;
    t.State = state;
    t.Title = title;
    t.Assignment = who;
    Label re = l;
    re.Task = id;
    return pauseRow{re, t};
  }

  std::vector<std::string> logged;
};

TEST_F(PauseTest, ASameFixPausesWithNothingWrittenAndABareRetryGetsTheStoredSentence) {
  PlantTask("T-5", "ready");
  PlantTask("T-6", "active");
  const Label five = L("T-5", "same_fix", "both fix the price card");
  const Label six = L("T-6", "related", "the same page");
  // Taken after the planting, so T-5 and T-6 are already counted and any difference comes from the
  // paused create.
  const std::string before = Snapshot();
  auto paused = Create(Filing("k", {five, six}));
  ASSERT_FALSE(paused);
  const Pause* p = AsPause(paused.error());
  ASSERT_NE(p, nullptr) << paused.error().text();
  // The expected text comes from PauseSentence, so this checks which items are shown and in what
  // order, not the wording.
  const std::string want = PauseSentence(kPauseRepo, {Row(five, "T-5", "ready"), Row(six, "T-6", "active")});
  EXPECT_EQ(p->Sentence, want);
  // Of the two labels only same_fix calls for a pause, so the task to close is T-5 and not the
  // related T-6.
  EXPECT_EQ(p->CloseTask, "T-5");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StoredLabels("k"), (std::vector<Label>{five, six}));
  EXPECT_EQ(Text("SELECT repository || '|' || at || '|' || sentence FROM create_pauses"),
            kPauseRepo + "|" + stamp(P0()) + "|" + want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.pause'"), 1);

  // A bare retry, with or without a judgement, is told the same and writes nothing.
  now += kMinute;
  const std::string recorded = Snapshot();
  // The second retry brings a new judgement that would not pause by itself, as it only calls T-6
  // related. The stored pause still wins, so a changed judgement does not replace an answer about
  // T-5.
  for (const Draft& retry : {Filing("k"), Filing("k", {L("T-6", "related")})}) {
    auto again = Create(retry);
    ASSERT_FALSE(again);
    ASSERT_NE(AsPause(again.error()), nullptr);
    EXPECT_EQ(AsPause(again.error())->Sentence, want);
    EXPECT_EQ(Snapshot(), recorded);
  }
  // The clock has moved on a minute, so the old time shows that the retries did not rewrite the
  // stored pause.
  EXPECT_EQ(Text("SELECT at FROM create_pauses"), stamp(P0()));

  // The paused filing took no number.
  auto next = Create(Filing("other"));
  ASSERT_TRUE(next) << next.error().text();
  // T-6 is the highest planted number. Had the pause used one up, this task would be T-8.
  EXPECT_EQ(next->ID, "T-7");

  // Answering T-5 with separate_from files it apart, T-6 still related.
  Draft answer = Filing("k");
  // Entries are trimmed and blank ones dropped, and the reason is trimmed too. The answer carries
  // no judgement, so the relation to T-6 has to come from the labels stored with the pause.
  answer.SeparateFrom = {" T-5 ", ""};
  answer.SeparateReason = "  This one is the invoice side. ";
  auto filed = Create(answer);
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(filed->ID, "T-8");
  // T-5 appears once, as separate with the filer's reason, and its same_fix label leaves no
  // relation of its own. T-6 keeps the judged label and sentence.
  EXPECT_EQ(RelationsOf("T-8"),
            (std::vector<Relation>{{"T-5", "T-8", "separate", "This one is the invoice side.", "filing", "ses_1"},
                                   {"T-6", "T-8", "related", "the same page", "judged", "ses_1"}}));
  EXPECT_EQ(Text("SELECT actor || ' ' || data FROM events WHERE kind = 'separated' AND task_id = 'T-8'"),
            "ses_1 {\"from\":[\"T-5\"],\"reason\":\"This one is the invoice side.\"}");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.related_check') FROM events WHERE kind = 'task_created' AND "
                 "task_id = 'T-8'"),
            "separated");
  // Once the pause is answered, the key leads to the filed task.
  auto replay = store->Replay(Context::Background(), "k");
  ASSERT_TRUE(replay);
  ASSERT_TRUE(replay->Task);
  EXPECT_EQ(replay->Task->ID, "T-8");
}

TEST_F(PauseTest, AnsweringOnlySomeOfThePausingItemsPausesAgainWithTheNote) {
  PlantTask("T-5", "ready");
  PlantTask("T-6", "ready");
  PlantTask("T-8", "blocked");
  const Label five = L("T-5", "same_fix"), eight = L("T-8", "part_of"), six = L("T-6", "related");
  Draft d = Filing("k2", {five, six, eight});
  d.SeparateFrom = {"T-5"};
  d.SeparateReason = "Another shop.";
  const std::string before = Snapshot();
  auto paused = Create(d);
  ASSERT_FALSE(paused);
  const Pause* p = AsPause(paused.error());
  ASSERT_NE(p, nullptr) << paused.error().text();
  const pauseRow r5 = Row(five, "T-5", "ready"), r6 = Row(six, "T-6", "ready"), r8 = Row(eight, "T-8", "blocked");
  // T-5 is answered, so the sentence returned now leaves it out and a note is added at the end.
  // T-6 is only related and needs no answer, so the note asks for T-8 alone.
  EXPECT_EQ(p->Sentence, PauseSentence(kPauseRepo, {r8, r6}) +
                             "\n\nYour separate_from T-5 was noted; repeat it with your answer for T-8.");
  EXPECT_EQ(p->CloseTask, "T-8");
  // The stored sentence lists T-5 as well and has no note, because the partial answer is not kept:
  // the next filing must name T-5 again. Sentence and labels share the order T-8, T-5, T-6,
  // although the filing gave T-5, T-6, T-8.
  EXPECT_EQ(Text("SELECT sentence FROM create_pauses WHERE idempotency_key = 'k2'"),
            PauseSentence(kPauseRepo, {r8, r5, r6}));
  EXPECT_EQ(StoredLabels("k2"), (std::vector<Label>{eight, five, six}));
  EXPECT_EQ(Snapshot(), before);

  // Answering both files it, apart from both.
  d.SeparateFrom = {"T-5", "T-8"};
  // With the judgement removed, the labels come from the stored pause. That is why three relations
  // are expected: two separate ones and the related T-6.
  d.Judged.reset();
  auto filed = Create(d);
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(RelationsOf(filed->ID).size(), 3u);
}

TEST_F(PauseTest, LabelsThatNeverPauseAndTheIssueItems) {
  PlantTask("T-4", "active");                         // the filing session holds it
  PlantTask("T-5", "ready");                          // the filing's discovered_from
  PlantTask("T-6", "ready", kOther);                  // another repository
  PlantTask("T-7", "completed");
  PlantTask("T-9", "waiting_for_human", kPauseRepo, "Price rounding");
  PlantTask("T-10", "ready");
  // The agent is compared trimmed and without regard to case, so this attempt belongs to the
  // filing's agent, planner.
  PlantAttempt("T-4", "ses_1", "  PLANNER ", 1, false, kMinute);
  // If the agent were ignored, this newer attempt would make T-10 the held task, and the same_fix
  // case on T-4 would pause.
  PlantAttempt("T-10", "ses_1", "reviewer", 1, false, 2 * kMinute);  // newer, but as another agent
  // A label can fail to pause in two ways. On the task the session holds, or the one the work was
  // discovered from, same_fix is weakened to a related relation. A label that names another
  // repository's task, a completed or unknown one or an unknown issue, or that uses an unknown
  // word, is dropped and leaves no relation.
  struct Case {
    std::string name;
    Label label;
    std::vector<Relation> related;  // with the new task written as NEW
  } cases[] = {
      {"related only", L("T-10", "related", "same page"), {{"T-10", "NEW", "related", "same page", "judged", "ses_1"}}},
      {"same_fix on the task the session holds", L("T-4", "same_fix", "mine"),
       {{"T-4", "NEW", "related", "mine", "judged", "ses_1"}}},
      {"same_fix on discovered_from", L("T-5", "same_fix"), {{"T-5", "NEW", "related", "", "judged", "ses_1"}}},
      {"same_fix in another repository", L("T-6", "same_fix"), {}},
      {"same_fix on a completed task", L("T-7", "same_fix"), {}},
      {"same_fix on no task", L("T-99", "same_fix"), {}},
      {"same_fix on an issue nobody has", L("gh#44", "same_fix"), {}},
      {"an unknown label word", L("T-10", "duplicate"), {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = Filing("never-" + std::to_string(++n), {c.label});
    d.DiscoveredFrom = "T-5";
    auto filed = Create(d);
    ASSERT_TRUE(filed) << filed.error().text();
    std::vector<Relation> want = c.related;
    // The new id is known only after the filing, so it replaces NEW here.
    for (Relation& r : want) r.B = filed->ID;
    EXPECT_EQ(RelationsOf(filed->ID), want);
  }

  // An open issue nobody took pauses on the issue itself.
  PlantIssue(12, "Prices on the card", "octocat");
  const Label gh = L("gh#12", "same_fix");
  // No task is linked to issue 12 yet, so the issue itself is the item to close, and its author
  // stands in the sentence where a task's assignment would.
  auto on_issue = Create(Filing("gh-1", {gh}));
  ASSERT_FALSE(on_issue);
  ASSERT_NE(AsPause(on_issue.error()), nullptr) << on_issue.error().text();
  EXPECT_EQ(AsPause(on_issue.error())->CloseTask, "gh#12");
  EXPECT_EQ(AsPause(on_issue.error())->Sentence,
            PauseSentence(kPauseRepo, {Row(gh, "gh#12", "open", "Prices on the card", "octocat")}));
  EXPECT_NE(AsPause(on_issue.error())->Sentence.find("gh#12 · octocat · open · \u201cPrices on the card\u201d"),
            std::string::npos);

  // Linked to the open T-9, it pauses on T-9.
  LinkIssue("T-9", 12);
  // A new key is needed: gh-1 already has a stored pause, and a filing under it would get the old
  // sentence about the issue.
  auto on_task = Create(Filing("gh-2", {gh}));
  ASSERT_FALSE(on_task);
  ASSERT_NE(AsPause(on_task.error()), nullptr) << on_task.error().text();
  EXPECT_EQ(AsPause(on_task.error())->CloseTask, "T-9");
  EXPECT_EQ(AsPause(on_task.error())->Sentence,
            PauseSentence(kPauseRepo, {Row(gh, "T-9", "waiting_for_human", "Price rounding")}));
  // The stored label names T-9 and not gh#12, so an answer given as gh#12 has to be resolved
  // through the same link before it can match.
  EXPECT_EQ(StoredLabels("gh-2"), std::vector<Label>{L("T-9", "same_fix")});

  // separate_from the issue answers it through its task.
  Draft apart = Filing("gh-2");
  apart.SeparateFrom = {"gh#12"};
  apart.SeparateReason = "Rounding is not display.";
  auto filed = Create(apart);
  ASSERT_TRUE(filed) << filed.error().text();
  EXPECT_EQ(RelationsOf(filed->ID),
            (std::vector<Relation>{{"T-9", filed->ID, "separate", "Rounding is not display.", "filing", "ses_1"}}));
}

TEST_F(PauseTest, SeparateFromIsCheckedAndNormalised) {
  PlantTask("T-4", "completed");
  PlantTask("T-5", "folded");
  PlantTask("T-9", "ready", kOther);  // the repository of a separate_from task is not compared
  // Issue 12 gets no row in the issue cache. The link alone must lead from gh#12 to T-9.
  LinkIssue("T-9", 12);
  PlantIssue(14, "Old prices", "octocat");
  // gh#12, "T-9" and "T-9 " all come down to one task and give one relation. A list of blanks
  // counts as no separate_from, so its empty reason is accepted, while a real entry with a blank
  // reason is refused. In the last row T-9 is valid, but the unknown T-77 still refuses the whole
  // filing.
  struct Case {
    std::string name;
    std::vector<std::string> from;
    std::string reason;
    std::string refusal;  // empty: filed
    std::string task;     // the refusal's task
    std::vector<std::string> separated;
  } cases[] = {
      {"blank entries only", {"", "  "}, "", "", "", {}},
      {"no reason",
       {"T-9"},
       " ",
       "create: with separate_from — one sentence on how this work differs. It is required: the reason is kept beside "
       "the two tasks, so nobody later folds them into one.",
       "",
       {}},
      {"an issue linked to an open task", {"gh#12", "T-9", "T-9 "}, "Different.", "", "", {"T-9"}},
      {"an open issue nobody took", {"gh#14"}, "Different.", "", "", {"gh#14"}},
      {"a completed task",
       {"T-4"},
       "Different.",
       "separate_from names T-4, and T-4 is completed — only an open task can be filed apart from. Leave T-4 out of "
       "separate_from.",
       "T-4",
       {}},
      {"a folded task",
       {"T-5"},
       "Different.",
       "separate_from names T-5, and T-5 is in state folded — only an open task can be filed apart from. Leave T-5 "
       "out of separate_from.",
       "T-5",
       {}},
      {"an unknown issue",
       {"gh#30"},
       "Different.",
       "separate_from names gh#30, and Kesh's copy of " + kPauseRepo + " holds no open issue #30 — name the items Kesh "
       "showed you.",
       "gh#30",
       {}},
      {"no such task",
       {"T-9", "T-77"},
       "Different.",
       "separate_from names T-77, and there is no such task — name the tasks Kesh showed you.",
       "T-77",
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = Filing("sep-" + std::to_string(++n));
    d.SeparateFrom = c.from;
    d.SeparateReason = c.reason;
    const std::string before = Snapshot();
    auto got = Create(d);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      const Refusal* r = AsRefusal(got.error());
      ASSERT_NE(r, nullptr) << got.error().text();
      EXPECT_EQ(r->sentence, c.refusal);
      EXPECT_EQ(r->task, c.task);
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> separated;
    // The new task can stand on either side of a relation, so the other end is the item it was set
    // apart from.
    for (const Relation& r : RelationsOf(got->ID)) separated.push_back(r.A == got->ID ? r.B : r.A);
    EXPECT_EQ(separated, c.separated);
    // The event is expected only when something was set apart, so the list of blanks must not
    // write one.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'separated' AND task_id = '" + got->ID + "'"),
              c.separated.empty() ? 0 : 1);
    lease.reset();
  }
}

TEST_F(PauseTest, APausedFilingKeepsNoReceiptOfTheRequest) {
  PlantTask("T-5", "ready");
  // The pending request reaches Create through the context. The pause is recorded, but the filing
  // did not happen, so no receipt may be written and the request must not end up held.
  journal::Pending p;
  p.command_id = "c-1";
  p.verb = "work.create";
  p.request_hash = "h";
  p.reply = [] { return Result<std::string>(std::string(R"({"ok":true})")); };
  lease.reset();
  auto paused = store->Create(journal::WithPending(Context::Background(), &p), Filing("k", {L("T-5", "same_fix")}));
  ASSERT_FALSE(paused);
  ASSERT_NE(AsPause(paused.error()), nullptr) << paused.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM create_pauses"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts"), 0);
  EXPECT_FALSE(p.Held());
}

TEST_F(PauseTest, APauseThatCannotBeRecordedIsStillAnsweredAndJudgedAgain) {
  PlantTask("T-5", "ready");
  // Only inserts into create_pauses fail, so the judgement still runs and just the record of the
  // pause is lost. The filer must get the pause all the same.
  Run("CREATE TRIGGER no_pauses BEFORE INSERT ON create_pauses BEGIN SELECT RAISE(ABORT, 'pauses are off'); END");
  lease.reset();
  const std::string before = Snapshot();
  // With nothing stored, the second round is judged from the start and logs a line of its own, so
  // the number of log lines equals the round.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto paused = Create(Filing("k", {L("T-5", "same_fix")}));
    ASSERT_FALSE(paused);
    ASSERT_NE(AsPause(paused.error()), nullptr) << paused.error().text();
    EXPECT_EQ(AsPause(paused.error())->CloseTask, "T-5");
    ASSERT_EQ(logged.size(), static_cast<size_t>(round));
    EXPECT_TRUE(logged.back().starts_with("kesh: the paused filing under key \"k\" could not be recorded, so a bare "
                                          "retry is judged again: work: recording a paused filing: "))
        << logged.back();
    EXPECT_TRUE(logged.back().ends_with("pauses are off\n")) << logged.back();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM create_pauses"), 0);
    EXPECT_EQ(Snapshot(), before);
  }
  // With nothing stored, a bare retry is a new filing.
  auto bare = Create(Filing("k"));
  // T-5 is still open, but this filing has neither a judgement nor a stored pause that points to
  // it, so it goes through.
  ASSERT_TRUE(bare) << bare.error().text();
}

TEST_F(PauseTest, WhatASessionHoldsAndHeld) {
  PlantTask("T-1", "active");
  PlantTask("T-2", "active");
  PlantTask("T-3", "ready");
  PlantAttempt("T-1", "ses_1", "Planner", 1, false, kMinute);
  PlantAttempt("T-2", "ses_1", "reviewer", 1, false, 2 * kMinute);
  PlantAttempt("T-3", "ses_1", "builder", 1, true, 3 * kMinute);
  // Only live attempts count. A named agent finds its own attempt, T-1 for planner, while an empty
  // agent takes the session's newest, T-2. T-3's attempt has ended, so builder holds nothing, and
  // an empty session matches nothing.
  struct Case {
    std::string session, agent, want;
  } live[] = {{"ses_1", " planner ", "T-1"}, {"ses_1", "", "T-2"}, {" ses_1 ", "REVIEWER", "T-2"},
              {"ses_1", "builder", ""},      {"", "planner", ""},  {"ses_2", "", ""}};
  for (const Case& c : live) {
    SCOPED_TRACE(c.session + "/" + c.agent);
    auto got = liveAttemptAs(db(), c.session, c.agent);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Ended attempts count here, so T-3 is found. match says whether the agent must agree: planner
  // did not work on T-3, which gives nothing with true and T-3 with false.
  struct Held {
    std::string task, agent;
    bool match;
    std::string want;
  } held[] = {{"T-3", "BUILDER ", true, "T-3"}, {"T-3", "planner", true, ""}, {"T-3", "planner", false, "T-3"},
              {"", "builder", false, ""},       {"T-9", "", false, ""}};
  for (const Held& c : held) {
    SCOPED_TRACE(c.task + "/" + c.agent);
    auto got = heldEverAs(db(), "ses_1", c.task, c.agent, c.match);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PauseTest, ModelAttemptsStopAtTheCeilingAndStartAgainTheNextDay) {
  for (int i = 0; i < 2; ++i) {
    auto got = store->TakeModelAttempt(Context::Background(), kRelatedWorkPurpose, 2);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got);
  }
  // Counted after both allowed attempts. Reaching the ceiling is a plain false and not an error,
  // and it must add nothing to the journal.
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  lease.reset();
  auto refused = store->TakeModelAttempt(Context::Background(), kRelatedWorkPurpose, 2);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.model_attempt'"), 2);
  lease.reset();
  // Each purpose has a count of its own, so the sweep is allowed although related work has reached
  // its ceiling.
  auto sweep = store->TakeModelAttempt(Context::Background(), kRelatedWorkSweepPurpose, kRelatedWorkSweepCeiling);
  ASSERT_TRUE(sweep);
  EXPECT_TRUE(*sweep);
  // Attempts are counted per local calendar day, so the expected day is worked out with the local
  // offset and padded with zeros to match the stored text.
  const Civil c = ToCivil(now, LocalOffset(now));
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", static_cast<int>(c.year), c.month, c.day);
  EXPECT_EQ(Text("SELECT group_concat(day || ' ' || purpose || ' ' || attempts, ', ') FROM model_attempts"),
            std::string(day) + " related_work 2, " + day + " related_work_sweep 1");
}

TEST_F(PauseTest, TwoProcessesTakeNoMoreThanTheCeilingBetweenThem) {
  lease.reset();
  // The store is closed before the fork, because an SQLite connection must not be carried into a
  // child process. Each child opens the file for itself.
  store.reset();
  // Both children use this one fixed time, so they count against the same day even if the real
  // clock passes midnight.
  const Time at = now;
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    Options o;
    o.Now = [at] { return at; };
    auto s = SQLite::Open(dir.Sub("work.db"), o);
    // A child can report only through its exit code. Real counts run from 0 to 100, so 201 and 202
    // can mark a failed open and a failed take, and both stay within the 255 that an exit status
    // can hold.
    if (!s) return 201;
    int taken = 0;
    for (int i = 0; i < 100; ++i) {
      auto got = (*s)->TakeModelAttempt(Context::Background(), kRelatedWorkPurpose, kRelatedWorkCeiling);
      if (!got) return 202;
      taken += *got ? 1 : 0;
    }
    return taken;
  });
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_LE(codes[0], 100);
  EXPECT_LE(codes[1], 100);
  // The two children ask 200 times in all against a ceiling of 150. The split between them is left
  // to chance, but the sum must be exact: if one process could read the count while the other was
  // changing it, more than 150 would be granted.
  EXPECT_EQ(codes[0] + codes[1], 150);
  Reopen();
  EXPECT_EQ(Count("SELECT attempts FROM model_attempts WHERE purpose = 'related_work'"), 150);
  lease.reset();
  auto spent = store->TakeModelAttempt(Context::Background(), kRelatedWorkPurpose, kRelatedWorkCeiling);
  ASSERT_TRUE(spent);
  EXPECT_FALSE(*spent);

  // Past the local midnight the day counts afresh.
  const Civil c = ToCivil(now, LocalOffset(now));
  // One second past the next local midnight, in the same offset, which is the earliest part of a
  // new day.
  now = FromCivil(c.year, c.month, c.day + 1, 0, 0, 1, 0, LocalOffset(now));
  auto fresh = store->TakeModelAttempt(Context::Background(), kRelatedWorkPurpose, kRelatedWorkCeiling);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  // The new day gets a row of its own and starts at 1, while the old row stays at 150. Hence two
  // rows with a minimum of 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_attempts WHERE purpose = 'related_work'"), 2);
  EXPECT_EQ(Count("SELECT MIN(attempts) FROM model_attempts WHERE purpose = 'related_work'"), 1);
}

}  // namespace
}  // namespace kesh::work
