// The engine's side of the blind-period log: the start of watching and the
// blind references of rows; and the small accessors of the spool, the
// installations and the activity shelf.
#include <map>

#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "hooks/spool.h"
#include "integrate/hook_entries.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"

namespace kesh::engine {

EngineBlindPeriods::EngineBlindPeriods(Mutex& mu,
                                       std::function<std::vector<integrate::HookStatus>()> hooks)
    : mu_(mu), hooks_(std::move(hooks)) {}

EngineBlindPeriods::~EngineBlindPeriods() = default;

// Takes mu_ itself, and starts the log before watching_ turns true. Without a log the flag is
// still set.
void EngineBlindPeriods::StartWatching(Time now) {
  kesh::MutexLock lock(mu_);
  if (log_) log_->Start(now);
  watching_.store(true);
}

void EngineBlindPeriods::HeartbeatOnTheWayOut(Time at) {
  if (log_) log_->Stop(at);
}

// The returned function holds the log by raw pointer, so it must not outlive this object; `now`
// stays fixed at the instant given here. Without a log the result is an empty function, to be
// tested before it is called.
registry::BlindFunc EngineBlindPeriods::BlindRefs(Time now) {
  BlindLog* blind = log_.get();
  if (blind == nullptr) return {};
  return [blind, now](Time at, std::string_view source) {
    std::vector<wire::BlindRef> out;
    for (const blindlog::Period& p : blind->Covering(at, source, now))
      out.push_back(blindlog::Log::Ref(p));
    return out;
  };
}

// The callback runs with mu_ held.
std::vector<integrate::HookStatus> EngineBlindPeriods::HooksStatus() const {
  kesh::MutexLock lock(mu_);
  return hooks_();
}

// Null stands alike for no store, no snapshot and an empty shelf.
registry::BySession<wire::Activity> Engine::ActivityLocked() {
  auto* out = OutputsDb(out_.get());
  if (out == nullptr) return nullptr;
  std::shared_ptr<const outputs::State> snap = out->Snapshot();
  if (!snap || !snap->Activity || snap->Activity->empty()) return nullptr;
  auto m = std::make_shared<std::map<std::string, wire::Activity>>();
  for (const auto& [session, a] : *snap->Activity) {
    // Null entries are skipped, so a shelf holding nothing else gives an empty map, not null.
    if (a) (*m)[session] = wire::Activity{.tool = a->Tool, .target = a->Target, .at = a->At};
  }
  return m;
}

}  // namespace kesh::engine
