#pragma once
// Notices held for an agent with no live session (a pull request merged,
// closed, reopened or unmergeable): noticesFor builds them from a pull
// request's openers, and DeliverHeldNotices gives each agent's held ones to
// its newest live session in one automated message, reserving them first
// so no other deliverer gives them within the reservation's 300 s.
//
// DeliverHeldNotices runs on the outputs pass thread; it holds the engine's
// main mutex only while it plans, and sends and writes outside it.

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "forge/notices.h"
#include "registry/model.h"
#include "topics/outputs/recipients.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// One notice per agent behind the openers, in the openers' order; every
// opener's identities are in Openers.
std::vector<kesh::outputs::HeldNotice> noticesFor(const kesh::outputs::HeldNotice& base,
                                                  const std::vector<opener>& openers, Time now);

// Whether n may be given now to session id, whose registry record is s.
bool noticeDeliverable(const kesh::outputs::HeldNotice& n, const std::string& id, const registry::Session& s,
                       Time now);

// Agent id -> its sessions, not ended, to which one of its held notices is
// deliverable.
std::map<std::string, std::vector<std::string>> noticeCandidates(
    const registry::State& reg, const std::map<std::string, std::vector<kesh::outputs::HeldNotice>>& byAgent,
    Time now);

// The sessions given notices this pass.
int DeliverHeldNotices(engine::Engine& e, Time now);

// Fills the tick's last telling slot.
void InstallHeldNotices(engine::Engine& e);

}  // namespace kesh::topics::outputs
