#include "daemon/engine_adapter.h"

#include "engine/engine.h"

namespace kesh::daemon {

void EngineAdapter::StartJournalTail(Duration every) { e_.StartJournalTail(every); }
void EngineAdapter::StopJournalTail() { e_.StopJournalTail(); }
void EngineAdapter::HeartbeatOnTheWayOut(Time at) { e_.HeartbeatOnTheWayOut(at); }
bool EngineAdapter::ScanMoved() const { return e_.ScanMoved(); }

}  // namespace kesh::daemon
