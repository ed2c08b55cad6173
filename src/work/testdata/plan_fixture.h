/*
 * Gives tests two ways to get plans into a work store. PlanFixture inserts the rows itself, so a
 * test can set up a given state without the steps that lead there. PlanDraftFixture builds on it
 * and calls the real plan verbs, normally in the order Draft, Put, After, Approve, Start, with the
 * id from Draft passed to the rest. Both read and write rows through the same db(), and the verb
 * helpers drop the fixture's lease before they call the store.
 */
#pragma once
// Plan rows planted in SQL on a real work.db, for the plan reads' tests:
// the plan verbs that write them come later.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "work/plans/plans.h"
#include "work/core/stamp.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work::testdata {

// The fixed moment that planted plans, steps and tasks take as their creation time, whatever the
// test's clock says by then.
inline Time PlanStart() { return FromCivil(2026, 6, 4, 8, 0); }
inline const std::string kPlanRepo = "remote:github.com/acme/shop";

// Rows planted here skip the plan verbs and their checks, so the caller has to keep related rows
// consistent.
class PlanFixture : public StoreFixture {
 public:
  PlanFixture() : StoreFixture(PlanStart()) {}
  void Configure(Options& o) override {
    o.Logf = [this](std::string_view line) { logged.emplace_back(line); };
  }

  // The state and the times are independent: a started or stopped plan has null times unless the
  // caller passes them. The key is the repository in lower case, so "remote:github.com/Acme/Shop"
  // is stored with the key "remote:github.com/acme/shop".
  void Plan(const std::string& id, const std::string& state, std::optional<Time> started = std::nullopt,
            std::optional<Time> stopped = std::nullopt, const std::string& repo = kPlanRepo) {
    auto r = db().Run(
        "INSERT INTO plans (id, title, state, repository, repository_key, created_at, updated_at, started_at, "
        "stopped_at) VALUES (?, ?, ?, ?, lower(?), ?, ?, ?, ?)",
        id, "plan " + id, state, repo, repo, stamp(PlanStart()), stamp(PlanStart()),
        started ? std::optional(stamp(*started)) : std::nullopt,
        stopped ? std::optional(stamp(*stopped)) : std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A step; `set` is an SQL assignment list applied after the insert.
  void Step(const std::string& plan, const std::string& key, const std::string& kind, int64_t position,
            const std::string& set = "") {
    auto r = db().Run(
        "INSERT INTO plan_steps (plan_id, key, kind, title, position, created_at, updated_at) VALUES (?, ?, ?, ?, "
        "?, ?, ?)",
        plan, key, kind, "Step " + key, position, stamp(PlanStart()), stamp(PlanStart()));
    ASSERT_TRUE(r) << r.error().text();
    // The text of set goes into the statement as it is, so string values need their own quotes, as
    // in "task_id = 't1'". Several columns can be set at once, separated by commas.
    if (!set.empty()) Run("UPDATE plan_steps SET " + set + " WHERE plan_id = '" + plan + "' AND key = '" + key + "'");
  }
  // Both keys belong to the same plan. One call adds one edge, so a step that follows two others
  // needs two calls.
  void Edge(const std::string& plan, const std::string& step, const std::string& after) {
    auto r = db().Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES (?, ?, ?)", plan, step, after);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The step's question; answered when `via` is not empty.
  int64_t Question(const std::string& plan, const std::string& key, const std::string& via = "",
                   const std::string& options = "[]", const std::string& words = "", Time asked = PlanStart(),
                   Time answered = PlanStart() + kHour) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, step_plan, step_key) "
        "VALUES (NULL, ?, 'ses_m', ?, 'one_of', ?, ?)",
        "May " + key + " go ahead?", stamp(asked), plan, key);
    EXPECT_TRUE(r) << r.error().text();
    // Finds the row just inserted by taking the highest id, which relies on nothing else adding a
    // question in between.
    const int64_t id = Count("SELECT MAX(id) FROM human_requests");
    // With an empty via the question stays open, and options, words and answered are ignored.
    // Otherwise options must be JSON array text, such as "[\"approve\"]", since it is stored as
    // given.
    if (!via.empty()) {
      auto a = db().Run(
          "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, answer_options = ? WHERE id = ?",
          words, stamp(answered), via, options, id);
      EXPECT_TRUE(a) << a.error().text();
    }
    // Points the step at its question, so the step must be planted first: without it this update
    // matches no row and raises no error. A second question for the same step replaces the first
    // as its current one.
    Run("UPDATE plan_steps SET request_id = " + std::to_string(id) + " WHERE plan_id = '" + plan + "' AND key = '" +
        key + "'");
    return id;
  }
  // Plants a task that no step refers to. To tie it to one, set the step's task_id through the set
  // argument of Step. Only the update time can be chosen; the creation time stays at PlanStart.
  void Task(const std::string& id, const std::string& state, const std::string& repo = kPlanRepo,
            const std::string& assignment = "builder", Time updated = PlanStart()) {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at, "
        "repository) VALUES (?, ?, ?, 'me', ?, 's0', ?, ?, ?)",
        id, "work " + id, assignment, state, stamp(PlanStart()), stamp(updated), repo);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Takes the time without a default, because a test of event history has to say when each event
  // happened.
  void Event(const std::string& task, const std::string& kind, const std::string& data, Time at) {
    auto r = db().Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, ?, 'a', ?)", stamp(at), kind,
                      task, data);
    ASSERT_TRUE(r) << r.error().text();
  }
  void PlanEvent(const std::string& plan, const std::string& kind, const std::string& data, Time at = PlanStart(),
                 const std::string& actor = "ses_m") {
    auto r = db().Run("INSERT INTO plan_events (plan_id, at, kind, actor, data) VALUES (?, ?, ?, ?, ?)", plan,
                      stamp(at), kind, actor, data);
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> logged;
};

