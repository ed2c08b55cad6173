/*
 * Looks up what a filing key has already produced, so that a repeated filing returns the earlier
 * result instead of making another. replayTx asks three sources in turn, the creation event, the
 * addenda and the stored pauses, and stops at the first match. A pause counts only after
 * pauseStillHolds has checked its close matches against the issue copy, the task links and the
 * task states as they are now. The reads share the caller's connection and write nothing. Tables
 * for addenda, pauses, issues and links may be absent, which reads as no match rather than an
 * error.
 */
#include "work/mirror/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/core.h"
#include "work/core/issue_id.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/words.h"
#include "base/strings.h"
#include "work/mirror/mirror_reads.h"
#include "work/mirror/issue_body.h"

namespace kesh::work {
namespace {

// Spliced into the SQL as text, so it must stay a fixed, valid list. A state not named here counts
// as open in the two link queries, while pauseStillHolds tests a task's own state against
// openStates().
constexpr std::string_view kEndedList = "('completed', 'failed', 'folded', 'declined')";

}  // namespace

// Columns are read by position, so the indexes must follow the order of kAddendumColumns; moving a
// column there means moving it here.
Result<Addendum> scanAddendum(const store::Stmt& st) {
  Addendum a;
  a.ID = st.Int64(0);
  a.Task = st.Text(1);
  a.Kind = st.Text(2);
  a.Title = st.Text(3);
  a.Summary = st.Text(4);
  a.Description = st.Text(5);
  a.Acceptance = st.Text(6);
  a.BySession = st.Text(7);
  a.ByAgent = st.Text(8);
  a.DiscoveredFrom = st.Text(9);
  a.FromTask = st.Text(10);
  KESH_ASSIGN_OR_RETURN(a.At, unstamp(st.TextView(11)));
  // An empty done_at, which is how the column list renders null, leaves DoneAt unset.
  if (!st.TextView(12).empty()) {
    KESH_ASSIGN_OR_RETURN(Time done, unstamp(st.TextView(12)));
    a.DoneAt = done;
  }
  return a;
}

Result<std::optional<Addendum>> addendumByKey(store::Db& q, std::string_view key) {
  constexpr std::string_view what = "work: reading addenda";
  auto st = q.Prepare(fmt::format("SELECT {} FROM task_addenda WHERE idempotency_key = ?", kAddendumColumns));
  if (!st) {
    if (noSuchTable(st.error())) return std::optional<Addendum>();
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, key);
  std::optional<Addendum> out;
  // The row callback has no way to return an error, so a failed scan is parked here and raised
  // after the read. Without that, a row with a bad time would look like no addendum.
  Status scanned;
  Result<bool> read = store::FirstRow(*st, [&](const store::Stmt& row) {
    if (Result<Addendum> a = scanAddendum(row)) {
      out = std::move(*a);
    } else {
      scanned = ::kesh::Fail(std::move(a).error());
    }
  });
  if (!read) {
    // A missing table can show up at the step as well as at the prepare, so both places give the
    // same empty answer.
    if (noSuchTable(read.error())) return std::optional<Addendum>();
    return ::kesh::Fail(Wrap(std::move(read).error(), what));
  }
  KESH_TRY(scanned);
  return out;
}

// If no source matches, the result comes back with nothing set, and that tells the caller the key
// is free to file under.
Result<Replayed> replayTx(const Core& s, store::Db& tx, std::string_view key) {
  Replayed out;
  // json_extract raises an error on malformed JSON, so the CASE gives null for such rows and they
  // simply do not match. Ordering by id picks the earliest filing.
  auto st = tx.Prepare(
      "SELECT task_id FROM events WHERE kind = 'task_created' AND (CASE WHEN json_valid(data) THEN "
      "json_extract(data, '$.idempotency_key') END) = ? ORDER BY id LIMIT 1");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: reading idempotency keys"));
  st->Bind(1, key);
  std::string id;
  KESH_ASSIGN_OR_RETURN(bool filed, store::FirstRow(
                                        *st, [&](const store::Stmt& row) { id = row.Text(0); },
                                        "work: reading idempotency keys"));
  if (filed) {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(s, tx, id));
    out.Task = std::move(t);
    return out;
  }
  KESH_ASSIGN_OR_RETURN(std::optional<Addendum> added, addendumByKey(tx, key));
  if (added) {
    // The task is loaded as it stands now, and the addendum travels inside it. It lands in
    // out.Addendum, not out.Task, so the caller can tell added words from a filed task.
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(s, tx, added->Task));
    added->Replayed = true;
    t.Addendum = std::move(*added);
    out.Addendum = std::move(t);
    return out;
  }
  auto ps = tx.Prepare("SELECT sentence, labels, repository FROM create_pauses WHERE idempotency_key = ?");
  if (!ps) {
    if (noSuchTable(ps.error())) return out;
    return ::kesh::Fail(Wrap(std::move(ps).error(), "work: reading paused filings"));
  }
  ps->Bind(1, key);
  std::string sentence, labels, repository;
  Result<bool> paused = store::FirstRow(
      *ps, [&](const store::Stmt& row) { store::ReadColumns(row, sentence, labels, repository); });
  if (!paused) {
    if (noSuchTable(paused.error())) return out;
    return ::kesh::Fail(Wrap(std::move(paused).error(), "work: reading paused filings"));
  }
  if (!*paused) return out;
  KESH_ASSIGN_OR_RETURN(bool holds, pauseStillHolds(tx, labels, repository));
  // A lapsed pause returns the empty result, just as if the key had never been met, so the filing
  // can go ahead.
  if (!holds) return out;
  std::vector<Label> read;
  // pauseStillHolds answers true for labels that do not decode, so such a pause does arrive here.
  // It is replayed with no labels and an empty CloseTask.
  if (!json::DecodeInto(labels, read)) read.clear();
  std::string close;
  // The first close match in stored order wins: with T1 under some other label, T2 "part_of" and
  // T3 "same_fix", CloseTask is T2.
  for (const Label& l : read) {
    if (l.Label == "same_fix" || l.Label == "part_of") {
      close = l.Task;
      break;
    }
  }
  Pause p;
  p.Sentence = sentence;
  p.CloseTask = close;
  out.Pause = std::move(p);
  out.pauseLabels = std::move(read);
  out.pauseRepository = repository;
  return out;
}

