// Agent rows and session prices.
#include "engine/engine.h"
#include "engine/session_prices.h"

namespace kesh::engine {

// Reads none of its arguments and gives value-initialised rows.
Engine::AgentRows Engine::AgentsLocked(Time, const wire::Runtimes*,
                                       const registry::BySession<wire::PendingWork>&, FastInputs&,
                                       const UnreadCounts*) {
  return {};
}
Engine::AgentRecordRows Engine::AgentsByRecordLocked(Time, FastInputs&, const registry::BookUpdate&) {
  return {};
}
registry::BuildInputs Engine::RowInputsLocked(Time, const registry::State&, const wire::Runtimes*,
                                              const registry::BySession<wire::PendingWork>&,
                                              const FastInputs&, const UnreadCounts*) {
  return {};
}
Engine::TokenTables Engine::TokensLocked(const registry::State&) { return {}; }
// Both pointers in the returned pair are null, so a caller has to test them before dereferencing.
std::pair<std::shared_ptr<const wire::Agents>, std::shared_ptr<const wire::Sessions>>
Engine::FastRowsLocked(Time, const FastInputs&) {
  return {};
}

// The result is null whatever the samples, sessions or table hold, so callers must accept having
// no prices.
std::shared_ptr<const SessionPrices> PriceSessions(
    const std::vector<SessionSample>&,
    const std::map<std::string, std::shared_ptr<const registry::Session>>&, const prices::Table*) {
  return nullptr;
}
// Leaves the session rows exactly as passed and never touches the prices pointer, so the null from
// PriceSessions can be handed straight in.
void ApplySessionPrices(std::vector<wire::Session>&, const SessionPrices*, const BillingFn&) {}

}  // namespace kesh::engine
