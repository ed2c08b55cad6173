#pragma once
// The onboard, workspaces and scopes topics: the install report with the
// repository picks shown while the system is set up; the owner's workspaces
// and repositories with set-up suggestions; and one row of counts per place
// the owner can look at (the machine, each workspace, each repository, loose
// work), with the two wording functions of a scope (ScopeLead, RailOf).
//
// A list the builder leaves unset is written null; an optional record is
// left out only when absent. None of the three gives a change key of its
// own (each is compared by its JSON), takes heartbeats or is patched.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"
#include "wire/workspace_rows.h"

namespace kesh::wire {

// --- onboard -----------------------------------------------------------------

// The opening sentence ("Kesh is installed. It read …") with its numbers.
struct OnboardOpening {
  std::string text;
  int64_t read = 0;
  int64_t written_in = 0;
  int64_t sessions = 0;
  Time since;
  friend bool operator==(const OnboardOpening&, const OnboardOpening&) = default;
};

struct OnboardPurpose {
  std::string id;
  std::string sentence;
  friend bool operator==(const OnboardPurpose&, const OnboardPurpose&) = default;
};

// One destination of data leaving the machine: "runtime" or "team".
struct OnboardSend {
  std::string to;
  std::string lead;
  std::string rest;
  std::string checkable;
  std::vector<OnboardPurpose> purposes;
  friend bool operator==(const OnboardSend&, const OnboardSend&) = default;
};

// One repository offered for write consent.
struct OnboardCandidate {
  std::string path;
  std::string display;
  int64_t declared = 0;
  int64_t sessions = 0;
  Time last_activity;
  bool preselected = false;
  bool selected = false;
  int64_t charters = 0;
  std::string why;  // "ticked", "declares" or "found"
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::string fact;
  std::string tag;
  friend bool operator==(const OnboardCandidate&, const OnboardCandidate&) = default;
};

struct OnboardExcluded {
  std::string reason;
  int64_t sessions = 0;
  int64_t paths = 0;
  friend bool operator==(const OnboardExcluded&, const OnboardExcluded&) = default;
};

struct OnboardSeen {
  std::string path;
  std::string display;
  Time first_seen;
  friend bool operator==(const OnboardSeen&, const OnboardSeen&) = default;
};

// The write-consent picks.
struct OnboardRepos {
  Time asked_at;  // zero (null) before the owner was asked
  std::string asked_by;
  std::vector<OnboardCandidate> candidates;
  std::vector<OnboardExcluded> excluded;
  std::vector<OnboardSeen> seen_since_install;
  std::optional<WorkspaceSuggestion> suggestion;
  std::string lead;
  std::string reading;
  friend bool operator==(const OnboardRepos&, const OnboardRepos&) = default;
};

// An action the app offers: "open_dashboard", "open_agent" or "author_chart".
struct OnboardNext {
  std::string agent_id;
  std::string kind;
  std::string agent;
  std::string section;
  std::string command;
  std::string path;
  std::string label;
  friend bool operator==(const OnboardNext&, const OnboardNext&) = default;
};

// One of the three report slots: "spend", "works" or "foryou".
struct OnboardSlot {
  std::string slot;
  std::string title;
  std::vector<std::string> lines;
  std::string absence;
  std::string suggestion;
  std::optional<OnboardNext> next;
  std::string source;
  std::map<std::string, json::Raw> facts;  // for the app's own wording

  bool HasLines() const { return !lines.empty(); }
  bool HasAbsence() const { return !absence.empty(); }
  friend bool operator==(const OnboardSlot&, const OnboardSlot&) = default;
};

struct OnboardAssets {
  int64_t icons = 0;
  int64_t charts = 0;
  std::string runtime;  // "claude" or "codex"
  std::string estimate;
  std::vector<std::string> for_repos;
  bool draw_later = false;
  friend bool operator==(const OnboardAssets&, const OnboardAssets&) = default;
};

struct OnboardGrouping {
  std::vector<std::string> for_repos;
  std::vector<WorkspaceSetupGroup> groups;
  friend bool operator==(const OnboardGrouping&, const OnboardGrouping&) = default;
};

struct OnboardDone {
  std::string title;
  std::string lead;
  std::optional<OnboardNext> next;
  friend bool operator==(const OnboardDone&, const OnboardDone&) = default;
};

// The record of topic "onboard". The `stays` sentence names the state
// folder, so builders make it from platform::DefaultStateDir().
struct Onboard {
  static constexpr std::string_view kTopic = "onboard";

