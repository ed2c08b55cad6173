/*
 * Checks the reads of recent work against a real store: what completed, what ended, each agent's
 * last finish and the questions others answered. Tasks are mostly filed, claimed and finished
 * through the store's own verbs under a clock the tests set, while raw SQL plants what those verbs
 * would not leave behind, such as late completions or damaged times. A task's session is
 * remembered when it is claimed, and the later verbs look it up there. Tests set the clock before
 * each verb, drop the lease before going to the store, and then read from one fixed instant.
 */
#include "work/board/recent.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "work/core/questions.h"
#include "work/core/refstate.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// The clock starts an hour ahead of Since(), which leaves room for work that ended too early to be
// read.
Time R0() { return FromCivil(2026, 8, 3, 9, 0); }
// The instant the reads ask from.
Time Since() { return R0() + kHour; }
const std::string kRecentRepo = "github.com/acme/shop";

// Complete, Fail and Ask expect a task that came from Held, because only Held records its session.
// The members are public so that the free functions Build and PlantCompletions can drive the
// fixture too.
class RecentTest : public testdata::StoreFixture {
 public:
  RecentTest() : StoreFixture(R0()) {}
  void Configure(Options& o) override {
    // Both callbacks capture the fixture and look at its fields when called, so a test can change
    // sponsorName or rules halfway through and affect only what follows.
    o.Sponsor = [this] { return std::pair<std::string, std::string>(sponsorName, "the test"); };
    // With rules off there is no rule to apply and the question waits for an answer. With it on,
    // R1 matches whatever facts it is given and carries the same two options that Ask offers.
    o.RuleFor = [this](const RuleFacts& f, Rule* r) {
      if (!rules) return false;
      *r = Rule{"R1", "ann", f, kRecentRepo, {"staging"}, {{"prod", "production"}, {"staging", "staging"}},
                R0() - kHour, std::nullopt, std::nullopt};
      return true;
    };
  }

