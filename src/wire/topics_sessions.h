#pragma once
// The agents and sessions topics: every agent the system knows (declared,
// built in or met ad hoc) and the sessions of the coding runtimes bound to
// them. The registry builds both; these rows are its records as the app
// reads them.
//
// Both topics give their own change key (SteadyKey): the JSON of a copy in
// which every status evidence is in its steady form (wire/steady.h) and, for
// agents, the spend window's bounds are zero, so the clock alone never moves
// the key. Both take heartbeats and are patched from protocol 2: the list
// under the topic's own key, each row keyed by its `id`.
//
// A row whose status breaks a rule (wire/records.h) is left out of the JSON
// and the change key alike, logged once (wire/sound_rows.h); a builder that
// counts rows calls KeepSoundRows() first so its counts match what is sent.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/memory/flat_box.h"
#include "base/memory/inline_key.h"
#include "base/memory/shared_box.h"
#include "base/memory/shared_text.h"
#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

struct Owner {
  std::string type;  // "person" when none was recorded
  std::string id;
  std::string display;
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Charter {
  std::string ref;
  std::string version;
  std::string state;  // "unavailable" when none was recorded
  friend bool operator==(const Charter&, const Charter&) = default;
};

// Where the agent left off.
struct Cursor {
  std::string summary;
  Time updated_at;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One stretch of an agent's life on one runtime and model.
struct Segment {
  std::string runtime;
  std::string model;
  Time from;
  Time to;
  std::vector<std::string> session_ids;
  std::optional<std::string> ended_by;  // "model_switch", "handoff", "end"; null while open
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct RunEnd {
  Time at;
  std::string reason;  // "unknown" when not recorded
  friend bool operator==(const RunEnd&, const RunEnd&) = default;
};

// The wrapper that runs an agent on a schedule.
struct Wrapper {
  std::string provenance;  // "unknown" when not recorded
  std::string schedule;
  Time next_wake_at;
  int64_t restart_count = 0;
  std::optional<RunEnd> last_run_ended;
  friend bool operator==(const Wrapper&, const Wrapper&) = default;
};

struct AgentModelShare {
  std::string runtime;
  std::string model;
  Tokens tokens;
  double share = 0;  // of the agent's tokens, 0 to 1
  bool top_priced = false;
  friend bool operator==(const AgentModelShare&, const AgentModelShare&) = default;
};

// An agent's spend over the trailing seven days.
struct AgentSpend {
  std::string window;  // "7d"
  Time from;
  Time to;
  Tokens tokens;
  std::optional<Cost> cost;
  double share = 0;  // of the machine's tokens, 0 to 1
  Tokens machine_tokens;
  std::optional<Cost> machine_cost;
  Tokens today;
  std::optional<Cost> today_cost;
  std::vector<AgentModelShare> models;
  int64_t sessions = 0;
  std::string source;
  friend bool operator==(const AgentSpend&, const AgentSpend&) = default;
};

struct Agent {
  std::string id;  // "agt_" + slug [+ "@" + scope]; the patch key
  std::string name;
  std::string purpose;
  std::string kind;  // "adhoc", ...
  std::optional<Owner> owner;
  std::optional<Charter> charter;
  Time first_seen_at;
  Time last_seen_at;
  int64_t session_count = 0;
  std::optional<std::string> current_session;  // null without a live session
  Status status;
  std::vector<Segment> model_history;
  std::optional<Wrapper> wrapper;
  std::optional<Cursor> cursor;
  std::string bound_by;
  bool declared = false;
  std::string declared_in;
  std::string built_in;
  std::optional<AgentSpend> spend;
  Visibility visibility;  // written inline
  friend bool operator==(const Agent&, const Agent&) = default;
};

// The record of topic "agents".
struct Agents {
  static constexpr std::string_view kTopic = "agents";
  static constexpr bool kEncodesInPieces = true;
  static constexpr int kPatchLevel = 2;

  std::vector<Agent> agents;

