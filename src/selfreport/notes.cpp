/*
 * Finds the sub-agent note that belongs to a call and turns it into a credited agent. A note gives
 * the helper's type, the session's folder gives the scope through ScopeFor, and the registry is
 * asked for an agent matching both. Notes taken from disk are consumed, so asking twice for one
 * call can give two answers.
 */
#include "selfreport/notes.h"

#include "base/path.h"
#include "base/strings.h"
#include "repos/checkout_resolver.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"

namespace kesh::selfreport {

std::function<std::string(const std::string&)>& ScopeResolverForTests() {
  // The static is shared by the whole process and empty by default, so a test that sets it must
  // put it back to nullptr.
  static std::function<std::string(const std::string&)> f;
  return f;
}

std::string ScopeFor(const std::string& folder) {
  const auto& f = ScopeResolverForTests();
  if (f) return f(folder);
  std::string dir = folder;
  if (dir.empty()) {
    Result<std::string> wd = path::Getwd();
    if (!wd) return "";
    dir = *wd;
  }
  if (Result<std::string> abs = path::Abs(dir)) dir = *abs;
  const std::optional<outputs::RepoRef> repo = outputs::ResolveWorkingRepository(dir);
  return registry::AgentScope(repo ? &*repo : nullptr);
}

std::string FolderScope(const std::string& folder) {
  // ScopeFor would read an empty folder as the process's own, so a blank one stops here.
  return TrimSpace(folder).empty() ? "" : ScopeFor(folder);
}

std::optional<hooks::SubagentClaim> CallerNote(const std::string& state_dir,
                                               const std::string& codex_sessions,
                                               const registry::State* st,
                                               const std::string& session_id,
                                               const std::string& native,
                                               const RuntimeCaller* caller, std::string_view door,
                                               Time now) {
  if (Transport(caller)) return CodexHelperNote(caller, codex_sessions, door);
  std::string id = native;
  if (id.empty() && st != nullptr) {
    if (const registry::Session* s = st->FindSession(session_id)) id = s->NativeID;
  }
  if (id.empty()) return std::nullopt;
  // There is no fall-through to the oldest note: when the exact one is missing, the answer is
  // none.
  if (NamesCall(caller)) {
    return hooks::TakeSubagentNoteFor(state_dir, id, door, caller->toolUseID, now);
  }
  if (caller != nullptr && caller->mcp) return hooks::TakeSubagentNote(state_dir, id, door, now);
  return hooks::TakeSubagentShellNote(state_dir, id, door, now);
}

const registry::Agent* CreditedAgent(const registry::State* st, const registry::Session* s,
                                     const std::optional<hooks::SubagentClaim>& claim) {
  if (st == nullptr || s == nullptr || !claim || TrimSpace(s->Cwd).empty()) return nullptr;
  return registry::CreditFor(st, ScopeFor(s->Cwd), claim->thread_type);
}

}  // namespace kesh::selfreport
