#pragma once
// Which sub-agent run a call belongs to, and the agent it is credited to.
// A sub-agent shares its parent's session id, so a call it makes resolves
// to the parent session; the hook intake files a short-lived note for such
// calls and a Codex call names its helper thread itself. CallerNote takes
// the one note that belongs to the call (a note on disk is consumed);
// CreditedAgent turns it into the declared agent credited with it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "hooks/claims.h"
#include "selfreport/caller.h"

namespace kesh::registry {
struct Agent;
struct Session;
struct State;
}  // namespace kesh::registry

namespace kesh::selfreport {

// The agent-id scope of a working folder ("" for the process's own): the
// registry's scope of the repository the folder works in, through the
// process-wide checkout resolver, so hooks and verbs form the same ids.
// "" outside every checkout. A test may set its own resolver.
std::string ScopeFor(const std::string& folder);
std::function<std::string(const std::string& folder)>& ScopeResolverForTests();
// ScopeFor of a recorded folder, "" for none: the scope resolver of a
// verb's registry handle, so what its updates bind carries the same ids.
std::string FolderScope(const std::string& folder);

// The four sources in order: a Codex caller's helper note (nothing else is
// tried for a Codex caller); else, with a native id (given, or the
// registry's for session_id): the note for the caller's tool-use id, the
// tool server's oldest fresh note, or the shell's oldest untied note.
std::optional<hooks::SubagentClaim> CallerNote(const std::string& state_dir,
                                               const std::string& codex_sessions,
                                               const registry::State* st,
                                               const std::string& session_id,
                                               const std::string& native,
                                               const RuntimeCaller* caller, std::string_view door,
                                               Time now);

// The agent the registry credits for the claim's thread type in the scope
// of the session's folder; none without a claim or a folder.
const registry::Agent* CreditedAgent(const registry::State* st, const registry::Session* s,
                                     const std::optional<hooks::SubagentClaim>& claim);

}  // namespace kesh::selfreport
