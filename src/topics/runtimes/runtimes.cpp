/*
 * Declares the runtimes feature: how its topic is built, refreshed, probed, installed and
 * scheduled. Both builders take their rows from Rows, which also plans the next change that needs
 * no new reading. The refresh hook and the scheduled pass both lead to RefreshLimits, whose
 * recorded outcome moves the "limits" key.
 */
#include "topics/runtimes/runtimes.h"

#include <fmt/format.h>

#include "config/config.h"
#include "passes/cycles.h"
#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "topics/runtimes/limits.h"
#include "topics/runtimes/runtimes_topic.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"

namespace kesh::topics::runtimes {
namespace {

// The rows and the instant they next read differently by themselves.
std::shared_ptr<const wire::Runtimes> Rows(engine::Engine& e, Time now, engine::ClockPlan& plan) {
  // The caller holds the engine's main lock, which this call and ConfigLocked need. One now serves
  // both steps, so no flip can fall between building the rows and planning the clock.
  std::shared_ptr<const wire::Runtimes> rt = RuntimesLocked(e, now);
  plan["runtimes"] = engine::ClockTopic{
      .at = RuntimesNextFlip(rt->runtimes, e.ConfigLocked().FreshnessBudget, now)};
  return rt;
}

void BuildRuntimes(engine::UnitRun& run) {
  if (run.StandIn()) return;
  std::shared_ptr<const wire::Runtimes> rt = Rows(run.engine(), run.Now(), run.Clocks());
  run.Fast().Hold(rt);
  run.Compare("runtimes", wire::TopicValue::Of(rt));
}

void BuildRuntimesFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Runtimes> rt = Rows(run.engine(), run.Now(), run.Clocks());
  // Held before the agent rows are built, so a session of a runtime held
  // at its plan limit reads capped.
  run.Fast().Hold(rt);
  run.Out().Set(rt);
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "runtimes";
  f.units = {{.topics = {"runtimes"},
              .build = BuildRuntimes,
              .stage = wire::BuildStage::kRuntimes,
              .full = BuildRuntimesFull,
              .clocked = true,
              .interactive = true,
              .by_default = true}};
  f.edges = {{{"runtimes"}, {"sessions", "health"}, {"*"}}};
  f.memo = {
      {"limits", {"runtimes", "spend", "health"}, engine::MemoKind::kKey},
  };
  f.serve = [](engine::Engine& e) { InstallLimitsMemoKeys(e); };
  // A refresh moves the topics the limits stand behind.
  f.refresh = [](engine::Engine& e, const Context& ctx, bool children) {
    // The pass comes first, so the topics marked next are rebuilt from the outcome it recorded.
    RefreshLimits(e, ctx, children);
    e.Needs().MarkInteractive({"runtimes", "spend", "health"});
  };
  f.probe = CheckCodex;
  f.install = [](engine::Engine& e, bool daemon) {
    // Outside the daemon refresh_every stays zero unless set elsewhere, and NextRefreshAtLocked
    // then plans nothing.
    if (!daemon) return;
    SetRefreshEvery(e, e.Config().RefreshInterval);
    // Each failed refresh is said on the loop's log.
    SetOnRefreshFailed(e, [&e](const limits::RefreshResult& r, int n) {
      e.Needs().StateOf<passes::LoopLink>().Log(
          fmt::format("limits refresh failed ({} in a row): {}", n, r.Failure()));
    });
  };
  f.passes = [](engine::Engine& e) {
    passes::PassList list;
    const Duration every = e.Config().RefreshInterval;
    // A zero or negative interval turns the scheduled pass off; the refresh hook above still
    // works.
    if (every <= Duration::zero()) return list;
    list.push_back(passes::RefreshLimitsPass(
        [&e](const Context& ctx, Time now) {
          auto [until, ran] = RefreshLimitsIfDue(e, ctx, now);
          // During a hold this gives refreshed false and the hold's end; otherwise held_until is
          // zero.
          return passes::LimitsDue{.refreshed = ran, .held_until = until};
        },
        every, e.Needs().StateOf<passes::LoopLink>().Logger()));
    return list;
  };
  return f;
}

}  // namespace kesh::topics::runtimes
