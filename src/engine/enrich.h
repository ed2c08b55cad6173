#pragma once
// Enrichment bookkeeping: results made beside the stores (totals from the
// transcript walk, the Scratchpad from its own pass) are only as fresh as the
// reads they came from. The stamp records when such a result was computed,
// from which journal positions, around which walk and whether it is stale;
// the walk clock holds the last walk's ends; the freshness rules and the
// sentences say when a result is held, overdue or incomplete; the mark log
// replays owner actions over a pass that was running when they arrived.
//
// Plain values and pure functions, but for WalkClock, which carries its own
// mutex and is safe for concurrent use.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/marks/topic_set.h"
#include "base/sync/mutex.h"

namespace kesh::engine {

// Seconds east of UTC at an instant: where clock times are written. Empty
// means UTC.
using ZoneFn = std::function<int(Time)>;
// The process's local zone.
ZoneFn LocalZoneFn();
// "15:04" in the zone.
std::string ClockTime(Time t, const ZoneFn& zone);

// How long a walk or a pass may run before its result counts as overdue.
inline constexpr Duration kEnrichWait = 120 * kSecond;

struct EnrichStamp {
  Time computedAt{};
  StoreSeqs inputs;
  std::string algorithm;
  bool moved = false;
  bool stale = false;
  std::string staleBecause;
  Time next{};
  Time walkStarted{};
  Time walkEnded{};  // before walkStarted while a walk runs
  Time finishedAt{};

  // The one-line form for log lines:
  // computed_at=... inputs={registry:120,work:7} algorithm=... [walk_started=...
  // walk_ended=...] [moved=true (published and re-marked)] [stale=true because="..."]
  std::string String() const;
};

// The start and end of the last transcript walk.
class WalkClock {
 public:
  void Begin(Time t);
  void End(Time t);
  struct Ends {
    Time started{};
    Time ended{};
  };
  Ends Read() const;

 private:
  mutable kesh::Mutex mu_;
  Time started_ KESH_GUARDED_BY(mu_){};  // guarded by mu_
  Time ended_ KESH_GUARDED_BY(mu_){};    // guarded by mu_
};

// The start of the next calendar day in the zone; where a zone change skips
// that midnight, the first instant of the day.
Time NextDayStart(Time now, const ZoneFn& zone = {});


// Owner actions saved while a pass runs, replayed over what a later read
// returns until the pass that saw them is taken over.
template <class Op>
class MarkLog {
 public:
  struct Logged {
    uint64_t seq;
    std::string key;
    Op op;
  };
  // Appends with the next sequence; returns it.
  uint64_t Append(std::string key, Op op) {
    ops_.push_back(Logged{++seq_, std::move(key), std::move(op)});
    return seq_;
  }
  uint64_t Seq() const { return seq_; }
  // Drops every operation whose sequence is at most read, keeping the order
  // of the rest.
  void Settle(uint64_t read) {
    std::erase_if(ops_, [&](const Logged& l) { return l.seq <= read; });
  }
  const std::vector<Logged>& Ops() const { return ops_; }

 private:
  std::vector<Logged> ops_;
  uint64_t seq_ = 0;
};

}  // namespace kesh::engine
