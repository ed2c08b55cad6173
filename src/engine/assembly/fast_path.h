#pragma once
// The hook fast path: the spool's drain into the registry in one write, the
// transcript paths the drained events named, the applied callback, and how
// a read of the live topics waits for the daemon's first full build.
//
// Lock order: hook_mu_ (one drain at a time) comes after the engine's scan
// mutex and before its main mutex, which the write's note takes; paths_mu_
// and published_mu_ are leaves. Safe for concurrent use once opened.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"
#include "base/time.h"

namespace kesh::hooks {
struct Event;
class Spool;
}  // namespace kesh::hooks
namespace kesh::registry {
class Registry;
}

namespace kesh::engine {

class Catalog;
class Engine;

class EngineFastPath {
 public:
  // What the fast path works on, each borrowed from the engine and living
  // as long as it.
  struct Needs {
    Engine* engine = nullptr;  // handed to the features' hooks_applied
    const Catalog* catalog = nullptr;
    hooks::Spool* spool = nullptr;  // null without a state folder: nothing drains
    registry::Registry* registry = nullptr;  // null: nothing is applied
    // Whether a working folder is one this process keeps out of; empty: none.
    std::function<bool(const std::string& folder)> keep_out;
    // Notes a drain's registry write: "" after a good one, else its error
    // (takes the engine's main mutex).
    std::function<void(std::string err)> note_write;
    // A tail pass over the registry its own write just moved.
    std::function<void()> tail_registry;
  };

  EngineFastPath() = default;
  EngineFastPath(const EngineFastPath&) = delete;
  EngineFastPath& operator=(const EngineFastPath&) = delete;

  // The most one registry write takes from the spool: a flood of hook
  // events is applied a bounded slice at a time.
  static constexpr size_t kBatchEvents = 1000;
  static constexpr size_t kBatchBytes = 1 << 20;

  // Once, at New, before any other thread.
  void Open(Needs needs);
  // Tests: smaller slices. Before the first ApplyHooks.
  void SetBatchBounds(size_t events, size_t bytes) {
    batch_events_ = events;
    batch_bytes_ = bytes;
  }
  // Drains the hook spool into the registry a slice at a time (at most
  // kBatchEvents events or kBatchBytes bytes each): each slice is one
  // registry write, its lines committed only after it, its events handed to
  // every feature that takes them (Feature::hooks_applied, no engine lock
  // held), then the applied callback and a read of the registry journal;
  // the next slice is read only then, so no more than one slice is held at
  // once. The number of events applied; the count so far when a registry
  // write fails (that slice stays claimed, and the rest waits).
  int64_t ApplyHooks(Time now);
  // Set once at start-up, before the first ApplyHooks: n events applied,
  // questions true when the open questions of the sessions named changed.
  void SetOnHooksApplied(std::function<void(int64_t n, bool questions)> fn);
  // How ReadTopics waits for the first full build (the daemon's); empty
  // outside the daemon.
  void SetAwaitFirstBuild(std::function<bool()> fn);
  // That wait; empty outside the daemon.
  std::function<bool()> AwaitFirstBuild() const;
  // The same, shared; null outside the daemon.
  std::shared_ptr<const std::function<bool()>> AwaitFirstBuildShared() const;
  // The transcript paths hook events named since the last call (at most 4096).
  std::vector<std::string> TakeHookPaths();

 private:
  // One slice: the events applied, whether the open questions moved, and
  // whether the slice was committed with more left behind it.
  struct Slice {
    int64_t n = 0;
    bool questions = false;
    bool more = false;
  };
  // Takes hook_mu_; the applied events are moved into applied.
  Slice DrainAndApply(Time now, std::vector<hooks::Event>& applied) KESH_EXCLUDES(hook_mu_, paths_mu_);

  Needs needs_;                                     // set once at Open
  std::function<void(int64_t, bool)> on_applied_;  // written once before use
  size_t batch_events_ = kBatchEvents;              // written once before use
  size_t batch_bytes_ = kBatchBytes;
  Mutex hook_mu_;
  Mutex paths_mu_;
  std::vector<std::string> hook_paths_ KESH_GUARDED_BY(paths_mu_);
  mutable Mutex published_mu_;
  std::shared_ptr<const std::function<bool()>> await_first_build_ KESH_GUARDED_BY(published_mu_);
};

}  // namespace kesh::engine