  std::string File(const std::string& agent = "builder") {
    lease.reset();
    Draft d;
    // The counter goes up here, before the key below uses it, so each task has its own title and
    // idempotency key. The first one filed is "Tidy the build 1", a title that later checks spell
    // out.
    d.Title = fmt::format("Tidy the build {}", ++filed);
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = agent;
    d.Repository = kRecentRepo;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = fmt::format("key-{}", filed);
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    // A function that returns a value cannot use ASSERT, so a failed create is recorded above and
    // the caller gets an empty id.
    return t ? t->ID : "";
  }
  void Claim(const std::string& task, const std::string& session, const std::string& agent = "builder") {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kRecentRepo;
    r.Session = session;
    r.Agent = agent;
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    // ASSERT returns from this helper only. The calling test carries on, with the failure
    // recorded.
    ASSERT_TRUE(c) << c.error().text();
  }
  // A task filed for the agent and claimed by the session.
  // Each task gets a session of its own.
  std::string Held(const std::string& agent = "builder") {
    const std::string id = File(agent);
    // The session is derived from the id, so T-4 is held by ses_T-4. It is stored before the
    // claim, which reads it back on the next line.
    sessionOf[id] = "ses_" + id;
    Claim(id, sessionOf[id], agent);
    return id;
  }
  void Complete(const std::string& task, std::vector<std::string> outputs = {}) {
    lease.reset();
    CompleteReq r;
    r.Task = task;
    // Looking up a task that never went through Held would add an empty session to the map instead
    // of failing here.
    r.Session = sessionOf[task];
    r.Outputs = std::move(outputs);
    auto got = store->Complete(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  void Fail(const std::string& task) {
    lease.reset();
    FailReq r;
    r.Task = task;
    r.Session = sessionOf[task];
    r.Reason = "the build would not start";
    auto got = store->Fail(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // Returns the result unchecked so that a test can look at the request itself, for example to see
  // that a rule answered it at once.
  Result<HumanRequest> Ask(const std::string& task, std::optional<SatisfiedBy> sb = std::nullopt,
                           const std::string& ruleKey = "") {
    lease.reset();
    AskReq r;
    r.Task = task;
    r.Session = sessionOf[task];
    r.Question = "Where should this deploy go?";
    // A rule key turns the question into a choice between two options; without one, the kind and
    // options keep their defaults.
    if (!ruleKey.empty()) {
      r.Kind = "one_of";
      r.Options = {{"prod", "production", "", ""}, {"staging", "staging", "", ""}};
      r.RuleKey = ruleKey;
    }
    r.SatisfiedBy = std::move(sb);
    return store->AskHuman(Context::Background(), std::move(r));
  }
  // Takes no name for the answerer. The tests set sponsorName beforehand, and that name is what
  // the reads later show.
  void Answer(const std::string& task, const std::string& via, const std::string& relayedBy = "") {
    lease.reset();
    AnswerReq r;
    r.Task = task;
    r.Answer = "staging, please";
    r.Via = via;
    r.RelayedBy = relayedBy;
    auto got = store->Answer(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // A second completion of the task at the instant, as a late result would
  // leave it; the data is stored as given.
  void PlantCompletion(const std::string& task, Time at, const std::string& data) {
    // Adds the event row alone: the task's state and its attempts stay as they were, so a caller
    // that needs them to agree must update them itself.
    auto r = db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, 'completed', ?, 'ses_a', ?)",
                      stamp(at), task, data);
    ASSERT_TRUE(r) << r.error().text();
  }

  std::map<std::string, std::string> sessionOf;
  std::string sponsorName = "ann";
  bool rules = false;
  int filed = 0;
};

// The world of the recent reads' cases, filed through the verbs at the
// stated minutes after Since().
struct World {
  std::string twice, reopened, failedThenDone, bare, notJSON, old, nine, ten;
};

// Files everything at R0(), then moves the clock forward minute by minute. The order of filing
// matters, because ids are handed out in sequence and the last two tasks must be T-9 and T-10.
World Build(RecentTest& t) {
  World w;
  auto at = [&](int minutes) { t.now = Since() + minutes * kMinute; };
  t.now = R0();
  w.old = t.Held();
  // The clock still stands at R0() here, an hour before Since(), so this completion must not show
  // up.
  t.Complete(w.old);  // before the instant
  w.twice = t.Held();
  w.reopened = t.Held();
  w.failedThenDone = t.Held();
  w.bare = t.Held();
  w.notJSON = t.Held();
  // Two tasks that are never claimed use up T-7 and T-8.
  for (int i = 0; i < 2; ++i) t.File();
  w.nine = t.Held();
  w.ten = t.Held();
  at(1);
  t.Complete(w.twice, {"https://github.com/acme/shop/pull/7"});
  // Stamped at minute 5 although the clock stands at minute 1, so the newer event is the one that
  // names pull request 8.
  t.PlantCompletion(w.twice, Since() + 5 * kMinute, R"({"attempt":1,"outputs":["https://github.com/acme/shop/pull/8"]})");
  at(2);
  t.Complete(w.reopened, {"https://github.com/acme/shop/pull/9"});
  // The completion event remains while the task is active again, so a read that went by events
  // alone would wrongly list it.
  t.Run("UPDATE tasks SET state = 'active' WHERE id = '" + w.reopened + "'");
  at(3);
  t.Fail(w.failedThenDone);
  t.PlantCompletion(w.failedThenDone, Since() + 4 * kMinute, R"({"attempt":1,"outputs":[]})");
  // The planted event does not change the state that Fail left, so it is set by hand. The task
  // then has a failure at minute 3 and a completion at minute 4.
  t.Run("UPDATE tasks SET state = 'completed' WHERE id = '" + w.failedThenDone + "'");
  at(6);
  t.Complete(w.bare);
  // Same instant as the real completion, so the two events tie and the task must still come out
  // once.
  t.PlantCompletion(w.bare, Since() + 6 * kMinute, R"({"attempt":1})");
  at(7);
  t.Complete(w.notJSON);
  t.Run("UPDATE events SET data = 'not json' WHERE kind = 'completed' AND task_id = '" + w.notJSON + "'");
  at(10);
  t.Complete(w.nine);
  // Completed in the same minute as T-9, which leaves only the id to decide their order.
  t.Complete(w.ten);
  return w;
}

TEST_F(RecentTest, CompletedAndEndedCases) {
  const World w = Build(*this);
  // The order checked at the end relies on these two ids, so a change in numbering stops the test
  // here.
  ASSERT_EQ(w.nine, "T-9");
  ASSERT_EQ(w.ten, "T-10");
  lease.reset();
  auto done = store->Capabilities().recent->Completed(Context::Background(), Since(), 0);
  ASSERT_TRUE(done) << done.error().text();
  auto ended = store->Capabilities().recent->Ended(Context::Background(), Since(), 0);
  ASSERT_TRUE(ended) << ended.error().text();
  // Grouping by id makes a task that was listed twice visible as a group of two.
  std::map<std::string, std::vector<CompletedTask>> completedOf;
  for (const CompletedTask& c : *done) completedOf[c.ID].push_back(c);
  std::map<std::string, std::vector<EndedRow>> endedOf;
  for (const EndedRow& e : ended->Rows) endedOf[e.ID].push_back(e);

  struct Case {
    std::string name, task;
    // How many rows each read should give for the task. The instant and the links are compared
    // only when a row is expected, so the zero cases leave them empty.
    int completed, ended;
    Time at;
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {"completed twice: once, at the newer", w.twice, 1, 1, Since() + 5 * kMinute,
       {"https://github.com/acme/shop/pull/8"}},
      {"completed since, no longer completed", w.reopened, 0, 0, {}, {}},
      {"failed, then completed: once, at its completion", w.failedThenDone, 1, 1, Since() + 4 * kMinute, {}},
      {"completion data without outputs", w.bare, 1, 1, Since() + 6 * kMinute, {}},
      {"completion data that is not JSON", w.notJSON, 1, 1, Since() + 7 * kMinute, {}},
      {"completed before the instant", w.old, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A task missing from the read gets an empty group from the map, so zero can be checked the
    // same way. The assertion also protects the [0] accesses below.
    ASSERT_EQ(completedOf[c.task].size(), static_cast<size_t>(c.completed));
    ASSERT_EQ(endedOf[c.task].size(), static_cast<size_t>(c.ended));
    if (c.completed) {
      EXPECT_EQ(completedOf[c.task][0].At, c.at);
      EXPECT_EQ(completedOf[c.task][0].URLs, c.urls);
      EXPECT_EQ(completedOf[c.task][0].Agent, "builder");
      EXPECT_EQ(completedOf[c.task][0].Repository, kRecentRepo);
      EXPECT_EQ(completedOf[c.task][0].Summary, "Builds will be quicker to read.");
    }
    if (c.ended) {
      EXPECT_EQ(endedOf[c.task][0].How, "completed");
      EXPECT_EQ(endedOf[c.task][0].At, c.at);
    }
  }
  // Newest first; one instant goes by id as text.
  std::vector<std::string> order;
  for (const EndedRow& e : ended->Rows) order.push_back(e.ID);
  // T-10 precedes T-9 because as text "1" sorts before "9". The others follow from minute 7 down
  // to minute 4.
  EXPECT_EQ(order, (std::vector<std::string>{"T-10", "T-9", w.notJSON, w.bare, w.twice, w.failedThenDone}));
  // Ten tasks were filed; the early one, the reopened one and the two never claimed drop out.
  EXPECT_EQ(ended->Total, 6);
  EXPECT_EQ(done->front().ID, "T-10");
  EXPECT_EQ(done->size(), 6u);
}

TEST_F(RecentTest, AFailedTaskEndsAsFailed) {
  const std::string t = Held();
  now = Since() + kMinute;
  Fail(t);
  lease.reset();
  auto ended = store->Capabilities().recent->Ended(Context::Background(), Since(), 10);
  ASSERT_TRUE(ended) << ended.error().text();
  ASSERT_EQ(ended->Rows.size(), 1u);
  EXPECT_EQ(ended->Rows[0], (EndedRow{t, "Tidy the build 1", "builder", kRecentRepo, "failed", Since() + kMinute}));
  auto done = store->Capabilities().recent->Completed(Context::Background(), Since(), 10);
  ASSERT_TRUE(done);
  // The failure counts as an end but not as a completion, so the same instant gives one row above
  // and none here.
  EXPECT_TRUE(done->empty());
}

TEST_F(RecentTest, AStoredTimeThatDoesNotParseFailsTheWholeRead) {
  for (int i = 0; i < 3; ++i) File();
  const std::string t = Held();
  ASSERT_EQ(t, "T-4");
  now = Since() + kMinute;
  Complete(t);
  // The expected errors name T-4, so the row has to get past the since filter with this text and
  // fail when its time is read.
  Run("UPDATE events SET at = 'soon' WHERE kind = 'completed' AND task_id = 'T-4'");
  lease.reset();
  auto done = store->Capabilities().recent->Completed(Context::Background(), Since(), 10);
  ASSERT_FALSE(done);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(done.error().text().rfind("work: reading T-4's completion instant: ", 0), 0u) << done.error().text();
  auto ended = store->Capabilities().recent->Ended(Context::Background(), Since(), 10);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text().rfind("work: reading T-4's end instant: ", 0), 0u) << ended.error().text();
  // The attempt keeps its own end time, which is damaged too before LastEnded is asked.
  Run("UPDATE attempts SET ended_at = 'soon' WHERE task_id = 'T-4'");
  lease.reset();
  auto last = store->Capabilities().recent->LastEnded(Context::Background());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text().rfind("work: reading T-4's end instant: ", 0), 0u) << last.error().text();
}

// Volume is planted: 205 tasks completed one minute apart, the newest
// completed twice.
void PlantCompletions(RecentTest& t) {
  // Gives 206 events for 205 tasks: T-1 at minute 1 up to T-205 at minute 205, and T-205 again at
  // minute 300. The ids are fixed, so the store must not hold these tasks yet.
  for (int i = 1; i <= 205; ++i) {
    const std::string id = fmt::format("T-{}", i);
    auto r = t.db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository) VALUES (?, 'job', 'builder', 'ann', 'completed', 's', ?, ?, ?)",
        id, stamp(R0()), stamp(R0()), kRecentRepo);
    ASSERT_TRUE(r) << r.error().text();
    t.PlantCompletion(id, Since() + i * kMinute, "{}");
  }
  t.PlantCompletion("T-205", Since() + 300 * kMinute, "{}");
}

TEST_F(RecentTest, LimitsOutsideOneTo200Read200AndTotalsCountEveryMatch) {
  PlantCompletions(*this);
  lease.reset();
  for (int limit : {0, -1, 500, 200}) {
    SCOPED_TRACE(limit);
    auto ended = store->Capabilities().recent->Ended(Context::Background(), Since(), limit);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(ended->Rows.size(), 200u);
    // The total counts tasks, not events, and takes no notice of the limit: T-205 adds one
    // although it completed twice.
    EXPECT_EQ(ended->Total, 205);
    auto done = store->Capabilities().recent->Completed(Context::Background(), Since(), limit);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->size(), 199u);  // 200 events, T-205's twice
  }
  auto ended = store->Capabilities().recent->Ended(Context::Background(), Since(), 5);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Rows.size(), 5u);
  EXPECT_EQ(ended->Total, 205);
  EXPECT_EQ(ended->Rows[0].ID, "T-205");
  auto done = store->Capabilities().recent->Completed(Context::Background(), Since(), 5);
  ASSERT_TRUE(done);
  std::vector<std::string> ids;
  for (const CompletedTask& c : *done) ids.push_back(c.ID);
  // Completed applies the limit to events and merges them afterwards. The five newest are T-205
  // twice, then T-204, T-203 and T-202, which makes four tasks, whereas Ended above still fills
  // five rows.
  EXPECT_EQ(ids, (std::vector<std::string>{"T-205", "T-204", "T-203", "T-202"}));
  auto none = store->Capabilities().recent->Ended(Context::Background(), Since() + 1000 * kMinute, 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Rows.empty());
  EXPECT_EQ(none->Total, 0);
}

