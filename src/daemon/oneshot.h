#pragma once
// The one-shot engine: a verb that needs the daemon's picture builds a
// complete engine in its own process, scans once at one instant, uses it and
// closes it. It takes no lock, opens no socket and starts no passes.
// Problems are printed ("kesh: ...") and the engine is returned all the same.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/time.h"
#include "daemon/engine_port.h"
#include "daemon/progress.h"
#include "daemon/rulebook_dir.h"

namespace kesh::config {
struct Config;
}
namespace kesh::engine {
class Engine;
}

namespace kesh::daemon {

// The root of the source checkout this program was built from, when that
// folder still exists; empty otherwise.
std::string BuildCheckout();

// Locates and reads the rulebook folder and hands its plugin folder to the
// engine as the built-in agents' folder; prints why not on errf.
void HandBuiltIns(engine::Engine& e, const LineSink& errf, const CheckoutFn& checkout = BuildCheckout);

struct OneShotSeams {
  LineSink errf;              // standard error when unset
  CheckoutFn checkout;    // BuildCheckout when unset
  // A missing work.db stays missing, and the board says there is none: for
  // a verb that only reports. An existing one opens as usual.
  bool leave_missing_work = false;
  // The scan's transcript index changes are written on a thread of their
  // own while the verb builds its answer, and that thread is joined before
  // the engine closes, so they are as durable as when written first: for a
  // verb that reads no index row back from the registry's tables.
  bool flush_index_beside = false;
};

class OneShot {
 public:
  OneShot(std::unique_ptr<engine::Engine> e, LineSink errf);
  ~OneShot();  // closes the engine when Close was not called
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  engine::Engine& engine() { return *e_; }
  // The daemon's steps a verb runs once over the engine, through the port
  // the daemon's wiring uses (daemon/engine_port.h).
  int64_t ScanAt(Time now) { return port_->ScanAt(now); }
  void Refresh(const Context& ctx, bool children) { port_->Refresh(ctx, children); }
  void Probe(const Context& ctx) { port_->Probe(ctx); }
  void BeforePass(Time now) { port_->BeforePass(now); }
  void RescanRepos(Time now) { port_->RescanRepos(now); }
  EnginePort::Untracker UntrackAgent() { return port_->UntrackAgent(); }
  wire::Snapshot Snapshot(Time now) { return port_->Snapshot(now); }
  // Closes the engine, printing "kesh: engine close: <error>"; once. A
  // flush begun beside the answer ends first.
  void Close();
  // Writes the index changes the scans left on a thread, joined by Close;
  // starts none when the index owes no write.
  void FlushIndexBeside();
  // After the close, the engine's memory is left for the process's exit to
  // take instead of being taken apart piece by piece: for a verb that ends
  // the process right after.
  void LeaveAtExit() { leave_ = true; }

 private:
  std::unique_ptr<engine::Engine> e_;
  std::unique_ptr<EnginePort> port_;
  LineSink errf_;
  std::thread flushing_;
  bool closed_ = false;
  bool leave_ = false;
};

// Builds and warms a one-shot engine at the given instant: built-in agents,
// the price-table warning, one scan, the limits (the usage refresh only with
// refresh) and the thread migration.
std::unique_ptr<OneShot> PrepareWith(const config::Config& cfg, bool refresh, Time at,
                                     const OneShotSeams& seams = {});
// The same from the process's configuration, now, for a verb that ends the
// process after it (LeaveAtExit is set).
std::unique_ptr<OneShot> Prepare(bool refresh, const OneShotSeams& seams = {});

}  // namespace kesh::daemon
