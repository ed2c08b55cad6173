// The board's drafts, the lines asked about, the addenda tallies and the
// week's flow.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/board/board_lines.h"
#include "work/core/questions.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/core/core.h"
#include "work/core/words.h"

namespace kesh::work {

const std::vector<std::string>& flowKinds() {
  static const std::vector<std::string> kKinds{"task_created",   "released", "filed",     "addendum_added",
                                               "absorbed",       "completed", "failed",   "folded"};
  return kKinds;
}

Status snapshotDrafts(const Context& ctx, Core& s, std::vector<snapshotDraft>& out) {
  // A draft made on a step of a plan in motion is mirel's to sort, not the
  // owner's; it shows again once that plan stops. The unary plus keeps
  // SQLite from walking tasks_agent_state over every task, closed ones too,
  // for its order: it reads the drafts alone through tasks_drafted and sorts
  // them, the order being total (ids are unique).
  static constexpr std::string_view kSQL =
      "SELECT t.id, t.title, t.assignment, COALESCE(t.repository, ''), COALESCE(t.created_by_agent, ''), "
      "COALESCE(t.drafted_by, ''), COALESCE(t.discovered_from, ''), t.created_at FROM tasks t WHERE t.state = "
      "'draft' AND NOT (COALESCE(t.drafted_from, '') <> '' AND EXISTS (SELECT 1 FROM plans p WHERE p.state = "
      "'in_motion' AND p.id = CASE WHEN instr(t.drafted_from, '/') > 0 THEN substr(t.drafted_from, 1, "
      "instr(t.drafted_from, '/') - 1) ELSE t.drafted_from END)) ORDER BY +t.assignment, t.created_at, "
      "length(t.id), t.id";
  constexpr std::string_view what = "work: reading the drafts";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(kSQL);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // A step's error comes back as SQLite words it.
  return store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    snapshotDraft d;
    store::ReadColumns(row, d.row.ID, d.row.Title, d.agent, d.repository, d.row.ByAgent,
                       d.row.BySession, d.row.DiscoveredFrom);
    auto at = unstamp(row.TextView(7));
    if (!at)
      return ::kesh::Fail(
          Wrap(std::move(at).error(), fmt::format("work: reading {}'s created_at", d.row.ID)));
    d.row.CreatedAt = *at;
    out.push_back(std::move(d));
    return Ok();
  });
}

Status askedRows(const Context& ctx, Core& s, std::vector<snapshotDraft>& out) {
  // Read from the open questions through their own index, not by looking
  // up every task's questions.
  static const std::string kSQL = fmt::format(
      "SELECT DISTINCT tasks.assignment, COALESCE(tasks.repository, '') FROM human_requests hq CROSS JOIN tasks "
      "ON tasks.id = hq.task_id WHERE hq.answer IS NULL AND (tasks.state NOT IN ({}) OR tasks.state = ?) AND {} "
      "ORDER BY 1, 2",
      endedPlaceholders(), listedQuestion("tasks", "hq"));
  constexpr std::string_view what = "work: reading the tasks asked about";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(kSQL);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  int i = 0;
  for (const std::string& state : endedStates()) st->Bind(++i, state);
  st->Bind(++i, "failed");
  return store::EachRow(*st, [&](const store::Stmt& row) {
    snapshotDraft& d = out.emplace_back();
    store::ReadColumns(row, d.agent, d.repository);
  });
}

