// The work board's one read, in a fixed order of queries.

#include "work/board/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/duration.h"
#include "base/scope_exit.h"
#include "base/memory/spare.h"
#include "base/memory/view_map.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/asks/drafts.h"
#include "work/core/ids.h"
#include "work/mirror/issue_facts.h"
#include "work/plans/plans.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/board/board.h"
#include "work/core/task_io.h"
#include "work/core/touched.h"
#include "work/core/words.h"

namespace kesh::work {

// ---- the builder's steps ----

std::vector<std::string> openBlockerIDs(const std::vector<blockerEdge>& edges) {
  std::vector<std::string> tasks, steps;
  for (const blockerEdge& e : edges) {
    if (!e.Open) continue;
    if (e.Kind == "step") steps.push_back(e.ID);
    else if (e.Known) tasks.push_back(e.ID);
  }
  std::sort(tasks.begin(), tasks.end(), [](const std::string& a, const std::string& b) { return IDLess(a, b); });
  tasks.insert(tasks.end(), steps.begin(), steps.end());
  return tasks;
}

std::vector<std::string> boardSessions(const WorkTopic& topic) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const AgentWork& e : topic.Agents)
    for (const TaskRow& r : e.Tasks) {
      const Attempt* latest = nullptr;
      for (const Attempt& a : r.Attempts)
        if (!latest || a.N > latest->N) latest = &a;
      if (!latest || latest->Session.empty() || seen.contains(latest->Session)) continue;
      seen.insert(latest->Session);
      out.push_back(latest->Session);
    }
  return out;
}

namespace {

constexpr std::string_view kClaimsWhat = "work: reading the board sessions' claims";

// The claims as SQLite sorts them: the read that names every failure.
Result<std::map<std::string, std::vector<SessionClaim>>> sessionClaimsSorted(store::Db& q,
                                                                            const std::vector<std::string>& sessions) {
  std::map<std::string, std::vector<SessionClaim>> out;
  constexpr std::string_view what = kClaimsWhat;
  auto st = q.PrepareUncached(fmt::format(
      "SELECT session, task_id, started_at, ended_at FROM attempts WHERE session IN ({}) ORDER BY session, "
      "started_at",
      inArgs(sessions).first));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  store::BindEach(*st, sessions);
  // A step's error comes back as SQLite words it.
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    SessionClaim claim;
    claim.Task = row.Text(1);
    auto start = unstamp(row.TextView(2));
    if (!start) return ::kesh::Fail(Wrap(std::move(start).error(), what));
    claim.Start = *start;
    if (!row.IsNull(3)) {
      auto end = unstamp(row.TextView(3));
      if (!end) return ::kesh::Fail(Wrap(std::move(end).error(), what));
      claim.End = *end;
    }
    out[row.Text(0)].push_back(std::move(claim));
    return Ok();
  }));
  return out;
}

// The claims from one walk of the attempts in rowid order, each session's
// sorted here by its start as stored: ORDER BY session, started_at sorts
// SQLite's rows with a sort that keeps the rows of one key in the order it
// read them, so this is its order, without SQLite sorting every row or
// testing every row against the list. None should the walk fail or a time
// not read: the sorted read then names the failure it meets first.
std::optional<std::map<std::string, std::vector<SessionClaim>>> sessionClaimsWalked(
    store::Db& q, const std::vector<std::string>& sessions) {
  ViewMap<uint32_t> index(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) index.Put(sessions[i], static_cast<uint32_t>(i));
  struct claimRow {
    uint32_t start, startLen;  // the start as stored, in starts
    SessionClaim claim;
  };
  std::vector<std::vector<claimRow>> bySession(sessions.size());
  std::string starts;
  stampReader times;
  // Only a text equals a listed session, and a start that is not text
  // sorts apart from the texts in SQLite's order: an empty BLOB sorts
  // after every text, so a value below it is a text (or a number, which a
  // TEXT column does not keep).
  auto st = q.Prepare(
      "SELECT session, task_id, started_at, ended_at, started_at < x'' FROM attempts WHERE session < x'' ORDER BY "
      "rowid");
  if (!st) return std::nullopt;
  bool unread = false;  // a start not text, or a time that does not read
  const auto stop = [&unread] {
    unread = true;
    return false;
  };
  Status walked = store::EachRow(*st, [&](const store::Stmt& row) {
    const uint32_t* at = index.Find(row.TextView(0));
    if (!at) return true;
    if (row.Int64(4) == 0) return stop();
    const std::string_view startText = row.TextView(2);
    const std::optional<Time> start = times.read(startText);
    if (!start) return stop();
    claimRow r{static_cast<uint32_t>(starts.size()), static_cast<uint32_t>(startText.size()), {}};
    starts.append(startText);
    r.claim.Task = row.Text(1);
    r.claim.Start = *start;
    if (!row.IsNull(3)) {
      const std::optional<Time> end = times.read(row.TextView(3));
      if (!end) return stop();
      r.claim.End = *end;
    }
    bySession[*at].push_back(std::move(r));
    return true;
  });
  if (!walked || unread) return std::nullopt;
  st->Reset();
  std::map<std::string, std::vector<SessionClaim>> out;
  const std::string_view all = starts;
  for (size_t i = 0; i < sessions.size(); ++i) {
    // A session listed twice has one place, emptied the first time.
    std::vector<claimRow>& rows = bySession[*index.Find(sessions[i])];
    if (rows.empty()) continue;
    const auto before = [all](const claimRow& a, const claimRow& b) {
      return all.substr(a.start, a.startLen) < all.substr(b.start, b.startLen);
    };
    // Attempts are mostly written in the order they start.
    if (!std::is_sorted(rows.begin(), rows.end(), before)) std::stable_sort(rows.begin(), rows.end(), before);
    std::vector<SessionClaim>& claims = out[sessions[i]];
    claims.reserve(rows.size());
    for (claimRow& r : rows) claims.push_back(std::move(r.claim));
    rows.clear();
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::vector<SessionClaim>>> sessionClaimsOf(const Context& ctx, Core& s,
                                                                        const std::vector<std::string>& sessions) {
  if (sessions.empty()) return std::map<std::string, std::vector<SessionClaim>>{};
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), kClaimsWhat));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), kClaimsWhat));
  if (auto walked = sessionClaimsWalked(**c, sessions)) return std::move(*walked);
  return sessionClaimsSorted(**c, sessions);
}

