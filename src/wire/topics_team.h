#pragma once
// The team topic: the team page of the desktop app. Who the owner is on the
// team service, their teams, each teammate with machines, agents, open root
// tasks, questions and completed work; the page's lanes (what waits on the
// owner, what landed, what is in motion, who is idle, where queues collide),
// the strip of people, overlaps with the owner's work, the page narrowed to
// each teammate and each workspace, teammates' plans, untaken issues and what
// this machine sent (wire/team_sections.h). The team page builder fills it.
//
// Ages are whole seconds from the event to the page's build, and the page's
// texts are finished wording. The change key leaves out everything that moves
// with the clock alone, so a page that only grew older is no change; the
// topic takes heartbeats and is never patched. Members marked "in memory
// only" never reach the JSON.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads: the key only reads it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/memory/shared_box.h"
#include "base/time.h"
#include "wire/plans/plan_rows.h"
#include "wire/record_codec.h"
#include "wire/team_sections.h"

namespace kesh::wire {

// The owner as the team service knows them; `provenance` in the owner
// identity's words ("verified · github", "asserted · git config").
struct TeamMe {
  std::string login;
  std::string name;
  std::string provenance;
  friend bool operator==(const TeamMe&, const TeamMe&) = default;
};

struct TeamServ {
  std::string host;
  bool reachable = false;
  Time since;
  std::string sentence;  // the service line; carries ages
  friend bool operator==(const TeamServ&, const TeamServ&) = default;
};

struct TeamInvite {
  std::string team;
  std::string from;
  std::vector<std::string> repos;
  std::string access;
  std::string sentence;
  std::string code;  // sent back with team_join
  friend bool operator==(const TeamInvite&, const TeamInvite&) = default;
};

struct TeamCandidate {
  std::string remote;
  bool on_this_machine = false;
  std::string access;
  bool app_installed = false;
  std::string sentence;
  friend bool operator==(const TeamCandidate&, const TeamCandidate&) = default;
};

struct TeamCandidates {
  Time asked_at;
  std::vector<TeamCandidate> repos;
  friend bool operator==(const TeamCandidates&, const TeamCandidates&) = default;
};

// A sign-in in progress or just ended.
struct TeamLogin {
  std::string state;  // "waiting", "refused", "confirmed", ...
  std::string user_code;
  std::string verification_uri;
  std::string sentence;
  friend bool operator==(const TeamLogin&, const TeamLogin&) = default;
};

struct TeamRepo {
  std::string remote;
  bool on_this_machine = false;
  std::string visibility;
  friend bool operator==(const TeamRepo&, const TeamRepo&) = default;
};

// Set when the page shows an old board.
struct TeamFrozen {
  Time at;
  std::string sentence;  // carries the age
  friend bool operator==(const TeamFrozen&, const TeamFrozen&) = default;
};

struct TeamRef {
  std::string kind;  // "pull_request", "issue", ...
  std::string repo;
  std::string id;
  std::string url;
  friend bool operator==(const TeamRef&, const TeamRef&) = default;
};

// An open root task of a teammate.
struct TeamRootTask {
  std::string id;  // T-n
  std::string title;
  std::string summary;
  bool summary_withheld = false;
  std::string agent;
  std::string state;
  int64_t age_s = 0;
  std::string repo;
  std::vector<TeamRef> refs;
  std::string overlap;
  std::vector<std::string> paths;
  int64_t paths_more = 0;
  std::string mac;
  std::string machine;
  int64_t issue = 0;
  // In memory only: the machine the row came from.
  std::string from;
  friend bool operator==(const TeamRootTask&, const TeamRootTask&) = default;
};

struct TeamLastTask {
  std::string id;
  std::string title;
  std::string summary;
  std::string ended;
  friend bool operator==(const TeamLastTask&, const TeamLastTask&) = default;
};

struct TeamAgent {
  std::string name;
  std::string repo;
  std::string goal;
  std::string state;
  std::string capacity;  // "available", "draining", "exhausted", "offline"
  std::optional<int64_t> last_active_s;
  std::optional<int64_t> state_since_s;
  std::string task;
  std::optional<TeamLastTask> last_task;
  std::string mac;
  // In memory only: the machine's id.
  std::string machine;
  friend bool operator==(const TeamAgent&, const TeamAgent&) = default;
};

struct TeamQuestion {
  std::string task;
  std::string agent;
  std::string text;
  std::string repo;
  int64_t age_s = 0;
  std::string addressee;
  std::string mac;
  // In memory only: the machine's id.
  std::string machine;
  friend bool operator==(const TeamQuestion&, const TeamQuestion&) = default;
};

struct TeamCompleted {
  std::string id;
  std::string title;
  std::string summary;
  std::string agent;
  std::string repo;
  int64_t age_s = 0;
  std::vector<std::string> urls;
  // In memory only: the machine's name and id.
  std::string mac;
  std::string machine;
  friend bool operator==(const TeamCompleted&, const TeamCompleted&) = default;
};

struct TeamDeliverable {
  std::string kind;
  std::string title;
  std::string ref;
  std::string agent;
  std::string repo;
  int64_t age_s = 0;
  std::string addressee;
  friend bool operator==(const TeamDeliverable&, const TeamDeliverable&) = default;
};

struct TeamOverview {
  std::string text;
  std::string tier;  // "written" or "composed"
  int64_t inputs = 0;
  int64_t age_s = 0;
  friend bool operator==(const TeamOverview&, const TeamOverview&) = default;
};

struct TeamMac {
  std::string name;
  // Set while the machine is out of sight; its presence counts in the key,
  // its growth does not.
  std::optional<int64_t> not_seen_s;
  friend bool operator==(const TeamMac&, const TeamMac&) = default;
};

// A member of a team.
struct TeamPerson {
  std::string login;
  std::string name;
  std::string role;  // "owner" or "member"
  bool me = false;
  std::string presence;
  int64_t age_s = 0;
  std::string access;
  std::string access_note;
  std::string not_shown;
  std::string work;
  std::string agents_line;
  std::string capacity;
  std::string attention;
  std::vector<TeamRootTask> root_tasks;
  std::vector<TeamAgent> agents;
  std::vector<TeamQuestion> questions;
  std::vector<TeamCompleted> completed;
  std::vector<TeamDeliverable> deliverables;
  // Held apart from the row and read like optionals (absent, null on the
  // wire): most teammates have neither, and a row holding both in place
  // costs a team of thousands megabytes.
  SharedBox<TeamOverview> overview;
  std::string idle_fold;
  int64_t strip_rank = 0;
  std::vector<std::string> actions;
  std::vector<TeamMac> macs;
  std::string mac_line;
  std::vector<std::string> plans;
  std::string plans_line;
  std::vector<std::string> plans_shown;
  SharedBox<PlanFold> plans_more;
  friend bool operator==(const TeamPerson&, const TeamPerson&) = default;
};

struct TeamOverlapSide {
  std::string agent;
  std::string task;
  std::string path;
  friend bool operator==(const TeamOverlapSide&, const TeamOverlapSide&) = default;
};

struct TeamOverlapYours {
  TeamOverlapSide side;  // inline
  std::string phrase;
  friend bool operator==(const TeamOverlapYours&, const TeamOverlapYours&) = default;
};

// A place where a teammate's work overlaps the owner's.
struct TeamOverlap {
  std::string with;
  std::string kind;
  std::string strength;  // "strong", "likely", "weak"
  std::string source;
  std::string sentence;
  std::string evidence;  // carries ages
  std::string detail;
  std::vector<std::string> also;
  TeamOverlapYours yours;
  TeamOverlapSide theirs;
  std::optional<TeamRef> ref;
  friend bool operator==(const TeamOverlap&, const TeamOverlap&) = default;
};

struct TeamWaitingPlan {
  std::string row;
  std::string step;
  std::string title;
  std::string repository;
  friend bool operator==(const TeamWaitingPlan&, const TeamWaitingPlan&) = default;
};

// A teammate's question waiting on the owner.
struct TeamWaiting {
  std::string task;
  std::string agent;
  std::string login;
  std::string name;
  std::string repo;
  std::string tag;
  std::string text;
  int64_t age_s = 0;
  std::string addressee;
  bool mine = false;
  std::string mac;
  std::optional<TeamWaitingPlan> plan;
  std::string plan_line;
  friend bool operator==(const TeamWaiting&, const TeamWaiting&) = default;
};

struct TeamTouches {
  std::string lead;
  std::string path;
  std::string trail;
  std::string task;
  friend bool operator==(const TeamTouches&, const TeamTouches&) = default;
};

// Work that landed.
struct TeamLanded {
  std::string task;
  std::string agent;
  std::string login;
  std::string name;
  std::string repo;
  std::string tag;
  std::string summary;
  int64_t age_s = 0;
  std::string meta;  // carries ages
  std::string ref;
  std::string ref_label;
  std::optional<int64_t> merged_age_s;
  std::optional<TeamTouches> touches;
  std::string mac;
  friend bool operator==(const TeamLanded&, const TeamLanded&) = default;
};

struct TeamMotionQuestion {
  std::string text;
  std::string addressee;
  int64_t age_s = 0;
  std::string note;
  friend bool operator==(const TeamMotionQuestion&, const TeamMotionQuestion&) = default;
};

// An agent in motion.
struct TeamMotion {
  std::string agent;
  std::string login;
  std::string name;
  std::string repo;
  std::string tag;
  std::string doing;
  std::optional<int64_t> since_s;
  std::string overlap;
  std::optional<TeamMotionQuestion> question;
  std::string mac;
  friend bool operator==(const TeamMotion&, const TeamMotion&) = default;
};

struct TeamIdle {
  std::string agent;
  std::string login;
  std::string name;
  std::string repo;
  std::string tag;
  std::optional<int64_t> idle_s;
  std::string last;
  std::string mac;
  friend bool operator==(const TeamIdle&, const TeamIdle&) = default;
};

struct TeamConflictSide {
  std::string task;
  std::string login;
  std::string summary;
  int64_t age_s = 0;
  std::string meta;  // carries the age
  friend bool operator==(const TeamConflictSide&, const TeamConflictSide&) = default;
};

// Queued tasks of the owner and of a teammate that touch the same path.
struct TeamQueuedConflict {
  TeamConflictSide yours;
  TeamConflictSide theirs;
  std::string path;
  friend bool operator==(const TeamQueuedConflict&, const TeamQueuedConflict&) = default;
};

// One person in the strip at the top of the page.
struct TeamStripCell {
  std::string login;
  std::string name;
  bool me = false;
  std::string reachability;       // "live", "away" or "offline" ("suspended" is a presence)
  std::string reachability_word;  // carries the age
  std::string state_phrase;       // carries the age
  int64_t strip_rank = 0;
  bool working = false;
  friend bool operator==(const TeamStripCell&, const TeamStripCell&) = default;
};

struct TeamFilteredOverview {
  std::string text;
  std::string tier_label;  // carries the age
  int64_t age_s = 0;
  std::string scope_label;
  friend bool operator==(const TeamFilteredOverview&, const TeamFilteredOverview&) = default;
};

// The page narrowed to one teammate.
struct TeamFiltered {
  std::string sentence;
  // Shared by every teammate whose overview reads the same (all those with
  // none), so a team of thousands holds it a few times, not once each. Empty
  // reads as a default-made one, on the wire too.
  SharedBox<TeamFilteredOverview> overview;
  const TeamFilteredOverview& Overview() const;
  friend bool operator==(const TeamFiltered& a, const TeamFiltered& b) {
    return a.sentence == b.sentence && a.Overview() == b.Overview();
  }
};

// The page narrowed to one workspace: the lanes of a team, restricted to the
// workspace's repositories.
struct TeamWorkspaceView {
  std::vector<std::string> repositories;
  std::string scope_label;
  std::string scope_note;
  std::string lead;
  int64_t needs_you = 0;
  std::vector<TeamWaiting> waiting_on_you;
  std::vector<TeamLanded> landed;
  std::vector<TeamMotion> in_motion;
  std::vector<TeamMotion> asked_elsewhere;
  std::string asked_elsewhere_label;
  std::vector<TeamIdle> idle;
  std::string idle_fold;
  std::vector<TeamQueuedConflict> queued_conflicts;
  std::string queued_conflicts_line;
  std::map<std::string, std::vector<TeamRootTask>> their_work;  // by login
  std::map<std::string, std::string> idle_folds;                // by login
  std::map<std::string, TeamFiltered> filtered;                 // by login
  std::vector<TeamNotTaken> not_taken;
  std::map<std::string, std::string> work;  // by login
  std::optional<TeammatePlans> teammate_plans;
  friend bool operator==(const TeamWorkspaceView&, const TeamWorkspaceView&) = default;
};

// One team of the owner.
struct Team {
  std::string id;
  std::string name;
  std::string role;  // the owner's: "owner" or "member"
  std::vector<TeamRepo> repos;
  int64_t members_total = 0;
  std::string status;        // carries the time of the last update
  std::string summary_line;
  Time last_sent_at;
  Time last_board_at;
  std::optional<TeamFrozen> frozen;
  std::vector<TeamPerson> people;
  std::vector<TeamOverlap> overlaps;
  std::string lead_sentence;
  int64_t needs_you = 0;
  std::vector<TeamWaiting> waiting_on_you;
  std::vector<TeamLanded> landed;
  std::vector<TeamMotion> in_motion;
  std::vector<TeamMotion> asked_elsewhere;
  std::string asked_elsewhere_label;
  std::vector<TeamIdle> idle;
  std::string idle_fold;
  std::vector<TeamQueuedConflict> queued_conflicts;
  std::string queued_conflicts_line;
  std::vector<TeamStripCell> strip;
  std::string strip_remainder;
  std::map<std::string, TeamFiltered> filtered;  // by login
  std::map<std::string, TeamWorkspaceView> by_workspace;  // by workspace key
  std::vector<TeamNotTaken> not_taken;
  std::optional<TeammatePlans> teammate_plans;
  TeamSent sent;
  std::string footer;  // carries the board's age
  friend bool operator==(const Team&, const Team&) = default;
};

// The record of topic "team".
struct TeamTopic {
  static constexpr std::string_view kTopic = "team";
  static constexpr bool kEncodesInPieces = true;

