// Working folders gathered under the registry lock and resolved to agent
// scopes outside it, so a slow repository resolver never holds the lock.

#include <string_view>
#include <unordered_set>

#include "hooks/event.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/rows.h"

namespace kesh::registry {

namespace {

// Views into the caller's events or found files, which outlive the call: a
// scan gives one per transcript file, and copies of all three cost more
// than the look-ups.
struct Input {
  std::string_view runtime, native, cwd;
  const Discovered* found = nullptr;  // whose kept id stands for the three
};

std::vector<std::string> CwdsToResolve(const State* st, const std::vector<Input>& in) {
  std::vector<std::string> out;
  // Only which folders were met; out keeps the order they were met in.
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view cwd) {
    if (!cwd.empty() && seen.insert(cwd).second) out.emplace_back(cwd);
  };
  for (const Input& i : in) {
    add(i.cwd);
    if (!st || i.runtime.empty() || i.native.empty()) continue;
    const Session* s = i.found != nullptr ? st->FindSession(i.found->IDOn(st->MachineID))
                                          : st->FindSession(SessionID(st->MachineID, i.runtime, i.native));
    if (s != nullptr) add(s->Cwd);
  }
  return out;
}

}  // namespace

std::vector<std::string> SessionFolders::CwdsLocked(const PickFn& pick) {
  MutexLock lock(conn_.Mu());
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  // Without the store the inputs' own folders still get their scopes.
  if (!conn_.OpenLocked()) return pick(nullptr);
  return pick(model_.WorkLocked());
}

std::optional<std::map<std::string, std::string>> SessionFolders::ScopesForHooks(
    const std::vector<const hooks::Event*>& events) {
  std::vector<Input> in;
  for (const hooks::Event* ev : events)
    if (ev) in.push_back({ev->runtime, ev->session_id, ev->cwd});
  return ResolveScopes(CwdsLocked([&](const State* st) { return CwdsToResolve(st, in); }));
}

std::vector<std::string> SessionFolders::CwdsForDiscovered(const std::vector<Discovered>& found) {
  std::vector<Input> in;
  for (const Discovered& d : found)
    if (!d.NativeID.empty()) in.push_back({d.Runtime, d.NativeID, d.Cwd, &d});
  return CwdsLocked([&](const State* st) { return CwdsToResolve(st, in); });
}

std::optional<std::map<std::string, std::string>> SessionFolders::ResolveScopes(
    const std::vector<std::string>& cwds) {
  if (cwds.empty()) return std::nullopt;
  ScopeResolver resolve;
  {
    MutexLock lock(conn_.Mu());
    resolve = conn_.ScopeOfLocked();
  }
  std::map<std::string, std::string> out;
  for (const std::string& cwd : cwds)
    if (!out.contains(cwd)) out[cwd] = resolve ? resolve(cwd) : std::string();
  return out;
}

Result<std::vector<std::string>> SessionFolders::SessionCwds() {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  std::vector<std::string> out;
  KESH_TRY(store::EachRow(conn_.DbLocked(),
                          {"SELECT DISTINCT cwd FROM sessions WHERE cwd <> '' ORDER BY cwd",
                           "registry: reading working directories"},
                          [&](const store::Stmt& q) { out.push_back(q.Text(0)); }));
  return out;
}

}  // namespace kesh::registry
