/*
 * Carries out two writes on a plan for the owner, stopping it and supplying a handoff step, and
 * words the reply to each. A stop goes through stopPlan, which reads the reply's numbers and step
 * names back out of the view the store returns; the closed answers then go to
 * worktool::tellAnswers, whose sentence is added to the reply. A supply splits the step id, reads
 * the plan, resolves the reference against the working folder and the plan's repository, and then
 * writes it. Both run inside plantool::withStore, whose callback returns either the text to print
 * or the error.
 */
#include "cli/work/plan_stop_supply.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "identity/identity.h"
#include "cli/common/termout.h"
#include "plantool/doors.h"
#include "plantool/supply.h"
#include "work/core/records.h"
#include "work/plans/plans.h"
#include "work/verbs.h"
#include "worktool/tell_answers.h"

namespace kesh::cli {

namespace {

// "1 task", "2 tasks".
std::string counted(int64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// The counts of the newest "stopped" event: failed tasks, answered
// questions; 0 for a value of another type.
std::pair<int64_t, int64_t> stopCounts(const work::PlanView& v) {
  // Read from the back, so the first "stopped" event met is the last in the list, and older events
  // of other kinds are passed over.
  for (auto it = v.Events.rbegin(); it != v.Events.rend(); ++it) {
    if (it->Kind != "stopped") continue;
    int64_t failed = 0, answered = 0;
    // The two values differ in shape: "failed" is a list whose length is the count, so its
    // elements stay undecoded, while "answered" is itself the number. A missing key also leaves
    // the 0.
    if (auto f = it->Data.find("failed"); f != it->Data.end())
      if (auto list = json::Decode<std::vector<json::Raw>>(f->second.bytes)) failed = static_cast<int64_t>(list->size());
    if (auto a = it->Data.find("answered"); a != it->Data.end())
      if (auto n = json::Decode<int64_t>(a->second.bytes)) answered = *n;
    return {failed, answered};
  }
  return {0, 0};
}

// The steps whose open questions the stop answered, in the plan's order
// with its start gate first, and its gates and checks no question was ever
// asked on: the count says which questions it was, and an unasked gate is
// never taken for one.
struct stopQuestions {
  std::vector<std::string> answered;
  std::vector<std::string> never;
};
stopQuestions questionsOf(const work::PlanView& v) {
  stopQuestions out;
  if (!v.Plan.StoppedAt) return out;
  // A question is taken as the stop's own when it was answered at the exact StoppedAt time and
  // with the stop's reason as its answer. A gate answered earlier fails the time test.
  auto byStop = [&](const work::StepView& s) {
    return s.Question && s.Question->AnsweredAt && *s.Question->AnsweredAt == *v.Plan.StoppedAt &&
           s.Question->Answer == v.Plan.StopReason;
  };
  auto id = [&](const work::StepView& s) { return v.Plan.ID + "/" + s.Step.Key; };
  // The start gate is held apart from v.Steps, so the loop below would miss it.
  if (v.SetInMotion && byStop(*v.SetInMotion)) out.answered.push_back(id(*v.SetInMotion) + ", whether it may start");
  for (const work::StepView& s : v.Steps) {
    // A removed step is named in neither list.
    if (s.Step.RemovedAt) continue;
    // A gate whose question was answered before the stop falls through both branches: it was
    // asked, but this stop did not answer it.
    if (byStop(s))
      out.answered.push_back(id(s));
    else if ((s.Step.Kind == "gate" || s.Step.Kind == "check") && !s.Question)
      out.never.push_back(id(s));
  }
  return out;
}

std::string answeredText(int64_t answered, const stopQuestions& q) {
  std::string out = counted(answered, "question") + " answered";
  // The names are added only when as many were found as the event counted; otherwise the bare
  // count stands. With answered 1 and P-1/design found, the text is "1 question answered
  // (P-1/design)".
  if (answered > 0 && static_cast<int64_t>(q.answered.size()) == answered)
    out += " (" + Join(q.answered, ", ") + ")";
  if (q.never.empty()) return out;
  return out + "; " + JoinAnd(q.never) + (q.never.size() == 1 ? " was" : " were") + " never asked";
}

}  // namespace

Result<planStopped> stopPlan(const Context& ctx, work::PlanStore& plans, std::string_view plan,
                             std::string_view words) {
  const std::string by = identity::Resolve().Display;
  KESH_ASSIGN_OR_RETURN(work::PlanView v,
                        plans.StopPlan(ctx, work::StopPlanReq{.Plan = std::string(plan), .Words = std::string(words),
                                                              .Session = "", .Via = "cli", .By = by}));
  const auto [failed, answered] = stopCounts(v);
  planStopped out;
  out.reply = fmt::format("{} stopped: {} failed with your words, {}.", v.Plan.ID, counted(failed, "task"),
                          answeredText(answered, questionsOf(v)));
  // Moved out only after the reply has been built from v.
  out.closed = std::move(v.Closed);
  return out;
}

int runPlanStop(std::string_view plan, std::string_view words, std::FILE* out, std::FILE* err) {
  return plantool::withStore<work::PlanStore>(
      plantool::planDoor(), "kesh plan stop", out, err, true,
      [&](const Context& ctx, const config::Config& cfg, work::Store& store,
          work::PlanStore& plans) -> Result<std::string> {
        // A refused stop returns here, before any session is told.
        KESH_ASSIGN_OR_RETURN(planStopped stopped, stopPlan(ctx, plans, plan, words));
        std::string text = stopped.reply;
        if (std::string told = worktool::tellAnswers(ctx, cfg, store, stopped.closed, ""); !told.empty())
          text += " " + told;
        return text + "\n";
      });
}

int runPlanSupply(std::string_view step, std::string_view ref, std::string_view door, std::FILE* out,
                  std::FILE* err) {
  const work::StepID id = work::SplitStepID(step);
  if (!id.ok) {
    Put(err, "kesh plan supply: " + Quote(step) + " is not a plan step — a step is P-n/key.\n");
    return 2;
  }
  return plantool::withStore<work::PlanStore>(
      plantool::planDoor(), "kesh plan supply", out, err, true,
      [&](const Context& ctx, const config::Config&, work::Store&, work::PlanStore& plans) -> Result<std::string> {
        // Read before the reference is checked, because supplyRef needs the plan's repository to
        // judge a path.
        KESH_ASSIGN_OR_RETURN(work::PlanView plan, plans.GetPlan(ctx, id.plan));
        Result<std::string> cwd = path::Getwd();
        if (!cwd) return Fail(MakeRefusal("Kesh cannot read this directory (" + cwd.error().text() + ")."));
        const plantool::suppliedRef checked = plantool::supplyRef(ctx, *cwd, ref, plan.Plan.ID, plan.Plan.Repository);
        // A refused reference becomes a usage error, which exits 2, unlike the plain refusals
        // around it, which exit 1.
        if (!checked.refusal.empty()) return Fail(plantool::errUsage(checked.refusal));
        // The store takes a repeat of the same supply as done; here it is
        // nothing done, and the owner is told the step had already ended.
        if (auto [sv, found] = plan.Step(id.key); found && !sv.Step.SuppliedRef.empty() &&
                                                  sv.Step.SuppliedRef == checked.ref) {
          // The comparison uses the resolved reference, so design.md typed inside docs/ matches a
          // stored docs/design.md. A different reference passes this test and is left to
          // SupplyStep to refuse.
          return Fail(MakeRefusal(fmt::format("{} was already supplied ({}) and has ended, so nothing was "
                                              "changed.",
                                              sv.Step.ID(), sv.Step.SuppliedRef)));
        }
        KESH_ASSIGN_OR_RETURN(work::PlanView after,
                              plans.SupplyStep(ctx, work::SupplyStepReq{.Plan = id.plan,
                                                                        .Key = id.key,
                                                                        .Ref = checked.ref,
                                                                        .By = identity::Resolve().Display,
                                                                        .Via = std::string(door)}));
        // freedText reads the view returned by the write, so the reply can name the task that this
        // supply made ready.
        return "supplied " + std::string(step) + ": " + checked.ref + " — the step ended" +
               plantool::freedText(id.key, after) + ".\n";
      });
}

}  // namespace kesh::cli