namespace {

// The board's open tasks, as the board query picks them, each joined to
// its rows of a child table; its four parameters are the open states. The
// tasks are the outer loop (CROSS JOIN keeps SQLite from turning it), so
// each open task's rows are found by their index: no list of the open
// tasks is built first, as "task_id IN (SELECT id ...)" built one for
// every query.
constexpr std::string_view kOpenTasksJoin =
    "tasks t CROSS JOIN {0} ON {1}.task_id = t.id WHERE t.state IN (?, ?, ?, ?)";
// The rows of one task, its id the one parameter.
constexpr std::string_view kOneTask = "{0} WHERE {1}.task_id = ?";

// The two forms of a child read: over every open task, and over one task.
struct childRead {
  std::string every, one;
};
// sql has {} where its source of rows goes.
childRead childReadOf(std::string_view sql, std::string_view table, std::string_view alias) {
  return childRead{fmt::format(fmt::runtime(sql), fmt::format(fmt::runtime(kOpenTasksJoin), table, alias)),
                   fmt::format(fmt::runtime(sql), fmt::format(fmt::runtime(kOneTask), table, alias))};
}

// Runs sql over every open task's rows, its four open states bound, calling
// each for every row whose task (column 0) is on the board.
// The rows by id, made on first use: a board whose tasks have no attempts,
// refs or paths needs none.
class rowsByID {
 public:
  explicit rowsByID(const std::vector<TaskRow*>& rows) : rows_(rows) {}
  const std::unordered_map<std::string_view, TaskRow*>& get() {
    if (!made_) {
      byID_.reserve(rows_.size());
      for (TaskRow* r : rows_) byID_.emplace(r->ID, r);
      made_ = true;
    }
    return byID_;
  }

 private:
  const std::vector<TaskRow*>& rows_;
  std::unordered_map<std::string_view, TaskRow*> byID_;
  bool made_ = false;
};

template <class Each>
Status eachBoardRow(store::Db& q, const std::string& sql, std::string_view what,
                    const std::unordered_map<std::string_view, TaskRow*>& rows, Each&& each) {
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->BindAll("ready", "blocked", "active", "waiting_for_human");
  return store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        auto it = rows.find(row.TextView(0));
        if (it == rows.end()) return Ok();
        return each(row, *it->second);
      },
      what);
}

// The rows of sql for each of the rows whose task is in has, row by row:
// cheaper than a walk over every open task when few of them have any.
template <class Each>
Status eachOwnRow(store::Db& q, const std::string& sql, std::string_view what, const std::vector<TaskRow*>& rows,
                  const std::unordered_set<std::string>& has, Each&& each) {
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  for (TaskRow* r : rows) {
    if (!has.contains(r->ID)) continue;
    st->Reset();
    st->Bind(1, r->ID);
    KESH_TRY(store::EachRow(
        *st, [&](const store::Stmt& row) { return each(row, *r); }, what));
  }
  st->Reset();
  return Ok();
}

// Reads one child table for the rows: not at all when children shows none
// has any, one task at a time when few have, else over every open task.
template <class Each>
Status eachChildRow(store::Db& q, const childRead& sql, std::string_view what, const std::vector<TaskRow*>& rows,
                    rowsByID& byID, const std::unordered_set<std::string>* has, Each&& each) {
  if (has && has->empty()) return Ok();
  if (has && has->size() * 8 < rows.size()) return eachOwnRow(q, sql.one, what, rows, *has, each);
  return eachBoardRow(q, sql.every, what, byID.get(), each);
}

}  // namespace