  Time at;           // when the page was built
  std::string mode;  // "signed_out", "none", "solo" or "team"
  TeamMe me;
  TeamServ service;
  std::string selected;
  std::vector<Team> teams;          // [] when none
  std::vector<TeamInvite> invites;  // [] when none
  std::optional<TeamCandidates> candidates;
  std::optional<TeamLogin> login;
  std::string overlaps_note;

  // The change key: an object of the plans of each team's waiting-on-you
  // rows ({"teams":[{"waiting_on_you":[{"plan":...}]}]}, what the scopes
  // follow) and "sha256", the hex SHA-256 of the JSON of the page with what
  // moves with the clock alone blanked. The page is only read (nothing is
  // copied to blank it) and its JSON is hashed as it is written, never held
  // whole.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  friend bool operator==(const TeamTopic&, const TeamTopic&) = default;
};

// A teammate's plan step that waits on this person: the plan row, one NUL
// byte and the step key; and the plan's repository.
struct PlanStepWaiting {
  std::string key;
  std::string repository;
  friend bool operator==(const PlanStepWaiting&, const PlanStepWaiting&) = default;
};
// Every plan step the page's waiting-on-you rows carry, across its teams,
// once per key (the first row's repository), sorted by key in byte order.
// Reads the page only; takes no lock.
std::vector<PlanStepWaiting> PlanStepsWaitingOnYou(const TeamTopic& page);

// The change key of a page that may be absent: an absent page gives an empty
// key and no error.
[[nodiscard]] Result<std::string> TeamSteadyKey(const TeamTopic* page);

}  // namespace kesh::wire

