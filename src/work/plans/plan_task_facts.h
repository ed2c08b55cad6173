#pragma once
// What a plan's documents tell of its task steps' tasks: who worked on each,
// why it last failed, what its latest completion delivered, what it last
// asked, and which tasks the same sessions held. Read for a list of task ids
// in one read-only transaction; the held attempts after it, on their own.
//
// Plain values; the reader is safe for concurrent use as its store is.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/held.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The latest completion of a task.
struct TaskDocCompletion {
  Time At;
  std::vector<std::string> Outputs;
  std::string Note;  // the completing attempt's note
  friend bool operator==(const TaskDocCompletion&, const TaskDocCompletion&) = default;
};

// The latest question asked on a task, answered or not.
struct TaskDocQuestion {
  std::string Text;
  Time AskedAt;
  friend bool operator==(const TaskDocQuestion&, const TaskDocQuestion&) = default;
};

// What one task left behind.
struct TaskDocFacts {
  std::string ID;
  std::vector<std::string> Sessions;  // each once, in attempt order
  std::string FailReason;             // the last failed attempt's note
  Time FailedAt;                      // its end; zero without one
  std::optional<TaskDocCompletion> Completion;
  std::optional<TaskDocQuestion> Question;
};

struct PlanTaskFacts {
  std::map<std::string, TaskDocFacts> Tasks;  // one per asked task that exists
  // Every attempt any session of Tasks held, on any task.
  std::map<std::string, std::vector<HeldAttempt>> Held;
};

// Texts are cut to this many characters, in the query.
inline constexpr int kTaskDocTextChars = 32768;
// Completion data longer than this is read as empty.
inline constexpr int kTaskDocDataBytes = 65536;
// An output longer than this is left out.
inline constexpr size_t kTaskDocOutputBytes = 4096;
// Ids per batch of queries.
inline constexpr size_t kTaskDocBatch = 400;

class PlanTaskFacter {
 public:
  virtual ~PlanTaskFacter() = default;
  // The facts of the trimmed ids (blanks and repeats dropped), all read in
  // one read-only transaction; no ids, no read. Errors: "work: beginning a
  // read: %w", "work: reading the plan's tasks: %w", SessionAttempts'. No
  // partial result comes with an error.
  [[nodiscard]] virtual Result<::kesh::work::PlanTaskFacts> PlanTaskFacts(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
};

// One batch of distinct ids, four queries through the open transaction.
// Error: "work: reading the plan's tasks: %w".
[[nodiscard]] Result<std::map<std::string, TaskDocFacts>> planTaskFactsTx(const Context& ctx, store::Db& tx,
                                                                         const std::vector<std::string>& ids);

}  // namespace kesh::work
