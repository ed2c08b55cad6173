#pragma once
// What the work board shows of the board sweep's results: a card for each
// standing fold suggestion whose tasks are all open, with why some cannot
// be folded yet, and the groups of open tasks joined by recorded "related"
// relations. Plain reads on a pooled connection, each outside any write
// transaction; safe for concurrent use as the store is.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "work/tasks/sweep.h"

namespace kesh::work {

class Core;

// One open task of the board as the snapshot hands it in.
struct cardTask {
  std::string assignment;   // the agent in whose queue the board lists it
  std::string repository;   // as the board lists it
  std::string reservedFor;  // the session it is held for, if any
  std::string leasedTo;     // the session holding a live lease on it, if any
};
using OpenTasks = std::map<std::string, cardTask, std::less<>>;
// The open task of the board with an id, or null; a task found stays where
// it is until the read it was handed to returns. The board's read looks up
// its own rows, and only for the ids the cards and groups name.
using OpenTaskOf = std::function<const cardTask*(std::string_view id)>;

// Why a task of a card cannot be folded yet.
struct FoldWait {
  std::string Task;
  std::string Reason;  // "active", "held" or "question"
  std::string Sentence;
  friend bool operator==(const FoldWait&, const FoldWait&) = default;
};
KESH_JSON_RECORD(FoldWait, KESH_F(Task, "task"), KESH_F(Reason, "reason"), KESH_F(Sentence, "sentence"));

struct FoldCardMember {
  std::string Task;
  std::string Label;
  std::string Sentence;
  friend bool operator==(const FoldCardMember&, const FoldCardMember&) = default;
};
KESH_JSON_RECORD(FoldCardMember, KESH_F(Task, "task"), KESH_F(Label, "label"),
                 KESH_F(Sentence, "sentence", json::kOmitEmpty));

struct FoldCard {
  int64_t ID = 0;
  std::string Repository;
  std::string Survivor;
  std::vector<FoldCardMember> Members;
  bool AcrossAgents = false;
  std::vector<FoldWait> WaitsOn;  // the survivor's first, then the members' in order
};
KESH_JSON_RECORD(FoldCard, KESH_F(ID, "id"), KESH_F(Repository, "repository"), KESH_F(Survivor, "survivor"),
                 KESH_F(Members, "members"), KESH_F(AcrossAgents, "across_agents"),
                 KESH_F(WaitsOn, "waits_on", json::kOmitEmpty));

struct RelatedGroup {
  std::string ID;  // "related-" and the first task
  std::string Repository;
  std::vector<std::string> Tasks;  // by task number, at most kRelatedGroupCap
  std::string Why;
  friend bool operator==(const RelatedGroup&, const RelatedGroup&) = default;
};
KESH_JSON_RECORD(RelatedGroup, KESH_F(ID, "id"), KESH_F(Repository, "repository"), KESH_F(Tasks, "tasks"),
                 KESH_F(Why, "why", json::kOmitEmpty));

inline constexpr size_t kRelatedGroupCap = 8;

// The tasks with an unanswered question. Error: "work: reading the open
// questions' tasks: %w".
[[nodiscard]] Result<std::set<std::string>> askingTasks(Core& s, const Context& ctx);

// The cards of every standing fold suggestion of every repository, by id;
// a suggestion whose survivor or any member is not open, whose members do
// not read, or that has none gives no card. Error: "work: reading the fold
// suggestions: %w".
[[nodiscard]] Result<std::vector<FoldCard>> foldCards(Core& s, const Context& ctx, const OpenTaskOf& open,
                                                      const std::set<std::string>& asking);
[[nodiscard]] Result<std::vector<FoldCard>> foldCards(Core& s, const Context& ctx, const OpenTasks& open,
                                                      const std::set<std::string>& asking);

// The first of "active", "held" and "question" that keeps the task from
// being folded now; none when nothing does.
std::optional<FoldWait> foldWaitOf(std::string_view task, bool asking, const cardTask& t);

// The open tasks joined by "related" relations within one repository key,
// never across a dismissed related group's pair, ordered by their first
// task. Tasks that are not "T-n" follow the numbered ones in byte order.
// Errors: "work: reading the related tasks: %w", dismissedRelatedPairs'.
[[nodiscard]] Result<std::vector<RelatedGroup>> relatedGroups(Core& s, const Context& ctx,
                                                              const OpenTaskOf& open);
[[nodiscard]] Result<std::vector<RelatedGroup>> relatedGroups(Core& s, const Context& ctx,
                                                              const OpenTasks& open);

// Every pair of the dismissed, not superseded related groups; a row whose
// members do not read is skipped. Error: "work: reading the dismissed
// related groups: %w".
[[nodiscard]] Result<std::set<Pair>> dismissedRelatedPairs(Core& s, const Context& ctx);

}  // namespace kesh::work
