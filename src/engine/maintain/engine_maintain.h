#pragma once
// The engine's maintainer part: the engine's one maintainer (started,
// running, stopped), the host it runs over, the count of maintain passes and
// the passes' test stand-ins; and the maintain pass itself (maintain.cpp),
// which rebuilds the plan's topics from a clone of the engine's fast inputs.
//
// Locks: maint_start_mu_ is a leaf. The pass, the held keys, the warm test
// and the stand-ins take the engine's main mutex, handed in; the stand-ins
// are guarded by it. Safe for concurrent use once opened.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "engine/maintain/maintain.h"
#include "wire/snapshot.h"

namespace kesh::engine {

class Catalog;
class Doors;
class Engine;
class FeatureStates;
class JournalTails;
class Maintainer;
class MaintainHost;
class MaintainerDoor;
class MemoBook;
struct FastInputs;
struct MaintainConfig;

// The maintain pass's test seams.
struct MaintainPassSeams {
  // Unit index → a stand-in for the unit's builder, giving topic values
  // that the pass compares and holds in this order; it may throw.
  std::map<size_t, std::function<std::vector<std::pair<std::string, wire::TopicValue>>(
                       Time now, const FastInputs& f)>>
      units;
};

class EngineMaintain {
 public:
  // What the part works on, each borrowed from the engine and living as
  // long as it.
  struct Needs {
    Engine* engine = nullptr;  // handed to the units' builders
    Mutex* mu = nullptr;  // the engine's main mutex
    const Catalog* catalog = nullptr;
    const Clock* clock = nullptr;
    // The engine's fast inputs; read and replaced with mu held.
    std::shared_ptr<FastInputs>* fast = nullptr;
    // The features' own states (the reminder notes' due set is dropped at
    // each pass).
    FeatureStates* states = nullptr;
    // The journal tails, whose clocks a pass plans and whose marks Unsend
    // sets again.
    std::function<JournalTails&()> journal;
    // Keeps what the engine reads of a pass's gathered inputs outside the
    // fast inputs (with mu held).
    std::function<void(const BuildInputs& in)> took_inputs;
    // Ends a pass that went well, with mu held (the reminder notes' hand-over).
    std::function<void()> after_pass;
    // The host a started maintainer runs over.
    std::shared_ptr<MaintainHost> host;
  };

  EngineMaintain() = default;
  ~EngineMaintain();
  EngineMaintain(const EngineMaintain&) = delete;
  EngineMaintain& operator=(const EngineMaintain&) = delete;

  // Once, at New, before any other thread.
  void Open(Needs needs) { needs_ = std::move(needs); }

  // Starts the engine's one maintainer over the host, or returns the one
  // already running and ignores cfg. Once it has stopped, a new one may be
  // started. cfg.clock defaults to the engine's.
  std::shared_ptr<Maintainer> Start(MaintainConfig cfg) KESH_EXCLUDES(maint_start_mu_);
  // The same without the loop thread: the caller steps the maintainer
  // (tests).
  std::shared_ptr<Maintainer> StartStepped(MaintainConfig cfg) KESH_EXCLUDES(maint_start_mu_);
  // The running maintainer; null when none runs.
  std::shared_ptr<Maintainer> Running() const KESH_EXCLUDES(maint_start_mu_);
  // The maintainer behind door stopped: it is no longer the running one.
  void Stopped(const MaintainerDoor* door) KESH_EXCLUDES(maint_start_mu_);
  // Whether a completed full build has left fast inputs. Takes mu.
  bool Warm() const;
  // Rebuilds the plan's topics from a clone of the fast inputs; on the
  // maintainer's thread only, with no engine lock held. A failing unit
  // leaves the fast inputs as they were and comes back as its WakePanic.
  PassOutcome Pass(Time now, const PassPlan& p);
  int64_t Maintained() const { return maintained_.load(); }
  // The key held for every topic of the contract, as the next pass compares
  // against it (a key not yet known is computed and kept); none before the
  // first build.
  std::optional<std::map<std::string, std::string>> HeldKeys();
  // The same keys, shared with the fast inputs instead of copied.
  std::optional<std::map<std::string, std::shared_ptr<const std::string>>> SharedHeldKeys();
  // Makes the next pass send these topics again: their held keys become
  // kUnsentKey and they are re-marked whole (no kick). The maintainer's.
  void Unsend(const std::vector<std::string>& topics);
  // Tests: set before any pass runs (a maintain pass's unit stand-ins).
  void SetPassSeams(MaintainPassSeams s);

 private:
  class PassRun;  // one maintain pass (maintain.cpp)

  std::shared_ptr<Maintainer> Install(MaintainConfig cfg, bool thread) KESH_EXCLUDES(maint_start_mu_);

  Needs needs_;  // set once at Open
  std::atomic<int64_t> maintained_{0};
  MaintainPassSeams pass_seams_;  // the engine's main mutex
  mutable Mutex maint_start_mu_;
  std::shared_ptr<Maintainer> maintainer_ KESH_GUARDED_BY(maint_start_mu_);
};

// The host a maintainer runs over: the engine's marks, tails, builds and
// passes (engine_maintain.cpp). scan_mu: the engine's scan mutex, which a
// wake takes when no scan holds it; doors and memo: the engine's
// interactive marks with the maintainer's door, and its memo book.
std::shared_ptr<MaintainHost> NewEngineMaintainerHost(Engine& e, kesh::Mutex& scan_mu, Doors& doors, MemoBook& memo,
                                                      std::shared_ptr<const Catalog> catalog);

}  // namespace kesh::engine
