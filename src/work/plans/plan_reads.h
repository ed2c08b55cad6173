#pragma once
// The plan store's reads and the one write that the work verbs share
// beyond the plan's own view: what a task or step waits on through the
// plans, and answering open questions with the owner's words. Through the
// caller's transaction or connection.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/plan_derive.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// Nothing when the plan may change from a session standing in the
// repository; else a Refusal naming no task: a draft, a stopped plan, or a
// plan of another repository (when one is given).
[[nodiscard]] Status checkMovingPlanHere(std::string_view repository, std::string_view what, std::string_view verb,
                                         const Plan& plan);

// The owner's words as every plan ending records them; Session is the
// relaying session, kept only for the via "relay".
struct stopWords {
  std::string Words;
  std::string Session;
  std::string Via;
  std::string By;
  std::string Note;  // empty: "by %s: «%s»"
  std::string note() const;
};

// The statement answering every unanswered human_requests row meeting the
// condition: the five answer values bind first, the condition's after.
std::string answerOpenQuery(std::string_view condition, bool returning);
// Answers, in one update, every unanswered human_requests row meeting the
// condition (a fixed SQL clause over the row's own columns whose "?" take
// args, never outside text) with the words at the time; the number of rows.
[[nodiscard]] Result<int64_t> answerOpenWith(const Context& ctx, store::Db& tx, const stopWords& w, Time at,
                                             std::string_view condition, const std::vector<std::string>& args);
// answerOpenWith, giving the answered rows by id. Errors: the statement's
// and scanRequest's.
[[nodiscard]] Result<std::vector<HumanRequest>> answerOpenReturning(const Context& ctx, store::Db& tx,
                                                                    const stopWords& w, Time at,
                                                                    std::string_view condition,
                                                                    const std::vector<std::string>& args);


// What steps and tasks wait on: the open steps, with their predecessors
// and the tasks they point at, and the open tasks with their blockers, the
// given ones included when open.
struct Reached {
  std::set<std::string> Steps;
  std::set<std::string> Tasks;
};
// Steps first, each step id and open task visited once, so a cycle ends;
// each plan derived once through memo (none: one of the call's own); a plan
// that refuses to derive, an id that is no step id, a removed or missing
// step and a missing task are passed over. Errors: "work: reading %s: %w",
// "work: reading %s's blockers: %w", deriveView's.
[[nodiscard]] Result<Reached> waitsOn(const Context& ctx, store::Db& q, deriveMemo* memo,
                                      const std::vector<std::string>& steps, const std::vector<std::string>& tasks);

}  // namespace kesh::work
