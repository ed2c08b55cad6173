/*
 * Turns a merged board entry into the wire row of the team page, and makes the rows of issues
 * nobody took. buildPerson is the centre: it keeps the summary rows whose repository the
 * membership has, and labels a row with its machine when the tables from newMacIndex show its key
 * on two machines. Rows, machine lists and stored keys are matched by index, so none may be
 * reordered in between. Not-taken rows need two calls in order: notTakenRows makes and sorts them,
 * then wordNotTaken reads the ages stored there.
 */
#include "topics/team/page/person.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "team/pulled/merge.h"
#include "team/pulled/order.h"
#include "team/words.h"
#include "wire/topics_flowcharts.h"

namespace kesh::team {
namespace {

// The machine lists run parallel to the summary's rows but may be shorter; a row past the end has
// an unknown machine, given as "". The static string keeps the returned reference valid after the
// call.
const std::string& entryAt(const std::vector<std::string>& list, size_t i) {
  static const std::string kNone;
  return i < list.size() ? list[i] : kNone;
}

// A ready table wins over the callback. The callback is asked again for each label, so it should
// keep its table, and the map it returns must outlive the lookup. With no table or no entry the
// label is empty.
std::string labelOf(const personContext& c, const std::string& machine) {
  const std::map<std::string, std::string>* macs = c.macs != nullptr ? c.macs : c.macs_of ? c.macs_of() : nullptr;
  if (macs == nullptr) return "";
  auto it = macs->find(machine);
  return it == macs->end() ? "" : it->second;
}

// Raises a negative rank to 0, so a word ranked below zero ties with the lowest and cannot
// displace a capacity already chosen.
int capacityRank(std::string_view word) { return std::max(0, wire::CapacityRank(word)); }

}  // namespace

// The marker sticks: after m-a and then m-b the entry is the marker, and a later m-a differs from
// it and writes the marker again. Repeats of one machine change nothing.
void macTable::put(const std::string& key, const std::string& machine) {
  auto [it, added] = at.emplace(key, machine);
  if (!added && it->second != machine) it->second = std::string(kManyMachines);
}

bool macTable::many(const std::string& key) const {
  auto it = at.find(key);
  return it != at.end() && it->second == kManyMachines;
}

// The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give the
// same key.
std::string agentKey(std::string_view name, std::string_view repo) {
  std::string k = ToLower(name);
  k.push_back('\0');
  k += ToLower(repo);
  return k;
}

// Remembers the first machine met and stops at the first that differs; the memory carries over
// from the tasks to the agents, questions and completed rows. A task's empty machine counts as a
// value of its own, so a task on "" and an agent on "m-bo" make two, while the other lists skip
// empty entries.
bool drawnFromTwoMachines(const BoardPerson& p, const Summary& s, const Membership& m) {
  std::optional<std::string> first;
  auto seen = [&first](const std::string& machine) {
    if (!first) {
      first = machine;
      return false;
    }
    return *first != machine;
  };
  for (const SummaryTask& t : s.root_tasks) {
    if (m.Has(t.repo) && seen(t.machine)) return true;
  }
  auto walk = [&](const auto& rows, const std::vector<std::string>& on) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& mac = entryAt(on, i);
      if (m.Has(rows[i].repo) && !mac.empty() && seen(mac)) return true;
    }
    return false;
  };
  return walk(s.agents, p.on.agents) || walk(s.questions, p.on.questions) || walk(s.completed, p.on.completed);
}

