// Touched refs and paths.

#include "work/core/touched.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/ids.h"
#include "work/core/refs.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {
namespace {

// Same source: the later time. "session" over "text": the arriving time,
// even an earlier one. Anything else leaves the row. SQLite's SET sees the
// row as it was, so both columns judge the old source.
constexpr std::string_view kKeepStronger =
    "source = CASE WHEN excluded.source = 'session' AND {t}.source = 'text' THEN 'session' ELSE {t}.source END, "
    "seen_at = CASE WHEN excluded.source = {t}.source THEN max({t}.seen_at, excluded.seen_at) "
    "WHEN excluded.source = 'session' AND {t}.source = 'text' THEN excluded.seen_at ELSE {t}.seen_at END";

// Pastes its arguments into the statement as SQL text, so callers hand in literals and the values
// go through the ? marks. The key must name the columns of a unique constraint on the table, or
// SQLite refuses the statement. The table also needs source and seen_at columns, since the rule
// above reads and sets both. Example: a row seen as "text" at 10:00 meets "session" at 09:00 and
// becomes session, 09:00; a later "text" at 11:00 then changes nothing.
std::string Upsert(std::string_view table, std::string_view columns, std::string_view marks,
                   std::string_view key) {
  return fmt::format("INSERT INTO {0} ({1}) VALUES ({2}) ON CONFLICT({3}) DO UPDATE SET {4}", table, columns,
                     marks, key, fmt::format(fmt::runtime(kKeepStronger), fmt::arg("t", table)));
}

}  // namespace

// Runs one upsert per entry on the caller's transaction and checks none of the values. The counts
// say how many upserts ran, not how many rows are new or changed: the same path given twice counts
// as 2 and leaves one row. The first failure returns at once, so undoing the entries already
// written is up to the caller's transaction.
Result<touchedCounts> foldTouched(store::Db& tx, std::string_view task, const std::vector<std::string>& paths,
                                  const std::vector<Ref>& refs, std::string_view source, Time at) {
  touchedCounts n;
  const std::string seen = stamp(at);
  static const std::string kPath =
      Upsert("task_paths", "task_id, path, source, seen_at", "?, ?, ?, ?", "task_id, path");
  for (const std::string& p : paths) {
    auto r = tx.Run(kPath, task, p, source, seen);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: recording that {} touched {}", task, p)));
    ++n.paths;
  }
  static const std::string kRef =
      Upsert("task_refs", "task_id, kind, repo, id, source, seen_at", "?, ?, ?, ?, ?, ?", "task_id, kind, repo, id");
  for (const Ref& ref : refs) {
    // The repo is part of the conflict key, so it is lowercased to make "Acme/Tool" and
    // "acme/tool" land on one row. Kind and id go in as given.
    auto r = tx.Run(kRef, task, ref.Kind, ToLower(ref.Repo), ref.ID, source, seen);
    if (!r) {
      return ::kesh::Fail(Wrap(std::move(r).error(),
                       fmt::format("work: recording that {} points at {} {}", task, ref.Kind, ref.ID)));
    }
    ++n.refs;
  }
  return n;
}

// Writes the rows and the single "touched" event that reports them in the same transaction. The
// event holds the lists as they were handed in, even where the upsert left an existing row alone.
Status recordTouchedTx(store::Db& tx, std::string_view task, const std::optional<std::vector<std::string>>& paths,
                       const std::optional<std::vector<Ref>>& refs, std::string_view source,
                       std::string_view actor, Time at) {
  // Named empty lists let both arms of the ?: below be const lvalues, so a given list is passed on
  // by reference and not copied.
  static const std::vector<std::string> kNoPaths;
  static const std::vector<Ref> kNoRefs;
  KESH_ASSIGN_OR_RETURN(touchedCounts n, foldTouched(tx, task, paths ? *paths : kNoPaths,
                                                     refs ? *refs : kNoRefs, source, at));
  // With no entries in either list there is no event. An absent or empty list therefore shows up
  // in an event only beside a filled one: no paths and one ref gives "paths": null.
  if (n.paths == 0 && n.refs == 0) return Ok();
  EventData data;
  data["source"] = rawOf(std::string(source));
  // A list handed in is a list, even an empty one; no list is null.
  data["paths"] = !paths ? json::Raw::Trusted("null") : paths->empty() ? json::Raw::Trusted("[]") : rawOf(*paths);
  data["refs"] = refs ? rawOf(*refs) : json::Raw::Trusted("null");
  return appendEvent(tx, at, "touched", task, actor, data);
}

// Earliest seen first, with kind, repo and id settling ties so the order is the same on each read.
// A task without refs gives an empty list.
Result<std::vector<Ref>> taskRefs(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading what {} points at", task);
  auto st = q.Prepare(
      "SELECT kind, repo, id, source, seen_at FROM task_refs WHERE task_id = ? ORDER BY seen_at, kind, repo, id");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, task);
  std::vector<Ref> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        Ref r;
        r.Kind = row.Text(0);
        r.Repo = row.Text(1);
        r.ID = row.Text(2);
        r.Source = row.Text(3);
        // One unreadable timestamp ends the whole read with an error; no partial list is returned.
        auto at = unstamp(row.TextView(4));
        if (!at)
          return ::kesh::Fail(Wrap(std::move(at).error(),
                                   fmt::format("work: reading a ref's timestamp on {}", task)));
        r.SeenAt = *at;
        out.push_back(std::move(r));
        return Ok();
      },
      what));
  return out;
}