Status decorateRows(const Context& ctx, store::Db& q, const std::vector<TaskRow*>& rows,
                    const boardChildren* children) {
  if (rows.empty()) return Ok();
  constexpr std::string_view what = "work: reading the board's attempts";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  rowsByID byID(rows);

  // The attempt columns name none of the tasks' own.
  static const childRead kAttempts = childReadOf(
      fmt::format("SELECT {} FROM {{}} ORDER BY attempts.task_id, attempts.n", kAttemptColumns), "attempts",
      "attempts");
  KESH_TRY(eachChildRow(q, kAttempts, what, rows, byID, children ? &children->attempts : nullptr,
                        [](const store::Stmt& st, TaskRow& row) -> Status {
    KESH_ASSIGN_OR_RETURN(Attempt a, scanAttempt(st));
    row.Attempts.push_back(std::move(a));
    return Ok();
  }));

  // In the order and with the words of taskRefs.
  static const childRead kRefs = childReadOf(
      "SELECT r.task_id, r.kind, r.repo, r.id, r.source, r.seen_at FROM {} "
      "ORDER BY r.task_id, r.seen_at, r.kind, r.repo, r.id",
      "task_refs r", "r");
  KESH_TRY(eachChildRow(q, kRefs, "work: reading what the board's tasks point at", rows, byID,
                        children ? &children->refs : nullptr, [](const store::Stmt& st, TaskRow& row) -> Status {
                          Ref r;
                          r.Kind = st.Text(1);
                          r.Repo = st.Text(2);
                          r.ID = st.Text(3);
                          r.Source = st.Text(4);
                          auto at = unstamp(st.TextView(5));
                          if (!at)
                            return ::kesh::Fail(Wrap(std::move(at).error(),
                                                     fmt::format("work: reading a ref's timestamp on {}", row.ID)));
                          r.SeenAt = *at;
                          row.Refs.push_back(std::move(r));
                          return Ok();
                        }));

  // taskPaths' first kTouchedPathsShown of each task, with how many it has.
  static const childRead kPaths = childReadOf(
      fmt::format("SELECT task_id, path, source, seen_at, total FROM (SELECT p.task_id AS task_id, p.path AS path, "
                  "p.source AS source, p.seen_at AS seen_at, ROW_NUMBER() OVER (PARTITION BY p.task_id ORDER BY "
                  "length(p.path) - length(replace(p.path, '/', '')), p.seen_at DESC, p.path) AS k, COUNT(*) OVER "
                  "(PARTITION BY p.task_id) AS total FROM {{}}) WHERE k <= {} ORDER BY task_id, k",
                  kTouchedPathsShown),
      "task_paths p", "p");
  KESH_TRY(eachChildRow(q, kPaths, "work: reading what the board's tasks touched", rows, byID,
                        children ? &children->paths : nullptr, [](const store::Stmt& st, TaskRow& row) -> Status {
                          Path p;
                          p.Path = st.Text(1);
                          p.Source = st.Text(2);
                          auto at = unstamp(st.TextView(3));
                          if (!at)
                            return ::kesh::Fail(Wrap(std::move(at).error(),
                                                     fmt::format("work: reading a path's timestamp on {}", row.ID)));
                          p.SeenAt = *at;
                          row.Paths.push_back(p.Path);
                          row.Touched.push_back(std::move(p));
                          const auto all = static_cast<int64_t>(st.Int64(4));
                          const auto shown = static_cast<int64_t>(kTouchedPathsShown);
                          row.PathsMore = all > shown ? all - shown : 0;
                          return Ok();
                        }));

  for (TaskRow* r : rows) {
    TaskRow& row = *r;
    if (row.Attempts.empty()) continue;
    const Attempt& latest = row.Attempts.back();
    row.Attempt = latest.N;
    row.LeasedTo = latest.EndedAt ? "" : latest.Session;
    for (const Attempt& a : row.Attempts) {
      if (a.CheckpointPath.empty()) continue;
      row.HasCheckpoint = true;
      if (a.N < latest.N) row.IsContinuation = true;
    }
  }
  return Ok();
}

const std::string& boardQuery() {
  // The rows come unordered, with whether the repository is NULL last:
  // the read sorts them itself (snapPlaceRows), cheaper than SQLite
  // sorting every row with all of its columns. Only the link's number is
  // read here: the few linked rows' issue columns are read after
  // (snapIssues), so that SQLite does not make twelve empty columns for
  // every row without one. The issue copy stays joined, for no column:
  // SQLite drops the join (at most one copy a link), and a store without
  // the table still fails here.
  static const std::string sql =
      "SELECT t.id, t.title, COALESCE(t.summary, ''), COALESCE(t.summary_tier, ''), t.state, t.assignment, "
      "COALESCE(t.repository, ''), COALESCE(t.created_by_agent, ''), t.created_at, COALESCE(t.reserved_for, ''), "
      "COALESCE(t.folded_into, ''), COALESCE(l.number, 0), t.repository IS NULL FROM tasks t LEFT JOIN task_issue l "
      "ON l.task_id = t.id LEFT JOIN issue_cache c ON c.repository_key = l.repository_key AND c.number = l.number "
      "WHERE t.state IN (?, ?, ?, ?)";
  return sql;
}

namespace {

// The child tables the board query flags its rows by (its columns 13 to
// 16): the probe of one row's task, and the read of every task id at once.
struct childFlag {
  std::string_view probe, whole;
};
constexpr childFlag kChildFlags[4] = {
    {"EXISTS (SELECT 1 FROM attempts a WHERE a.task_id = t.id)", "SELECT DISTINCT task_id FROM attempts"},
    {"EXISTS (SELECT 1 FROM task_refs r WHERE r.task_id = t.id)", "SELECT DISTINCT task_id FROM task_refs"},
    {"EXISTS (SELECT 1 FROM task_paths p WHERE p.task_id = t.id)", "SELECT DISTINCT task_id FROM task_paths"},
    {"EXISTS (SELECT 1 FROM human_requests h WHERE h.task_id = t.id AND h.answer IS NOT NULL)",
     "SELECT DISTINCT task_id FROM human_requests WHERE answer IS NOT NULL AND task_id IS NOT NULL"},
};

// The board query with five more columns: whether the task has attempts,
// refs, touched paths and an answered question, and its stored repository
// key (the answered questions' reads scope a line by it), so that the read
// looks only where there are some. A table read whole (a bit of whole) has
// a 0 for its column: the rows are looked up in its ids instead.
const std::string& boardQueryWithChildren(unsigned whole = 0) {
  static const auto* kSQL = [] {
    auto* out = new std::array<std::string, 16>;
    const std::string& plain = boardQuery();
    const size_t from = plain.find(" FROM tasks t ");
    for (unsigned mask = 0; mask < out->size(); ++mask) {
      std::string& sql = (*out)[mask];
      sql = plain.substr(0, from);
      for (unsigned i = 0; i < 4; ++i) {
        sql += ", ";
        sql += mask & (1u << i) ? std::string_view("0") : kChildFlags[i].probe;
      }
      sql += ", t.repository_key";
      sql += plain.substr(from);
    }
    return out;
  }();
  return (*kSQL)[whole & 15u];
}

}  // namespace

