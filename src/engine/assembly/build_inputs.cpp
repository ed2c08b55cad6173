// The build inputs: what one build reads from the stores, mostly outside the
// engine lock, with one bounded read of the work store.
#include "engine/assembly/build_inputs.h"
#include "planview/documents.h"
#include "planview/inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "engine/catalog.h"
#include "engine/assembly/inputs_part.h"
#include "engine/feature_state.h"
#include "engine/memo.h"
#include "engine/open_ids.h"
#include "engine/mirel_names.h"
#include "registry/bind.h"
#include "builtins/builtins.h"
#include "config/config.h"
#include "repos/checkout_resolver.h"
#include "outputs/store.h"
#include "registry/kept_owners.h"
#include "registry/store.h"
#include "upkeep/upkeep.h"
#include "work/board/snapshot.h"
#include "workbridge/repository_index.h"

namespace kesh::engine {
namespace {

using outputs::RepositoryKey;

Duration ReadWait(Duration d) { return d > Duration::zero() ? d : kWorkReadWait; }

// Under the engine's main lock.
struct pidOwnersKept : registry::KeptOwners {};

}  // namespace

std::vector<std::string> WorkRepositories(const registry::State* reg,
                                          const std::vector<std::string>& addressed,
                                          const RepositoryDirs& dirs) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  auto take = [&](const std::string& id) {
    std::string key = RepositoryKey(id);
    if (key.empty() || !taken.insert(key).second) return;
    out.push_back(id);
  };
  if (reg != nullptr) {
    // Agents is keyed by id, so this walks them in sorted id order.
    for (const auto& [id, a] : reg->Agents) {
      std::string dir = builtins::DeclaringDir(a->DeclaredIn).first;
      if (dir.empty()) continue;
      auto it = dirs.find(dir);
      if (it != dirs.end()) take(it->second);
    }
  }
  for (const auto& id : addressed) take(id);
  return out;
}

std::function<std::pair<std::string, Time>(const std::string&)> DeclaredOf(
    std::shared_ptr<const std::map<std::string, Declaration>> m) {
  return [m](const std::string& id) -> std::pair<std::string, Time> {
    if (m) {
      auto it = m->find(id);
      if (it != m->end()) return {it->second.Capacity, it->second.At};
    }
    return {};
  };
}

BuildInputs EngineInputs::Gather(Time now, wire::BuildTiming& timing, Lap& lap) {
  using S = wire::BuildStage;
  BuildInputs in;
  registry::Registry* reg = n_.registry;
  if (reg != nullptr) {
    auto seq = reg->LastJournalSeq();
    in.seqs.Registry = seq ? *seq : -1;
  }
  auto* out = OutputsDb(n_.outputs);
  if (out != nullptr) {
    auto seq = out->LastJournalSeq();
    in.seqs.Outputs = seq ? *seq : -1;
  }
  timing.Add(S::kInputs, lap.Next());

  // The folders and the credit scopes are resolved here, outside the lock:
  // the resolver may run git the first time it meets a checkout. The
  // features' own gathering (the project manager's marks among them) reads
  // them.
  std::shared_ptr<const registry::State> st = reg ? reg->Model().Snapshot() : nullptr;
  in.repo_dirs = workbridge::repositoryDirsFrom(st.get(), nullptr);
  in.mirel_declaring = mirelDeclaringFor(st.get());
  in.credit_scopes = n_.credit_scopes(st.get());
  n_.gather_features(in);
  timing.Add(S::kGitDirs, lap.Next());
  if (out != nullptr) in.forge = out->Snapshot();
  timing.Add(S::kForge, lap.Next());

  if (before_lock_wait_) before_lock_wait_();
  LockedRead locked;
  {
    MutexLock lock(*n_.mu);
    timing.Add(S::kLockWait, lap.Next());
    locked = StoreReadLocked(now);
  }
  timing.Add(S::kStoreRead, lap.Next());
  in.rules = n_.rules(now);
  timing.Add(S::kRules, lap.Next());
  n_.upkeep->RefreshUpkeep(now);
  timing.Add(S::kUpkeep, lap.Next());

  if (locked.store != nullptr) {
    n_.remember_ends(locked.reg, locked.status);
    in.seqs.Work = WorkSeq(locked.caps);
    in.mirror = n_.mirror_inputs(locked.caps.mirror, in.seqs.Work);
    // Without a board read the store has nothing for the work topics yet:
    // reading it would only report that as a failure on every build.
    if (locked.caps.board != nullptr) {
      in.work = ReadWork(locked);
      in.work_repos = WorkRepositories(locked.reg.get(), in.work->addressed, in.repo_dirs);
    }
  }
  timing.Add(S::kInputs, lap.Next());
  return in;
}

