#pragma once
// The state a feature keeps in the engine beside its topics (counters,
// values it publishes to verbs, test seams): one object per type, each type
// owned and named by the feature, made on first use and living as long as
// the engine. The engine never knows the types.
//
//   struct AgentsState { std::atomic<int64_t> builds{0}; };  // the feature's
//   e.States().Of<AgentsState>().builds.fetch_add(1);
//
// Thread safety: Of is safe for concurrent use (its mutex is a leaf); the
// objects guard themselves, each as its header says.

#include <map>
#include <memory>
#include <mutex>

namespace kesh::engine {

class FeatureStates {
 public:
  template <class T>
  T& Of() {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& p = values_[KeyOf<T>()];
    if (!p) p = std::make_shared<T>();
    return *static_cast<T*>(p.get());
  }

 private:
  // One address per type, the same in every translation unit.
  template <class T>
  static const void* KeyOf() {
    static const char key = 0;
    return &key;
  }

  std::mutex mu_;
  std::map<const void*, std::shared_ptr<void>> values_;
};

}  // namespace kesh::engine
