/*
 * Works out which plans vanished between one pulled board and the next without an explanation, and
 * keeps them for a limited time. Each board is indexed by login, machine and plan id, and the old
 * index is checked against the new one. Plans of machines that are offline, or that report having
 * left plans out, are not called gone. The index only points into the board; what is returned is
 * copied out of it.
 */
#include "team/pulled/gone.h"

#include "team/pulled/merge.h"
#include "team/pulled/order.h"

namespace kesh::team {
namespace {

std::string macKey(std::string_view login, std::string_view machine) {
  std::string k;
  k.append(login).append("/").append(machine);
  return k;
}

// Where one plan of a board comes from; borrowed from the board.
struct sourceRef {
  // These pointers hold only while the board lives unchanged; drawn makes the copy that may
  // outlast it.
  const BoardPerson* person;
  const BoardMachine* machine;
  const Summary* summary;
  const SummaryPlan* plan;
  std::string mac;
};

// The plans of the board's online machines by row id, a later one
// replacing an earlier; nothing copied but the labels.
std::map<std::string, sourceRef> sourceRefs(const Board& b) {
  std::map<std::string, sourceRef> out;
  // Offline is judged at the board's own instant, so an old board gives the same answer later.
  const Time ref = boardInstant(b);
  for (const BoardPerson& p : b.people) {
    const std::map<std::string, std::string> labels = personMacNames(ref, p);
    for (const BoardMachine& m : p.machines) {
      const Summary* s = machineSummary(p, m);
      if (s == nullptr || macOffline(m, ref)) continue;
      const auto label = labels.find(m.id);
      // A missing or empty label falls back to the machine's name.
      const std::string mac =
          label != labels.end() && !label->second.empty() ? label->second : m.name;
      for (const SummaryPlan& plan : s->plans)
        out.insert_or_assign(goneKey(p.login, m.id, plan.id), sourceRef{&p, &m, s, &plan, mac});
    }
  }
  return out;
}

// gone_at is left at zero here; goneSince fills it in.
gonePlan drawn(const sourceRef& r) {
  const BoardPerson& p = *r.person;
  return gonePlan{.row = *r.plan,
                  .login = p.login,
                  .name = p.name.empty() ? p.login : p.name,
                  .machine = r.machine->id,
                  .mac = r.mac,
                  .at = r.machine->received_at,
                  .questions = r.summary->questions,
                  .gone_at = Time{}};
}

}  // namespace

std::map<std::string, gonePlan> planSources(const Board* b) {
  std::map<std::string, gonePlan> out;
  if (b == nullptr) return out;
  for (const auto& [id, r] : sourceRefs(*b)) out.emplace(id, drawn(r));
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
      // A left-out record whose two counts add up to zero explains nothing, so the machine is not
      // accounted for.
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
  const std::map<std::string, sourceRef> after = sourceRefs(next);
  const std::set<std::string> accounted = accountedMacs(&next);
  std::set<std::string> taken;
  std::vector<gonePlan> out;
  auto explained = [&](const std::string& id, std::string_view login, std::string_view machine) {
    return after.contains(id) || taken.contains(id) || accounted.contains(macKey(login, machine));
  };
  // Remembered plans go first, so they keep their first gone_at; taken then stops the previous
  // board from adding them again with a later one.
  for (const gonePlan& g : remembered) {
    const std::string id = goneKey(g.login, g.machine, g.row.id);
    if (explained(id, g.login, g.machine) || arrived - g.gone_at > kGoneWindow) continue;
    if (g.row.ended_at && arrived - *g.row.ended_at > kGoneWindow) continue;
    taken.insert(id);
    out.push_back(g);
  }
  if (prev != nullptr) {
    for (const auto& [id, r] : sourceRefs(*prev)) {
      if (explained(id, r.person->login, r.machine->id)) continue;
      const std::optional<Time>& ended = r.plan->ended_at;
      // Here a plan exactly at the limit is dropped, while the remembered ones above are still
      // kept at theirs.
      if (ended && arrived - *ended >= kGoneEndedWindow) continue;
      gonePlan kept = drawn(r);
      kept.gone_at = arrived;
      taken.insert(id);
      out.push_back(std::move(kept));
    }
  }
  // Remembered and newly gone plans were appended in turn; sorting by key makes one order of them.
  SortByKey(
      out, [](const gonePlan& g) { return goneKey(g.login, g.machine, g.row.id); }, byKeyText);
  return out;
}

}  // namespace kesh::team
