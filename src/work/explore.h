#pragma once
// The exploration store: the reads every exploration reader goes through;
// the exploration verbs join it. SQLite implements it.

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/explore_model.h"

namespace kesh::work {

class ExploreStore {
 public:
  virtual ~ExploreStore() = default;
  // The view with its history and pull requests, in one read. Errors:
  // "work: beginning a read: %w", loadExplorationView's.
  [[nodiscard]] virtual Result<ExplorationView> GetExploration(const Context& ctx, std::string_view id) = 0;
  // The repository's explorations (every one when empty), newest first; only
  // the open ones read their questions. Errors: "work: beginning a read: %w",
  // listExplorationsOn's.
  [[nodiscard]] virtual Result<std::vector<ExplorationView>> ListExplorations(const Context& ctx,
                                                                             std::string_view repository) = 0;
};

}  // namespace kesh::work