  Time generated_at;
  std::optional<OnboardOpening> opening;
  std::vector<std::string> reads;
  std::string stays;
  std::vector<OnboardSend> sends;
  std::optional<OnboardRepos> repos;
  std::vector<OnboardSlot> three;
  std::optional<OnboardAssets> assets;
  std::optional<OnboardGrouping> grouping;
  std::optional<OnboardDone> done;
  friend bool operator==(const Onboard&, const Onboard&) = default;
};

// --- workspaces --------------------------------------------------------------

struct WorkspaceTeam {
  std::string id;
  std::string name;
  friend bool operator==(const WorkspaceTeam&, const WorkspaceTeam&) = default;
};

// The project-manager agent's line for one workspace.
struct WorkspaceMirel {
  std::string tier;  // "never" when it has not run there
  std::string line;
  std::optional<Time> at;
  friend bool operator==(const WorkspaceMirel&, const WorkspaceMirel&) = default;
};

// One row of the workspaces page: a kept workspace, a kept, recent or
// not-here repository, or the loose-work row.
struct WorkspaceEntry {
  std::string key;
  std::string kind;     // "workspace", "repository" or "loose"
  std::string section;  // "kept", "recent", "not_here" or "loose"
  std::string name;
  std::string line2;
  bool editable = false;
  bool kept_by_hand = false;
  std::vector<WorkspaceRepository> repositories;
  std::vector<WorkspaceTeam> teams;
  std::optional<Time> last;
  std::optional<WorkspaceMirror> mirror;  // only for store "github" with a target
  std::optional<WorkspaceMirel> mirel;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

// The summary of what waits for the owner.
struct NeedsYou {
  std::string lead;
  int64_t count = 0;
  std::string tier;
  int64_t places = 0;
  std::string unplaced_heading;
  friend bool operator==(const NeedsYou&, const NeedsYou&) = default;
};

struct WorkspaceSetup {
  std::string state;  // "needed", "none", ...
  std::string line;
  std::string receipt;
  std::vector<WorkspaceSetupGroup> groups;
  friend bool operator==(const WorkspaceSetup&, const WorkspaceSetup&) = default;
};

// Repositories with work that are in no workspace.
struct WorkspaceUnplaced {
  std::string line;
  std::string waiting_line;
  std::vector<WorkspaceRepository> repositories;
  friend bool operator==(const WorkspaceUnplaced&, const WorkspaceUnplaced&) = default;
};

// Repositories seen since the owner last looked.
struct WorkspaceSeen {
  std::string line;
  std::vector<WorkspaceRepository> repositories;
  friend bool operator==(const WorkspaceSeen&, const WorkspaceSeen&) = default;
};

// The record of topic "workspaces".
struct Workspaces {
  static constexpr std::string_view kTopic = "workspaces";

  std::vector<WorkspaceEntry> entries;
  std::vector<WorkspaceSuggestion> suggestions;
  NeedsYou needs_you;
  std::optional<WorkspaceSetup> setup;
  std::optional<WorkspaceUnplaced> unplaced;
  std::optional<WorkspaceSeen> seen;
  std::string edit_lead;
  friend bool operator==(const Workspaces&, const Workspaces&) = default;
};

// --- scopes ------------------------------------------------------------------

struct ScopeNeedsYouYours {
  int64_t questions = 0;
  int64_t handoffs = 0;
  int64_t to_start = 0;
  int64_t pull_requests = 0;
  int64_t to_read = 0;
  int64_t all = 0;
  friend bool operator==(const ScopeNeedsYouYours&, const ScopeNeedsYouYours&) = default;
};

struct ScopeNeedsYouTeam {
  int64_t pull_requests = 0;
  int64_t to_read = 0;
  int64_t all = 0;
  friend bool operator==(const ScopeNeedsYouTeam&, const ScopeNeedsYouTeam&) = default;
};

struct ScopeTeammate {
  std::string name;
  int64_t count = 0;
  friend bool operator==(const ScopeTeammate&, const ScopeTeammate&) = default;
};

// The owner's and the team's counts; `teammates` is written [] when empty.
struct ScopeNeedsYou {
  ScopeNeedsYouYours yours;
  ScopeNeedsYouTeam team;
  std::vector<ScopeTeammate> teammates;
  friend bool operator==(const ScopeNeedsYou&, const ScopeNeedsYou&) = default;
};

struct ScopeCounts {
  int64_t waiting = 0;
  int64_t queue = 0;
  int64_t running = 0;
  int64_t pull_requests = 0;
  int64_t reviews = 0;
  int64_t reviews_routine = 0;
  int64_t adhoc_sessions = 0;
  int64_t plans_total = 0;
  int64_t decision_checked = 0;
  int64_t decision_unchecked = 0;
  int64_t waiting_agents = 0;
  int64_t reviews_agents = 0;
  int64_t fold_suggestions = 0;
  int64_t plans_waiting = 0;
  int64_t team_plans_waiting = 0;
  int64_t waiting_mirel = 0;
  int64_t explorations_waiting = 0;
  int64_t for_mirel = 0;
  bool no_agents = false;
  std::string tier;  // "waiting", "review" or empty
  std::optional<ScopeNeedsYou> needs_you;
  friend bool operator==(const ScopeCounts&, const ScopeCounts&) = default;
};

// The count and tier of a scope's rail badge.
struct ScopeRail {
  int64_t count = 0;
  std::string tier;  // "waiting", "review" or empty
  friend bool operator==(const ScopeRail&, const ScopeRail&) = default;
};

// An open offer O<n> to make a standing rule.
struct RuleOfferRow {
  std::string id;
  std::string agent;
  std::string repository;
  std::string key;
  std::string kind;
  std::vector<std::string> option_ids;
  std::vector<std::string> answer;
  int64_t times = 0;
  Time offered_at;
  std::string resume;
  std::map<std::string, std::string> labels;  // option id to label
  friend bool operator==(const RuleOfferRow&, const RuleOfferRow&) = default;
};

// A standing rule R<n>.
struct RuleRow {
  std::string id;
  std::string agent;
  std::string repository;
  std::string key;
  std::string kind;
  std::vector<std::string> option_ids;
  std::vector<std::string> answer;
  Time made_at;
  std::optional<Time> paused_at;
  std::optional<Time> removed_at;
  std::optional<int64_t> uses;
  std::optional<Time> last_use;
  bool stale = false;
  std::map<std::string, std::string> labels;
  friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

struct ScopeRules {
  std::vector<RuleOfferRow> offers;
  std::vector<RuleRow> rules;
  int64_t offer_after = 0;
  std::string note;
  friend bool operator==(const ScopeRules&, const ScopeRules&) = default;
};

// The week's flow of work.
struct ScopeFlow {
  std::string window;  // "7d"
  int64_t created = 0;
  int64_t addenda = 0;
  int64_t finished = 0;
  int64_t folded = 0;
  friend bool operator==(const ScopeFlow&, const ScopeFlow&) = default;
};

struct Scope {
  std::string key;   // "machine", a workspace key, a repository id, or "loose"
  std::string kind;  // "machine", "workspace", "repository" or "loose"
  std::string name;
  std::vector<std::string> repositories;
  std::optional<bool> kept;  // repositories only; absent when not said
  std::string lead;          // ScopeLead
  ScopeCounts counts;
  std::optional<ScopeRail> rail;  // RailOf; never for the machine
  std::optional<ScopeRules> rules;
  std::optional<ScopeFlow> flow;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The record of topic "scopes": the machine first, loose work last.
struct Scopes {
  static constexpr std::string_view kTopic = "scopes";

