#include "daemon/click_clock.h"

#include <fmt/format.h>

#include "daemon/pprof_trace.h"

namespace kesh::daemon {

std::string LogID(std::string_view id) {
  if (id.empty() || id.size() > 64) return "-";
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    if (!ok) return "-";
  }
  return std::string(id);
}

ClickClock::ClickClock(std::string id, Time start, LineSink logf, const Clock* clock)
    : id_(LogID(id)), start_(start), logf_(std::move(logf)), clock_(clock) {}

ClickClock ClickClock::Start(std::string_view id, LineSink logf, const Clock& clock) {
  const Time now = clock.Now();
  ClickClock c(std::string(id), now, std::move(logf), &clock);
  c.MarkAt("received", now);
  return c;
}

ClickClock ClickClock::Silent(std::string_view id, const Clock& clock) {
  return ClickClock(std::string(id), clock.Now(), nullptr, &clock);
}

void ClickClock::Mark(std::string_view stage) const {
  if (!logf_ && !StageTraceOn()) return;
  MarkAt(stage, clock_ ? clock_->Now() : Now());
}

void ClickClock::MarkAt(std::string_view stage, Time at) const {
  if (logf_) logf_(Line(stage, at));
  // In a stage trace, the click from its receipt to this stage.
  if (StageTraceOn()) {
    const StageClock::time_point end = StageClock::now();
    RecordStage("click", fmt::format("click {}", stage),
                end - std::chrono::duration_cast<StageClock::duration>(at - start_), end);
  }
}

std::string ClickClock::Line(std::string_view stage, Time at) const {
  const int64_t us = (at - start_).count() / 1000;
  const Civil c = ToCivil(at);
  return fmt::format("click {} {} +{} µs at={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", id_,
                     stage, us, c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanosecond / 1000);
}

}  // namespace kesh::daemon
