#include "work/explore.h"

#include <string_view>
#include <vector>

#include "store/db.h"
#include "work/explore_model.h"
#include "work/read_tx.h"
#include "work/store.h"

namespace kesh::work {

Result<ExplorationView> SQLite::GetExploration(const Context&, std::string_view id) {
  return inReadTx<ExplorationView>(*this, [&](store::Db& q) { return loadExplorationView(q, id, true); });
}

Result<std::vector<ExplorationView>> SQLite::ListExplorations(const Context& ctx, std::string_view repository) {
  return inReadTx<std::vector<ExplorationView>>(
      *this, [&](store::Db& q) { return listExplorationsOn(ctx, q, repository, true); });
}

}  // namespace kesh::work
