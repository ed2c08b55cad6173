#pragma once
// The publishing wiring: the maintainer publishes to the socket server's
// subscribers, and an owner's click waits here until a publication carries
// the outputs topic it waits for; that publication names the click's request
// id among its causes. PokePaths is the daemon's handle on its maintainer
// and journal tail: the scan turn, the socket verbs, the passes and the
// drain reach the maintainer through it.
//
// Thread safety: ClickWaiters and PokePaths are safe for concurrent use.
// No callback or send runs under the waiters' mutex.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"
#include "daemon/build_log.h"
#include "daemon/click_clock.h"
#include "daemon/engine_port.h"
#include "daemon/progress.h"

namespace kesh::server {
class Server;
}
namespace kesh::config {
struct Config;
}

namespace kesh::daemon {

inline constexpr Duration kJournalTailEvery = 100 * kMillisecond;
inline constexpr Duration kFirstBuildWait = 60 * kSecond;

// The topics whose answers the owner's questions show.
const std::vector<std::string>& QuestionTopics();

struct WaitingClick {
  Time at{};
  std::string id;
  ClickClock clock;
};

class ClickWaiters {
 public:
  void Add(Time at, std::string id, ClickClock clock);
  // The clicks waiting since at or before at, oldest first; the rest stay.
  std::vector<WaitingClick> Take(Time at);
  // Puts carried clicks back ahead of those added meanwhile.
  void Restore(std::vector<WaitingClick> carried);
  size_t Pending() const;

 private:
  mutable std::mutex mu_;
  std::vector<WaitingClick> pending_;  // guarded by mu_
};

using SendFn = std::function<void(const wire::Snapshot&)>;

// Appends the carried clicks' ids to the causes, marks "built", sends once,
// then marks "queued".
void SendCarried(const std::vector<WaitingClick>& carried, const SendFn& send,
                 wire::Snapshot snap);

// The maintainer's publish callback: clicks recorded by the publication's
// time ride on it when its whole snapshot has the outputs topic (which is
// then sent along); full publications go to full, others to broadcast.
std::function<void(const MaintainPublish&)> ClickPublisher(std::shared_ptr<ClickWaiters> clicks,
                                                           SendFn broadcast, SendFn full);

class PokePaths {
 public:
  PokePaths(EnginePort& engine, std::shared_ptr<MaintainerPort> m,
            std::shared_ptr<ClickWaiters> clicks, const Clock& clock);

  // One scan turn of the main loop.
  void Tick();
  // Stops the maintainer, then the journal tail, then the features' own
  // follow-up work; blocks until all ended.
  void Stop();
  // Wakes the maintainer (nothing without one).
  void Kick();
  void RequestFull();
  // With a topic: marks it interactive; empty: wakes the maintainer.
  std::function<void(const wire::Snapshot&)> Publisher(std::string topic);

  EnginePort& engine() { return e_; }
  const std::shared_ptr<ClickWaiters>& clicks() const { return clicks_; }
  const std::shared_ptr<MaintainerPort>& maintainer() const { return m_; }

 private:
  EnginePort& e_;
  const std::shared_ptr<MaintainerPort> m_;
  const std::shared_ptr<ClickWaiters> clicks_;
  const Clock& clock_;
};

struct MaintainTimings {
  Duration reconcile{};  // 0: the maintainer's default
  Duration heartbeat{};
  Duration coalesce{};  // 0: the maintainer's default
  bool verbose = false;
  Duration first_build_wait = kFirstBuildWait;
  Duration journal_tail = kJournalTailEvery;

  // ReconcileInterval, HeartbeatInterval and BuildTiming.
  static MaintainTimings From(const config::Config& cfg);
};

// Starts the maintainer publishing to srv, hangs the hook, poke and
// subscription callbacks and the generation readers the features' units
// declare (srv.Generations), starts the journal tail and asks for the first
// full build.
// The engine and the server must outlive the returned paths.
std::shared_ptr<PokePaths> WireMaintained(EnginePort& engine, server::Server& srv,
                                          BuildFunc build, LineSink logf, MaintainTimings timings = {},
                                          const Clock& clock = SystemClock());

}  // namespace kesh::daemon
