// Answering a plan step's question: a person's answer to a gate or a launch
// step, and a check's answer by its pull request.

#include "work/plans/plan_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/core/questions.h"
#include "work/core/records.h"
#include "work/core/stamp.h"
#include "work/plans/step_request.h"
#include "work/core/core.h"

namespace kesh::work {

namespace {

Error answerRefusal(std::string sentence) { return MakeRefusal(std::move(sentence)); }

std::string nothingWaits(std::string_view subject) {
  return fmt::format("nothing on {} waits for an answer.", subject);
}

// An absent field comes back as nullopt, which is bound as NULL; the COALESCE in storeRecordAnswer
// then keeps the column's present value.
std::optional<std::string> eventField(const stepAnswer& a, const char* key) {
  auto it = a.Event.find(key);
  if (it == a.Event.end()) return std::nullopt;
  return it->second;
}

// The launch step's words question: answered, and the step goes on.
Result<Answered> answerLaunchStep(Core& s, store::Db& tx, const Plan& plan, std::string_view key,
                                  const HumanRequest& q, const AnswerReq& req, std::string_view door, Time at) {
  const std::string id = fmt::format("{}/{}", plan.ID, key);
  // The options are checked before anything is written, so a refused answer leaves the question
  // open.
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> chosen,
                        checkAnswerOptions(id, req.Options, req.ChoseNone, req.Answer, q));
  stepAnswer a;
  a.Request = q.ID;
  a.Via = std::string(door);
  a.By = s.sponsor().first;
  // The relaying session is kept for the relay door alone; for other doors the field stays empty.
  if (door == "relay") a.RelayedBy = std::string(TrimSpace(req.RelayedBy));
  a.Words = std::string(TrimSpace(req.Answer));
  a.Options = std::move(chosen);
  Answered out;
  KESH_ASSIGN_OR_RETURN(StepView sv, settleStepAnswered(s, tx, plan.ID, key, a, at));
  out.Step = std::move(sv);
  // The question is read again after settling, so the caller gets it with the answer on it and not
  // the copy that was passed in.
  KESH_ASSIGN_OR_RETURN(out.Question, request(tx, q.ID));
  out.Repository = plan.Repository;
  return out;
}

// The newest open question under the key that waits on this pull request
// reaching this state. A round may have declared several pull requests on
// one key, so the newest open question alone is not enough.
Result<std::optional<HumanRequest>> declaredRequest(store::Db& tx, std::string_view record, std::string_view key,
                                                    std::string_view repo, const RefStateChange& c) {
  const std::string what = fmt::format("work: reading the question on {}/{}", record, key);
  // All three parts of the declaration must match: repository, number and target state. If
  // questions 7 and 9 are both open on this key and wait on the same change, the descending order
  // picks 9, and 7 stays open.
  auto id = store::FirstValue<int64_t>(tx,
                                       {"SELECT id FROM human_requests WHERE step_plan = ? AND "
                                        "step_key = ? AND answered_at IS NULL AND answer IS NULL "
                                        "AND satisfied_by_repo = ? AND satisfied_by_number = ? AND "
                                        "satisfied_by_state = ? ORDER BY id DESC LIMIT 1"},
                                       record, key, repo, c.Ref.ID, c.To);
  if (!id) return ::kesh::Fail(Wrap(std::move(id).error(), what));
  // No matching row is an ordinary outcome, kept apart from a failed read, which returns an error
  // above.
  if (!*id) return std::optional<HumanRequest>();
  auto q = request(tx, **id);
  if (!q) return ::kesh::Fail(Wrap(std::move(q).error(), what));
  return std::optional<HumanRequest>(std::move(*q));
}

}  // namespace

