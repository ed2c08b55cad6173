#pragma once
// The small records several contract topics share (tokens and money, the
// status of an agent or session with its evidence, visibility, references to
// blind periods, the repository and place lines of a row, the finish estimate
// of a run, the request-id correlation), and the rules by which every topic
// record is declared. Plain data, filled by the topic builders; copy freely.
//
// Reading a record table into a descriptor (base/json_record.h):
//   text / integer / number / boolean    std::string / int64_t / double / bool
//   time                                 kesh::Time with wire::kTime (zero: null)
//   precise time                         kesh::Time with wire::kPreciseTime
//   `Rec`                                Rec (never left out, even by omit empty)
//   `Rec` or null, X or null             std::optional<X> (absent: null)
//   list of X                            std::vector<X>; an empty list is written
//                                        null unless the record's own text says it
//                                        is always an array: json::kAlwaysArray
//   raw JSON                             json::Raw
//   optional X, omit empty               std::optional<X> with json::kOmitEmpty:
//                                        absent leaves the key out, present is
//                                        written whatever it holds
//   omit empty                           json::kOmitEmpty (a non-optional record or
//                                        time is still always written)
//   omit zero                            json::kOmitZero (zero time, absent list)
//   (fields of Rec), inline              KESH_INLINE(member)
//   held in memory and never written     a member left out of the table
// A change key that must leave out a moving field works on a copy.
//
// Note: wire::Status (the record) hides kesh::Status (the Result) inside this
// namespace; write ::kesh::Status for a result here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/memory/flat_box.h"
#include "base/memory/shared_box.h"
#include "base/memory/shared_text.h"
#include "base/time.h"
#include "wire/scalars.h"

namespace kesh::wire {

// Token counts of one model or one scope.
struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;

  Tokens& operator+=(const Tokens& o) {
    input += o.input;
    output += o.output;
    cache_read += o.cache_read;
    cache_write += o.cache_write;
    return *this;
  }
  friend Tokens operator+(Tokens a, const Tokens& b) { return a += b; }
  friend bool operator==(const Tokens&, const Tokens&) = default;
};
KESH_JSON_RECORD(Tokens,
    KESH_F(input, "input"),
    KESH_F(output, "output"),
    KESH_F(cache_read, "cache_read"),
    KESH_F(cache_write, "cache_write"));

// A money figure for tokens.
struct Cost {
  double amount = 0;  // rounded to whole cents by the pricer
  std::string currency;
  std::string basis;  // "computed" when priced against the price table
  std::string price_source;
  bool price_verified = false;
  std::string billing_basis;  // "unknown" when no plan was read
  std::string billing_note;
  friend bool operator==(const Cost&, const Cost&) = default;
};
KESH_JSON_RECORD(Cost,
    KESH_F(amount, "amount"),
    KESH_F(currency, "currency"),
    KESH_F(basis, "basis"),
    KESH_F(price_source, "price_source"),
    KESH_F(price_verified, "price_verified"),
    KESH_F(billing_basis, "billing_basis"),
    KESH_F(billing_note, "billing_note"));

// A tool call that is running.
struct InFlight {
  std::string tool;
  std::string tool_use_id;
  Time since;
  int64_t for_s = 0;
  std::string thread_id;  // the sub-agent thread, when not the main one
  friend bool operator==(const InFlight&, const InFlight&) = default;
};
KESH_JSON_RECORD(InFlight,
    KESH_F(tool, "tool"),
    KESH_F(tool_use_id, "tool_use_id", json::kOmitEmpty),
    KESH_F(since, "since", kTime),
    KESH_F(for_s, "for_s"),
    KESH_F(thread_id, "thread_id", json::kOmitEmpty));

