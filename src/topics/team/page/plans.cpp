/*
 * Builds the teammates' plans section and the plan fields of the person cards from one board.
 * Plans are admitted by repository and age and gathered by login, and then the gone plans that no
 * online machine still sends join them. Each person's plans become rows and are sorted, and after
 * that the people are sorted, because a person's place depends on their rows. planLayout then
 * works on the finished order, where the folds take the front of each list. The cards come last,
 * from row ids kept aside, because the groups themselves have been moved into the section by then.
 */
#include "topics/team/page/plans.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/json_record.h"
#include "team/gate.h"
#include "team/guard.h"
#include "team/pulled/merge.h"
#include "team/pulled/keep_if.h"
#include "team/pulled/order.h"
#include "topics/team/page/plans_layout.h"
#include "platform/words.h"
#include "team/words.h"

namespace kesh::team {

// A plan with no end time is never old here. The comparison is strict, so a plan that ended
// exactly 24 hours ago still passes, one of 23 hours stays and one of 25 goes.
bool endedLongAgo(const SummaryPlan& p, Time now) {
  return p.ended_at && now - *p.ended_at > kPlanShownWindow;
}

// The table starts on Sunday, so it relies on a weekday counted from 0 for Sunday: 3 March 2026
// gives 2, which is "Tue".
std::string PlansOffline(std::string_view mac, Time since, int64_t n) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  return fmt::format("{} offline since {} · {} not shown", mac, kDays[ToCivil(since).weekday],
                     plural(n, "plan"));
}

// The run past n stops at the first row not marked "seal", so callers must pass ids with those
// rows in front; a later one would land in the fold. With n = 3 and five ids of which the first
// four are marked, four are shown and the fold counts 1.
std::pair<std::vector<std::string>, std::optional<wire::PlanFold>> personFold(
    const std::vector<std::string>& ids, const rowsByID& by_row, int64_t n,
    std::string_view name, bool mine, const foldSentence& sentence) {
  // A negative n is raised to 0 before the cast, since as a size_t it would become huge and show
  // everything.
  size_t shown = std::min(ids.size(), static_cast<size_t>(std::max<int64_t>(n, 0)));
  while (shown < ids.size()) {
    const auto it = by_row.find(ids[shown]);
    // An id without a row ends the run just as an unmarked row does.
    if (it == by_row.end() || it->second.mark != "seal") break;
    ++shown;
  }
  std::vector<std::string> first(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(shown));
  // Returning here keeps every fold's count at 1 or more.
  if (shown == ids.size()) return {std::move(first), std::nullopt};
  const std::vector<std::string> rest(ids.begin() + static_cast<ptrdiff_t>(shown), ids.end());
  const int64_t left = static_cast<int64_t>(rest.size());
  return {std::move(first), wire::PlanFold{.count = left,
                                           .sentence = sentence(left, name, mine),
                                           .detail = breakdown(rest, by_row),
                                           .fold = PlansShowRecent(name, mine, n)}};
}

// Ids without a row are skipped, so the counts can add up to less than the number of ids.
std::string breakdown(const std::vector<std::string>& ids, const rowsByID& by_row) {
  std::map<std::string, int64_t, std::less<>> counts;
  for (const std::string& id : ids)
    if (const auto it = by_row.find(id); it != by_row.end()) ++counts[it->second.plan.state];
  return wire::PlanStatesLine(counts);
}

namespace {

// One person's share of the section while it is built.
struct planGroup {
  // Moved into the section once the people are sorted; after that ids is what is still read of
  // this record.
  wire::TeamPlanGroup g;
  std::vector<sourcedPlan> rows;
  // Admitted plans per offline machine, keyed by its label, so machines that share a label add
  // into one count.
  std::map<std::string, int64_t> off_mac;
  std::map<std::string, Time> off_at;
  // Row ids in sorted order, hidden ones included, for the person's card.
  std::vector<std::string> ids;
  bool seal = false;
  // Stays at its default for a person who has withheld lines but no rows.
  Time newest;
};

}  // namespace