TEST_F(RecentTest, LastEndedKeepsEachAgentsNewestFinish) {
  now = Since();
  const std::string adaDone = Held("ada");
  Complete(adaDone);
  now = Since() + kMinute;
  const std::string adaAsked = Held("ada");
  ASSERT_TRUE(Ask(adaAsked));  // ends that attempt as asked_human
  const std::string boDone = Held("bo");
  const std::string boFailed = Held("bo");
  now = Since() + 2 * kMinute;
  Complete(boDone);
  // Both of bo's attempts end at minute 2, and the tie must go to the one recorded later.
  Fail(boFailed);  // same instant, later row
  const std::string cyAsked = Held("cy");
  ASSERT_TRUE(Ask(cyAsked));
  Held("dee");  // still open

  // Makes sure that the questions from ada and cy really closed their attempts; otherwise the
  // checks below would not show that such ends are passed over.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE outcome = 'asked_human'"), 2);
  lease.reset();
  auto last = store->Capabilities().recent->LastEnded(Context::Background());
  ASSERT_TRUE(last) << last.error().text();
  // Only ada and bo remain: cy's one attempt ended by asking, and dee's has not ended.
  ASSERT_EQ(last->size(), 2u);
  ASSERT_TRUE(last->contains("ada"));
  // ada's question came a minute later than this completion but does not replace it.
  EXPECT_EQ(last->at("ada"), (EndedTask{adaDone, "Tidy the build 1", "Builds will be quicker to read.",
                                        "declared", "completed", Since()}));
  ASSERT_TRUE(last->contains("bo"));
  EXPECT_EQ(last->at("bo").ID, boFailed);
  EXPECT_EQ(last->at("bo").Ended, "failed");
  EXPECT_EQ(last->at("bo").At, Since() + 2 * kMinute);
}

