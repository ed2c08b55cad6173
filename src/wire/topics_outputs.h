#pragma once
// The watch, outputs and definitions topics: what the daemon sees (the
// transcript sources and the periods it could not see), what agents produced
// (announced and detected, reconciled into one list), and the sub-agent
// definitions found in the runtimes' folders and repositories.
//
// Watch and definitions are compared by their JSON. Outputs gives its own
// change key (the JSON of a copy with every row's observed_at and the scan's
// since blanked), takes no heartbeats, and is patched from protocol 2: the
// list under "outputs", each row keyed by its `id`.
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
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

// --- watch -------------------------------------------------------------------

// A transcript source the daemon reads.
struct Source {
  std::string id;  // "transcripts:claude_code", ...
  std::string kind;
  std::string label;
  std::string runtime;
  std::string path;
  std::string state;
  Time since;
  std::string detail;
  std::string reason;
  int64_t sessions = 0;
  int64_t live = 0;
  friend bool operator==(const Source&, const Source&) = default;
};

// A period in which the system could not see (BlindRef points here).
struct BlindPeriod {
  std::string id;
  Time from;
  Time to;  // zero (null) while it goes on
  std::string cause;
  std::string source;
  int64_t duration_s = 0;
  bool ongoing = false;
  std::string detail;
  bool unbounded = false;
  friend bool operator==(const BlindPeriod&, const BlindPeriod&) = default;
};

// The record of topic "watch".
struct Watch {
  static constexpr std::string_view kTopic = "watch";

  Time observed_at;
  std::vector<Source> sources;
  Time watching_since;
  std::vector<BlindPeriod> blind_periods;
  int64_t blind_total = 0;
  int64_t blind_s = 0;
  int64_t retention_s = 0;
  std::vector<std::string> detectable;
  std::vector<std::string> undetectable;
  friend bool operator==(const Watch&, const Watch&) = default;
};

// --- outputs -----------------------------------------------------------------

struct OutputCounts {
  int64_t total = 0;
  int64_t detected_only = 0;
  int64_t announced_only = 0;
  int64_t pending = 0;
  int64_t needs_review = 0;
  int64_t documents = 0;
  int64_t routine = 0;
  int64_t working = 0;
  friend bool operator==(const OutputCounts&, const OutputCounts&) = default;
};

// The tool call that shows an output.
struct OutputEvidence {
  std::string tool_call_id;
  std::string session;
  Time at;
  std::optional<int64_t> seq;  // null when not known
  std::string thread;
  std::string tool;
  std::string detail;
  friend bool operator==(const OutputEvidence&, const OutputEvidence&) = default;
};

// A family of look-alike outputs.
struct OutputFamily {
  std::string id;
  std::string title;
  int64_t count = 0;
  std::string said;
  bool routine = false;
  friend bool operator==(const OutputFamily&, const OutputFamily&) = default;
};

struct OutputFormat {
  std::string label;
  std::string path;
  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

struct OutputProducer {
  std::string key;
  std::string name;
  friend bool operator==(const OutputProducer&, const OutputProducer&) = default;
};

// What the last detection pass read.
struct OutputScan {
  int64_t sessions = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t horizon_s = 0;
  Time since;
  std::string detail;
  friend bool operator==(const OutputScan&, const OutputScan&) = default;
};

struct OutputTask {
  std::string id;
  std::string title;
  friend bool operator==(const OutputTask&, const OutputTask&) = default;
};

struct OutputVerdict {
  std::string verdict;
  std::string by;
  std::string reported_by;
  std::string note;
  Time at;
  std::string because;
  friend bool operator==(const OutputVerdict&, const OutputVerdict&) = default;
};

struct OutputVersion {
  std::string kind;  // "commit" or "uncommitted"
  std::string value;
  std::string url;
  friend bool operator==(const OutputVersion&, const OutputVersion&) = default;
};

struct DecisionConflict {
  std::string with;
  std::string why;
  std::string section;
  friend bool operator==(const DecisionConflict&, const DecisionConflict&) = default;
};

// The check of an output against earlier decisions.
struct DecisionCheck {
  std::string state;  // "checked", "conflicts", "none", "unread"
  std::string by;
  std::vector<DecisionConflict> conflicts;
  int64_t aligned = 0;
  int64_t other = 0;
  friend bool operator==(const DecisionCheck&, const DecisionCheck&) = default;
};

struct Output {
  std::string id;  // "out_" + 12 hex digits; the patch key
  std::optional<std::string> agent;  // null when not attributed
  std::string agent_by;
  std::string session;
  std::string kind;  // "file", "commit", "pull_request", "document", ...
  std::string ref;
  std::string title;
  std::string what;
  std::string summary;
  std::optional<OutputTask> task;
  bool fresh = false;
  bool announced = false;
  bool detected = false;
  // "announced_and_detected", "announced_on_disk", "announced_only", "detected_only"
  std::string state;
  std::optional<OutputVersion> version;
  Time created_at;
  Time observed_at;
  std::optional<OutputEvidence> evidence;
  std::string pr_bound_by;
  std::string pr_state;
  std::string pr_state_detail;
  std::string pr_mergeable;
  std::string pr_url;
  std::optional<DecisionCheck> decision_check;
  std::vector<std::string> pr_reviewers;
  bool pr_reviewers_known = false;
  bool reviewed = false;
  Time reviewed_at;
  std::optional<OutputVerdict> verdict;
  bool pending = false;
  std::string pending_because;
  std::string declared_by;
  std::string declared_by_detail;
  std::string audience;  // "owner", "team", ...
  std::string authors;
  std::string mission;
  std::string mission_by;
  bool superseded = false;
  std::string superseded_by;
  std::string supersedes;
  std::string run;
  std::vector<OutputFormat> formats;
  std::string resolved_path;
  std::string location;
  std::string class_;  // JSON "class": "review", "working" or "routine"
  std::string class_because;
  std::vector<BlindRef> blind;
  std::optional<OutputFamily> family;
  std::optional<bool> in_review;  // left out while not decided
  std::string not_in_review_because;
  std::optional<OutputProducer> producer;
  int64_t producer_total = 0;
  std::vector<RowRepository> repositories;
  std::optional<RowWhere> where;
  std::string whose;
  std::string teammate;
  friend bool operator==(const Output&, const Output&) = default;
};

// The record of topic "outputs".
struct Outputs {
  static constexpr std::string_view kTopic = "outputs";
  static constexpr int kPatchLevel = 2;

