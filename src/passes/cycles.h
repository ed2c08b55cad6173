#pragma once
// Pass declarations with the loop's own logging and rules around operations
// that a feature supplies: the outputs cycle and the run observations; and
// what the loop running the passes lends the code that declares them.
//
// The operations are called on the pass's thread and must be safe there;
// what they capture must outlive the loop.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/line_sink.h"
#include "base/time.h"
#include "passes/pass.h"

namespace kesh::passes {

// What the loop running a program's declared passes lends the code that
// declares them, kept where that code finds it (the engine's feature
// states): the loop's progress lines, the wake-up of its build and a way to
// start one of its passes now. Each does nothing until the loop's owner sets
// it, and again once it is cleared. Safe for concurrent use; what is lent is
// called with no lock held.
class LoopLink {
 public:
  void SetLog(LineSink log);
  void SetWake(std::function<void()> wake);
  // start: true when the named pass started.
  void SetStart(std::function<bool(std::string_view name)> start);

  void Log(std::string_view line) const;
  // A sink writing through Log; this link must outlive it.
  LineSink Logger() const;
  void Wake() const;
  // False when nothing is lent or the pass did not start.
  bool Start(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  LineSink log_;
  std::function<void()> wake_;
  std::function<bool(std::string_view)> start_;
};

struct OutputsScan {
  int64_t sessions = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

struct OutputsOps {
  std::function<OutputsScan(Time)> scan;  // required
  std::function<void()> fold;             // the announced PRs folded in; may be unset
  // Telling, in order; skipped while sending into sessions is switched off.
  std::vector<std::function<void(Time)>> tell;
  // Whether sending into sessions is switched off; unset: the process switch.
  std::function<bool()> messaging_off;
  // Log the two lines of a cycle that read nothing new too (the timing
  // level, KESH_BUILD_TIMING): an idle daemon's log stays quiet otherwise.
  bool log_idle = false;
};

// "outputs": reads the outputs and logs "outputs: …", wakes the build
// through wake, folds and tells, then logs the cycle's "outputs cycle: …";
// the lines are written when the scan read new bytes, or under log_idle.
Pass OutputsPass(OutputsOps ops, Duration period, LineSink logf, std::function<void()> wake);

struct LimitsDue {
  bool refreshed = false;
  Time held_until{};  // when not refreshed: refreshes are held back until then
};

// "limits refresh": a refresh wakes the build; a refresh held back logs
// once per new hold when the next try is.
Pass RefreshLimitsPass(std::function<LimitsDue(const Context&, Time)> refresh, Duration period,
                       LineSink logf);

struct ObserveServed {
  std::string run;
  Time hook_at{};
  Duration read_took{};
};
struct ObserveResult {
  bool changed = false;
  std::vector<ObserveServed> served;
};

// "observe": logs each commit served and how long after its hook; runs
// again at once while wanted says so.
Pass ObservePass(std::function<ObserveResult(const Context&, Time)> observe,
                 std::function<bool()> wanted, Duration period, LineSink logf);


}  // namespace kesh::passes
