// A launch step's agent asking the owner one question at a time.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/plans/plan_arm.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/core/records.h"
#include "work/core/rows.h"
#include "work/plans/step_request.h"
#include "work/plans/plan_store.h"

namespace kesh::work {

Result<HumanRequest> Plans::AskOnStep(const Context& ctx, AskStepReq req) {
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Step)), agent(TrimSpace(req.Agent));
  const std::string question(TrimSpace(req.Question));
  const std::string id = planID + "/" + key;
  // Prepared readings of a step's question have no store to come from yet.
  if (!TrimSpace(req.Reading).empty()) {
    return ::kesh::Fail(
        MakeRefusal(fmt::format("readings are not built into this Kesh yet — nothing was asked on {}.", id)));
  }
  HumanRequest out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_ask", planID, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(tx, planID));
    KESH_TRY(checkMovingPlanHere(req.Repository, "a launch step's question is asked", "asked", plan));
    KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(tx, plan.ID, key));
    if (step.Kind != "launch") {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is a {} step — ask is for a launch step's question; a gate is asked when the plan reaches it.", id,
          step.Kind)));
    }
    if (question.empty()) {
      return ::kesh::Fail(
          MakeRefusal(fmt::format("ask needs the question, in words — nothing was asked on {}.", id)));
    }
    if (agent.empty()) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "ask needs a session that said which agent it is (identify first) — nothing was asked on {}.", id)));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> open, stepRequest(ctx, tx, plan.ID, key, true, ""));
    if (open) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "an earlier question on {} still waits for your owner — one at a time; its answer is told to the session "
          "that asked.",
          id)));
    }
    const Time at = core_.now();
    recordQuestion rq;
    rq.Record = plan.ID;
    rq.Key = key;
    rq.Question = question;
    rq.Session = req.Session;
    rq.Kind = "words";
    rq.AskAgent = agent;
    KESH_ASSIGN_OR_RETURN(int64_t asked, insertRecordQuestion(tx, rq, at));
    KESH_TRY(pointStepAtQuestion(tx, plan.ID, key, asked, req.Session, at, {}));
    KESH_ASSIGN_OR_RETURN(out, request(tx, asked));
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
