#include "daemon/engine_adapter.h"

#include "engine/engine.h"

namespace kesh::daemon {

wire::Snapshot EngineAdapter::Snapshot(Time now) { return e_.Snapshot(now); }
int EngineAdapter::ApplyHooks(Time now) { return static_cast<int>(e_.ApplyHooks(now)); }
void EngineAdapter::MarkInteractive(const std::vector<std::string>& topics) {
  e_.MarkInteractive(topics);
}
void EngineAdapter::MarkTopics(const std::vector<std::string>& topics) { e_.MarkTopics(topics); }
void EngineAdapter::SetOnApplied(std::function<void(int, bool)> fn) {
  if (!fn) {
    e_.SetOnHooksApplied(nullptr);
    return;
  }
  e_.SetOnHooksApplied(
      [fn = std::move(fn)](int64_t n, bool questions) { fn(static_cast<int>(n), questions); });
}
void EngineAdapter::SetOnInteractive(std::function<void()> fn) {
  e_.SetOnInteractive(std::move(fn));
}
void EngineAdapter::SetAwaitFirstBuild(std::function<bool()> fn) {
  e_.SetAwaitFirstBuild(std::move(fn));
}
void EngineAdapter::StartJournalTail(Duration every) { e_.StartJournalTail(every); }
void EngineAdapter::StopJournalTail() { e_.StopJournalTail(); }
void EngineAdapter::HeartbeatOnTheWayOut(Time at) { e_.HeartbeatOnTheWayOut(at); }
bool EngineAdapter::ScanMoved() const { return e_.ScanMoved(); }

}  // namespace kesh::daemon
