/*
 * Counts each person's working agents, waiting questions and ready tasks, and turns them into
 * ranked cells; separately, it builds one header per login for the filtered page. strip drives the
 * first half: countCell gathers the numbers, reachability judges them, and the cells are sorted
 * and the tail summed up. filtered drives the second through filteredOf and counts the page's
 * waiting rows, so those must be in place first.
 */
#include "topics/team/page/strip.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "topics/team/page/stable_order.h"
#include "team/internal/words_internal.h"
#include "team/pulled/order.h"
#include "team/words.h"

namespace kesh::team {

namespace {

constexpr size_t kStripShown = 6;

// What one strip cell counts.
struct stripCounts {
  int64_t working = 0;
  // With several working agents, the goal of the last one counted.
  std::string goal;
  int64_t waiting = 0;
  Duration waiting_oldest{};
  int64_t ready = 0;
  Duration ready_oldest{};
  // True once one ready row has a positive age, which tells a real age from a zero that means none
  // is known.
  bool ready_dated = false;
};

bool addressedTo(std::string_view addressee, std::string_view login) {
  return addressee.empty() || addressee == login;
}

// Another machine of this person: a row whose machine is known and is not
// one of this machine's board entries.
bool otherMachine(const std::string& machine, const MachineSet& this_mac) {
  return !machine.empty() && !this_mac.contains(machine);
}

// The signed-in person is counted from mine, and their board rows are added only for other
// machines, since rows of this machine would count the same work twice. Without this_mac the two
// can't be told apart, so those agent and question rows are left out. Ready tasks come from the
// board rows for everyone.
stripCounts countCell(const wire::TeamPerson& p, std::string_view me_login, Time now,
                      const std::optional<MachineSet>& this_mac, const Summary& mine) {
  stripCounts c;
  if (p.me) {
    for (const SummaryAgent& a : mine.agents) {
      if (a.state != "working") continue;
      ++c.working;
      c.goal = a.goal;
    }
    for (const SummaryQuestion& q : mine.questions) {
      if (!addressedTo(q.addressee, me_login)) continue;
      ++c.waiting;
      // An undated question still counts as waiting but adds no age.
      if (!IsZero(q.asked_at)) c.waiting_oldest = std::max(c.waiting_oldest, internal::Elapsed(q.asked_at, now));
    }
    if (this_mac) {
      for (const wire::TeamAgent& a : p.agents) {
        if (!otherMachine(a.machine, *this_mac) || a.state != "working") continue;
        ++c.working;
        c.goal = a.goal;
      }
      for (const wire::TeamQuestion& q : p.questions) {
        if (!otherMachine(q.machine, *this_mac) || !addressedTo(q.addressee, me_login)) continue;
        ++c.waiting;
        c.waiting_oldest = std::max(c.waiting_oldest, internal::Seconds(q.age_s));
      }
    }
  } else {
    for (const wire::TeamAgent& a : p.agents) {
      if (a.state != "working") continue;
      ++c.working;
      c.goal = a.goal;
    }
    for (const wire::TeamQuestion& q : p.questions) {
      // Measured against the teammate's own login: a question they put to someone else is not
      // waiting on them.
      if (!addressedTo(q.addressee, p.login)) continue;
      ++c.waiting;
      c.waiting_oldest = std::max(c.waiting_oldest, internal::Seconds(q.age_s));
    }
  }
  for (const wire::TeamRootTask& t : p.root_tasks) {
    if (t.state != "ready") continue;
    ++c.ready;
    c.ready_oldest = std::max(c.ready_oldest, internal::Seconds(t.age_s));
    if (t.age_s > 0) c.ready_dated = true;
  }
  return c;
}

}  // namespace

std::string ReachabilityWord(std::string_view kind, Duration age, bool dated) {
  if (!dated) return std::string(kind);
  return internal::Cat({kind, " ", Age(age)});
}

// The order of the tests decides. Someone present with a question 59 minutes old is live, and at
// 60 minutes is away. Someone already away shows the question's age if it has one, otherwise the
// time since they were seen.
Reach reachability(const wire::TeamPerson& p, int64_t waiting, Duration oldest) {
  const Duration seen = internal::Seconds(p.age_s);
  if (p.presence == "offline" || p.presence == "suspended") {
    return {"offline", ReachabilityWord("offline", seen, p.age_s > 0)};
  }
  if (waiting > 0 && oldest >= kHour) return {"away", "away " + Age(oldest)};
  if (p.presence != "away") return {"live", "live"};
  if (waiting > 0 && oldest > Duration::zero()) return {"away", "away " + Age(oldest)};
  return {"away", ReachabilityWord("away", seen, p.age_s > 0)};
}

void strip(wire::Team& page, std::string_view me_login, Time now,
           const std::optional<MachineSet>& this_mac, const Summary& mine) {
  std::vector<wire::TeamStripCell> cells;
  cells.reserve(page.people.size());
  for (wire::TeamPerson& p : page.people) {
    const stripCounts c = countCell(p, me_login, now, this_mac, mine);
    const Reach r = reachability(p, c.waiting, c.waiting_oldest);
    // Work outranks waiting: a person with one working agent and three questions gets rank 0, not
    // 1.
    const int64_t rank = c.working >= 1 ? 0 : c.waiting >= 1 ? 1 : 2;
    p.strip_rank = rank;
    wire::TeamStripCell cell;
    cell.login = p.login;
    cell.name = p.name;
    cell.me = p.me;
    cell.reachability = r.reachability;
    cell.reachability_word = r.word;
    cell.state_phrase = StatePhrase(p.me, c.working, c.goal, c.waiting, c.waiting_oldest, c.ready,
                                    c.ready_oldest, c.ready_dated);
    cell.strip_rank = rank;
    cell.working = c.working > 0;
    cells.push_back(std::move(cell));
  }
  // Cells that compare equal keep the order of the people.
  stableSortInPlace(cells, byStripRank);
  // Cleared first, so that a strip of six or fewer carries no remainder.
  page.strip_remainder.clear();
  if (cells.size() > kStripShown) {
    int64_t working = 0, away = 0, waited_on = 0, offline = 0;
    // The tallies may overlap: someone working with a question two hours old is both working and
    // away. waited_on goes by rank, so it leaves out anyone who is working. All cells stay in
    // page.strip; with nine people the remainder describes the last three.
    for (size_t i = kStripShown; i < cells.size(); ++i) {
      const wire::TeamStripCell& c = cells[i];
      if (c.working) ++working;
      if (c.reachability == "away") ++away;
      if (c.strip_rank == 1) ++waited_on;
      if (c.reachability == "offline") ++offline;
    }
    page.strip_remainder = StripRemainder(static_cast<int64_t>(cells.size() - kStripShown),
                                          working, away, waited_on, offline);
  }
  page.strip = std::move(cells);
}

std::string OverviewScopeLabel(std::string_view team) {
  if (team.empty()) return "";
  return internal::Cat({"across all of ", team});
}

wire::TeamFilteredOverview overviewOf(const wire::TeamPerson& p, std::string_view team) {
  wire::TeamFilteredOverview out;
  out.scope_label = OverviewScopeLabel(team);
  // An overview with blank text is treated as none: only the labels are set.
  if (p.overview && !p.overview->text.empty()) {
    const wire::TeamOverview& o = *p.overview;
    out.text = o.text;
    out.age_s = o.age_s;
    out.tier_label = OverviewTierLabel(o.tier, o.inputs, internal::Seconds(o.age_s), o.age_s > 0);
    return out;
  }
  out.tier_label = "no overview has arrived from this machine yet";
  return out;
}

void filtered(wire::Team& page, std::string_view me_login) {
  page.filtered = filteredOf(page.people, page.waiting_on_you, page.name, me_login);
}

std::map<std::string, wire::TeamFiltered> filteredOf(std::span<const wire::TeamPerson> people,
                                                     const std::vector<wire::TeamWaiting>& waiting,
                                                     std::string_view team, std::string_view me_login) {
  // The keys borrow the logins of the waiting rows, which must not change while this map is in
  // use.
  std::unordered_map<std::string_view, int64_t> needs;
  needs.reserve(waiting.size());
  for (const wire::TeamWaiting& w : waiting) ++needs[w.login];
  std::map<std::string, wire::TeamFiltered> out;
  // Every teammate without an overview reads the same one: made once, held
  // by all of them.
  SharedBox<wire::TeamFilteredOverview> none;
  for (const wire::TeamPerson& p : people) {
    wire::TeamFiltered f;
    // The signed-in person is recognised by login here, while the strip goes by the me flag.
    if (p.login == me_login) {
      f.sentence = std::string(FilterSentenceYou());
    } else {
      const auto it = needs.find(p.login);
      f.sentence = FilterSentence(p.login, it == needs.end() ? 0 : it->second);
    }
    if (p.overview && !p.overview->text.empty()) {
      f.overview = overviewOf(p, team);
    } else {
      // Without an overview the result depends on team alone, which is why one copy can serve
      // everyone.
      if (!none) none = overviewOf(p, team);
      f.overview = none;
    }
    // If two people share a login, the later one's header replaces the earlier.
    out[p.login] = std::move(f);
  }
  return out;
}

}  // namespace kesh::team
