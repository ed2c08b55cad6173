/*
 * Runs the two exploration reads, each inside one read-only transaction over the core, so a view's
 * parts come from the same snapshot.
 */
#include "work/explorations/explore.h"

#include <string_view>
#include <vector>

#include "store/db.h"
#include "work/core/explore_model.h"
#include "work/core/read_tx.h"
#include "work/explorations/explorations.h"

namespace kesh::work {

Explorations::Explorations(Core& core) : core_(core) {}

Result<ExplorationView> Explorations::GetExploration(const Context&, std::string_view id) {
  // `true` asks for the events too; the verbs that return a view pass false here.
  return inReadTx<ExplorationView>(core_, [&](store::Db& q) { return loadExplorationView(q, id, true); });
}

Result<std::vector<ExplorationView>> Explorations::ListExplorations(const Context& ctx, std::string_view repository) {
  return inReadTx<std::vector<ExplorationView>>(
      core_, [&](store::Db& q) { return listExplorationsOn(ctx, q, repository, true); });
}

}  // namespace kesh::work