Status addendaTallies(const Context& ctx, Core& s, std::map<std::string, addendaTally>& out) {
  static constexpr std::string_view kSQL =
      "SELECT a.task_id, COUNT(*), COALESCE(SUM(a.kind = 'finding'), 0), COALESCE(SUM(a.kind = 'finding' AND "
      "a.done_at IS NOT NULL), 0) FROM task_addenda a JOIN tasks t ON t.id = a.task_id WHERE t.state IN ('ready', "
      "'blocked', 'active', 'waiting_for_human') GROUP BY a.task_id";
  constexpr std::string_view what = "work: reading the addenda counts";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(kSQL);
  if (!st) {
    if (store::IsMissingTable(st.error())) return Ok();
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  Status read = store::EachRow(*st, [&](const store::Stmt& row) {
    out[row.Text(0)] = addendaTally{row.Int64(1), FindingsTally{row.Int64(3), row.Int64(2)}};
  });
  // A statement prepared before the table went away fails only here.
  if (!read && store::IsMissingTable(read.error()) && out.empty()) return Ok();
  return read;
}

namespace {

// One repository's tally while the events are read: each task is the one
// entry its look-up gives for its id, so tasks are told apart by address
// and counted once each at the end.
struct flowWork {
  FlowTally tally;
  std::vector<const flowTask*> created, finished, folded;
};

int64_t distinctCount(std::vector<const flowTask*>& v) {
  std::sort(v.begin(), v.end(), std::less<const flowTask*>());
  return static_cast<int64_t>(std::unique(v.begin(), v.end()) - v.begin());
}

// The data members each event contributes, read in the query so that no
// event's JSON is parsed here. Only the kinds whose data counts keep it, and
// only when it is valid JSON (data that is not reads as empty, 0 and false),
// and each member is read only for the kinds that use it. Read for every
// event of the week when there is no memo, else only for the events past
// its mark (the last parameter), read by id. Each event's task is looked up
// apart: once per task, not per event, and not at all for a task the caller
// has read already. The CTE is not materialised: copying the events into a
// temporary table cost more than the checks.
// The kinds' numbered parameters, "?1,?2,…": numbered, since the mark is
// named before the kinds. Bound by bindFlow.
std::string kindParams() {
  std::vector<std::string> marks;
  for (size_t i = 1; i <= flowKinds().size(); ++i) marks.push_back(fmt::format("?{}", i));
  return Join(marks, ",");
}

std::string flowQuery(bool pastMark) {
  const std::string marks = kindParams();
  return fmt::format(
      "WITH ev AS NOT MATERIALIZED (SELECT e.id AS id, e.kind AS kind, e.task_id AS task, e.at AS at, CASE WHEN "
      "e.id > ?{0} AND e.kind IN ('task_created', 'addendum_added', 'absorbed', 'folded') THEN CASE WHEN "
      "json_valid(e.data) THEN e.data END END AS d FROM events e WHERE {3}) "
      "SELECT kind, task, "
      "CASE WHEN id <= ?{0} THEN '' WHEN kind = 'task_created' AND json_type(d, '$.state') = 'text' THEN "
      "json_extract(d, '$.state') ELSE '' END, "
      "CASE WHEN id <= ?{0} THEN '' WHEN kind IN ('absorbed', 'folded') AND json_type(d, '$.via') = 'text' THEN "
      "json_extract(d, '$.via') ELSE '' END, "
      "CASE WHEN id <= ?{0} THEN '' WHEN kind = 'absorbed' AND json_type(d, '$.into_state') = 'text' THEN "
      "json_extract(d, '$.into_state') ELSE '' END, "
      "CASE WHEN id <= ?{0} THEN 0 WHEN kind = 'absorbed' THEN COALESCE(json_array_length(d, '$.from'), 0) ELSE 0 "
      "END, "
      "CASE WHEN id <= ?{0} THEN 0 WHEN kind = 'addendum_added' AND json_type(d, '$.late') = 'true' THEN 1 ELSE 0 "
      "END, "
      "CASE WHEN id <= ?{0} THEN 0 WHEN kind = 'absorbed' THEN COALESCE(json_array_length(d, '$.drafts'), 0) ELSE 0 "
      "END, "
      "CASE WHEN id <= ?{0} THEN 0 WHEN kind = 'folded' AND json_type(d, '$.was_draft') = 'true' THEN 1 ELSE 0 END, "
      "at, id FROM ev",
      flowKinds().size() + 2, marks, flowKinds().size() + 1,
      // Past the mark the events are read by id, a range of the table's
      // few newest rows, not through the week's index.
      pastMark ? fmt::format("e.id > ?{0} AND +e.kind IN ({1}) AND +e.at >= ?{2}", flowKinds().size() + 2,
                             marks, flowKinds().size() + 1)
               : fmt::format("e.kind IN ({0}) AND e.at >= ?{1}", marks, flowKinds().size() + 1));
}

// The week's events up to the mark, in the week's index order (kind, time,
// id), with only what tells a kept event from a changed one.
std::string flowKeptQuery() {
  return fmt::format("SELECT kind, task_id, at, id FROM events e WHERE e.kind IN ({0}) AND e.at >= ?{1} AND +e.id <= ?{2}",
                     kindParams(), flowKinds().size() + 1, flowKinds().size() + 2);
}

// The parameters of both queries: the kinds, the week's start, the mark.
void bindFlow(store::Stmt& st, const std::string& since, int64_t mark) {
  int i = 0;
  for (const std::string& k : flowKinds()) st.Bind(++i, k);
  st.Bind(++i, since);
  st.Bind(++i, mark);
}

size_t flowKindIndex(std::string_view kind) {
  const std::vector<std::string>& kinds = flowKinds();
  for (size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == kind) return i;
  return kinds.size();
}

// One pass of the flow query with the memo's events up to its mark taken
// from kept, which the pass brings up to date in place. Gives no value when
// an event the pass needs is not kept as it is stored; kept is then only
// fit to be dropped.
// A task's stored repository ('' for none) and state, or none for a task
// that is not stored (its events are not counted, as a join would drop
// them): from known when it has the task, else read once per pass.
class flowTaskLookup {
 public:
  flowTaskLookup(store::Db& q, const flowTasks* known) : q_(q), known_(known) {}
  Result<const flowTask*> operator()(std::string_view task) {
    if (known_) {
      if (const flowTask* t = (*known_)(task)) return t;
    }
    if (auto it = read_.find(task); it != read_.end())
      return it->second ? &it->second->view : static_cast<const flowTask*>(nullptr);
    static constexpr std::string_view kSQL = "SELECT COALESCE(repository, ''), state FROM tasks WHERE id = ?";
    if (!st_) {
      auto st = q_.Prepare(kSQL);
      if (!st) return ::kesh::Fail(std::move(st).error());
      st_.emplace(std::move(*st));
    }
    st_->Reset();
    st_->Bind(1, task);
    std::optional<storedTask> got;
    KESH_TRY(store::FirstRow(*st_, [&](const store::Stmt& row) {
      got = storedTask{row.Text(0), row.Text(1)};
    }));
    st_->Reset();
    auto [it, added] = read_.emplace(std::string(task), std::move(got));
    if (!it->second) return static_cast<const flowTask*>(nullptr);
    it->second->view = flowTask{it->second->repository, it->second->state};
    return &it->second->view;
  }

 private:
  struct storedTask {
    std::string repository, state;
    flowTask view;
  };
  store::Db& q_;
  const flowTasks* known_;
  std::optional<store::Stmt> st_;
  std::map<std::string, std::optional<storedTask>, std::less<>> read_;
};

// The tallies of one pass, fed the week's events in the order of the
// week's index (kind, time, id): a repository is named as its first event
// has it stored.
class flowCount {
 public:
  void add(const flowMemo::facts& f, const flowTask& t) {
    if (f.when && (!earliest_ || *f.when < *earliest_)) earliest_ = f.when;
    const std::string_view repository = t.repository;
    if (!last_ || repository != lastStored_) {
      auto found = byStored_.find(repository);
      if (found == byStored_.end()) {
        auto [it, added] = byKey_.try_emplace(RepositoryKey(repository));
        if (added) it->second.tally.Repository = std::string(repository);
        found = byStored_.emplace(std::string(repository), &it->second).first;
      }
      lastStored_ = found->first;
      last_ = found->second;
    }
    flowWork& w = *last_;
    const std::string_view state = f.state, via = f.via, intoState = f.intoState;
    switch (f.kind) {
      case kTaskCreated:
        if (state != "draft") w.created.push_back(&t);
        break;
      case kReleased:
      case kFiled:
        w.created.push_back(&t);
        break;
      case kAddendumAdded:
        if (!f.late) ++w.tally.Addenda;
        break;
      case kAbsorbed:
        if (via == "release") {
          if (!intoState.empty() && intoState != "draft") w.tally.Addenda += f.from;
        } else {
          w.tally.Addenda += f.drafts;
        }
        break;
      case kCompleted:
      case kFailed:
        if (t.state == "completed" || t.state == "failed") w.finished.push_back(&t);
        break;
      case kFolded:
        if (via != "release" && !f.wasDraft) w.folded.push_back(&t);
        break;
      default:
        break;
    }
  }
  flowRead finish(Time since) {
    flowRead out;
    out.flow.Since = since;
    out.earliest = earliest_;
    for (auto& [key, w] : byKey_) {
      w.tally.Created = distinctCount(w.created);
      w.tally.Finished = distinctCount(w.finished);
      w.tally.Folded = distinctCount(w.folded);
      out.flow.Repositories.push_back(std::move(w.tally));
    }
    return out;
  }

 private:
  // flowKinds()'s order.
  enum : size_t { kTaskCreated, kReleased, kFiled, kAddendumAdded, kAbsorbed, kCompleted, kFailed, kFolded };
  std::map<std::string, flowWork> byKey_;
  std::map<std::string, flowWork*, std::less<>> byStored_;
  // Most events name the repository of the one before.
  std::string_view lastStored_;
  flowWork* last_ = nullptr;
  std::optional<Time> earliest_;
};

// The newest event's id, -1 for none: every event of the week up to it is
// read by the pass that reads it first, so that the next pass reads by id
// past it only the rows written since, not the other kinds' rows before.
Result<int64_t> newestEvent(store::Db& q) {
  return q.QueryInt64("SELECT COALESCE(MAX(id), -1) FROM events");
}

// An event past the mark, read with its data into the memo.
void keepFresh(const store::Stmt& st, flowMemo::facts& f, size_t kindIndex, std::string_view task, std::string_view at) {
  f.kind = kindIndex;
  f.state = st.TextView(2);
  f.via = st.TextView(3);
  f.intoState = st.TextView(4);
  f.from = st.Int64(5);
  f.late = st.Int64(6) != 0;
  f.drafts = st.Int64(7);
  f.wasDraft = st.Int64(8) != 0;
  f.task = task;
  f.at = at;
  if (auto t = unstamp(at)) f.when = *t;
  else f.when.reset();
}

// Counts one event of the pass, unless its task is not stored (a join
// would drop it).
Status countEvent(flowCount& count, flowTaskLookup& taskOf, const flowMemo::facts& f) {
  auto stored = taskOf(f.task);
  if (!stored) return ::kesh::Fail(std::move(stored).error());
  if (*stored) count.add(f, **stored);
  return Ok();
}

// Every event of the week, with its data, into a memo made afresh.
Result<std::optional<flowRead>> flowFull(const Context& ctx, Core& s, Time since, flowMemo::kept& kept,
                                         const flowTasks* known) {
  static const std::string kSQL = flowQuery(false);
  constexpr std::string_view what = "work: reading the week's flow";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(kSQL);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  bindFlow(*st, stamp(since), -1);
  auto last = newestEvent(**c);
  if (!last) return ::kesh::Fail(Wrap(std::move(last).error(), what));
  kept.mark = *last;
  const uint64_t pass = ++kept.pass;
  flowCount count;
  flowTaskLookup taskOf(**c, known);
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        const int64_t id = row.Int64(10);
        flowMemo::facts& f = kept.byID[id];
        keepFresh(row, f, flowKindIndex(row.TextView(0)), row.TextView(1), row.TextView(9));
        f.id = id;
        f.pass = pass;
        if (id > kept.mark) kept.mark = id;
        if (auto e = countEvent(count, taskOf, f); !e)
          return ::kesh::Fail(Wrap(std::move(e).error(), what));
        return Ok();
      },
      what));
  return std::optional<flowRead>(count.finish(since));
}

