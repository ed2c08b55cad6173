#pragma once
// The daemon's side of a plan's documents: the inputs as the engine sees
// them (its outputs snapshot, its work store, and the plan's worktrees
// located at most once per request), and the bridge's helpers that pick
// refs out of words and find the link each one opens.
//
// Takes no engine lock; the locate function is safe for concurrent use.

#include <memory>
#include <string_view>

#include "base/context.h"
#include "planview/documents.h"
#include "topics/work/work_detail.h"
#include "work/core/plan_derive.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::registry {
struct State;
}

namespace kesh::topics::work {

// The task-detail bridge's helpers for a plan's documents.
planview::docLinks planDocLinks();

// The plan repository's worktrees, found through the folder of an agent
// declared in it, listed through outputs::ListWorktrees(). reg may be null.
detailLocations planLocations(const Context& ctx, const registry::State* reg, std::string_view repository);

// A locate function over one answer of find, run on first use; every later
// or concurrent caller gets that same answer (a concurrent one waits).
planview::locateFn locateOnce(std::function<detailLocations()> find);

// The inputs of one request: the engine's outputs snapshot (none without an
// outputs store), its work store and the plan's locate function. The facts
// read's error comes back for the request to report.
planview::planDocsInAnswer planDocsInOf(engine::Engine& e, const Context& ctx, const kesh::work::PlanView& view);

}  // namespace kesh::topics::work