childTaskSets readChildTaskSets(store::Db& q, size_t openSeen) {
  childTaskSets out;
  if (openSeen == 0) return out;
  // The largest rowid bounds a table's rows (rowids are assigned upwards)
  // and is found down one edge of its tree. A probe costs about as much as
  // reading a few index entries, or one or two rows of the questions' table.
  static constexpr std::string_view kSizes =
      "SELECT (SELECT max(rowid) FROM attempts), (SELECT max(rowid) FROM task_refs), (SELECT max(rowid) FROM "
      "task_paths), (SELECT max(rowid) FROM human_requests)";
  const auto open = static_cast<int64_t>(openSeen);
  const int64_t room[4] = {open, open, open, open / 2};
  unsigned small = 0;
  Result<bool> sized = store::FirstRow(q, {kSizes}, [&](const store::Stmt& row) {
    for (unsigned i = 0; i < 4; ++i)
      if (row.Int64(static_cast<int>(i)) <= room[i]) small |= 1u << i;
  });
  if (!sized || !*sized) return out;
  for (unsigned i = 0; i < 4; ++i) {
    if (!(small & (1u << i))) continue;
    auto st = q.Prepare(kChildFlags[i].whole);
    if (!st) continue;
    std::unordered_set<std::string>& ids = out.ids[i];
    const bool read = store::EachRow(*st, [&](const store::Stmt& row) {
                        ids.emplace(row.TextView(0));
                      }).has_value();
    if (read) out.whole |= 1u << i;
    else ids.clear();
  }
  return out;
}

namespace {

// The board under construction: the lines by (agent, repository key) and
// the keys in first-seen order.
struct snapBoard {
  using key = std::pair<std::string, std::string>;
  std::map<key, AgentWork> lines;
  std::vector<key> order;
  boardChildren children;
  bool childrenRead = false;  // children holds what the query found
  // The lines, as the question reads scope them, with an answered question
  // on a task not ended: the open ones' from the board query, the drafts'
  // from their own read (snapAnsweredDrafts). Whole when answeredRead.
  std::set<questionLine> answered;
  bool answeredRead = false;
  // Every task that blocks a blocked task as a task blocker, from the
  // blocked tasks' edges (snapBlockers); none should they not read.
  std::optional<std::set<std::string, std::less<>>> blocking;
  AgentWork& line(const std::string& agent, const std::string& repository) {
    key k{agent, RepositoryKey(repository)};
    auto it = lines.find(k);
    if (it != lines.end()) return it->second;
    order.push_back(k);
    AgentWork& w = lines[k];
    w.Agent = agent;
    w.Repository = repository;
    return w;
  }
};

void snapFact(WorkTopic& t, const Error& e) { t.FactErrors.push_back(e.text()); }

// A stored text held in place when it is short, as created_at's stamps
// are, so that no row allocates for it.
class shortText {
 public:
  void assign(std::string_view v) {
    n_ = v.size();
    if (n_ <= sizeof(in_)) std::memcpy(in_, v.data(), n_);
    else out_.assign(v);
  }
  std::string_view view() const { return n_ <= sizeof(in_) ? std::string_view(in_, n_) : std::string_view(out_); }

 private:
  char in_[40];
  size_t n_ = 0;
  std::string out_;
};

// One row of the board query, held until every row is read and sorted.
struct boardRow {
  TaskRow row;
  std::string agent;
  bool repositoryNull = false;
  shortText createdText;  // created_at as stored, for the order
  bool taken = false;
  bool offered = false;  // ready and not kept from being offered
};

// The issue facts of the rows linked to an issue (a link with a number),
// as the board query once read them beside every row: task by task when
// few rows are linked, else over every open task's link.
Status snapIssues(store::Db& q, const mirrorViews& mirror, std::vector<boardRow>& rows,
                  const std::vector<size_t>& linked) {
  if (linked.empty()) return Ok();
  constexpr std::string_view what = "work: reading the work snapshot";
  static const std::string kFrom =
      " FROM tasks t CROSS JOIN task_issue l ON l.task_id = t.id LEFT JOIN issue_cache c ON c.repository_key = "
      "l.repository_key AND c.number = l.number WHERE ";
  static const std::string kOne = fmt::format("SELECT t.id, {}{}t.id = ?", kIssueScanColumns, kFrom);
  static const std::string kEvery =
      fmt::format("SELECT t.id, {}{}t.state IN (?, ?, ?, ?)", kIssueScanColumns, kFrom);
  const auto apply = [&mirror](const store::Stmt& st, TaskRow& r) {
    const issueScan link = scanIssueColumns(st, 1);
    r.Issue = link.issue();
    if (r.Issue) {
      if (auto it = mirror.byTask.find(r.ID); it != mirror.byTask.end() && it->second.asOf) {
        r.Issue->read_at = it->second.asOf;
        r.Issue->stale = it->second.stale;
      }
    }
    r.FiledBy = link.filedBy(mirror.me);
  };
  const bool few = linked.size() * 8 < rows.size();
  auto st = q.Prepare(few ? kOne : kEvery);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  if (few) {
    for (size_t i : linked) {
      TaskRow& r = rows[i].row;
      st->Reset();
      st->Bind(1, r.ID);
      KESH_TRY(store::FirstRow(
          *st, [&](const store::Stmt& row) { apply(row, r); }, what));
    }
    st->Reset();
    return Ok();
  }
  std::unordered_map<std::string_view, TaskRow*> byID;
  byID.reserve(linked.size());
  for (size_t i : linked) byID.emplace(rows[i].row.ID, &rows[i].row);
  st->BindAll("ready", "blocked", "active", "waiting_for_human");
  return store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        if (auto it = byID.find(row.TextView(0)); it != byID.end()) apply(row, *it->second);
      },
      what);
}

