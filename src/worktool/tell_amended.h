#pragma once
// Telling a plan amendment to the sessions it concerns: the session holding
// the task whose words the amendment changed is given the new words, and
// the questions the amendment closed are told like any other answer. Runs
// after the store applied the amendment; no failure of telling reaches it.
// One call on the caller's thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "config/config.h"
#include "work/core/plan_derive.h"
#include "work/verbs.h"

namespace kesh::worktool {

// The data of a task's own "amended" event.
struct amendedEvent {
  std::string Plan;
  std::string Step;
  std::vector<std::string> Changed;  // among title, summary, description, acceptance
  std::string Instruction;           // the owner's words that asked for it
  std::string RelayedBy;
  std::string ByAgent;
};
KESH_JSON_RECORD(amendedEvent, KESH_F(Plan, "plan"), KESH_F(Step, "step"), KESH_F(Changed, "changed"),
                 KESH_F(Instruction, "instruction"), KESH_F(RelayedBy, "relayed_by"), KESH_F(ByAgent, "by_agent"));

// Tells the holder of the amended task (whoever holds it, the amending
// session too) and the closed answers; what was told, the sentences joined
// by a space, or empty when nobody was to be told.
std::string tellAmended(const Context& ctx, const config::Config& cfg, work::Store& store,
                        const work::PlanView& view);
// The words for the session holding the task.
std::string amendedTellText(const work::TaskDetail& detail);

// A text member of a plan event's data; none when absent or not text.
std::optional<std::string> planEventString(const work::PlanEvent& e, std::string_view key);

}  // namespace kesh::worktool