// Work that waits for an agent or session.
struct PendingWork {
  int64_t items = 0;
  std::string summary;
  std::vector<std::string> refs;
  std::string source;
  friend bool operator==(const PendingWork&, const PendingWork&) = default;
};
KESH_JSON_RECORD(PendingWork,
    KESH_F(items, "items"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(refs, "refs", json::kOmitEmpty),
    KESH_F(source, "source"));

// What few statuses rest on: a wake time and schedule, a lock, a stall
// threshold, a declaration, an agent's session count, a question or signal,
// a lost link. Written flat in their places.
struct EvidenceRare {
  std::optional<Time> next_wake_at;
  std::string schedule;
  std::optional<int64_t> threshold_s;
  std::string lock;
  std::string declared_in;
  std::optional<int64_t> sessions;
  std::string question;
  std::string signal;  // "permission_prompt", "usage_cap", ...
  std::optional<Time> link_lost_at;
  friend bool operator==(const EvidenceRare&, const EvidenceRare&) = default;
};

// The facts a status rests on; the status builder fills what it knows.
struct Evidence {
  std::optional<Time> last_event_at;
  std::optional<int64_t> expected_gap_s;
  std::optional<bool> at_turn_boundary;
  std::optional<bool> pid_alive;
  SharedWord ended_by_rule;  // "pid_gone", "superseded", "runtime_reported", "inactive"
  std::optional<int64_t> quiet_for_s;
  std::optional<int64_t> ends_after_s;
  std::string detail;    // why the state, for quiet and ended ones above all
  SharedWord observer;  // "daemon", "hook"
  // "transcripts:claude_code", "transcripts:codex": held once, as every
  // status row repeats its runtime's word.
  SharedText source;
  // Boxed: set on few rows, and a status is held by every row.
  FlatBox<EvidenceRare> rare;
  SharedBox<InFlight> in_flight;
  SharedBox<PendingWork> pending_work;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
KESH_JSON_RECORD(Evidence,
    KESH_F(last_event_at, "last_event_at", kTime, json::kOmitEmpty),
    KESH_F(expected_gap_s, "expected_gap_s", json::kOmitEmpty),
    KESH_F(at_turn_boundary, "at_turn_boundary", json::kOmitEmpty),
    KESH_FB(rare, next_wake_at, "next_wake_at", kTime, json::kOmitEmpty),
    KESH_FB(rare, schedule, "schedule", json::kOmitEmpty),
    KESH_F(pid_alive, "pid_alive", json::kOmitEmpty),
    KESH_FB(rare, threshold_s, "threshold_s", json::kOmitEmpty),
    KESH_FB(rare, lock, "lock", json::kOmitEmpty),
    KESH_F(ended_by_rule, "ended_by_rule", json::kOmitEmpty),
    KESH_F(quiet_for_s, "quiet_for_s", json::kOmitEmpty),
    KESH_F(ends_after_s, "ends_after_s", json::kOmitEmpty),
    KESH_FB(rare, declared_in, "declared_in", json::kOmitEmpty),
    KESH_FB(rare, sessions, "sessions", json::kOmitEmpty),
    KESH_FB(rare, question, "question", json::kOmitEmpty),
    KESH_FB(rare, signal, "signal", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty),
    KESH_FB(rare, link_lost_at, "link_lost_at", kTime, json::kOmitEmpty),
    KESH_F(observer, "observer", json::kOmitEmpty),
    KESH_F(source, "source", json::kOmitEmpty),
    KESH_F(in_flight, "in_flight", json::kOmitEmpty),
    KESH_F(pending_work, "pending_work", json::kOmitEmpty));

// State words.
inline constexpr std::string_view kStateWorking = "working";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateStalled = "stalled";
inline constexpr std::string_view kStateQuiet = "quiet";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateCapped = "capped";
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateAsleep = "asleep";
inline constexpr std::string_view kStateEnded = "ended";

// The state of an agent or session with the facts it rests on. Encoding
// checks it first (CheckStatus): a status that breaks a rule fails the
// encoding of whatever holds it with the rule's text. Topic builders leave
// such rows out beforehand (wire/sound_rows.h).
struct Status {
  SharedWord state;  // one of the state words: held once
  Time since;
  Evidence evidence;
  friend bool operator==(const Status&, const Status&) = default;
};
KESH_JSON_RECORD(Status,
    KESH_F(state, "state"),
    KESH_F(since, "since", kTime),
    KESH_F(evidence, "evidence"));

// The rules a status must keep, in the order they are checked.
enum class StatusRule {
  kAsleepNeedsWake,         // "asleep" without a non-zero next_wake_at
  kStalledNeedsAlive,       // "stalled" without pid_alive true
  kIdleNeedsWork,           // "idle" without pending work of 1 item or more
  kStalledNotInFlight,      // "stalled" with a running tool call
  kDisconnectedNeedsSource  // "disconnected" without a source
};

// The first rule the status breaks, or nullopt.
std::optional<StatusRule> BrokenRule(const Status& s);
// The rule's error text, beginning "wire: ".
std::string_view StatusRuleText(StatusRule rule);
// Ok, or kInvalidArgument with the first broken rule's text.
[[nodiscard]] ::kesh::Status CheckStatus(const Status& s);

// Whether the app shows a row by default, and why. Agents and sessions carry
// it inline.
struct Visibility {
  bool shown = false;
  // Held once: the builders give one of a few fixed sentences to every row.
  SharedText shown_because;
  SharedText hidden_because;
  std::optional<Time> wake_at;
  friend bool operator==(const Visibility&, const Visibility&) = default;
};
KESH_JSON_RECORD(Visibility,
    KESH_F(shown, "shown"),
    KESH_F(shown_because, "shown_because", json::kOmitEmpty),
    KESH_F(hidden_because, "hidden_because", json::kOmitEmpty),
    KESH_F(wake_at, "wake_at", kTime, json::kOmitEmpty));

// The visibility of a session: the first rule that applies to the state
// word, its pending work (may be null) and a needs-you sentence (empty unless
// the caller knows the owner is needed). Never sets wake_at.
Visibility Visible(std::string_view state, const PendingWork* pending,
                   std::string_view needs_you);
// The visibility of an agent: always shown; the session rules give the
// reason, or "a named agent is always shown" where they would hide it.
Visibility VisibleAgent(std::string_view state, const PendingWork* pending,
                        std::string_view needs_you);

// A row's reference to a period in which the system could not see (the
// periods are listed in the watch topic).
struct BlindRef {
  std::string id;
  Time from;
  Time to;  // zero (null) while it is going on
  std::string cause;
  bool unbounded = false;
  friend bool operator==(const BlindRef&, const BlindRef&) = default;
};
KESH_JSON_RECORD(BlindRef,
    KESH_F(id, "id"),
    KESH_F(from, "from", kTime),
    KESH_F(to, "to", kTime),
    KESH_F(cause, "cause"),
    KESH_F(unbounded, "unbounded", json::kOmitEmpty));

// One repository a row belongs to.
struct RowRepository {
  std::string id;    // "remote:" + origin URL, or "git:" + checkout path
  std::string name;  // short name for display
  std::string relation;  // "started_in", "worked_in", ...
  std::optional<Time> last;
  friend bool operator==(const RowRepository&, const RowRepository&) = default;
};
KESH_JSON_RECORD(RowRepository,
    KESH_F(id, "id"),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(relation, "relation"),
    KESH_F(last, "last", kTime, json::kOmitEmpty));

// The place line of a row: where its work lives, in words and as keys.
struct RowWhere {
  std::string text;
  std::vector<std::string> keys;  // null when empty
  std::vector<std::string> unplaced;
  friend bool operator==(const RowWhere&, const RowWhere&) = default;
};
KESH_JSON_RECORD(RowWhere,
    KESH_F(text, "text"),
    KESH_F(keys, "keys"),
    KESH_F(unplaced, "unplaced", json::kOmitEmpty));

// The finish estimate of a run or plan step.
struct RunETA {
  std::string state;  // "none", "past", "standing", "waiting"
  Time at;
  Time stated_at;
  Time first;
  std::string by;
  std::string for_;  // JSON "for"
  std::string line;
  std::string word;
  std::string first_word;
  friend bool operator==(const RunETA&, const RunETA&) = default;
};
KESH_JSON_RECORD(RunETA,
    KESH_F(state, "state"),
    KESH_F(at, "at", kTime, json::kOmitZero),
    KESH_F(stated_at, "stated_at", kTime, json::kOmitZero),
    KESH_F(first, "first", kTime, json::kOmitZero),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(for_, "for", json::kOmitEmpty),
    KESH_F(line, "line"),
    KESH_F(word, "word", json::kOmitEmpty),
    KESH_F(first_word, "first_word", json::kOmitEmpty));

// The request id carried inline, as the last key, by most command requests
// and replies. Records that hold it inline answer Echo.
struct Correlated {
  RequestID id;

  // Sets the id to the request's id, when that id is not empty, so that a
  // reply names the request it answers.
  void Echo(const RequestID& request) {
    if (!request.empty()) id = request;
  }
  friend bool operator==(const Correlated&, const Correlated&) = default;
};
KESH_JSON_RECORD(Correlated, KESH_F(id, "id", json::kOmitEmpty));

}  // namespace kesh::wire

namespace kesh::json {

// A status is checked before it is written; the check's error fails the
// encoding. Reading is the record's plain table.
template <>
struct Codec<wire::Status> {
  static constexpr std::string_view kTypeName = "wire.Status";
  static void Encode(Writer& w, const wire::Status& s) {
    if (auto checked = wire::CheckStatus(s); !checked) {
      w.Fail(std::move(checked).error());
      return;
    }
    internal::EncodeRecord(w, s);
  }
  static ::kesh::Status Decode(DecodeState& st, const Value& v, wire::Status& out) {
    if (v.IsNull()) return Ok();
    if (!v.IsObject()) return Fail(st.TypeError(v, kTypeName));
    return internal::DecodeRecord(st, v, out);
  }
};

}  // namespace kesh::json
