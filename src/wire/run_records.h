#pragma once
// Run records: one unit of agent work the system saw (a session's main
// thread or a sub-agent it launched), what was observed of its folder and
// git state, the plan it declared with its parts, and the tally of how each
// run's agent, mission and step became known. The runs topic lists runs; the
// flowcharts topic shows an agent's child runs with them.
//
// Observed and RunPlan have two shapes: when `why` says why nothing could be
// read, only `why` and three other keys are written; otherwise every key but
// `why`, with their lists always arrays.
//
// Plain data; copy freely (a copy of a run shares its boxed parts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory/flat_box.h"
#include "base/memory/inline_key.h"
#include "base/memory/shared_box.h"
#include "base/memory/shared_text.h"
#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

struct ObservedCommit {
  std::string sha;
  std::string subject;
  friend bool operator==(const ObservedCommit&, const ObservedCommit&) = default;
};

// The last test command seen in a run.
struct ObservedTest {
  std::string command;  // clipped
  Time at;
  std::string result;  // "passed", "failed", or another word when cut off
  friend bool operator==(const ObservedTest&, const ObservedTest&) = default;
};

// What was read of a run's working folder.
struct Observed {
  Time read_at;
  bool final = false;  // the run ended and this is its last reading
  bool stale = false;  // the latest read failed; this is the last good one
  std::string dir;
  std::string dir_by;
  std::string branch;
  std::vector<ObservedCommit> ahead;  // always an array in the full shape
  int64_t ahead_count = 0;
  bool dirty = false;
  int64_t dirty_files = 0;
  std::optional<ObservedTest> last_test;
  std::string handed_back;  // "yes", "no", "not_readable"
  std::string short_;       // JSON "short": "%d ↑ · %s · %s"
  std::string line;
  // Why nothing could be read ("no worktree seen", ...); when set, only
  // read_at, final, stale and why are written.
  std::string why;
  friend bool operator==(const Observed&, const Observed&) = default;
};

// One count phrase beside a plan's header.
struct PlanCount {
  std::string text;
  bool warn = false;
  friend bool operator==(const PlanCount&, const PlanCount&) = default;
};

// One part of a declared plan.
struct PlanPart {
  std::string key;
  std::string title;
  // "open", "in_hand", "wip", "stated_seen", "stated_not_seen", "done"
  std::string state;
  std::string by;
  std::vector<std::string> commits;
  Time at;  // left out while zero
  bool now = false;
  std::string line;
  std::string row;
  std::string hover;
  friend bool operator==(const PlanPart&, const PlanPart&) = default;
};

// A commit of the run that no part claims.
struct PlanLoose {
  std::string sha;
  std::string subject;
  std::string key;
  friend bool operator==(const PlanLoose&, const PlanLoose&) = default;
};

// The plan a run declared and how far it got.
struct RunPlan {
  std::string by;  // "brief" or "page"
  Time declared_at;
  Time changed_at;  // left out while zero
  bool final = false;
  int64_t done = 0;
  int64_t total = 0;
  std::string header;
  std::vector<PlanCount> counts;
  std::vector<std::string> meta;
  int64_t fold = 0;
  std::string label;
  std::vector<PlanPart> parts;    // always an array in the full shape
  std::vector<PlanLoose> loose;   // always an array in the full shape
  // Why no plan can be shown ("no plan declared"); when set, only by,
  // declared_at, final and why are written.
  std::string why;
  friend bool operator==(const RunPlan&, const RunPlan&) = default;
};

// What a session's own run does not have, most rows being those: a
// sub-agent's lineage and brief (a mission too, which no build names yet).
struct RunLineage {
  std::string mission;
  std::string brief;
  bool brief_truncated = false;
  std::string transcript_session;
  std::string transcript_because;
  std::string parent;
  std::optional<std::string> parent_agent;  // left out unless the launcher is known
  std::string tokens_unknown_because;
  friend bool operator==(const RunLineage&, const RunLineage&) = default;
};

// Its ids are held in place: a session's id, which its own run takes, is
// one past a std::string's room.
struct Run {
  InlineKey agent_id;
  InlineKey id;  // the patch key
  SharedWord agent;  // the agent's name: one of a few
  SharedWord agent_by;  // provenance words: see ProvenanceGroupOf
  SharedWord mission_by;
  std::string step;
  SharedWord step_by;
  Time started_at;
  Time ended_at;  // null while running
  SharedWord state;
  // The flags side by side, so that they share one word.
  bool live = false;
  bool open_waiting = false;
  bool tokens_known = false;
  // One of a few sentences on most rows: held once, shared by the rows.
  SharedText live_by;
  Time last_seen;
  Tokens tokens;
  SharedText fix;  // as live_by
  int64_t outputs = 0;
  SharedWord runtime;  // "claude_code" or "codex"
  InlineKey native_id;
  std::vector<RowRepository> repositories;
  // Written flat in their places among the others; a session's own run
  // pays a pointer for them.
  FlatBox<RunLineage> lineage;
  // Rarely set or set alike on many rows: held on the heap and shared by
  // the copies of a row (as built and as published), so that a row absent
  // them stays small and one present is held once.
  SharedBox<RowWhere> where;
  SharedBox<Observed> observed;
  SharedBox<RunPlan> plan;
  SharedBox<RunETA> eta;
  friend bool operator==(const Run&, const Run&) = default;
};

// The groups of provenance words.
enum class ProvenanceGroup { kDeclared, kObserved, kDerived, kUnknown };

// "stated", "binding", "identify", "owner_act", "spawn_call", "declared_edge"
// are declared; "claim", "observed_tool" observed; "lineage", "agent_rule"
// derived; every other word (the empty one too) unknown.
ProvenanceGroup ProvenanceGroupOf(std::string_view word);

// The tally of provenance words over the runs sent.
struct Authority {
  int64_t declared = 0;
  int64_t observed = 0;
  int64_t derived = 0;
  int64_t unknown = 0;
  double ratio = 0;  // (declared + observed) / all; 0 while nothing is counted

  // Counts the word in its group and recomputes the ratio.
  void Add(std::string_view word);
  // Adds the run's agent_by, step_by and mission_by.
  void AddRun(const Run& run);
  friend bool operator==(const Authority&, const Authority&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(ObservedCommit);
KESH_WIRE_CODEC(ObservedTest);
KESH_WIRE_CODEC(Observed);
KESH_WIRE_CODEC(PlanCount);
KESH_WIRE_CODEC(PlanPart);
KESH_WIRE_CODEC(PlanLoose);
KESH_WIRE_CODEC(RunPlan);
KESH_WIRE_CODEC(Run);
KESH_WIRE_CODEC(Authority);
