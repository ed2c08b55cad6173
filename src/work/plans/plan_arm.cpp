/*
 * Puts a plan's questions to people and pull requests once the steps before them have ended, and
 * reaches milestones, which need no answer. Both entry points derive the plan's view and hand it
 * to armPass, which arms gates and checks through armStep and milestones through reachMilestone.
 * armSuccessors looks at the steps right after one that ended, while armReady repeats over the
 * whole plan until a pass changes nothing. The start gate of a draft follows its own path: an edit
 * after approval asks it anew, and the event written then is what supersededBy reads back. State
 * is kept in the database, and the functions that touch it work on the caller's handle.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/eventanswer.h"
#include "work/plans/plan_arm.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {

const std::vector<QuestionOption>& GateOptions() {
  // The list is built on first use and deliberately not destroyed, so references to it stay valid
  // even while the program shuts down.
  static const auto* options = new std::vector<QuestionOption>{
      {"approve", "Approve", "", ""}, {"revise", "Revise (say what)", "", ""}, {"stop", "Stop the plan", "", ""}};
  return *options;
}

Result<int64_t> insertRecordQuestion(store::Db& tx, const recordQuestion& q, Time at) {
  const std::string what = fmt::format("work: asking {}/{}", q.Record, q.Key);
  const std::string session = TrimSpace(q.Session).empty() ? std::string("an unbound session") : q.Session;
  const SatisfiedBy* by = q.SatisfiedBy ? &*q.SatisfiedBy : nullptr;
  // Picks one field of the declaration through a member pointer. Without a declaration all four
  // satisfied_by columns receive NULL, so no pull request can match the question.
  auto text = [&](const std::string SatisfiedBy::*f) { return by ? std::optional(by->*f) : std::nullopt; };
  auto r = tx.Run(
      "INSERT INTO human_requests (task_id, step_plan, step_key, question, asked_by_session, asked_at, kind, options, "
      "recommended, satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state, rule_key, "
      "ask_agent, prepared, prepared_by) VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?)",
      q.Record, q.Key, q.Question, session, stamp(at), q.Kind, q.Options, text(&SatisfiedBy::URL),
      text(&SatisfiedBy::Repo), text(&SatisfiedBy::Number), text(&SatisfiedBy::State), q.RuleKey, q.AskAgent,
      q.Prepared, q.PreparedBy);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
  // The row id must be read directly after the insert, before another insert on this connection
  // replaces it.
  return tx.LastInsertRowid();
}

Status pointStepAtQuestion(store::Db& tx, std::string_view plan, std::string_view key, int64_t question,
                           std::string_view session, Time at, const EventData& extra) {
  auto r = tx.Run("UPDATE plan_steps SET request_id = ?, updated_at = ? WHERE plan_id = ? AND key = ?", question,
                  stamp(at), plan, key);
  if (!r)
    return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: pointing {}/{} at its question", plan, key)));
  // step and request are set after copying extra, so they win over entries of the same name in it.
  EventData data = extra;
  data["step"] = rawOf(std::string(key));
  data["request"] = rawOf(question);
  return appendRecordEvent(tx, kPlanEvents, at, plan, "asked", session, data);
}

Result<HumanRequest> armStep(store::Db& tx, const Plan& plan, const PlanStep& step, std::string_view session,
                             bool fresh, Time at) {
  if (step.RequestID > 0) {
    KESH_ASSIGN_OR_RETURN(HumanRequest q, request(tx, step.RequestID));
    // An open question is returned as it is, even when a fresh one is wanted, so a step does not
    // gather several open questions. An answered one is returned too unless fresh is set; only
    // then is a new question asked.
    if (!q.AnsweredAt || !fresh) return q;
  }
  const std::string id = plan.ID + "/" + step.Key;
  recordQuestion rq;
  rq.Record = plan.ID;
  rq.Key = step.Key;
  // A step without a question of its own asks with its title.
  rq.Question = step.Question.empty() ? step.Title : step.Question;
  rq.Session = std::string(session);
  rq.AskAgent = plan.CreatedByAgent;
  if (step.Kind == "gate") {
    rq.Kind = "one_of";
    KESH_ASSIGN_OR_RETURN(rq.Options, encodeOptions(GateOptions()));
    if (step.Key == kStartGate) rq.RuleKey = "plan.set-in-motion";
  } else if (step.Kind == "check") {
    rq.Kind = "words";
    KESH_ASSIGN_OR_RETURN(std::optional<checkedSatisfiedBy> by,
                          normalizeSatisfiedBy(id, std::optional<SatisfiedBy>(step.Check), "words"));
    if (by) rq.SatisfiedBy = by->declared;
  } else {
    return ::kesh::Fail(Code::kInvalidArgument,
                        fmt::format("work: {} is a {} step and asks no question", id, step.Kind));
  }
  // The question must exist before the step can point at it, since pointStepAtQuestion stores its
  // id. The final read returns the row as the database holds it.
  KESH_ASSIGN_OR_RETURN(int64_t q, insertRecordQuestion(tx, rq, at));
  KESH_TRY(pointStepAtQuestion(tx, plan.ID, step.Key, q, session, at, {}));
  return request(tx, q);
}

Status reachMilestone(Core& s, store::Db& tx, const Plan& plan, const PlanStep& step, Time at) {
  const std::string id = plan.ID + "/" + step.Key;
  auto r = tx.Run(
      "UPDATE plan_steps SET reached_at = ?, updated_at = ? WHERE plan_id = ? AND key = ? AND reached_at IS NULL",
      stamp(at), stamp(at), plan.ID, step.Key);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: reaching {}", id)));
  // Zero rows means the milestone was already reached or the step is not there; stopping here
  // prevents a second reached event and a second run of afterEnded.
  if (*r == 0) return Ok();
  KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, plan.ID, "reached", "", {{"step", rawOf(step.Key)}}));
  return afterEnded(s, tx, "step", id, step.Title, "ended", "", at);
}

Result<bool> armPass(Core& s, store::Db& tx, const PlanView& v, const std::function<bool(const StepView&)>& select,
                     std::string_view except, std::string_view session, Time at) {
  bool moved = false;
  // The view is a snapshot: a milestone reached during this pass still counts as not ended for the
  // steps after it. armReady covers them by deriving a new view for its next pass.
  for (const StepView& sv : v.Steps) {
    const PlanStep& step = sv.Step;
    if (step.RemovedAt || !select(sv)) continue;
    bool clear = true;
    for (const std::string& k : step.After) {
      // The excepted key counts as ended whatever the view says, which lets armSuccessors name the
      // step that has just ended.
      if (!except.empty() && k == except) continue;
      auto [before, found] = v.Step(k);
      // A predecessor that is unknown or removed does not hold the step back; only one that is
      // present and has not ended does.
      if (found && !before.Step.RemovedAt && !before.Ended) {
        clear = false;
        break;
      }
    }
    if (!clear) continue;
    if (step.Kind == "milestone" && !step.ReachedAt) {
      KESH_TRY(reachMilestone(s, tx, v.Plan, step, at));
      moved = true;
    } else if ((step.Kind == "gate" || step.Kind == "check") && !sv.Question) {
      KESH_ASSIGN_OR_RETURN(HumanRequest q, armStep(tx, v.Plan, step, session, false, at));
      (void)q;
      moved = true;
    }
  }
  return moved;
}

Status armSuccessors(Core& s, store::Db& tx, std::string_view plan, std::string_view ended, Time at) {
  auto v = deriveView(tx, plan, nullptr);
  if (!v) {
    // A plan the reader refuses has nothing to arm and must not fail the ending that led here;
    // other errors are passed on.
    if (AsRefusal(v.error())) return Ok();
    return ::kesh::Fail(std::move(v).error());
  }
  if (v->Plan.State != "in_motion") return Ok();
  const std::string key(ended);
  auto after = [&](const StepView& sv) {
    return std::find(sv.Step.After.begin(), sv.Step.After.end(), key) != sv.Step.After.end();
  };
  KESH_ASSIGN_OR_RETURN(bool moved, armPass(s, tx, *v, after, key, "", at));
  (void)moved;
  return Ok();
}

Result<bool> armReady(Core& s, store::Db& tx, std::string_view plan, std::string_view session, Time at) {
  bool any = false;
  // Each round works on a new view. If the first round reaches a milestone, the second can arm a
  // gate behind it, and the third finds nothing and stops. The limit of 64 bounds the work within
  // one call.
  for (int round = 0; round < 64; ++round) {
    KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan, nullptr));
    if (v.Plan.State != "in_motion") break;
    KESH_ASSIGN_OR_RETURN(bool moved, armPass(s, tx, v, [](const StepView&) { return true; }, "", session, at));
    if (!moved) break;
    any = true;
  }
  return any;
}

Result<std::optional<HumanRequest>> reopenApproval(store::Db& tx, std::string_view plan, std::string_view edit,
                                                   std::string_view session, Time at) {
  using R = std::optional<HumanRequest>;
  KESH_ASSIGN_OR_RETURN(Plan p, loadPlanRow(tx, plan));
  // Only a draft can have its approval reopened, and below only when its start gate was in fact
  // answered with approve. An open question or another answer stays as it is.
  if (p.State != "draft") return R();
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> gate, loadStepTx(tx, p.ID, kStartGate));
  if (!gate || gate->RequestID <= 0) return R();
  KESH_ASSIGN_OR_RETURN(HumanRequest old, request(tx, gate->RequestID));
  if (!old.AnsweredAt ||
      std::find(old.ChosenOptions.begin(), old.ChosenOptions.end(), "approve") == old.ChosenOptions.end())
    return R();
  // fresh is true because the gate still points at the answered question, which armStep would
  // otherwise return. The old question's row remains, while the gate now points at the new one.
  KESH_ASSIGN_OR_RETURN(HumanRequest asked, armStep(tx, p, *gate, session, true, at));
  const std::string sentence =
      fmt::format("approval of {} superseded by this edit ({})", stamp(*old.AnsweredAt), edit);
  KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, p.ID, "gate_reopened", session,
                             {{"step", rawOf(std::string(kStartGate))},
                              {"superseded", rawOf(old.ID)},
                              {"request", rawOf(asked.ID)},
                              {"edit", rawOf(std::string(edit))},
                              {"sentence", rawOf(sentence)}}));
  return R(std::move(asked));
}

Result<std::string> supersededBy(store::Db& tx, std::string_view plan, int64_t question) {
  // Only the newest reopening is consulted. If question 12 was replaced by 15 and later 15 by 18,
  // asking about 15 gives an empty string and asking about 18 gives the sentence.
  auto data = store::FirstValue<std::string>(tx,
                                             {"SELECT data FROM plan_events WHERE plan_id = ? AND "
                                              "kind = 'gate_reopened' ORDER BY id DESC LIMIT 1"},
                                             plan);
  if (!data)
    return ::kesh::Fail(Wrap(std::move(data).error(), fmt::format("work: reading what reopened {}'s gate", plan)));
  if (!*data) return std::string();
  struct reopened {
    int64_t request = 0;
    std::string sentence;
  };
  auto doc = json::Document::Parse(**data);
  // Data that does not parse as an object counts as no reopening rather than an error.
  if (!doc || !doc->root().IsObject()) return std::string();
  reopened r;
  bool ok = true;
  doc->root().ForEachMember([&](std::string_view k, json::Value v) {
    if (k == "request") {
      auto n = json::Decode<int64_t>(v.Dump());
      if (n) r.request = *n;
      else ok = false;
    } else if (k == "sentence") {
      auto t = json::Decode<std::string>(v.Dump());
      if (t) r.sentence = *t;
      else ok = false;
    }
    // Returning true goes on to the next member, so unknown members are passed over and a bad
    // value is noted in ok without ending the walk.
    return true;
  });
  if (!ok || r.request != question) return std::string();
  return r.sentence;
}

}  // namespace kesh::work