// With no index, callers skip the labels altogether, so they must test it before reading a key.
// The tables differ in reach: tasks and agents hold one kind of row, numbers joins the ids of
// tasks, questions and completed rows, and names joins agents with the agents that asked
// questions.
std::optional<macIndex> newMacIndex(const BoardPerson& p, const Summary& s, const Membership& m) {
  if (!drawnFromTwoMachines(p, s, m)) return std::nullopt;
  macIndex x;
  for (const SummaryTask& t : s.root_tasks) {
    if (!m.Has(t.repo)) continue;
    x.tasks.put(t.id, t.machine);
    // An unknown machine enters the tasks table but not this one, so in numbers it cannot make an
    // id look shared between machines.
    if (!t.machine.empty()) x.numbers.put(t.id, t.machine);
  }
  // Sized for all agents, in the team or not, so that index i here is index i in the summary.
  x.agent_key.resize(s.agents.size());
  for (size_t i = 0; i < s.agents.size(); ++i) {
    const SummaryAgent& a = s.agents[i];
    if (!m.Has(a.repo)) continue;
    x.agent_key[i] = agentKey(a.name, a.repo);
    if (const std::string& mac = entryAt(p.on.agents, i); !mac.empty()) {
      x.agents.put(x.agent_key[i], mac);
      x.names.put(x.agent_key[i], mac);
    }
  }
  x.question_key.resize(s.questions.size());
  for (size_t j = 0; j < s.questions.size(); ++j) {
    const SummaryQuestion& q = s.questions[j];
    if (!m.Has(q.repo)) continue;
    x.question_key[j] = agentKey(q.agent, q.repo);
    if (const std::string& mac = entryAt(p.on.questions, j); !mac.empty()) {
      x.names.put(x.question_key[j], mac);
      // A question may belong to no task; an empty id would lump all such questions together.
      if (!q.task.empty()) x.numbers.put(q.task, mac);
    }
  }
  // A task T-1 on one machine and a completed T-1 on another mark the number as shared, although
  // the tasks table alone saw one machine.
  for (size_t k = 0; k < s.completed.size(); ++k) {
    const std::string& mac = entryAt(p.on.completed, k);
    if (!mac.empty() && m.Has(s.completed[k].repo)) x.numbers.put(s.completed[k].id, mac);
  }
  return x;
}

std::vector<wire::TeamMac> personMacs(Time now, Time ref, Time fetched, const BoardPerson& p) {
  const std::map<std::string, std::string> labels = personMacNames(ref, p);
  auto label = [&labels](const BoardMachine& mc) {
    auto it = labels.find(mc.id);
    return it == labels.end() ? std::string() : it->second;
  };
  std::vector<BoardMachine> sorted = p.machines;
  SortByKey(sorted, [&](const BoardMachine& mc) { return MacKey{.name = label(mc), .id = mc.id}; }, byMacName);
  // Time passed since the board arrived. It stays zero when the arrival is unknown or the clock
  // reads earlier than it, so the silence below is never shortened.
  const Duration since = (!IsZero(fetched) && now > fetched) ? now - fetched : Duration::zero();
  std::vector<wire::TeamMac> out;
  for (const BoardMachine& mc : sorted) {
    // A machine that never reported has no silence to measure.
    if (IsZero(mc.received_at)) continue;
    // The freshest machine is exempt from the day's limit, so someone long away still shows one. A
    // silence of exactly the limit is kept.
    if (!mc.freshest && ref - mc.received_at > kMachineDay) continue;
    wire::TeamMac tm{.name = label(mc), .not_seen_s = std::nullopt};
    const Duration silent = ref - mc.received_at;
    // Freshness is judged at the board's instant, but the figure shown also counts the time since
    // arrival. Where a silence of 2 hours passes the limit and the board came 10 minutes ago, the
    // row says 7200 + 600 = 7800 seconds.
    if (silent > kFreshReport) {
      tm.not_seen_s = std::chrono::duration_cast<std::chrono::seconds>(since + silent).count();
    }
    out.push_back(std::move(tm));
  }
  return out;
}

// Rows in any other state are not counted. The caller passes the rows already filtered to the
// team, so the cell agrees with the list beside it.
std::string workOfRows(const std::vector<wire::TeamRootTask>& rows) {
  int64_t active = 0, ready = 0, blocked = 0;
  for (const wire::TeamRootTask& r : rows) {
    if (r.state == "active") ++active;
    if (r.state == "ready") ++ready;
    if (r.state == "blocked") ++blocked;
  }
  return WorkCell(active, ready, blocked);
}

