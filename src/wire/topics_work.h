#pragma once
// The work topic: the work board. For each agent and repository its queue of
// tasks with their attempts, claims, mirrored issues and standing lines, its
// open questions, the drafts that wait to be sorted; the fold suggestions and
// related groups of the board sweep; and the repositories whose issue mirror
// is paused. A few work-store records ride inside the tasks as they stand,
// with precise times.
//
// Writing applies caps to a copy (50 fold suggestions, 50 related groups, 20
// drafts per agent, the rest counted in the `_more` members); the record
// itself is not changed. Gives its own change key (ages and refreshed issue
// readings are no change; the project manager's items are) and takes no
// heartbeats; never patched.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "wire/mirel_item.h"
#include "wire/questions.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

inline constexpr size_t kWorkFoldSuggestionsSent = 50;
inline constexpr size_t kWorkRelatedGroupsSent = 50;
inline constexpr size_t kWorkDraftsSent = 20;

struct WorkAttempt {
  int64_t n = 0;
  std::string session;
  Time opened;
  std::optional<Time> closed;
  std::string closing;
  std::string checkpoint;
  std::string ended_by;
  friend bool operator==(const WorkAttempt&, const WorkAttempt&) = default;
};

struct WorkFiledBy {
  std::string agent;
  std::string session;
  friend bool operator==(const WorkFiledBy&, const WorkFiledBy&) = default;
};

// A filing that waits to be sorted by the project manager or the owner.
struct WorkDraft {
  std::string id;
  std::string title;
  WorkFiledBy filed_by;
  std::string discovered_from;
  friend bool operator==(const WorkDraft&, const WorkDraft&) = default;
};

// The GitHub issue a task is mirrored to.
struct WorkIssue {
  std::string repository;
  int64_t number = 0;
  std::string url;
  std::string state;
  std::optional<int64_t> comments;
  std::optional<Time> updated_at;
  std::optional<Time> read_at;
  bool stale = false;
  friend bool operator==(const WorkIssue&, const WorkIssue&) = default;
};

struct WorkMirroring {
  std::string repository;
  std::string target;
  std::optional<Time> paused_since;
  std::string reason;
  friend bool operator==(const WorkMirroring&, const WorkMirroring&) = default;
};

struct RelatedGroup {
  std::string id;
  std::string repository;
  std::vector<std::string> tasks;
  std::string why;
  friend bool operator==(const RelatedGroup&, const RelatedGroup&) = default;
};

// Who took a task on another machine or team member (work store record).
struct TakenBy {
  std::vector<std::string> logins;
  std::string mac;
  bool own_other_mac = false;
  std::optional<Time> claimed_at;  // precise
  // Held in memory and never written.
  Time as_of;
  bool stale = false;
  friend bool operator==(const TakenBy&, const TakenBy&) = default;
};

// Who filed a task, in full (work store record).
struct TaskFiledBy {
  std::string agent;
  std::string login;
  std::string mac;
  bool own_other_mac = false;
  std::optional<Time> at;  // precise
  friend bool operator==(const TaskFiledBy&, const TaskFiledBy&) = default;
};

// What replaced a plan step after an amendment (work store record).
struct PlanReplacedBy {
  std::string step;
  std::string title;
  std::string task;
  std::string line;
  std::string card;
  std::string reason;
  friend bool operator==(const PlanReplacedBy&, const PlanReplacedBy&) = default;
};

// The plan step a task carries out (work store record).
struct DetailPlanStep {
  std::string plan;
  std::string key;
  std::string title;
  std::string plan_title;
  std::optional<PlanReplacedBy> replaced_by;
  friend bool operator==(const DetailPlanStep&, const DetailPlanStep&) = default;
};

// A standing line's pull request (work store record).
struct StandingPR {
  std::string name;
  std::string url;
  bool draft = false;
  std::string checks;
  // Held in memory and never written.
  bool draft_known = false;
  bool checks_known = false;
  friend bool operator==(const StandingPR&, const StandingPR&) = default;
};

// The run working on a task (work store record).
struct StandingRun {
  std::string id;
  std::string agent;
  int64_t parts_done = 0;
  int64_t parts_total = 0;
  std::optional<Time> ended_at;  // precise
  friend bool operator==(const StandingRun&, const StandingRun&) = default;
};

// A stated finish estimate: the keys of RunETA with precise times (work
// store record).
struct WorkingETA {
  std::string state;
  Time at;
  Time stated_at;
  Time first;
  std::string by;
  std::string for_;  // JSON "for"
  std::string line;
  std::string word;
  std::string first_word;
  friend bool operator==(const WorkingETA&, const WorkingETA&) = default;
};

// A stated progress (work store record).
struct SaidProgress {
  std::string from;
  double share = 0;  // 0 to 1
  int64_t parts_done = 0;
  int64_t parts_total = 0;
  Time at;  // precise
  friend bool operator==(const SaidProgress&, const SaidProgress&) = default;
};

// What the working session last said (work store record).
struct Said {
  std::string line;
  std::optional<WorkingETA> eta;
  std::optional<Time> at;  // precise
  std::string session;
  std::optional<SaidProgress> progress;
  // Held in memory and never written: when, in words.
  std::string when;
  friend bool operator==(const Said&, const Said&) = default;
};

