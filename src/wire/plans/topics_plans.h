#pragma once
// The plans topic: one row per project plan (P-n), folded per scope when a
// scope has many; and the mirel topic: the project manager's own line, one
// row per session of that agent with the plan it is tied to and one fold line
// per repository.
//
// Both change keys are their JSON and neither takes heartbeats. Plans is
// patched from protocol 4 (the list under "plans", rows keyed by `id`), but
// a plans record that holds no list writes its note alone, and that shape
// always goes out whole. Mirel is never patched.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/plans/plan_rows.h"
#include "wire/record_codec.h"
#include "wire/topics_work.h"

namespace kesh::wire {

// Per scope, the plans shown one by one and the fold for the others.
struct PlanScopeFold {
  std::string scope;
  std::vector<std::string> shown;
  PlanFold more;
  friend bool operator==(const PlanScopeFold&, const PlanScopeFold&) = default;
};

// The record of topic "plans". With no list (nullopt) and a note it is
// written as {"note":...} alone; otherwise note, plans (never null) and the
// folds when there is a fold list.
struct Plans {
  static constexpr std::string_view kTopic = "plans";
  static constexpr int kPatchLevel = 4;

  std::string note;
  std::optional<std::vector<PlanRow>> plans;
  std::optional<std::vector<PlanScopeFold>> folds;

  // Held in memory and never written: each plan-named task's standing line,
  // by task id, for other topics' builders.
  std::map<std::string, Standing, std::less<>> task_standings;
  friend bool operator==(const Plans&, const Plans&) = default;
};

struct MirelTie {
  std::string plan;
  std::string title;
  std::string verb;  // "drafting", "drafted", "amending", "amended", "asked", ...
  std::string words;
  friend bool operator==(const MirelTie&, const MirelTie&) = default;
};

// One session of the project-manager agent.
struct MirelSession {
  std::string session;
  std::string repository;
  std::string tier;  // "live", "waits", "stopped" or "ended"
  std::string state;
  std::string name;
  std::string runtime;
  std::optional<Time> started_at;
  std::optional<Time> ended_at;
  std::optional<Time> seen_at;
  MirelTie tie;
  std::string line;
  std::string waits;
  std::optional<Time> waiting_since;
  bool counted = false;
  friend bool operator==(const MirelSession&, const MirelSession&) = default;
};

// The fold line of one repository's sessions not listed.
struct MirelFold {
  std::string repository;
  std::string tier;
  std::string line;
  std::optional<Time> at;
  std::string mark;  // SVG path data
  std::string mark_viewbox;
  std::string mark_source;
  friend bool operator==(const MirelFold&, const MirelFold&) = default;
};

// The record of topic "mirel"; both lists are always arrays.
struct Mirel {
  static constexpr std::string_view kTopic = "mirel";

  std::vector<MirelSession> sessions;
  std::vector<MirelFold> folds;
  friend bool operator==(const Mirel&, const Mirel&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(PlanScopeFold);
KESH_WIRE_CODEC(Plans);
KESH_WIRE_CODEC(MirelTie);
KESH_WIRE_CODEC(MirelSession);
KESH_WIRE_CODEC(MirelFold);
KESH_WIRE_CODEC(Mirel);