Result<std::optional<std::string>> openUnlinkedIssueTx(store::Db& q, std::string_view repository, int64_t number) {
  // A blank repository leaves target empty, which switches off the repository filter in the query.
  // A named one without a mirror target falls back to its own key, so it never widens the search
  // to other repositories.
  std::string target;
  if (!TrimSpace(repository).empty()) {
    KESH_ASSIGN_OR_RETURN(target, mirrorTargetTx(q, repository));
    if (target.empty()) target = RepositoryKey(repository);
  }
  // Only a link to a task that has not ended makes an issue taken: issue 512 linked to a
  // 'completed' task is still returned.
  auto st = q.Prepare(fmt::format(
      "SELECT i.repository_key, i.body FROM issue_cache AS i WHERE i.number = ?1 AND i.state = 'open' AND "
      "i.missing_since IS NULL AND (?2 = '' OR i.repository_key = ?2) AND NOT EXISTS (SELECT 1 FROM task_issue AS l "
      "JOIN tasks AS t ON t.id = l.task_id WHERE l.repository_key = i.repository_key AND l.number = i.number AND "
      "t.state NOT IN {}) ORDER BY i.repository_key LIMIT 1",
      kEndedList));
  if (!st) {
    if (noSuchTable(st.error())) return std::optional<std::string>();
    return ::kesh::Fail(Wrap(std::move(st).error(), "work: reading the issue copy"));
  }
  st->Bind(1, number);
  st->Bind(2, target);
  std::string key, body;
  Result<bool> found =
      store::FirstRow(*st, [&](const store::Stmt& row) { store::ReadColumns(row, key, body); });
  if (!found) {
    if (noSuchTable(found.error())) return std::optional<std::string>();
    return ::kesh::Fail(Wrap(std::move(found).error(), "work: reading the issue copy"));
  }
  if (!*found) return std::optional<std::string>();
  const std::optional<issueMarker> marker = parseIssueMarker(body);
  bool kept = false;
  // A repository named in the body's marker decides. Marker text that is there but does not parse
  // rejects the issue, since its origin cannot be told. Without marker text, or with a marker that
  // names no repository, the mirror target is compared instead.
  if (marker && !marker->repo.empty()) {
    kept = SameRepository(marker->repo, repository);
  } else if (!marker && Contains(body, "<!-- kesh:task")) {
    kept = false;
  } else {
    kept = SameRepository(target, repository);
  }
  if (!kept) return std::optional<std::string>();
  return std::optional<std::string>(key);
}

