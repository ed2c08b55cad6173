#pragma once
// The facts the board adds to an open question so the owner can judge how
// urgent it is: the blocked tasks its task frees, whether answering lets the
// asker go straight back to work, and who prepared it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "work/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class SQLite;

struct QuestionTaskRef {
  std::string ID;
  std::string Title;
  std::string State;
  friend bool operator==(const QuestionTaskRef&, const QuestionTaskRef&) = default;
};
KESH_JSON_RECORD(QuestionTaskRef, KESH_F(ID, "id"), KESH_F(Title, "title", json::kOmitEmpty),
                 KESH_F(State, "state", json::kOmitEmpty));

struct QuestionResumes {
  std::string Agent;  // the board's agent, as the reader passes it
  std::string Task;
  friend bool operator==(const QuestionResumes&, const QuestionResumes&) = default;
};
KESH_JSON_RECORD(QuestionResumes, KESH_F(Agent, "agent"), KESH_F(Task, "task", json::kOmitEmpty));

struct QuestionUnblocks {
  std::vector<QuestionTaskRef> Tasks;  // at most kUnblocksShown, by id
  int64_t Count = 0;                   // all of them
  std::optional<QuestionResumes> Resumes;
  friend bool operator==(const QuestionUnblocks&, const QuestionUnblocks&) = default;
};
KESH_JSON_RECORD(QuestionUnblocks, KESH_F(Tasks, "tasks", json::kOmitEmpty), KESH_F(Count, "count", json::kOmitEmpty),
                 KESH_F(Resumes, "resumes", json::kOmitEmpty));

inline constexpr size_t kUnblocksShown = 20;

// The least form of the board's question record: what the facts fill and
// the two marks its reader sets.
struct OpenQuestion {
  std::optional<QuestionUnblocks> Unblocks;
  std::optional<QuestionPrepared> Prepared;
  std::string PreparedLine;
  std::string draftAsker;       // set only for a question on a draft
  bool onPlanInMotion = false;  // a live step of a plan in motion, asked while held
};

// Blocked tasks whose only open blocker is (kind, id), kind "task" or
// "step", by id number. A blocker that has ended, is done or no longer
// exists holds nothing back. Error: "work: finding the tasks %s blocks: %w".
[[nodiscard]] Result<std::vector<QuestionTaskRef>> blockedDependents(const Context& ctx, store::Db& q,
                                                                     std::string_view kind, std::string_view id);
// Who answering would let resume at once: none without a board agent or a
// store that sees sessions. Errors: the hold rule's.
[[nodiscard]] Result<std::optional<QuestionResumes>> wouldResume(const Context& ctx, SQLite& s,
                                                                 std::string_view board_agent,
                                                                 const HumanRequest& q);
// Fills rec.Unblocks for an open question; on error leaves it unset.
[[nodiscard]] Status questionFacts(const Context& ctx, SQLite& s, std::string_view board_agent, OpenQuestion& rec,
                                   const HumanRequest& q);
// Fills rec.Prepared and rec.PreparedLine.
void preparedFacts(std::string_view board_agent, OpenQuestion& rec, const HumanRequest& q);

}  // namespace kesh::work