std::map<std::string, MirroredIssue> issuesByKey(std::string_view team_id,
                                                 const std::vector<MirroredIssue>& issues) {
  std::map<std::string, MirroredIssue> out;
  for (const MirroredIssue& i : issues) {
    // An issue without a positive number or a repository cannot form a usable key.
    if (i.number <= 0 || i.repo.empty()) continue;
    // If two issues share a key, the later one in the list wins.
    out[IssueKey(team_id, i.repo, i.number)] = i;
  }
  return out;
}

std::vector<wire::TeamNotTaken> notTakenRows(Time now, const std::vector<SummaryTask>& rows,
                                             const std::map<std::string, MirroredIssue>& issues,
                                             const Membership* only) {
  // The exact creation time travels beside each row for the sort; the row itself keeps only an age
  // in seconds.
  std::vector<std::pair<Time, wire::TeamNotTaken>> made;
  for (const SummaryTask& r : rows) {
    if (only != nullptr && !only->Has(r.repo)) continue;
    wire::TeamNotTaken n;
    n.key = r.issue_key;
    n.title = r.title;
    n.agent = r.agent;
    n.repo = r.repo;
    n.author.login = r.author;
    Time created = r.since;
    // The mirrored issue is the better source where it has a value: its author and creation time
    // replace the summary's, but an empty author or zero time leaves those in place. A row without
    // a mirrored issue still appears, with no link.
    if (auto it = issues.find(r.issue_key); it != issues.end()) {
      const MirroredIssue& i = it->second;
      n.issue = wire::TeamIssue{.number = i.number, .url = i.url, .repo = i.full_name};
      n.summary = i.summary;
      if (!i.author.empty()) n.author.login = i.author;
      // The machine is taken only along with the agent, so a filer's machine never shows without
      // the agent that filed.
      if (!i.filer_agent.empty()) {
        n.author.agent = i.filer_agent;
        n.author.mac = i.filer_machine;
      }
      if (!IsZero(i.created_at)) created = i.created_at;
    }
    n.age_s = ageSeconds(now, created);
    made.emplace_back(created, std::move(n));
  }
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
    return newestNotTaken(NotTakenKey{.created = a.first, .key = a.second.key},
                          NotTakenKey{.created = b.first, .key = b.second.key});
  });
  std::vector<wire::TeamNotTaken> out;
  out.reserve(made.size());
  for (auto& [at, n] : made) out.push_back(std::move(n));
  return out;
}

// Rebuilds the creation time from the age, so now must be the instant given to notTakenRows: an
// age of 3600 at 12:00 means 11:00, and a later now would shift the filed time by the same amount.
void wordNotTaken(Time now, std::vector<wire::TeamNotTaken>& rows) {
  for (wire::TeamNotTaken& n : rows) {
    const Time created = now - std::chrono::seconds(n.age_s);
    const std::string repo = n.issue ? n.issue->repo : "";
    n.byline = NotTakenByline(n.agent, n.author.login, n.author.agent, n.author.mac);
    n.filed = NotTakenFiled(n.author.login, n.author.agent, n.author.mac, repo, created, now, LocalOffset(created));
  }
}

// Has to match, part by part, the keys of the overlap_of map, or the row silently gets no overlap.
// Login bo, machine m-bo and task T-7 give "bo/m-bo/T-7"; an unknown machine gives "bo//T-7".
std::string rowKey(std::string_view login, std::string_view machine, std::string_view id) {
  std::string k(login);
  k += '/';
  k += machine;
  k += '/';
  k += id;
  return k;
}

