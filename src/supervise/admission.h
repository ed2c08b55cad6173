#pragma once
// Admission: a counter of work in flight that refuses new work once closed
// and can be drained to zero within a deadline. The socket server enters one
// per command it runs, the daemon's loop one per timed pass; at shutdown the
// daemon closes them and drains them within its bound.
//
// Safe for concurrent use. The Admission must outlive every release it gave.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace kesh::supervise {

class Admission {
 public:
  // Counts the unit out. Copyable; calling it again (or through a copy)
  // does nothing.
  using Release = std::function<void()>;

  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Counts one unit in; none once closed.
  [[nodiscard]] std::optional<Release> Enter();
  // Refuses every later Enter.
  void Close();
  // Waits until nothing is in flight or ctx ends, and returns how many units
  // were still in flight (0 when drained). The counter is closed when Drain
  // returns; Drain itself does not refuse entries while it waits.
  int64_t Drain(const Context& ctx);

  int64_t InFlight() const;
  bool Closed() const;

 private:
  void Leave();

  mutable std::mutex mu_;  // guards the fields below
  int64_t n_ = 0;
  bool closed_ = false;
  std::shared_ptr<Signal> zero_;  // made by Drain, fired when n_ returns to 0
};

}  // namespace kesh::supervise