// With a null board the gone plans are still read, but no first names are loaded. The view flag
// matters at one point: whether a machine with nothing but left-out plans earns its owner a group.
// Rows under construction point into the board's summaries, so the board must stay unchanged
// during the call.
teammatePlansOut teammatePlans(const TopicInputs& in, const State& st, const Membership& m,
                               const Board* board, const std::vector<gonePlan>& gone,
                               const MachineSet& this_mac, std::vector<wire::TeamPerson>& people,
                               bool view) {
  teammatePlansOut result;
  wire::TeammatePlans& out = result.section;
  out.label = "Teammates' plans";
  out.note = fmt::format(
      "Read only. Sent from your teammates' {}; only a plan's owner can answer or change it.",
      platform::kWords.machines);
  planReader reader{.login = st.login, .now = in.now, .names = {}};
  // The first names are read only for the plans shown, so they are taken
  // with the first group: a board with no plans (thousands of quiet
  // teammates) makes no table of them.
  bool named = false;
  // Loads the whole board's names at once and at most once; the flag makes later calls return
  // straight away.
  const auto nameEveryone = [&] {
    if (named || board == nullptr) return;
    named = true;
    for (const BoardPerson& p : board->people)
      reader.names[p.login] = FirstName(p.name.empty() ? p.login : p.name);
  };

  std::map<std::string, planGroup> groups;
  std::vector<std::string> order;
  // The map keeps references to its groups valid while others are added, and order remembers who
  // came first. The name given on the first call for a login stands, except that the reader's own
  // login is shown as "You".
  auto groupOf = [&](const std::string& login, const std::string& name) -> planGroup& {
    nameEveryone();
    auto it = groups.find(login);
    if (it == groups.end()) {
      planGroup g;
      g.g.login = login;
      g.g.name = login == st.login ? "You" : name;
      it = groups.emplace(login, std::move(g)).first;
      order.push_back(login);
    }
    return it->second;
  };

  // Keys of the plans that online machines send now. An offline machine's plans are not entered,
  // so they do not suppress a gone plan.
  std::set<std::string> live;
  // Each sending machine's questions by task, for its rows' waits; a deque
  // keeps each index where the rows point at it.
  std::deque<std::unordered_map<std::string_view, std::string_view>> addressees;
  if (board != nullptr) {
    // Whether a machine is offline is judged at the board's own instant, while plan ages are
    // measured from in.now.
    const Time ref = boardInstant(*board);
    for (const BoardPerson& p : board->people) {
      const std::map<std::string, std::string> labels = personMacNames(ref, p);
      const std::string display = p.name.empty() ? p.login : p.name;
      for (const BoardMachine& mach : p.machines) {
        const Summary* s = machineSummary(p, mach);
        const bool offline = macOffline(mach, ref);
        // The last report of plans stands in when an offline machine has no summary; an online
        // machine without one is passed over.
        if (s == nullptr && offline && mach.off_plans) s = &*mach.off_plans;
        if (s == nullptr) continue;
        // The reader's plans on this machine are left out, but those on their other machines stay
        // and appear under "You".
        if (p.login == st.login && this_mac.contains(mach.id)) continue;
        const auto label = labels.find(mach.id);
        const std::string mac =
            label != labels.end() && !label->second.empty() ? label->second : mach.name;
        std::vector<const SummaryPlan*> rows;
        for (const SummaryPlan& plan : s->plans)
          if (m.Has(plan.repo) && !endedLongAgo(plan, in.now)) rows.push_back(&plan);
        // An online machine with no admitted plans still gets a group when it left some out, so
        // that the withheld line has somewhere to go; a workspace view drops it.
        if (rows.empty() && !(s->plans_left_out && !view)) continue;
        planGroup& g = groupOf(p.login, display);
        if (offline) {
          // An offline machine adds to a count and gives no rows. The count can be 0 when it is
          // here only for its left-out plans.
          g.off_mac[mac] += static_cast<int64_t>(rows.size());
          g.off_at[mac] = mach.received_at;
          continue;
        }
        auto& by_task = addressees.emplace_back();
        by_task.reserve(s->questions.size());
        // The keys are views into the summary's questions. If a task has several questions, the
        // first one's addressee is kept.
        for (const SummaryQuestion& q : s->questions) by_task.try_emplace(q.task, q.addressee);
        for (const SummaryPlan* plan : rows) {
          live.insert(goneKey(p.login, mach.id, plan->id));
          // The plan and its questions are not copied: row and questions stay empty, and sent and
          // asked point at the summary's own.
          g.rows.push_back({.plan = gonePlan{.row = {},
                                             .login = p.login,
                                             .name = display,
                                             .machine = mach.id,
                                             .mac = mac,
                                             .at = mach.received_at,
                                             .questions = {},
                                             .gone_at = Time{}},
                            .gone = false,
                            .sent = plan,
                            .asked = &s->questions,
                            .addressees = &by_task});
        }
        if (s->plans_left_out) {
          // The call to groupOf above has already loaded the first names, which this needs.
          const std::string owner = reader.nameOf(p.login) + "'s";
          if (s->plans_left_out->cap > 0) {
            g.g.withheld.push_back(fmt::format("{} more of {} plans not sent: {} sends at most {}.",
                                               s->plans_left_out->cap, owner, mac, kMaxPlanRows));
          }
          if (s->plans_left_out->full > 0) {
            g.g.withheld.push_back(
                fmt::format("{} more of {} plans not sent: the summary from {} was full.",
                            s->plans_left_out->full, owner, mac));
          }
        }
      }
    }
  }

  // A gone plan is dropped if an online machine sends it again, if its repository is not the
  // team's, or if either its disappearance or its end is more than 24 hours past. One gone for an
  // hour stays, one gone for 25 is dropped.
  for (const gonePlan& gp : gone) {
    const std::string id = goneKey(gp.login, gp.machine, gp.row.id);
    if (live.contains(id) || !m.Has(gp.row.repo) || in.now - gp.gone_at > kPlanShownWindow ||
        endedLongAgo(gp.row, in.now)) {
      continue;
    }
    if (gp.login == st.login && this_mac.contains(gp.machine)) continue;
    groupOf(gp.login, gp.name).rows.push_back({.plan = gp, .gone = true});
  }

  std::map<std::string, Time> changed;
  for (const std::string& login : order) {
    planGroup& g = groups.at(login);
    std::vector<wire::TeamPlanRow> rows;
    for (const sourcedPlan& sp : g.rows) {
      auto [row, on_me] = reader.row(sp);
      // The time, the links and newest are taken before the row is moved into rows below.
      changed[row.row] = sp.row().changed_at;
      if (!sp.gone) {
        for (const SummaryPlanWait& w : on_me) {
          if (w.kind != "task" || w.task.empty()) continue;
          // Only a plan still being sent gives links, and only for task waits that fall on the
          // reader. If two plans wait on the same task, emplace keeps the first.
          result.links.emplace(goneKey(sp.plan.login, sp.plan.machine, w.task),
                               wire::TeamWaitingPlan{.row = row.row,
                                                     .step = w.step,
                                                     .title = sp.row().title,
                                                     .repository = sp.row().repo});
        }
      }
      if (sp.row().changed_at > g.newest) g.newest = sp.row().changed_at;
      row.who = g.g.name;
      rows.push_back(std::move(row));
    }
    // Indexes are sorted instead of the rows because the key reads g.rows and rows at the same
    // position, and moving one alone would break the pairing.
    std::vector<size_t> idx(rows.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    SortByKey(
        idx,
        [&](size_t i) {
          const SummaryPlan& p = g.rows[i].row();
          const bool in_motion = p.state == "in_motion";
          return PlanRowKey{.seal = rows[i].mark == "seal",
                            .in_motion = in_motion,
                            .key_time = planKeyTime(in_motion, p.changed_at, p.ended_at),
                            .mac = rows[i].mac,
                            .row = rows[i].row};
        },
        planRowOrder);
    for (size_t i : idx) {
      if (rows[i].mark == "seal") g.seal = true;
      g.ids.push_back(rows[i].row);
      g.g.rows.push_back(std::move(rows[i]));
    }
    // A count of 0 makes no line, and a group left with neither rows nor lines is dropped further
    // down.
    for (const auto& [mac, n] : g.off_mac)
      if (n > 0) g.g.withheld.push_back(PlansOffline(mac, g.off_at[mac], n));
  }

  SortByKey(
      order,
      [&](const std::string& login) {
        const planGroup& g = groups.at(login);
        return PlanGroupKey{.mine = login == st.login, .seal = g.seal, .newest = g.newest,
                            .name = g.g.name};
      },
      planGroupOrder);
  for (const std::string& login : order) {
    planGroup& g = groups.at(login);
    if (g.g.rows.empty() && g.g.withheld.empty()) continue;
    // A first total of all rows; the layout replaces it with the number it lists.
    out.count += static_cast<int64_t>(g.g.rows.size());
    out.groups.push_back(std::move(g.g));
  }

  planLayout layout{.r = reader, .st = st, .m = m, .changed = changed, .mine = mineRepos(m, in)};
  const rowsByID by_row = layout.apply(out);

  // This looks at rows, so a section holding nothing but withheld lines still says that there are
  // no plans.
  if (std::none_of(out.groups.begin(), out.groups.end(),
                   [](const wire::TeamPlanGroup& g) { return !g.rows.empty(); })) {
    out.none = "No teammate has a plan in motion.";
  }
  for (wire::TeamPerson& person : people) {
    const auto it = groups.find(person.login);
    if (it == groups.end() || it->second.ids.empty()) continue;
    // The card takes every row of the person, including those the section hides or filters out,
    // and folds after five where the section's lists fold after three.
    const std::vector<std::string>& ids = it->second.ids;
    const bool mine = person.login == st.login;
    person.plans = ids;
    person.plans_line = plural(static_cast<int64_t>(ids.size()), "plan");
    auto [shown, more] = personFold(ids, by_row, 5, reader.nameOf(person.login), mine,
                                    [](int64_t n, std::string_view name, bool own) {
                                      return PlansMoreOf(n, name, own);
                                    });
    person.plans_shown = std::move(shown);
    person.plans_more = std::nullopt;
    if (more) person.plans_more = std::move(*more);
  }
  return result;
}

}  // namespace kesh::team
