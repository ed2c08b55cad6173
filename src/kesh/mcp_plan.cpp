/*
 * Builds the handlers behind the `plan` and `explore` tools. Making a handler makes its door once,
 * and the handler then passes that same door to mcp::RecordToolBlock with the params and caller of
 * each call. The door's action is given the store, the resolved caller and the raw arguments, runs
 * the plantool function, and repacks its reply as text, isError and wrote.
 */
#include "kesh/mcp_plan.h"

#include <string>

#include "kesh/mcp_work.h"
#include "cli/work/plan_readings.h"
#include "mcp/work_frame.h"
#include "plantool/explore_tool.h"
#include "plantool/plan_tool.h"
#include "work/store.h"
#include "worktool/caller.h"
#include "worktool/tell_amended.h"

namespace kesh::cli {

namespace {

using PlanToolDoor = mcp::WorkDoor<work::SQLite, worktool::WorkCaller>;

plantool::planToolReaders PlanReaders() {
  plantool::planToolReaders r;
  r.live = cliLaneLive;
  r.servedBy = cliPlanServed;
  r.docs = cliPlanDocs;
  r.mirelItems = planMirelItems;
  r.tell = worktool::tellAmended;
  return r;
}

PlanToolDoor MakePlanToolDoor(const config::Config& cfg) {
  // The action holds its own copies of cfg and the readers because the handler keeps it and runs
  // it long after this function has returned. A captured reference to cfg would tie every later
  // call to the lifetime of the caller's object.
  return StoreToolDoor(cfg, "plan",
                       [cfg, readers = PlanReaders()](const Context& ctx, work::SQLite& store,
                                                      const worktool::WorkCaller& caller, std::string_view arguments) {
                         plantool::planToolReply r = plantool::planToolCall(ctx, cfg, store, caller, arguments, readers);
                         return mcp::ActionOutcome{std::move(r.text), r.isError, r.wrote};
                       });
}

PlanToolDoor MakeExploreToolDoor(const config::Config& cfg) {
  return StoreToolDoor(cfg, "explore",
                       [cfg](const Context& ctx, work::SQLite& store, const worktool::WorkCaller& caller,
                             std::string_view arguments) {
                         plantool::exploreToolReply r = plantool::exploreToolCall(ctx, cfg, store, caller, arguments);
                         return mcp::ActionOutcome{std::move(r.text), r.isError, r.wrote};
                       });
}

}  // namespace

mcp::ToolHandler ExploreToolHandler(const config::Config& cfg) {
  return [door = MakeExploreToolDoor(cfg)](const mcp::ToolCall& c) {
    return mcp::RecordToolBlock(c.params, c.caller, door);
  };
}

mcp::ToolHandler PlanToolHandler(const config::Config& cfg) {
  return [door = MakePlanToolDoor(cfg)](const mcp::ToolCall& c) {
    return mcp::RecordToolBlock(c.params, c.caller, door);
  };
}

}  // namespace kesh::cli
