#include "topics/outputs/snapshot.h"

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "forge/pr_address.h"
#include "missions/identity.h"
#include "outputs/row_people.h"
#include "outputs/state/references.h"
#include "places/repos_scan.h"
#include "places/rows.h"
#include "places/state.h"
#include "platform/dirs.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "work/core/repository.h"
#include "work/store.h"
#include "topics/outputs/held.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/scan.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// The work store's held attempts as the held-task lookup asks them; the
// reader is the engine's work store's, which lives as long as the engine.
class WorkStoreHolder : public TaskHolder {
 public:
  explicit WorkStoreHolder(kesh::work::HeldAttemptReader& r) : r_(r) {}
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions) override {
    return r_.SessionAttempts(ctx, sessions);
  }

 private:
  kesh::work::HeldAttemptReader& r_;
};

// The per-session maps the rows read, made from one published registry
// state and kept while the registry publishes no other: a build that only
// the clock moved makes none of them again. Guarded by the engine's main
// mutex.
struct SessionMaps {
  std::weak_ptr<const registry::State> from;  // holds no state alive
  const registry::State* from_at = nullptr;
  out::SessionAgents agent;
  std::map<std::string, std::string, std::less<>> cwd;
  std::map<std::string, std::string, std::less<>> native;
  std::map<std::string, std::string, std::less<>> source;

  bool MadeFrom(const std::shared_ptr<const registry::State>& reg) const {
    return from_at == reg.get() && !from.owner_before(reg) && !reg.owner_before(from);
  }
  void Make(const std::shared_ptr<const registry::State>& reg) {
    from.reset();
    from_at = nullptr;
    agent.clear();
    cwd.clear();
    native.clear();
    source.clear();
    // In id order, so that each entry goes in at the end.
    for (const auto& [id, ses] : reg->Sessions) {
      if (!ses) continue;
      if (!ses->AgentID.empty()) agent.emplace_hint(agent.end(), id, ses->AgentID);
      cwd.emplace_hint(cwd.end(), id, ses->Cwd);
      native.emplace_hint(native.end(), id, ses->NativeID);
      source.emplace_hint(source.end(), id, "transcripts:" + ses->Runtime);
    }
    from = reg;
    from_at = reg.get();
  }
};

}  // namespace

std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>>
DeclaredDiscoveryAgents(const registry::State& reg, const engine::RepositoryDirs& dirs,
                        const workbridge::BuiltInHomeFn& built_in_home) {
  std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>>
      by;
  const workbridge::FolderResolver lookup = [&dirs](const std::string& folder) {
    auto it = dirs.find(folder);
    return it == dirs.end() ? std::string() : it->second;
  };
  for (const auto& [id, a] : reg.Agents) {
    if (!a || !a->Declared || a->DeclaredIn.empty()) continue;
    const std::string home =
        kesh::work::RepositoryKey(workbridge::homeWith(a->ID, a->DeclaredIn, built_in_home, lookup));
    if (home.empty()) continue;
    by[home][a->Name].push_back(a->ID);
  }
  return by;
}

std::string AgentName(const registry::State* reg, const std::string& id) {
  if (reg != nullptr) {
    auto it = reg->Agents.find(id);
    if (it != reg->Agents.end() && it->second && !it->second->Name.empty() &&
        it->second->Name != id)
      return it->second->Name;
  }
  return registry::SplitAgentID(id).first;
}

void AttachForgeReason(wire::Outputs& topic, const out::State& s) {
  for (wire::Output& row : topic.outputs) {
    if (row.kind != "pull_request" || !row.pr_state_detail.empty()) continue;
    const std::string normal = out::Normalise(row.ref);
    std::string alias;
    if (s.PRAlias && !normal.empty())
      if (auto it = s.PRAlias->find(normal); it != s.PRAlias->end()) alias = it->second;
    const std::string* keys[] = {&row.pr_url, &normal, &alias};
    for (const std::string* key : keys) {
      if (key->empty()) continue;
      out::Ref<out::PRState> pr = out::PRRecord(s, *key);
      if (pr && !pr->Detail.empty()) {
        row.pr_state_detail = pr->Detail;
        break;
      }
    }
  }
}

