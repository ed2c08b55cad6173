#pragma once
// The engine's inputs part: what one build reads from the stores before it
// builds topics (build_inputs.cpp). It is handed the stores, the features'
// states and the few engine operations the gathering calls, and owns the
// build's test pauses.
//
// Locks: Gather takes the engine's main mutex, handed in, only for the
// short store read; methods whose names end in Locked expect it held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "engine/stores.h"

namespace kesh::config {
struct Config;
}
namespace kesh::registry {
class Registry;
struct State;
struct Inputs;
}  // namespace kesh::registry
namespace kesh::upkeep {
class UpkeepTally;
}
namespace kesh::wire {
struct BuildTiming;
struct Sessions;
}  // namespace kesh::wire

namespace kesh::engine {

class Catalog;
class FeatureStates;
class Lap;

class EngineInputs {
 public:
  // What the gathering reads, each borrowed from the engine and living as
  // long as it; set once at New, before any other thread.
  struct Needs {
    Mutex* mu = nullptr;  // the engine's main mutex
    const config::Config* cfg = nullptr;
    const Catalog* catalog = nullptr;
    FeatureStates* states = nullptr;
    registry::Registry* registry = nullptr;  // null: no registry reads
    OutputsHandle* outputs = nullptr;         // null: no outputs reads
    upkeep::UpkeepTally* upkeep = nullptr;
    // The work bridge's reads, each called with mu held: the work store
    // (null: no work reads), its capabilities and the kept work error's
    // generation; and the engine's last addressed repositories, read under
    // mu.
    std::function<WorkHandle*()> work_locked;
    std::function<WorkCapabilities()> caps_locked;
    std::function<uint64_t()> err_gen_locked;
    const std::vector<std::string>* addressed = nullptr;
    // The bound of one work read (zero: kWorkReadWait), set before the
    // first build.
    std::function<Duration()> work_read_wait;
    // The credit scope of every working folder of a registry state.
    std::function<std::map<std::string, std::string>(const registry::State* st)> credit_scopes;
    // Each feature's own gathering into the inputs.
    std::function<void(BuildInputs& in)> gather_features;
    // The registry's end and status inputs without the ids' owners; mu held.
    std::function<registry::Inputs(Time now, const registry::State& st)> status_inputs_locked;
    // The standing rules' pass at now; null when they cannot be read.
    std::function<std::shared_ptr<const RulesView>(Time now)> rules;
    // Keeps the ends the store read decided on.
    std::function<void(std::shared_ptr<const registry::State> st, const registry::Inputs& in)>
        remember_ends;
    // The issue mirror's statuses over the work store's mirror tables (null
    // without them) at its journal sequence.
    std::function<std::shared_ptr<const MirrorInputs>(work::IssueMirror* mirror, int64_t seq)> mirror_inputs;
  };

  EngineInputs() = default;
  EngineInputs(const EngineInputs&) = delete;
  EngineInputs& operator=(const EngineInputs&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(n_.mu) { n_.mu->AssertHeld(); }

  // Once, at New, before any other thread.
  void Open(Needs needs) { n_ = std::move(needs); }

  // The build inputs: mostly outside mu, which it takes only for
  // StoreReadLocked. Adds its stages to timing through lap.
  BuildInputs Gather(Time now, wire::BuildTiming& timing, Lap& lap);
  // The checkout top of a working folder ("" for none), through the
  // engine's memo of checkout roots.
  std::string CheckoutRootOf(const std::string& folder);
  // Each live session's declared capacity; may wait the work-read bound
  // under mu. Empty without a reader or a live session.
  std::map<std::string, Declaration> DeclaredLocked(const wire::Sessions* sessions)
      KESH_REQUIRES(n_.mu);

  // Tests: set before the first build. The pauses before the lock wait,
  // inside the store read and after the inputs are gathered (the last is
  // the full build's).
  void SetPauses(std::function<void()> before_lock_wait, std::function<void()> during_store_read,
                 std::function<void()> after_inputs) {
    before_lock_wait_ = std::move(before_lock_wait);
    during_store_read_ = std::move(during_store_read);
    after_inputs_ = std::move(after_inputs);
  }
  void AfterInputs() const {
    if (after_inputs_) after_inputs_();
  }

 private:
  // The parts of Gather: the read under mu, the work store's last journal
  // sequence (-1 when it offers none or fails) and the work read without
  // mu.
  LockedRead StoreReadLocked(Time now) KESH_REQUIRES(n_.mu);
  static int64_t WorkSeq(const WorkCapabilities& caps);
  WorkRead ReadWork(const LockedRead& r);

  Needs n_;
  std::function<void()> before_lock_wait_;
  std::function<void()> during_store_read_;
  std::function<void()> after_inputs_;
};

}  // namespace kesh::engine