// Whether x's agent and stored repository come before y's: SQLite's BINARY
// order over the stored texts, bytes, then length (as string_view
// compares), a NULL repository before every text.
bool lineBefore(const boardRow& x, const boardRow& y) {
  if (int c = x.agent.compare(y.agent); c != 0) return c < 0;
  if (x.repositoryNull != y.repositoryNull) return x.repositoryNull;
  return x.row.Repository < y.row.Repository;
}

// Puts the read rows on the board in the board's order: by agent,
// repository, created_at and id, as the stored texts sort. The rows of one
// agent and stored repository are a group, ranked once, so the sort
// compares the agent and repository texts only between groups.
void snapPlaceRows(std::vector<boardRow>& rows, snapBoard& board) {
  struct group {
    const boardRow* first;
    size_t rows = 0;
    size_t rank = 0;
  };
  std::vector<group> groups;
  std::vector<uint32_t> groupOf;
  groupOf.reserve(rows.size());
  {
    std::map<std::tuple<std::string_view, bool, std::string_view>, uint32_t> byKey;
    for (const boardRow& r : rows) {
      const group* last = groups.empty() ? nullptr : &groups[groupOf.back()];
      uint32_t g;
      if (last && last->first->agent == r.agent && last->first->repositoryNull == r.repositoryNull &&
          last->first->row.Repository == r.row.Repository) {
        g = groupOf.back();
      } else {
        auto [it, added] = byKey.try_emplace({r.agent, r.repositoryNull, r.row.Repository},
                                             static_cast<uint32_t>(groups.size()));
        if (added) groups.push_back(group{&r});
        g = it->second;
      }
      groupOf.push_back(g);
      ++groups[g].rows;
    }
  }
  std::vector<uint32_t> ranked(groups.size());
  for (uint32_t g = 0; g < ranked.size(); ++g) ranked[g] = g;
  std::sort(ranked.begin(), ranked.end(),
            [&](uint32_t a, uint32_t b) { return lineBefore(*groups[a].first, *groups[b].first); });
  for (size_t i = 0; i < ranked.size(); ++i) groups[ranked[i]].rank = i;
  struct placed {
    boardRow* row = nullptr;
    size_t rank = 0;
  };
  // The rows by their group's rank (a counting sort, which keeps a group's
  // rows in the order read), then each group's by created_at and id: the
  // order is total, so this is the one order a sort of every row gives.
  // Rows come mostly in the order they were written, so a group already
  // in order is left as it is.
  std::vector<size_t> start(ranked.size() + 1, 0);
  for (size_t i = 0; i < ranked.size(); ++i) start[i + 1] = start[i] + groups[ranked[i]].rows;
  std::vector<placed> order(rows.size());
  {
    std::vector<size_t> next(start.begin(), start.end() - 1);
    size_t at = 0;
    for (boardRow& r : rows) {
      const size_t rank = groups[groupOf[at++]].rank;
      order[next[rank]++] = placed{&r, rank};
    }
  }
  const auto within = [](const placed& a, const placed& b) {
    if (int c = a.row->createdText.view().compare(b.row->createdText.view()); c != 0) return c < 0;
    return a.row->row.ID < b.row->row.ID;
  };
  for (size_t i = 0; i < ranked.size(); ++i) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(start[i]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
    if (!std::is_sorted(first, last, within)) std::sort(first, last, within);
  }
  // The lines are made in the board's order, and each line's room once:
  // growing it row by row would move its rows again at every doubling.
  std::vector<AgentWork*> lineOfRank(ranked.size());
  for (size_t i = 0; i < ranked.size(); ++i) {
    const boardRow& first = *groups[ranked[i]].first;
    lineOfRank[i] = &board.line(first.agent, first.row.Repository);
  }
  {
    std::map<AgentWork*, size_t> counts;
    for (size_t i = 0; i < ranked.size(); ++i) counts[lineOfRank[i]] += groups[ranked[i]].rows;
    for (auto& [line, n] : counts) line->Tasks.reserve(line->Tasks.size() + n);
  }
  for (const placed& p : order) {
    TaskRow& r = p.row->row;
    const boardRow* b = p.row;
    AgentWork& line = *lineOfRank[p.rank];
    if (r.State == "ready") {
      if (b->taken) ++line.Taken;
      if (b->offered) {
        ++line.Ready;
        if (!line.OldestReadyAt || *line.OldestReadyAt > r.CreatedAt) line.OldestReadyAt = r.CreatedAt;
      }
    } else if (r.State == "active") {
      ++line.Active;
    } else if (r.State == "blocked") {
      ++line.Blocked;
    } else if (r.State == "waiting_for_human") {
      ++line.WaitingForHuman;
    }
    line.Tasks.push_back(std::move(r));
  }
  rows.clear();
}

