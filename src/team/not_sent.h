#pragma once
// Why this machine held something back from a summary it sent: 46 fixed
// reasons, each with the noun it counts, its clause for one and for several,
// the block of the sent panel it belongs to and whether each counted item is
// a whole row left out (else only one field was dropped). The summary builder
// counts held-back items per reason, keyed by the reason's whole value, and
// lists the counts above zero in NotSentOrder(); NotSentLine (words.h) words
// them. The counts stay on this machine, in the team cache, as JSON whose
// keys are the record members' own names ("Reason", "N", "Unit", ...).
//
// The reasons are one table defined in words_not_sent.cpp and never change;
// read them only once main has begun (from another file's namespace-scope
// initialiser they may still be empty). Safe for concurrent reading.

#include <cstdint>
#include <compare>
#include <span>
#include <string>

#include "base/json_record.h"

namespace kesh::team {

struct NotSentReason {
  std::string unit;   // the counted noun, made plural by plural()
  std::string one;    // the clause when one item was held back
  std::string many;   // ... when two or more were
  std::string block;  // "root_tasks", "agents", "questions", "completed",
                      // "deliverables", "overview" or "plans"
  bool row = false;   // each item is a whole row left out of its block
  friend auto operator<=>(const NotSentReason&, const NotSentReason&) = default;
};
KESH_JSON_RECORD(NotSentReason,
                 KESH_F(unit, "Unit"),
                 KESH_F(one, "One"),
                 KESH_F(many, "Many"),
                 KESH_F(block, "Block"),
                 KESH_F(row, "Row"));

struct NotSentCount {
  NotSentReason reason;
  int64_t n = 0;  // items held back for it
  friend bool operator==(const NotSentCount&, const NotSentCount&) = default;
};
KESH_JSON_RECORD(NotSentCount,
                 KESH_F(reason, "Reason"),
                 KESH_F(n, "N"));

// The 46 reasons in their fixed order: every list of counts follows it.
std::span<const NotSentReason> NotSentOrder();

// Each reason under its name (an element of NotSentOrder()).
// Root tasks.
extern const NotSentReason& NotSentAmbiguousRepo;
extern const NotSentReason& NotSentSummaryCost;
extern const NotSentReason& NotSentSummaryTranscript;
extern const NotSentReason& NotSentSummaryPath;
extern const NotSentReason& NotSentTaskCost;
extern const NotSentReason& NotSentTaskTranscript;
extern const NotSentReason& NotSentTaskDescription;
extern const NotSentReason& NotSentTaskPath;
// Agents.
extern const NotSentReason& NotSentAgentCost;
extern const NotSentReason& NotSentAgentTranscript;
extern const NotSentReason& NotSentAgentDescription;
extern const NotSentReason& NotSentAgentPath;
extern const NotSentReason& NotSentLastTaskCost;
extern const NotSentReason& NotSentLastTaskTranscript;
extern const NotSentReason& NotSentLastTaskPath;
// Questions.
extern const NotSentReason& NotSentQuestionCost;
extern const NotSentReason& NotSentQuestionTranscript;
extern const NotSentReason& NotSentQuestionPath;
extern const NotSentReason& NotSentQuestionBudget;
// Completed tasks.
extern const NotSentReason& NotSentCompletedAmbiguousRepo;
extern const NotSentReason& NotSentCompletedNoRemote;
extern const NotSentReason& NotSentCompletedCost;
extern const NotSentReason& NotSentCompletedTranscript;
extern const NotSentReason& NotSentCompletedPath;
// Deliverables.
extern const NotSentReason& NotSentDeliverableCost;
extern const NotSentReason& NotSentDeliverableTranscript;
extern const NotSentReason& NotSentDeliverablePath;
// The overview.
extern const NotSentReason& NotSentOverviewCost;
extern const NotSentReason& NotSentOverviewTranscript;
extern const NotSentReason& NotSentOverviewPath;
// Plans.
extern const NotSentReason& NotSentPlanCost;
extern const NotSentReason& NotSentPlanTranscript;
extern const NotSentReason& NotSentPlanPath;
extern const NotSentReason& NotSentPlanRule;
extern const NotSentReason& NotSentPlanCap;
extern const NotSentReason& NotSentPlanFull;
extern const NotSentReason& NotSentPlanText;
// A word shaped like a key, token or password, by block (after the others,
// so the first 36 keep their places).
extern const NotSentReason& NotSentSummarySecret;
extern const NotSentReason& NotSentTaskSecret;
extern const NotSentReason& NotSentAgentSecret;
extern const NotSentReason& NotSentLastTaskSecret;
extern const NotSentReason& NotSentQuestionSecret;
extern const NotSentReason& NotSentCompletedSecret;
extern const NotSentReason& NotSentDeliverableSecret;
extern const NotSentReason& NotSentOverviewSecret;
extern const NotSentReason& NotSentPlanSecret;
// Root tasks shed because the summary was full (last, so every reason above
// keeps its place).
extern const NotSentReason& NotSentTaskFull;

}  // namespace kesh::team
