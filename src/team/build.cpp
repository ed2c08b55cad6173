#include "team/build.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text/team_name.h"
#include "team/gate.h"
#include "team/guard.h"

namespace kesh::team {
namespace {

// The counts of one build; held and blanked rows go up by one each.
struct tally {
  notSentTable table;
  void add(const NotSentReason& r, int64_t n = 1) { table[r] += n; }
};

// How much a root task row is worth a teammate's attention when the summary
// is too large: the lowest rank is shed first.
enum taskRank : uint8_t { kRankOther, kRankReady, kRankBlocked, kRankKept };

taskRank rankOf(const InputTask& it) {
  if (it.state == "active" || it.waiting_on_owner) return kRankKept;
  if (it.state == "blocked") return kRankBlocked;
  if (it.state == "ready") return kRankReady;
  return kRankOther;
}

void addAgents(const Membership& m, const Inputs& in, Summary& s, tally& t) {
  for (const SummaryAgent& a : in.agents) {
    if (!m.Has(a.repo)) continue;
    SummaryAgent row = a;
    row.repo = m.Canonical(a.repo);
    if (const NotSentReason* r = agentFault(row)) {
      t.add(*r);
      continue;
    }
    // The held task travels too; a failing one is dropped from the row
    // rather than letting the gate refuse the whole summary.
    if (const NotSentReason* r = reason({row.task}, lastTaskSentence())) {
      row.task.clear();
      t.add(*r);
    }
    if (row.last_task) {
      const SummaryLastTask& lt = *row.last_task;
      if (const NotSentReason* r = reason({lt.id, lt.title, lt.summary, lt.ended},
                                          lastTaskSentence())) {
        row.last_task.reset();
        t.add(*r);
      }
    }
    s.agents.push_back(std::move(row));
  }
  std::stable_sort(s.agents.begin(), s.agents.end(),
                   [](const SummaryAgent& a, const SummaryAgent& b) {
                     if (a.repo != b.repo) return a.repo < b.repo;
                     return a.name < b.name;
                   });
}

// Appends each kept root task to s.root_tasks and its rank to ranks.
void addTasks(const Membership& m, const Inputs& in, Summary& s, tally& t,
              std::vector<taskRank>& ranks) {
  for (const InputTask& it : in.tasks) {
    if (!m.Has(it.repo)) continue;
    SummaryTask row;
    row.id = it.id;
    row.title = it.title;
    row.agent = it.agent;
    row.state = it.state;
    row.repo = m.Canonical(it.repo);
    for (const Ref& ref : it.refs) {
      if (!m.Has(ref.repo)) continue;
      Ref kept = ref;
      kept.repo = m.Canonical(ref.repo);
      row.refs.push_back(std::move(kept));
    }
    const size_t paths = std::min(it.paths.size(), kMaxTaskPaths);
    row.paths.assign(it.paths.begin(), it.paths.begin() + static_cast<ptrdiff_t>(paths));
    row.paths_more = it.paths_more + static_cast<int64_t>(it.paths.size() - paths);
    const size_t touched = std::min(it.touched.size(), kMaxTaskPaths);
    row.touched.assign(it.touched.begin(), it.touched.begin() + static_cast<ptrdiff_t>(touched));
    row.since = it.since;
    row.version = 1;
    if (!it.issue_repo.empty() && it.issue_number > 0) {
      row.issue_key = IssueKey(m.id, it.issue_repo, it.issue_number);
      row.held = it.held;
      if (it.held) row.claimed_at = it.claimed_at;
    }
    if (const NotSentReason* r = taskFault(row)) {
      t.add(*r);
      continue;
    }
    row.summary = it.summary;
    if (const NotSentReason* r = sentenceReason(row.summary, kTitleLimit, summarySentence())) {
      row.summary.clear();
      t.add(*r);
    }
    s.root_tasks.push_back(std::move(row));
    ranks.push_back(rankOf(it));
    if (it.state == "active") ++s.counts.active;
    if (it.state == "ready") ++s.counts.ready;
    if (it.state == "blocked") ++s.counts.blocked;
    if (it.waiting_on_owner) ++s.counts.waiting_on_owner;
  }
}

void addQuestions(const Membership& m, const Inputs& in, Summary& s, tally& t) {
  for (const SummaryQuestion& q : in.questions) {
    if (!m.Has(q.repo)) continue;
    SummaryQuestion row = q;
    row.repo = m.Canonical(q.repo);
    const NotSentReason* r = sentenceReason(row.text, kTitleLimit, questionSentence());
    if (r == nullptr) r = reason({row.task, row.agent, row.addressee, row.repo}, questionSentence());
    if (r != nullptr) {
      t.add(*r);
      continue;
    }
    s.questions.push_back(std::move(row));
  }
}

void addCompleted(const Membership& m, const Inputs& in, Summary& s, tally& t) {
  if (in.completed_no_remote > 0) t.add(NotSentCompletedNoRemote, in.completed_no_remote);
  for (const SummaryCompleted& c : in.completed) {
    if (s.completed.size() >= kMaxCompletedRows) break;  // the rest are not looked at
    if (c.repo.empty()) {
      t.add(NotSentCompletedAmbiguousRepo);
      continue;
    }
    if (!m.Has(c.repo)) continue;
    SummaryCompleted row = c;
    row.repo = m.Canonical(c.repo);
    if (const NotSentReason* r = completedFault(row)) {
      t.add(*r);
      continue;
    }
    if (const NotSentReason* r = sentenceReason(row.summary, kTitleLimit, summarySentence())) {
      row.summary.clear();
      t.add(*r);
    }
    s.completed.push_back(std::move(row));
  }
}

void addDeliverables(const Membership& m, const Inputs& in, Summary& s, tally& t) {
  for (const SummaryDeliverable& d : in.deliverables) {
    if (!m.Has(d.repo)) continue;
    SummaryDeliverable row = d;
    row.repo = m.Canonical(d.repo);
    if (const NotSentReason* r = deliverableFault(row)) {
      t.add(*r);
      continue;
    }
    s.deliverables.push_back(std::move(row));
  }
}

void addUntaken(const Membership& m, const Inputs& in, Summary& s) {
  std::vector<const InputTask*> picked;
  for (const InputTask& it : in.untaken_mirrored) {
    if (m.Has(it.repo) && !it.issue_repo.empty() && it.issue_number > 0) picked.push_back(&it);
  }
  std::stable_sort(picked.begin(), picked.end(), [](const InputTask* a, const InputTask* b) {
    if (a->since != b->since) return a->since > b->since;
    return a->id < b->id;
  });
  for (const InputTask* it : picked) {
    SummaryUntaken row;
    row.key = IssueKey(m.id, it->issue_repo, it->issue_number);
    row.id = it->id;
    row.title = it->title;
    row.agent = it->agent;
    row.state = it->state;
    row.repo = m.Canonical(it->repo);
    row.author = it->author;
    row.since = it->since;
    if (s.untaken_mirrored.size() >= kMaxUntakenRows) {
      ++s.local.untaken_left_out;
      continue;
    }
    bool held = false;
    for (std::string_view v : {std::string_view(row.key), std::string_view(row.id),
                               std::string_view(row.title), std::string_view(row.agent),
                               std::string_view(row.state), std::string_view(row.repo),
                               std::string_view(row.author)}) {
      if (taskReason(v) != nullptr) {
        held = true;
        break;
      }
    }
    if (held) {
      ++s.local.untaken_left_out;
      continue;
    }
    s.untaken_mirrored.push_back(std::move(row));
  }
  shedRows(s, &Summary::untaken_mirrored,
           [&](const SummaryUntaken&) { ++s.local.untaken_left_out; });
}

// Sorts the root tasks (and their ranks with them) stably by id, then repo:
// the order in which they are sent.
void sortTasks(Summary& s, std::vector<taskRank>& ranks) {
  std::vector<size_t> order(s.root_tasks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const SummaryTask& x = s.root_tasks[a];
    const SummaryTask& y = s.root_tasks[b];
    if (x.id != y.id) return x.id < y.id;
    return x.repo < y.repo;
  });
  std::vector<SummaryTask> rows;
  std::vector<taskRank> sorted;
  rows.reserve(order.size());
  sorted.reserve(order.size());
  for (size_t i : order) {
    rows.push_back(std::move(s.root_tasks[i]));
    sorted.push_back(ranks[i]);
  }
  s.root_tasks = std::move(rows);
  ranks = std::move(sorted);
}

// While the summary's JSON is over kMaxSummaryBytes and root tasks remain,
// drops them lowest rank first, within a rank from the end of the sent
// order, each counted as full. Measured as shedRows does: one encoding, then
// each dropped row's own length and its comma taken off. The counts stay as
// tallied: they count every task, sent or not.
void shedTasks(Summary& s, const std::vector<taskRank>& ranks, tally& t) {
  if (s.root_tasks.empty()) return;
  Result<std::string> whole = json::Encode(s);
  if (!whole) return;
  size_t size = whole->size();
  if (size <= kMaxSummaryBytes) return;
  std::vector<bool> dropped(s.root_tasks.size(), false);
  // Marks rows of one rank; false when a row cannot be encoded, which ends
  // the shedding with the rows marked so far.
  auto shedRank = [&](taskRank rank) {
    for (size_t i = s.root_tasks.size(); i-- > 0 && size > kMaxSummaryBytes;) {
      if (ranks[i] != rank) continue;
      Result<std::string> row = json::Encode(s.root_tasks[i]);
      if (!row) return false;
      size -= std::min(size, row->size() + 1);
      dropped[i] = true;
      // A dropped row's summary no longer counts as one that fitted.
      if (!s.root_tasks[i].summary.empty() && s.local.summaries > 0) --s.local.summaries;
      t.add(NotSentTaskFull);
    }
    return true;
  };
  for (taskRank rank : {kRankOther, kRankReady, kRankBlocked, kRankKept}) {
    if (!shedRank(rank)) break;
  }
  std::vector<SummaryTask> kept;
  kept.reserve(s.root_tasks.size());
  for (size_t i = 0; i < s.root_tasks.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(s.root_tasks[i]));
  }
  s.root_tasks = std::move(kept);
}

}  // namespace