Result<storedAnswer> storeRecordAnswer(store::Db& tx, std::string_view subject, const stepAnswer& a, Time at) {
  const std::string what = fmt::format("work: storing the answer on {}", subject);
  auto ids = encodeIDs(a.Options);
  if (!ids) return ::kesh::Fail(Wrap(std::move(ids).error(), what));
  const std::optional<std::string> eventAt = eventField(a, "at"), eventSHA = eventField(a, "sha");
  const std::string relayed = a.Via == "relay" ? a.RelayedBy : std::string();
  // The WHERE clause lets an answer land once. A second answer to the same question matches no
  // row, so the first one is not overwritten, and the zero count below becomes a refusal.
  auto n = tx.Run(
      "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, relayed_by_session = ?, "
      "answer_options = ?, answered_by = ?, event_at = COALESCE(?, event_at), event_sha = COALESCE(?, event_sha) "
      "WHERE id = ? AND answered_at IS NULL AND answer IS NULL",
      a.Words, stamp(at), a.Via, relayed, *ids, a.By, eventAt, eventSHA, a.Request);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), what));
  if (*n == 0) return ::kesh::Fail(answerRefusal(nothingWaits(subject)));
  storedAnswer out;
  // The actor depends on how the answer came: a fixed phrase for an event, the session for a
  // relay, and otherwise the name of the door itself.
  out.Actor = a.Via == "event" ? std::string("the daemon's forge poll") : a.Via == "relay" ? relayed : a.Via;
  out.Data["request"] = rawOf(a.Request);
  out.Data["answer"] = rawOf(a.Words);
  // An answer without options is recorded as null, not as an empty list.
  out.Data["options"] = a.Options.empty() ? json::Raw::Trusted("null") : rawOf(a.Options);
  out.Data["via"] = rawOf(a.Via);
  out.Data["answered_by"] = rawOf(a.By);
  if (a.Via == "relay") out.Data["relayed_by"] = rawOf(relayed);
  if (!a.Event.empty()) out.Data["event"] = rawOf(a.Event);
  return out;
}

Result<StepView> settleStepAnswered(Core& s, store::Db& tx, std::string_view plan, std::string_view key,
                                    const stepAnswer& a, Time at) {
  const std::string id = fmt::format("{}/{}", plan, key);
  // Storing comes first because it is the guard: if the question is already answered, the refusal
  // returns here, before an event is written or the step is ended.
  KESH_ASSIGN_OR_RETURN(storedAnswer stored, storeRecordAnswer(tx, id, a, at));
  stored.Data["step"] = rawOf(std::string(key));
  KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, plan, "answered", stored.Actor, stored.Data));
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> step, loadStepTx(tx, plan, key));
  // A pull request's event ends the step without any option, while a person's answer ends it only
  // with approve among the options. A gate answered revise is therefore recorded as answered, yet
  // its successors are not set going from here.
  const bool ends =
      a.Via == "event" || std::find(a.Options.begin(), a.Options.end(), "approve") != a.Options.end();
  if (ends && step) KESH_TRY(afterEnded(s, tx, "step", id, step->Title, "ended", "", at));
  // The view is derived last so that it reflects the stored answer and whatever afterEnded
  // changed.
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan, nullptr));
  return v.Step(key).first;
}

Result<Answered> answerStep(const Context& ctx, Core& s, std::string_view door, const AnswerReq& req) {
  const StepID sid = SplitStepID(req.Step);
  if (!sid.ok) {
    return ::kesh::Fail(answerRefusal(fmt::format("{} is not a plan step — a step is P-n/key.", Quote(req.Step))));
  }
  const std::string id = sid.plan + "/" + sid.key;
  const std::string words(TrimSpace(req.Answer));
  Answered out;
  KESH_TRY(s.withTxOn(ctx, "work.plan_answer", sid.plan, [&](store::Db& tx) -> Status {
    // The result lives outside the transaction body, so it is cleared on entry; if the body is run
    // again, nothing from the earlier run remains in it.
    out = Answered{};
    const Time at = s.now();
    KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, sid.plan));
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, stepRequest(ctx, tx, plan.ID, sid.key, true, ""));
    if (!q) return ::kesh::Fail(answerRefusal(nothingWaits(id)));
    // A words question is open to a person only on a launch step. On any other step it falls
    // through to the next test and is refused, because there the pull request gives the answer.
    if (q->Kind == "words") {
      KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> step, loadStepTx(tx, plan.ID, sid.key));
      if (step && step->Kind == "launch") {
        KESH_ASSIGN_OR_RETURN(out, answerLaunchStep(s, tx, plan, sid.key, *q, req, door, at));
        return Ok();
      }
    }
    if (q->Kind != "one_of") {
      return ::kesh::Fail(answerRefusal(fmt::format("{} is a check — its pull request answers it, not a person.", id)));
    }
    KESH_ASSIGN_OR_RETURN(std::vector<std::string> chosen,
                          checkAnswerOptions(id, req.Options, req.ChoseNone, req.Answer, *q));
    // A gate takes exactly one choice, so both an empty selection and a double one are refused.
    // This also makes chosen.front() below valid.
    if (chosen.size() != 1) {
      return ::kesh::Fail(answerRefusal(fmt::format("{} is a gate — answer it approve, revise or stop.", id)));
    }
    const std::string& choice = chosen.front();
    // Words are optional with approve, but revise and stop are refused without them. The text was
    // trimmed above, so an answer made of spaces counts as empty.
    if (choice == "revise" && words.empty()) {
      return ::kesh::Fail(
          answerRefusal(fmt::format("revise says what to change — {} needs your words with it.", id)));
    }
    if (choice == "stop" && words.empty()) {
      return ::kesh::Fail(answerRefusal(fmt::format(
          "stopping {} needs your words — they are recorded on the plan and on every task it ends.", plan.ID)));
    }
    stepAnswer a;
    a.Request = q->ID;
    a.Via = std::string(door);
    a.By = s.sponsor().first;
    if (door == "relay") a.RelayedBy = std::string(TrimSpace(req.RelayedBy));
    a.Words = words;
    // The options are copied, not moved, because choice refers to an element of chosen and is read
    // again below.
    a.Options = chosen;
    KESH_ASSIGN_OR_RETURN(StepView sv, settleStepAnswered(s, tx, plan.ID, sid.key, a, at));
    out.Step = std::move(sv);
    // Stop runs in the same transaction as the answer, so a failure in stopPlanTx fails the whole
    // answer. The view from settling was taken before the plan stopped, which is why it is derived
    // a second time here.
    if (choice == "stop") {
      const stopWords w{words, a.RelayedBy, a.Via, a.By, ""};
      KESH_ASSIGN_OR_RETURN(out.Closed, stopPlanTx(ctx, s, tx, plan, w, at));
      KESH_ASSIGN_OR_RETURN(PlanView after, deriveView(tx, plan.ID, nullptr));
      out.Step = after.Step(sid.key).first;
    }
    KESH_ASSIGN_OR_RETURN(out.Question, request(tx, q->ID));
    out.Repository = plan.Repository;
    return Ok();
  }));
  return out;
}