TEST_F(RecentTest, AnsweredWithoutYouLeavesOutTheOwnersOwnAnswers) {
  now = Since() - kMinute;
  const std::string early = Held();
  ASSERT_TRUE(Ask(early));
  Answer(early, "app");  // before the instant

  now = Since() + kMinute;
  const std::string byOwner = Held();
  ASSERT_TRUE(Ask(byOwner));
  Answer(byOwner, "app");

  now = Since() + 2 * kMinute;
  // The answer is to be recorded under bo, so the name changes for this task only and goes back to
  // ann right after.
  sponsorName = "bo";
  const std::string relayed = Held();
  ASSERT_TRUE(Ask(relayed));
  Answer(relayed, "relay", "ses_relay");
  sponsorName = "ann";

  now = Since() + 3 * kMinute;
  rules = true;
  const std::string byRule = Held();
  // The rule answers within the ask itself, so no call to Answer follows, and rules goes off again
  // before the next question.
  auto ruled = Ask(byRule, std::nullopt, "deploy-target");
  ASSERT_TRUE(ruled) << ruled.error().text();
  ASSERT_EQ(ruled->AnsweredVia, "rule");
  rules = false;

  now = Since() + 4 * kMinute;
  const std::string byMerge = Held();
  // The question names pull request 42 of acme/shop as what would settle it. The change built
  // below refers to the same number and repository.
  ASSERT_TRUE(Ask(byMerge, SatisfiedBy{"", "acme/shop", "42", ""}));
  RefStateChange merge;
  merge.Ref.Kind = "pull_request";
  merge.Ref.Repo = kRecentRepo;
  merge.Ref.ID = "42";
  merge.URL = "https://github.com/acme/shop/pull/42";
  merge.To = "merged";
  merge.At = now;
  merge.ObservedBy = "GitHub";
  lease.reset();
  auto merged = store->Capabilities().event_answerer->AnswerByEvent(Context::Background(), byMerge, merge);
  ASSERT_TRUE(merged) << merged.error().text();
  // Success of the call is not enough: the value must be true, meaning that the merge did answer
  // the question.
  ASSERT_TRUE(*merged);

  // A plan step's question answered by someone else has no task.
  Run(fmt::format(
      "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via, "
      "answered_by, kind, step_plan, step_key) VALUES (NULL, 'May it go?', 'ses_m', '{0}', 'yes', '{1}', 'app', "
      "'bo', 'one_of', 'P-1', 'gate')",
      stamp(Since()), stamp(Since() + 5 * kMinute)));
  lease.reset();

  struct Case {
    std::string name;
    std::vector<std::string> selves;
    std::vector<std::string> tasks;
  };
  // The plan step's answer at minute 5 is the newest, yet it belongs in no list because it has no
  // task. Rule and merge answers have an empty answerer, so a blank name must be ignored: if it
  // matched, {"", "ann"} would lose them both.
  const std::vector<Case> cases = {
      {"no names: every recorded answerer", {}, {byMerge, byRule, relayed, byOwner}},
      {"only blank names", {"", ""}, {byMerge, byRule, relayed, byOwner}},
      {"the owner's name", {"", "ann"}, {byMerge, byRule, relayed}},
      {"both names", {"ann", "bo"}, {byMerge, byRule}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->Capabilities().recent->AnsweredWithoutYou(Context::Background(), Since(), c.selves, 0);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> tasks;
    for (const AnsweredRow& r : got->Rows) tasks.push_back(r.Task);
    EXPECT_EQ(tasks, c.tasks);
    EXPECT_EQ(got->Total, static_cast<int64_t>(c.tasks.size()));
  }

  auto got = store->Capabilities().recent->AnsweredWithoutYou(Context::Background(), Since(), {"ann"}, 1);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Rows.size(), 1u);
  // One row is read, but the total still counts the merge, the rule and the relayed answer.
  EXPECT_EQ(got->Total, 3);
  EXPECT_EQ(got->Rows[0], (AnsweredRow{byMerge, "builder", kRecentRepo, "event", "", "", "42",
                                       "https://github.com/acme/shop/pull/42", Since() + 4 * kMinute}));
  got = store->Capabilities().recent->AnsweredWithoutYou(Context::Background(), Since(), {"ann"}, 3);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Rows.size(), 3u);
  EXPECT_EQ(got->Rows[1].Via, "rule");
  EXPECT_EQ(got->Rows[1].RuleID, "R1");
  EXPECT_EQ(got->Rows[1].By, "");
  EXPECT_EQ(got->Rows[2].Via, "relay");
  EXPECT_EQ(got->Rows[2].By, "bo");

  Run("UPDATE human_requests SET answered_at = 'later' WHERE task_id = '" + byOwner + "'");
  lease.reset();
  // Passes no names on purpose. The damaged row is ann's own answer, and naming her would leave it
  // out before its time was read.
  auto bad = store->Capabilities().recent->AnsweredWithoutYou(Context::Background(), Since(), {}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("work: reading " + byOwner + "'s answer instant: ", 0), 0u)
      << bad.error().text();
}

