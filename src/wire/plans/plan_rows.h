#pragma once
// One row per project plan (P-n) as the plans topic and the team page show
// it, with its parts, and two helpers of plan views: the line that counts
// plans by state and the column of each step in a plan's picture.
//
// Plain data; copy freely. The helpers are pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/questions.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

// Another plan named from this one.
struct PlanLink {
  std::string id;
  std::string title;
  bool never_started = false;
  std::string line;
  friend bool operator==(const PlanLink&, const PlanLink&) = default;
};

// A plan's steps by standing.
struct PlanCounts {
  int64_t done = 0;
  int64_t failed = 0;
  int64_t waits_mirel = 0;
  int64_t in_hand = 0;
  int64_t waiting_on_you = 0;
  int64_t ready = 0;
  int64_t not_yet = 0;
  int64_t total = 0;
  friend bool operator==(const PlanCounts&, const PlanCounts&) = default;
};

// A plan document of the work store, carried unchanged.
struct PlanDocument {
  std::string kind;
  std::string role;
  std::string label;
  std::string ref;
  std::string url;
  std::string step;
  std::string task;
  std::optional<Time> at;  // precise
  std::string source;
  std::string pr_state;
  friend bool operator==(const PlanDocument&, const PlanDocument&) = default;
};

// The input documents of a step; written inline by PlanWaiting.
struct PlanInputs {
  std::vector<PlanDocument> inputs;
  std::string inputs_label;
  std::string inputs_none;
  friend bool operator==(const PlanInputs&, const PlanInputs&) = default;
};

// A step that waits, with what it waits for.
struct PlanWaiting {
  std::string step;
  std::string kind;
  std::string title;
  std::optional<Time> since;
  std::string task;
  std::string asked_by_session;
  std::optional<Question> question;
  std::string expected;
  std::string lane;
  std::string command;
  PlanInputs inputs;  // inline
  friend bool operator==(const PlanWaiting&, const PlanWaiting&) = default;
};

// A step being worked now.
struct PlanWorking {
  std::string agent;
  std::string step;
  std::string task;
  std::string session;
  std::optional<Time> since;
  std::optional<Time> first_since;
  std::string part;
  std::string line;
  int64_t parts_done = 0;
  int64_t parts_total = 0;
  std::optional<RunETA> eta;
  friend bool operator==(const PlanWorking&, const PlanWorking&) = default;
};

struct PlanSinceStep {
  std::string step;
  std::string title;
  std::string how;
  std::optional<Time> at;
  friend bool operator==(const PlanSinceStep&, const PlanSinceStep&) = default;
};

// What moved in a plan since the owner last looked at it.
struct PlanSinceLooked {
  std::optional<Time> since;
  std::string line;
  std::vector<PlanSinceStep> steps;
  friend bool operator==(const PlanSinceLooked&, const PlanSinceLooked&) = default;
};

struct PlanCoordinatorNeedsYou {
  std::string task;
  std::string words;
  friend bool operator==(const PlanCoordinatorNeedsYou&, const PlanCoordinatorNeedsYou&) = default;
};

// The coordinator's line on a plan.
struct PlanCoordinator {
  std::string state;
  std::string line;
  std::optional<PlanCoordinatorNeedsYou> needs_you;
  std::string session;
  std::optional<Time> at;
  friend bool operator==(const PlanCoordinator&, const PlanCoordinator&) = default;
};

struct PlanRow {
  std::string id;  // P-n; the patch key
  std::string title;
  std::string state;  // "draft", "in_motion", "done", "stopped"
  std::string state_line;
  std::string repository;
  std::optional<Time> started_at;
  std::optional<Time> amended_at;
  std::optional<Time> stopped_at;
  std::optional<Time> ended_at;
  std::string stopped_by;
  std::string stop_words;
  bool never_started = false;
  std::optional<PlanLink> replaced_by;
  std::optional<PlanLink> replaces;
  bool derived = false;
  int64_t total = 0;
  std::optional<PlanCounts> counts;
  std::string progress;
  std::string where;
  std::string lead;
  std::string idle;
  bool mirel_waiting = false;
  std::string owed_merge;
  int64_t paused_steps = 0;
  std::string next;
  std::string next_command;
  std::string working_line;
  std::vector<PlanWaiting> waiting_on;
  std::vector<PlanWorking> working;
  std::optional<PlanSinceLooked> since_looked;
  std::optional<PlanCoordinator> coordinator;
  std::string hash;
  friend bool operator==(const PlanRow&, const PlanRow&) = default;
};

// The fold that stands for plans not shown one by one.
struct PlanFold {
  int64_t count = 0;
  std::string sentence;
  std::string detail;
  std::string fold;
  friend bool operator==(const PlanFold&, const PlanFold&) = default;
};

// One line naming the counts of plans by state word, e.g.
// "2 in motion · 1 done · 3 drafts"; empty with no plans. Unknown state
// words are not named.
std::string PlanStatesLine(const std::map<std::string, int64_t, std::less<>>& counts);

// The column of every step: 1 without a counting predecessor, else one more
// than the largest column among its predecessors. Predecessors that are not
// among `steps` are ignored; a cycle is cut where a step is met again (it
// counts 0 there), so every step gets a column of 1 or more.
std::map<std::string, int64_t, std::less<>> PlanColumns(
    const std::vector<std::string>& steps,
    const std::map<std::string, std::vector<std::string>, std::less<>>& after);

// The number of the plan's waits that are not of kind "task": the ones
// that wait on the owner.
int64_t CountedWaits(const PlanRow& plan);

}  // namespace kesh::wire

KESH_WIRE_CODEC(PlanLink);
KESH_WIRE_CODEC(PlanCounts);
KESH_WIRE_CODEC(PlanDocument);
KESH_WIRE_CODEC(PlanInputs);
KESH_WIRE_CODEC(PlanWaiting);
KESH_WIRE_CODEC(PlanWorking);
KESH_WIRE_CODEC(PlanSinceStep);
KESH_WIRE_CODEC(PlanSinceLooked);
KESH_WIRE_CODEC(PlanCoordinatorNeedsYou);
KESH_WIRE_CODEC(PlanCoordinator);
KESH_WIRE_CODEC(PlanRow);
KESH_WIRE_CODEC(PlanFold);
