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
#include "work/core/task_io.h"
#include "work/plans/step_request.h"
#include "work/plans/plan_store.h"
#include "work/plans/reading_use.h"

namespace kesh::work {

// Writes the question, the step's pointer to it, the "asked" event and the use of a reading in one
// transaction. Without a reading the checks in askable run once, inside that transaction. With one
// they also run beforehand, on a plain connection.
Result<HumanRequest> Plans::AskOnStep(const Context& ctx, AskStepReq req) {
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Step)), agent(TrimSpace(req.Agent));
  const std::string question(TrimSpace(req.Question));
  // Built from the trimmed parts, so " P-3 " and "build " give P-3/build, the name used in the
  // refusals and for the reading.
  const std::string id = planID + "/" + key;
  // Run once more inside the transaction, so a question asked in between
  // is still refused.
  auto askable = [&](store::Db& q) -> Status {
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(q, planID));
    KESH_TRY(checkMovingPlanHere(req.Repository, "a launch step's question is asked", "asked", plan));
    KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(q, plan.ID, key));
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
    // An open question stops a second one, so the step points at one waiting question at a time.
    // The check reads through q, so inside the transaction it sees the state the insert will build
    // on.
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> open, stepRequest(ctx, q, plan.ID, key, true, ""));
    if (open) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "an earlier question on {} still waits for your owner — one at a time; its answer is told to the session "
          "that asked.",
          id)));
    }
    return Ok();
  };
  std::optional<Reading> reading;
  std::string prepared;
  std::optional<QuestionPrepared> words;
  // The reading is loaded and encoded before the transaction opens, which leaves only checks,
  // writes and the read-back inside it. askable goes first so that a refused ask never gets as far
  // as the reading. A blank Reading skips all this and leaves reading, words and prepared empty.
  if (!TrimSpace(req.Reading).empty()) {
    auto c = core_.conn();
    if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), fmt::format("work: reading {}", req.Reading)));
    KESH_TRY(askable(**c));
    KESH_ASSIGN_OR_RETURN(reading, readingFor(ctx, **c, id, req.Session, req.Reading));
    KESH_ASSIGN_OR_RETURN(words, readingPrepared(id, "words", {}, *reading));
    KESH_ASSIGN_OR_RETURN(prepared, encodePrepared(words));
  }
  HumanRequest out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_ask", planID, [&](store::Db& tx) -> Status {
    KESH_TRY(askable(tx));
    const Time at = core_.now();
    recordQuestion rq;
    rq.Record = planID;
    rq.Key = key;
    rq.Question = question;
    rq.Session = req.Session;
    // The answer is free text, so Options stays empty.
    rq.Kind = "words";
    rq.AskAgent = agent;
    EventData extra;
    if (reading) {
      rq.Prepared = prepared;
      rq.PreparedBy = reading->ByAgent;
      if (words) extra["prepared"] = rawOf(*words);
      extra["reading"] = rawOf(readingName(reading->ID));
      extra["prepared_by"] = rawOf(reading->ByAgent);
    }
    // The insert has to come first: its id is what the step is pointed at, what is read back and
    // what the reading is marked with.
    KESH_ASSIGN_OR_RETURN(int64_t asked, insertRecordQuestion(tx, rq, at));
    KESH_TRY(pointStepAtQuestion(tx, planID, key, asked, req.Session, at, extra));
    // Read through tx, because the new row is not committed yet.
    KESH_ASSIGN_OR_RETURN(out, request(tx, asked));
    if (reading) {
      KESH_TRY(markReadingUsed(ctx, tx, id, reading->ID, asked));
      // The row read back does not carry which reading it copied.
      out.PreparedReading = reading->ID;
    }
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
