/*
 * Finds the calling session in a registry snapshot, using the working directory and the optional
 * caller, then picks the agent to name. Whatever cannot be resolved ends in an empty string rather
 * than an error.
 */
#include "cli/common/session_agent.h"

#include <memory>
#include <optional>

#include "base/path.h"
#include "base/time.h"
#include "config/config.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"

namespace kesh::cli {

std::string agentForSession(const selfreport::RuntimeCaller* caller, std::string_view door,
                            const config::Config& cfg) {
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(cfg.StateDir);
  if (!st) return "";
  selfreport::Callers callers;
  if (caller != nullptr) callers.push_back(*caller);
  const selfreport::Resolution found =
      selfreport::ResolveSession(*st, "", path::Getwd().value_or(""), callers);
  if (found.id.empty()) return "";
  // May be null when the snapshot holds no such session; the credit step still runs with it, and
  // the check below guards the read of AgentID.
  const registry::Session* s = st->FindSession(found.id);
  if (!door.empty()) {
    std::optional<hooks::SubagentClaim> note =
        selfreport::CallerNote(cfg.StateDir, cfg.CodexSessions, st.get(), found.id, found.native,
                               caller, door, Now());
    if (const registry::Agent* credited = selfreport::CreditedAgent(st.get(), s, note))
      return credited->Name;
  }
  if (s == nullptr || s->AgentID.empty()) return "";
  const registry::Agent* a = st->FindAgent(s->AgentID);
  // A bound agent that the snapshot lacks, or that has no name, is still told apart by its id.
  return a != nullptr && !a->Name.empty() ? a->Name : s->AgentID;
}

}  // namespace kesh::cli