Result<std::optional<std::string>> linkedOpenTaskTx(store::Db& q, std::string_view repository, int64_t number) {
  const std::string what = fmt::format("work: reading the task issue #{} became", number);
  auto st = q.Prepare(fmt::format(
      "SELECT l.task_id FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id WHERE l.number = ?1 AND "
      "(?2 = '' OR l.repository_key = ?2) AND t.state NOT IN {} ORDER BY l.repository_key, l.task_id LIMIT 1",
      kEndedList));
  if (!st) {
    if (noSuchTable(st.error())) return std::optional<std::string>();
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, number);
  // An empty second parameter lifts the repository filter, as in openUnlinkedIssueTx.
  st->Bind(2, TrimSpace(repository).empty() ? std::string() : RepositoryKey(repository));
  std::optional<std::string> task;
  Result<bool> found = store::FirstRow(*st, [&](const store::Stmt& row) { task = row.Text(0); });
  if (!found) {
    if (noSuchTable(found.error())) return std::optional<std::string>();
    return ::kesh::Fail(Wrap(std::move(found).error(), what));
  }
  return task;
}

Result<bool> pauseStillHolds(store::Db& q, std::string_view labels, std::string_view repository) {
  std::vector<Label> read;
  // Unreadable labels leave nothing to check, so the pause is kept rather than dropped.
  if (!json::DecodeInto(labels, read)) return true;
  const auto& open = openStates();
  for (const Label& l : read) {
    // Other labels cannot keep a pause alive. A list without a close match, an empty one included,
    // gives false.
    if (l.Label != "same_fix" && l.Label != "part_of") continue;
    // An entry may name an issue instead of a task. The issue counts as live while it is free or
    // while an open task is linked to it; if neither holds, the next entry is tried without a look
    // in the tasks table.
    if (std::optional<int64_t> n = ParseIssueID(l.Task)) {
      KESH_ASSIGN_OR_RETURN(std::optional<std::string> issue, openUnlinkedIssueTx(q, repository, *n));
      if (issue) return true;
      KESH_ASSIGN_OR_RETURN(std::optional<std::string> task, linkedOpenTaskTx(q, repository, *n));
      if (task) return true;
      continue;
    }
    // A task id with no row leaves this false, so a task that does not exist cannot hold the
    // pause.
    bool isOpen = false;
    KESH_TRY(store::FirstRow(
        q,
        {"SELECT state FROM tasks WHERE id = ?",
         fmt::format("work: reading {} for a paused filing", l.Task)},
        [&](const store::Stmt& row) {
          isOpen = std::find(open.begin(), open.end(), row.TextView(0)) != open.end();
        },
        l.Task));
    if (isOpen) return true;
  }
  return false;
}

}  // namespace kesh::work
