/*
 * Carries out the plan tool's start and amend, and words the reply the agent reads. Start checks
 * the agent roster, hands the store a callback that files one draft at a time, and then describes
 * the Started record, including a run that stopped halfway. Amend picks one kind of change from
 * the arguments, sends it as one AmendPlan request and reads the events that came back to say what
 * happened. Replies hold the text, an error flag and whether anything was written.
 */
#include "plantool/plan_start.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "plantool/preamble.h"
#include "selfreport/nudges.h"
#include "work/core/requests.h"
#include "worktool/filing.h"
#include "worktool/tell_amended.h"
#include "worktool/texts.h"

namespace kesh::plantool {

namespace {

// The conditional covers the whole && test, so a step counts when it is a task and has not been
// removed. Two live tasks, one removed task and a gate give 2. The same number sizes the time
// budget and is the total in "Filed n of total".
int64_t liveTaskSteps(const work::PlanView& v) {
  int64_t n = 0;
  for (const work::StepView& s : v.Steps) n += s.Step.Kind == "task" && !s.Step.RemovedAt ? 1 : 0;
  return n;
}

// The close task of the newest "paused" event of the step; none when that
// event names none, or there is no such event.
std::optional<std::string> pausedCloseTask(const work::PlanView& v, std::string_view key) {
  for (auto it = v.Events.rbegin(); it != v.Events.rend(); ++it) {
    // An event without a step yields an empty optional, which never equals the wrapped key. The
    // walk runs from the back because a step may be paused by several starts and the latest one
    // counts.
    if (it->Kind != "paused" || worktool::planEventString(*it, "step") != std::optional<std::string>(key)) continue;
    return worktool::planEventString(*it, "close_task");
  }
  return std::nullopt;
}

// The "amended" events this amendment added, oldest first.
std::vector<const work::PlanEvent*> amendedEvents(const work::PlanView& v) {
  // The pointers lead into v.Events, so the result must not outlive the view. AmendedAfter is the
  // last event id before the amendment: with 41, events 42 and up are considered.
  std::vector<const work::PlanEvent*> out;
  for (const work::PlanEvent& e : v.Events)
    if (e.ID > v.AmendedAfter && e.Kind == "amended") out.push_back(&e);
  return out;
}

// The step ids the last event says became ready, each as written.
std::vector<std::string> nowReady(const work::PlanView& v) {
  if (v.Events.empty()) return {};
  auto it = v.Events.back().Data.find("now_ready");
  if (it == v.Events.back().Data.end()) return {};
  // Decoding to raw items first means one item that is not a string cannot spoil the whole list;
  // such an item is kept below as its raw JSON text.
  Result<std::vector<json::Raw>> items = json::Decode<std::vector<json::Raw>>(it->second.bytes);
  if (!items) return {};
  std::vector<std::string> out;
  for (const json::Raw& item : *items) {
    Result<std::string> s = json::Decode<std::string>(item.bytes);
    out.push_back(s ? std::move(*s) : std::string(item.bytes));
  }
  return out;
}

// The flags read: an error, and nothing written. Also used when the store itself turns the
// amendment down.
planToolReply amendRefused(std::string text) { return {std::move(text), true, false}; }

}  // namespace

Duration planToolStartBudget(const work::PlanView& view) {
  // The extra share leaves time for the work around the filings, even if each one uses its full
  // limit. Three live task steps give 4 × 30 s = 120 s, and a plan with none still gets 30 s.
  return (liveTaskSteps(view) + 1) * planToolStepBudget;
}

work::PlanFiler planToolFiler(const config::Config& cfg, work::Store& store, const worktool::WorkCaller& caller) {
  // The configuration is copied into the closure, while store and caller are references and must
  // outlive it. planToolStart passes the filer straight into StartPlan, where both are still
  // alive.
  return [cfg, &store, &caller](const Context& ctx, work::Draft d) -> Result<work::Task> {
    auto [fctx, cancel] = WithTimeout(ctx, planToolStepBudget);
    worktool::filedDraft f = worktool::fileDraft(fctx, cfg, store, caller, std::move(d));
    // Ends the timeout context as soon as the filing returns, ahead of every return below.
    cancel();
    if (!f.failed && f.outcome.Task) return *f.outcome.Task;
    // A pause is tested before the plain error so that it reaches the caller as a pause with its
    // close task. The last return turns whatever is left into a refusal, so a filing without a
    // usable task always ends as an error.
    if (f.outcome.Pause) return Fail(work::MakePause(f.outcome.Pause->Sentence, f.outcome.Pause->CloseTask));
    if (f.outcome.Err) return Fail(*f.outcome.Err);
    return Fail(MakeRefusal(f.reply));
  };
}

std::string planToolStepsWithTasks(const work::PlanView& view, const std::vector<std::string>& ids) {
  std::vector<std::string> items;
  items.reserve(ids.size());
  for (const std::string& id : ids) {
    const work::StepID split = work::SplitStepID(id);
    const auto [step, found] = view.Step(split.key);
    // A step missing from the view or without a task is listed by its bare id, so the list keeps
    // one entry for each id, in the order given.
    const std::string task = found ? step.StepTaskID() : std::string();
    items.push_back(task.empty() ? id : id + " → " + task);
  }
  return Join(items, ", ");
}

std::string planToolStartedText(std::string_view plan, int64_t total, const work::Started& st,
                                const std::optional<Error>& err) {
  std::string out;
  // The view inside Started can be empty when the start did not get far, hence the test on the id
  // before claiming that the plan is in motion.
  if (!st.Plan.Plan.ID.empty() && st.Plan.Plan.State == "in_motion") out += std::string(plan) + " is in motion. ";
  // Steps filed by an earlier start count as filed too. With 5 task steps, 2 new and 3 replayed,
  // this reads "Filed 5 of 5 task steps".
  out += fmt::format("Filed {} of {} task steps", st.Filed.size() + st.Replayed.size(), total);
  if (!st.Filed.empty()) out += "; new: " + planToolStepsWithTasks(st.Plan, st.Filed);
  if (!st.Replayed.empty()) out += "; already filed (replayed, no twin): " + planToolStepsWithTasks(st.Plan, st.Replayed);
  out += ".";
  for (const std::string& id : st.Paused) {
    const work::StepID split = work::SplitStepID(id);
    const std::string key = split.ok ? split.key : std::string();
    // When the pause names no close task, the instructions below fall back to the pattern "T-n",
    // so the agent still sees the shape of the call.
    const std::optional<std::string> close = pausedCloseTask(st.Plan, key);
    out += "\n" + id + " was NOT filed: the related-work check paused it";
    if (close) out += " as likely the same work as " + *close;
    const std::string task = close ? *close : std::string("T-n");
    out += fmt::format(
        ". The steps after it are filed waiting on it. Ask your owner, then either `amend` with key {}, task {} and "
        "their words to point the step at that task, or `amend` with key {}, separate_from [{}], separate_reason and "
        "their words to file it separately — then `start` again.",
        Quote(key), Quote(task), Quote(key), Quote(task));
  }
  if (!st.Stopped.empty()) {
    out += "\nThe loop stopped: " + st.Stopped;
    if (!st.Stopped.ends_with(".")) out += ".";
    out += " Running `start` again continues from that step.";
  }
  if (err) out += " (" + worktool::workErrorText(*err) + ")";
  // With a paused step the reply ends on what to do about it; the advice on step order is added
  // when nothing is paused.
  if (!st.Paused.empty()) return out;
  const std::string ordering = selfreport::JoinNudges(work::OrderingWords(st.Plan));
  return selfreport::JoinNudges({out, ordering});
}

planToolReply planToolStart(const Context& ctx, const config::Config& cfg, work::Store& store,
                            work::PlanStore& view, const worktool::WorkCaller& caller, const work::PlanView& plan) {
  if (caller.unread) return {unreadRosterSentence(*caller.unread), true, false};
  std::vector<std::string> roster;
  // Without repository data the roster stays empty and the lane check is skipped; StartPlan then
  // receives the empty roster.
  if (caller.repos) {
    const workbridge::RepositoryIndex& idx = caller.repositories();
    roster = idx.LanesIn(plan.Plan.Repository);
    // A step's lane that could not be placed is unknown, not undeclared:
    // nothing is filed on a guess.
    for (const work::StepView& s : plan.Steps) {
      const std::string lane = workbridge::LaneOf(s.Step.Lane);
      if (s.Ended || lane.empty() || std::find(roster.begin(), roster.end(), lane) != roster.end())
        continue;
      // A lane that is neither on the roster nor known as unplaced passes this loop, and StartPlan
      // gets the roster along with the plan. A return here comes before any filing.
      if (const workbridge::UnplacedDeclaration* u = idx.UnknownLane(lane))
        return {unplacedRosterSentence(lane, caller.shortRepositoryName(plan.Plan.Repository), *u),
                true, false};
    }
  }
  // An out parameter rather than a result, so what was filed before a failure can still be
  // reported.
  work::Started st;
  Status done = view.StartPlan(
      ctx, work::StartPlanReq{plan.Plan.ID, caller.Session, caller.Agent, roster, planToolFiler(cfg, store, caller)},
      st);
  // Worked out before the error return, because a start that fails may already have written
  // something and its reply must say so.
  const bool wrote = st.Wrote || !st.Filed.empty();
  std::optional<Error> err;
  if (!done) err = done.error();
  // An error without a stop sentence gets the bare error text. An error with one gets the full
  // account of what was filed, still flagged as an error.
  if (err && st.Stopped.empty()) return {worktool::workErrorText(*err), true, wrote};
  return {planToolStartedText(plan.Plan.ID, liveTaskSteps(plan), st, err), err.has_value(), wrote};
}

std::string amendTaskNote(const work::PlanView& view) {
  for (const work::PlanEvent* e : amendedEvents(view)) {
    // The first event that names a task decides the note, and within one event the task that took
    // the new words comes before the one that kept its own. An empty name counts as absent.
    const std::string amended = worktool::planEventString(*e, "task_amended").value_or("");
    if (!amended.empty()) return amended + " carries the new words";
    const std::string kept = worktool::planEventString(*e, "task_keeps_words").value_or("");
    if (!kept.empty()) return kept + " keeps its own words (pointed at, not filed from this step)";
  }
  return "";
}

std::string planToolAmendFrontText(const work::PlanView& view, std::string_view key) {
  const auto [step, found] = view.Step(key);
  if (!found || step.Step.Kind != "task") return "";
  // Lanes are matched by exact text, and a lane that LanesAtFront does not list adds nothing to
  // the reply.
  for (const work::LaneFront& f : work::LanesAtFront(view))
    if (f.Lane == step.Step.Lane) return "\n" + f.Words();
  return "";
}

planToolReply planToolAmend(const Context& ctx, work::PlanStore& view, const worktool::WorkCaller& caller,
                            const planToolArgs& a, const std::function<std::string(const work::PlanView&)>& tell) {
  // Remove and Restate go into the request here, whichever branch runs below; the other kinds of
  // change are added by their own branch.
  work::AmendPlanReq req{.Plan = a.Plan,
                         .Words = a.Words,
                         .Session = caller.Session,
                         .Agent = caller.Agent,
                         .Remove = a.Remove,
                         .Restate = a.Restate,
                         .Reason = a.Reason,
                         // Only the caller says who sorts: never the arguments.
                         .Sorter = worktool::isKeshBuiltIn("mirel", caller),
                         .Repository = caller.Repository,
                         .AgentHomes = caller.Homes,
                         .Fence = caller.Fence};
  const std::string plan(TrimSpace(a.Plan));
  // True when `after` is given and either names steps or comes without a lane. So step b with []
  // and no lane clears b's order, while step b with [] and a lane counts as routing.
  const bool ordering = a.After && (!a.After->empty() || TrimSpace(a.Lane).empty());
  const bool blankStep = TrimSpace(a.Step).empty();
  // Reads *a.After, so it may be called only when `after` was sent; both uses below are guarded.
  auto edge = [&](std::string step) {
    return work::PutEdgeReq{.Plan = a.Plan, .Step = std::move(step), .After = *a.After, .Session = caller.Session,
                            .Agent = caller.Agent};
  };
  std::string what, key;
  // The branches are tried in this order and the first match decides the wording: settle, remove,
  // restate, key, then step. For a key or an order change `what` stays empty until the store has
  // answered.
  if (!TrimSpace(a.Settle).empty()) {
    req.Settle = work::SettleReq{std::string(TrimSpace(a.Settle)), std::string(TrimSpace(a.Outcome))};
    what = "settled " + plan + "/" + req.Settle->Key + " — " + ToLower(req.Settle->Outcome);
  } else if (!TrimSpace(a.Remove).empty()) {
    what = "removed " + plan + "/" + std::string(TrimSpace(a.Remove));
  } else if (!TrimSpace(a.Restate).empty()) {
    what = "restated " + plan + "/" + std::string(TrimSpace(a.Restate)) +
           " — the next `start` files it again with a fresh task";
  } else if (!TrimSpace(a.Key).empty()) {
    // Read before the amendment is sent, so a failure here leaves the plan unchanged.
    Result<std::vector<std::string>> roster = planToolRoster(ctx, view, caller, a.Plan, a.Lane);
    if (!roster) return amendRefused(worktool::workErrorText(roster.error()));
    req.Step = planToolStepReq(a, caller, std::move(*roster));
    key = std::string(TrimSpace(a.Key));
    // Content and order can change in one amendment. Key b with after [a] and no `step` edits b
    // and places it after a; a given `step` receives the order instead.
    if (a.After) req.Edge = edge(blankStep ? key : a.Step);
  } else if (!blankStep && !TrimSpace(a.Lane).empty() && a.After && !a.After->empty()) {
    return amendRefused(
        "amend does one thing with `step`: order it with `after`, or route it with `lane` — not both. Nothing "
        "changed.");
  } else if (!blankStep && ordering) {
    req.Edge = edge(a.Step);
    key = std::string(TrimSpace(a.Step));
  } else if (blankStep || TrimSpace(a.Lane).empty()) {
    // Reached with no step named, or with a step that has neither `after` nor a lane. Past this
    // test a step and a lane are both present.
    return amendRefused(
        "amend does one thing, with your owner's words in `words`: `remove` a step, `restate` a step whose task "
        "failed, change a step by `key`, order one with `step` and `after`, route one with `step` and `lane`, or "
        "`settle` a step that waits on Mirel with `outcome` follow or free.");
  } else {
    Result<std::vector<std::string>> roster = planToolRoster(ctx, view, caller, a.Plan, a.Lane);
    if (!roster) return amendRefused(worktool::workErrorText(roster.error()));
    req.Route = work::RouteStepReq{.Plan = a.Plan, .Step = a.Step, .Lane = a.Lane, .Reason = a.Reason,
                                   .Session = caller.Session, .Agent = caller.Agent, .Roster = std::move(*roster)};
    key = std::string(TrimSpace(a.Step));
    what = plan + "/" + key + " is now for " + ToLower(TrimSpace(a.Lane));
  }
  // Must be noted before the request is moved into AmendPlan on the next statement.
  const bool stepOrEdge = req.Step.has_value() || req.Edge.has_value();

  Result<work::PlanView> amended = view.AmendPlan(ctx, std::move(req));
  if (!amended) return amendRefused(worktool::workErrorText(amended.error()));
  const work::PlanView& v = *amended;
  const std::string& id = v.Plan.ID;
  if (!v.Changed) {
    // An empty key means settle, remove or restate was asked for; joining the three arguments
    // yields the one that was filled in.
    const std::string subject =
        key.empty() ? std::string(TrimSpace(a.Remove + a.Restate + a.Settle)) : id + "/" + key;
    return {fmt::format("nothing changed on {} — it already says that.", subject)};
  }
  if (stepOrEdge) {
    std::vector<std::string> parts;
    if (v.StepChanged) {
      // New and existing keys use the same request, so the events of this amendment are what tells
      // "added" from "changed".
      bool added = false;
      for (const work::PlanEvent* e : amendedEvents(v))
        added = added || (worktool::planEventString(*e, "what") == std::optional<std::string>("step_added") &&
                          worktool::planEventString(*e, "step") == std::optional<std::string>(key));
      parts.push_back((added ? "added " : "changed ") + id + "/" + key);
      if (std::string note = amendTaskNote(v); !note.empty()) parts.push_back(std::move(note));
    }
    if (v.Order && work::Changed(v.Order)) {
      const auto [step, found] = v.Step(key);
      std::string order =
          planToolOrderText(id + "/" + key, found ? step.Step.After : std::vector<std::string>{}, v.Order);
      // The order text becomes part of a longer sentence, so its closing full stop is dropped.
      if (order.ends_with(".")) order.pop_back();
      parts.push_back(std::move(order));
    }
    what = Join(parts, "; ");
  }
  std::string out =
      v.Sorted ? fmt::format("{}: {}, recorded as sorted on mirel's words, carried by {}.", id, what, caller.Session)
               : fmt::format("{}: {}, on your owner's words, recorded verbatim as a RELAY carried by {}.", id, what,
                             caller.Session);
  if (const std::vector<std::string> ready = nowReady(v); !ready.empty())
    out += " Now ready: " + Join(ready, ", ") + " — a gate or check is asked, a milestone reached.";
  // Telling comes after the store has accepted a real change, so refused and unchanged amendments
  // inform nobody.
  if (tell)
    if (std::string told = tell(v); !told.empty()) out += " " + told;
  out += planToolAmendFrontText(v, key);
  return {std::move(out)};
}

}  // namespace kesh::plantool
