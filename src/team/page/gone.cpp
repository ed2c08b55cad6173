#include "team/page/gone.h"

#include "team/page/merge.h"
#include "team/page/order.h"

namespace kesh::team {
namespace {

std::string macKey(std::string_view login, std::string_view machine) {
  std::string k;
  k.append(login).append("/").append(machine);
  return k;
}

}  // namespace

std::map<std::string, gonePlan> planSources(const Board* b) {
  std::map<std::string, gonePlan> out;
  if (b == nullptr) return out;
  const Time ref = boardInstant(*b);
  for (const BoardPerson& p : b->people) {
    const std::map<std::string, std::string> labels = personMacNames(ref, p);
    for (const BoardMachine& m : p.machines) {
      const Summary* s = machineSummary(p, m);
      if (s == nullptr || macOffline(m, ref)) continue;
      const auto label = labels.find(m.id);
      for (const SummaryPlan& plan : s->plans) {
        out[goneKey(p.login, m.id, plan.id)] = gonePlan{
            .row = plan,
            .login = p.login,
            .name = p.name.empty() ? p.login : p.name,
            .machine = m.id,
            .mac = label != labels.end() && !label->second.empty() ? label->second : m.name,
            .at = m.received_at,
            .questions = s->questions,
            .gone_at = Time{}};
      }
    }
  }
  return out;
}

std::set<std::string> accountedMacs(const Board* b) {
  std::set<std::string> out;
  if (b == nullptr) return out;
  const Time ref = boardInstant(*b);
  for (const BoardPerson& p : b->people) {
    for (const BoardMachine& m : p.machines) {
      if (macOffline(m, ref)) {
        out.insert(macKey(p.login, m.id));
        continue;
      }
      const Summary* s = machineSummary(p, m);
      if (s != nullptr && s->plans_left_out &&
          s->plans_left_out->cap + s->plans_left_out->full > 0) {
        out.insert(macKey(p.login, m.id));
      }
    }
  }
  return out;
}

std::vector<gonePlan> goneSince(const Board* prev, const std::vector<gonePlan>& remembered,
                                const Board& next, Time arrived) {
  const std::map<std::string, gonePlan> after = planSources(&next);
  const std::set<std::string> accounted = accountedMacs(&next);
  std::set<std::string> taken;
  std::vector<gonePlan> out;
  auto explained = [&](const std::string& id, const gonePlan& g) {
    return after.contains(id) || taken.contains(id) ||
           accounted.contains(macKey(g.login, g.machine));
  };
  for (const gonePlan& g : remembered) {
    const std::string id = goneKey(g.login, g.machine, g.row.id);
    if (explained(id, g) || arrived - g.gone_at > kGoneWindow) continue;
    if (g.row.ended_at && arrived - *g.row.ended_at > kGoneWindow) continue;
    taken.insert(id);
    out.push_back(g);
  }
  for (const auto& [id, g] : planSources(prev)) {
    if (explained(id, g)) continue;
    if (g.row.ended_at && arrived - *g.row.ended_at >= kGoneEndedWindow) continue;
    gonePlan kept = g;
    kept.gone_at = arrived;
    taken.insert(id);
    out.push_back(std::move(kept));
  }
  SortByKey(
      out, [](const gonePlan& g) { return goneKey(g.login, g.machine, g.row.id); }, byKeyText);
  return out;
}

}  // namespace kesh::team