Result<std::optional<Answered>> answerDeclaredByEvent(const Context& ctx, Core& s, std::string_view kind,
                                                      std::string_view record, std::string_view key,
                                                      const RefStateChange& c, const settleAnswer& settle) {
  // The repository is trimmed and lower-cased because the lookup compares it with plain equality
  // in SQL, so the declared name must be stored in the same form to match.
  const std::string repo = ToLower(TrimSpace(c.Ref.Repo));
  std::optional<Answered> out;
  KESH_TRY(s.withTxOn(ctx, kind, record, [&](store::Db& tx) -> Status {
    out.reset();
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, declaredRequest(tx, record, key, repo, c));
    // When nothing waits on this change the body ends without writing, and the caller gets an
    // empty optional instead of a refusal.
    if (!q || !q->SatisfiedBy) return Ok();
    const SatisfiedBy& d = *q->SatisfiedBy;
    const Time at = s.now();
    stepAnswer a;
    a.Request = q->ID;
    a.Via = "event";
    a.Words = c.Line();
    // The at and sha entries are the ones storeRecordAnswer copies into the question's event
    // columns; the whole map also goes into the answered event.
    a.Event = {{"url", d.URL}, {"state", c.To}, {"at", stamp(c.At)}, {"sha", std::string(TrimSpace(c.SHA))}};
    // The callback does the storing, so an owner other than a plan step can settle its own record.
    // It gets the same transaction, and its failure fails the whole body.
    KESH_ASSIGN_OR_RETURN(Answered settled, settle(tx, a, at));
    KESH_ASSIGN_OR_RETURN(settled.Question, request(tx, q->ID));
    out = std::move(settled);
    return Ok();
  }));
  return out;
}

Result<std::optional<Answered>> answerStepByEvent(const Context& ctx, Core& s, std::string_view subject,
                                                  const RefStateChange& c) {
  const StepID sid = SplitStepID(subject);
  // A subject that is not of the form P-n/key belongs to no step, so no transaction is opened for
  // it.
  if (!sid.ok) return std::optional<Answered>();
  return answerDeclaredByEvent(ctx, s, "work.plan_answer", sid.plan, sid.key, c,
                               [&](store::Db& tx, const stepAnswer& a, Time at) -> Result<Answered> {
                                 // sid is captured by reference, which holds because the callback
                                 // runs before answerDeclaredByEvent returns and is not kept after
                                 // that.
                                 Answered out;
                                 KESH_ASSIGN_OR_RETURN(StepView sv,
                                                       settleStepAnswered(s, tx, sid.plan, sid.key, a, at));
                                 out.Step = std::move(sv);
                                 KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, sid.plan));
                                 out.Repository = plan.Repository;
                                 return out;
                               });
}

}  // namespace kesh::work
