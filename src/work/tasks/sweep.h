#pragma once
// The work store's side of the board sweep: the pair rule every set of task
// pairs is keyed by, the board ranking, the pairs a sweep must never
// propose, and the fold suggestions and related groups it keeps in
// fold_suggestions. Plain values and pure helpers, safe for concurrent use;
// the store operations are methods of Tasks (tasks.h).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "work/tasks/related.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// Two task ids, the lower task number first.
struct Pair {
  std::string A;
  std::string B;
  friend auto operator<=>(const Pair&, const Pair&) = default;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The pair of x and y: the id with the smaller number first, an id that is
// not "T-" and a number counting as 2147483647; equal numbers by bytes.
Pair PairOf(std::string_view x, std::string_view y);
// PairOf of the ids at every i and every later j; repeats are kept.
std::vector<Pair> everyPair(const std::vector<std::string>& ids);

// One task of a suggestion, as the sweep judged the link that placed it.
struct SuggestionMember {
  std::string Task;
  std::string Assignment;
  std::string Label;  // "same_fix", "part_of" or "related"
  std::string Broader;
  std::string Sentence;
  std::string With;
  double Score = 0;
  friend bool operator==(const SuggestionMember&, const SuggestionMember&) = default;
};
KESH_JSON_RECORD(SuggestionMember, KESH_F(Task, "task"), KESH_F(Assignment, "assignment"),
                 KESH_F(Label, "label"), KESH_F(Broader, "broader", json::kOmitEmpty),
                 KESH_F(Sentence, "sentence", json::kOmitEmpty), KESH_F(With, "with", json::kOmitEmpty),
                 KESH_F(Score, "score"));

// One fold suggestion or related group.
struct Suggestion {
  int64_t ID = 0;
  std::string Repository;
  std::string Kind;  // "fold" or "related"
  std::string Survivor;
  std::vector<SuggestionMember> Members;
  bool AcrossAgents = false;
  std::string SweepID;
  Time MadeAt;
  std::optional<Time> DismissedAt;

  // The survivor when there is one, then each member's task.
  std::vector<std::string> Tasks() const;
  // The members' own links when any member has one, else every pair of
  // Tasks().
  std::vector<Pair> Pairs() const;
};
KESH_JSON_RECORD(Suggestion, KESH_F(ID, "id", json::kOmitEmpty), KESH_F(Repository, "repository"),
                 KESH_F(Kind, "kind"), KESH_F(Survivor, "survivor", json::kOmitEmpty),
                 KESH_F(Members, "members"), KESH_F(AcrossAgents, "across_agents"),
                 KESH_F(SweepID, "sweep_id"), KESH_F(MadeAt, "made_at", json::kTimeNano),
                 KESH_F(DismissedAt, "dismissed_at", json::kOmitEmpty, json::kTimeNano));

// One judged pair labelled related, with the model's sentence.
struct RelatedPair {
  std::string A;
  std::string B;
  std::string Sentence;
};

// One open task as the sweep sees it.
struct SweepTask {
  std::string ID;
  std::string Assignment;
  std::string Title;
  std::string State;
  std::string CreatedAt;  // as stored
  friend bool operator==(const SweepTask&, const SweepTask&) = default;
};
KESH_JSON_RECORD(SweepTask, KESH_F(ID, "id"), KESH_F(Assignment, "assignment"), KESH_F(Title, "title"),
                 KESH_F(State, "state"), KESH_F(CreatedAt, "created_at", json::kOmitEmpty));

// A repository's open tasks in task-number order, each with its closest
// others and its full words.
struct BoardRanking {
  std::vector<SweepTask> Tasks;
  std::map<std::string, std::vector<Candidate>> Ranked;
  std::map<std::string, CandidateTask> Texts;  // never serialised
};
KESH_JSON_RECORD(BoardRanking, KESH_F(Tasks, "tasks"), KESH_F(Ranked, "ranked"));

// The pairs a sweep never proposes.
struct SweepExclusions {
  std::map<Pair, std::string> Separate;  // with the recorded reason, possibly empty
  std::set<Pair> Dismissed;              // of dismissed fold suggestions
  std::set<Pair> DismissedRelated;       // of dismissed related groups
};

// The repository's suggestions by id: the standing ones, or (dismissed)
// those dismissed and not superseded. Empty for a blank repository or
// without the table. Errors: "work: reading the sweep's suggestions: %w",
// "work: suggestion %d's members do not read: %w".
[[nodiscard]] Result<std::vector<Suggestion>> suggestions(store::Db& q, std::string_view repository,
                                                          bool dismissed);

// The sentence a plan's tasks are kept apart with.
std::string planSeparateReason(std::string_view plan);

}  // namespace kesh::work
