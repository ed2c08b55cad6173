#pragma once
// The `plan` tool: how agents (above all the project manager) draft,
// route, start, amend and read project plans through their session's tool
// server. planToolCall decodes the call through the preamble, runs the
// action against the store's plan view and turns the result into one reply
// for the agent; the plan's rules are the store's. Holds no state; one call
// on the tool server's thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "config/config.h"
#include "plantool/plan_texts.h"
#include "work/plans/plan_words.h"
#include "work/plans/plans.h"
#include "work/verbs.h"
#include "worktool/caller.h"

namespace kesh::plantool {

// The pull request and the state that end a check step.
struct planToolCheck {
  std::string URL;
  std::string State;
};
KESH_JSON_RECORD(planToolCheck, KESH_F(URL, "url"), KESH_F(State, "state"));

// The decoded arguments of one call; `After` is absent for a missing or
// null `after` and present (maybe empty) for a list.
struct planToolArgs {
  std::string Action, Plan, Title, Goal, DoneWhen, Repository, Exploration, Replaces, Key, Kind, Brief, Details,
      Acceptance, Size, Lane, Question, Expected;
  std::optional<planToolCheck> Check;
  std::string Task;
  std::vector<std::string> SeparateFrom;
  std::string SeparateReason, Step;
  std::optional<std::vector<std::string>> After;
  std::string Reason, Words, Remove, Restate, Settle, Outcome, Branch, Merged, PullRequest, Reading;

  std::string action() const { return Action; }
};
KESH_JSON_RECORD(planToolArgs, KESH_F(Action, "action"), KESH_F(Plan, "plan"), KESH_F(Title, "title"),
                 KESH_F(Goal, "goal"), KESH_F(DoneWhen, "done_when"), KESH_F(Repository, "repository"),
                 KESH_F(Exploration, "exploration"), KESH_F(Replaces, "replaces"), KESH_F(Key, "key"),
                 KESH_F(Kind, "kind"), KESH_F(Brief, "brief"), KESH_F(Details, "details"),
                 KESH_F(Acceptance, "acceptance"), KESH_F(Size, "size"), KESH_F(Lane, "lane"),
                 KESH_F(Question, "question"), KESH_F(Expected, "expected"), KESH_F(Check, "check"),
                 KESH_F(Task, "task"), KESH_F(SeparateFrom, "separate_from"),
                 KESH_F(SeparateReason, "separate_reason"), KESH_F(Step, "step"), KESH_F(After, "after"),
                 KESH_F(Reason, "reason"), KESH_F(Words, "words"), KESH_F(Remove, "remove"),
                 KESH_F(Restate, "restate"), KESH_F(Settle, "settle"), KESH_F(Outcome, "outcome"),
                 KESH_F(Branch, "branch"), KESH_F(Merged, "merged"), KESH_F(PullRequest, "pull_request"),
                 KESH_F(Reading, "reading"));

// create, step, after, route, ask-to-start, start, amend, branch, ask,
// show, list.
const std::vector<std::string>& planToolActions();

// The coordinator test and the served text of one reading (as the plan
// verb makes them).
struct planServed {
  work::Coordinated coordinated;
  std::function<std::string(const work::PlanView&)> served;
};

// The readings show, list and amend use, as the row binds them; planToolCall
// binds them to the call's context, configuration and store. Any may be
// empty: then nothing is read (no lanes live, nobody serves, no documents,
// no items, no one told).
struct planToolReaders {
  std::function<work::LaneLive(const config::Config&)> live;
  std::function<planServed(const Context&, const config::Config&, work::Store&, const std::vector<work::PlanView>&)>
      servedBy;
  std::function<planDocsText(const Context&, const config::Config&, work::Store&, const work::PlanView&)> docs;
  std::function<std::vector<std::string>(const Context&, work::Store&, std::string_view plan)> mirelItems;
  std::function<std::string(const Context&, const config::Config&, work::Store&, const work::PlanView&)> tell;
};

struct planToolReply {
  std::string text;
  bool isError = false;
  bool wrote = false;
};

// The bound readings of one call.
struct planToolBound {
  work::LaneLive live;
  std::function<planServed(const std::vector<work::PlanView>&)> servedBy;
  std::function<planDocsText(const work::PlanView&)> docs;
  std::function<std::vector<std::string>(std::string_view plan)> mirelItems;
  std::function<std::string(const work::PlanView&)> tell;
};

// The store's step request of the arguments: Session and Agent from the
// caller, the roster given.
work::PutStepReq planToolStepReq(const planToolArgs& a, const worktool::WorkCaller& caller,
                                 std::vector<std::string> roster);

// The tool's entry: the reply, whether it is an error, whether it wrote.
planToolReply planToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                           const worktool::WorkCaller& caller, std::string_view arguments,
                           const planToolReaders& readers);
// Every action but start against the view; (reply, isError).
planToolReply planToolDispatch(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                               std::string_view action, const planToolArgs& args, const planToolBound& bound);
// The launch sweep after a write; extends the reply, or leaves one line on
// standard error when the sweep fails.
void planToolSweepAfter(const Context& ctx, work::PlanStore& view, std::string_view action, std::string& reply);
// The reply of `branch` over the plan as recorded.
std::string planToolBranchText(const work::PlanView& view, const planToolArgs& args);

namespace internal {
// Where the sweep's failure line goes (standard error by default).
std::function<void(std::string_view)>& sweepNotice();
}  // namespace internal

}  // namespace kesh::plantool
