// The engine's side of the transcript scan: the registry's status inputs
// over what the last scan left.
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/scan/scan_steps.h"
#include "registry/store.h"

namespace kesh::engine {

registry::Inputs Engine::StatusInputsUnownedLocked(Time now, const registry::State& st) {
  registry::Inputs in;
  in.Now = now;
  in.Sources = scan_->sources;
  in.WorkingGapS = cfg_.WorkingGap / kSecond;
  in.StallAfterS = cfg_.StallAfter / kSecond;
  in.EndAfterS = cfg_.EndAfter / kSecond;
  if (!scan_->open_pids.empty())
    in.RecoveredPID = EngineScan(*this).RecoveredFromLocked(st, scan_->open_pids);
  return in;
}

registry::Inputs Engine::StatusInputsLocked(Time now, const registry::State& st) {
  registry::Inputs in = StatusInputsUnownedLocked(now, st);
  in.PIDOwner = registry::PIDOwnersOf(st.Sessions, in.RecoveredPID);
  return in;
}

}  // namespace kesh::engine