// A task's standing line (work store record).
struct Standing {
  std::string word;
  std::string line;
  std::optional<Time> since;  // precise
  std::string waits_on;
  std::optional<StandingPR> pr;
  std::optional<StandingRun> run;
  std::optional<Said> said;
  // Held in memory and never written: what the standing was judged from.
  std::string basis;
  friend bool operator==(const Standing&, const Standing&) = default;
};

struct WorkTask {
  std::string id;  // T-n
  std::string title;
  std::string summary;
  std::string summary_tier;
  std::string repository;
  std::string state;
  int64_t attempt = 0;
  bool has_checkpoint = false;
  bool is_continuation = false;
  std::string lease;
  std::string reserved_for;
  std::string folded_into;
  int64_t addenda_count = 0;
  std::optional<int64_t> findings_done;
  std::optional<int64_t> findings_total;
  std::vector<WorkAttempt> attempts;
  std::string created_by;
  int64_t age_s = 0;  // moves with the clock
  std::optional<Time> created_at;
  std::optional<WorkIssue> issue;
  std::optional<TakenBy> taken_by;
  std::optional<TaskFiledBy> filed_by;
  std::optional<DetailPlanStep> plan_step;
  std::optional<Standing> standing;
  friend bool operator==(const WorkTask&, const WorkTask&) = default;
};

// One agent's queue in one repository.
struct WorkAgent {
  std::string agent_id;
  std::string agent;
  std::string repository;
  std::string waiting_reason;
  std::string waiting_repository;
  int64_t active = 0;
  int64_t ready = 0;
  int64_t taken = 0;
  int64_t blocked = 0;
  int64_t waiting_for_human = 0;
  std::optional<Time> oldest_ready_at;
  std::optional<int64_t> oldest_ready_s;  // moves with the clock
  bool piling_up = false;
  std::string piling_because;
  std::string queue_trend;
  std::string queue_summary;
  std::string capacity;  // "available", "draining", "exhausted", "offline"
  std::string capacity_conflict;
  std::vector<Question> questions;
  std::vector<WorkTask> tasks;
  std::vector<WorkDraft> drafts;  // at most 20 written
  int64_t drafts_more = 0;
  friend bool operator==(const WorkAgent&, const WorkAgent&) = default;
};

// The week's flow of one repository.
struct WorkFlowTally {
  std::string repository;
  int64_t created = 0;
  int64_t addenda = 0;
  int64_t finished = 0;
  int64_t folded = 0;
  friend bool operator==(const WorkFlowTally&, const WorkFlowTally&) = default;
};

struct WorkFlow {
  std::vector<WorkFlowTally> repositories;
  friend bool operator==(const WorkFlow&, const WorkFlow&) = default;
};

// The record of topic "work".
struct Work {
  static constexpr std::string_view kTopic = "work";
  // Its key and JSON are written over the shelved texts of earlier ones.
  static constexpr bool kReusesSpareTexts = true;

  std::vector<WorkAgent> agents;
  std::string note;
  std::vector<Question> live_questions;
  std::vector<FoldSuggestion> fold_suggestions;  // at most 50 written
  int64_t fold_suggestions_more = 0;
  std::vector<RelatedGroup> related_groups;  // at most 50 written
  int64_t related_groups_more = 0;
  std::vector<WorkMirroring> mirroring;

  // Held in memory and never written: the week's flow per repository, for
  // other topics' builders; the items the project manager must sort (for
  // the mirel topic), and whether some are new since the owner looked.
  WorkFlow flow;
  std::vector<MirelItem> for_mirel;
  bool for_mirel_unread = false;

  // The copy that is written: the lists cut to their caps, the rest counted.
  Work Capped() const;
  // Whether writing cuts anything.
  bool OverCaps() const;

  // The change key: ages at 0, a fresh issue reading's read_at dropped, and
  // the project manager's items beside the board when there are any.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  bool NoHeartbeat() const { return true; }
  friend bool operator==(const Work&, const Work&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(WorkAttempt);
KESH_WIRE_CODEC(WorkFiledBy);
KESH_WIRE_CODEC(WorkDraft);
KESH_WIRE_CODEC(WorkIssue);
KESH_WIRE_CODEC(WorkMirroring);
KESH_WIRE_CODEC(RelatedGroup);
KESH_WIRE_CODEC(TakenBy);
KESH_WIRE_CODEC(TaskFiledBy);
KESH_WIRE_CODEC(PlanReplacedBy);
KESH_WIRE_CODEC(DetailPlanStep);
KESH_WIRE_CODEC(StandingPR);
KESH_WIRE_CODEC(StandingRun);
KESH_WIRE_CODEC(WorkingETA);
KESH_WIRE_CODEC(SaidProgress);
KESH_WIRE_CODEC(Said);
KESH_WIRE_CODEC(Standing);
KESH_WIRE_CODEC(WorkTask);
KESH_WIRE_CODEC(WorkAgent);
KESH_WIRE_CODEC(Work);
