#pragma once
// The daemon's own stage trace: while a trace window is open (the profiling
// endpoint's /debug/pprof/trace), the daemon's builds, passes, publications
// and click stages are recorded as spans, and the window is handed back as
// Chrome trace-event JSON that a trace viewer opens. With no window open a
// stage costs one relaxed atomic load.
//
// Thread safety: every function is safe for concurrent use. At most one
// window is open at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesh::daemon {

using StageClock = std::chrono::steady_clock;

// The most spans one window keeps; later ones are counted, not kept.
inline constexpr size_t kMaxTraceSpans = 200000;

// True while a window is open.
bool StageTraceOn();

// Records one finished stage of the given kind ("build", "pass",
// "publication", "click") when a window is open; a span that began before
// the window opened is cut at its start.
void RecordStage(std::string_view kind, std::string_view name, StageClock::time_point start,
                 StageClock::time_point end);

// A stage that records itself from its construction to its destruction.
class ScopedStage {
 public:
  ScopedStage(std::string_view kind, std::string_view name);
  ~ScopedStage();
  ScopedStage(const ScopedStage&) = delete;
  ScopedStage& operator=(const ScopedStage&) = delete;

 private:
  std::string_view kind_;
  std::string name_;
  std::optional<StageClock::time_point> start_;
};

// An open trace window; Finish closes it and gives the JSON.
class StageTraceWindow {
 public:
  // None when another window is open.
  static std::optional<StageTraceWindow> Open();
  StageTraceWindow(StageTraceWindow&& other) noexcept : open_(other.open_) { other.open_ = false; }
  StageTraceWindow& operator=(StageTraceWindow&&) = delete;
  ~StageTraceWindow();

  // Closes the window: {"traceEvents":[...],"displayTimeUnit":"ms",...},
  // one complete event ("ph":"X") a span, times in microseconds from the
  // window's start, the thread that ran it as "tid".
  std::string Finish();

 private:
  StageTraceWindow() : open_(true) {}
  bool open_;
};

}  // namespace kesh::daemon