// The board's one query over every open task with its issue link.
Status snapMainQuery(const Context& ctx, Core& s, const mirrorViews& mirror, Time now, WorkTopic& topic,
                     snapBoard& board, size_t openSeen, Spare<std::vector<boardRow>>& spareRows) {
  constexpr std::string_view what = "work: reading the work snapshot";
  if (auto e = ctx.Err(); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  // Should the query with the children's columns not run (a table of
  // them missing), the plain one runs, and the read looks in every table
  // and fails there as it would.
  const childTaskSets sets = readChildTaskSets(**c, openSeen);
  auto st = (*c)->Prepare(boardQueryWithChildren(sets.whole));
  board.childrenRead = static_cast<bool>(st);
  // Whether the row's task has rows in child table i, by its column or,
  // for a table read whole, by its ids.
  const auto has = [&sets, &st](unsigned i, const std::string& id) {
    if (sets.whole & (1u << i)) return !sets.ids[i].empty() && sets.ids[i].contains(id);
    return st->Int64(static_cast<int>(13 + i)) != 0;
  };
  if (!st) st = (*c)->Prepare(boardQuery());
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->BindAll("ready", "blocked", "active", "waiting_for_human");
  // Room for as many rows as the last read found, and a few more, made
  // once: rows are large, and grown row by row would be moved at every
  // doubling. Linked rows are kept by index, which stays valid if it grows.
  // The last read's block is written over while it has that room and not
  // four times more: a big board's is a mapping of its own.
  const size_t room = openSeen + openSeen / 8 + 16;
  std::vector<boardRow> rows = spareRows.Take();
  if (rows.capacity() > 4 * room) rows = {};
  rows.clear();
  rows.reserve(room);
  ScopeExit keep([&] {
    rows.clear();
    spareRows.Give(std::move(rows));
  });
  std::vector<size_t> linked;
  bool rowFailed = false;
  const auto readRow = [&](const store::Stmt& row) -> Status {
    // Each text is copied once, straight from its column into the row.
    boardRow& b = rows.emplace_back();
    TaskRow& r = b.row;
    r.ID.assign(row.TextView(0));
    const std::string_view createdText = row.TextView(8);
    auto created = unstamp(createdText);
    if (!created) {
      // Worded before the row it names is dropped.
      std::string words = fmt::format("work: reading {}'s created_at", r.ID);
      rows.pop_back();
      rowFailed = true;
      return ::kesh::Fail(Wrap(std::move(created).error(), words));
    }
    b.agent.assign(row.TextView(5));
    b.repositoryNull = row.Int64(12) != 0;
    b.createdText.assign(createdText);
    if (board.childrenRead) {
      if (has(0, r.ID)) board.children.attempts.insert(r.ID);
      if (has(1, r.ID)) board.children.refs.insert(r.ID);
      if (has(2, r.ID)) board.children.paths.insert(r.ID);
      if (has(3, r.ID))
        board.answered.emplace(
            b.agent, row.IsNull(17) ? std::nullopt : std::optional<std::string>(row.Text(17)));
    }
    r.Title.assign(row.TextView(1));
    r.Summary.assign(row.TextView(2));
    r.SummaryTier.assign(row.TextView(3));
    r.State.assign(row.TextView(4));
    r.Repository.assign(row.TextView(6));
    r.CreatedBy.assign(row.TextView(7));
    r.CreatedAt = *created;
    r.ReservedFor.assign(row.TextView(9));
    r.FoldedInto.assign(row.TextView(10));
    // Most tasks have no issue: with no number there is neither an issue
    // nor a filer to read.
    if (row.Int64(11) > 0) linked.push_back(rows.size() - 1);
    mirrorView view;
    if (auto it = mirror.byTask.find(r.ID); it != mirror.byTask.end()) view = it->second;
    r.Taken = view.taken;
    topic.NextFlip = sooner(topic.NextFlip, view.staleAt(), now);
    if (r.State == "ready") {
      b.taken = view.taken.has_value();
      b.offered = !view.hidden(r.ID).second;
    }
    return Ok();
  };
  Status read = store::EachRow(*st, readRow, what);
  if (!read && !rowFailed && board.childrenRead && rows.empty()) {
    board.childrenRead = false;
    st = (*c)->Prepare(boardQuery());
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->BindAll("ready", "blocked", "active", "waiting_for_human");
    read = store::EachRow(*st, readRow, what);
  }
  if (!read) {
    // The rows read so far stay on the board, as the topic built so far does.
    static_cast<void>(snapIssues(**c, mirror, rows, linked));
    snapPlaceRows(rows, board);
    return ::kesh::Fail(std::move(read).error());
  }
  auto issues = snapIssues(**c, mirror, rows, linked);
  snapPlaceRows(rows, board);
  return issues;
}

// Adds the lines of the drafts with an answered question to those the board
// query found, and makes them whole; left not whole should the read fail,
// and every line then reads its answered questions.
void snapAnsweredDrafts(Core& s, snapBoard& board) {
  if (!board.childrenRead) return;
  // Through tasks_drafted: the drafts alone, not every task.
  static constexpr std::string_view kSQL =
      "SELECT t.assignment, t.repository_key FROM tasks t WHERE t.state = 'draft' AND EXISTS (SELECT 1 FROM "
      "human_requests h WHERE h.task_id = t.id AND h.answer IS NOT NULL)";
  auto c = s.conn();
  if (!c) return;
  auto st = (*c)->Prepare(kSQL);
  if (!st) return;
  if (!store::EachRow(*st, [&](const store::Stmt& row) {
        board.answered.emplace(row.Text(0), store::Column<std::optional<std::string>>(row, 1));
      }))
    return;
  board.answeredRead = true;
}

Status snapBlockers(const Context& ctx, Core& s, deriveMemo& memo, snapBoard& board) {
  std::vector<std::string> ids;
  for (auto& [k, line] : board.lines)
    for (const TaskRow& r : line.Tasks)
      if (r.State == "blocked") ids.push_back(r.ID);
  // Every task in the blocked state is on the board: with none, no task
  // blocks one.
  if (ids.empty()) {
    board.blocking.emplace();
    return Ok();
  }
  if (auto e = ctx.Err(); !e) return e;
  auto c = s.conn();
  if (!c) return ::kesh::Fail(std::move(c).error());
  auto edges = blockerEdges(s, **c, &memo, ids);
  if (!edges) return ::kesh::Fail(std::move(edges).error());
  std::set<std::string, std::less<>>& blocking = board.blocking.emplace();
  for (const auto& [task, of] : *edges)
    for (const blockerEdge& e : of)
      if (e.Kind == "task") blocking.insert(e.ID);
  for (auto& [k, line] : board.lines)
    for (TaskRow& r : line.Tasks) {
      if (r.State != "blocked") continue;
      if (auto it = edges->find(r.ID); it != edges->end()) r.OpenBlockers = openBlockerIDs(it->second);
    }
  return Ok();
}

// Finishes one line and puts it on the board.
Status snapFinish(const Context& ctx, Core& s, Asks& asks, Time now,
                  const std::map<std::string, addendaTally>& tallies, AgentWork& line, WorkTopic& topic, unansweredByLine* unanswered,
                  const std::set<questionLine>* answered, const std::set<std::string, std::less<>>* blocking) {
  for (TaskRow& r : line.Tasks) {
    auto it = tallies.find(r.ID);
    if (it == tallies.end()) continue;
    r.AddendaCount = it->second.count;
    if (it->second.findings.Total > 0) r.Findings = it->second.findings;
  }
  std::vector<HumanRequest> none;
  std::vector<HumanRequest>* mine = nullptr;
  const questionLine scope = questionLineOf(line.Agent, line.Repository);
  if (unanswered) {
    auto it = unanswered->find(scope);
    mine = it == unanswered->end() ? &none : &it->second;
  }
  auto qs = openQuestions(
      ctx, s, asks, line.Agent, line.Repository, [&topic](const Error& e) { snapFact(topic, e); }, mine,
      !answered || answered->contains(scope), blocking);
  if (!qs) return ::kesh::Fail(std::move(qs).error());
  line.Questions = std::move(*qs);
  auto pile = judgePileUp(ctx, s, line, now);
  if (!pile) return ::kesh::Fail(std::move(pile).error());
  line.PilingUp = pile->piling;
  line.PilingBecause = pile->because;
  topic.NextFlip = sooner(topic.NextFlip, pile->next, now);
  line.QueueTrend = line.PilingUp ? "piling_up" : "steady";
  line.QueueSummary = queueSummary(line);
  // The line is finished and the board under construction is not read again.
  topic.Agents.push_back(std::move(line));
  return Ok();
}

// An open task of the finished lines: what the flow reads of it, and its
// line and row, which the fold cards and related groups read.
struct boardTask {
  flowTask flow;
  const AgentWork* line = nullptr;
  const TaskRow* row = nullptr;
};

// Every open task of the finished lines by id, a repeated id taking its
// later line's entry (a repeated id is one row read twice: its repository
// and state are the same in both). The views are the lines', which must
// stay as they are while the map is read.
void boardTasksOf(const std::vector<AgentWork>& lines, ViewMap<boardTask>& out) {
  size_t n = 0;
  for (const AgentWork& line : lines) n += line.Tasks.size();
  out.Reset(n);
  for (const AgentWork& line : lines)
    for (const TaskRow& r : line.Tasks) out.Put(r.ID, boardTask{flowTask{r.Repository, r.State}, &line, &r});
}

// What a board read keeps for the next: the blocks of its rows and of its
// table of tasks, each written over by the next read that finds it free.
struct keptBlocks {
  Spare<std::vector<boardRow>> rows;
  Spare<ViewMap<boardTask>> tasks;
};

}  // namespace

