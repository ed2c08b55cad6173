// The plan tool over a real work.db, called in process as mirel on a
// repository declaring fenlow and scribe: the preamble's refusals, each
// action's reply, what counts as a write, the branch texts, and the schema
// as listed.
#include "plantool/plan_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "plantool/plan_schema.h"
#include "plantool/plan_start.h"
#include "worktool/related.h"
#include "plantool/preamble.h"
#include "testing/temp_dir.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace kesh::plantool {
namespace {

constexpr const char* kRepo = "remote:github.com/acme/ledger";

class PlanTool : public ::testing::Test {
 protected:
  PlanTool() {
    work::Options o;
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    // fenlow's session is seen to start whenever a sweep asks.
    o.SessionStartedSince = [this](std::string_view lane, std::string_view, Time since) -> std::optional<work::LaunchSeen> {
      if (!sessionsStart_ || lane != "fenlow") return std::nullopt;
      return work::LaunchSeen{.Session = "ses_f", .At = since + kSecond};
    };
    auto s = work::SQLite::Open(dir_.Sub("work.db"), std::move(o));
    EXPECT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    caller_.Session = "ses_m";
    caller_.Agent = "mirel";
    caller_.Repository = kRepo;
    caller_.repos = [] {
      workbridge::RepositoryIndex idx;
      idx.Known = {kRepo};
      idx.Declaring["fenlow"] = {kRepo};
      idx.Declaring["scribe"] = {kRepo};
      return idx;
    };
    cfg_.StateDir = dir_.Sub("state");
  }
  ~PlanTool() override { (void)store_->Close(); }

  planToolReply Call(const std::string& args) {
    return planToolCall(Context::Background(), cfg_, *store_, caller_, args, readers_);
  }
  planToolReply Ok(const std::string& args) {
    planToolReply r = Call(args);
    EXPECT_FALSE(r.isError) << args << "\n" << r.text;
    return r;
  }
  void Draft() {
    Ok(R"({"action":"create","title":"Faster imports"})");
    Ok(R"({"action":"step","plan":"P-1","key":"design","kind":"task","size":"M","lane":"fenlow",
           "title":"Design the importer","brief":"Imports take a second, so the owner waits less."})");
    Ok(R"({"action":"step","plan":"P-1","key":"build","kind":"task","lane":"fenlow","title":"Build the importer",
           "brief":"Imports run on the new design, so they are quick."})");
  }

  // The draft set in motion: its gate approved and its tasks filed.
  void InMotion() {
    Draft();
    Ok(R"({"action":"ask-to-start","plan":"P-1"})");
    Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
         "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-1'");
    work::Started out;
    Status st = store_->StartPlan(
        Context::Background(),
        work::StartPlanReq{"P-1", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                           [this](const Context& c, work::Draft d) { return store_->Create(c, std::move(d)); }},
        out);
    ASSERT_TRUE(st) << st.error().text();
  }
  void Exec(const std::string& sql) {
    auto c = store_->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec(sql));
  }

  bool sessionsStart_ = false;
  testing::TempDir dir_;
  std::unique_ptr<work::SQLite> store_;
  worktool::WorkCaller caller_;
  config::Config cfg_;
  planToolReaders readers_;
};

const std::string kActions = "create, step, after, route, ask-to-start, start, amend, branch, ask, show, list";

