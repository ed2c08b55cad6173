// What the issue sync reads of the linked tasks that need a look, and the
// small records it and the outbox sender leave on a task's issue link.

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/json_record.h"
#include "base/strings.h"
#include "work/mirror/issue_claims.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/mirror/issue_labels.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

// A zero time is stored as '', which the change query reads as never synced and which sorts before
// any stamp.
std::string stampedOrEmpty(Time t) { return IsZero(t) ? std::string() : stamp(t); }

// Text that does not decode gives an empty list, so a single bad column does not fail the whole
// read.
std::vector<std::string> listOrNone(std::string_view json) {
  auto v = json::Decode<std::vector<std::string>>(json);
  return v ? std::move(*v) : std::vector<std::string>{};
}

// A row is picked when the copy moved past what the link last saw, the link
// never synced, the copy went missing or is absent, or an open task is
// parked; an ended task whose issue is gone has nothing left to end or
// reopen.
const std::string& issueChangesSQL() {
  // Built once, on first use. {0} becomes the quoted ended states in three places, while ?1 stays
  // a bound key. Times compare as text and strictly: a link at 10:00 with a copy at 10:05 is
  // picked, and once RefreshIssueLink has stored 10:05 that test no longer picks it. The LEFT JOIN
  // keeps links without a copy, and the select order is the one scanChange indexes by.
  static const std::string kSQL = fmt::format(
      "SELECT l.task_id, l.number, l.state, l.state_reason, l.label_state, l.remote_updated_at, "
      "COALESCE(l.superseded_by, 0), l.agent_labels, l.labels_sent_at, l.duplicate_asked_at, t.state, t.assignment, "
      "COALESCE(t.repository, ''), c.number IS NOT NULL, c.node_id, c.url, c.state, c.state_reason, c.title, c.body, "
      "c.author, c.labels, c.assignees, c.updated_at, c.closed_by, c.closed_at, c.missing_since, c.seen_at, "
      "(SELECT a.session FROM attempts AS a WHERE a.task_id = l.task_id AND a.ended_at IS NULL LIMIT 1), "
      "EXISTS (SELECT 1 FROM task_issue AS o JOIN tasks AS ot ON ot.id = o.task_id WHERE o.repository_key = "
      "l.repository_key AND o.number = l.number AND o.task_id <> l.task_id AND ot.state NOT IN ({0})) "
      "FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id LEFT JOIN issue_cache AS c ON c.repository_key = "
      "l.repository_key AND c.number = l.number "
      "WHERE l.repository_key = ?1 AND (c.updated_at > l.remote_updated_at OR l.remote_updated_at = '' OR "
      "c.number IS NULL OR c.missing_since IS NOT NULL OR (l.label_state = 'parked' AND t.state NOT IN ({0}))) "
      "AND NOT (t.state IN ({0}) AND (c.number IS NULL OR c.missing_since IS NOT NULL)) "
      "ORDER BY l.task_id",
      quotedList(endedStates()));
  return kSQL;
}

// Reads by position, so a column added to or moved in the select list must be changed here as
// well. The key comes from the caller because the query filters on it and does not select it.
IssueChange scanChange(const store::Stmt& st, const std::string& key) {
  IssueChange c;
  c.Task = st.Text(0);
  c.Link.Key = key;
  c.Link.Number = st.Int64(1);
  c.Link.State = st.Text(2);
  c.Link.StateReason = st.Text(3);
  c.Link.LabelState = st.Text(4);
  c.Link.RemoteUpdatedAt = unstampOrZero(st.TextView(5));
  c.Link.SupersededBy = st.Int64(6);
  // The column holds two facts: the labels, and whether they were ever seen at all. An empty list
  // that was seen is not the same as one never read.
  std::tie(c.Link.AgentLabels, c.Link.AgentLabelsSeen) = readAgentLabels(st.TextView(7));
  c.Link.LabelsSentAt = unstampOrZero(st.TextView(8));
  c.Link.DuplicateAskedAt = unstampOrZero(st.TextView(9));
  c.TaskState = st.Text(10);
  c.Assignment = st.Text(11);
  c.Repository = st.Text(12);
  c.HasCopy = st.Int64(13) != 0;
  // Without a copy the LEFT JOIN leaves these columns NULL, so the copy's fields keep their
  // defaults. The number is taken from the link, as the join made the two equal.
  if (c.HasCopy) {
    c.Copy.Number = c.Link.Number;
    c.Copy.NodeID = st.Text(14);
    c.Copy.URL = st.Text(15);
    c.Copy.State = st.Text(16);
    c.Copy.StateReason = st.Text(17);
    c.Copy.Title = st.Text(18);
    c.Copy.Body = st.Text(19);
    c.Copy.Author = st.Text(20);
    c.Copy.Labels = listOrNone(st.TextView(21));
    c.Copy.Assignees = listOrNone(st.TextView(22));
    c.Copy.UpdatedAt = unstampOrZero(st.TextView(23));
    c.Copy.ClosedBy = st.Text(24);
    c.Copy.ClosedAt = unstampOrZero(st.TextView(25));
    c.MissingSince = unstampOrZero(st.TextView(26));
    c.CopySeenAt = unstampOrZero(st.TextView(27));
  }
  // The session of an attempt that has not ended, if the task has one.
  c.Holder = st.Text(28);
  // Set when another task that has not ended is linked to the same issue, so the issue's state is
  // not this task's concern alone.
  c.OtherOpenTask = st.Int64(29) != 0;
  return c;
}