KESH_WIRE_CODEC(TeamMe);
KESH_WIRE_CODEC(TeamServ);
KESH_WIRE_CODEC(TeamInvite);
KESH_WIRE_CODEC(TeamCandidate);
KESH_WIRE_CODEC(TeamCandidates);
KESH_WIRE_CODEC(TeamLogin);
KESH_WIRE_CODEC(TeamRepo);
KESH_WIRE_CODEC(TeamFrozen);
KESH_WIRE_CODEC(TeamRef);
KESH_WIRE_CODEC(TeamRootTask);
KESH_WIRE_CODEC(TeamLastTask);
KESH_WIRE_CODEC(TeamAgent);
KESH_WIRE_CODEC(TeamQuestion);
KESH_WIRE_CODEC(TeamCompleted);
KESH_WIRE_CODEC(TeamDeliverable);
KESH_WIRE_CODEC(TeamOverview);

KESH_WIRE_CODEC(TeamMac);
KESH_WIRE_CODEC(TeamPerson);
KESH_WIRE_CODEC(TeamOverlapSide);
KESH_WIRE_CODEC(TeamOverlapYours);
KESH_WIRE_CODEC(TeamOverlap);
KESH_WIRE_CODEC(TeamWaitingPlan);
KESH_WIRE_CODEC(TeamWaiting);
KESH_WIRE_CODEC(TeamTouches);
KESH_WIRE_CODEC(TeamLanded);
KESH_WIRE_CODEC(TeamMotionQuestion);
KESH_WIRE_CODEC(TeamMotion);
KESH_WIRE_CODEC(TeamIdle);
KESH_WIRE_CODEC(TeamConflictSide);
KESH_WIRE_CODEC(TeamQueuedConflict);
KESH_WIRE_CODEC(TeamStripCell);
KESH_WIRE_CODEC(TeamFilteredOverview);
namespace kesh::json {
// Written as the overview it holds (a default-made one when empty).
template <>
struct Codec<SharedBox<::kesh::wire::TeamFilteredOverview>> {
  static constexpr std::string_view kTypeName = "wire.TeamFilteredOverview";
  static void Encode(Writer& w, const SharedBox<::kesh::wire::TeamFilteredOverview>& v);
  static ::kesh::Status Decode(DecodeState& st, const Value& v, SharedBox<::kesh::wire::TeamFilteredOverview>& out);
  static bool IsZero(const SharedBox<::kesh::wire::TeamFilteredOverview>& v);
};
}  // namespace kesh::json
KESH_WIRE_CODEC(TeamFiltered);
KESH_WIRE_CODEC(TeamWorkspaceView);
KESH_WIRE_CODEC(Team);
KESH_WIRE_CODEC(TeamTopic);