TEST_F(PlanTool, PreambleRefusesBeforeAnyStoreCall) {
  struct Case {
    std::string name;
    std::string args;
    std::string session;
    std::string want;
  };
  const Case cases[] = {
      {"no arguments", "", "ses_m", "\"\" is not an action of the plan tool — it takes " + kActions + "."},
      {"an action of another tool", R"({"action":"Plan"})", "ses_m",
       "\"Plan\" is not an action of the plan tool — it takes " + kActions + "."},
      {"not JSON", "{nope", "ses_m", "the arguments did not parse as JSON: "},
      {"no session", R"({"action":"list"})", "",
       "Kesh could not work out which session this call came from, so it has nothing to record the project plan "
       "against. Start the session with `kesh run <agent>`, or name yourself with the `identify` tool first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller_.Session = c.session;
    const planToolReply r = Call(c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.wrote);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
  // Capitals and blanks around a known action are that action.
  caller_.Session = "ses_m";
  const planToolReply shown = Call(R"({"action":" SHOW ","plan":"P-9","Unknown":1})");
  EXPECT_EQ(shown.text, "there is no plan P-9.");
  // A store without the plan view refuses every action.
  planToolArgs args;
  const preamble<work::PlanStore> pre = toolPreamble<work::PlanStore>(
      store_.get(), R"({"action":"list"})", args, "plan", planToolActions(),
      "plans live on a machine's own work store in this version", "the project plan", caller_,
      [](work::Store&) -> work::PlanStore* { return nullptr; });
  EXPECT_EQ(pre.refusal, "plans live on a machine's own work store in this version.");
  Result<std::vector<work::PlanView>> plans = store_->ListPlans(Context::Background(), "");
  ASSERT_TRUE(plans);
  EXPECT_TRUE(plans->empty());
}

TEST_F(PlanTool, DraftingRepliesAndWhatCountsAsAWrite) {
  const planToolReply created = Ok(R"({"action":"create","title":"Faster imports"})");
  EXPECT_EQ(created.text,
            "created P-1 \"Faster imports\" in ledger, in draft. Add its steps with `step` (and their order with "
            "`after`), route every task step to an agent, then `ask-to-start` — your owner answers P-1/set-in-motion, "
            "and `start` files the tasks.");
  EXPECT_TRUE(created.wrote);
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {R"({"action":"step","plan":"P-1","key":"design","kind":"task","size":"M","lane":"fenlow",
          "title":"Design the importer","brief":"Imports take a second, so the owner waits less."})",
       "P-1/design is a task step, size M: \"Design the importer\", for fenlow."},
      {R"({"action":"step","plan":"P-1","key":"build","kind":"task","lane":"fenlow","title":"Build the importer",
          "brief":"Imports run on the new design, so they are quick."})",
       "P-1/build is a task step: \"Build the importer\", for fenlow."},
      {R"({"action":"step","plan":"P-1","key":"launch","kind":"launch","title":"Start the helper"})",
       "P-1/launch is a launch step: \"Start the helper\", for nobody yet — route it before the plan can start."},
      {R"({"action":"step","plan":"P-1","key":"ok","kind":"gate","title":"Owner's look","question":"Ship it?"})",
       "P-1/ok is a gate step: \"Owner's look\"."},
      {R"({"action":"after","plan":"P-1","step":"build","after":["design"]})",
       "P-1/build now comes after exactly: design."},
      {R"({"action":"after","plan":"P-1","step":"build","after":["design"]})",
       "P-1/build already comes after exactly: design — nothing changed."},
      {R"({"action":"after","plan":"P-1","step":"build","after":[]})",
       "P-1/build comes after nothing now — removed design."},
      {R"({"action":"after","plan":"P-1","step":"build","after":[]})",
       "P-1/build comes after nothing — nothing changed."},
      {R"({"action":"route","plan":"P-1","step":"launch","lane":"fenlow"})", "P-1/launch is for fenlow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const planToolReply r = Ok(c.args);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
    EXPECT_TRUE(r.wrote);
  }
  // Refusals: by the tool before the store, and by the store.
  const planToolReply noAfter = Call(R"({"action":"after","plan":"P-1","step":"build","after":null})");
  EXPECT_TRUE(noAfter.isError);
  EXPECT_FALSE(noAfter.wrote);
  EXPECT_EQ(noAfter.text, "say which steps P-1/build comes after — `after` is its whole list, and [] clears it.");
  const planToolReply nobody = Call(R"({"action":"route","plan":"P-1","step":"launch","lane":"nobody"})");
  EXPECT_TRUE(nobody.isError);
  EXPECT_FALSE(nobody.wrote);
  for (const char* a : {"amend"}) {
    SCOPED_TRACE(a);
    const planToolReply r = Call(std::string(R"({"action":")") + a + R"(","plan":"P-1"})");
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.wrote);
    EXPECT_EQ(r.text, std::string("`plan ") + a + "` is not built into this Kesh yet. Nothing was recorded.");
  }
}

