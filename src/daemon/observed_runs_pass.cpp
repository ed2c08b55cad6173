/*
 * Adapts the work family's observed-run reading to the daemon's pass type. The pass body runs the
 * family's ObservePass and turns its outcome into the daemon's ObserveResult, while a second
 * callback asks the same engine whether a reading is wanted. The trigger is wired separately and
 * finds the pass by its name, "observe".
 */
#include "daemon/observed_runs_pass.h"

#include <utility>

#include "base/clock.h"
#include "daemon/feature_passes.h"
#include "daemon/main_loop.h"
#include "topics/work/observed_runs.h"
#include "topics/workspaces/workspaces.h"

namespace kesh::daemon {

passes::Pass ObservedRunsPass(engine::Engine& eng, const config::Config& cfg, LineSink logf) {
  // A zero or negative interval counts as unset and takes the workspaces default.
  const Duration every = cfg.ReposInterval > Duration::zero() ? cfg.ReposInterval : topics::workspaces::kReposEvery;
  const Duration idle =
      cfg.ReposIdleEvery > Duration::zero() ? cfg.ReposIdleEvery : topics::workspaces::kReposIdleEvery;
  engine::Engine* e = &eng;
  passes::Pass p = ObservePass(
      [e](const Context& ctx, Time) {
        topics::work::ObserveOutcome o = topics::work::ObservePass(*e, ctx, SystemClock());
        ObserveResult r{.changed = o.changed};
        for (topics::work::ObserveServed& s : o.served)
          r.served.push_back({.run = std::move(s.Run), .hook_at = s.HookAt, .read_took = s.ReadTook});
        return r;
      },
      [e] { return topics::work::ObserveWanted(*e); }, every, std::move(logf));
  // Passes sharing a gate share its period: the repositories'.
  p.gate = passes::IdleGate{"repos", idle};
  p.at_start = true;
  return p;
}

void WireObserveTrigger(engine::Engine& eng, MainLoop* loop) {
  if (loop == nullptr) {
    topics::work::SetOnObserveWanted(eng, nullptr);
    return;
  }
  // The loop is captured as a raw pointer, so clear the trigger before the loop goes away.
  topics::work::SetOnObserveWanted(eng, [loop] { loop->StartPass("observe"); });
}

}  // namespace kesh::daemon
