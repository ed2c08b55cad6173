/*
 * Reads back what lately ended on the board: completed tasks, each agent's last finished attempt,
 * ended tasks, and questions answered by a rule, an event or someone else. The three reads with a
 * start time turn it into stamp text, compare it with the stored text in SQL, and pass their limit
 * through one clamp. Each read parses a row's time with unstamp, and one time that does not parse
 * fails the whole read rather than dropping the row. Two of them also return a total that the
 * limit does not cut.
 */
#include "work/board/recent.h"

#include <fmt/format.h>

#include <set>

#include "base/json_read.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/stamp.h"
#include "work/board/board.h"

namespace kesh::work {

namespace recent_internal {

// Serves both as the largest limit and as the one used when the caller's is out of range.
constexpr int kRecentMax = 200;

// The "outputs" texts of a completion's data; none for data that does not
// decode or carries no such list.
std::vector<std::string> outputsOf(std::string_view data) {
  std::vector<std::string> out;
  auto doc = json::Document::Parse(data);
  if (!doc) return out;
  json::Value list = doc->root().GetExact("outputs");
  if (!doc->root().IsObject() || !list.IsArray()) return out;
  list.ForEachElement([&](json::Value v) {
    // Elements that are not strings are skipped without failing the list: ["a", 3, "b"] gives a
    // and b.
    if (auto s = v.String()) out.emplace_back(*s);
    return true;
  });
  return out;
}

Error timeError(Error e, std::string_view task, std::string_view what) {
  return Wrap(std::move(e), fmt::format("work: reading {}'s {} instant", task, what));
}

}  // namespace recent_internal


// A limit of 50 stays 50, while 0, -1 and 500 all become 200. So 0 asks for the most rows, not for
// none.
int recentLimit(int limit) { return limit >= 1 && limit <= recent_internal::kRecentMax ? limit : recent_internal::kRecentMax; }

// The rows are events, not tasks, and a task completed twice in the period has two. They come
// newest first, so the first row seen for a task is its latest completion. The limit applies
// before repeats are dropped: with limit 3 and events A, A, B, two tasks come back. A task no
// longer in the completed state is left out.
Result<std::vector<CompletedTask>> Board::Completed(const Context&, Time since, int limit) {
  const std::string from = stamp(since);
  const std::string what = fmt::format("work: reading what completed since {}", from);
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(
      "SELECT t.id, t.title, COALESCE(t.summary,''), COALESCE(t.summary_tier,''), t.assignment, "
      "COALESCE(t.repository,''), e.at, e.data FROM events e JOIN tasks t ON t.id = e.task_id "
      "WHERE e.kind = 'completed' AND e.at >= ? AND t.state = 'completed' "
      "ORDER BY e.at DESC, e.id DESC LIMIT ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->BindAll(from, recentLimit(limit));
  std::vector<CompletedTask> out;
  std::set<std::string, std::less<>> taken;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    std::string id = row.Text(0);
    auto at = unstamp(row.TextView(6));
    if (!at)
      return ::kesh::Fail(recent_internal::timeError(std::move(at).error(), id, "completion"));
    // The set takes its own copy of the id, which is moved into the result just below. Repeats are
    // dropped only after their time has been parsed.
    if (!taken.insert(id).second) return Ok();
    out.push_back(CompletedTask{std::move(id), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                                row.Text(5), *at, recent_internal::outputsOf(row.TextView(7))});
    return Ok();
  }));
  return out;
}

// Ranks each agent's ended attempts by end time, with the higher rowid winning a tie, and keeps
// the first. The map so holds at most one entry for an agent, and none for an agent with no
// attempt of the three outcomes.
Result<std::map<std::string, EndedTask>> Board::LastEnded(const Context&) {
  constexpr std::string_view kWhat = "work: reading what each agent last finished";
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), kWhat));
  // An empty end text is no end time: it would only fail the read.
  auto st = (*c)->Prepare(
      "SELECT x.agent, t.id, t.title, COALESCE(t.summary,''), COALESCE(t.summary_tier,''), x.outcome, x.ended_at "
      "FROM (SELECT a.task_id, a.agent, a.outcome, a.ended_at, "
      "ROW_NUMBER() OVER (PARTITION BY a.agent ORDER BY a.ended_at DESC, a.rowid DESC) AS place "
      "FROM attempts a WHERE a.ended_at IS NOT NULL AND a.ended_at <> '' "
      "AND a.outcome IN ('completed','handed_off','failed')) x "
      "JOIN tasks t ON t.id = x.task_id WHERE x.place = 1");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kWhat));
  std::map<std::string, EndedTask> out;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    std::string id = row.Text(1);
    auto at = unstamp(row.TextView(6));
    if (!at) return ::kesh::Fail(recent_internal::timeError(std::move(at).error(), id, "end"));
    out[row.Text(0)] =
        EndedTask{std::move(id), row.Text(2), row.Text(3), row.Text(4), row.Text(5), *at};
    return Ok();
  }));
  return out;
}