TEST_F(PlanTool, AnEmptyRosterRefusesEveryLane) {
  caller_.repos = nullptr;
  Ok(R"({"action":"create","title":"Faster imports"})");
  const planToolReply r = Call(R"({"action":"step","plan":"P-1","key":"design","kind":"task","lane":"fenlow",
                                   "title":"Design","brief":"Imports take a second."})");
  EXPECT_TRUE(r.isError) << r.text;
}

TEST_F(PlanTool, AskToStartAddsTheOrderingSentences) {
  Draft();
  const planToolReply r = Ok(R"({"action":"ask-to-start","plan":"P-1"})");
  EXPECT_TRUE(r.text.starts_with("asked your owner P-1/set-in-motion: \"")) << r.text;
  EXPECT_NE(r.text.find("\" — approve, revise or stop. It waits on their screen; `start` files the tasks once they "
                        "approve. Do not sit and wait."),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("\nOrdering them now is an edit to the plan: once your owner has approved, an edit asks the "
                        "gate again, and `start` waits for their new answer."),
            std::string::npos)
      << r.text;
  EXPECT_TRUE(r.wrote);
}

TEST_F(PlanTool, ReadsNeverWriteAndListSaysWhenThereAreNone) {
  const planToolReply none = Ok(R"({"action":"list"})");
  EXPECT_EQ(none.text, "there are no project plans here yet — make one with `create`.");
  EXPECT_FALSE(none.wrote);
  Draft();
  const planToolReply list = Ok(R"({"action":"list"})");
  EXPECT_TRUE(list.text.starts_with("P-1  Faster imports  draft")) << list.text;
  EXPECT_FALSE(list.wrote);
  int served = 0, docs = 0;
  readers_.servedBy = [&](const Context&, const config::Config&, work::Store&, const std::vector<work::PlanView>&) {
    ++served;
    return planServed{nullptr, [](const work::PlanView&) { return std::string("  served: here\n"); }};
  };
  readers_.docs = [&](const Context&, const config::Config&, work::Store&, const work::PlanView& v) {
    ++docs;
    planDocsText d;
    d.none = "no documents.";
    d.plan = v.Plan.ID;
    return d;
  };
  readers_.mirelItems = [](const Context&, work::Store&, std::string_view) {
    return std::vector<std::string>{"T-9"};
  };
  const planToolReply show = Ok(R"({"action":"show","plan":"P-1"})");
  EXPECT_FALSE(show.wrote);
  EXPECT_TRUE(show.text.starts_with("P-1  Faster imports  draft")) << show.text;
  EXPECT_NE(show.text.find("  served: here\nDOCUMENTS\n  no documents.\n"), std::string::npos) << show.text;
  EXPECT_NE(show.text.find("  for mirel to sort: T-9 — `kesh work` lists them\n"), std::string::npos) << show.text;
  EXPECT_EQ(served, 1);
  EXPECT_EQ(docs, 1);
}