// Whether the task has a row of op not done (and, when unsent, not parked).
Result<bool> queuedOf(Core& s, std::string_view task, std::string_view op, bool unsent) {
  auto fail = [&](Error e) -> Result<bool> {
    // A store without the table has nothing queued, so this answers false; other failures go up
    // with the task named.
    if (noSuchTable(e)) return false;
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s queued sends", task)));
  };
  auto lease = s.conn();
  if (!lease) return fail(std::move(lease).error());
  // ?3 switches the parked test off or on. For a single parked create that is not done, unsent =
  // false gives true and unsent = true gives false. EXISTS stops at the first match.
  auto n = (*lease)->QueryInt64(
      "SELECT EXISTS (SELECT 1 FROM issue_outbox WHERE task_id = ?1 AND op = ?2 AND done_at IS NULL AND (?3 = 0 OR "
      "parked_at IS NULL))",
      task, op, int64_t{unsent ? 1 : 0});
  if (!n) return fail(std::move(n).error());
  return *n != 0;
}

// The one field FiledMarker needs from a queued create's payload.
struct createMarker {
  std::string MarkerKey;
};
KESH_JSON_RECORD(createMarker, KESH_F(MarkerKey, "marker_key"));

}  // namespace

// Lists the links of one repository that need a look, in task order. The lease and the read
// transaction last until every row has been copied out, so the result does not depend on the
// connection.
Result<std::vector<IssueChange>> Mirror::IssueChanges(const Context&, std::string_view repository) {
  const std::string key = RepositoryKey(repository);
  auto fail = [](Error e) -> Result<std::vector<IssueChange>> {
    if (noSuchTable(e)) return std::vector<IssueChange>{};
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the changed issues"));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  auto tx = (*lease)->BeginRead();
  if (!tx) return fail(std::move(tx).error());
  auto st = (*lease)->Prepare(issueChangesSQL());
  if (!st) return fail(std::move(st).error());
  st->Bind(1, key);
  std::vector<IssueChange> out;
  if (Status read =
          store::EachRow(*st, [&](const store::Stmt& row) { out.push_back(scanChange(row, key)); });
      !read)
    return fail(std::move(read).error());
  // SQLite holds a read open while a statement is still active, so the statement is reset before
  // the commit. Nothing was written, and the commit's outcome is ignored.
  st->Reset();
  (void)tx->Commit();
  return out;
}

Result<bool> Mirror::HasUnsettledOutbox(const Context&, std::string_view task, std::string_view op) {
  return queuedOf(core_, task, op, false);
}

Result<bool> Mirror::HasUnsentOutbox(const Context&, std::string_view task, std::string_view op) {
  return queuedOf(core_, task, op, true);
}

// Copies the issue's current state, labels and time onto the link, which is what stops
// IssueChanges from picking it for the same update again.
Result<bool> Mirror::RefreshIssueLink(const Context& ctx, std::string_view task, const outputs::CachedIssue& copy) {
  const std::string labels = agentLabelsColumn(AgentLabelsOf(copy.Labels), true);
  const std::string updated = stampedOrEmpty(copy.UpdatedAt);
  bool changed = false;
  Status st = core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    // The values are compared inside the UPDATE, so the row count is the answer: 0 means the link
    // already matched or now points at another number. In both cases last_synced_at stays as it
    // was.
    KESH_ASSIGN_OR_RETURN(
        int64_t n,
        tx.Run("UPDATE task_issue SET state = ?1, state_reason = ?2, remote_updated_at = ?3, agent_labels = ?4, "
               "last_synced_at = ?5 WHERE task_id = ?6 AND number = ?7 AND (state <> ?1 OR state_reason <> ?2 OR "
               "remote_updated_at <> ?3 OR agent_labels <> ?4)",
               copy.State, copy.StateReason, updated, labels, stamp(core_.now()), task, copy.Number));
    changed = n > 0;
    return Ok();
  });
  if (!st) return ::kesh::Fail(std::move(st).error());
  return changed;
}