// A pass over a memo: the events past its mark are read with their data,
// the week's events up to it by kind, task, time and id alone, each of
// which must be the kept one, and the two are counted merged in the week's
// index order, as one read of every event would count them. Gives no value
// when an event up to the mark is not kept as it is stored (one that came
// into the week some other way, or was rewritten); kept is then only fit
// to be dropped.
Result<std::optional<flowRead>> flowKept(const Context& ctx, Core& s, Time since, flowMemo::kept& kept,
                                         const flowTasks* known) {
  static const std::string kFreshSQL = flowQuery(true);
  static const std::string kKeptSQL = flowKeptQuery();
  constexpr std::string_view what = "work: reading the week's flow";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  const std::string sinceStamp = stamp(since);
  const int64_t mark = kept.mark;
  const uint64_t pass = ++kept.pass;
  // The events past the mark, sorted as the week's index has them.
  std::vector<const flowMemo::facts*> fresh;
  int64_t newest = mark;
  {
    auto last = newestEvent(**c);
    if (!last) return ::kesh::Fail(Wrap(std::move(last).error(), what));
    newest = std::max(newest, *last);
    auto st = (*c)->Prepare(kFreshSQL);
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    bindFlow(*st, sinceStamp, mark);
    KESH_TRY(store::EachRow(
        *st,
        [&](const store::Stmt& row) {
          const int64_t id = row.Int64(10);
          flowMemo::facts& f = kept.byID[id];
          keepFresh(row, f, flowKindIndex(row.TextView(0)), row.TextView(1), row.TextView(9));
          f.pass = pass;
          f.id = id;
          newest = std::max(newest, id);
          fresh.push_back(&f);
        },
        what));
  }
  auto before = [](const flowMemo::facts* a, std::string_view kind, std::string_view at, int64_t id) {
    const std::string_view ak = flowKinds()[a->kind];
    if (ak != kind) return ak < kind;
    if (a->at != at) return std::string_view(a->at) < at;
    return a->id < id;
  };
  std::sort(fresh.begin(), fresh.end(), [&](const flowMemo::facts* a, const flowMemo::facts* b) {
    return before(a, flowKinds()[b->kind], b->at, b->id);
  });

  auto st = (*c)->Prepare(kKeptSQL);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  bindFlow(*st, sinceStamp, mark);
  size_t seen = fresh.size();
  flowCount count;
  flowTaskLookup taskOf(**c, known);
  auto next = fresh.begin();
  bool stale = false;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Result<bool> {
        const std::string_view kind = row.TextView(0);
        const std::string_view task = row.TextView(1);
        const std::string_view at = row.TextView(2);
        const int64_t id = row.Int64(3);
        auto k = kept.byID.find(id);
        if (k == kept.byID.end() || flowKinds()[k->second.kind] != kind || k->second.task != task ||
            k->second.at != at) {
          stale = true;
          return false;
        }
        for (; next != fresh.end() && before(*next, kind, at, id); ++next)
          if (auto e = countEvent(count, taskOf, **next); !e)
            return ::kesh::Fail(Wrap(std::move(e).error(), what));
        k->second.pass = pass;
        ++seen;
        if (auto e = countEvent(count, taskOf, k->second); !e)
          return ::kesh::Fail(Wrap(std::move(e).error(), what));
        return true;
      },
      what));
  if (stale) return std::optional<flowRead>();
  for (; next != fresh.end(); ++next)
    if (auto e = countEvent(count, taskOf, **next); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  kept.mark = newest;
  // Events that left the week are dropped once they are most of the memo.
  if (kept.byID.size() > 2 * seen + 256)
    std::erase_if(kept.byID, [pass](const auto& e) { return e.second.pass != pass; });
  return std::optional<flowRead>(count.finish(since));
}

Result<std::optional<flowRead>> flowPass(const Context& ctx, Core& s, Time since, flowMemo::kept& kept,
                                         const flowTasks* known) {
  if (kept.mark < 0) return flowFull(ctx, s, since, kept, known);
  return flowKept(ctx, s, since, kept, known);
}

}  // namespace

flowMemo::kept flowMemo::take() {
  kesh::MutexLock lock(mu_);
  return std::exchange(kept_, kept{});
}

void flowMemo::put(kept k) {
  kesh::MutexLock lock(mu_);
  kept_ = std::move(k);
}

Result<flowRead> flowSince(const Context& ctx, Core& s, Time since, flowMemo* memo, const flowTasks* known) {
  flowMemo::kept kept = memo ? memo->take() : flowMemo::kept{};
  for (;;) {
    KESH_ASSIGN_OR_RETURN(std::optional<flowRead> got, flowPass(ctx, s, since, kept, known));
    if (got) {
      if (memo) memo->put(std::move(kept));
      return std::move(*got);
    }
    // An event the memo should have held was not there: read every event.
    kept = flowMemo::kept{};
  }
}

}  // namespace kesh::work