  std::vector<Output> outputs;
  OutputCounts counts;
  int64_t rows = 0;
  int64_t window = 0;
  std::string rule;  // OutputOrderRuleFor
  std::optional<OutputScan> scanned;
  int64_t fresh_window_hours = 0;

  // The change key: observed_at of every row and the scan's since blanked.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  bool NoHeartbeat() const { return true; }
  friend bool operator==(const Outputs&, const Outputs&) = default;
};

// The sentence of `rule`: the four shelves with their caps (review cap R,
// working cap W; 0 or less is no cap).
std::string OutputOrderRuleFor(int64_t review_cap, int64_t working_cap);

// Why an old announced output no longer counts toward review:
// "announced 3 days ago — a review is counted for a day".
std::string NotInReviewAged(int64_t days);

// --- definitions -------------------------------------------------------------

// A sub-agent definition found in a runtime's folder or a repository.
struct Definition {
  std::string name;
  std::string runtime;
  std::string description;
  std::string model;
  std::vector<std::string> found_in;
  std::string scope;  // "user", else a repository
  bool conflicting = false;
  int64_t runs_seen = 0;
  Time runs_since;
  bool tracked = false;
  std::optional<std::string> tracked_as;  // the agent id, or null
  bool suggest = false;
  std::string suggest_because;
  friend bool operator==(const Definition&, const Definition&) = default;
};

struct DefinitionCounts {
  int64_t total = 0;
  int64_t suggested = 0;
  int64_t tracked = 0;
  int64_t runtimes = 0;
  friend bool operator==(const DefinitionCounts&, const DefinitionCounts&) = default;
};

struct DefinitionScan {
  int64_t repos = 0;
  int64_t files = 0;
  std::string detail;
  friend bool operator==(const DefinitionScan&, const DefinitionScan&) = default;
};

struct NotScanned {
  std::string runtime;
  std::string why;
  friend bool operator==(const NotScanned&, const NotScanned&) = default;
};

// The record of topic "definitions".
struct Definitions {
  static constexpr std::string_view kTopic = "definitions";

  std::vector<Definition> definitions;
  DefinitionCounts counts;
  std::optional<DefinitionScan> scanned;
  std::vector<NotScanned> not_scanned;
  std::string runs_seen_covers;
  friend bool operator==(const Definitions&, const Definitions&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(Source);
KESH_WIRE_CODEC(BlindPeriod);
KESH_WIRE_CODEC(Watch);
KESH_WIRE_CODEC(OutputCounts);
KESH_WIRE_CODEC(OutputEvidence);
KESH_WIRE_CODEC(OutputFamily);
KESH_WIRE_CODEC(OutputFormat);
KESH_WIRE_CODEC(OutputProducer);
KESH_WIRE_CODEC(OutputScan);
KESH_WIRE_CODEC(OutputTask);
KESH_WIRE_CODEC(OutputVerdict);
KESH_WIRE_CODEC(OutputVersion);
KESH_WIRE_CODEC(DecisionConflict);
KESH_WIRE_CODEC(DecisionCheck);
KESH_WIRE_CODEC(Output);
KESH_WIRE_CODEC(Outputs);
KESH_WIRE_CODEC(Definition);
KESH_WIRE_CODEC(DefinitionCounts);
KESH_WIRE_CODEC(DefinitionScan);
KESH_WIRE_CODEC(NotScanned);
KESH_WIRE_CODEC(Definitions);