TEST_F(RecentTest, AFailedQueryNamesTheSinceInstant) {
  // With the table gone the query itself fails, which tests the message around it, including the
  // instant asked from. Each rename lasts for the rest of the test, so the tables go one at a
  // time, just before the reads that need them.
  Run("ALTER TABLE human_requests RENAME TO questions_moved");
  lease.reset();
  auto got = store->Capabilities().recent->AnsweredWithoutYou(Context::Background(), Since(), {"ann"}, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("work: reading what was answered without you since " + stamp(Since()) + ": ", 0),
            0u)
      << got.error().text();
  Run("ALTER TABLE events RENAME TO events_moved");
  lease.reset();
  auto done = store->Capabilities().recent->Completed(Context::Background(), Since(), 10);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text().rfind("work: reading what completed since " + stamp(Since()) + ": ", 0), 0u);
  auto ended = store->Capabilities().recent->Ended(Context::Background(), Since(), 10);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text().rfind("work: reading what ended since " + stamp(Since()) + ": ", 0), 0u);
  Run("ALTER TABLE attempts RENAME TO attempts_moved");
  lease.reset();
  auto last = store->Capabilities().recent->LastEnded(Context::Background());
  ASSERT_FALSE(last);
  // This read takes no since, so its message has no instant to name.
  EXPECT_EQ(last.error().text().rfind("work: reading what each agent last finished: ", 0), 0u);
}

}  // namespace
}  // namespace kesh::work
