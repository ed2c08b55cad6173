#pragma once
// The spend and health topics, beside the runtimes topic (wire/runtimes.h):
// tokens and their price per runtime, model and window, and the daemon's own
// health cards (can it see, can it write, is it installed, what failed and
// what it does about it). All three are compared by their JSON, take no
// heartbeats and are never patched.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"
#include "wire/runtimes.h"

namespace kesh::wire {

// --- spend -------------------------------------------------------------------

// Spend of one runtime (and model) in one window.
struct SpendRow {
  std::string runtime;
  std::string model;   // empty in runtime totals
  std::string window;  // one of Spend::windows
  Tokens tokens;
  std::optional<Cost> cost;
  std::string cost_unavailable_reason;
  friend bool operator==(const SpendRow&, const SpendRow&) = default;
};

// The start and end of a runtime's window.
struct WindowBounds {
  std::string runtime;
  std::string window;
  Time from;
  Time to;
  std::string note;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// The record of topic "spend".
struct Spend {
  static constexpr std::string_view kTopic = "spend";

  std::vector<std::string> windows;  // "today", "week", "session"
  std::vector<SpendRow> by_model;
  std::vector<SpendRow> totals_by_runtime;
  std::vector<WindowBounds> window_bounds;
  Time computed_at;
  bool stale = false;
  std::string stale_because;
  friend bool operator==(const Spend&, const Spend&) = default;
};

// --- health ------------------------------------------------------------------

// One failure period.
struct Failure {
  Time at;
  Time ended_at;  // null while it lasts
  int64_t duration_s = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// What the owner can do.
struct Remediation {
  std::string kind;  // "command" or "action"
  std::string text;
  std::string note;
  friend bool operator==(const Remediation&, const Remediation&) = default;
};

// One health card.
struct Card {
  std::string id;  // "daemon", "transcripts", "claude_code", "codex", ...
  std::string title;
  std::string state;  // "ok", "degraded", "blocked"
  std::string headline;
  std::string detail;
  Time checked_at;  // null when unknown
  std::optional<Failure> last_failure;
  std::optional<Remediation> remediation;
  std::vector<std::string> notes;
  std::string meanwhile;
  std::string kesh_action;
  std::optional<Time> next_attempt_at;
  std::optional<Time> read_at;
  std::optional<Time> last_event_at;
  std::optional<Time> last_blind_at;
  std::optional<Time> last_tried_at;
  std::optional<Time> expires_at;
  friend bool operator==(const Card&, const Card&) = default;
};

// One failure period with what failed.
struct Transition {
  Failure failure;  // written inline
  std::string detail;
  friend bool operator==(const Transition&, const Transition&) = default;
};

struct FindingEvidence {
  int64_t count = 0;
  std::optional<Time> since;
  std::vector<Transition> transitions;  // oldest first
  std::vector<std::string> items;
  friend bool operator==(const FindingEvidence&, const FindingEvidence&) = default;
};

// Something worth the owner's attention that spans checks.
struct Finding {
  // "capped", "stale_charts", "unplaced_checkout", "pr_discovery_gap", "issue_mirror", ...
  std::string kind;
  std::string card_id;
  std::string headline;
  std::string scale;
  std::string meanwhile;
  std::string kesh_action;
  std::optional<Time> next_attempt_at;
  std::optional<Time> read_at;
  std::optional<Time> last_event_at;
  std::optional<Time> last_blind_at;
  std::optional<Time> last_tried_at;
  std::optional<Time> expires_at;
  std::optional<Remediation> remediation;
  std::string threshold;
  std::optional<FindingEvidence> evidence;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// What the installation lacks.
struct Setup {
  std::vector<std::string> hooks_missing;
  std::string kesh_path;
  friend bool operator==(const Setup&, const Setup&) = default;
};

// The running build.
struct Build {
  std::string tag;
  std::string commit;
  std::string built_at;
  std::string platform;
  friend bool operator==(const Build&, const Build&) = default;
};

struct HealthStripsCodex {
  std::string state;
  std::string line;
  std::string last_failure;
  std::string last_draw;
  friend bool operator==(const HealthStripsCodex&, const HealthStripsCodex&) = default;
};

// The comic-strip drawing state.
struct HealthStrips {
  HealthStripsCodex codex;
  bool on = false;
  int64_t cap = 0;
  int64_t cap_min = 0;
  int64_t cap_max = 0;
  friend bool operator==(const HealthStrips&, const HealthStrips&) = default;
};

// Progress of the background icon and chart drawing.
struct HealthDrawing {
  int64_t done = 0;
  int64_t total = 0;
  std::string line;
  friend bool operator==(const HealthDrawing&, const HealthDrawing&) = default;
};

// The record of topic "health".
struct Health {
  static constexpr std::string_view kTopic = "health";

  Time checked_at;
  std::vector<Card> cards;
  std::optional<Setup> setup;
  std::vector<Finding> findings;
  std::optional<Build> build;
  std::optional<HealthStrips> strips;
  std::optional<HealthDrawing> drawing;
  friend bool operator==(const Health&, const Health&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(SpendRow);
KESH_WIRE_CODEC(WindowBounds);
KESH_WIRE_CODEC(Spend);
KESH_WIRE_CODEC(Failure);
KESH_WIRE_CODEC(Remediation);
KESH_WIRE_CODEC(Card);
KESH_WIRE_CODEC(Transition);
KESH_WIRE_CODEC(FindingEvidence);
KESH_WIRE_CODEC(Finding);
KESH_WIRE_CODEC(Setup);
KESH_WIRE_CODEC(Build);
KESH_WIRE_CODEC(HealthStripsCodex);
KESH_WIRE_CODEC(HealthStrips);
KESH_WIRE_CODEC(HealthDrawing);
KESH_WIRE_CODEC(Health);
