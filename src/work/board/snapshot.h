#pragma once
// The whole work board in one read: every agent's queue per repository with
// its rows, questions and drafts, the fold cards, related groups, the week's
// flow and paused mirror lines; beside them, for the engine only, the
// project manager's queue, every plan with who claimed its task steps, the
// worker slots while a plan is in motion, every exploration and the claims
// of each session on the board.
//
// The read writes nothing and holds no transaction: its queries run one
// after another on the store's pool, so a write landing between two of them
// may show in one part only. Any number of reads may run at once.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/topics_work.h"
#include "work/board/board_lines.h"
#include "work/core/explore_model.h"
#include "work/tasks/foldcards.h"
#include "work/mirror/issue_claims.h"
#include "work/core/plan_derive.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/tasks/slots.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// One attempt of a session on the board.
struct SessionClaim {
  std::string Task;
  Time Start;
  std::optional<Time> End;
  friend bool operator==(const SessionClaim&, const SessionClaim&) = default;
};

struct WorkTopic {
  Time At;  // the store's now when the read began
  std::vector<AgentWork> Agents;  // board order
  std::vector<std::string> FactErrors;
  std::vector<FoldCard> FoldCards;
  std::vector<RelatedGroup> RelatedGroups;
  std::optional<::kesh::work::Flow> Flow;
  std::vector<wire::WorkMirroring> Mirroring;
  // The engine's alone, never written.
  std::optional<Time> NextFlip;  // when the topic next reads differently with nothing written
  std::map<std::string, std::vector<SessionClaim>> SessionClaims;
  bool SessionClaimsUnread = false;
  std::vector<MirelItem> ForMirel;
  std::optional<Error> ForMirelErr;
  std::vector<PlanView> Plans;
  std::optional<Error> PlansErr;
  bool PlansRead = false;
  std::map<std::string, std::vector<std::string>> PlanClaims;
  std::optional<Error> PlanClaimsErr;
  std::optional<SlotsView> Slots;  // only while a plan is in motion
  std::optional<std::map<std::string, std::string>> HelperTasks;
  std::vector<ExplorationView> Explorations;
  std::optional<Error> ExplorationsErr;
  bool ExplorationsRead = false;
};
KESH_JSON_RECORD(WorkTopic, KESH_F(At, "at", json::kTimeNano), KESH_F(Agents, "agents", json::kAlwaysArray),
                 KESH_F(FactErrors, "fact_errors", json::kOmitEmpty),
                 KESH_F(FoldCards, "fold_cards", json::kOmitEmpty),
                 KESH_F(RelatedGroups, "related_groups", json::kOmitEmpty),
                 KESH_F(Flow, "flow", json::kOmitEmpty), KESH_F(Mirroring, "mirroring", json::kOmitEmpty));

// ---- the builder's steps ----

// The open blockers of a blocked task: its open task blockers that could be
// judged, by task number, then its open step blockers in the order given.
std::vector<std::string> openBlockerIDs(const std::vector<blockerEdge>& edges);
// The session of each row's latest attempt, once each, in board order.
std::vector<std::string> boardSessions(const WorkTopic& topic);
// Every attempt of the sessions, by session then start. No sessions, no
// query. Errors: "work: reading the board sessions' claims: %w"; the
// iteration's own.
[[nodiscard]] Result<std::map<std::string, std::vector<SessionClaim>>> sessionClaimsOf(
    const Context& ctx, Core& s, const std::vector<std::string>& sessions);
// Which of the board's open tasks have any attempts, refs or touched paths,
// as the board query found them in the same read transaction.
struct boardChildren {
  std::unordered_set<std::string> attempts, refs, paths;
};
// Every row's attempts, refs and touched paths (at most kTouchedPathsShown,
// in taskPaths' order, and how many more), and what follows from its
// attempts: three queries for the whole board, whatever its size. The rows
// are the board query's open tasks. With children (may be null), a table
// no row has rows in is not read, and one only a few rows have rows in is
// read for those rows alone, in the same order. Errors: "work: reading the
// board's attempts: %w", "work: reading what the board's tasks point at:
// %w", "work: reading what the board's tasks touched: %w"; scanAttempt's
// and the timestamps' as taskRefs and taskPaths word them.
[[nodiscard]] Status decorateRows(const Context& ctx, store::Db& q, const std::vector<TaskRow*>& rows,
                                  const boardChildren* children = nullptr);

// The board's one query over every open task and its issue link; its four
// parameters are the open states.
const std::string& boardQuery();

// The task ids of the child tables the board query would otherwise probe
// once per open row, each read whole in one statement: attempts, refs,
// touched paths and answered questions, in that order. A table is read
// whole only when its rows are no more than openSeen open tasks would
// probe for the same cost; whole has a bit (1 << i) for each table read,
// and ids[i] its task ids. Any failure leaves that table to the probe.
struct childTaskSets {
  unsigned whole = 0;
  std::unordered_set<std::string> ids[4];
};
childTaskSets readChildTaskSets(store::Db& q, size_t openSeen);

}  // namespace kesh::work
