/*
 * Pairs each plain struct with a KESH_JSON_RECORD table, and the table decides the wire form: the
 * key names, their order, and which members are left out when empty. The initializers fill in the
 * wire name in `type` and start a reply with ok false, so success has to be set on purpose. The
 * correlated member is inlined, so its id is written beside the other keys and not as a nested
 * object. Nothing here checks a verb or an id, so a record can hold any text in those members.
 */
#pragma once
// The commands on the work board: standing rules, a mark on a Scratchpad
// item, and folding tasks from a fold suggestion or dismissing it, with
// their replies. Plain data.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::wire {

// verb: make, decline, pause, resume or remove.
struct RulesRequest {
  std::string type = "rules";
  std::string verb;
  std::string offer;  // O<n>, to make or decline
  std::string rule;   // R<n>, to pause, resume or remove
  Correlated correlated;
};
// The verb is written even when empty. A pause that sets only the rule leaves the offer key out
// altogether.
KESH_JSON_RECORD(RulesRequest,
    KESH_F(type, "type"),
    KESH_F(verb, "verb"),
    KESH_F(offer, "offer", json::kOmitEmpty),
    KESH_F(rule, "rule", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct RulesResult {
  std::string type = "rules_result";
  bool ok = false;
  std::string verb;
  std::string offer;
  std::string rule;
  std::string detail;
  Correlated correlated;
};
// ok has no omit flag, so a failed reply says "ok":false outright.
KESH_JSON_RECORD(RulesResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(verb, "verb"),
    KESH_F(offer, "offer", json::kOmitEmpty),
    KESH_F(rule, "rule", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty),
    KESH_INLINE(correlated));

// verb: pin, unpin, dismiss, kept or seen.
struct ScratchpadRequest {
  std::string type = "scratchpad";
  std::string verb;
  std::string repository;
  std::string item;
  std::string words;
  std::string ends;
  std::string agent;  // set when an agent pins
  std::string agent_id;
  std::string session;
  Correlated correlated;
};
// verb and repository go out even when empty; a missing agent, agent_id or session reads the same
// as an empty one.
KESH_JSON_RECORD(ScratchpadRequest,
    KESH_F(type, "type"),
    KESH_F(verb, "verb"),
    KESH_F(repository, "repository"),
    KESH_F(item, "item", json::kOmitEmpty),
    KESH_F(words, "words", json::kOmitEmpty),
    KESH_F(ends, "ends", json::kOmitEmpty),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct ScratchpadResult {
  std::string type = "scratchpad_result";
  bool ok = false;
  std::string verb;
  std::string repository;
  std::string item;
  std::string detail;
  Correlated correlated;
};
// The repository may be left out here, while the request above writes it even when empty.
KESH_JSON_RECORD(ScratchpadResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(verb, "verb"),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(item, "item", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty),
    KESH_INLINE(correlated));

// Folds tasks into one, from the fold suggestion of that number.
struct WorkFoldRequest {
  std::string type = "work_fold";
  int64_t suggestion = 0;
  std::string into;
  std::vector<std::string> tasks;
  Correlated correlated;
};
// A suggestion of 0 is still written, but an empty into or tasks is not, so a reader must take a
// missing list as an empty one.
KESH_JSON_RECORD(WorkFoldRequest,
    KESH_F(type, "type"),
    KESH_F(suggestion, "suggestion"),
    KESH_F(into, "into", json::kOmitEmpty),
    KESH_F(tasks, "tasks", json::kOmitEmpty),
    KESH_INLINE(correlated));

// A task moved on the way.
struct WorkFoldMove {
  std::string task;
  std::string from;
  std::string to;
  std::string reason;
  friend bool operator==(const WorkFoldMove&, const WorkFoldMove&) = default;
};
// A move with only task T3 and from "doing" is written as {"task":"T3","from":"doing"}.
KESH_JSON_RECORD(WorkFoldMove,
    KESH_F(task, "task"),
    KESH_F(from, "from"),
    KESH_F(to, "to", json::kOmitEmpty),
    KESH_F(reason, "reason", json::kOmitEmpty));

struct WorkFoldResult {
  std::string type = "work_fold_result";
  bool ok = false;
  int64_t suggestion = 0;
  std::string into;
  std::vector<std::string> folded;
  std::vector<std::string> already_folded;
  std::vector<WorkFoldMove> moved;
  std::string sentence;
  std::string task;  // the task the sentence concerns
  Correlated correlated;
};
// Each of the three lists is dropped on its own when empty: with folded holding T2 and
// already_folded empty, only the folded key appears.
KESH_JSON_RECORD(WorkFoldResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(suggestion, "suggestion"),
    KESH_F(into, "into", json::kOmitEmpty),
    KESH_F(folded, "folded", json::kOmitEmpty),
    KESH_F(already_folded, "already_folded", json::kOmitEmpty),
    KESH_F(moved, "moved", json::kOmitEmpty),
    KESH_F(sentence, "sentence"),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct WorkFoldDismissRequest {
  std::string type = "work_fold_dismiss";
  int64_t suggestion = 0;
  Correlated correlated;
};
KESH_JSON_RECORD(WorkFoldDismissRequest,
    KESH_F(type, "type"),
    KESH_F(suggestion, "suggestion"),
    KESH_INLINE(correlated));

struct WorkFoldDismissResult {
  std::string type = "work_fold_dismiss_result";
  bool ok = false;
  int64_t suggestion = 0;
  std::string sentence;
  Correlated correlated;
};
// The sentence is written even when empty, unlike detail in the rules and scratchpad replies.
KESH_JSON_RECORD(WorkFoldDismissResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(suggestion, "suggestion"),
    KESH_F(sentence, "sentence"),
    KESH_INLINE(correlated));

}  // namespace kesh::wire
