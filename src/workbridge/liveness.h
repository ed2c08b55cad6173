#pragma once
// The daemon's picture of which sessions are live, quiet, ended, capped and
// seen, as the work store's callbacks read it. Each build's work read
// replaces it (RememberEnds), reusing the previous decision of every session
// nothing touched; the callbacks only take read locks or a short mutex and
// never the engine's main lock. Published maps are never changed, but for
// the silences of the live sessions, set in place under the write lock
// (readers read them only under the read lock); a writer builds new ones
// and swaps them in. Lock order: the memo's mutex, then the write lock of
// the end maps.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "wire/topics_sessions.h"
#include "work/store.h"
#include "workbridge/codex_paths.h"
#include "workbridge/store_bridge.h"

namespace kesh::workbridge {

class SessionPicture {
 public:
  // Decides which sessions ended; no state changes nothing.
  void RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in);
  // The unended rows of the topic whose status is "capped"; no topic
  // changes nothing.
  void RememberCapped(const wire::Sessions* topic);

  bool ObservedCapped(std::string_view id) const;

  // Replaces the newest thread of every agent path (the runs build's); a
  // null map forgets them all.
  void RememberCodexPaths(std::shared_ptr<const codexPathThreads> paths);
  // The newest thread at the path key, as last remembered; none when the
  // key has no thread.
  std::optional<codexPathThread> CodexPathThread(std::string_view key) const;
  // Only a session the registry records as ended.
  std::optional<work::SessionEnd> SessionEnded(std::string_view id) const;
  bool SessionLive(std::string_view id) const;
  // Zero and known before the first decision.
  std::optional<Duration> SessionQuiet(std::string_view id) const;
  // True before the first decision.
  bool SessionSeen(std::string_view id) const;
  // The registry state of the last decision (null before it).
  std::shared_ptr<const registry::State> LastState() const;
  // The liveness inputs the last decision was made with; none before it.
  std::optional<registry::Inputs> LastInputs() const;

  // Fresh per-session decisions so far.
  int64_t LiveSetDecided() const { return live_set_decided_.load(); }

  // The five session callbacks bound to this picture (which must outlive
  // them); the hold judge's verdicts answer "no_verdict" for every id until
  // the engine puts its own in their place.
  WorkHooks Hooks() const;

 private:
  // A live session's silence: fixed when its process is known, else
  // measured from its last activity to the watch clock of the last
  // decision (Now, or the Since of its unreadable source when earlier).
  // Two words a live session: `cap` is kFixed for a fixed silence, whose
  // length `v` then holds; else `v` holds the last activity's instant.
  struct Silence {
    static constexpr Time kFixed = Time::min();
    int64_t v = 0;
    Time cap = kFixed;
    static Silence Fixed(Duration d) { return Silence{.v = d.count(), .cap = kFixed}; }
    // Measured from last up to the earlier of now and cap (never kFixed).
    static Silence Measured(Time last, Time cap) {
      return Silence{.v = last.time_since_epoch().count(), .cap = cap == kFixed ? cap + Duration(1) : cap};
    }
    bool measured() const { return cap != kFixed; }
    Time last() const { return Time(Duration(v)); }
    Duration At(Time now) const;
  };
  struct LiveRow {
    std::string_view id;
    Silence q;
  };
  struct EndedRow {
    std::string_view id;
    const registry::Session* s;  // its recorded end and reason
  };
  // What the callbacks read, sorted by id: ids and records are those of
  // st, which it keeps alive, so no id is copied per session.
  struct Published {
    std::shared_ptr<const registry::State> st;
    std::vector<EndedRow> ended;
    std::vector<LiveRow> live;  // values set in place under ended_mu_
  };
  using IdSet = std::set<std::string, std::less<>>;

  mutable std::shared_mutex capped_mu_;
  std::shared_ptr<const IdSet> capped_;
  std::shared_ptr<const codexPathThreads> codex_paths_;  // under capped_mu_

  mutable std::shared_mutex ended_mu_;
  std::shared_ptr<Published> pub_;  // replaced, or its silences set, under ended_mu_
  Time now_{};                      // the last decision's Now; under ended_mu_

  // Of a decision only what a later one reads again: whether it ended,
  // and for an open one what its silence is measured from.
  struct Decision {
    bool Ended = false;
    bool PIDKnown = false;
    Duration Quiet{0};
    Time LastActivity{};
  };
  // Its id (a key of the memo's st) and decision, the decision's flags
  // beside the id's size: four words a session, not five.
  class MemoRow {
   public:
    MemoRow(std::string_view id, const Decision& d)
        : id_(id.data()), id_size_(static_cast<uint32_t>(id.size())) {
      set(d);
    }
    std::string_view id() const { return {id_, id_size_}; }
    Decision d() const {
      return Decision{.Ended = ended_, .PIDKnown = pid_known_, .Quiet = quiet_, .LastActivity = last_activity_};
    }
    bool Ended() const { return ended_; }
    void set(const Decision& d) {
      ended_ = d.Ended;
      pid_known_ = d.PIDKnown;
      quiet_ = d.Quiet;
      last_activity_ = d.LastActivity;
    }

   private:
    const char* id_;
    uint32_t id_size_;
    bool ended_ = false;
    bool pid_known_ = false;
    Duration quiet_{0};
    Time last_activity_{};
  };
  struct Probed {
    size_t row;   // in ends
    size_t live;  // in the published live rows
    const registry::Session* s;
  };
  struct EndsMemo {
    std::mutex mu;
    std::shared_ptr<const registry::State> st;
    std::optional<registry::Inputs> in;
    std::map<registry::PidClaim, std::string> owners;
    std::vector<MemoRow> ends;  // every session of st, in its order
    // The live sessions of st whose process is known, decided again on
    // every look; the first instant a measured silence reaches the end
    // threshold.
    std::vector<Probed> probed;
    Time crossing = Time::max();
  };
  bool SameStateLocked(const registry::State& st, const registry::Inputs& in);
  mutable EndsMemo memo_;
  std::atomic<int64_t> live_set_decided_{0};
};

}  // namespace kesh::workbridge