TEST_F(PlanTool, BranchTexts) {
  InMotion();
  const planToolReply set = Ok(R"({"action":"branch","plan":"P-1","branch":"plan/P-1"})");
  EXPECT_EQ(set.text, "P-1's branch is plan/P-1.");
  EXPECT_TRUE(set.wrote);
  const planToolReply again = Ok(R"({"action":"branch","plan":"P-1","branch":"plan/P-1"})");
  EXPECT_EQ(again.text, "P-1's branch is plan/P-1.");
  const planToolReply merged =
      Ok(R"({"action":"branch","plan":"P-1","merged":"https://github.com/acme/ledger/pull/41"})");
  EXPECT_TRUE(merged.text.starts_with("recorded: PR #41 merged into plan/P-1")) << merged.text;
  EXPECT_TRUE(merged.text.ends_with(" — 1 so far.")) << merged.text;
  // Pure: with both given, the merge is what is reported.
  work::PlanView v;
  v.Plan.ID = "P-1";
  v.Branch = "plan/P-1";
  v.BranchMerged = {"https://github.com/acme/ledger/pull/41", "https://github.com/acme/ledger/pull/42"};
  v.BranchPR = "https://github.com/acme/ledger/pull/50";
  planToolArgs both;
  both.Merged = " https://github.com/acme/ledger/pull/42 ";
  both.PullRequest = "https://github.com/acme/ledger/pull/50";
  EXPECT_EQ(planToolBranchText(v, both), "recorded: PR #42 merged into plan/P-1 — 2 so far.");
  // A branch recorded a second time with nothing merged yet starts a new round.
  work::PlanView remade;
  remade.Plan.ID = "P-1";
  remade.Branch = "plan/P-1";
  remade.Events.resize(2);
  for (work::PlanEvent& e : remade.Events) e.Kind = "branch_set";
  EXPECT_EQ(planToolBranchText(remade, planToolArgs{}),
            "P-1's branch is plan/P-1 — made again; a new round of merges starts.");
  remade.BranchMerged = {"https://github.com/acme/ledger/pull/41"};
  EXPECT_EQ(planToolBranchText(remade, planToolArgs{}), "P-1's branch is plan/P-1.");
  planToolArgs pr;
  pr.PullRequest = "https://github.com/acme/ledger/pull/50";
  EXPECT_EQ(planToolBranchText(v, pr),
            "recorded: the pull request from plan/P-1 to main is #50; merging it is your owner's.");
}

TEST_F(PlanTool, AWriteEndsTheLaunchStepsWhoseSessionStarted) {
  Ok(R"({"action":"create","title":"Two helpers"})");
  for (const char* key : {"launch-a", "launch-b"})
    Ok(std::string(R"({"action":"step","plan":"P-1","kind":"launch","lane":"fenlow","title":"Start a helper","key":")") +
       key + "\"}");
  Ok(R"({"action":"ask-to-start","plan":"P-1"})");
  Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
       "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-1'");
  work::Started out;
  ASSERT_TRUE(store_->StartPlan(Context::Background(),
                                work::StartPlanReq{"P-1", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                                                   [this](const Context& c, work::Draft d) {
                                                     return store_->Create(c, std::move(d));
                                                   }},
                                out));
  sessionsStart_ = true;
  const planToolReply r = Ok(R"({"action":"branch","plan":"P-1","branch":"plan/P-1"})");
  EXPECT_EQ(r.text,
            "P-1's branch is plan/P-1. Kesh saw the agent's session start for P-1/launch-a, P-1/launch-b, so that "
            "launch step has ended.");
  // Reads never sweep.
  const planToolReply shown = Ok(R"({"action":"show","plan":"P-1"})");
  EXPECT_EQ(shown.text.find("Kesh saw"), std::string::npos);
}

// Three routed task steps a, b, c (c after b) and an approved gate.
class PlanStart : public PlanTool {
 protected:
  void SetUp() override {
    savedRuntime_ = worktool::relatedRuntime();
    worktool::relatedRuntime() = [](const config::Config&, const worktool::WorkCaller&) {
      runtimes::Choice c;
      c.Name = "claude";
      c.Exe = "/usr/bin/true";  // never run: the judge is replaced
      return c;
    };
    saved_ = worktool::relatedJudge();
    worktool::relatedJudge() = [this](const Context&, const runtimes::Choice&, const std::string& prompt,
                                      const std::vector<work::Candidate>& shown) -> Result<work::Judgment> {
      ++judged_;
      work::Judgment j;
      if (prompt.find(judgedTitle_) == std::string::npos) return j;
      for (const work::Candidate& c : shown)
        if (c.Task.ID == sameAs_) j.Labels.push_back(work::Label{.Task = c.Task.ID, .Label = "same_fix"});
      return j;
    };
    Ok(R"({"action":"create","title":"Three steps"})");
    for (const char* key : {"a", "b", "c"})
      Ok(std::string(R"({"action":"step","plan":"P-1","kind":"task","lane":"fenlow","title":"Do )") + key +
         R"(","brief":"The importer gets quicker.","key":")" + key + "\"}");
    Ok(R"({"action":"after","plan":"P-1","step":"c","after":["b"]})");
    Ok(R"({"action":"ask-to-start","plan":"P-1"})");
    Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
         "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-1'");
  }
  void TearDown() override {
    worktool::relatedJudge() = saved_;
    worktool::relatedRuntime() = savedRuntime_;
  }

  worktool::relatedRuntimeFunc savedRuntime_;
  worktool::relatedJudgeFunc saved_;
  int judged_ = 0;
  std::string sameAs_;
  std::string judgedTitle_ = "Do b";
};

