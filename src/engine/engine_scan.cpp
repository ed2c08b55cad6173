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
creditScopes EngineSeams::CreditScopesFrom(const registry::State* st) { return transcripts_.CreditScopesFrom(st); }
creditScopes EngineSeams::CreditScopesFor() { return transcripts_.CreditScopesFor(); }
std::shared_ptr<const codexThreadFacts> EngineSeams::CodexThreadFacts(const std::string& machine) {
  return e_.WithLock([&] {
    transcripts_.AssertHeld();  // WithLock holds the engine's mu_
    return transcripts_.CodexThreadFactsLocked(machine);
  });
}
std::shared_ptr<const codexParents> EngineSeams::CodexThreadParents() { return transcripts_.CodexThreadParents(); }
DeclarationScan EngineSeams::ScanDeclarations(hooks::StandingPass& pass) { return scans_.ScanDeclarations(pass); }
int EngineSeams::ForgetLooks() const { return scans_.ForgetLooks(); }
int EngineSeams::DiscoveriesTaken() const { return scans_.DiscoveriesTaken(); }
int EngineSeams::AheadDiscoveriesTaken() const { return scans_.AheadDiscoveriesTaken(); }
void EngineSeams::SetDeclarationHooks(DeclarationHooks h) { scans_.SetDeclarationHooks(std::move(h)); }

}  // namespace kesh::engine
