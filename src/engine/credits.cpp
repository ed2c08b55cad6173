// Which declared agent each launch and child thread works for: the credit
// scopes of the sessions that may launch credited work, the Codex threads
// that have an owner, and the credits made from both and the launches the
// outputs store recorded.
#include <string_view>
#include <unordered_set>

#include "base/strings.h"
#include "config/config.h"
#include "engine/scan/transcript_reads.h"
#include "engine/scan/owners.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "txindex/store.h"

namespace kesh::engine {

namespace credits_internal {

bool CodexThreadFile(const config::Config& cfg, const std::string& path,
                     const txindex::FileState& fs) {
  return !fs.ThreadID.empty() && RuntimeOfPath(cfg, path) == "codex";
}

// The outputs store's current state; null without one.
std::shared_ptr<const outputs::State> OutputsSnapshot(OutputsHandle* h) {
  auto* out = OutputsDb(h);
  return out != nullptr ? out->Snapshot() : nullptr;
}

}  // namespace credits_internal

using credits_internal::CodexThreadFile;

std::shared_ptr<const codexParents> EngineTranscripts::CodexThreadParents() {
  OwnerMemos& m = owner_memos_;
  const uint64_t gen = n_.index->OwnerGen();
  kesh::MutexLock lock(m.parents_mu);
  if (m.parents && m.parents->gen == gen) return m.parents;
  auto next = std::make_shared<codexParents>();
  next->gen = gen;
  n_.index->Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (fs && !fs->SessionID.empty() && CodexThreadFile(*n_.cfg, p, *fs)) next->set.insert(fs->SessionID);
  });
  m.parents = next;
  return next;
}

creditScopes EngineTranscripts::CreditScopesFor() {
  registry::Registry* reg = n_.registry;
  std::shared_ptr<const registry::State> st = reg != nullptr ? reg->Model().Snapshot() : nullptr;
  return CreditScopesFrom(st.get());
}

creditScopes EngineTranscripts::CreditScopesFrom(const registry::State* st) {
  creditScopes out;
  if (st == nullptr) return out;
  std::shared_ptr<const codexParents> parents = CodexThreadParents();
  // Many sessions share a folder: the folders taken are known by a hash of
  // the map's own keys, not searched for in the map every time.
  std::unordered_set<std::string_view> taken;
  const auto take = [&](const registry::Session& s) {
    if (taken.contains(s.Cwd) || TrimSpace(s.Cwd).empty()) return;
    taken.insert(out.emplace(s.Cwd, n_.scope_of(s.Cwd)).first->first);
  };
  for (const auto& [id, s] : st->Sessions) {
    if (!s) continue;
    const bool ended = !IsZero(s->EndedAt);
    if (ended && !(s->Runtime == "codex" && parents->set.contains(s->NativeID))) continue;
    take(*s);
  }
  std::shared_ptr<const outputs::State> os = credits_internal::OutputsSnapshot(n_.outputs);
  if (os && os->Spawns) {
    for (const auto& [key, rec] : *os->Spawns) {
      if (!rec || TrimSpace(rec->Type).empty() || registry::IsGenericAgentType(rec->Type)) continue;
      if (const registry::Session* s = st->FindSession(rec->Parent)) take(*s);
    }
  }
  return out;
}

void EngineTranscripts::EnsureCreditScopes() {
  {
    MutexLock lock(*n_.mu);
    if (*n_.credit_scopes) return;
  }
  creditScopes scopes = CreditScopesFor();
  MutexLock lock(*n_.mu);
  if (!*n_.credit_scopes) *n_.credit_scopes = std::move(scopes);
}

std::shared_ptr<const codexThreadFacts> EngineTranscripts::CodexThreadFactsLocked(
    const std::string& machine) {
  OwnerMemos& m = owner_memos_;
  kesh::MutexLock lock(m.facts_mu);
  const uint64_t gen = n_.index->OwnerGen();
  if (m.facts && m.facts->gen == gen && m.facts->machine == machine) return m.facts;
  auto next = std::make_shared<codexThreadFacts>();
  next->gen = gen;
  next->machine = machine;
  std::shared_ptr<const ownerIndex> idx = OwnerIndexLocked();
  // The registry id of each root, made once per root.
  std::unordered_map<std::string, std::string, IDHash, std::equal_to<>> ids;
  n_.index->Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs || !CodexThreadFile(*n_.cfg, p, *fs)) return;
    const std::string_view owner = OwnerIn(*idx, true, fs->ThreadID, fs->SessionID);
    if (owner.empty()) return;
    auto it = ids.find(owner);
    if (it == ids.end()) {
      it = ids.emplace(std::string(owner), registry::SessionID(machine, "codex", owner)).first;
    }
    next->list.push_back(codexThreadFact{it->second, fs->ThreadID, fs->ThreadType});
  });
  m.facts = next;
  return next;
}

childCredits EngineTranscripts::ChildCreditsLocked(const registry::State* st, const outputs::State* os,
                                                   const RunThreadFn& run_thread) {
  childCredits out;
  if (st == nullptr) return out;
  // Facts of one root mostly share a role: each (session, name) is credited
  // once a call.
  std::map<std::pair<std::string_view, std::string_view>, std::string> asked;
  // Read here, where mu_ is known held, for the lambda below.
  const creditScopes* scopes = *n_.credit_scopes ? &**n_.credit_scopes : nullptr;
  const auto credit = [&](const std::string& session_id, const std::string& name) -> const std::string& {
    auto [it, fresh] = asked.try_emplace({session_id, name});
    if (!fresh) return it->second;
    const registry::Session* s = st->FindSession(session_id);
    if (s == nullptr || s->Cwd.empty()) return it->second;
    std::string_view scope;
    if (scopes != nullptr) {
      if (auto sc = scopes->find(s->Cwd); sc != scopes->end()) scope = sc->second;
    }
    if (const registry::Agent* a = registry::CreditFor(st, scope, name)) it->second = a->ID;
    return it->second;
  };
  std::shared_ptr<const codexThreadFacts> facts = CodexThreadFactsLocked(st->MachineID);
  for (const codexThreadFact& f : facts->list) {
    out.thread[f.parent + "|" + f.thread] = credit(f.parent, f.typ);
  }
  if (os == nullptr || !os->Spawns) return out;
  for (const auto& [key, rec] : *os->Spawns) {
    if (!rec) continue;
    const std::string& agent = credit(rec->Parent, rec->Type);
    if (agent.empty()) continue;
    out.spawn[rec->Receipt] = agent;
    if (rec->Codex) continue;
    std::string thread = rec->Thread;
    if (thread.empty() && run_thread) thread = run_thread(rec->Receipt);
    if (!thread.empty()) out.thread[rec->Parent + "|" + thread] = agent;
  }
  return out;
}

}  // namespace kesh::engine
