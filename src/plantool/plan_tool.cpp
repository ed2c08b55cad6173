/*
 * Answers one call of the plan tool with a text for the agent and two flags, whether it is an
 * error and whether the store was written. planToolCall reads the arguments and the action word,
 * binds the optional readers to the call, and passes the action to planToolDispatch, which finds
 * its handler in kPlanActions. The handlers turn arguments into a store request, and the store's
 * result or error into words. start goes round the table, because it needs the store itself and a
 * deadline of its own. After a successful write the plan sweep runs, and may add a sentence to the
 * reply before it is returned.
 */
#include "plantool/plan_tool.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "forge/pr_address.h"
#include "plantool/doors.h"
#include "plantool/plan_start.h"
#include "plantool/preamble.h"
#include "selfreport/nudges.h"
#include "work/core/eventanswer.h"
#include "work/plans/plans.h"
#include "worktool/addressing.h"
#include "worktool/offers.h"
#include "worktool/texts.h"

namespace kesh::plantool {

namespace {

// Sets the error flag and leaves the written flag clear; planToolCall runs no sweep after such a
// reply.
planToolReply refused(std::string text) { return {std::move(text), true, false}; }
planToolReply storeError(const Error& e) { return refused(worktool::workErrorText(e)); }

// Used for wording only: " P-2" and "build " give "P-2/build". The store requests get the
// arguments as they came.
std::string stepIDOf(std::string_view plan, std::string_view key) {
  return std::string(TrimSpace(plan)) + "/" + std::string(TrimSpace(key));
}

// Builds, for example, "P-2/build is a task step, size M: "Import", for fenlow." and then adds
// what the edit did to the start gate and to the step's place, if those helpers have something to
// say.
std::string stepReply(const work::PlanStep& s) {
  std::string size = s.Size.empty() ? std::string() : ", size " + s.Size;
  std::string lane;
  // Only these two kinds are worked by a lane. For them an empty lane is spelled out, because the
  // plan cannot start until it is routed; other kinds say nothing about it.
  if (s.Kind == "task" || s.Kind == "launch")
    lane = s.Lane.empty() ? std::string(", for nobody yet — route it before the plan can start") : ", for " + s.Lane;
  return fmt::format("{} is a {} step{}: {}{}.", s.ID(), s.Kind, size, Quote(s.Title), lane) +
         planToolReaskedText(s) + planToolFrontText(s);
}

planToolReply planCreate(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                         const planToolArgs& a) {
  // Resolved before the request is built, so a repository that cannot be settled ends the call
  // with no plan created.
  Result<std::string> repo = worktool::resolveCallerDraftRepository(a.Repository, "", caller, "the plan");
  if (!repo) return storeError(repo.error());
  work::CreatePlanReq req{.Title = a.Title, .Goal = a.Goal, .DoneWhen = a.DoneWhen, .Repository = *repo,
                          .Session = caller.Session, .Agent = caller.Agent, .Exploration = a.Exploration,
                          .Replaces = a.Replaces};
  Result<work::Plan> p = view.CreatePlan(ctx, std::move(req));
  if (!p) return storeError(p.error());
  // Handlers that succeed give only the text. Whether the call wrote is not theirs to say:
  // planToolCall sets it from the action's entry in the table.
  return {fmt::format("created {} {} in {}, in draft. Add its steps with `step` (and their order with `after`), "
                      "route every task step to an agent, then `ask-to-start` — your owner answers {}/{}, and "
                      "`start` files the tasks.",
                      p->ID, Quote(p->Title), caller.shortRepositoryName(p->Repository), p->ID, work::kStartGate)};
}

planToolReply planStep(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                       const planToolArgs& a) {
  // The roster is needed inside the request, so it is read first; if that fails, the step is not
  // put at all. planRoute keeps the same order.
  Result<std::vector<std::string>> roster = planToolRoster(ctx, view, caller, a.Plan, a.Lane);
  if (!roster) return storeError(roster.error());
  Result<work::PlanStep> s = view.PutStep(ctx, planToolStepReq(a, caller, std::move(*roster)));
  if (!s) return storeError(s.error());
  return {stepReply(*s)};
}

planToolReply planAfter(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                        const planToolArgs& a) {
  // A missing list and an empty one differ: the given list replaces the whole order, so [] clears
  // it, while leaving it out is refused rather than taken as a wish to clear. The check also
  // guards the dereference below.
  if (!a.After)
    return refused(fmt::format("say which steps {} comes after — `after` is its whole list, and [] clears it.",
                               stepIDOf(a.Plan, a.Step)));
  Result<work::PlanStep> s = view.PutEdge(ctx, work::PutEdgeReq{.Plan = a.Plan, .Step = a.Step, .After = *a.After,
                                                                .Session = caller.Session, .Agent = caller.Agent});
  if (!s) return storeError(s.error());
  return {planToolOrderText(s->ID(), s->After, s->Order) + planToolReaskedText(*s) + planToolFrontText(*s)};
}

planToolReply planRoute(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                        const planToolArgs& a) {
  Result<std::vector<std::string>> roster = planToolRoster(ctx, view, caller, a.Plan, a.Lane);
  if (!roster) return storeError(roster.error());
  // Unlike planStep this sends only the lane, the reason and the roster, so it can route a step
  // without restating its title or brief.
  Result<work::PlanStep> s = view.RouteStep(ctx, work::RouteStepReq{.Plan = a.Plan, .Step = a.Step, .Lane = a.Lane,
                                                                    .Reason = a.Reason, .Session = caller.Session,
                                                                    .Agent = caller.Agent, .Roster = *roster});
  if (!s) return storeError(s.error());
  return {fmt::format("{} is for {}.", s->ID(), s->Lane) + planToolReaskedText(*s) + planToolFrontText(*s)};
}

planToolReply planAskToStart(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                             const planToolArgs& a) {
  std::vector<std::string> ordering;
  // Read before the gate is asked, and a failure is passed over: these words are only advice, and
  // an error that matters to the asking is reported by AskToStart itself.
  if (Result<work::PlanView> v = view.GetPlan(ctx, a.Plan)) ordering = work::OrderingWords(*v);
  // Filled in by AskToStart; it is read only after the status has been found good.
  work::HumanRequest q;
  Status st = view.AskToStart(ctx, work::AskToStartReq{a.Plan, caller.Session, caller.Agent}, q);
  if (!st) return storeError(st.error());
  std::vector<std::string> lines = {
      fmt::format("asked your owner {}/{}: {} — approve, revise or stop. It waits for their answer; `start` files "
                  "the tasks once they approve. Do not sit and wait.",
                  q.StepPlan, q.StepKey, Quote(q.Question))};
  // The warning goes with the advice, because acting on the advice after approval would ask the
  // gate again and hold up `start`.
  if (!ordering.empty()) {
    lines.insert(lines.end(), ordering.begin(), ordering.end());
    lines.push_back(
        "Ordering them now is an edit to the plan: once your owner has approved, an edit asks the gate again, and "
        "`start` waits for their new answer.");
  }
  return {selfreport::JoinNudges(lines)};
}

planToolReply planBranch(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                         const planToolArgs& a) {
  // The returned view is what the reply is worded from, so the count of merges and the main pull
  // request come from the plan and not from the arguments.
  Result<work::PlanView> v =
      view.RecordBranch(ctx, work::BranchReq{.Plan = a.Plan, .Session = caller.Session, .Agent = caller.Agent,
                                             .Repository = caller.Repository, .Branch = a.Branch,
                                             .Merged = a.Merged, .PullRequest = a.PullRequest});
  if (!v) return storeError(v.error());
  return {planToolBranchText(*v, a)};
}

planToolReply planAsk(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                      const planToolArgs& a) {
  Result<work::HumanRequest> q =
      view.AskOnStep(ctx, work::AskStepReq{.Plan = a.Plan, .Step = a.Step, .Session = caller.Session,
                                           .Agent = caller.Agent, .Repository = caller.Repository,
                                           .Question = a.Question, .Reading = a.Reading});
  if (!q) return storeError(q.error());
  // A question may come back tied to a plan step or to a task. Without a plan id there is no step
  // to name, so the task's id is used.
  const std::string subject = !q->StepPlan.empty() ? q->StepPlan + "/" + q->StepKey : q->TaskID;
  return {fmt::format("asked your owner on {}: {} — it waits in Needs you; their answer is told to this session. "
                      "Do not sit and wait.",
                      subject, Quote(q->Question)) +
          worktool::askedPreparedText(*q)};
}

planServed servedOf(const planToolBound& b, const std::vector<work::PlanView>& views) {
  // With no reader there is no coordinator test, and the text is made from a null map: a plan in
  // motion then says "Kesh cannot tell", and a draft gets no lines.
  if (!b.servedBy) return {nullptr, [](const work::PlanView& v) { return planServedText(nullptr, v); }};
  return b.servedBy(views);
}

planToolReply planShow(const Context& ctx, work::PlanStore& view, const planToolArgs& a, const planToolBound& b) {
  Result<work::PlanView> v = view.GetPlan(ctx, a.Plan);
  if (!v) return storeError(v.error());
  // The reader takes a list, so the one plan goes in as a list of one. The result is kept because
  // both its coordinator test and its text function are used below.
  const planServed served = servedOf(b, {*v});
  // Missing readers give empty values here and for the documents, and planShowText leaves those
  // parts out, so `show` works with none of them bound.
  const std::vector<std::string> items = b.mirelItems ? b.mirelItems(v->Plan.ID) : std::vector<std::string>{};
  const planDocsText docs = b.docs ? b.docs(*v) : planDocsText{};
  return {planShowText(*v, Now(), b.live, served.coordinated, items, docs, served.served(*v))};
}

planToolReply planList(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                       const planToolArgs& a, const planToolBound& b) {
  std::string repo;
  // Only a named repository is resolved. A blank argument skips this, so `list` cannot be refused
  // for a repository nobody gave.
  if (!TrimSpace(a.Repository).empty()) {
    Result<std::string> r = worktool::resolveDraftRepository(a.Repository, "", caller.Repository, caller.repositories());
    if (!r) return storeError(r.error());
    repo = *r;
  }
  Result<std::vector<work::PlanView>> views = view.ListPlans(ctx, repo);
  if (!views) return storeError(views.error());
  // Answered here and not by planListText, whose no-plans sentence is worded for a reader who
  // cannot call `create`.
  if (views->empty()) return {"there are no project plans here yet — make one with `create`."};
  return {planListText(*views, Now(), b.live, servedOf(b, *views).coordinated)};
}

// One call as its action's handler sees it.
struct planCall {
  // All members are references into the running call. The struct is built in place by
  // planToolDispatch, and a handler must not keep it or anything it refers to.
  const Context& ctx;
  work::PlanStore& view;
  const worktool::WorkCaller& caller;
  const planToolArgs& args;
  const planToolBound& bound;
};

// Every action of the tool, in the order the refusal lists them: its word,
// whether it writes to the store, and its handler; `start` has none here,
// since it runs beside the store itself (planToolCall).
struct planAction {
  std::string_view word;
  // Decides what planToolCall does after success: true runs the sweep and reports a write, false
  // returns at once. A new action that changes the store has to say true, or its write goes
  // unreported.
  bool writes;
  // A plain function pointer, so the lambdas in the table cannot capture; what they need comes
  // through planCall. Null makes planToolDispatch refuse the word.
  planToolReply (*run)(const planCall&);
};

// The single list of action words: both the lookup and planToolActions read it, so an action added
// here is known to both.
constexpr planAction kPlanActions[] = {
    {"create", true, [](const planCall& c) { return planCreate(c.ctx, c.view, c.caller, c.args); }},
    {"step", true, [](const planCall& c) { return planStep(c.ctx, c.view, c.caller, c.args); }},
    {"after", true, [](const planCall& c) { return planAfter(c.ctx, c.view, c.caller, c.args); }},
    {"route", true, [](const planCall& c) { return planRoute(c.ctx, c.view, c.caller, c.args); }},
    {"ask-to-start", true, [](const planCall& c) { return planAskToStart(c.ctx, c.view, c.caller, c.args); }},
    {"start", true, nullptr},
    {"amend", true,
     [](const planCall& c) { return planToolAmend(c.ctx, c.view, c.caller, c.args, c.bound.tell); }},
    {"branch", true, [](const planCall& c) { return planBranch(c.ctx, c.view, c.caller, c.args); }},
    {"ask", true, [](const planCall& c) { return planAsk(c.ctx, c.view, c.caller, c.args); }},
    {"show", false, [](const planCall& c) { return planShow(c.ctx, c.view, c.args, c.bound); }},
    {"list", false, [](const planCall& c) { return planList(c.ctx, c.view, c.caller, c.args, c.bound); }},
};

// The match is exact, with no trimming or change of case. The pointer leads into the constant
// table and stays valid; an unknown word gives null.
const planAction* planActionNamed(std::string_view word) {
  for (const planAction& a : kPlanActions)
    if (a.word == word) return &a;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& planToolActions() {
  // Built once, on the first call, and then shared, so callers may hold on to the reference.
  static const std::vector<std::string> actions = [] {
    std::vector<std::string> out;
    for (const planAction& a : kPlanActions) out.emplace_back(a.word);
    return out;
  }();
  return actions;
}

// The roster is taken by value and moved into the request. Fields are copied as given, with no
// checks here.
work::PutStepReq planToolStepReq(const planToolArgs& a, const worktool::WorkCaller& caller,
                                 std::vector<std::string> roster) {
  work::PutStepReq req{.Plan = a.Plan,
                       .Key = a.Key,
                       .Kind = a.Kind,
                       .Title = a.Title,
                       .Brief = a.Brief,
                       .Details = a.Details,
                       .Acceptance = a.Acceptance,
                       .Lane = a.Lane,
                       .Question = a.Question,
                       .Expected = a.Expected,
                       .Size = a.Size,
                       .Task = a.Task,
                       .SeparateFrom = a.SeparateFrom,
                       .SeparateReason = a.SeparateReason,
                       .Session = caller.Session,
                       .Agent = caller.Agent,
                       .Roster = std::move(roster)};
  // Check is optional in the arguments; when it is absent the request keeps its default values, so
  // "not given" is never read through an empty pointer.
  if (a.Check) {
    req.Check.URL = a.Check->URL;
    req.Check.State = a.Check->State;
  }
  return req;
}

namespace internal {
// Hands out a reference to the one stored function, so the place where sweep notices go can be
// replaced. A replacement holds for the whole process until it is set back.
std::function<void(std::string_view)>& sweepNotice() {
  static std::function<void(std::string_view)> notice = [](std::string_view line) { kesh::Log(line); };
  return notice;
}
}  // namespace internal

void planToolSweepAfter(const Context& ctx, work::PlanStore& view, std::string_view action, std::string& reply) {
  work::SweptLaunches swept = view.PlanSweep(ctx, Now());
  // A failed sweep does not turn the reply into an error: the action's own write already stands,
  // and an error could make the agent repeat it. The failure goes to the notice instead, and the
  // reply stays untouched.
  if (swept.Err) {
    internal::sweepNotice()(
        fmt::format("kesh: the plan sweep after {} did not finish: {}\n", action, swept.Err->text()));
    return;
  }
  // Added to the end of the action's own text, hence the leading space. Several launches are
  // joined in one sentence.
  if (!swept.Ended.empty())
    reply += fmt::format(" Kesh saw the agent's session start for {}, so that launch step has ended.",
                         Join(swept.Ended, ", "));
}

// One sentence per call, for the first that applies: a merge, then the pull request to main, then
// the branch alone. If both links are given, only the merge is mentioned.
std::string planToolBranchText(const work::PlanView& v, const planToolArgs& a) {
  auto number = [](std::string_view link) {
    const std::string trimmed(TrimSpace(link));
    // The link is brought to its canonical form before the number is read. One that has no such
    // form is used as typed, trimmed.
    std::optional<work::canonicalLink> c = work::canonicalPR(trimmed);
    return outputs::PRNumberOfURL(c ? c->url : trimmed);
  };
  if (!TrimSpace(a.Merged).empty())
    return fmt::format("recorded: PR #{} merged into {} — {} so far.", number(a.Merged), v.Branch,
                       v.BranchMerged.size());
  // The number comes from the view's stored link, while the argument only tells which sentence to
  // use.
  if (!TrimSpace(a.PullRequest).empty())
    return fmt::format("recorded: the pull request from {} to main is #{}; merging it is your owner's.", v.Branch,
                       outputs::PRNumberOfURL(v.BranchPR));
  // Counts how often the branch was set. Two settings with no merges and no pull request on record
  // mean the branch was made again; a first setting, or a repeated one with merges still listed,
  // gets the plain sentence.
  int sets = 0;
  for (const work::PlanEvent& e : v.Events) sets += e.Kind == "branch_set" ? 1 : 0;
  if (sets >= 2 && v.BranchMerged.empty() && v.BranchPR.empty())
    return fmt::format("{}'s branch is {} — made again; a new round of merges starts.", v.Plan.ID, v.Branch);
  return fmt::format("{}'s branch is {}.", v.Plan.ID, v.Branch);
}

planToolReply planToolDispatch(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                               std::string_view action, const planToolArgs& a, const planToolBound& b) {
  const planAction* found = planActionNamed(action);
  // `start` is in the table without a handler, so it would be refused here like an unknown word.
  // It has to be taken out before this call, as planToolCall does.
  if (found != nullptr && found->run != nullptr) return found->run({ctx, view, caller, a, b});
  return refused(fmt::format("{} is not an action of the plan tool.", Quote(action)));
}

planToolReply planToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                           const worktool::WorkCaller& caller, std::string_view arguments,
                           const planToolReaders& readers) {
  planToolArgs args;
  const preamble<work::PlanStore> pre = toolPreamble<work::PlanStore>(
      &store, arguments, args, "plan", planToolActions(), planDoor().remote, "the project plan", caller,
      planDoor().narrow);
  // Must come before the view is dereferenced: after a refusal there may be no view to use.
  if (!pre.refusal.empty()) return refused(pre.refusal);
  work::PlanStore& view = *pre.view;
  if (pre.action == "start") {
    // Read first because the time allowed for the start is worked out from the plan.
    Result<work::PlanView> plan = view.GetPlan(ctx, args.Plan);
    if (!plan) return storeError(plan.error());
    // Cut loose from the call's own 30 s: the start has a budget per task step.
    auto [sctx, cancel] = WithTimeout(WithoutCancel(ctx), planToolStartBudget(*plan));
    planToolReply r = planToolStart(sctx, cfg, store, view, caller, *plan);
    // Only an error that wrote nothing ends here. If part of the start went through before it
    // failed, the store has changed, so the sweep still runs and the reply below reports both the
    // error and the write.
    if (r.isError && !r.wrote) {
      cancel();
      return r;
    }
    // Uses the start's own context: by now the call's deadline may have passed, and the sweep
    // would fail on it. That is also why cancel comes only afterwards.
    planToolSweepAfter(sctx, view, pre.action, r.text);
    cancel();
    return {std::move(r.text), r.isError, true};
  }
  planToolBound b;
  // Read at once, while the readers below are wrapped and run only if a handler calls them, so a
  // `step` or `route` does not pay for documents or sessions.
  if (readers.live) b.live = readers.live(cfg);
  // Wrapped only when present: the handlers test whether the bound function is empty, and a
  // wrapper round a missing reader would look present and then throw. The captures are references
  // to this call's arguments, good until it returns.
  if (readers.servedBy)
    b.servedBy = [&](const std::vector<work::PlanView>& views) { return readers.servedBy(ctx, cfg, store, views); };
  if (readers.docs) b.docs = [&](const work::PlanView& v) { return readers.docs(ctx, cfg, store, v); };
  if (readers.mirelItems) b.mirelItems = [&](std::string_view plan) { return readers.mirelItems(ctx, store, plan); };
  if (readers.tell) b.tell = [&](const work::PlanView& v) { return readers.tell(ctx, cfg, store, v); };
  planToolReply r = planToolDispatch(ctx, view, caller, pre.action, args, b);
  // A refused action gets no sweep, and the reply says that nothing was written.
  if (r.isError) return {std::move(r.text), true, false};
  // `show` and `list` leave here, so reading a plan does not set off a sweep that could change it.
  if (const planAction* found = planActionNamed(pre.action); found != nullptr && !found->writes)
    return {std::move(r.text), false, false};
  planToolSweepAfter(ctx, view, pre.action, r.text);
  return {std::move(r.text), false, true};
}

}  // namespace kesh::plantool