// Returns the paths to show and how many more were left out. The sort's first term counts slashes
// by removing them: "src/work/a.cpp" has 14 characters, 12 without slashes, so depth 2, and comes
// after a top-level "README.md" at 0. Within a depth the latest seen comes first.
Result<std::pair<std::vector<Path>, size_t>> taskPaths(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading what {} touched", task);
  auto st = q.Prepare(
      "SELECT path, source, seen_at FROM task_paths WHERE task_id = ? "
      "ORDER BY length(path) - length(replace(path, '/', '')), seen_at DESC, path LIMIT ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, task);
  st->Bind(2, static_cast<int64_t>(kTouchedPathsShown));
  std::vector<Path> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        Path p;
        p.Path = row.Text(0);
        p.Source = row.Text(1);
        auto at = unstamp(row.TextView(2));
        if (!at)
          return ::kesh::Fail(Wrap(std::move(at).error(),
                                   fmt::format("work: reading a path's timestamp on {}", task)));
        p.SeenAt = *at;
        out.push_back(std::move(p));
        return Ok();
      },
      what));
  // Fewer rows than the limit means nothing was cut, which saves the count. A full page may be
  // exact or cut, and only the count can tell.
  if (out.size() < kTouchedPathsShown) return std::pair{std::move(out), size_t{0}};
  auto n = q.QueryInt64("SELECT COUNT(*) FROM task_paths WHERE task_id = ?", task);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: counting what {} touched", task)));
  const size_t all = static_cast<size_t>(*n);
  // The subtraction is unsigned, so it runs only when the total is above the limit; otherwise it
  // would wrap to a huge number.
  return std::pair{std::move(out), all > kTouchedPathsShown ? all - kTouchedPathsShown : size_t{0}};
}

// Judges the input without touching the store. It returns the trimmed, non-blank paths in their
// given order, repeats included; refs are only checked and not returned. One bad path or ref
// refuses the whole call.
Result<std::vector<std::string>> checkTouched(std::string_view task, const std::vector<std::string>& paths,
                                              const std::vector<Ref>& refs, std::string_view source) {
  if (task.empty()) return ::kesh::Fail(MakeRefusal("recording what was touched needs the task it was touched for."));
  const std::string id(task);
  // The upsert rule ranks only these two words. A row stored under a third could never be raised
  // to "session".
  if (source != "text" && source != "session") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is not a source — what a task knows comes from its own {} or from a "
                                        "{} this daemon watched.",
                                        Quote(source), "text", "session"),
                            id));
  }
  std::vector<std::string> kept;
  for (const std::string& raw : paths) {
    const std::string_view p = TrimSpace(raw);
    if (p.empty()) continue;
    if (Status ok = CheckRepoRelative(p); !ok) {
      return ::kesh::Fail(MakeRefusal(fmt::format("{} cannot record that path: {}.", id, ok.error().text()), id));
    }
    kept.emplace_back(p);
  }
  for (const Ref& r : refs) {
    if (r.Kind != "issue" && r.Kind != "pull_request") {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("{} is not a ref kind — a task points at an {} or a {}.", Quote(r.Kind), "issue", "pull_request"),
          id));
    }
    if (TrimSpace(r.ID).empty())
      return ::kesh::Fail(MakeRefusal(fmt::format("a {} ref on {} names no id.", r.Kind, id), id));
  }
  return kept;
}

}  // namespace kesh::work

namespace kesh::work {
namespace {

// The parentheses belong to the text, as it is pasted straight after NOT IN.
constexpr std::string_view kEndedIn = "('completed', 'failed', 'folded', 'declined')";

}  // namespace

// Joins each task to its highest-numbered attempt only. If attempt 1 was handed off and attempt 2
// has since begun, the outcome test sees attempt 2 and the task drops out. Ended and draft tasks
// are left out too.
Result<std::vector<HandedOffBranch>> handedOffBranches(Core& core, const Context&) {
  constexpr std::string_view what = "work: reading the handed-off branches";
  auto c = core.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  store::Db& q = **c;
  auto st = q.Prepare(fmt::format(
      "SELECT t.id, COALESCE(t.repository, ''), a.checkpoint_branch, a.checkpoint_sha, "
      "(SELECT f.started_at FROM attempts AS f WHERE f.task_id = t.id ORDER BY f.n LIMIT 1), t.reserved_for, "
      "a.session, t.state FROM tasks AS t JOIN attempts AS a ON a.task_id = t.id AND a.n = "
      "(SELECT MAX(n) FROM attempts WHERE task_id = t.id) WHERE t.state NOT IN {} AND t.state != 'draft' "
      "AND a.outcome = 'handed_off' AND a.checkpoint_branch != '' "
      "ORDER BY t.assignment, t.repository, t.created_at, t.id",
      kEndedIn));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  std::vector<HandedOffBranch> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) -> Status {
        HandedOffBranch b;
        b.TaskID = row.Text(0);
        b.Repository = row.Text(1);
        b.Branch = row.Text(2);
        b.CheckpointSHA = row.Text(3);
        // The join guarantees at least one attempt, so the subquery for the lowest n finds a row.
        // That first attempt may belong to another session than the one in column 6.
        auto first = unstamp(row.TextView(4));
        if (!first) {
          return ::kesh::Fail(
              Wrap(std::move(first).error(),
                   fmt::format("work: reading {}'s first attempt start", b.TaskID)));
        }
        b.FirstStartedAt = *first;
        b.HeldFor = row.Text(5);
        b.Session = row.Text(6);
        b.State = row.Text(7);
        out.push_back(std::move(b));
        return Ok();
      },
      what));
  // Refs take one more query per branch, run once the row loop is over. If one of them fails, the
  // whole list is given up.
  for (HandedOffBranch& b : out) {
    KESH_ASSIGN_OR_RETURN(b.Refs, taskRefs(q, b.TaskID));
  }
  return out;
}

}  // namespace kesh::work