Result<Summary> Build(const Membership& m, const Inputs& in, Time /*now*/) {
  Summary s;
  // A name held from before the one rule (an older team.json, an older
  // service) is left out rather than refused: the service files the
  // summary by the team's id, and a refused name would stop every
  // check-in, and with them the board that could bring a better name.
  if (TeamNameFaultOf(m.name) == TeamNameFault::kNone) s.team = m.name;
  s.person = in.person;
  s.capacity = in.capacity;
  s.local.withheld = in.withheld;
  tally t;
  if (in.withheld != 0) t.add(NotSentAmbiguousRepo, in.withheld);

  std::vector<taskRank> ranks;
  addAgents(m, in, s, t);
  addTasks(m, in, s, t, ranks);
  addQuestions(m, in, s, t);
  addCompleted(m, in, s, t);
  addDeliverables(m, in, s, t);
  sortTasks(s, ranks);
  if (const int64_t dropped = budgetSentences(s); dropped > 0) {
    t.add(NotSentQuestionBudget, dropped);
  }
  s.counts.agents_live = static_cast<int64_t>(s.agents.size());
  s.counts.agents_draining =
      std::count_if(s.agents.begin(), s.agents.end(),
                    [](const SummaryAgent& a) { return a.capacity == "draining"; });

  planRows rows = plansOf(m, in.plans, t.table);
  s.plans = std::move(rows.rows);
  s.copies = std::move(rows.copies);
  SummaryPlansLeftOut left_out = rows.left_out;

  addUntaken(m, in, s);

  shedPlans(s, left_out, t.table, rows.texts_left_out);
  if (left_out.cap > 0 || left_out.full > 0) s.plans_left_out = left_out;
  shedTasks(s, ranks, t);

  for (const NotSentReason& r : NotSentOrder()) {
    if (auto it = t.table.find(r); it != t.table.end() && it->second > 0) {
      s.local.not_sent.push_back(NotSentCount{r, it->second});
    }
  }
  KESH_TRY(Guard(m, s));
  return s;
}

}  // namespace kesh::team