TEST_F(PlanStart, FilesEachTaskStepOnceAndSaysSo) {
  const planToolReply first = Ok(R"({"action":"start","plan":"P-1"})");
  // a and b are both ready for fenlow: the ordering sentence follows on a line of its own.
  EXPECT_TRUE(first.text.starts_with(
      "P-1 is in motion. Filed 3 of 3 task steps; new: P-1/a → T-1, P-1/b → T-2, P-1/c → T-3.\nordering: fenlow has "
      "2 task steps at the front of its lane"))
      << first.text;
  EXPECT_TRUE(first.wrote);
  const planToolReply again = Ok(R"({"action":"start","plan":"P-1"})");
  EXPECT_TRUE(again.text.starts_with(
      "P-1 is in motion. Filed 3 of 3 task steps; already filed (replayed, no twin): P-1/a → T-1, P-1/b → T-2, "
      "P-1/c → T-3.\n"))
      << again.text;
  EXPECT_TRUE(again.wrote);
  Result<work::PlanView> v = store_->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Plan.State, "in_motion");
}

TEST_F(PlanStart, AStepJudgedTheSameAsOpenWorkIsPausedWithTheTwoWaysOn) {
  work::Draft d;
  d.Title = "Importer speedup";
  d.Summary = "The importer gets quicker.";
  d.Assignment = "fenlow";
  d.Repository = kRepo;
  d.BySession = "ses_x";
  d.IdempotencyKey = "older";
  Result<work::Task> older = store_->Create(Context::Background(), d);
  ASSERT_TRUE(older) << older.error().text();
  sameAs_ = older->ID;
  const planToolReply r = Ok(R"({"action":"start","plan":"P-1"})");
  ASSERT_GT(judged_, 0);
  EXPECT_NE(r.text.find("Filed 2 of 3 task steps"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\nP-1/b was NOT filed: the related-work check paused it as likely the same work as " +
                        older->ID + ". The steps after it are filed waiting on it."),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.text.find("ordering:"), std::string::npos) << r.text;
}

TEST(PlanStartText, Table) {
  work::Started st;
  st.Plan.Plan.ID = "P-1";
  st.Plan.Plan.State = "in_motion";
  work::StepView a;
  a.Step.Plan = "P-1";
  a.Step.Key = "a";
  a.Step.TaskID = "T-1";
  work::StepView b = a;
  b.Step.Key = "b";
  b.Step.TaskID = "";
  st.Plan.Steps = {a, b};
  work::PlanEvent paused;
  paused.Kind = "paused";
  paused.Data["step"] = json::Raw::Trusted("\"b\"");
  paused.Data["close_task"] = json::Raw::Trusted("\"T-9\"");
  st.Plan.Events = {paused};
  st.Filed = {"P-1/a"};
  st.Paused = {"P-1/b"};
  EXPECT_EQ(planToolStartedText("P-1", 2, st, std::nullopt),
            "P-1 is in motion. Filed 1 of 2 task steps; new: P-1/a → T-1.\nP-1/b was NOT filed: the related-work "
            "check paused it as likely the same work as T-9. The steps after it are filed waiting on it. Ask your "
            "owner, then either `amend` with key \"b\", task \"T-9\" and their words to point the step at that task, "
            "or `amend` with key \"b\", separate_from [\"T-9\"], separate_reason and their words to file it "
            "separately — then `start` again.");
  st.Plan.Events.clear();
  EXPECT_NE(planToolStartedText("P-1", 2, st, std::nullopt).find("task \"T-n\""), std::string::npos);
  work::Started stopped;
  stopped.Plan = st.Plan;
  stopped.Plan.Plan.State = "draft";
  stopped.Stopped = "P-1/b was refused";
  const std::string text = planToolStartedText("P-1", 2, stopped, Error("disk on fire"));
  EXPECT_TRUE(text.starts_with("Filed 0 of 2 task steps.\nThe loop stopped: P-1/b was refused. Running `start` "
                               "again continues from that step. (the work service is unreachable: disk on fire"))
      << text;
  EXPECT_TRUE(text.ends_with(")")) << text;
  work::Started none;
  none.Plan.Plan.ID = "P-2";
  none.Plan.Plan.State = "in_motion";
  EXPECT_EQ(planToolStartedText("P-2", 0, none, std::nullopt), "P-2 is in motion. Filed 0 of 0 task steps.");
}

