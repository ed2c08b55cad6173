#pragma once
// The `work` tool's one entry point: the call's arguments decoded, the
// caller requirements checked, and the action word run against the work
// store, ending in one reply text and whether it is an error. Actions not
// built into this Kesh yet answer so without touching the store. Called on
// the tool server's thread, one call at a time; holds no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "config/config.h"
#include "work/core/records.h"
#include "worktool/caller.h"

namespace kesh::work {
class Store;
}  // namespace kesh::work

namespace kesh::worktool {

// One option of an ask-human question, as the agent gives it.
struct workToolOption {
  std::string ID;
  std::string Label;
  std::string Consequence;
  std::string Ref;
};
KESH_JSON_RECORD(workToolOption, KESH_F(ID, "id"), KESH_F(Label, "label"),
                 KESH_F(Consequence, "consequence"), KESH_F(Ref, "ref"));

// The decoded arguments of a `work` call; every key is optional.
struct workArgs {
  std::string Action;
  std::string Task;
  std::string Title;
  std::string Summary;
  std::string Description;
  std::string Acceptance;
  std::string For;
  std::string Repository;
  std::string Addressee;
  std::vector<std::string> BlockedBy;
  std::string DiscoveredFrom;
  std::string IdempotencyKey;
  std::string AddTo;
  std::vector<std::string> SeparateFrom;
  std::string SeparateReason;
  std::string WhySeparate;
  std::string LinkTo;
  std::string Capacity;
  std::vector<int64_t> FindingsDone;
  std::string Question;
  std::string Answer;
  std::string Instruction;
  std::string Into;
  std::vector<std::string> Tasks;
  std::string Kind;
  std::vector<workToolOption> Options;
  std::vector<std::string> Recommended;
  json::Raw Prepared;
  std::string Reading;
  std::optional<work::SatisfiedBy> SatisfiedBy;
  std::string RuleKey;
  std::vector<std::string> Chosen;
  bool ChoseNone = false;
  std::string Checkpoint;
  std::string Worktree;
  std::string Note;
  std::vector<std::string> Outputs;
  std::string Reason;
  std::string Slot;
  std::string Helper;
};
KESH_JSON_RECORD(workArgs, KESH_F(Action, "action"), KESH_F(Task, "task"), KESH_F(Title, "title"),
                 KESH_F(Summary, "summary"), KESH_F(Description, "description"),
                 KESH_F(Acceptance, "acceptance"), KESH_F(For, "for"), KESH_F(Repository, "repository"),
                 KESH_F(Addressee, "addressee"), KESH_F(BlockedBy, "blocked_by"),
                 KESH_F(DiscoveredFrom, "discovered_from"), KESH_F(IdempotencyKey, "idempotency_key"),
                 KESH_F(AddTo, "add_to"), KESH_F(SeparateFrom, "separate_from"),
                 KESH_F(SeparateReason, "separate_reason"), KESH_F(WhySeparate, "why_separate"),
                 KESH_F(LinkTo, "link_to"), KESH_F(Capacity, "capacity"),
                 KESH_F(FindingsDone, "findings_done"), KESH_F(Question, "question"),
                 KESH_F(Answer, "answer"), KESH_F(Instruction, "instruction"), KESH_F(Into, "into"),
                 KESH_F(Tasks, "tasks"), KESH_F(Kind, "kind"), KESH_F(Options, "options"),
                 KESH_F(Recommended, "recommended"), KESH_F(Prepared, "prepared"),
                 KESH_F(Reading, "reading"), KESH_F(SatisfiedBy, "satisfied_by"),
                 KESH_F(RuleKey, "rule_key"), KESH_F(Chosen, "chosen"), KESH_F(ChoseNone, "chose_none"),
                 KESH_F(Checkpoint, "checkpoint"), KESH_F(Worktree, "worktree"), KESH_F(Note, "note"),
                 KESH_F(Outputs, "outputs"), KESH_F(Reason, "reason"), KESH_F(Slot, "slot"),
                 KESH_F(Helper, "helper"));

struct workReply {
  std::string text;
  bool failed = false;
};

struct workBlockReply {
  std::string text;
  bool failed = false;
  bool wrote = false;
};

// Runs one call. action: the action word, or "" to take it from the
// arguments. Store errors come back as their sentence (workErrorText).
workReply workToolCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                       const WorkCaller& caller, std::string_view action, std::string_view arguments);

// The tool server's call: workToolCall with no action word, and whether it
// changed the store (a reply that is not an error of a changing action).
workBlockReply workToolBlockCall(const Context& ctx, const config::Config& cfg, work::Store& store,
                                 const WorkCaller& caller, std::string_view arguments);

// Every action word the tool takes, in the schema's order.
std::vector<std::string> workActionWords();

// Whether the arguments' action is one that can change the store;
// arguments that do not decode change nothing.
bool workToolMutates(std::string_view arguments);

}  // namespace kesh::worktool
