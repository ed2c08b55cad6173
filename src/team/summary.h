#pragma once
// The summary a machine sends its team for each team it is on, and the
// records inside it. A summary is plain data: build it on one thread, then
// share it read-only.
//
// The records carry their JSON members (base/json_record.h); the keys are the
// team service's and never change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "team/not_sent.h"
#include "wire/plans/plan_details.h"
#include "wire/plans/plan_rows.h"

namespace kesh::team {

// Tallies over the rows a summary sends.
struct SummaryCounts {
  int64_t active = 0;   // sent root tasks in state "active"
  int64_t ready = 0;    // ... "ready"
  int64_t blocked = 0;  // ... "blocked"
  int64_t agents_live = 0;       // agent rows sent
  int64_t agents_draining = 0;   // sent agent rows whose capacity is "draining"
  int64_t waiting_on_owner = 0;  // sent root tasks that wait on the owner
  friend bool operator==(const SummaryCounts&, const SummaryCounts&) = default;
};
KESH_JSON_RECORD(SummaryCounts,
                 KESH_F(active, "active"),
                 KESH_F(ready, "ready"),
                 KESH_F(blocked, "blocked"),
                 KESH_F(agents_live, "agents_live"),
                 KESH_F(agents_draining, "agents_draining"),
                 KESH_F(waiting_on_owner, "waiting_on_owner"));

// Who made an overview.
inline constexpr std::string_view kTierWritten = "written";    // a local runtime wrote it
inline constexpr std::string_view kTierComposed = "composed";  // ComposeOverview made it

// The short overview of a board a summary may carry.
struct SummaryOverview {
  std::string text;
  std::string tier;    // kTierWritten or kTierComposed
  int64_t inputs = 0;  // how many summaries its facts came from
  Time at;             // when it was made; the zero time when unknown
  friend bool operator==(const SummaryOverview&, const SummaryOverview&) = default;
};
KESH_JSON_RECORD(SummaryOverview,
                 KESH_F(text, "text"),
                 KESH_F(tier, "tier"),
                 KESH_F(inputs, "inputs"),
                 KESH_F(at, "at", json::kTimeNano));

// Who sends a summary and from which machine.
struct SummaryPerson {
  std::string login;
  std::string name;
  std::string machine;
  std::string build;
  friend bool operator==(const SummaryPerson&, const SummaryPerson&) = default;
};
KESH_JSON_RECORD(SummaryPerson,
                 KESH_F(login, "login"),
                 KESH_F(name, "name"),
                 KESH_F(machine, "machine"),
                 KESH_F(build, "build"));

// The task an agent held last.
struct SummaryLastTask {
  std::string id;
  std::string title;
  std::string summary;
  std::string ended;
  friend bool operator==(const SummaryLastTask&, const SummaryLastTask&) = default;
};
KESH_JSON_RECORD(SummaryLastTask,
                 KESH_F(id, "id"),
                 KESH_F(title, "title"),
                 KESH_F(summary, "summary", json::kOmitEmpty),
                 KESH_F(ended, "ended"));

struct SummaryAgent {
  std::string name;
  std::string repo;  // the team's spelling of the remote (the remote, in inputs)
  std::string goal;
  std::string state;
  std::string capacity;
  Time last_active;
  Time state_since;
  std::string task;  // the task it holds under a lease
  std::optional<SummaryLastTask> last_task;
  friend bool operator==(const SummaryAgent&, const SummaryAgent&) = default;
};
KESH_JSON_RECORD(SummaryAgent,
                 KESH_F(name, "name"),
                 KESH_F(repo, "repo"),
                 KESH_F(goal, "goal"),
                 KESH_F(state, "state"),
                 KESH_F(capacity, "capacity"),
                 KESH_F(last_active, "last_active", json::kTimeNano, json::kOmitZero),
                 KESH_F(state_since, "state_since", json::kTimeNano, json::kOmitZero),
                 KESH_F(task, "task", json::kOmitEmpty),
                 KESH_F(last_task, "last_task", json::kOmitEmpty));

// A pull request or issue a task names.
struct Ref {
  std::string kind;
  std::string repo;
  std::string id;
  std::string source;
  friend bool operator==(const Ref&, const Ref&) = default;
};
KESH_JSON_RECORD(Ref,
                 KESH_F(kind, "kind"),
                 KESH_F(repo, "repo"),
                 KESH_F(id, "id"),
                 KESH_F(source, "source", json::kOmitEmpty));

// A path a task touched, with where it was seen and when.
struct SummaryPath {
  std::string path;
  std::string source;
  Time seen_at;
  friend bool operator==(const SummaryPath&, const SummaryPath&) = default;
};
KESH_JSON_RECORD(SummaryPath,
                 KESH_F(path, "path"),
                 KESH_F(source, "source", json::kOmitEmpty),
                 KESH_F(seen_at, "seen_at", json::kTimeNano));

// A root task row.
struct SummaryTask {
  std::string id;
  std::string title;
  std::string summary;  // blanked by the checks or the sentence budget
  std::string agent;
  std::string state;
  std::string repo;
  std::vector<Ref> refs;  // only refs in the team's repositories
  std::vector<std::string> paths;  // the first 24
  int64_t paths_more = 0;
  std::vector<SummaryPath> touched;  // the first 24
  Time since;
  std::string issue_key;
  bool held = false;  // sent only with issue_key
  Time claimed_at;    // sent only when held
  int64_t version = 0;
  bool available = false;
  // Never sent; only a receiving machine fills these.
  bool summary_withheld = false;
  std::string machine;
  std::string author;
  friend bool operator==(const SummaryTask&, const SummaryTask&) = default;
};
KESH_JSON_RECORD(SummaryTask,
                 KESH_F(id, "id"),
                 KESH_F(title, "title"),
                 KESH_F(summary, "summary", json::kOmitEmpty),
                 KESH_F(agent, "agent"),
                 KESH_F(state, "state"),
                 KESH_F(repo, "repo"),
                 KESH_F(refs, "refs", json::kAlwaysArray),
                 KESH_F(paths, "paths", json::kOmitEmpty),
                 KESH_F(paths_more, "paths_more", json::kOmitEmpty),
                 KESH_F(touched, "touched", json::kOmitEmpty),
                 KESH_F(since, "since", json::kTimeNano),
                 KESH_F(issue_key, "issue_key", json::kOmitEmpty),
                 KESH_F(held, "held", json::kOmitEmpty),
                 KESH_F(claimed_at, "claimed_at", json::kTimeNano, json::kOmitZero),
                 KESH_F(version, "version"),
                 KESH_F(available, "available"));

// A question waiting on the owner.
struct SummaryQuestion {
  std::string task;
  std::string agent;
  Time asked_at;
  std::string text;
  std::string addressee;
  std::string repo;
  friend bool operator==(const SummaryQuestion&, const SummaryQuestion&) = default;
};
KESH_JSON_RECORD(SummaryQuestion,
                 KESH_F(task, "task"),
                 KESH_F(agent, "agent"),
                 KESH_F(asked_at, "asked_at", json::kTimeNano),
                 KESH_F(text, "text"),
                 KESH_F(addressee, "addressee", json::kOmitEmpty),
                 KESH_F(repo, "repo"));

struct SummaryCompleted {
  std::string id;
  std::string title;
  std::string summary;
  std::string agent;
  Time completed_at;
  std::vector<std::string> urls;
  std::string repo;
  friend bool operator==(const SummaryCompleted&, const SummaryCompleted&) = default;
};
KESH_JSON_RECORD(SummaryCompleted,
                 KESH_F(id, "id"),
                 KESH_F(title, "title"),
                 KESH_F(summary, "summary", json::kOmitEmpty),
                 KESH_F(agent, "agent"),
                 KESH_F(completed_at, "completed_at", json::kTimeNano),
                 KESH_F(urls, "urls", json::kOmitEmpty),
                 KESH_F(repo, "repo"));

struct SummaryDeliverable {
  std::string kind;
  std::string title;
  std::string ref;  // a link, or a file in the repository
  std::string agent;
  Time at;
  std::string addressee;
  std::string repo;
  friend bool operator==(const SummaryDeliverable&, const SummaryDeliverable&) = default;
};
KESH_JSON_RECORD(SummaryDeliverable,
                 KESH_F(kind, "kind"),
                 KESH_F(title, "title"),
                 KESH_F(ref, "ref"),
                 KESH_F(agent, "agent"),
                 KESH_F(at, "at", json::kTimeNano),
                 KESH_F(addressee, "addressee"),
                 KESH_F(repo, "repo"));

// A task mirrored to a GitHub issue that nobody has taken.
struct SummaryUntaken {
  std::string key;  // IssueKey
  std::string id;
  std::string title;
  std::string agent;
  std::string state;
  std::string repo;
  std::string author;
  Time since;
  friend bool operator==(const SummaryUntaken&, const SummaryUntaken&) = default;
};
KESH_JSON_RECORD(SummaryUntaken,
                 KESH_F(key, "key"),
                 KESH_F(id, "id"),
                 KESH_F(title, "title"),
                 KESH_F(agent, "agent"),
                 KESH_F(state, "state"),
                 KESH_F(repo, "repo"),
                 KESH_F(author, "author", json::kOmitEmpty),
                 KESH_F(since, "since", json::kTimeNano));

// A plan step that waits on the owner.
struct SummaryPlanWait {
  std::string step;
  std::string kind;
  std::string task;
  friend bool operator==(const SummaryPlanWait&, const SummaryPlanWait&) = default;
};
KESH_JSON_RECORD(SummaryPlanWait,
                 KESH_F(step, "step"),
                 KESH_F(kind, "kind"),
                 KESH_F(task, "task", json::kOmitEmpty));

struct SummaryPlan {
  std::string id;
  std::string title;
  std::string repo;
  std::string state;
  std::optional<Time> started_at;
  std::optional<Time> ended_at;
  Time changed_at;
  wire::PlanCounts counts;
  std::vector<SummaryPlanWait> waits;
  std::string hash;  // 16 hex digits: the fingerprint of the plan's copy
  // Never sent: a received row that did not decode.
  bool unreadable = false;
  friend bool operator==(const SummaryPlan&, const SummaryPlan&) = default;
};
KESH_JSON_RECORD(SummaryPlan,
                 KESH_F(id, "id"),
                 KESH_F(title, "title"),
                 KESH_F(repo, "repo"),
                 KESH_F(state, "state"),
                 KESH_F(started_at, "started_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(ended_at, "ended_at", json::kTimeNano, json::kOmitEmpty),
                 KESH_F(changed_at, "changed_at", json::kTimeNano),
                 KESH_F(counts, "counts"),
                 KESH_F(waits, "waits", json::kAlwaysArray),
                 KESH_F(hash, "hash"));

// How many plans were left out, for the cap of 8 or for size.
struct SummaryPlansLeftOut {
  int64_t cap = 0;
  int64_t full = 0;
  // Never sent: a received count that did not decode.
  bool unreadable = false;
  friend bool operator==(const SummaryPlansLeftOut&, const SummaryPlansLeftOut&) = default;
};
KESH_JSON_RECORD(SummaryPlansLeftOut,
                 KESH_F(cap, "cap", json::kOmitEmpty),
                 KESH_F(full, "full", json::kOmitEmpty));

// Received plan rows decode one by one: the literal null is no rows, a value
// that is not a list one row marked unreadable, an element that does not
// decode an unreadable row in its place. Never fails the summary.
struct tolerantPlans {
  using Type = std::vector<SummaryPlan>;
  static void Encode(json::Writer& w, const Type& v);
  static Status Decode(json::DecodeState& st, const json::Value& v, Type& out);
  static bool IsEmpty(const Type& v) { return v.empty(); }
};
// A received plans_left_out that does not decode is an unreadable record.
struct tolerantLeftOut {
  using Type = SummaryPlansLeftOut;
  static void Encode(json::Writer& w, const Type& v);
  static Status Decode(json::DecodeState& st, const json::Value& v, Type& out);
};

// One step of a plan's copy.
struct PlanCopyStep {
  std::string key;
  std::string kind;
  std::string title;
  std::string lane;   // task and launch steps
  std::string state;  // one of the eight step words
  std::vector<std::string> after;  // kept steps only
  std::string task;                // task steps
  std::string brief;
  std::string asks;      // gate steps
  std::string expected;  // handoff steps
  std::optional<bool> supplied;  // on every handoff step
  std::optional<wire::PlanCheck> check;
  std::map<std::string, std::string> left_out;  // field to "rule", "address" or "size"
  friend bool operator==(const PlanCopyStep&, const PlanCopyStep&) = default;
};
KESH_JSON_RECORD(PlanCopyStep,
                 KESH_F(key, "key"),
                 KESH_F(kind, "kind"),
                 KESH_F(title, "title"),
                 KESH_F(lane, "lane", json::kOmitEmpty),
                 KESH_F(state, "state"),
                 KESH_F(after, "after", json::kAlwaysArray),
                 KESH_F(task, "task", json::kOmitEmpty),
                 KESH_F(brief, "brief", json::kOmitEmpty),
                 KESH_F(asks, "asks", json::kOmitEmpty),
                 KESH_F(expected, "expected", json::kOmitEmpty),
                 KESH_F(supplied, "supplied", json::kOmitEmpty),
                 KESH_F(check, "check", json::kOmitEmpty),
                 KESH_F(left_out, "left_out", json::kOmitEmpty));

// The copy of one plan that goes to the team service beside the summary.
struct PlanCopy {
  std::string id;
  std::string repo;
  std::string hash;  // CopyHash
  std::string goal;
  std::string done_when;
  std::vector<PlanCopyStep> steps;  // at most 120
  int64_t steps_more = 0;
  std::map<std::string, std::string> left_out;
  friend bool operator==(const PlanCopy&, const PlanCopy&) = default;
};
KESH_JSON_RECORD(PlanCopy,
                 KESH_F(id, "id"),
                 KESH_F(repo, "repo"),
                 KESH_F(hash, "hash"),
                 KESH_F(goal, "goal", json::kOmitEmpty),
                 KESH_F(done_when, "done_when", json::kOmitEmpty),
                 KESH_F(steps, "steps", json::kAlwaysArray),
                 KESH_F(steps_more, "steps_more", json::kOmitEmpty),
                 KESH_F(left_out, "left_out", json::kOmitEmpty));

// What stays on this machine beside a summary: never part of its JSON, but
// encodable alone for the team cache.
struct SummaryLocal {
  int64_t withheld = 0;               // rows the engine withheld
  std::vector<NotSentCount> not_sent;  // in NotSentOrder, counts above 0
  int64_t summaries = 0;              // task and completed summaries that fitted
  int64_t overview_calls = 0;
  std::string overview_why;
  int64_t untaken_left_out = 0;
  friend bool operator==(const SummaryLocal&, const SummaryLocal&) = default;
};
KESH_JSON_RECORD(SummaryLocal,
                 KESH_F(withheld, "withheld", json::kOmitEmpty),
                 KESH_F(not_sent, "not_sent", json::kOmitEmpty),
                 KESH_F(summaries, "summaries", json::kOmitEmpty),
                 KESH_F(overview_calls, "overview_calls", json::kOmitEmpty),
                 KESH_F(overview_why, "overview_why", json::kOmitEmpty),
                 KESH_F(untaken_left_out, "untaken_left_out", json::kOmitEmpty));

// What a machine sends at check-in for one team.
struct Summary {
  std::string team;
  SummaryPerson person;
  SummaryCounts counts;
  std::string capacity;
  std::vector<SummaryAgent> agents;
  std::vector<SummaryTask> root_tasks;
  std::vector<SummaryQuestion> questions;
  std::vector<SummaryCompleted> completed;  // at most 20
  std::vector<SummaryDeliverable> deliverables;
  std::vector<SummaryUntaken> untaken_mirrored;  // at most 30
  std::optional<SummaryOverview> overview;       // attached after Build
  std::vector<SummaryPlan> plans;                // at most 8
  std::optional<SummaryPlansLeftOut> plans_left_out;
  // Never sent: the copies of the plan rows by plan id, for the upload.
  std::map<std::string, PlanCopy> copies;
  // Never sent. Only a received summary sets the two flags.
  bool drawn_only = false;
  bool capacity_dropped = false;
  SummaryLocal local;
  const std::map<std::string, PlanCopy>& PlanCopies() const { return copies; }
  friend bool operator==(const Summary&, const Summary&) = default;
};
KESH_JSON_RECORD(Summary,
                 KESH_F(team, "team"),
                 KESH_F(person, "person"),
                 KESH_F(counts, "counts"),
                 KESH_F(capacity, "capacity"),
                 KESH_F(agents, "agents", json::kAlwaysArray),
                 KESH_F(root_tasks, "root_tasks", json::kAlwaysArray),
                 KESH_F(questions, "questions", json::kAlwaysArray),
                 KESH_F(completed, "completed", json::kAlwaysArray),
                 KESH_F(deliverables, "deliverables", json::kAlwaysArray),
                 KESH_F(untaken_mirrored, "untaken_mirrored", json::kAlwaysArray),
                 KESH_F(overview, "overview", json::kOmitEmpty),
                 KESH_F(plans, "plans", json::Use<tolerantPlans>{}),
                 KESH_F(plans_left_out, "plans_left_out", json::Use<tolerantLeftOut>{},
                        json::kOmitEmpty));

// ---------------------------------------------------------------------------
// What the engine gathers on a team pass for every team at once. Never sent
// nor stored; the JSON (the members' own names) is only the runner's fingerprint.

// A root task, or a mirrored task nobody took.
struct InputTask {
  std::string id;
  std::string title;
  std::string summary;
  std::string agent;
  std::string state;
  std::string repo;  // the repository remote
  std::vector<Ref> refs;
  std::vector<std::string> paths;
  int64_t paths_more = 0;
  std::vector<SummaryPath> touched;
  Time since;
  bool waiting_on_owner = false;
  std::string issue_repo;  // the mirrored issue, if any
  int64_t issue_number = 0;
  bool held = false;  // under a lease, active or waiting for a person
  Time claimed_at;
  std::string author;  // the issue's author
  friend bool operator==(const InputTask&, const InputTask&) = default;
};
KESH_JSON_RECORD(InputTask,
                 KESH_F(id, "ID"),
                 KESH_F(title, "Title"),
                 KESH_F(summary, "Summary"),
                 KESH_F(agent, "Agent"),
                 KESH_F(state, "State"),
                 KESH_F(repo, "Repo"),
                 KESH_F(refs, "Refs"),
                 KESH_F(paths, "Paths"),
                 KESH_F(paths_more, "PathsMore"),
                 KESH_F(touched, "Touched"),
                 KESH_F(since, "Since", json::kTimeNano),
                 KESH_F(waiting_on_owner, "WaitingOnOwner"),
                 KESH_F(issue_repo, "IssueRepo"),
                 KESH_F(issue_number, "IssueNumber"),
                 KESH_F(held, "Held"),
                 KESH_F(claimed_at, "ClaimedAt", json::kTimeNano),
                 KESH_F(author, "Author"));

// One GitHub issue this machine mirrors.
struct MirroredIssue {
  std::string repo;
  int64_t number = 0;
  std::string full_name;
  std::string url;
  std::string author;
  std::string filer_agent;
  std::string filer_machine;
  std::string summary;
  Time created_at;
  friend bool operator==(const MirroredIssue&, const MirroredIssue&) = default;
};
KESH_JSON_RECORD(MirroredIssue,
                 KESH_F(repo, "Repo"),
                 KESH_F(number, "Number"),
                 KESH_F(full_name, "FullName"),
                 KESH_F(url, "URL"),
                 KESH_F(author, "Author"),
                 KESH_F(filer_agent, "FilerAgent"),
                 KESH_F(filer_machine, "FilerMac"),
                 KESH_F(summary, "Summary"),
                 KESH_F(created_at, "CreatedAt", json::kTimeNano));

struct InputPlanStep {
  std::string key;
  std::string kind;
  std::string title;
  std::string lane;
  std::string state;
  std::vector<std::string> after;
  std::string task;
  std::string brief;
  std::string asks;
  std::string expected;
  bool supplied = false;
  std::string check_url;
  std::string check_state;
  friend bool operator==(const InputPlanStep&, const InputPlanStep&) = default;
};
KESH_JSON_RECORD(InputPlanStep,
                 KESH_F(key, "Key"),
                 KESH_F(kind, "Kind"),
                 KESH_F(title, "Title"),
                 KESH_F(lane, "Lane"),
                 KESH_F(state, "State"),
                 KESH_F(after, "After"),
                 KESH_F(task, "Task"),
                 KESH_F(brief, "Brief"),
                 KESH_F(asks, "Asks"),
                 KESH_F(expected, "Expected"),
                 KESH_F(supplied, "Supplied"),
                 KESH_F(check_url, "CheckURL"),
                 KESH_F(check_state, "CheckState"));

// A plan offered to the team.
struct InputPlan {
  std::string id;
  std::string title;
  std::string repo;
  std::string state;
  std::optional<Time> started_at;
  std::optional<Time> ended_at;
  Time changed_at;
  wire::PlanCounts counts;
  std::string goal;
  std::string done_when;
  std::vector<InputPlanStep> steps;
  friend bool operator==(const InputPlan&, const InputPlan&) = default;
};
KESH_JSON_RECORD(InputPlan,
                 KESH_F(id, "ID"),
                 KESH_F(title, "Title"),
                 KESH_F(repo, "Repo"),
                 KESH_F(state, "State"),
                 KESH_F(started_at, "StartedAt", json::kTimeNano),
                 KESH_F(ended_at, "EndedAt", json::kTimeNano),
                 KESH_F(changed_at, "ChangedAt", json::kTimeNano),
                 KESH_F(counts, "Counts"),
                 KESH_F(goal, "Goal"),
                 KESH_F(done_when, "DoneWhen"),
                 KESH_F(steps, "Steps"));

struct Inputs {
  SummaryPerson person;
  std::string capacity;
  std::vector<SummaryAgent> agents;  // repo: the repository remote
  std::vector<InputTask> tasks;
  std::vector<InputTask> untaken_mirrored;
  std::vector<SummaryQuestion> questions;
  std::vector<SummaryCompleted> completed;  // in the engine's order
  std::vector<SummaryDeliverable> deliverables;
  // Root tasks whose agent is declared in more than one repository.
  int64_t withheld = 0;
  // Completed tasks of repositories without a remote.
  int64_t completed_no_remote = 0;
  // Lower-cased remote (no "remote:" prefix) to its folder here.
  std::map<std::string, std::string> dirs;
  std::vector<MirroredIssue> issues;
  std::vector<InputPlan> plans;
  friend bool operator==(const Inputs&, const Inputs&) = default;
};
KESH_JSON_RECORD(Inputs,
                 KESH_F(person, "Person"),
                 KESH_F(capacity, "Capacity"),
                 KESH_F(agents, "Agents"),
                 KESH_F(tasks, "Tasks"),
                 KESH_F(untaken_mirrored, "UntakenMirrored"),
                 KESH_F(questions, "Questions"),
                 KESH_F(completed, "Completed"),
                 KESH_F(deliverables, "Deliverables"),
                 KESH_F(withheld, "Withheld"),
                 KESH_F(completed_no_remote, "CompletedNoRemote", json::kOmitEmpty),
                 KESH_F(dirs, "Dirs"),
                 KESH_F(issues, "Issues"),
                 KESH_F(plans, "Plans"));

// The team-scoped key of a mirrored GitHub issue, alike on every machine of
// the team: SHA-256 of the team id, NUL, the repository's comparison key,
// NUL and the number in decimal; the first 8 bytes as 16 hex digits.
std::string IssueKey(std::string_view team_id, std::string_view issue_repo, int64_t number);

}  // namespace kesh::team