// The numbered steps run in order, and some read what earlier ones wrote: the actions need the me
// flag, and the offline fallback needs the capacity just chosen. Each summary row is checked
// against the membership before it is copied.
wire::TeamPerson buildPerson(const personContext& c, const BoardPerson& p) {
  static const Membership kNoTeam;
  const Membership& m = c.m != nullptr ? *c.m : kNoTeam;
  const Time now = c.now;
  wire::TeamPerson out;
  // 1.
  if (!p.summary.unreadable.empty()) {
    out.not_shown = RowsNotShown(0, true);
  } else if (p.not_shown > 0) {
    out.not_shown = RowsNotShown(p.not_shown, false);
  }
  // 2.
  int64_t waiting = 0;
  // Sums over all machines whatever their presence, and works without a summary.
  for (const machineFact& f : p.macs) waiting += f.waiting;
  out.attention = AttentionCell(waiting);
  // 3.
  out.login = p.login;
  out.name = p.name;
  out.role = p.role;
  out.presence = p.presence;
  out.access = p.access;
  out.access_note = p.access_note;
  // An exact comparison, so a login in another case is someone else. Step 9 relies on it to offer
  // no actions on one's own row.
  out.me = p.login == c.me_login;
  // 4.
  if (out.access == "unknown" && out.access_note.empty()) out.access_note = AccessNote(p.login);
  // 5.
  const SharedBox<Summary>& sum = p.summary.decoded;
  // Any machine fact, an unreadable summary or a suspension rules this out, since each says more
  // about the person than a missing check-in does.
  if ((!sum || sum->drawn_only) && p.macs.empty() && p.summary.unreadable.empty() && p.presence != "suspended") {
    out.presence = "offline";
    out.work = "has not checked in yet";
  }
  // 6.
  if (sum) {
    const Summary& s = *sum;
    // A drawn-only summary gives no report age, though its rows are still drawn.
    if (!s.drawn_only) out.age_s = ageSeconds(now, p.received_at);
    const std::optional<macIndex> x = newMacIndex(p, s, m);
    // Sized for every row the summary holds: the rows outside the team
    // leave capacity that is never written, and no row is moved twice.
    out.root_tasks.reserve(s.root_tasks.size());
    out.agents.reserve(s.agents.size());
    out.questions.reserve(s.questions.size());
    out.completed.reserve(s.completed.size());
    out.deliverables.reserve(s.deliverables.size());
    for (const SummaryTask& t : s.root_tasks) {
      if (!m.Has(t.repo)) continue;
      wire::TeamRootTask r;
      r.id = t.id;
      r.title = t.title;
      r.summary = t.summary;
      r.summary_withheld = t.summary_withheld;
      r.agent = t.agent;
      r.state = t.state;
      r.age_s = ageSeconds(now, t.since);
      r.repo = t.repo;
      for (const Ref& ref : t.refs) {
        // A task in the team can still refer to a repository outside it; such refs are dropped one
        // by one.
        if (!m.Has(ref.repo)) continue;
        r.refs.push_back(wire::TeamRef{.kind = ref.kind, .repo = ref.repo, .id = ref.id, .url = refURL(ref)});
      }
      if (c.overlap_of != nullptr) {
        if (auto it = c.overlap_of->find(rowKey(p.login, t.machine, t.id)); it != c.overlap_of->end()) {
          r.overlap = it->second;
        }
      }
      r.paths = t.paths;
      r.paths_more = t.paths_more;
      r.from = t.machine;
      // The source machine in from is set for each task, but the label only where the same id
      // shows on several machines. A row whose own machine is unknown gets none.
      if (x && !t.machine.empty() && x->tasks.many(t.id)) {
        r.mac = labelOf(c, t.machine);
        r.machine = t.machine;
      }
      if (!t.issue_key.empty() && c.issues != nullptr) {
        if (auto it = c.issues->find(t.issue_key); it != c.issues->end()) r.issue = it->second.number;
      }
      out.root_tasks.push_back(std::move(r));
    }
    out.work = workOfRows(out.root_tasks);
    int64_t draining = 0;
    for (size_t i = 0; i < s.agents.size(); ++i) {
      const SummaryAgent& a = s.agents[i];
      if (!m.Has(a.repo)) continue;
      wire::TeamAgent g;
      g.name = a.name;
      g.repo = a.repo;
      g.goal = a.goal;
      g.state = a.state;
      g.capacity = a.capacity;
      g.task = a.task;
      g.machine = entryAt(p.on.agents, i);
      // A zero time means unknown; leaving the field unset avoids showing an enormous age.
      if (!IsZero(a.last_active)) g.last_active_s = ageSeconds(now, a.last_active);
      if (!IsZero(a.state_since)) g.state_since_s = ageSeconds(now, a.state_since);
      if (a.last_task) {
        g.last_task = wire::TeamLastTask{.id = a.last_task->id, .title = a.last_task->title,
                                         .summary = a.last_task->summary, .ended = a.last_task->ended};
      }
      if (x && x->agents.many(x->agent_key[i])) g.mac = labelOf(c, g.machine);
      if (g.capacity == "draining") ++draining;
      out.agents.push_back(std::move(g));
    }
    out.agents_line = AgentsCell(static_cast<int64_t>(out.agents.size()), draining);
    for (size_t j = 0; j < s.questions.size(); ++j) {
      const SummaryQuestion& q = s.questions[j];
      if (!m.Has(q.repo)) continue;
      wire::TeamQuestion w{.task = q.task, .agent = q.agent, .text = q.text, .repo = q.repo,
                           .age_s = ageSeconds(now, q.asked_at), .addressee = q.addressee, .mac = "",
                           .machine = entryAt(p.on.questions, j)};
      // Either match is enough: the question's task number or its asking agent seen on two
      // machines. The first check is skipped when the question has no task.
      if (x && ((!q.task.empty() && x->numbers.many(q.task)) || x->names.many(x->question_key[j]))) {
        w.mac = labelOf(c, w.machine);
      }
      out.questions.push_back(std::move(w));
    }
    for (size_t k = 0; k < s.completed.size(); ++k) {
      const SummaryCompleted& d = s.completed[k];
      if (!m.Has(d.repo)) continue;
      wire::TeamCompleted w{.id = d.id, .title = d.title, .summary = d.summary, .agent = d.agent,
                            .repo = d.repo, .age_s = ageSeconds(now, d.completed_at), .urls = d.urls,
                            .mac = "", .machine = entryAt(p.on.completed, k)};
      if (x && x->numbers.many(d.id)) w.mac = labelOf(c, w.machine);
      out.completed.push_back(std::move(w));
    }
    for (const SummaryDeliverable& d : s.deliverables) {
      if (!m.Has(d.repo)) continue;
      out.deliverables.push_back(wire::TeamDeliverable{.kind = d.kind, .title = d.title, .ref = d.ref,
                                                       .agent = d.agent, .repo = d.repo,
                                                       .age_s = ageSeconds(now, d.at),
                                                       .addressee = d.addressee});
    }
    if (s.overview) {
      out.overview = wire::TeamOverview{.text = s.overview->text, .tier = s.overview->tier,
                                        .inputs = s.overview->inputs, .age_s = ageSeconds(now, s.overview->at)};
    }
  }
  // 7.
  if (p.presence != "suspended") {
    bool taken = false;
    for (const machineFact& f : p.macs) {
      if (f.presence != "online" || f.capacity.empty()) continue;
      // The first online machine with a capacity is taken even at rank 0; a later one replaces it
      // only with a strictly higher rank, so ties keep the earlier machine. A suspended person
      // gets no capacity.
      if (!taken || capacityRank(f.capacity) > capacityRank(out.capacity)) {
        out.capacity = f.capacity;
        taken = true;
      }
    }
    // 8.
    bool dropped_online = false;
    for (const machineFact& f : p.macs) dropped_online = dropped_online || (f.capacity_dropped && f.presence == "online");
    // If an online machine had its capacity dropped, the field stays empty, because "offline"
    // would be untrue.
    if (!dropped_online && out.capacity.empty()) out.capacity = "offline";
  }
  // 9.
  if (m.role == "owner" && !out.me) {
    if (p.presence == "suspended" || p.access == "lost") {
      out.actions = {"unsuspend", "remove"};
    } else if (p.role == "owner") {
      out.actions = {"remove", "demote"};
    } else {
      out.actions = {"remove", "promote"};
    }
  }
  // 10.
  out.macs = personMacs(now, c.ref, c.fetched, p);
  return out;
}

}  // namespace kesh::team
