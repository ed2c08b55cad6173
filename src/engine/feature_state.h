#pragma once
// The state a feature keeps in the engine beside its topics (counters,
// values it publishes to verbs, test seams): one object per type, each type
// owned and named by the feature, made on first use and living as long as
// the engine. The engine never knows the types.
//
//   struct AgentsState { std::atomic<int64_t> builds{0}; };  // the feature's
//   e.Needs().StateOf<AgentsState>().builds.fetch_add(1);
//
// Thread safety: Of is safe for concurrent use (its mutex is a leaf); the
// objects guard themselves, each as its header says.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include "base/sync/mutex.h"

namespace kesh::engine {

class FeatureStates {
 public:
  template <class T>
  T& Of() {
    kesh::MutexLock lock(mu_);
    std::shared_ptr<void>& p = values_[KeyOf<T>()];
    if (!p) {
      p = std::make_shared<T>();
      if constexpr (requires(T& t) { t.Stop(); }) {
        T* t = static_cast<T*>(p.get());
        stops_.push_back([t] { t->Stop(); });
      }
    }
    return *static_cast<T*>(p.get());
  }

  // Calls Stop of every state that has one, in the order they were made:
  // the engine's first step on its way out, so a state's own threads end
  // while every other state still exists. Runs with no lock held.
  void StopAll() {
    std::vector<std::function<void()>> stops;
    {
      kesh::MutexLock lock(mu_);
      stops = stops_;
    }
    for (const auto& stop : stops) stop();
  }

 private:
  // One address per type, the same in every translation unit.
  template <class T>
  static const void* KeyOf() {
    static const char key = 0;
    return &key;
  }

  kesh::Mutex mu_;
  std::map<const void*, std::shared_ptr<void>> values_ KESH_GUARDED_BY(mu_);
  std::vector<std::function<void()>> stops_;
};

}  // namespace kesh::engine
