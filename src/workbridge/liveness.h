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
  struct SessionEnd {
    Time at;
    std::string reason;
  };
  using IdSet = std::set<std::string, std::less<>>;
  template <class V>
  using IdMap = std::map<std::string, V, std::less<>>;

  mutable std::shared_mutex capped_mu_;
  std::shared_ptr<const IdSet> capped_;
  std::shared_ptr<const codexPathThreads> codex_paths_;  // under capped_mu_

  // A live session's silence: fixed when its process is known, else
  // measured from its last activity to the watch clock of the last
  // decision (Now, or the Since of its unreadable source when earlier).
  struct Silence {
    Duration fixed{0};
    bool measured = false;
    Time last{};
    Time cap = Time::max();
    Duration At(Time now) const;
  };

  mutable std::shared_mutex ended_mu_;
  std::shared_ptr<const IdMap<SessionEnd>> ended_;
  std::shared_ptr<const IdSet> live_;
  std::shared_ptr<IdMap<Silence>> quiet_;  // values set in place under ended_mu_
  Time now_{};                             // the last decision's Now; under ended_mu_

  struct EndsMemo {
    std::mutex mu;
    std::shared_ptr<const registry::State> st;
    std::optional<registry::Inputs> in;
    std::map<registry::PidClaim, std::string> owners;
    std::map<std::string, registry::End> ends;
    // The live sessions of st whose process is known, decided again on
    // every look; the first instant a measured silence reaches the end
    // threshold.
    std::vector<std::pair<std::map<std::string, registry::End>::iterator, const registry::Session*>> probed;
    Time crossing = Time::max();
  };
  // The decisions of the same state and inputs brought to in.Now without a
  // walk; false, with nothing changed, when one can have moved.
  bool SameStateLocked(const registry::State& st, const registry::Inputs& in);
  mutable EndsMemo memo_;
  std::atomic<int64_t> live_set_decided_{0};
};

}  // namespace kesh::workbridge