  std::vector<Scope> scopes;
  // Held in memory and never written: waiting items in repositories that
  // are in no workspace, for the builder.
  int64_t UnplacedWaiting = 0;
  friend bool operator==(const Scopes&, const Scopes&) = default;
};

// A scope's lead sentence: "Nothing is running · nothing needs your
// review.", "1 run is going · 1 item needs your review.", "3 runs are going ·
// 2 items need your review.".
std::string ScopeLead(int64_t running, int64_t reviews);

// A scope's rail, from its kind and finished counts; none for the machine.
// Loose work counts its own waiting and reviews, other scopes their agents'.
// team_plans_waiting takes no part.
std::optional<ScopeRail> RailOf(std::string_view kind, const ScopeCounts& counts);

}  // namespace kesh::wire

KESH_WIRE_CODEC(OnboardOpening);
KESH_WIRE_CODEC(OnboardPurpose);
KESH_WIRE_CODEC(OnboardSend);
KESH_WIRE_CODEC(OnboardCandidate);
KESH_WIRE_CODEC(OnboardExcluded);
KESH_WIRE_CODEC(OnboardSeen);
KESH_WIRE_CODEC(OnboardRepos);
KESH_WIRE_CODEC(OnboardNext);
KESH_WIRE_CODEC(OnboardSlot);
KESH_WIRE_CODEC(OnboardAssets);
KESH_WIRE_CODEC(OnboardGrouping);
KESH_WIRE_CODEC(OnboardDone);
KESH_WIRE_CODEC(Onboard);
KESH_WIRE_CODEC(WorkspaceTeam);
KESH_WIRE_CODEC(WorkspaceMirel);
KESH_WIRE_CODEC(WorkspaceEntry);
KESH_WIRE_CODEC(NeedsYou);
KESH_WIRE_CODEC(WorkspaceSetup);
KESH_WIRE_CODEC(WorkspaceUnplaced);
KESH_WIRE_CODEC(WorkspaceSeen);
KESH_WIRE_CODEC(Workspaces);
KESH_WIRE_CODEC(ScopeNeedsYouYours);
KESH_WIRE_CODEC(ScopeNeedsYouTeam);
KESH_WIRE_CODEC(ScopeTeammate);
KESH_WIRE_CODEC(ScopeNeedsYou);
KESH_WIRE_CODEC(ScopeCounts);
KESH_WIRE_CODEC(ScopeRail);
KESH_WIRE_CODEC(RuleOfferRow);
KESH_WIRE_CODEC(RuleRow);
KESH_WIRE_CODEC(ScopeRules);
KESH_WIRE_CODEC(ScopeFlow);
KESH_WIRE_CODEC(Scope);
KESH_WIRE_CODEC(Scopes);