out::HorizonBuild OutputsSnapshotLocked(engine::Engine& e, Time now, const out::State& s,
                                        const engine::RepositoryDirs& dirs) {
  const config::Config& cfg = e.ConfigLocked();
  out::Inputs in;
  in.Now = now;
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg(); r != nullptr) reg = r->Model().Snapshot();
  SessionMaps& maps = e.Needs().StateOf<SessionMaps>();
  if (reg) {
    const engine::FamilyNeeds needs = e.Needs();
    in.DeclaredAgentsByRepository = DeclaredDiscoveryAgents(
        *reg, dirs, [needs](const std::string& agent) { return needs.BuiltInHome(agent); });
  }
  // The session maps serve the rows alone, and every row comes of an
  // announcement, a detection or a forge-found pull request: a state with
  // none of them reads no map, and a one-shot's is most often such a state.
  const bool has_rows = (s.Announced && !s.Announced->empty()) ||
                        (s.Detected && !s.Detected->empty()) ||
                        (s.PRDiscoveries && !s.PRDiscoveries->empty());
  const bool lend = reg && has_rows;
  if (lend) {
    if (!maps.MadeFrom(reg)) maps.Make(reg);
    // Lent to the build and taken back after it; a build that throws leaves
    // them to be made again.
    maps.from_at = nullptr;
    in.Agent = std::move(maps.agent);
    in.Cwd = std::move(maps.cwd);
    in.Native = std::move(maps.native);
    in.Source = std::move(maps.source);
  }
  // No sub-agent credits are kept yet, so no spawn credits a launch: the
  // thread map stays as the credits give it, empty.
  if (s.Receipts)
    for (const auto& [key, rec] : *s.Receipts)
      if (rec) in.Receipts.push_back(*rec);
  in.Scanned = LastScan(e);
  // Only a work store that offers its sessions' attempts gives held tasks.
  if (kesh::work::HeldAttemptReader* held = e.Needs().WorkStoreCapabilities().held; held != nullptr) {
    WorkStoreHolder holder(*held);
    in.TaskHeld = TasksHeld(&holder, s, reg);
  }
  in.Caps = out::Caps{.Review = cfg.OutputsWindow, .Working = cfg.OutputsWorkingWindow};
  in.UseGit = cfg.OutputsGit;
  registry::BlindFunc blind = e.BlindPeriods().BlindRefs(now);
  if (blind)
    in.Blind = [blind](Time at, const std::string& source) { return blind(at, source); };
  in.LocalName = missions::LocalIdentity(platform::HomeDir());
  in.AgentName = [reg](const std::string& id) { return AgentName(reg.get(), id); };
  if (std::shared_ptr<const std::vector<out::Person>> people = TeamPeople(e).load()) in.People = *people;
  if (std::shared_ptr<const out::HandoffHeads> heads = lastHandoffHeads(e); heads && *heads) in.Handoffs = *heads;
  if (std::function<bool(std::string_view)> places = places::PlacesLocked(e)) {
    in.InPlace = [places = std::move(places)](const std::string& repository) { return places(repository); };
  }
  // Borrowed by the callback for this build only.
  places::RowsPtr rows = places::RowRepositoriesLocked(e);
  in.Repositories.insert(rows->bySession.begin(), rows->bySession.end());
  in.PRRepository = [&rows](const std::string& address, Time at) {
    return places::One(rows.get(), out::PRRepositoryID(address), "produced_for", at);
  };

  out::HorizonBuild b = out::BuildOverHorizon(s, in);
  if (lend) {
    maps.agent = std::move(in.Agent);
    maps.cwd = std::move(in.Cwd);
    maps.native = std::move(in.Native);
    maps.source = std::move(in.Source);
    maps.from_at = reg.get();
  }
  AttachForgeReason(b.topic, s);
  if (std::shared_ptr<const places::WhereIndex> where = places::WhereIndexLocked(e)) {
    for (wire::Output& row : b.topic.outputs) row.where = where->Of(row.repositories);
    for (wire::Output& row : b.rows) row.where = where->Of(row.repositories);
  }
  return b;
}

SharedSlot<const std::vector<out::Person>>& TeamPeople(engine::Engine& e) {
  struct peopleSlot : SharedSlot<const std::vector<out::Person>> {};
  return e.Needs().StateOf<peopleSlot>();
}

}  // namespace kesh::topics::outputs