int64_t EngineInputs::WorkSeq(const WorkCapabilities& caps) {
  WorkJournalSeq* j = caps.seq;
  if (j == nullptr) return -1;
  auto seq = j->LastJournalSeq(Context::Background());
  return seq ? *seq : -1;
}

LockedRead EngineInputs::StoreReadLocked(Time now) {
  if (during_store_read_) during_store_read_();
  LockedRead r;
  if (!n_.work_locked) return r;
  r.store = n_.work_locked();
  if (r.store == nullptr) return r;
  r.caps = n_.caps_locked();
  r.addressed = *n_.addressed;
  r.err_gen = n_.err_gen_locked();
  if (registry::Registry* reg = n_.registry) {
    r.reg = reg->Model().Snapshot();
    // The end decisions check each claim against its owner.
    r.status = n_.status_inputs_locked(now, *r.reg);
    r.status.PIDOwner = n_.states->Of<pidOwnersKept>().Of(r.reg, r.status.RecoveredPID);
  }
  return r;
}

WorkRead EngineInputs::ReadWork(const LockedRead& r) {
  WorkRead out;
  out.addressed = r.addressed;
  out.err_gen = r.err_gen;
  // The bound is a real wait on the store, whatever clock the engine keeps.
  auto [ctx, cancel] = WithTimeout(Context::Background(), ReadWait(n_.work_read_wait()));
  WorkSnapshotter* board = r.caps.board;
  if (board == nullptr) {
    out.err = Error(Code::kFailedPrecondition, "engine: the work store offers no board read");
    cancel();
    return out;
  }
  Result<WorkTopic> topic = board->Snapshot(ctx);
  if (!topic) {
    out.err = Wrap(std::move(topic).error(), "engine: reading the work store");
    cancel();
    return out;
  }
  out.topic = std::move(*topic);
  out.addressed.clear();
  std::vector<std::string> task_ids;
  if (out.topic.store) {
    for (const auto& a : out.topic.store->Agents) {
      if (!a.Repository.empty()) out.addressed.push_back(a.Repository);
      for (const auto& t : a.Tasks) task_ids.push_back(t.ID);
    }
  }
  if (PlanStepsReader* steps = r.caps.plan_steps) {
    auto got = steps->PlanStepsOf(ctx, task_ids);
    if (got) {
      out.plan_steps = std::move(*got);
    } else {
      out.plan_steps_err = std::move(got).error();
    }
  }
  // Only the tasks before a waiting hand-off are asked for: the plans topic
  // attaches what those hand-offs work from and nothing else.
  if (out.topic.store && out.topic.store->PlansRead && !out.topic.store->PlansErr) {
    Result<PlanTaskFacts> facts =
        planview::taskFactsOf(ctx, r.caps.reader, planview::waitingHandoffInputs(out.topic.store->Plans));
    if (facts) out.plan_inputs = std::move(*facts);
  }
  if (StripStore* strips = r.caps.strips) {
    auto set = strips->StripSettings(ctx);
    if (set) {
      out.strip_set = *set;
      out.strips = StripsFacts{n_.cfg->StateDir, *set, false};
    }
  }
  cancel();
  return out;
}

std::map<std::string, Declaration> EngineInputs::DeclaredLocked(const wire::Sessions* sessions) {
  DeclarationsReader* reader = n_.caps_locked ? n_.caps_locked().declarations : nullptr;
  if (reader == nullptr || sessions == nullptr) return {};
  // *sessions outlives the read, so the ids are views into it.
  const std::vector<std::string_view> ids = OpenSessionIdsOf(*sessions);
  if (ids.empty()) return {};
  auto [ctx, cancel] = WithTimeout(Context::Background(), ReadWait(n_.work_read_wait()));
  auto got = reader->DeclaredCapacities(ctx, ids);
  cancel();
  return got ? std::move(*got) : std::map<std::string, Declaration>{};
}

std::string EngineInputs::CheckoutRootOf(const std::string& folder) {
  return n_.states->Of<CheckoutRoots>().RootOf(folder);
}

}  // namespace kesh::engine
