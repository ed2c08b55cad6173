#pragma once
// Which top-level session owns each transcript file, through chains of Codex
// threads (a thread's rollout names the session or thread that started it),
// and which declared agent each launch and child thread is credited to. The
// records here are plain values; the engine keeps the current ones in its
// OwnerMemos and hands them out through EngineTranscripts (engine/engine.h).
//
// Thread safety: the records are values, read-only once handed out (they are
// shared as shared_ptr<const ...>). OwnerMemos documents its own guards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "base/sync/mutex.h"

namespace kesh::engine {

// Hashes a key given as a view the same as the stored string, so a lookup
// by view copies nothing.
struct IDHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IDSet = std::unordered_set<std::string, IDHash, std::equal_to<>>;

// Ids by view: the maps of the owner index copy no id, they view the file
// states the index holds.
using IDViews = std::unordered_map<std::string_view, std::string_view>;
using IDViewSet = std::unordered_set<std::string_view>;

// Thread id → the parent id its files record.
using ThreadParents = IDViews;
// Thread id → own id of the top-level session at the top of its chain; the
// empty id when the chain has no single top.
using ThreadRoots = IDViews;

// The owner index: the chains of Codex threads as the transcript index's
// files record them, at one owner generation of that index. Every id its
// maps view lies in one of the states it holds.
struct ownerIndex {
  uint64_t gen = 0;
  // Which of the engine's walks made it (the first is 1); a patch keeps it.
  uint64_t built = 0;
  ThreadRoots root;
  ThreadParents parent;
  // Threads whose files record two different parents.
  IDViewSet twoParents;
  std::vector<std::shared_ptr<const void>> holds;

  // Records the edge thread t → parent p (views into something the index
  // holds, or that outlives it). When t has a parent already, nothing
  // changes and the answer is whether it is p. Otherwise every thread whose
  // top was t now has p's top (empty when the edge closes a loop), and so
  // has t. Walks root's entries once.
  bool addEdge(std::string_view t, std::string_view p);
};

// The root of every thread of parent, viewing the same ids: a thread's top
// is the first id up its chain that has no parent of its own; the empty id
// when the chain meets a loop or a thread in twoParents, for that thread
// and every thread below it. Works only on its arguments.
ThreadRoots resolveRoots(const ThreadParents& parent, const IDViewSet& twoParents);

// The owner of a transcript file from its facts: for a Codex thread file
// (codex true and a thread id), the root of its direct parent when the index
// has one, else the parent itself; for any other file its session id. The
// view lives as long as index and session_id do.
std::string_view OwnerIn(const ownerIndex& index, bool codex, std::string_view thread_id,
                         std::string_view session_id);

// The own ids of every session or thread that is the direct parent of at
// least one Codex thread file, at one owner generation.
struct codexParents {
  uint64_t gen = 0;
  IDSet set;
};

// One Codex thread with an owner: its root session's registry id, its own
// id and its agent role.
struct codexThreadFact {
  std::string parent;
  std::string thread;
  std::string typ;
  friend bool operator==(const codexThreadFact&, const codexThreadFact&) = default;
};

// The facts of one walk of the transcript index, in walk order, for one
// machine id at one owner generation.
struct codexThreadFacts {
  uint64_t gen = 0;
  std::string machine;
  std::vector<codexThreadFact> list;
};

// The declared agent each launch and child thread is credited to.
struct childCredits {
  // Spawn receipt → credited agent id.
  std::map<std::string, std::string> spawn;
  // Credit key (the launching or root session's registry id, "|", the
  // thread id) → credited agent id; the empty id when a Codex thread is
  // credited to nobody.
  std::map<std::string, std::string> thread;
  friend bool operator==(const childCredits&, const childCredits&) = default;
};

// Working folder (untrimmed, as the registry records it) → the agent-id
// scope of the repository that holds it.
using creditScopes = std::map<std::string, std::string>;

// The thread the run plans recorded for a run id; "" for none. Called with
// the engine's main lock held.
using RunThreadFn = std::function<std::string(const std::string& run_id)>;

// Where the family that keeps the run plans offers their threads to the
// other families (a feature state of the engine, engine/feature_state.h).
// Guarded by the engine's main lock; empty until that family sets it.
struct RunPlanThreads {
  RunThreadFn thread_of;
};

// The engine's memos of this file's records. The threads of one holder of
// the engine's main lock reach them at once (the scan's workers, a build's
// parallel parts), so each has its own lock. Lock order: facts_mu, then
// build_mu, then patch_mu; parents_mu is a leaf.
//   patch_mu guards owners: the scan's workers patch it at once while the
//   scan holds mu_; a leaf.
//   build_mu guards walks (the owner index walks made) and is held through
//   an owner index's memo test, walk and install.
//   facts_mu guards facts and is held through its memo test and walk.
//   parents_mu guards parents and is held through its whole memo test and
//   walk, with no engine lock.
struct OwnerMemos {
  kesh::Mutex patch_mu;
  std::shared_ptr<ownerIndex> owners KESH_GUARDED_BY(patch_mu);  // absent until first use
  kesh::Mutex build_mu KESH_ACQUIRED_BEFORE(patch_mu);
  uint64_t walks KESH_GUARDED_BY(build_mu) = 0;
  kesh::Mutex facts_mu KESH_ACQUIRED_BEFORE(build_mu);
  std::shared_ptr<const codexThreadFacts> facts KESH_GUARDED_BY(facts_mu);
  kesh::Mutex parents_mu;
  std::shared_ptr<const codexParents> parents KESH_GUARDED_BY(parents_mu);
};

}  // namespace kesh::engine
