// The engine's side of the transcript scan: the scan part run at the
// engine's clock, the registry's status inputs over what the last scan
// left, and the scan's seams for tests.
#include "engine/engine.h"
#include "engine/declarations.h"
#include "engine/scan/scan.h"
#include "registry/store.h"

namespace kesh::engine {

int64_t Engine::Scan() { return ScanAt(clock_.Now()); }

int64_t Engine::ScanAt(Time now) { return scans_.ScanAt(now); }

registry::Inputs Engine::StatusInputsUnownedLocked(Time now, const registry::State& st) {
  scans_.AssertHeld();
  return scans_.StatusInputsLocked(now, st);
}

registry::Inputs Engine::StatusInputsLocked(Time now, const registry::State& st) {
  registry::Inputs in = StatusInputsUnownedLocked(now, st);
  in.PIDOwner = registry::PIDOwnersOf(st.Sessions, in.RecoveredPID);
  return in;
}

void EngineSeams::SetScanSeams(ScanSeams s) { scans_.SetSeams(std::move(s)); }
void EngineSeams::SetScanWorkers(int n) { scans_.SetWorkers(n); }
int EngineSeams::ForgetLooks() const { return scans_.ForgetLooks(); }
int EngineSeams::DiscoveriesTaken() const { return scans_.DiscoveriesTaken(); }
int EngineSeams::AheadDiscoveriesTaken() const { return scans_.AheadDiscoveriesTaken(); }
void EngineSeams::SetDeclarationHooks(DeclarationHooks h) { scans_.SetDeclarationHooks(std::move(h)); }

}  // namespace kesh::engine