// Applies a label change to the stored list without waiting for the next copy. With A and B
// stored, adding C and removing B leaves A and C; a label in both lists ends up removed.
Status Mirror::RecordSentLabels(const Context& ctx, std::string_view task, int64_t number,
                                const std::vector<std::string>& added, const std::vector<std::string>& removed,
                                Time at, bool sent) {
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(
        std::optional<std::string> found,
        store::FirstValue<std::string>(
            tx, {"SELECT agent_labels FROM task_issue WHERE task_id = ? AND number = ?"}, task,
            number));
    // No row means that the task is no longer linked to this number, so a late report for the old
    // issue is dropped.
    if (!found) return Ok();
    const std::string old = std::move(*found);
    auto [labels, seen] = readAgentLabels(old);
    // Until the full set has been read, a list made from this change alone would pass for
    // everything on the issue, so the column is left as it is.
    if (!seen) return Ok();
    labels.insert(labels.end(), added.begin(), added.end());
    const std::vector<std::string> gone = AgentLabelsOf(removed);
    std::vector<std::string> kept;
    for (std::string& l : AgentLabelsOf(labels))
      if (std::find(gone.begin(), gone.end(), l) == gone.end()) kept.push_back(std::move(l));
    const std::string column = agentLabelsColumn(kept, true);
    // Only a real send refreshes labels_sent_at when the list comes out the same; otherwise there
    // is nothing to store.
    if (!sent && column == old) return Ok();
    // The old column value in the WHERE clause ties the write to the list it was computed from.
    // Zero rows is not an error.
    KESH_ASSIGN_OR_RETURN(int64_t n, tx.Run("UPDATE task_issue SET agent_labels = ?, labels_sent_at = ? WHERE "
                                            "task_id = ? AND number = ? AND agent_labels = ?",
                                            column, stamp(at), task, number, old));
    (void)n;
    return Ok();
  });
}

// Makes the words just sent the baseline that UpdateWordsFromIssue merges against, so reading them
// back counts as no change on GitHub. The time stored with them is the one its stale-copy test
// uses.
Status Mirror::RecordSentWords(const Context& ctx, std::string_view task, int64_t number, std::string_view title,
                               std::string_view body, Time updatedAt) {
  const std::string when = stampedOrEmpty(updatedAt);
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    // The NOT clause skips a row that already holds all three values. The number keeps words sent
    // to a former issue off a link that has since moved.
    KESH_ASSIGN_OR_RETURN(int64_t n, tx.Run("UPDATE task_issue SET words_title = ?1, words_body = ?2, "
                                            "words_updated_at = ?3 WHERE task_id = ?4 AND number = ?5 AND NOT "
                                            "(words_title = ?1 AND words_body = ?2 AND words_updated_at = ?3)",
                                            title, body, when, task, number));
    (void)n;
    return Ok();
  });
}

// Finds the marker the task's issue was filed under. The oldest create row is used whether it was
// sent, parked or still waits, as its state is not part of the query.
Result<std::pair<std::string, bool>> Mirror::FiledMarker(const Context&, std::string_view task) {
  using Found = std::pair<std::string, bool>;
  auto fail = [&](Error e) -> Result<Found> {
    if (noSuchTable(e)) return Found{};
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s filed marker", task)));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  auto row = store::FirstValue<std::string>(
      **lease,
      {"SELECT payload FROM issue_outbox WHERE task_id = ? AND op = 'create' ORDER BY id LIMIT 1"},
      task);
  if (!row) return fail(std::move(row).error());
  if (!*row) return Found{};
  auto payload = json::Decode<createMarker>(**row);
  // A payload that does not decode, or a marker of the wrong form, gives the same answer as no
  // row: an empty marker and false.
  if (!payload || !wellFormedMarkerKey(payload->MarkerKey)) return Found{};
  return Found{payload->MarkerKey, true};
}

// Stamps when the duplicate question was asked; IssueChanges hands it back as DuplicateAskedAt. A
// task with no link matches no row and still returns Ok.
Status Mirror::MarkDuplicateAsked(const Context& ctx, std::string_view task, Time at) {
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(int64_t n, tx.Run("UPDATE task_issue SET duplicate_asked_at = ? WHERE task_id = ?",
                                            stamp(at), task));
    (void)n;
    return Ok();
  });
}

}  // namespace kesh::work
