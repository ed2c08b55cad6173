#pragma once
// `kesh plan list` and `kesh plan show`: the plan store's views with what
// the owner's own process can add to them — where each task step's task
// stands (from the daemon's work topic, else from the store alone), who
// serves a plan in motion, whether a lane has a live session, the plan's
// documents and the project manager's queue items — each with its fallback
// when its source is not there. The plan tool reuses the servers, documents
// and queue readings.
//
// One thread. The servers reading and the lane test are each made at most
// once per command, and only when first asked.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "planview/coordinator.h"
#include "plantool/plan_texts.h"
#include "plantool/plan_tool.h"
#include "work/core/plan_derive.h"
#include "work/plans/plan_words.h"
#include "work/verbs.h"

namespace kesh::outputs {
struct State;
}

namespace kesh::cli {

// The repository of the working folder as the engine's index names it;
// empty when the folder cannot be read or lies in none.
std::string cliHereRepository();

// The verbs: the text on out and 0, or one line on err and 1.
// With json, the plans as one JSON document instead of the text.
int runPlanList(std::FILE* out, std::FILE* err, bool json = false);
int runPlanShow(std::string_view id, std::FILE* out, std::FILE* err, bool json = false);

// The views with the task standings laid on, and the note saying they
// come from the store alone (empty when they came from the daemon, or when
// none was computed). store may be null.
struct cliStandings {
  std::vector<work::PlanView> views;
  std::string note;
};
cliStandings withCLIStandings(const Context& ctx, const config::Config& cfg, work::Store* store,
                              std::vector<work::PlanView> views);

// The coordinator test and the served text of a view, sharing one servers
// reading made when either is first used. Both borrow store, which must
// outlive them.
using cliServed = plantool::planServed;
cliServed cliPlanServed(const Context& ctx, const config::Config& cfg, work::Store& store,
                        const std::vector<work::PlanView>& views);
// Who serves every plan of the machine; none at the first reading that
// fails, and none unless a given view is in motion.
std::optional<plantool::PlanServerMap> cliPlanServersRead(const Context& ctx, const config::Config& cfg,
                                                          work::Store& store,
                                                          const std::vector<work::PlanView>& views);

// The outputs store's step records; `ok` false when they could not be read.
struct cliSteps {
  std::shared_ptr<const outputs::State> state;  // keeps `steps` alive
  const planview::StepRecords* steps = nullptr;
  bool ok = false;
};
cliSteps cliStatedSteps(const config::Config& cfg);

// Whether a lane has a live session in a repository; reads the registry at
// its first question. Empty for a blank state folder.
work::LaneLive cliLaneLive(const config::Config& cfg);

// The plan's documents (without outputs when there is no outputs.db), every
// one shown.
plantool::planDocsText cliPlanDocs(const Context& ctx, const config::Config& cfg, work::Store& store,
                                   const work::PlanView& view);

// The project manager's queue items of the plan, as lines; none when the
// queue does not read.
std::vector<std::string> planMirelItems(const Context& ctx, work::Store& store, std::string_view plan);

// The bounds of the daemon reads; tests shorten them.
struct planReadBounds {
  Duration sessions_and_runs = 3 * kSecond;
  Duration dial = 2 * kSecond;
};
planReadBounds& planReadBoundsForTesting();

}  // namespace kesh::cli
