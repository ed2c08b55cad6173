#pragma once
// The daemon's serving wiring in its one order, shared by the daemon and its
// test harness: publishing first (the maintainer publishes to the server and
// sets the hook, poke and subscription callbacks), then the scan cadence
// (which wraps the hook and poke callbacks publishing set), then the socket
// verbs, the daemon's and then the features'. Call it after the server listens and before it serves.
//
// The engine and the server must outlive the returned pieces.

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "daemon/build_log.h"
#include "daemon/cadence.h"
#include "daemon/progress.h"
#include "daemon/publishing.h"
#include "verbs/verb.h"

namespace kesh::server {
class Server;
}

namespace kesh::daemon {

class EnginePort;

struct WiringOptions {
  BuildFunc build;  // the full build; unset: the engine's snapshot
  MaintainTimings timings;
  Duration scan_fast = 5 * kSecond;
  Duration scan_quiet = 3 * kMinute;
  Duration scan_slow = 30 * kSecond;
  Context run = Context::Background();  // the verbs' run context
  const Clock* clock = nullptr;         // null: the system clock
  LineSink logf;
  // The features' socket verbs (engine::Catalog::VerbsOf), put into the
  // server's table after the daemon's own handlers.
  std::vector<verbs::Entry> verbs;
};

struct Wiring {
  std::shared_ptr<PokePaths> paths;
  std::shared_ptr<ScanCadence> cadence;
};

Wiring WireServing(EnginePort& engine, server::Server& srv, const WiringOptions& opts);

}  // namespace kesh::daemon
