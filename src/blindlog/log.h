#pragma once
// The blind-period log: the periods in which this machine was not watched
// as things happened (the daemon down, the machine asleep, the daemon
// stalled, a transcript source unreadable), kept in <state>/watch.json so
// the owner can be told that whatever fell inside one was reconstructed
// from files afterwards.
//
// Several processes share one file (the daemon and the one-shot verbs that
// scan): every change reloads, changes and saves under an exclusive flock
// on <state>/watch.lock, so none loses another's periods, and the last beat
// never moves backwards. The log never fails its caller: an unreadable or
// malformed file reads as empty, a failed save is retried at the next
// change, a lock that cannot be taken is done without.
//
// Thread safety: every member function takes the log's mutex; safe for
// concurrent use.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "blindlog/clocks.h"
#include "wire/records.h"
#include "wire/topics_outputs.h"

namespace kesh::blindlog {

inline constexpr std::string_view kDaemonNotRunning = "daemon_not_running";
inline constexpr std::string_view kMachineAsleep = "machine_asleep";
inline constexpr std::string_view kDaemonNotTicking = "daemon_not_ticking";
inline constexpr std::string_view kSourceUnreadable = "source_unreadable";

// A stored cause as a person reads it: "daemon_not_running" is "daemon not
// running". The stored names stay as they are in watch.json and the topic.
std::string CauseWords(std::string_view cause);

// The engine's two sources.
inline constexpr std::string_view kClaudeSource = "transcripts:claude_code";
inline constexpr std::string_view kCodexSource = "transcripts:codex";

// The log's files in the state folder; their names are stored bytes.
inline constexpr std::string_view kFileName = "watch.json";
inline constexpr std::string_view kLockFile = "watch.lock";

// One period. A zero `from` (with `unbounded`) has no known start; a zero
// `to` is still open.
struct Period {
  std::string id;
  Time from;
  Time to;
  std::string cause;
  std::string source;  // empty: the whole machine
  bool unbounded = false;
  std::string detail;

  // Whether t falls inside: unbounded or not before the start, and not
  // after the end (now while open).
  bool Covers(Time t, Time now) const;
  friend bool operator==(const Period&, const Period&) = default;
};
KESH_JSON_RECORD(Period,
    KESH_F(id, "id"),
    KESH_F(from, "from", json::kTimeNano),
    KESH_F(to, "to", json::kTimeNano),
    KESH_F(cause, "cause"),
    KESH_F(source, "source", json::kOmitEmpty),
    KESH_F(unbounded, "unbounded", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty));

// The record of watch.json.
struct State {
  int64_t version = 1;
  std::vector<Period> periods;  // in the order recorded
  Time last_beat;
  Time first_start;
};
KESH_JSON_RECORD(State,
    KESH_F(version, "version"),
    KESH_F(periods, "periods"),
    KESH_F(last_beat, "last_beat", json::kTimeNano),
    KESH_F(first_start, "first_start", json::kTimeNano));

// The thresholds; public and changeable (SetLimits).
struct Limits {
  // A start this long after the last beat means the daemon was down.
  Duration Gap = 30 * kSecond;
  // Wall time beyond awake time between two beats that means sleep.
  Duration Sleep = 60 * kSecond;
  // Awake time between two beats that means the daemon stalled.
  Duration Stall = 5 * kMinute;
  // How long ended periods are kept.
  Duration Retention = 14 * 24 * kHour;
};

class Log {
 public:
  // The log of <state_dir>/watch.json with lock <state_dir>/watch.lock and
  // the default limits. Nothing is read yet.
  explicit Log(std::string state_dir);

  const std::string& Path() const { return path_; }

  Limits limits() const;
  void SetLimits(const Limits& l);
  void SetRetention(Duration d);
  // How long ended periods are kept (Limits::Retention).
  Duration Retention() const;

  // This process begins watching: records the daemon's absence since the
  // last beat (or, in a fresh state folder, the unbounded first period).
  void Start(Reading now);
  // One scan happened: records sleep or a stall since this process's
  // previous beat, moves the last beat and drops ended periods older than
  // the retention. Does nothing after Stop until the next Start.
  void Beat(Reading now);
  // A source turned unreadable at `at` (reason may be empty); nothing when
  // the source already has an open period.
  void SourceLost(std::string_view source, Time at, std::string_view reason);
  // Every open period of the source ends at `at`.
  void SourceBack(std::string_view source, Time at);
  // This process stops watching: the last beat becomes now.
  void Stop(Time now);

  // The time of this process's Start; zero before it.
  Time WatchingSince() const;

  // Unbounded, open, and recently ended periods, latest end first (open ones
  // end now), recorded order among equals.
  std::vector<Period> Periods(Time now);
  // Whole seconds of the machine-wide, bounded periods of Periods(now).
  int64_t BlindSeconds(Time now);
  // The periods of the whole machine or exactly `source` that overlap
  // [from, to], earliest start first; none when either end is zero.
  std::vector<Period> Covering(Time t, std::string_view source, Time now);
  std::vector<Period> CoveringSpan(Time from, Time to, std::string_view source, Time now);
  // FNV-1a 64 of the encoded period list: it differs exactly when the list
  // does.
  uint64_t Fingerprint();

  // The contract's records for a period.
  static wire::BlindPeriod Wire(Time now, const Period& p);
  static wire::BlindRef Ref(const Period& p);

 private:
  template <class F>
  void Update(F&& change);  // caller must hold mu_
  void LoadLocked();        // caller must hold mu_
  void EnsureLoadedLocked();
  void Record(Period p);  // caller must hold mu_, inside Update
  void SaveLocked();

  const std::string dir_;
  const std::string path_;
  const std::string lock_path_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  State state_;
  std::string on_disk_;  // the bytes the last load read; empty when none
  bool loaded_ = false;
  bool dirty_ = false;
  bool stopped_ = false;
  uint64_t fingerprint_ = 0;
  bool fingerprint_valid_ = false;
  bool has_prev_ = false;
  Reading prev_{};
  Limits limits_;
  Time watching_since_{};
};

// The id of a period: "blind_" and 12 hex digits of the FNV-1a 64 hash of
// "<from ns>|<to ns>|<cause>|<source>", the zero time counting as the
// wrapped nanosecond count of January 1 of year 1.
std::string PeriodId(Time from, Time to, std::string_view cause, std::string_view source);

// A span as details word it: "45s", "1m", "1h 30m", "2d".
std::string Span(Duration d);

}  // namespace kesh::blindlog
