/*
 * Turns a board of per-machine reports into one summary per person. The reports of a person are
 * listed first, their tasks and listings are grouped by issue key, one candidate and one home are
 * chosen per key, and then the people whose lists change are rebuilt. mergeBoard and mergeSharing
 * are the same pass with the machines' report texts kept or dropped, and resolve runs the same
 * choice on ready-made candidates. Ages are measured against the board's own instant, not a clock.
 * Reports and candidates borrow from the board, which must outlive them.
 */
#include "team/pulled/merge.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "team/pulled/order.h"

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
    // The loop has no break, so with several machines marked freshest the last one names the
    // report. The time stays the person's own received_at.
    for (const BoardMachine& m : p.machines) {
      if (!m.freshest) continue;
      r.machine = m.id;
      r.presence = m.presence;
    }
    out.push_back(std::move(r));
  }
  for (const BoardMachine& m : p.machines) {
    // The person summary stands for the freshest machine, so that machine's admitted report is
    // passed over, even when no person summary was decoded.
    if (m.freshest || !m.admitted) continue;
    out.push_back({.machine = m.id, .presence = m.presence, .at = m.received_at, .s = &*m.admitted});
  }
  SortByKey(
      out,
      [&](const report& r) {
        ReportKey k{.name = "", .machine = r.machine};
        // A report carries the machine id alone, so the name is looked up here; a report tied to
        // no machine keeps an empty name.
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

// What one person's reports add up to: the facts and the machine of every
// row always, the rows themselves only when the person's merged summary is
// made anew (copied from the shared reports, which stay as they are).
struct personLists {
  std::vector<SummaryAgent> agents;
  std::vector<SummaryQuestion> questions;
  std::vector<SummaryCompleted> completed;
  std::vector<SummaryDeliverable> deliverables;
  rowsOn on;
  std::vector<machineFact> facts;

  // Called once per report, in the order reports gives. Each row adds one machine id, so
  // on.agents[i] names the machine of agents[i]. The ids and facts are added even without the
  // rows, which lets a caller compare them with what a person already has before copying anything.
  void read(const report& r, bool rows) {
    if (rows) {
      agents.insert(agents.end(), r.s->agents.begin(), r.s->agents.end());
      questions.insert(questions.end(), r.s->questions.begin(), r.s->questions.end());
      completed.insert(completed.end(), r.s->completed.begin(), r.s->completed.end());
      deliverables.insert(deliverables.end(), r.s->deliverables.begin(), r.s->deliverables.end());
    }
    on.agents.insert(on.agents.end(), r.s->agents.size(), r.machine);
    on.questions.insert(on.questions.end(), r.s->questions.size(), r.machine);
    on.completed.insert(on.completed.end(), r.s->completed.size(), r.machine);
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
template <class C>
bool lowerSource(const C& a, const C& b) {
  if (a.from.machine != b.from.machine) return a.from.machine < b.from.machine;
  return a.person < b.person;
}

template <class C>
bool fresherOf(const C& a, const C& b) {
  if (a.from.at != b.from.at) return a.from.at > b.from.at;
  if (a.listed != b.listed) return !a.listed;
  return lowerSource(a, b);
}

// A candidate as the merge gathers it: the fields the choice reads, as views
// of the reported row, and where that row is, so that of all the reports of
// a key only the winner's row is copied. Borrows from the board and the
// person's reports.
struct sourcedCandidate {
  // The members are named as in candidate, because choose and fresherOf are templates that read
  // both types by the same names.
  struct from_t {
    std::string_view machine;
    Time at;
  };
  struct row_t {
    bool held = false;
    Time claimed_at;
    std::string_view state;
    std::string_view author;
  };
  int64_t person = 0;
  from_t from;
  row_t row;
  bool listed = false;
  const report* r = nullptr;
  const SummaryTask* task = nullptr;         // the report's own task, or
  const SummaryUntaken* untaken = nullptr;  // its untaken listing
};

// The row the candidate stands for, as the report gave it.
SummaryTask sourcedRow(const sourcedCandidate& c) {
  if (c.task != nullptr) {
    SummaryTask row = *c.task;
    row.machine = c.r->machine;
    return row;
  }
  const SummaryUntaken& u = *c.untaken;
  return SummaryTask{.id = u.id,
                     .title = u.title,
                     .agent = u.agent,
                     .state = u.state,
                     .repo = u.repo,
                     .since = u.since,
                     .issue_key = u.key,
                     .version = 1,
                     .machine = c.r->machine,
                     .author = u.author};
}

}  // namespace

bool fresher(const candidate& a, const candidate& b) { return fresherOf(a, b); }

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

template <class C>
pick choose(const std::vector<C>& cands, Time ref, const Board& b) {
  // A holder goes into holders whatever its age and also into live when recent; fresh takes the
  // recent reports that hold nothing. A report exactly 15 minutes old is still recent.
  std::vector<size_t> holders, live, fresh;
  for (size_t i = 0; i < cands.size(); ++i) {
    const C& c = cands[i];
    const bool recent = ref - c.from.at <= kFreshReport;
    if (!c.listed && c.row.held) {
      holders.push_back(i);
      if (recent) live.push_back(i);
    } else if (recent) {
      fresh.push_back(i);
    }
  }
  if (!holders.empty()) {
    // Stale holders count only when no live one exists, but a holder of any age keeps the key from
    // the fresh reports: one seen 20 minutes ago beats a listing sent just now.
    const std::vector<size_t>& pool = live.empty() ? holders : live;
    std::vector<HolderKey> keys;
    keys.reserve(pool.size());
    for (size_t i : pool) {
      keys.push_back({.claimed_at = cands[i].row.held ? cands[i].row.claimed_at : Time{},
                      .machine = std::string(cands[i].from.machine),
                      .position = cands[i].person});
    }
    // The comparator gets a span over the keys of the whole pool, so keys must be filled before
    // this point and must not grow afterwards.
    const earlierClaim less{std::span<const HolderKey>(keys)};
    std::vector<size_t> order(pool.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return less(keys[x], keys[y]); });
    // order indexes pool, and pool indexes cands, so the winner is mapped back in two steps. A
    // holder keeps its own state and author and stays with the person who reported it.
    const size_t won = pool[order.front()];
    return {.home = cands[won].person, .chosen = won, .ok = true};
  }
  // With no holder and nothing recent the key is dropped, even if older claims exist; an old claim
  // can be chosen only while some fresh report vouches for the key.
  if (fresh.empty()) return {};

  const C* fact = &cands[fresh.front()];
  for (size_t k = 1; k < fresh.size(); ++k)
    if (fresherOf(cands[fresh[k]], *fact)) fact = &cands[fresh[k]];

  // Which row stands for the key is decided apart from the fact: a claim replaces a listing, and
  // within one kind the lowest machine id wins, then board position. Report time plays no part
  // among the fresh ones.
  size_t chosen = fresh.front();
  for (size_t k = 1; k < fresh.size(); ++k) {
    const C& c = cands[fresh[k]];
    const C& now = cands[chosen];
    if ((c.listed == now.listed && lowerSource(c, now)) || (now.listed && !c.listed))
      chosen = fresh[k];
  }
  if (cands[chosen].listed) {
    // A claim of any age beats a listing.
    std::optional<size_t> claim;
    for (size_t i = 0; i < cands.size(); ++i) {
      const C& c = cands[i];
      if (c.listed || c.row.held) continue;
      if (!claim || lowerSource(c, cands[*claim])) claim = i;
    }
    if (claim) chosen = *claim;
  }

  // Row and fact may come from different reports. If ana claimed the task 30 minutes ago as active
  // and bob now lists it as done, the row is ana's and its state becomes done.
  pick out{.home = -1, .chosen = chosen, .takes_fact = true, .state = std::string(fact->row.state),
           .author = std::string(fact->row.author), .ok = true};
  if (out.author.empty()) {
    // When the freshest report names no author, the first fresh candidate that does supplies one,
    // in the order the candidates were gathered.
    for (size_t i : fresh) {
      if (!cands[i].row.author.empty()) {
        out.author = cands[i].row.author;
        break;
      }
    }
  }
  if (!out.author.empty()) {
    for (size_t j = 0; j < b.people.size(); ++j) {
      // The author comes before the reporter: a task claimed on one person's machine goes to the
      // teammate whose login matches the author, ignoring case.
      if (EqualFold(b.people[j].login, out.author)) {
        out.home = static_cast<int64_t>(j);
        break;
      }
    }
  }
  // Without a matching teammate a claim stays with its reporter, while a listing keeps -1 and ends
  // up in the not-taken list.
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
  // The home is read and the row copied before finish, which moves the state and author out of p.
  resolved out{.home = p.home, .row = cands[p.chosen].row, .ok = true};
  finish(out.row, p);
  return out;
}

namespace {

// The merged board; a person the merge changes is copied, without the
// report texts of their machines when drop_texts.
Board merged(const Board& b, bool drop_texts) {
  const Time ref = boardInstant(b);
  const size_t n = b.people.size();
  // Kept whole while the candidates point into them.
  std::vector<std::vector<report>> sources(n);
  std::map<std::string_view, std::vector<sourcedCandidate>> byKey;
  // The person summary is the person's one report and has no row under an
  // issue key nor a listing: unless a key is homed to them, their merged
  // summary is the admitted one, shared instead of made again.
  std::vector<char> alone(n);

  for (size_t i = 0; i < n; ++i) {
    const int64_t person = static_cast<int64_t>(i);
    const BoardPerson& from = b.people[i];
    sources[i] = reports(from);
    // The pointer comparison proves that the sole report is the person summary itself and not an
    // admitted report of some machine.
    alone[i] = sources[i].size() == 1 && from.summary.decoded && sources[i][0].s == &*from.summary.decoded;
    for (const report& r : sources[i]) {
      for (const SummaryTask& t : r.s->root_tasks) {
        // A task without an issue key competes with nothing; it is picked up again below and stays
        // with its reporter.
        if (t.issue_key.empty()) continue;
        alone[i] = false;
        byKey[t.issue_key].push_back(
            {.person = person,
             .from = {.machine = r.machine, .at = r.at},
             .row = {.held = t.held, .claimed_at = t.claimed_at, .state = t.state, .author = t.author},
             .listed = false,
             .r = &r,
             .task = &t});
      }
      for (const SummaryUntaken& u : r.s->untaken_mirrored) {
        alone[i] = false;
        byKey[u.key].push_back({.person = person,
                                .from = {.machine = r.machine, .at = r.at},
                                .row = {.state = u.state, .author = u.author},
                                .listed = true,
                                .r = &r,
                                .untaken = &u});
      }
    }
  }

  // The copy shares every summary; each person's that the merge changes is
  // replaced below.
  Board out = b;
  // The list is built anew from this board's candidates, so entries the given board carried must
  // not remain beside them.
  out.not_taken.clear();
  std::vector<std::vector<SummaryTask>> keyed(n);
  // The map runs in key order, so the rows homed to a person are appended sorted by issue key,
  // whatever order the reports had.
  for (auto& [key, cands] : byKey) {
    pick p = choose(cands, ref, b);
    if (!p.ok) continue;
    SummaryTask row = sourcedRow(cands[p.chosen]);
    finish(row, p);
    if (p.home == -1) {
      out.not_taken.push_back(std::move(row));
    } else {
      keyed[static_cast<size_t>(p.home)].push_back(std::move(row));
    }
  }

  for (size_t j = 0; j < n; ++j) {
    const BoardPerson& was = b.people[j];
    bool shared = alone[j] && keyed[j].empty();
    if (shared) {
      const std::string& machine = sources[j][0].machine;
      // The merge writes the reporting machine into each task. If a task names another machine,
      // the admitted summary would differ from the merged one and can't be shared.
      for (const SummaryTask& t : was.summary.decoded->root_tasks) shared = shared && t.machine == machine;
    }
    personLists l;
    std::vector<SummaryTask> own;
    for (const report& r : sources[j]) {
      // The facts are needed even for a shared person, to tell below whether the copy has to
      // change at all.
      l.read(r, !shared);
      if (shared) continue;
      for (const SummaryTask& t : r.s->root_tasks) {
        if (!t.issue_key.empty()) continue;
        own.push_back(t);
        own.back().machine = r.machine;
      }
    }
    own.insert(own.end(), std::make_move_iterator(keyed[j].begin()), std::make_move_iterator(keyed[j].end()));
    // A person the merge leaves as it was (the working facts already
    // marked) stays the very one the board given holds.
    if (shared && was.macs == l.facts && was.on == l.on) continue;
    BoardPerson& p = out.people[j];
    p.macs = std::move(l.facts);
    p.on = std::move(l.on);
    if (drop_texts)
      for (BoardMachine& m : p.machines) m.summary = {};
    // From here on only people whose rows differ remain; a shared one has had its facts updated
    // and keeps the admitted summary.
    if (shared) continue;
    // The summary made here is no text's as received.
    p.summary.raw = {};
    if (p.summary.decoded) {
      // Made anew beside the shared one, which the admitted board keeps.
      Summary s = *p.summary.decoded;
      // The lists are replaced while the summary's other fields, such as capacity, stay as the
      // person summary gave them. The listings are cleared because their keys have been placed or
      // dropped above.
      s.root_tasks = std::move(own);
      s.agents = std::move(l.agents);
      s.questions = std::move(l.questions);
      s.completed = std::move(l.completed);
      s.deliverables = std::move(l.deliverables);
      s.untaken_mirrored.clear();
      p.summary.decoded = std::move(s);
    } else if (!own.empty() || !l.empty()) {
      Summary s;
      s.root_tasks = std::move(own);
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

}  // namespace

Board mergeBoard(const Board& b) { return merged(b, false); }

Board mergeSharing(const Board& b) { return merged(b, true); }

void markFacts(Board& b) {
  for (size_t i = 0; i < b.people.size(); ++i) {
    // The person is read through a const view, and the mutable access comes only after the
    // comparison has shown that the facts differ.
    const BoardPerson& from = std::as_const(b.people)[i];
    personLists l;
    for (const report& r : reports(from)) l.read(r, false);
    if (from.macs == l.facts && from.on == l.on) continue;
    BoardPerson& p = b.people[i];
    p.macs = std::move(l.facts);
    p.on = std::move(l.on);
  }
}

std::map<std::string, std::string> personMacNames(Time ref, const BoardPerson& p) {
  std::vector<const BoardMachine*> ms;
  ms.reserve(p.machines.size());
  for (const BoardMachine& m : p.machines) ms.push_back(&m);
  // Sorting by id first ties the numbers to the ids, so a different order of machines on the board
  // does not renumber them.
  SortByKey(
      ms, [](const BoardMachine* m) { return MachineKey{.id = m->id}; }, byMachineID);
  std::map<std::string, std::string> out;
  std::map<std::string, int64_t> seen;
  for (const BoardMachine* m : ms) {
    // The zero time needs its own test: against a zero ref the difference would be 0 and the
    // machine would pass as recent. Skipped machines don't use up a number.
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
  // The map is keyed by machine id alone, so if two people have the same id the later person's
  // label replaces the earlier one.
  for (const BoardPerson& p : b->people)
    for (auto& [id, label] : personMacNames(ref, p)) out[id] = std::move(label);
  return out;
}

const Summary* machineSummary(const BoardPerson& p, const BoardMachine& m) {
  // There is no fallback to the freshest machine's admitted report; without a person summary the
  // result is null.
  if (m.freshest) return p.summary.decoded ? &*p.summary.decoded : nullptr;
  return m.admitted ? &*m.admitted : nullptr;
}

bool macOffline(const BoardMachine& m, Time ref) {
  if (m.presence == "offline") return true;
  // Exactly 24 hours of silence is not yet offline, and a freshest machine is offline by its
  // presence alone.
  return !m.freshest && ref - m.received_at > kMachineDay;
}

std::optional<MachineSet> thisMacOn(const Board* board, std::string_view login,
                                    std::string_view machine_id, const Summary& mine) {
  if (board == nullptr) return std::nullopt;
  const BoardPerson* person = nullptr;
  for (const BoardPerson& p : board->people) {
    if (p.login == login) {
      person = &p;
      break;
    }
  }
  if (person == nullptr) return std::nullopt;
  // A known id settles it with a set of one. An id the board lacks is no failure: the search goes
  // on by name and plans.
  if (!machine_id.empty()) {
    for (const BoardMachine& m : person->machines) {
      if (m.id == machine_id) return MachineSet{m.id};
    }
  }
  if (mine.person.machine.empty() || mine.plans.empty()) return std::nullopt;
  std::set<std::string, std::less<>> keys;
  // Joining id and hash means that a plan edited since it was sent no longer identifies the
  // machine.
  for (const SummaryPlan& plan : mine.plans) keys.insert(plan.id + "/" + plan.hash);
  MachineSet out;
  for (const BoardMachine& m : person->machines) {
    if (m.name != mine.person.machine) continue;
    const Summary* sent = nullptr;
    if (m.freshest) {
      if (person->summary.decoded) sent = &*person->summary.decoded;
    } else if (m.admitted) {
      sent = &*m.admitted;
    }
    if (sent == nullptr) continue;
    for (const SummaryPlan& plan : sent->plans) {
      // One shared plan is enough for a machine, but the outer loop goes on, since several
      // machines may bear the same name and all that match belong in the set.
      if (keys.contains(plan.id + "/" + plan.hash)) {
        out.insert(m.id);
        break;
      }
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kesh::team
