#pragma once
// The inputs of one team topic build, which the team runner fills under its
// lock, their small records, and the helpers every part of the page shares:
// whether a repository is on this machine, the age an age shows, and which
// of a team's repositories a workspace holds.
//
// Plain values passed by value; the views (State, Sent, Boards, Login) are
// borrowed from the runner for one build and only read. Pure functions,
// safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "team/client.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

class Sender;
class Login;
class Puller;  // the board puller: each team's cached board

// One artifact the outside work-ledger tool names in a collision.
struct MoArtifactRef {
  std::string kind;  // "PR" for a pull request, else the tool's own word
  std::string ref;   // "#" and the number for a pull request, else empty
  Time at;           // zero when the tool gave none that parses
  friend bool operator==(const MoArtifactRef&, const MoArtifactRef&) = default;
};
// Its JSON form, which the team page's inputs key is written from.
KESH_JSON_RECORD(MoArtifactRef,
    KESH_F(kind, "kind"),
    KESH_F(ref, "ref"),
    KESH_F(at, "at", json::kTimeNano));

// Whose work collides with a task, as the tool names the person.
struct MoCollision {
  std::string who;
  std::vector<MoArtifactRef> artifacts;
  friend bool operator==(const MoCollision&, const MoCollision&) = default;
};
KESH_JSON_RECORD(MoCollision,
    KESH_F(who, "who"),
    KESH_F(artifacts, "artifacts"));

// The tool's answer for one task.
struct MoAnswer {
  Time at;  // when it was asked
  std::vector<MoCollision> collisions;
  friend bool operator==(const MoAnswer&, const MoAnswer&) = default;
};
KESH_JSON_RECORD(MoAnswer,
    KESH_F(at, "at", json::kTimeNano),
    KESH_F(collisions, "collisions"));

// What the outside work-ledger tool said: whether it is usable, one
// sentence on why its overlaps are missing or old (empty when all is well),
// and the answers by root task id. Empty until the tool is asked.
struct MoWitness {
  bool present = false;
  std::string note;
  std::map<std::string, MoAnswer> tasks;
  friend bool operator==(const MoWitness&, const MoWitness&) = default;
};
KESH_JSON_RECORD(MoWitness,
    KESH_F(present, "present"),
    KESH_F(note, "note"),
    KESH_F(tasks, "tasks"));

// The owner's identity as this machine resolved it.
struct MeInputs {
  std::string login;
  std::string name;
  std::string provenance;
  friend bool operator==(const MeInputs&, const MeInputs&) = default;
};
KESH_JSON_RECORD(MeInputs,
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(provenance, "provenance"));

// The repository candidates the service last returned, and when they were
// asked for.
struct CandidateSet {
  Time asked_at;
  std::vector<Candidate> repos;
  friend bool operator==(const CandidateSet&, const CandidateSet&) = default;
};
KESH_JSON_RECORD(CandidateSet,
    KESH_F(asked_at, "asked_at", json::kTimeNano),
    KESH_F(repos, "repos"));

// A scope the page can be narrowed to: a workspace (its key), or one team
// repository no workspace holds (its id as the key).
struct WorkspaceScope {
  std::string key;
  std::vector<std::string> repositories;  // repository ids as the scope lists them
  friend bool operator==(const WorkspaceScope&, const WorkspaceScope&) = default;
};
KESH_JSON_RECORD(WorkspaceScope,
    KESH_F(key, "key"),
    KESH_F(repositories, "repositories"));

// What this machine knows of one pull request.
struct TopicPR {
  std::string state;  // "merged" is the word the page looks for
  Time at;            // when it took that state; zero when unknown
  friend bool operator==(const TopicPR&, const TopicPR&) = default;
};
KESH_JSON_RECORD(TopicPR,
    KESH_F(state, "state"),
    KESH_F(at, "at", json::kTimeNano));

// The pull requests this machine knows, by normalised address.
using PRStates = std::map<std::string, TopicPR>;
// Remotes (trimmed, lower-cased) to true when the repository is on this
// machine.
using HereRemotes = std::map<std::string, bool>;
// Team ids to a flag (PlanCopiesOld) and to a count (PlanCopiesRefused).
using TeamFlags = std::map<std::string, bool>;
using TeamCounts = std::map<std::string, int64_t>;
// Board machine ids that are this machine.
using MachineSet = std::set<std::string>;

// The repositories of one team that lie in one workspace.
struct repoScope {
  bool all = false;            // every repository is in scope (scopeFor never sets it)
  std::set<std::string> keys;  // repository keys
  std::vector<std::string> remotes;  // the team's spelling, in the workspace's order
  bool Has(std::string_view repo) const;
};

// Everything one team topic build reads.
struct TopicInputs {
  Time now;
  const State* state = nullptr;  // null: an empty state
  MeInputs me;
  const Sender* sent = nullptr;   // each team's last summary and panel
  const Puller* boards = nullptr;  // each team's cached board
  const Login* login = nullptr;   // a sign-in under way; null for none
  bool reachable = false;
  Time reachable_since;  // zero before any call
  std::vector<Invitation> invites;
  std::optional<CandidateSet> candidates;
  MoWitness mo;
  PRStates prs;
  std::optional<HereRemotes> here;
  std::vector<WorkspaceScope> workspaces;
  std::vector<MirroredIssue> issues;
  std::optional<MachineSet> this_mac;  // set per team by the build, empty on entry
  std::string machine_id;
  TeamFlags plan_copies_old;
  TeamCounts plan_copies_refused;
};
// The JSON form of the inputs' plain values, which the team page's inputs
// key is written from: every member but the borrowed views (read through
// their locked calls), the clock (keyed only by which side of each threshold
// the rows are on) and this_mac (empty on entry).
KESH_JSON_RECORD(TopicInputs,
    KESH_F(me, "me"),
    KESH_F(reachable, "reachable"),
    KESH_F(reachable_since, "reachable_since", json::kTimeNano),
    KESH_F(invites, "invites"),
    KESH_F(candidates, "candidates"),
    KESH_F(mo, "mo"),
    KESH_F(prs, "prs"),
    KESH_F(here, "here"),
    KESH_F(workspaces, "workspaces"),
    KESH_F(issues, "issues"),
    KESH_F(machine_id, "machine_id"),
    KESH_F(plan_copies_old, "plan_copies_old"),
    KESH_F(plan_copies_refused, "plan_copies_refused"));

// Whether a repository with this remote is on this machine; false when the
// inputs know none.
bool seenHere(const TopicInputs& in, std::string_view remote);
// Which of the membership's repositories the ids name, each once, spelled as
// the membership has it; the flag is whether any is.
std::pair<repoScope, bool> scopeFor(const Membership& m, const std::vector<std::string>& ids);

// Whole seconds from `at` to `now`, truncated; 0 when `at` is unset or not
// before `now`.
int64_t ageSeconds(Time now, Time at);

// Whether `here` holds the remote trimmed and lower-cased; false when `here`
// is absent (null).
bool seenIn(const HereRemotes* here, std::string_view remote);

}  // namespace kesh::team