// Gives one row per task, with the latest event that matches its present state: a task that failed
// and was later completed shows its completion time only. The window count runs over the groups
// before the limit, so 250 tasks with limit 50 give 50 rows and a Total of 250.
Result<Counted<EndedRow>> Board::Ended(const Context&, Time since, int limit) {
  const std::string from = stamp(since);
  const std::string what = fmt::format("work: reading what ended since {}", from);
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(
      "SELECT t.id, t.title, t.assignment, COALESCE(t.repository,''), t.state, MAX(e.at) AS last_at, "
      "COUNT(*) OVER () FROM events e JOIN tasks t ON t.id = e.task_id "
      "WHERE e.kind IN ('completed','failed') AND e.kind = t.state AND e.at >= ? "
      "GROUP BY t.id ORDER BY last_at DESC, t.id ASC LIMIT ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->BindAll(from, recentLimit(limit));
  Counted<EndedRow> out;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    std::string id = row.Text(0);
    auto at = unstamp(row.TextView(5));
    if (!at) return ::kesh::Fail(recent_internal::timeError(std::move(at).error(), id, "end"));
    // Every row carries the same total, so setting it again changes nothing. With no rows it keeps
    // its initial value.
    out.Total = row.Int64(6);
    out.Rows.push_back(
        EndedRow{std::move(id), row.Text(1), row.Text(2), row.Text(3), row.Text(4), *at});
    return Ok();
  }));
  return out;
}

// An answer that came through an event or a rule counts whoever is named on it. Any other counts
// only if its answered_by is not empty and not one of selves.
Result<Counted<AnsweredRow>> Board::AnsweredWithoutYou(const Context&, Time since,
                                                        const std::vector<std::string>& selves, int limit) {
  const std::string from = stamp(since);
  const std::string what = fmt::format("work: reading what was answered without you since {}", from);
  std::vector<std::string> names;
  for (const std::string& n : selves)
    if (!n.empty()) names.push_back(n);
  // Holds one placeholder per name, so two names add "NOT IN (?,?)". With no names left the clause
  // is dropped, and every answer with a name on it counts.
  std::string notMine;
  if (!names.empty()) {
    notMine = " AND h.answered_by NOT IN (";
    for (size_t i = 0; i < names.size(); ++i) notMine += i ? ",?" : "?";
    notMine += ")";
  }
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  // The statement's text varies with the number of names, unlike the fixed statements above.
  auto st = (*c)->PrepareUncached(
      "SELECT h.task_id, t.assignment, COALESCE(t.repository,''), COALESCE(h.answered_via,''), h.answered_by, "
      "COALESCE(h.satisfied_by_number,''), COALESCE(h.satisfied_by_url,''), COALESCE(h.rule_id,''), "
      "h.answered_at, COUNT(*) OVER () FROM human_requests h JOIN tasks t ON t.id = h.task_id "
      "WHERE h.answered_at IS NOT NULL AND h.answered_at >= ? "
      "AND (h.answered_via IN ('event','rule') OR (h.answered_by <> ''" +
      notMine + ")) ORDER BY h.answered_at DESC, h.task_id ASC, h.id DESC LIMIT ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // Binding follows the order of the placeholders in the text: the start time, the names, then the
  // limit. A new parameter must be added at the same place in both.
  int arg = 1;
  st->Bind(arg++, from);
  for (const std::string& n : names) st->Bind(arg++, n);
  st->Bind(arg, recentLimit(limit));
  Counted<AnsweredRow> out;
  KESH_TRY(store::EachRow(*st, [&](const store::Stmt& row) -> Status {
    std::string task = row.Text(0);
    auto at = unstamp(row.TextView(8));
    if (!at) return ::kesh::Fail(recent_internal::timeError(std::move(at).error(), task, "answer"));
    out.Total = row.Int64(9);
    // The fields are not in column order: the rule id, column 7, goes before the satisfying number
    // and URL, columns 5 and 6.
    out.Rows.push_back(AnsweredRow{std::move(task), row.Text(1), row.Text(2), row.Text(3),
                                   row.Text(4), row.Text(7), row.Text(5), row.Text(6), *at});
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
