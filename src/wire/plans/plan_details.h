#pragma once
// The records of the detail replies that carry one project plan, one
// exploration or one teammate's plan in full, for the app's detail views.
// The engine's builders fill them; the contract holds their shapes only.
// A teammate's plan inlines the plan but writes its own `steps` (teammate
// steps) in place of the plan's, once.
//
// Plain data; copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "wire/plans/plan_rows.h"
#include "wire/questions.h"
#include "wire/record_codec.h"
#include "wire/plans/topics_explorations.h"
#include "wire/topics_work.h"

namespace kesh::wire {

// One lane of a plan's chart ("you" for the owner's).
struct PlanLane {
  std::string id;
  std::string label;
  friend bool operator==(const PlanLane&, const PlanLane&) = default;
};

struct PlanTaskRef {
  std::string id;
  std::string title;
  std::string state;
  std::string agent;
  friend bool operator==(const PlanTaskRef&, const PlanTaskRef&) = default;
};

// What a handoff step was handed.
struct PlanSupplied {
  std::string ref;
  std::string by;
  std::optional<Time> at;
  std::string basis;
  std::string checked;  // how the reference was verified; empty for a web address
  friend bool operator==(const PlanSupplied&, const PlanSupplied&) = default;
};

// The session seen doing a launch step.
struct PlanObserved {
  std::string session;
  std::optional<Time> at;
  std::string helper;
  std::string credited_to;
  friend bool operator==(const PlanObserved&, const PlanObserved&) = default;
};

struct PlanCheck {
  std::string url;
  std::string state;
  friend bool operator==(const PlanCheck&, const PlanCheck&) = default;
};

struct PlanStepRow {
  std::string id;
  std::string key;
  std::string kind;
  std::string title;
  std::string lane;
  int64_t column = 0;
  std::string size;
  std::optional<Time> added;
  std::vector<std::string> after;  // [] when none
  std::string state;
  std::string state_line;
  std::string folded_into;
  std::optional<Time> ready_since;
  std::optional<Time> ended_at;
  std::optional<PlanTaskRef> task;
  std::optional<Question> question;
  std::string expected;
  std::optional<PlanSupplied> supplied;
  std::string command;
  std::optional<PlanObserved> observed;
  std::optional<PlanCheck> check;
  std::optional<PlanWorking> in_hand;
  std::optional<Standing> standing;
  PlanInputs inputs;  // inline
  std::optional<PlanReplacedBy> replaced_by;
  friend bool operator==(const PlanStepRow&, const PlanStepRow&) = default;
};

struct PlanMilestoneAhead {
  std::string key;
  std::string thread;
  std::vector<std::string> path;
  std::string line;
  friend bool operator==(const PlanMilestoneAhead&, const PlanMilestoneAhead&) = default;
};

struct PlanEvent {
  std::string kind;
  Time at;
  std::string actor;
  std::string step;
  std::string words;
  friend bool operator==(const PlanEvent&, const PlanEvent&) = default;
};

struct PlanStripPicture {
  std::string path;
  int64_t seconds = 0;
  std::string session;
  std::string reached;
  std::string drawn;
  friend bool operator==(const PlanStripPicture&, const PlanStripPicture&) = default;
};

struct PlanStripRow {
  std::string step;
  std::string title;
  std::string caption;
  bool latest = false;
  std::optional<PlanStripPicture> picture;
  std::string no_strip;
  friend bool operator==(const PlanStripRow&, const PlanStripRow&) = default;
};

// A plan's comic strips.
struct PlanStrips {
  std::vector<PlanStripRow> milestones;
  std::string folder;
  std::string count;
  std::string empty;
  friend bool operator==(const PlanStrips&, const PlanStrips&) = default;
};

// One project plan in full: its row, then its chart and history.
struct PlanDetail {
  PlanRow row;  // inline
  std::string goal;
  std::string done_when;
  std::vector<PlanLane> lanes;
  int64_t columns = 0;
  std::vector<PlanStepRow> steps;  // [] when none
  std::optional<PlanStepRow> set_in_motion;
  std::string next_milestone;
  std::vector<PlanMilestoneAhead> ahead;
  std::vector<PlanEvent> events;
  std::vector<PlanDocument> documents;
  int64_t documents_count = 0;
  std::string documents_none;
  std::optional<PlanStrips> strips;
  friend bool operator==(const PlanDetail&, const PlanDetail&) = default;
};

struct ExplorationRoundPR {
  std::string url;
  bool merged = false;
  std::optional<Time> merged_at;
  friend bool operator==(const ExplorationRoundPR&, const ExplorationRoundPR&) = default;
};

struct ExplorationResearch {
  std::string topic;
  std::string ref;
  Time at;
  friend bool operator==(const ExplorationResearch&, const ExplorationResearch&) = default;
};

struct ExplorationRound {
  int64_t n = 0;
  std::string session;
  Time started_at;
  std::optional<Time> ended_at;
  std::string stated;
  std::string document_version;
  std::string poster_version;
  std::optional<ExplorationRoundPR> pull_request;
  std::optional<Question> question;
  std::vector<ExplorationResearch> research;
  friend bool operator==(const ExplorationRound&, const ExplorationRound&) = default;
};

struct ExplorationEvent {
  std::string kind;
  Time at;
  std::string actor;
  int64_t round = 0;
  std::string words;
  friend bool operator==(const ExplorationEvent&, const ExplorationEvent&) = default;
};

// One exploration in full: its row, rounds and history.
struct ExplorationDetail {
  ExplorationRow row;  // inline
  std::vector<ExplorationRound> rounds;
  std::vector<ExplorationEvent> events;
  friend bool operator==(const ExplorationDetail&, const ExplorationDetail&) = default;
};

// A step of a teammate's plan, with the teammate view's lines.
struct TeamPlanStep {
  PlanStepRow step;  // inline
  std::string brief;
  std::string left_out_line;
  std::string asks_label;
  std::string footer;
  std::string mark;
  friend bool operator==(const TeamPlanStep&, const TeamPlanStep&) = default;
};

// The band about the teammate shown above their plan.
struct TeamPlanBand {
  std::string band_who;
  std::string band_line;
  std::string history_line;
  std::string gone_line;
  std::string steps_more_line;
  friend bool operator==(const TeamPlanBand&, const TeamPlanBand&) = default;
};

// A teammate's plan as their machine sent it. `plan.steps` is never
// written: `steps` stands in its place.
struct TeamPlanDetail {
  PlanDetail plan;  // inline
  std::vector<TeamPlanStep> steps;  // [] when none
  TeamPlanBand team;
  friend bool operator==(const TeamPlanDetail&, const TeamPlanDetail&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(PlanLane);
KESH_WIRE_CODEC(PlanTaskRef);
KESH_WIRE_CODEC(PlanSupplied);
KESH_WIRE_CODEC(PlanObserved);
KESH_WIRE_CODEC(PlanCheck);
KESH_WIRE_CODEC(PlanStepRow);
KESH_WIRE_CODEC(PlanMilestoneAhead);
KESH_WIRE_CODEC(PlanEvent);
KESH_WIRE_CODEC(PlanStripPicture);
KESH_WIRE_CODEC(PlanStripRow);
KESH_WIRE_CODEC(PlanStrips);
KESH_WIRE_CODEC(PlanDetail);
KESH_WIRE_CODEC(ExplorationRoundPR);
KESH_WIRE_CODEC(ExplorationResearch);
KESH_WIRE_CODEC(ExplorationRound);
KESH_WIRE_CODEC(ExplorationEvent);
KESH_WIRE_CODEC(ExplorationDetail);
KESH_WIRE_CODEC(TeamPlanStep);
KESH_WIRE_CODEC(TeamPlanBand);
KESH_WIRE_CODEC(TeamPlanDetail);
