#pragma once
// Arming a plan's steps as they become ready: asking gates and checks,
// reaching milestones, the passes over a plan in motion, and asking a
// draft's start gate again after an edit follows the owner's approval. All
// inside the caller's transaction, at the time it passes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/core/records.h"
#include "work/core/task_io.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// approve, revise, stop, in that order.
const std::vector<QuestionOption>& GateOptions();

// One question a record (a plan step, an exploration round) asks.
struct recordQuestion {
  std::string Record;  // P-n or E-n
  std::string Key;
  std::string Question;
  std::string Session;  // blank is "an unbound session"
  std::string Kind;     // "one_of" or "words"
  std::string Options;  // encoded; empty for none
  std::string RuleKey;
  std::optional<::kesh::work::SatisfiedBy> SatisfiedBy;
  std::string AskAgent;
  std::string Prepared;
  std::string PreparedBy;
};
// The new question's id. Error: "work: asking %s/%s: %w".
[[nodiscard]] Result<int64_t> insertRecordQuestion(store::Db& tx, const recordQuestion& q, Time at);
// Points the step at the question and appends "asked" with the extra data.
// Error: "work: pointing %s at its question: %w", appendRecordEvent's.
[[nodiscard]] Status pointStepAtQuestion(store::Db& tx, std::string_view plan, std::string_view key,
                                         int64_t question, std::string_view session, Time at,
                                         const EventData& extra);
// The step's question: the one it has unless that was answered and fresh
// is set, else a new one. A step of a kind that asks nothing is the error
// "work: %s is a %s step and asks no question"; a check whose pull request
// does not read is normalizeSatisfiedBy's Refusal.
[[nodiscard]] Result<HumanRequest> armStep(store::Db& tx, const Plan& plan, const PlanStep& step,
                                           std::string_view session, bool fresh, Time at);
// Reaches the milestone once, then ends it through the store's end
// handling. Error: "work: reaching %s: %w", and the end's.
[[nodiscard]] Status reachMilestone(Core& s, store::Db& tx, const Plan& plan, const PlanStep& step, Time at);
// One pass in the view's order over the selected steps with nothing open
// before them (except aside); true when it reached or asked anything.
[[nodiscard]] Result<bool> armPass(Core& s, store::Db& tx, const PlanView& v,
                                   const std::function<bool(const StepView&)>& select, std::string_view except,
                                   std::string_view session, Time at);
// Arms what comes right after the ended step of a plan in motion; a plan
// that refuses to derive arms nothing. Errors: deriveView's, armPass'.
[[nodiscard]] Status armSuccessors(Core& s, store::Db& tx, std::string_view plan, std::string_view ended, Time at);
// Passes over a plan in motion until one moves nothing, at most 64. Errors:
// deriveView's, armPass'.
[[nodiscard]] Result<bool> armReady(Core& s, store::Db& tx, std::string_view plan, std::string_view session,
                                    Time at);
// A draft's approved start gate asked again after an edit; none when the
// plan is not a draft or its gate was not approved.
[[nodiscard]] Result<std::optional<HumanRequest>> reopenApproval(store::Db& tx, std::string_view plan,
                                                                 std::string_view edit, std::string_view session,
                                                                 Time at);
// The sentence of the newest gate reopening when it asked this question;
// else "". Error: "work: reading what reopened %s's gate: %w".
[[nodiscard]] Result<std::string> supersededBy(store::Db& tx, std::string_view plan, int64_t question);

}  // namespace kesh::work
