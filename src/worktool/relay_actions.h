#pragma once
// The work tool's actions that carry the owner's words: an answer relayed
// to a question, a draft filed or withdrawn, and a task rerouted to
// another agent or repository. Each runs one store operation behind the
// addressing checks and tells the sessions the answer concerns. Called by
// workToolCall on its thread; holds no state.

#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "worktool/actions.h"
#include "worktool/caller.h"

namespace kesh::work {
class Store;
}  // namespace kesh::work

namespace kesh::worktool {

// Records the answer as a relay by the caller's session and says who was
// told; a store refusal tells nobody.
workReply workAnswer(const Context& ctx, const config::Config& cfg, work::Store& store, const WorkCaller& caller,
                     const workArgs& a);
// action: "file" or "withdraw".
workReply workDraftDecision(const Context& ctx, const config::Config& cfg, work::Store& store,
                            const WorkCaller& caller, std::string_view action, const workArgs& a);
// Places the reroute, refuses one that cannot land, then moves the task.
workReply workReroute(const Context& ctx, work::Store& store, const WorkCaller& caller, const workArgs& a);

}  // namespace kesh::worktool
