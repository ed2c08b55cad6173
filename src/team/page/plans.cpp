#include "team/page/plans.h"

#include <set>
#include <string>

#include "base/json_record.h"
#include "team/gate.h"
#include "team/guard.h"
#include "team/page/merge.h"

namespace kesh::team {
namespace {

bool travels(std::string_view state) {
  return state == "in_motion" || state == "done" || state == "stopped";
}

bool countsAdmitted(const wire::PlanCounts& c) {
  if (c.total < 0) return false;
  for (int64_t n : {c.done, c.failed, c.waits_mirel, c.in_hand, c.waiting_on_you, c.ready,
                    c.not_yet}) {
    if (n < 0 || n > c.total) return false;
  }
  return true;
}

bool rowAdmitted(const SummaryPlan& p) {
  if (p.unreadable || p.title.empty()) return false;
  // The guard bounds every text before a pattern runs over it.
  for (std::string_view v : {std::string_view(p.id), std::string_view(p.title),
                             std::string_view(p.repo), std::string_view(p.state),
                             std::string_view(p.hash)}) {
    if (!allowsFreeText(v)) return false;
  }
  return isPlanID(p.id) && travels(p.state) && countsAdmitted(p.counts);
}

}  // namespace

std::vector<SummaryPlan> admitPlans(const std::vector<SummaryPlan>& rows, int64_t& not_shown) {
  std::vector<SummaryPlan> out;
  std::set<std::string, std::less<>> ids;
  for (const SummaryPlan& p : rows) {
    if (out.size() >= kMaxPlanRows || !rowAdmitted(p) || ids.contains(p.id)) {
      ++not_shown;
      continue;
    }
    ids.insert(p.id);
    SummaryPlan kept = p;
    kept.waits.clear();
    for (size_t i = 0; i < p.waits.size(); ++i) {
      if (i == kMaxPlanWaits) {
        ++not_shown;  // one for the whole rest
        break;
      }
      const SummaryPlanWait& w = p.waits[i];
      if (allowsFreeText(w.step) && isStepKey(w.step) && isStepKind(w.kind) &&
          allowsFreeText(w.task)) {
        kept.waits.push_back(w);
      } else {
        ++not_shown;
      }
    }
    out.push_back(std::move(kept));
  }
  return out;
}

const Summary* machineSummary(const BoardPerson& p, const BoardMachine& m) {
  if (m.freshest) return p.summary.decoded ? &*p.summary.decoded : nullptr;
  return m.admitted ? &*m.admitted : nullptr;
}

bool macOffline(const BoardMachine& m, Time ref) {
  if (m.presence == "offline") return true;
  return !m.freshest && ref - m.received_at > kMachineDay;
}

std::optional<Summary> offlinePlans(std::string_view raw) {
  Result<Summary> s = json::Decode<Summary>(raw);
  if (!s) return std::nullopt;
  int64_t thrown = 0;
  Summary out;
  out.plans = admitPlans(s->plans, thrown);
  return out;
}

}  // namespace kesh::team
