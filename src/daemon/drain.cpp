/*
 * Shuts work down in a fixed order: admission stops, children are killed, the waits run side by
 * side, and the flush comes last so that replies queued by the awaited work are still counted. One
 * context bounds the waits and the flush together. WaitDone turns a plain blocking call into such
 * a wait, and Sentence words the finished report.
 */
#include "daemon/drain.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kesh::daemon {

std::string DrainReport::Sentence() const {
  // Adding half a millisecond before the truncating division rounds to nearest: 10001.6 ms becomes
  // 10002.1, then 10002.
  const std::string t = FormatDuration((took + kMillisecond / 2) / kMillisecond * kMillisecond);
  if (cut.empty()) return "kesh: drained in " + t;
  return "kesh: drain cut at " + t + " — still running: " + Join(cut, "; ");
}

DrainReport DrainDaemon(Duration bound, const DrainSteps& steps) {
  const Clock& clock = steps.clock ? *steps.clock : SystemClock();
  DrainReport r;
  const Time start = clock.Now();
  if (steps.stop_admission) steps.stop_admission();
  if (steps.heartbeat) steps.heartbeat(start);
  if (steps.kill_children) r.killed = steps.kill_children();
  // The bound starts here, after the children are killed, while took also counts the earlier
  // steps.
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  // One slot per wait, sized up front: each thread writes its own slot without a lock, and the
  // slots are read after the joins.
  std::vector<int64_t> left(steps.waits.size(), 0);
  {
    std::vector<std::thread> running;
    for (size_t i = 0; i < steps.waits.size(); ++i) {
      if (!steps.waits[i].wait) continue;
      Result<std::thread> t = StartThread(steps.waits[i].name, [&, i] { left[i] = steps.waits[i].wait(ctx); });
      if (t) {
        running.push_back(std::move(*t));
        continue;
      }
      // Waited for here instead, within the same bound.
      Log(fmt::format("kesh: the drain waits for {} in turn: {}", steps.waits[i].name, t.error().text()));
      left[i] = steps.waits[i].wait(ctx);
    }
    for (std::thread& t : running) t.join();
  }
  for (size_t i = 0; i < steps.waits.size(); ++i)
    if (left[i] > 0) r.cut.push_back(fmt::format("{} ({})", steps.waits[i].name, left[i]));
  if (steps.flush.wait) {
    if (int64_t n = steps.flush.wait(ctx); n > 0)
      r.cut.push_back(fmt::format("{} ({})", steps.flush.name, n));
  }
  if (steps.heartbeat) steps.heartbeat(start);
  r.took = clock.Now() - start;
  cancel();
  return r;
}

std::function<int64_t(const Context&)> WaitDone(std::function<void()> blocking) {
  return [blocking = std::move(blocking)](const Context& ctx) -> int64_t {
    // Shared with the detached thread, which may close it after this wait has given up and
    // returned.
    auto finished = std::make_shared<Signal>();
    Status started = StartDetached("a drain step", [blocking, finished] {
      blocking();
      finished->Close();
    });
    if (!started) {
      // Unwatched it could outlast the bound: counted as left, not waited for.
      Log(fmt::format("kesh: a drain step was not waited for: {}", started.error().text()));
      return 1;
    }
    while (!finished->IsClosed()) {
      // Looks once more, so that a step finishing just as the context ends counts as done.
      if (ctx.IsDone()) return finished->IsClosed() ? 0 : 1;
      finished->WaitFor(5 * kMillisecond);
    }
    return 0;
  };
}

}  // namespace kesh::daemon