// Plans drafted through the plan verbs themselves, by the sponsor "me".
class PlanDraftFixture : public PlanFixture {
 public:
  // Keeps the base fixture's log capture and adds the sponsor that the plan verbs run under.
  void Configure(Options& o) override {
    PlanFixture::Configure(o);
    o.Sponsor = [] { return std::pair<std::string, std::string>{"me", "test"}; };
  }
  // Returns the new plan's id, or an empty string after a reported failure, as a gtest ASSERT
  // cannot be used in a function that returns a value.
  std::string Draft() {
    lease.reset();
    auto p = store->Capabilities().plans->CreatePlan(Context::Background(), CreatePlanReq{.Title = "Ship the shop",
                                                                    .Repository = kPlanRepo,
                                                                    .Session = "ses_m",
                                                                    .Agent = "pm"});
    EXPECT_TRUE(p) << p.error().text();
    return p ? p->ID : "";
  }
  // The title and brief are made from the key, so two steps differ in their text without the test
  // spelling it out. The roster holds the same two agents that Start passes.
  void Put(const std::string& plan, const std::string& key, const std::string& kind, const std::string& lane = "",
           const std::string& question = "", const std::string& task = "") {
    lease.reset();
    PutStepReq r;
    r.Plan = plan;
    r.Key = key;
    r.Kind = kind;
    r.Title = "Do " + key;
    r.Brief = "The shop will have " + key + " done.";
    r.Lane = lane;
    r.Question = question;
    r.Task = task;
    r.Session = "ses_m";
    r.Roster = {"builder", "tester"};
    auto s = store->Capabilities().plans->PutStep(Context::Background(), r);
    ASSERT_TRUE(s) << s.error().text();
  }
  // Sends the whole list of earlier steps in one call through the verb, where Edge writes a single
  // row by hand.
  void After(const std::string& plan, const std::string& step, std::vector<std::string> after) {
    lease.reset();
    auto s = store->Capabilities().plans->PutEdge(Context::Background(),
                            PutEdgeReq{.Plan = plan, .Step = step, .After = std::move(after), .Session = "ses_m"});
    ASSERT_TRUE(s) << s.error().text();
  }
  // The owner's answer written as the answer verb writes it.
  void Answer(int64_t question, const std::string& option) {
    // The option is stored twice, as plain text and as a one-item JSON array: approve becomes
    // approve and ["approve"]. It is not escaped, so it must not contain quotes or backslashes.
    // The answer is dated by the fixture's now, not by PlanStart.
    auto r = db().Run(
        "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = 'app', answer_options = ? WHERE id = ?",
        option, stamp(now), "[\"" + option + "\"]", question);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The start gate asked and approved.
  void Approve(const std::string& plan) {
    lease.reset();
    HumanRequest q;
    Status s = store->Capabilities().plans->AskToStart(Context::Background(), AskToStartReq{plan, "ses_m", "pm"}, q);
    // Leaves before the answer is written when asking failed, as q would then hold no question to
    // answer.
    ASSERT_TRUE(s) << s.error().text();
    Answer(q.ID, "approve");
  }
  // Set in motion with the real Create as its filer.
  void Start(const std::string& plan) {
    lease.reset();
    Started out;
    StartPlanReq req{plan, "ses_m", "pm", std::vector<std::string>{"builder", "tester"},
                     [this](const Context& ctx, work::Draft d) { return store->Create(ctx, std::move(d)); }};
    Status s = store->Capabilities().plans->StartPlan(Context::Background(), std::move(req), out);
    // What StartPlan reports in out is dropped; tests look at the resulting rows instead.
    ASSERT_TRUE(s) << s.error().text();
  }
  std::string Text(const std::string& sql) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); }, sql);
    EXPECT_TRUE(k) << sql;
    return k && !k->empty() ? k->front() : "<none>";
  }
  std::string TaskOf(const std::string& plan, const std::string& key) {
    return Text("SELECT COALESCE(task_id, '') FROM plan_steps WHERE plan_id = '" + plan + "' AND key = '" + key +
                "'");
  }
  std::string StateOf(const std::string& task) { return Text("SELECT state FROM tasks WHERE id = '" + task + "'"); }
};

}  // namespace kesh::work::testdata
