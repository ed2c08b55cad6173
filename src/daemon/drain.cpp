#include "daemon/drain.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "base/strings.h"

namespace kesh::daemon {

std::string DrainReport::Sentence() const {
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
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  std::vector<int64_t> left(steps.waits.size(), 0);
  {
    std::vector<std::thread> running;
    for (size_t i = 0; i < steps.waits.size(); ++i) {
      if (!steps.waits[i].wait) continue;
      running.emplace_back([&, i] { left[i] = steps.waits[i].wait(ctx); });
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
    auto finished = std::make_shared<Signal>();
    std::thread([blocking, finished] {
      blocking();
      finished->Close();
    }).detach();
    while (!finished->IsClosed()) {
      if (ctx.IsDone()) return finished->IsClosed() ? 0 : 1;
      finished->WaitFor(5 * kMillisecond);
    }
    return 0;
  };
}

}  // namespace kesh::daemon
