#pragma once
// Three sections of the team page with records of their own: teammates'
// project plans as copies sent from their machines, tasks mirrored to GitHub
// issues that nobody has taken, and the account of what this machine sent to
// the team service for one team. The team page builder fills them; the team
// topic (wire/topics_team.h) carries them and blanks their ages in its key.
//
// Plain data; copy freely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/plans/plan_rows.h"
#include "wire/record_codec.h"

namespace kesh::wire {

// A teammate's plan row id: a login (a letter or digit, then up to 38
// letters, digits or "-"), "/", a machine id (1 to 128 of letters, digits,
// "_", ".", ":", "-"), "/", a plan id ("P-" and 1 to 18 digits). The one
// rule for row ids the page makes and the app sends back.
bool ValidTeamPlanRow(std::string_view row);

struct TeamPlansRecent {
  std::string label;              // "Most recent"
  std::vector<std::string> rows;  // plan row keys
  friend bool operator==(const TeamPlansRecent&, const TeamPlansRecent&) = default;
};

// The person picker's words.
struct TeamPlansPicker {
  std::string label;
  std::string everyone;
  std::string find;
  std::string back;
  friend bool operator==(const TeamPlansPicker&, const TeamPlansPicker&) = default;
};

// Rows the owner hid.
struct TeamPlansHidden {
  int64_t count = 0;
  std::string sentence;
  std::string show;
  std::string hide_again;
  std::vector<std::string> rows;
  friend bool operator==(const TeamPlansHidden&, const TeamPlansHidden&) = default;
};

// The filter to plans in the owner's repositories.
struct TeamPlansFilter {
  std::string label;
  bool on = false;
  std::string end_line;
  std::string empty_line;
  std::string show_all;
  friend bool operator==(const TeamPlansFilter&, const TeamPlansFilter&) = default;
};

// One teammate's plan as sent in their copy: the plan row's own keys first,
// then the team's.
struct TeamPlanRow {
  PlanRow plan;      // inline
  std::string row;   // login/machine/P-n
  std::string mac;
  std::string machine;
  std::string mark;  // "seal", "other", "now", "done", "stopped"
  std::string as_of;  // moves with the clock: "stale" in the key
  bool gone = false;
  std::string last_copy;
  std::string who;
  bool hidden = false;
  std::string back_line;
  friend bool operator==(const TeamPlanRow&, const TeamPlanRow&) = default;
};

// One person's plans.
struct TeamPlanGroup {
  std::string login;
  std::string name;
  std::string line;
  std::vector<TeamPlanRow> rows;
  std::vector<std::string> withheld;
  std::vector<std::string> plans;
  std::vector<std::string> shown;
  std::optional<PlanFold> more;
  std::string picker_line;
  std::string picked_line;
  bool folded = false;
  friend bool operator==(const TeamPlanGroup&, const TeamPlanGroup&) = default;
};

// The teammates' plans section.
struct TeammatePlans {
  std::string label;
  std::string note;
  int64_t count = 0;
  std::string count_line;
  std::optional<TeamPlansRecent> recent;
  std::string by_person_label;
  std::optional<TeamPlansPicker> picker;
  std::optional<PlanFold> more_people;
  std::optional<TeamPlansHidden> hidden;
  std::optional<TeamPlansFilter> filter;
  std::vector<TeamPlanGroup> groups;
  std::string none;
  friend bool operator==(const TeammatePlans&, const TeammatePlans&) = default;
};

struct TeamIssue {
  int64_t number = 0;
  std::string url;
  std::string repo;
  friend bool operator==(const TeamIssue&, const TeamIssue&) = default;
};

struct TeamNotTakenAuthor {
  std::string login;
  std::string agent;
  std::string mac;
  friend bool operator==(const TeamNotTakenAuthor&, const TeamNotTakenAuthor&) = default;
};

// A part of a line: wording, or a value from the data (a login, a machine's
// name) when `machine` is set.
struct TeamWordPart {
  std::string text;
  bool machine = false;
  friend bool operator==(const TeamWordPart&, const TeamWordPart&) = default;
};

// A task mirrored to a GitHub issue that nobody has taken.
struct TeamNotTaken {
  std::string key;
  std::optional<TeamIssue> issue;
  std::string title;
  std::string agent;
  TeamNotTakenAuthor author;
  int64_t age_s = 0;  // moves with the clock
  std::string summary;
  std::string repo;
  std::string tag;
  std::vector<TeamWordPart> byline;
  std::vector<TeamWordPart> filed;
  friend bool operator==(const TeamNotTaken&, const TeamNotTaken&) = default;
};

struct TeamSentCount {
  int64_t total = 0;
  std::map<std::string, int64_t> by_state;
  friend bool operator==(const TeamSentCount&, const TeamSentCount&) = default;
};

struct TeamSentRef {
  std::string repo;
  std::string id;
  friend bool operator==(const TeamSentRef&, const TeamSentRef&) = default;
};

struct TeamSentRepoCount {
  std::string id;
  std::string name;
  int64_t count = 0;
  friend bool operator==(const TeamSentRepoCount&, const TeamSentRepoCount&) = default;
};

// One block of the summary: person, counts, agents, root_tasks, questions,
// completed, deliverables, overview or plans.
struct TeamSentBlock {
  std::string name;
  std::string contents;
  int64_t count = 0;
  int64_t of = 0;
  std::vector<TeamSentRepoCount> by_repository;
  std::string reason;
  std::string rule;
  std::string note;  // moves with the clock
  std::string label;
  friend bool operator==(const TeamSentBlock&, const TeamSentBlock&) = default;
};

struct TeamSentRow {
  std::string block;
  std::string id;
  std::string text;
  std::string agent;
  std::string state;
  friend bool operator==(const TeamSentRow&, const TeamSentRow&) = default;
};

// The board overview this machine wrote.
struct TeamSentOverview {
  std::string text;
  std::string tier_label;  // carries its age
  int64_t calls_today = 0;
  int64_t ceiling = 0;
  friend bool operator==(const TeamSentOverview&, const TeamSentOverview&) = default;
};

// What this machine sent to the team service for one team.
struct TeamSent {
  std::vector<std::string> agents;
  TeamSentCount root_tasks;
  std::vector<TeamSentRef> refs;
  std::string not_sent;
  int64_t summaries = 0;
  std::string closing;
  std::vector<TeamSentBlock> blocks;
  std::vector<TeamSentRow> rows;
  std::string cadence;
  std::string never_sent;
  std::optional<TeamSentOverview> overview;
  friend bool operator==(const TeamSent&, const TeamSent&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(TeamPlansRecent);
KESH_WIRE_CODEC(TeamPlansPicker);
KESH_WIRE_CODEC(TeamPlansHidden);
KESH_WIRE_CODEC(TeamPlansFilter);
KESH_WIRE_CODEC(TeamPlanRow);
KESH_WIRE_CODEC(TeamPlanGroup);
KESH_WIRE_CODEC(TeammatePlans);
KESH_WIRE_CODEC(TeamIssue);
KESH_WIRE_CODEC(TeamNotTakenAuthor);
KESH_WIRE_CODEC(TeamWordPart);
KESH_WIRE_CODEC(TeamNotTaken);
KESH_WIRE_CODEC(TeamSentCount);
KESH_WIRE_CODEC(TeamSentRef);
KESH_WIRE_CODEC(TeamSentRepoCount);
KESH_WIRE_CODEC(TeamSentBlock);
KESH_WIRE_CODEC(TeamSentRow);
KESH_WIRE_CODEC(TeamSentOverview);
KESH_WIRE_CODEC(TeamSent);