  // Drops the rows whose status breaks a rule (logged once); gives how many.
  size_t KeepSoundRows();
  // The change key: steady evidence, spend windows without bounds.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  friend bool operator==(const Agents&, const Agents&) = default;
};

// The natural key from which a session id is made.
// The machine and the runtime are a few words shared by every row; the
// native id is held in place.
struct SessionKey {
  SharedWord machine_id;  // "mac_" + 6 hex digits
  SharedWord runtime;
  InlineKey native_session_id;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// The last tool call seen.
struct Activity {
  std::string tool;
  std::string target;
  Time at;
  friend bool operator==(const Activity&, const Activity&) = default;
};

struct ReasonCount {
  std::string reason;  // a hidden-because sentence
  int64_t count = 0;
  friend bool operator==(const ReasonCount&, const ReasonCount&) = default;
};

// A sub-agent thread of a session.
struct Thread {
  std::string id;
  std::string brief;
  std::string state;  // "running" or "done"
  Time started_at;
  Time ended_at;
  Tokens tokens;
  friend bool operator==(const Thread&, const Thread&) = default;
};

// What most sessions never have: a goal and its account, a session it took
// over across /clear, sub-agent threads and their counts, blind periods it
// spans. Written flat in their places.
struct SessionRare {
  std::string goal;
  Time goal_at;
  std::string goal_source;
  std::string goal_runtime;
  std::string goal_model;
  std::string inherited_from;
  int64_t threads_total = 0;
  int64_t threads_hidden = 0;
  int64_t threads_running = 0;
  std::vector<Thread> threads;
  std::string threads_rule;
  std::vector<BlindRef> blind;
  friend bool operator==(const SessionRare&, const SessionRare&) = default;
};

// The rarely set parts (activity, cost, where, rare) are boxed: a row of a
// session that has none of them, most rows in a flood of new sessions,
// pays a pointer for each. Its ids are held in place (a session id is one
// past a std::string's room, so a string paid a heap block for it).
struct Session {
  SharedBox<Activity> activity;
  InlineKey id;  // "ses_" + 12 hex digits; the patch key
  std::optional<InlineKey> agent;  // null while unbound
  SessionKey key;
  SharedWord provenance;
  std::optional<SharedWord> model;  // one of a few model names
  std::string cwd;
  std::string brief;
  SharedWord brief_source;
  std::optional<int64_t> pid;
  FlatBox<SessionRare> rare;
  Time started_at;
  Time ended_at;
  std::optional<SharedWord> end_reason;  // one of a few words
  Tokens tokens;
  SharedBox<Cost> cost;
  SharedText cost_unavailable_reason;  // one of a few sentences: held once
  Status status;
  SharedWord bound_by;
  SharedWord discovery;  // "hook" or "transcript"
  Visibility visibility;  // written inline
  SharedText source;      // "transcripts:claude_code", "transcripts:codex"
  std::vector<RowRepository> repositories;
  SharedBox<RowWhere> where;
  friend bool operator==(const Session&, const Session&) = default;
};

// The record of topic "sessions".
struct Sessions {
  static constexpr std::string_view kTopic = "sessions";
  static constexpr bool kEncodesInPieces = true;
  static constexpr int kPatchLevel = 2;

  std::vector<Session> sessions;
  int64_t total = 0;
  int64_t live = 0;
  int64_t shown = 0;
  int64_t hidden = 0;
  std::vector<ReasonCount> hidden_by_reason;
  int64_t rows = 0;
  int64_t hidden_rows = 0;
  int64_t window = 0;
  std::string rule;

  // Drops the rows whose status breaks a rule (logged once); gives how many.
  size_t KeepSoundRows();
  // The change key: steady evidence.
  [[nodiscard]] Result<std::string> SteadyKey() const;
  friend bool operator==(const Sessions&, const Sessions&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(Owner);
KESH_WIRE_CODEC(Charter);
KESH_WIRE_CODEC(Cursor);
KESH_WIRE_CODEC(Segment);
KESH_WIRE_CODEC(RunEnd);
KESH_WIRE_CODEC(Wrapper);
KESH_WIRE_CODEC(AgentModelShare);
KESH_WIRE_CODEC(AgentSpend);
KESH_WIRE_CODEC(Agent);
KESH_WIRE_CODEC(Agents);
KESH_WIRE_CODEC(SessionKey);
KESH_WIRE_CODEC(Activity);
KESH_WIRE_CODEC(ReasonCount);
KESH_WIRE_CODEC(Thread);
KESH_WIRE_CODEC(Session);
KESH_WIRE_CODEC(Sessions);
