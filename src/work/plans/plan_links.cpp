/*
 * Works out which stopped plan was followed by which newer one, and decides whether a new plan may
 * name an older plan as the one it replaces. planLinks derives the pairs in memory from plan rows,
 * first from what plans name outright and then from plans that share an exploration. planReplaces
 * loads the named plan and, if it is stopped, feeds the repository's plans through planLinks to
 * see whether a successor exists already. Refusals and read failures both come back as errors,
 * while an empty string means that no plan was named.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/plans/plans.h"
#include "work/core/repository.h"

namespace kesh::work {

// Gives -1 for an id that is not "P-" followed by digits, so callers can compare ids without a
// separate error path. "P-12" gives 12 and "P-007" gives 7, while "P-", "P-1a" and a number too
// large for int64_t give -1.
int64_t planNumber(std::string_view id) {
  if (!id.starts_with("P-")) return -1;
  std::string_view rest = id.substr(2);
  if (rest.empty()) return -1;
  // from_chars accepts a leading minus, so without this loop "P--5" would come out as -5.
  for (char c : rest)
    if (c < '0' || c > '9') return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc{} || p != rest.data() + rest.size()) return -1;
  return n;
}

namespace {

PlanLink linkOf(const Plan& p) {
  return PlanLink{.ID = p.ID,
                  .Title = p.Title,
                  .NeverStarted = p.State == "stopped" && !p.StartedAt,
                  .StoppedAt = p.StoppedAt};
}

}  // namespace

// The result is keyed by plan id, and a plan in the middle of a chain has both sides set. If P-2
// replaces P-1 and P-3 replaces P-2, the entry for P-2 holds P-1 in Replaces and P-3 in
// ReplacedBy.
std::map<std::string, planLinkPair> planLinks(const std::vector<Plan>& plans) {
  std::vector<const Plan*> sorted;
  for (const Plan& p : plans) sorted.push_back(&p);
  // Ascending order decides the ties below, because emplace keeps the first entry: if P-5 and P-7
  // both name P-3, then P-5 is its successor. Ids without a number sort first as -1.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Plan* a, const Plan* b) { return planNumber(a->ID) < planNumber(b->ID); });
  std::map<std::string, const Plan*> byID;
  for (const Plan* p : sorted) byID.emplace(p->ID, p);

  std::map<std::string, std::string> next;  // old → new; the first kept
  for (const Plan* p : sorted) {
    if (p->ReplacesID.empty()) continue;
    auto it = byID.find(p->ReplacesID);
    if (it == byID.end()) continue;
    const Plan& old = *it->second;
    // The strictly lower number rules out a plan that names itself and keeps links pointing from
    // lower to higher numbers, so they cannot form a circle.
    if (old.State != "stopped" || planNumber(old.ID) >= planNumber(p->ID)) continue;
    if (!SameRepository(old.Repository, p->Repository)) continue;
    next.emplace(old.ID, p->ID);
  }
  std::map<std::string, std::vector<const Plan*>> chains;
  for (const Plan* p : sorted)
    if (!p->Exploration.empty()) chains[p->Exploration].push_back(p);
  // Stopped plans that nobody named get a second chance here, through plans with the same
  // Exploration. A link found in the first pass wins.
  for (const auto& [_, group] : chains) {
    for (size_t i = 0; i < group.size(); ++i) {
      const Plan& old = *group[i];
      if (old.State != "stopped" || next.contains(old.ID)) continue;
      const int64_t n = planNumber(old.ID);
      for (size_t j = i + 1; j < group.size(); ++j) {
        const Plan& cand = *group[j];
        if (planNumber(cand.ID) <= n) continue;
        // The nearest higher number in the group settles it, match or not. With P-1 stopped, P-2
        // naming P-9 and P-3 naming nothing, the search ends at P-2 and P-1 stays without a
        // successor.
        if (cand.ReplacesID.empty() || cand.ReplacesID == old.ID) next.emplace(old.ID, cand.ID);
        break;
      }
    }
  }
  std::map<std::string, planLinkPair> out;
  for (const auto& [oldID, newID] : next) {
    const Plan& o = *byID.at(oldID);
    const Plan& n = *byID.at(newID);
    out[oldID].ReplacedBy = linkOf(n);
    out[newID].Replaces = linkOf(o);
  }
  return out;
}

Result<std::vector<Plan>> repositoryPlans(const Context&, store::Db& q, std::string_view repository) {
  const std::string what = fmt::format("work: reading the plans of {}", ShortRepositoryName(repository, {}));
  // Rows with an empty repository_key are fetched as well, so the SameRepository test on each row
  // makes the final choice.
  static const std::string sql =
      fmt::format("SELECT {} FROM plans WHERE repository_key IN (?, '')", kPlanColumns);
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, RepositoryKey(repository));
  std::vector<Plan> out;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    auto p = scanPlan(row);
    if (!p) return ::kesh::Fail(Wrap(std::move(p).error(), what));
    if (SameRepository(p->Repository, repository)) out.push_back(std::move(*p));
    return Ok();
  }));
  return out;
}

Result<std::string> planReplaces(const Context& ctx, store::Db& q, std::string_view named,
                                 std::string_view repository) {
  const std::string id(TrimSpace(named));
  if (id.empty()) return std::string();
  auto old = loadPlanRow(q, id);
  if (!old) return ::kesh::Fail(std::move(old).error());
  // Another repository's plan is refused whatever its state.
  if (!SameRepository(old->Repository, repository))
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is a plan of {}, not of {} — a plan replaces a plan of its own repository.", id,
        ShortRepositoryName(old->Repository, {}), ShortRepositoryName(repository, {}))));
  if (old->State == "draft")
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is still a draft — stop it first (kesh plan stop {} --note \"…\"), then create the plan that "
        "replaces it.",
        id, id)));
  // The successor is derived rather than read from this plan's row, so the repository's plans are
  // loaded. A plan can therefore be refused because of a shared exploration, even when no other
  // plan names it.
  if (old->State == "stopped") {
    auto plans = repositoryPlans(ctx, q, repository);
    if (!plans) return ::kesh::Fail(std::move(plans).error());
    auto links = planLinks(*plans);
    if (auto it = links.find(id); it != links.end() && it->second.ReplacedBy)
      return ::kesh::Fail(MakeRefusal(
          fmt::format("{} is already replaced by {} — a plan is replaced once.", id, it->second.ReplacedBy->ID)));
    return id;
  }
  const std::string state = old->State == "in_motion" ? "in motion" : old->State;
  return ::kesh::Fail(MakeRefusal(fmt::format(
      "{} is {} — stop it first (kesh plan stop {} --note \"…\"), then create the plan that replaces it.", id,
      state, id)));
}

}  // namespace kesh::work
