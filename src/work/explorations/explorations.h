#pragma once
// The explorations room as one object over the core: an exploration's
// reads, opening it, its rounds, research and questions, moving it on, and
// the rounds' pass. It implements ExploreStore.
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns it, and the core and the rooms below it outlive it; several threads
// may call it at once, as they may the core.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/core.h"
#include "work/explorations/explore.h"

namespace kesh::work {

class Explorations : public ExploreStore {
 public:
  explicit Explorations(Core& core);

  // The exploration reads (explore.h), each in one read-only transaction.
  [[nodiscard]] Result<ExplorationView> GetExploration(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<std::vector<ExplorationView>> ListExplorations(const Context& ctx,
                                                                     std::string_view repository) override;
  // The explorer's working verbs (explore.h).
  [[nodiscard]] Result<Exploration> OpenExploration(const Context& ctx, OpenExplorationReq req) override;
  [[nodiscard]] Result<ExplorationRound> StartRound(const Context& ctx, StartRoundReq req) override;
  [[nodiscard]] Result<ExplorationView> RefreshRound(const Context& ctx, RefreshRoundReq req) override;
  [[nodiscard]] Result<ExplorationResearch> AddResearch(const Context& ctx, AddResearchReq req) override;
  [[nodiscard]] Result<HumanRequest> AskRound(const Context& ctx, AskRoundReq req) override;
  [[nodiscard]] Result<ExplorationView> HandExploration(const Context& ctx, MoveExplorationReq req) override;
  [[nodiscard]] Result<ExplorationView> ShelveExploration(const Context& ctx, MoveExplorationReq req) override;
  [[nodiscard]] Result<ExplorationView> ReopenExploration(const Context& ctx, MoveExplorationReq req) override;
  [[nodiscard]] Result<std::vector<std::string>> EndRounds(const Context& ctx, Time now) override;
  [[nodiscard]] Result<std::vector<SilentRound>> SilentRounds(const Context& ctx) override;
  [[nodiscard]] Status SettleRounds(const Context& ctx, Time now) override;
  // SettleRounds' asking half over rounds already read.
  [[nodiscard]] Status askSilent(const Context& ctx, const std::vector<SilentRound>& silent);

 private:
  Core& core_;  // outlives this
};

}  // namespace kesh::work
