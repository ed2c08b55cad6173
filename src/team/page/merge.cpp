#include "team/page/merge.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>

#include "base/strings.h"
#include "team/page/order.h"

namespace kesh::team {

Time boardInstant(const Board& b) {
  if (!IsZero(b.at)) return b.at;
  Time latest{};
  for (const BoardPerson& p : b.people) {
    if (p.received_at > latest) latest = p.received_at;
    for (const BoardMachine& m : p.machines)
      if (m.received_at > latest) latest = m.received_at;
  }
  return latest;
}

std::vector<report> reports(const BoardPerson& p) {
  std::vector<report> out;
  if (p.summary.decoded) {
    report r{.machine = "", .presence = p.presence, .at = p.received_at, .s = &*p.summary.decoded};
    for (const BoardMachine& m : p.machines) {
      if (!m.freshest) continue;
      r.machine = m.id;
      r.presence = m.presence;
    }
    out.push_back(std::move(r));
  }
  for (const BoardMachine& m : p.machines) {
    if (m.freshest || !m.admitted) continue;
    out.push_back({.machine = m.id, .presence = m.presence, .at = m.received_at, .s = &*m.admitted});
  }
  SortByKey(
      out,
      [&](const report& r) {
        ReportKey k{.name = "", .machine = r.machine};
        if (!r.machine.empty()) {
          for (const BoardMachine& m : p.machines) {
            if (m.id == r.machine) {
              k.name = m.name;
              break;
            }
          }
        }
        return k;
      },
      byReportMachine);
  return out;
}

namespace {

// What one person's reports add up to.
struct personLists {
  std::vector<SummaryAgent> agents;
  std::vector<SummaryQuestion> questions;
  std::vector<SummaryCompleted> completed;
  std::vector<SummaryDeliverable> deliverables;
  rowsOn on;
  std::vector<machineFact> facts;

  void read(const report& r) {
    for (const SummaryAgent& a : r.s->agents) {
      agents.push_back(a);
      on.agents.push_back(r.machine);
    }
    for (const SummaryQuestion& q : r.s->questions) {
      questions.push_back(q);
      on.questions.push_back(r.machine);
    }
    for (const SummaryCompleted& c : r.s->completed) {
      completed.push_back(c);
      on.completed.push_back(r.machine);
    }
    deliverables.insert(deliverables.end(), r.s->deliverables.begin(), r.s->deliverables.end());
    facts.push_back({.machine = r.machine,
                     .presence = r.presence,
                     .capacity = r.s->capacity,
                     .waiting = r.s->counts.waiting_on_owner,
                     .capacity_dropped = r.s->capacity_dropped});
  }
  bool empty() const {
    return agents.empty() && questions.empty() && completed.empty() && deliverables.empty();
  }
};

// Machine id, then board position: the tie-break of every choice here.
bool lowerSource(const candidate& a, const candidate& b) {
  if (a.from.machine != b.from.machine) return a.from.machine < b.from.machine;
  return a.person < b.person;
}

}  // namespace

bool fresher(const candidate& a, const candidate& b) {
  if (a.from.at != b.from.at) return a.from.at > b.from.at;
  if (a.listed != b.listed) return !a.listed;
  return lowerSource(a, b);
}

namespace {

// What resolve decides, naming the chosen candidate instead of copying its
// row, so the merge can move the row out.
struct pick {
  int64_t home = -1;
  size_t chosen = 0;
  bool takes_fact = false;  // a key nobody holds: the fact's state and author
  std::string state;
  std::string author;
  bool ok = false;
};

pick choose(const std::vector<candidate>& cands, Time ref, const Board& b) {
  std::vector<size_t> holders, live, fresh;
  for (size_t i = 0; i < cands.size(); ++i) {
    const candidate& c = cands[i];
    const bool recent = ref - c.from.at <= kFreshReport;
    if (!c.listed && c.row.held) {
      holders.push_back(i);
      if (recent) live.push_back(i);
    } else if (recent) {
      fresh.push_back(i);
    }
  }
  if (!holders.empty()) {
    const std::vector<size_t>& pool = live.empty() ? holders : live;
    std::vector<HolderKey> keys;
    keys.reserve(pool.size());
    for (size_t i : pool) {
      keys.push_back({.claimed_at = cands[i].row.held ? cands[i].row.claimed_at : Time{},
                      .machine = cands[i].from.machine,
                      .position = cands[i].person});
    }
    const earlierClaim less{std::span<const HolderKey>(keys)};
    std::vector<size_t> order(pool.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return less(keys[x], keys[y]); });
    const size_t won = pool[order.front()];
    return {.home = cands[won].person, .chosen = won, .ok = true};
  }
  if (fresh.empty()) return {};

  const candidate* fact = &cands[fresh.front()];
  for (size_t k = 1; k < fresh.size(); ++k)
    if (fresher(cands[fresh[k]], *fact)) fact = &cands[fresh[k]];

  size_t chosen = fresh.front();
  for (size_t k = 1; k < fresh.size(); ++k) {
    const candidate& c = cands[fresh[k]];
    const candidate& now = cands[chosen];
    if ((c.listed == now.listed && lowerSource(c, now)) || (now.listed && !c.listed))
      chosen = fresh[k];
  }
  if (cands[chosen].listed) {
    // A claim of any age beats a listing.
    std::optional<size_t> claim;
    for (size_t i = 0; i < cands.size(); ++i) {
      const candidate& c = cands[i];
      if (c.listed || c.row.held) continue;
      if (!claim || lowerSource(c, cands[*claim])) claim = i;
    }
    if (claim) chosen = *claim;
  }

