#pragma once
// A value derived from one published registry state, made again only when
// a different state is asked about. Published states never change, so the
// value stays right for as long as the same state is the one given; the
// memo holds the state only weakly, and a state freed meanwhile never
// matches a new one that took its address.
//
// Not safe for concurrent use: the owner guards it (usually the engine's
// main lock).

#include <memory>
#include <utility>

#include "registry/model.h"

namespace kesh::registry {

template <class T>
class StateMemo {
 public:
  // The value for st, from make(const State*) when st is not the state of
  // the value held; a null st is a state of its own.
  template <class Make>
  const T& Of(const std::shared_ptr<const State>& st, Make&& make) {
    if (!held_ || !Same(st)) {
      value_ = std::forward<Make>(make)(st.get());
      owner_ = st;
      null_ = st == nullptr;
      held_ = true;
    }
    return value_;
  }

  // Forgets the value: the next Of makes it again.
  void Reset() { held_ = false; }

 private:
  bool Same(const std::shared_ptr<const State>& st) const {
    if (st == nullptr) return null_;
    return !null_ && owner_.lock() == st;
  }

  T value_{};
  std::weak_ptr<const State> owner_;
  bool null_ = false;
  bool held_ = false;
};

}  // namespace kesh::registry
