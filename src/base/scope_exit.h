#pragma once
// Runs a function when the scope ends, unless dismissed:
//   kesh::ScopeExit close_fd([&] { ::close(fd); });

#include <utility>

namespace kesh {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) fn_();
  }
  void Dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace kesh