  pick out{.home = -1, .chosen = chosen, .takes_fact = true, .state = fact->row.state,
           .author = fact->row.author, .ok = true};
  if (out.author.empty()) {
    for (size_t i : fresh) {
      if (!cands[i].row.author.empty()) {
        out.author = cands[i].row.author;
        break;
      }
    }
  }
  if (!out.author.empty()) {
    for (size_t j = 0; j < b.people.size(); ++j) {
      if (EqualFold(b.people[j].login, out.author)) {
        out.home = static_cast<int64_t>(j);
        break;
      }
    }
  }
  if (out.home == -1 && !cands[chosen].listed) out.home = cands[chosen].person;
  return out;
}

// The chosen row as the key keeps it.
void finish(SummaryTask& row, pick& p) {
  if (!p.takes_fact) return;
  row.state = std::move(p.state);
  row.author = std::move(p.author);
}

}  // namespace

resolved resolve(const std::vector<candidate>& cands, Time ref, const Board& b) {
  pick p = choose(cands, ref, b);
  if (!p.ok) return {};
  resolved out{.home = p.home, .row = cands[p.chosen].row, .ok = true};
  finish(out.row, p);
  return out;
}

Board mergeBoard(const Board& b) {
  const Time ref = boardInstant(b);
  const size_t n = b.people.size();
  std::vector<std::vector<SummaryTask>> own(n);
  std::vector<personLists> lists(n);
  std::map<std::string, std::vector<candidate>> byKey;

  for (size_t i = 0; i < n; ++i) {
    const int64_t person = static_cast<int64_t>(i);
    for (const report& r : reports(b.people[i])) {
      lists[i].read(r);
      for (const SummaryTask& t : r.s->root_tasks) {
        SummaryTask row = t;
        row.machine = r.machine;
        if (row.issue_key.empty()) {
          own[i].push_back(std::move(row));
        } else {
          std::string key = row.issue_key;
          byKey[key].push_back({.person = person, .from = r, .row = std::move(row), .listed = false});
        }
      }
      for (const SummaryUntaken& u : r.s->untaken_mirrored) {
        SummaryTask row{.id = u.id,
                        .title = u.title,
                        .agent = u.agent,
                        .state = u.state,
                        .repo = u.repo,
                        .since = u.since,
                        .issue_key = u.key,
                        .version = 1,
                        .machine = r.machine,
                        .author = u.author};
        byKey[u.key].push_back({.person = person, .from = r, .row = std::move(row), .listed = true});
      }
    }
  }

  Board out = b;
  out.not_taken.clear();
  for (auto& [key, cands] : byKey) {
    pick p = choose(cands, ref, b);
    if (!p.ok) continue;
    SummaryTask row = std::move(cands[p.chosen].row);  // cands is spent
    finish(row, p);
    if (p.home == -1) {
      out.not_taken.push_back(std::move(row));
    } else {
      own[static_cast<size_t>(p.home)].push_back(std::move(row));
    }
  }

  for (size_t j = 0; j < n; ++j) {
    BoardPerson& p = out.people[j];
    personLists& l = lists[j];
    p.macs = std::move(l.facts);
    p.on = std::move(l.on);
    if (p.summary.decoded) {
      Summary& s = *p.summary.decoded;
      s.root_tasks = std::move(own[j]);
      s.agents = std::move(l.agents);
      s.questions = std::move(l.questions);
      s.completed = std::move(l.completed);
      s.deliverables = std::move(l.deliverables);
      s.untaken_mirrored.clear();
    } else if (!own[j].empty() || !l.empty()) {
      Summary s;
      s.root_tasks = std::move(own[j]);
      s.agents = std::move(l.agents);
      s.questions = std::move(l.questions);
      s.completed = std::move(l.completed);
      s.deliverables = std::move(l.deliverables);
      s.drawn_only = true;
      p.summary.decoded = std::move(s);
    }
  }

  SortByKey(
      out.not_taken,
      [](const SummaryTask& t) { return UnheldKey{.since = t.since, .issue_key = t.issue_key}; },
      newestUnheld);
  return out;
}

std::map<std::string, std::string> personMacNames(Time ref, const BoardPerson& p) {
  std::vector<const BoardMachine*> ms;
  ms.reserve(p.machines.size());
  for (const BoardMachine& m : p.machines) ms.push_back(&m);
  SortByKey(
      ms, [](const BoardMachine* m) { return MachineKey{.id = m->id}; }, byMachineID);
  std::map<std::string, std::string> out;
  std::map<std::string, int64_t> seen;
  for (const BoardMachine* m : ms) {
    if (!m->freshest && (IsZero(m->received_at) || ref - m->received_at > kMachineDay)) continue;
    const std::string base = m->name.empty() ? m->id : m->name;
    const int64_t nth = ++seen[base];
    out[m->id] = nth == 1 ? base : base + " (" + std::to_string(nth) + ")";
  }
  return out;
}

std::map<std::string, std::string> macNames(const Board* b) {
  std::map<std::string, std::string> out;
  if (b == nullptr) return out;
  const Time ref = boardInstant(*b);
  for (const BoardPerson& p : b->people)
    for (auto& [id, label] : personMacNames(ref, p)) out[id] = std::move(label);
  return out;
}

}  // namespace kesh::team
