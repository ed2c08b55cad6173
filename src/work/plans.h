#pragma once
// The plan store's reads: one plan whole with its history and links, one
// plan's row, the plans of a repository newest first, the plans that
// replaced one another, and the lanes whose front holds several task steps.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/plan_derive.h"
#include "work/plan_model.h"
#include "work/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class SQLite;

// The plan reads; each public read sees one state of the store.
class PlanStore {
 public:
  virtual ~PlanStore() = default;
  [[nodiscard]] virtual Result<PlanView> GetPlan(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Result<::kesh::work::Plan> PlanRow(const Context& ctx, std::string_view id) = 0;
  // An empty repository lists every repository's plans.
  [[nodiscard]] virtual Result<std::vector<PlanView>> ListPlans(const Context& ctx,
                                                               std::string_view repository) = 0;
  // Plan id → the sessions whose attempts took its task steps, removed
  // steps included, by plan then session; no ids, no query. The pairs read
  // before a failed iteration stay in out.
  [[nodiscard]] virtual Status PlanClaimSessions(const Context& ctx, const std::vector<std::string>& plans,
                                                 std::map<std::string, std::vector<std::string>>& out) = 0;
};

// ---- links ----

// The number after "P-"; -1 for any other id.
int64_t planNumber(std::string_view id);

struct planLinkPair {
  std::optional<PlanLink> ReplacedBy;
  std::optional<PlanLink> Replaces;
};
// Plan id → its links, for the plans that have one.
std::map<std::string, planLinkPair> planLinks(const std::vector<Plan>& plans);
// The rows of the repository, those with an unfilled key included. Error:
// "work: reading the plans of %s: %w".
[[nodiscard]] Result<std::vector<Plan>> repositoryPlans(const Context& ctx, store::Db& q,
                                                        std::string_view repository);
// The id a new plan of the repository may store as replaced ("" when none
// was named); else a Refusal, or loadPlanRow's and repositoryPlans' errors.
[[nodiscard]] Result<std::string> planReplaces(const Context& ctx, store::Db& q, std::string_view named,
                                               std::string_view repository);

// ---- reads ----

// The plan's derived view with its events, history facts, paused task
// steps and links; a missing plan is the Refusal "there is no plan %s.".
[[nodiscard]] Result<PlanView> getPlanOn(const Context& ctx, store::Db& q, std::string_view id);
// The plans of the repository (every repository when empty), highest
// number first; only plans in motion are derived, through the memo when
// one is given. Errors: "work: reading the plans: %w", "work: counting the
// plans' steps: %w", and the reads' own.
[[nodiscard]] Result<std::vector<PlanView>> listPlansOn(const Context& ctx, store::Db& q,
                                                        std::string_view repository, deriveMemo* memo);
// One Blocker per step id, in order; "unknown step" for an id naming no
// step. Plans are derived through the memo, or one of the call's own.
[[nodiscard]] Result<std::vector<Blocker>> stepBlockers(const Context& ctx, const SQLite& s, store::Db& q,
                                                        deriveMemo* memo, const std::vector<std::string>& ids);

// ---- fronts ----

// The crowded lane fronts, in order of each lane's first step.
std::vector<LaneFront> LanesAtFront(const PlanView& v);
// One sentence per crowded front.
std::vector<std::string> OrderingWords(const PlanView& v);

}  // namespace kesh::work
