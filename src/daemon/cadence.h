#pragma once
// The one notion of activity the scan and the gated passes share. The scan
// cadence backs the scan off when nothing has moved for a while; each idle
// gate stretches one pass the same way. Hook wake-ups, pokes, topics marked
// interactive and scans that found something count as activity.
//
// Thread safety: every member is safe for concurrent use. Lock order: a
// cadence's mutex alone or a gate's mutex alone; Try never holds both, and
// runs the pass with neither held.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"
#include "daemon/progress.h"
#include "passes/pass.h"

namespace kesh::server {
class Server;
}

namespace kesh::daemon {

class EnginePort;

class ScanCadence {
 public:
  // Starts active at now.
  ScanCadence(Duration fast, Duration quiet, Duration slow, LineSink logf, Time now);

  // Records activity at t (active only moves forward).
  void Note(Time t);
  // Whether the scan should run on this tick; logs a change of judgement.
  bool Due(Time t);
  // Records a finished scan; a scan that moved counts as activity.
  void Ran(Time t, bool moved);
  // Whether the machine counts as idle (logs nothing).
  bool Idle(Time t) const;

  Duration quiet() const { return quiet_; }
  Duration fast() const { return fast_; }
  Duration slow() const { return slow_; }

 private:
  const Duration fast_, quiet_, slow_;
  const LineSink logf_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  Time active_{};
  Time last_{};
  bool backed_off_ = false;
};

class IdleGate {
 public:
  // cadence may be null (the gate then runs its pass on every call).
  IdleGate(std::shared_ptr<ScanCadence> cadence, std::string name, Duration tick, Duration slow,
           LineSink logf);

  // Runs the pass when due; run reports whether it started. True when it ran.
  bool Try(Time t, const std::function<bool()>& run);

  const std::string& name() const { return name_; }
  Duration tick() const { return tick_; }
  Duration slow() const { return slow_; }

 private:
  const std::shared_ptr<ScanCadence> c_;
  const std::string name_;
  const Duration tick_, slow_;
  const LineSink logf_;
  std::mutex mu_;
  // Guarded by mu_.
  Time last_{};
  bool backed_off_ = false;
};

// The idle gates a list of passes names, by name.
using LoopGates = std::map<std::string, std::shared_ptr<IdleGate>, std::less<>>;

// One gate for each gate the passes name, as the first pass behind it
// declares it: its period is the gate's tick, the declared idle period its
// slow one. None without a cadence.
LoopGates ArmGates(const std::shared_ptr<ScanCadence>& cadence, const passes::PassList& passes,
                   const LineSink& logf);

// Makes the cadence (active at now) and counts the pokes the server's
// dispatcher takes (hook and app wake-ups) and the engine's interactive
// marks as activity. Call before Serve.
std::shared_ptr<ScanCadence> WireScanCadence(EnginePort& engine, server::Server& srv,
                                             Duration fast, Duration quiet, Duration slow,
                                             LineSink logf, const Clock& clock = SystemClock());

}  // namespace kesh::daemon
