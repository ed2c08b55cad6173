#pragma once
// A prepared reading of a coming question, as a question that names it
// uses it: finding and checking the reading, fitting it to the question
// asked, and marking it used inside the ask's transaction, so a reading
// reaches the owner once. A task's question and a launch step's question
// both go through here. Through the caller's transaction or connection; no
// state is kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/plans/plan_reads.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The words that end every refusal about a named reading.
extern const std::string_view kReadingTail;

// "R-" and the id.
std::string readingName(int64_t id);
// The ids trimmed, blanks and repeats dropped, in their first order.
std::vector<std::string> cleanReadingIDs(const std::vector<std::string>& ids);

// What a caller of liveLaunchStep says it would do.
struct launchStepWords {
  std::string_view repository;  // the calling session's; blank: not checked
  std::string_view what;        // "a reading of a launch step's question is stored"
  std::string_view verb;        // "stored"
  std::string_view notLaunch;   // the sentence for a step of another kind
};
// The step when its plan is in motion here and it is a live launch step;
// else a Refusal naming no task. Errors: loadPlanRow's and liveStep's.
[[nodiscard]] Result<PlanStep> liveLaunchStep(const Context& ctx, store::Db& q, std::string_view plan,
                                              std::string_view key, const launchStepWords& w);
// R-7, r-7 and 7 give (7, true); R-0, R- and R-x give (0, false).
std::pair<int64_t, bool> parseReadingID(std::string_view text);

// The reading the reference names, fit to be used on the task by this
// session; with QuestionID set when the session's own open question used
// it. Refusals name the task (the reading's subject for another session's
// open question). Errors: "work: reading %s: %w", "work: reading who used
// %s: %w", "work: reading %s's words: %w", decodeIDs', "work: reading %s's
// created_at: %w".
[[nodiscard]] Result<Reading> readingFor(const Context& ctx, store::Db& q, std::string_view task,
                                         std::string_view session, std::string_view ref);
// The reading's ids when none were sent or the same were sent in the same
// order; else a Refusal on the task.
[[nodiscard]] Result<std::vector<std::string>> readingRecommendation(std::string_view task,
                                                                     const std::vector<std::string>& sent,
                                                                     const Reading& r);
// The reading's words checked against the question as asked.
[[nodiscard]] Result<std::optional<QuestionPrepared>> readingPrepared(std::string_view subject, std::string_view kind,
                                                                      const std::vector<std::string>& recommended,
                                                                      const Reading& r);
// Marks the reading used by the question when no question used it yet;
// else usedRefusal, which rolls the caller's transaction back. Errors:
// "work: marking reading %s used: %w", "work: reading %s: %w".
[[nodiscard]] Status markReadingUsed(const Context& ctx, store::Db& tx, std::string_view subject, int64_t reading,
                                     int64_t question);
// "reading R-n was already used on question q-n, and ..." on the task.
Error usedRefusal(std::string_view task, int64_t reading, int64_t question);
// Question id to reading id for every used reading of the task. Error:
// "work: reading %s's copied readings: %w".
[[nodiscard]] Result<std::map<int64_t, int64_t>> copiedReadings(const Context& ctx, store::Db& tx,
                                                                std::string_view task);

}  // namespace kesh::work
