#pragma once
// The flowcharts topic: the app's page of agents, one row per agent with its
// process chart (passed through as raw JSON), icon, repositories with their
// inboxes, its page of state, runs, outputs, spend and instances, and whether
// it was active lately; the activity record and its next change, and the
// predicates on a built-in agent's row.
//
// Gives its own change key (a re-checked absence and growing question ages
// are no change) and takes no heartbeats. Patched from protocol 3: the list
// under "flowcharts", each row keyed by its `id`.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads. The functions are pure.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "wire/questions.h"
#include "wire/record_codec.h"
#include "wire/run_records.h"

namespace kesh::wire {

// Why an agent has no chart.
struct FlowchartAbsence {
  std::string repo;
  std::string authored_path;
  std::string charter_path;
  std::string charter_why;
  std::string checked_at;  // as text; blanked in the change key
  friend bool operator==(const FlowchartAbsence&, const FlowchartAbsence&) = default;
};

struct RepositoryRef {
  std::string id;
  std::string name;
  std::string owner;
  std::string path;
  friend bool operator==(const RepositoryRef&, const RepositoryRef&) = default;
};

struct RepositoryName {
  std::string id;
  std::string name;
  friend bool operator==(const RepositoryName&, const RepositoryName&) = default;
};

// One thing in an agent's inbox. Its question is written as the record when
// there is one, else as the asked words when there are any, else left out;
// reading tells the two apart by the first byte, and a malformed question
// fails the read. The record is shared, not held: an item refers to the
// question of the work topic it came from (which it keeps alive), so making
// and ordering items copies no questions. Items compare by the question's
// value.
struct AgentInboxItem {
  std::string kind;
  std::string id;
  std::shared_ptr<const Question> question;
  std::string asked;
  std::string session;
  Time since;
  std::string output_kind;
  std::string title;
  std::string ref;
  std::string location;
  std::string agent;
  Time created_at;
  std::optional<FoldSuggestion> fold;
  friend bool operator==(const AgentInboxItem& a, const AgentInboxItem& b) {
    const bool same_question = a.question == b.question || (a.question && b.question && *a.question == *b.question);
    return same_question && a.kind == b.kind && a.id == b.id && a.asked == b.asked && a.session == b.session &&
           a.since == b.since && a.output_kind == b.output_kind && a.title == b.title && a.ref == b.ref &&
           a.location == b.location && a.agent == b.agent && a.created_at == b.created_at && a.fold == b.fold;
  }
};

// The agent in one repository.
struct AgentRepository {
  std::optional<RepositoryRef> repository;  // null when none
  std::vector<std::string> sessions;
  std::string state;
  int64_t waiting = 0;
  int64_t reviews = 0;
  std::string tier;
  std::vector<AgentInboxItem> items;
  int64_t unread = 0;
  std::string source;
  std::optional<Time> at;
  friend bool operator==(const AgentRepository&, const AgentRepository&) = default;
};

struct AgentPageSpend {
  int64_t tokens = 0;
  bool price_verified = false;
  friend bool operator==(const AgentPageSpend&, const AgentPageSpend&) = default;
};

struct AgentOutputCounts {
  int64_t total = 0;
  int64_t needs_review = 0;
  int64_t documents = 0;
  friend bool operator==(const AgentOutputCounts&, const AgentOutputCounts&) = default;
};

struct HelperOf {
  std::optional<std::string> parent_agent;
  std::string parent_session;
  std::string run;
  friend bool operator==(const HelperOf&, const HelperOf&) = default;
};

// The order of an instance's sort band, first to last.
inline constexpr std::array<std::string_view, 7> InstanceBandOrder = {
    "waiting", "near_limit", "working", "idle", "ended_today", "ended", "offline"};

// One session of the agent as its page shows it.
struct AgentInstance {
  std::string session;
  std::string brief;
  std::string runtime;
  std::string state;
  std::string activity;
  std::optional<Time> started_at;
  std::string human;
  std::string human_provenance;
  std::string model;
  std::optional<Time> ended_at;
  int64_t observed_tokens = 0;
  std::string subagent_tokens_unknown;
  std::vector<int64_t> burn_series;
  std::optional<Time> burn_hour_at;
  std::string capacity;  // "available", "draining", "exhausted", "offline"
  std::string capacity_because;
  std::string capacity_conflict;
  bool is_offline = false;
  std::optional<Time> offline_since;
  bool demands_human = false;
  int64_t unread = 0;
  std::string owner;
  std::string display_name;
  std::string display_name_rung;
  std::string goal;
  Time goal_at;
  std::string goal_source;
  std::string goal_runtime;
  std::string goal_model;
  std::string recap;
  std::optional<Time> recap_at;
  bool recap_behind = false;
  std::string sort_band;
  std::optional<HelperOf> helper_of;
  friend bool operator==(const AgentInstance&, const AgentInstance&) = default;
};

struct AgentRunning {
  std::vector<std::string> sessions;
  int64_t subagents = 0;
  std::optional<Time> started_at;
  std::vector<AgentInstance> instances;
  friend bool operator==(const AgentRunning&, const AgentRunning&) = default;
};

struct AgentWaiting {
  std::string session;
  std::string question;
  std::optional<Time> since;
  friend bool operator==(const AgentWaiting&, const AgentWaiting&) = default;
};

struct AgentPage {
  std::vector<Run> child_runs;
  std::string state;
  std::string state_because;
  std::optional<AgentWaiting> waiting;
  std::optional<AgentRunning> running;
  AgentOutputCounts outputs;
  std::vector<std::string> pending_outputs;
  AgentPageSpend spend;
  int64_t unread = 0;
  std::string state_sentence;
  std::vector<AgentInstance> instances;
  friend bool operator==(const AgentPage&, const AgentPage&) = default;
};

// Whether the agent was active lately.
struct AgentActivity {
  bool recent = false;
  std::optional<Time> last_at;  // to the minute
  int64_t window_s = 0;
  std::string quiet_words;
  std::string none_words;
  friend bool operator==(const AgentActivity&, const AgentActivity&) = default;
};

struct FlowchartRow {
  std::vector<AgentRepository> repositories;
  std::optional<RepositoryName> definition_repository;
  std::string agent;
  std::string id;  // the patch key
  std::string built_in;
  std::string here_skill;
  bool here_chart = false;
  std::string purpose;
  std::string repo;
  std::string tier;  // "authored", "extracted", "none"
  bool stale = false;
  std::string stale_because;
  std::string profile_ref;
  std::string source_path;
  json::Raw chart;  // the flow-chart JSON, passed through
  std::optional<FlowchartAbsence> absent;
  std::string state;
  std::string charter_path;
  std::string split_candidate;
  std::optional<AgentPage> page;
  std::string split_from;
  std::string formerly;
  std::string lineage_recorded;
  bool charter_missing = false;
  std::string icon_svg;
  std::string mark;
  std::string mark_view_box;
  std::string mark_source;
  std::string mark_note;
  std::string lineage;
  std::optional<int64_t> declaration_index;
  std::optional<AgentActivity> activity;
  std::string rename_candidate;
  // Held in memory and never written: the declaring repository with its
  // path, for the builders.
  std::optional<RepositoryRef> definition_ref;
  friend bool operator==(const FlowchartRow&, const FlowchartRow&) = default;
};

// The built-in agent ships with the system: the repository has no chart of
// its own.
bool ShipsWithKesh(const FlowchartRow& row);
// ... and the repository's skill for it offers the chart.
bool HereSkillOffers(const FlowchartRow& row);
// ... and no skill either, so no author can remedy it.
bool NoAuthorRemedy(const FlowchartRow& row);

// How a row counts among the charts that are stale or missing, for kesh
// health and the install alike: a discovered charter is no declared agent,
// and a built-in drawn from what ships with Kesh has nothing to author.
// Missing: no chart to show at all (none committed, none extracted).
enum class ChartStanding { kNotCounted, kCurrent, kStale, kMissing };
ChartStanding StandingOf(const FlowchartRow& row);

// The contract's capacity rank: available 0, draining 1, exhausted 2,
// offline 3; -1 for any other word. Where one word stands for several
// instances, the highest rank is shown.
int CapacityRank(std::string_view word);

// The window in words: whole hours, else whole minutes, else whole seconds,
// with a no-break space before the unit; empty under one second.
std::string ActivityWindowWords(Duration window);

// The activity record, or none when now is zero. Times more than a minute
// after now are clock skew and do not count.
std::optional<AgentActivity> ActivityOf(Time last_seen, Time last_event, bool live,
                                        Duration window, Time now);

// The next moment after now at which ActivityOf would give another record;
// zero when none is due.
Time ActivityNextFlip(Time last_seen, Time last_event, bool live, Duration window, Time now);

// The record of topic "flowcharts".
struct Flowcharts {
  static constexpr std::string_view kTopic = "flowcharts";
  static constexpr int kPatchLevel = 3;

  std::vector<FlowchartRow> flowcharts;

  // The change key: every absence's checked_at blanked, inbox questions
  // steadied.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  bool NoHeartbeat() const { return true; }
  friend bool operator==(const Flowcharts&, const Flowcharts&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(FlowchartAbsence);
KESH_WIRE_CODEC(RepositoryRef);
KESH_WIRE_CODEC(RepositoryName);
KESH_WIRE_CODEC(AgentInboxItem);
KESH_WIRE_CODEC(AgentRepository);
KESH_WIRE_CODEC(AgentPageSpend);
KESH_WIRE_CODEC(AgentOutputCounts);
KESH_WIRE_CODEC(HelperOf);
KESH_WIRE_CODEC(AgentInstance);
KESH_WIRE_CODEC(AgentRunning);
KESH_WIRE_CODEC(AgentWaiting);
KESH_WIRE_CODEC(AgentPage);
KESH_WIRE_CODEC(AgentActivity);
KESH_WIRE_CODEC(FlowchartRow);
KESH_WIRE_CODEC(Flowcharts);