TEST(PlanStartBudget, ATaskStepEachAndOneMore) {
  work::PlanView v;
  EXPECT_EQ(planToolStartBudget(v), 30 * kSecond);
  for (int i = 0; i < 4; ++i) {
    work::StepView s;
    s.Step.Kind = "task";
    if (i == 3) s.Step.RemovedAt = Now();
    v.Steps.push_back(s);
  }
  work::StepView gate;
  gate.Step.Kind = "gate";
  v.Steps.push_back(gate);
  EXPECT_EQ(planToolStartBudget(v), 120 * kSecond);
}

TEST(PlanToolSchema, ListsTheActionsKindsSizesAndCheck) {
  auto doc = json::Document::Parse(planToolSchema());
  ASSERT_TRUE(doc);
  json::Value root = doc->root();
  EXPECT_EQ(root.Get("name").String(), std::optional<std::string_view>("plan"));
  json::Value schema = root.Get("inputSchema");
  auto strings = [](json::Value v) {
    std::vector<std::string> out;
    v.ForEachElement([&](json::Value e) {
      out.emplace_back(e.String().value_or(""));
      return true;
    });
    return out;
  };
  EXPECT_EQ(strings(schema.Get("required")), std::vector<std::string>{"action"});
  json::Value props = schema.Get("properties");
  EXPECT_EQ(strings(props.Get("action").Get("enum")),
            (std::vector<std::string>{"create", "step", "after", "route", "ask-to-start", "start", "amend", "branch",
                                      "ask", "show", "list"}));
  EXPECT_EQ(strings(props.Get("kind").Get("enum")),
            (std::vector<std::string>{"task", "gate", "handoff", "launch", "check", "milestone"}));
  EXPECT_EQ(strings(props.Get("size").Get("enum")), (std::vector<std::string>{"S", "M", "L", "XL"}));
  json::Value check = props.Get("check");
  EXPECT_EQ(check.Get("type").String(), std::optional<std::string_view>("object"));
  EXPECT_EQ(check.Get("properties").Get("url").Get("type").String(), std::optional<std::string_view>("string"));
  EXPECT_EQ(check.Get("properties").Get("state").Get("type").String(), std::optional<std::string_view>("string"));
  EXPECT_FALSE(check.Get("required").valid());
  for (const char* list : {"after", "separate_from"})
    EXPECT_EQ(props.Get(list).Get("items").Get("type").String(), std::optional<std::string_view>("string")) << list;
  const std::string description(root.Get("description").String().value_or(""));
  EXPECT_NE(description.find("task, gate, handoff, launch, check, milestone"), std::string::npos);
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 4);
  const std::string brief(props.Get("brief").Get("description").String().value_or(""));
  EXPECT_NE(brief.find("one or two sentences for the owner, shown first on the task card."), std::string::npos);
}

}  // namespace
}  // namespace kesh::plantool