Board::Board(Core& core, Plans& plans, Asks& asks, Tasks& tasks)
    : core_(core), plans_(plans), asks_(asks), tasks_(tasks), readBlocks_(std::make_shared<keptBlocks>()) {}

Status Board::snapshotWith(const Context& ctx, deriveMemo& memo, WorkTopic& out) {
  Core& s = core_;
  out = WorkTopic{};
  WorkTopic& t = out;
  const Time now = s.now();
  t.At = now;

  mirrorViews mirror;
  if (auto e = ctx.Err(); !e) return e;
  if (auto c = s.conn(); !c) {
    snapFact(t, c.error());
  } else if (auto views = mirrorViewsOf(**c, now); !views) {
    snapFact(t, views.error());
  } else {
    mirror = std::move(*views);
  }

  snapBoard board;
  keptBlocks& kept = *static_cast<keptBlocks*>(readBlocks_.get());
  if (auto e = snapMainQuery(ctx, s, mirror, now, t, board, openSeen_.load(std::memory_order_relaxed), kept.rows);
      !e)
    return e;
  {
    size_t open = 0;
    for (const auto& [k, line] : board.lines) open += line.Tasks.size();
    openSeen_.store(open, std::memory_order_relaxed);
  }
  snapAnsweredDrafts(s, board);

  if (auto e = ctx.Err(); !e) return e;
  std::vector<snapshotDraft> drafts;
  auto dr = snapshotDrafts(ctx, s, drafts);
  for (snapshotDraft& d : drafts) board.line(d.agent, d.repository).Drafts.push_back(std::move(d.row));
  if (!dr) snapFact(t, dr.error());

  if (auto e = ctx.Err(); !e) return e;
  auto mirel = asks_.mirelQueue(ctx, kMirelByAssignment);
  if (mirel) {
    t.ForMirel = std::move(*mirel);
  } else {
    snapFact(t, mirel.error());
    t.ForMirelErr = mirel.error();
  }

  if (auto e = ctx.Err(); !e) return e;
  std::vector<snapshotDraft> asked;
  auto ar = askedRows(ctx, s, asked);
  for (const snapshotDraft& a : asked) board.line(a.agent, a.repository);
  if (!ar) snapFact(t, ar.error());

  if (auto e = ctx.Err(); !e) return e;
  if (auto c = s.conn(); !c) {
    snapFact(t, c.error());
  } else if (auto pauses = mirrorPauses(**c); !pauses) {
    snapFact(t, pauses.error());
  } else {
    t.Mirroring = std::move(*pauses);
  }

  if (auto e = ctx.Err(); !e) return e;
  std::map<std::string, addendaTally> tallies;
  if (auto e = addendaTallies(ctx, s, tallies); !e) snapFact(t, e.error());

  if (auto e = ctx.Err(); !e) return e;
  if (auto e = snapBlockers(ctx, s, memo, board); !e) snapFact(t, e.error());

  {
    std::vector<TaskRow*> rows;
    for (auto& [k, line] : board.lines)
      for (TaskRow& r : line.Tasks) rows.push_back(&r);
    auto c = s.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    if (auto e = decorateRows(ctx, **c, rows, board.childrenRead ? &board.children : nullptr); !e) return e;
  }

  // Every line's unanswered questions in one read; should it fail, each
  // line reads its own, failing as it did alone.
  unansweredByLine unanswered;
  const bool readOnce = static_cast<bool>(unansweredOfEveryLine(ctx, s, unanswered));
  for (const snapBoard::key& k : board.order)
    if (auto e = snapFinish(ctx, core_, asks_, now, tallies, board.lines[k], t, readOnce ? &unanswered : nullptr,
                            board.answeredRead ? &board.answered : nullptr,
                            board.blocking ? &*board.blocking : nullptr);
        !e)
      return e;
  // The board's tasks were read in this read transaction: the flow, the
  // cards and the groups take them from the rows instead of reading them
  // again, and the cards and groups make the task they read of only those
  // their rows name.
  // Given back emptied: its views name this read's lines.
  ViewMap<boardTask> onBoard = kept.tasks.Take();
  ScopeExit keepTasks([&] {
    onBoard.Clear();
    kept.tasks.Give(std::move(onBoard));
  });
  boardTasksOf(t.Agents, onBoard);
  std::map<std::string_view, cardTask> cardTasks;
  const OpenTaskOf open = [&onBoard, &cardTasks](std::string_view id) -> const cardTask* {
    const boardTask* b = onBoard.Find(id);
    if (!b) return nullptr;
    auto [it, added] = cardTasks.try_emplace(b->row->ID);
    if (added) it->second = cardTask{b->line->Agent, b->row->Repository, b->row->ReservedFor, b->row->LeasedTo};
    return &it->second;
  };

  if (auto e = ctx.Err(); !e) return e;
  auto asking = askingTasks(s, ctx);
  if (!asking) {
    snapFact(t, asking.error());
  } else {
    auto cards = foldCards(s, ctx, open, *asking);
    if (cards) t.FoldCards = std::move(*cards);
    else snapFact(t, cards.error());
  }

  if (auto e = ctx.Err(); !e) return e;
  auto groups = relatedGroups(s, ctx, open);
  if (groups) t.RelatedGroups = std::move(*groups);
  else snapFact(t, groups.error());

  if (auto e = ctx.Err(); !e) return e;
  const flowTasks flowTaskOf = [&onBoard](std::string_view id) -> const flowTask* {
    const boardTask* b = onBoard.Find(id);
    return b ? &b->flow : nullptr;
  };
  auto flow = flowSince(ctx, s, now - 7 * 24 * kHour, &flows_, &flowTaskOf);
  if (flow) {
    t.Flow = std::move(flow->flow);
    if (flow->earliest) t.NextFlip = sooner(t.NextFlip, *flow->earliest + 7 * 24 * kHour + Duration(1), now);
  } else {
    snapFact(t, flow.error());
  }

  if (auto e = ctx.Err(); !e) return e;
  // One pooled connection at a time: the pool blocks when all are out.
  Result<std::vector<PlanView>> plans = [&]() -> Result<std::vector<PlanView>> {
    auto c = s.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    return listPlansOn(ctx, **c, "", &memo);
  }();
  t.PlansRead = true;
  if (!plans) {
    t.PlansErr = plans.error();
  } else {
    t.Plans = std::move(*plans);
    std::vector<std::string> ids;
    bool moving = false;
    for (const PlanView& p : t.Plans) {
      ids.push_back(p.Plan.ID);
      if (p.Plan.State == "in_motion") moving = true;
    }
    if (auto e = plans_.PlanClaimSessions(ctx, ids, t.PlanClaims); !e) {
      snapFact(t, e.error());
      t.PlanClaimsErr = e.error();
    }
    if (moving) {
      std::optional<SlotsView> slots;
      if (auto c = s.conn()) {
        if (auto v = tasks_.slotsView(**c, true)) slots = std::move(*v);
      }
      if (slots) {
        t.Slots = std::move(slots);
        t.HelperTasks = tasks_.heldHelperTasks();
      }
    }
  }

  if (auto e = ctx.Err(); !e) return e;
  Result<std::vector<ExplorationView>> ex = [&]() -> Result<std::vector<ExplorationView>> {
    auto c = s.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    return listExplorationsOn(ctx, **c, "", false);
  }();
  t.ExplorationsRead = true;
  if (ex) t.Explorations = std::move(*ex);
  else t.ExplorationsErr = ex.error();

  if (auto e = ctx.Err(); !e) return e;
  auto claims = sessionClaimsOf(ctx, s, boardSessions(t));
  if (claims) {
    t.SessionClaims = std::move(*claims);
  } else {
    snapFact(t, claims.error());
    t.SessionClaimsUnread = true;
  }
  return Ok();
}

Status Board::Snapshot(const Context& ctx, WorkTopic& out) {
  deriveMemo memo;
  return Snapshot(ctx, memo, out);
}

Status Board::Snapshot(const Context& ctx, deriveMemo& memo, WorkTopic& out) {
  // Every query of the board, the rooms' reads among them, in one read
  // transaction: one state of the file, its read lock taken once.
  auto read = core_.beginOneRead();
  if (!read) return ::kesh::Fail(std::move(read).error());
  return snapshotWith(ctx, memo, out);
}

}  // namespace kesh::work
