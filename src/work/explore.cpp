/*
 * Answers exploration reads from SQLite. Both methods hand a loader to one helper that keeps a
 * read transaction open around it, so the queries behind a single result see the same state of the
 * database.
 */
#include "work/explore.h"

#include <string_view>
#include <vector>

#include "store/db.h"
#include "work/explore_model.h"
#include "work/store.h"

namespace kesh::work {

namespace {

// Runs read in one read-only transaction, rolled back when done.
template <class T, class F>
Result<T> inExploreRead(SQLite& s, F&& read) {
  auto lease = s.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: beginning a read"));
  auto tx = (*lease)->BeginRead();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: beginning a read"));
  // The result is kept before the rollback, whose own status is dropped because a read leaves
  // nothing to undo.
  Result<T> r = read(**lease);
  (void)tx->Rollback();
  return r;
}

}  // namespace

Result<ExplorationView> SQLite::GetExploration(const Context&, std::string_view id) {
  return inExploreRead<ExplorationView>(*this, [&](store::Db& q) { return loadExplorationView(q, id, true); });
}

Result<std::vector<ExplorationView>> SQLite::ListExplorations(const Context& ctx, std::string_view repository) {
  return inExploreRead<std::vector<ExplorationView>>(
      *this, [&](store::Db& q) { return listExplorationsOn(ctx, q, repository, true); });
}

}  // namespace kesh::work
