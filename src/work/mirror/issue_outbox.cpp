// The outbox of GitHub writes: queueing, the due read, the reports of a
// send with their back-off and parking, and the parked list.

#include "work/mirror/issue_outbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"

namespace kesh::work {

// Holds writes meant for GitHub in issue_outbox until a sender reports how each went. A row is
// live while done_at and parked_at are both NULL; DueOutbox returns the live rows whose next_at
// has come. The sender then reports through OutboxStarted, OutboxSent or OutboxFailed, and a
// failure either moves next_at later or parks the row. The idempotency key makes queueing
// repeatable, as a second row with the same key is not added. Rows are not deleted here, so
// settled ones stay and every read has to filter them out.
KESH_JSON_RECORD(OutboxPayload, KESH_F(Repository, "repository", json::kOmitEmpty),
                 KESH_F(MarkerKey, "marker_key", json::kOmitEmpty), KESH_F(Add, "add", json::kOmitEmpty),
                 KESH_F(Remove, "remove", json::kOmitEmpty), KESH_F(Text, "text", json::kOmitEmpty),
                 KESH_F(Outputs, "outputs", json::kOmitZero),
                 KESH_F(StateReason, "state_reason", json::kOmitEmpty),
                 KESH_F(DuplicateOf, "duplicate_of", json::kOmitEmpty));

namespace {

// scanOutbox reads these as indexes 0 to 13. The names carry no table alias, which works in
// dueOutboxSQL because its second use of the table is confined to a subquery.
constexpr std::string_view kOutboxColumns =
    "id, task_id, repository_key, op, payload, idempotency_key, tries, tried_at, next_at, made_at, started_at, "
    "last_error, parked_at, done_at";

OutboxRow scanOutbox(const store::Stmt& st) {
  OutboxRow r;
  r.ID = st.Int64(0);
  r.Task = st.Text(1);
  r.Key = st.Text(2);
  r.Op = st.Text(3);
  r.Payload = st.Text(4);
  r.IdempotencyKey = st.Text(5);
  r.Tries = st.Int64(6);
  r.TriedAt = unstampOrZero(st.TextView(7));
  r.NextAt = unstampOrZero(st.TextView(8));
  r.MadeAt = unstampOrZero(st.TextView(9));
  r.StartedAt = unstampOrZero(st.TextView(10));
  r.LastError = st.Text(11);
  r.ParkedAt = unstampOrZero(st.TextView(12));
  r.DoneAt = unstampOrZero(st.TextView(13));
  return r;
}

// The rows of one read on a pooled connection; a missing table is none.
template <class... A>
Result<std::vector<OutboxRow>> outboxRows(Core& s, std::string_view what, const std::string& sql,
                                          const A&... args) {
  auto fail = [&](Error e) -> Result<std::vector<OutboxRow>> {
    if (noSuchTable(e)) return std::vector<OutboxRow>{};
    return ::kesh::Fail(Wrap(std::move(e), what));
  };
  auto lease = s.conn();
  if (!lease) return fail(std::move(lease).error());
  auto st = (*lease)->Prepare(sql);
  if (!st) return fail(std::move(st).error());
  st->BindAll(args...);
  std::vector<OutboxRow> out;
  if (Status read =
          store::EachRow(*st, [&](const store::Stmt& row) { out.push_back(scanOutbox(row)); });
      !read)
    return fail(std::move(read).error());
  st->Reset();
  return out;
}

// One minute doubled per earlier counted failure, at most 30 minutes.
Duration retryDelay(int64_t tries) {
  // The clamp keeps the shift small however large the count grows, and 6 is the first step past
  // the cap. Counts 1, 2 and 5 give 1, 2 and 16 minutes; 6 would give 32 and is cut to 30.
  const int64_t n = std::clamp<int64_t>(tries, 1, 6);
  return std::min<Duration>(kMinute * (int64_t{1} << (n - 1)), 30 * kMinute);
}

// The eighth counted failure parks the row. The waits before it are 1, 2, 4, 8, 16, 30 and 30
// minutes, 91 in all.
constexpr int64_t kParkAfter = 8;

}  // namespace

// enqueueOutboxTx refuses an operation that is not in this list. A new one that must wait for the
// task's issue to be opened also has to be named in dueOutboxSQL.
const std::vector<std::string>& outboxOps() {
  static const std::vector<std::string> kOps{"create", "comment", "close", "labels",
                                             "assign", "unassign", "edit",  "reword"};
  return kOps;
}

// A payload that cannot be encoded becomes an empty object, so the result is always text that
// parses as JSON.
std::string encodePayload(const OutboxPayload& p) {
  auto text = json::Encode(p);
  return text ? std::move(*text) : std::string("{}");
}

// Queues one write in the caller's transaction and tells whether the row is new. The key is looked
// up before anything else is checked, so a repeat gets the id of the first row with false, even if
// that row is already sent or parked. The repeat's payload and times are then ignored.
Result<OutboxQueued> enqueueOutboxTx(store::Db& tx, const OutboxRow& row, Time now) {
  {
    int64_t queued = 0;
    KESH_ASSIGN_OR_RETURN(
        bool found,
        store::FirstRow(
            tx,
            {"SELECT id FROM issue_outbox WHERE idempotency_key = ?", "work: reading the outbox"},
            [&](const store::Stmt& st) { queued = st.Int64(0); }, row.IdempotencyKey));
    if (found) return OutboxQueued{queued, false};
  }
  if (TrimSpace(row.IdempotencyKey).empty())
    return ::kesh::Fail(Code::kInvalidArgument, "work: an outbox row with no idempotency key");
  const std::string key = RepositoryKey(row.Key);
  if (TrimSpace(row.Task).empty() || key.empty())
    return ::kesh::Fail(Code::kInvalidArgument, "work: an outbox row needs a task and a repository");
  const auto& ops = outboxOps();
  if (std::find(ops.begin(), ops.end(), row.Op) == ops.end())
    return ::kesh::Fail(Code::kInvalidArgument, fmt::format("work: {} is not an outbox operation", Quote(row.Op)));
  // A caller can set NextAt to hold the first send back; without it the row is due at once.
  const Time next = IsZero(row.NextAt) ? now : row.NextAt;
  const Time made = IsZero(row.MadeAt) ? now : row.MadeAt;
  // The json_set below needs an object to work on, so an empty payload is stored as "{}".
  std::string payload = row.Payload.empty() ? std::string("{}") : row.Payload;
  if (row.Op == "comment") {
    // The sender lists outputs against the task's repository, so a comment
    // that carries them carries it too.
    auto st = tx.Prepare(
        "SELECT json_set(?1, '$.repository', COALESCE(t.repository, '')) FROM tasks AS t WHERE t.id = ?2 AND "
        "json_valid(?1) AND json_type(?1) = 'object' AND json_type(?1, '$.outputs') IS NOT NULL AND "
        "json_type(?1, '$.repository') IS NULL");
    if (!st) return ::kesh::Fail(std::move(st).error());
    st->BindAll(payload, row.Task);
    // The query gives a row only for an object that has outputs and no repository. In all other
    // cases nothing is found and the payload stays as it was, so a repository set by the caller is
    // kept.
    KESH_TRY(store::FirstRow(*st, [&](const store::Stmt& got) { payload = got.Text(0); }));
  }
  auto ins = tx.Run(
      "INSERT INTO issue_outbox (task_id, repository_key, op, payload, idempotency_key, next_at, made_at) VALUES "
      "(?, ?, ?, ?, ?, ?, ?)",
      row.Task, key, row.Op, payload, row.IdempotencyKey, stamp(next), stamp(made));
  if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), "work: queueing for GitHub"));
  return OutboxQueued{tx.LastInsertRowid(), true};
}

// Gives the repository key of the task's oldest live create, or nothing if there is none. A parked
// create counts as settled here, although it was never sent.
Result<std::optional<std::string>> hasUnsettledCreate(store::Db& q, std::string_view task) {
  auto fail = [&](Error e) -> Result<std::optional<std::string>> {
    if (noSuchTable(e)) return std::optional<std::string>();
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s queued create", task)));
  };
  auto st = q.Prepare(
      "SELECT repository_key FROM issue_outbox WHERE task_id = ? AND op = 'create' AND done_at IS NULL AND "
      "parked_at IS NULL ORDER BY id LIMIT 1");
  if (!st) return fail(std::move(st).error());
  st->Bind(1, task);
  std::optional<std::string> out;
  if (Result<bool> found = store::FirstRow(*st, [&](const store::Stmt& row) { out = row.Text(0); });
      !found)
    return fail(std::move(found).error());
  st->Reset();
  return out;
}

// MAX over no rows is NULL, so a task without events gives 0. A missing events table is an error,
// unlike in the outbox reads.
Result<int64_t> newestEventOf(store::Db& q, std::string_view task) {
  auto n = q.QueryInt64("SELECT COALESCE(MAX(id), 0) FROM events WHERE task_id = ?", task);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading {}'s newest event", task)));
  return *n;
}

// A comment, close, labels or reword waits while the task's live create is itself waiting for a
// later time. If the create failed at 12:00 and is next due at 12:01, a comment due at 12:00 is
// held until 12:01. Both are then returned, the create first, because op <> 'create' sorts as 0
// for it. A create that was sent or parked holds nothing back, and the other operations do not
// wait.
const std::string& dueOutboxSQL() {
  // The settled rows stay out of issue_outbox_due, so the read costs only
  // what is live.
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM issue_outbox AS o WHERE o.repository_key = ?1 AND o.next_at <= ?2 AND o.done_at IS NULL AND "
      "o.parked_at IS NULL AND NOT (o.op IN ('comment', 'close', 'labels', 'reword') AND EXISTS (SELECT 1 FROM "
      "issue_outbox AS c WHERE c.task_id = o.task_id AND c.op = 'create' AND c.done_at IS NULL AND c.parked_at IS "
      "NULL AND c.next_at > ?2)) ORDER BY o.op <> 'create', o.next_at, o.id LIMIT ?3",
      kOutboxColumns);
  return kSQL;
}

// With a transaction given, the row is committed or rolled back together with the caller's own
// change. Without one it gets a transaction of its own.
Result<OutboxQueued> Mirror::EnqueueOutbox(const Context& ctx, store::Db* tx, const OutboxRow& row) {
  if (tx) return enqueueOutboxTx(*tx, row, core_.now());
  OutboxQueued out;
  Status st = core_.withTxOn(ctx, "work.issue_outbox", row.Task, [&](store::Db& db) -> Status {
    KESH_ASSIGN_OR_RETURN(out, enqueueOutboxTx(db, row, core_.now()));
    return Ok();
  });
  if (!st) return ::kesh::Fail(std::move(st).error());
  return out;
}

// Reading claims nothing: a row is returned again by each call until a report settles it or moves
// its next_at.
Result<std::vector<OutboxRow>> Mirror::DueOutbox(const Context&, std::string_view repository, Time now, int limit) {
  // SQLite takes a negative LIMIT as no limit, so this check keeps such a value from returning
  // every due row.
  if (limit <= 0) return std::vector<OutboxRow>{};
  return outboxRows(core_, "work: reading the due outbox", dueOutboxSQL(), RepositoryKey(repository), stamp(now),
                    int64_t{limit});
}

// Keeps the time of the first start, so later tries of the same row do not change it. A row that
// is settled or does not exist is left alone, and the call still succeeds.
Status Mirror::OutboxStarted(const Context& ctx, int64_t id, Time at) {
  // The report is written without the caller's cancellation, so work already begun is recorded
  // even when the caller is being stopped. The sent and failed reports do the same.
  Status st = core_.withTxOn(WithoutCancel(ctx), "work.issue_outbox_started", "", [&](store::Db& tx) -> Status {
    auto r = tx.Run(
        "UPDATE issue_outbox SET started_at = ? WHERE id = ? AND started_at IS NULL AND done_at IS NULL AND "
        "parked_at IS NULL",
        stamp(at), id);
    if (!r) return ::kesh::Fail(std::move(r).error());
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: marking an outbox row started"));
  return Ok();
}

// A parked row can still be marked sent, since only done_at is checked. It then leaves the parked
// list, and a repeated report keeps the first time.
Status Mirror::OutboxSent(const Context& ctx, int64_t id, Time at) {
  Status st = core_.withTxOn(WithoutCancel(ctx), "work.issue_outbox_sent", "", [&](store::Db& tx) -> Status {
    auto r = tx.Run("UPDATE issue_outbox SET done_at = ? WHERE id = ? AND done_at IS NULL", stamp(at), id);
    if (!r) return ::kesh::Fail(std::move(r).error());
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: marking an outbox row sent"));
  return Ok();
}

// Counts one failed send and returns whether the row is now parked. The row is read and updated in
// one transaction, so the count it adds to is the stored one. A final failure parks the row at
// once without adding to its tries.
Result<bool> Mirror::OutboxFailed(const Context& ctx, int64_t id, std::string_view words, Time at, bool final) {
  bool parked = false;
  Status st = core_.withTxOn(WithoutCancel(ctx), "work.issue_outbox_failed", "", [&](store::Db& tx) -> Status {
    parked = false;
    std::string task, op;
    int64_t tries = 0;
    bool was_parked = false, done = false;
    KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(
                                          tx,
                                          {"SELECT task_id, op, tries, parked_at IS NOT NULL, "
                                           "done_at IS NOT NULL FROM issue_outbox WHERE id = ?"},
                                          [&](const store::Stmt& row) {
                                            // The variables follow the order of the columns in the
                                            // SELECT above.
                                            store::ReadColumns(row, task, op, tries, was_parked,
                                                               done);
                                          },
                                          id));
    if (!found) return ::kesh::Fail(Code::kNotFound, fmt::format("there is no outbox row {}", id));
    // A late report on a settled row changes nothing, neither the count nor the error text. It
    // answers true for a row still parked and false for one that was sent, even if that one had
    // been parked before.
    if (was_parked || done) {
      parked = was_parked && !done;
      return Ok();
    }
    const std::string when = stamp(at);
    if (final) {
      KESH_TRY(tx.Run("UPDATE issue_outbox SET parked_at = ?, last_error = ? WHERE id = ?", when, words, id));
      parked = true;
    } else {
      // The new count decides both parking and delay. With 2 tries stored, this is the third
      // failure and the next send is due 4 minutes after it; with 7 stored, the row is parked.
      const int64_t n = tries + 1;
      parked = n >= kParkAfter;
      // Left empty it binds NULL, so the row stays live. When the row is parked, the next time is
      // the empty one instead, and COALESCE keeps the old next_at.
      std::optional<std::string> parked_at;
      if (parked) parked_at = when;
      KESH_TRY(tx.Run(
          "UPDATE issue_outbox SET tries = ?, tried_at = ?, last_error = ?, parked_at = ?, "
          "next_at = COALESCE(?, next_at) WHERE id = ?",
          n, when, words, parked_at, parked ? std::nullopt : std::optional<std::string>(stamp(at + retryDelay(n))),
          id));
    }
    // A parked create no longer holds back the task's other rows in dueOutboxSQL, so they would go
    // out for an issue that was never opened. They are parked in the same transaction, with the
    // same time. Rows already sent or parked keep their own state.
    if (parked && op == "create") {
      KESH_TRY(tx.Run(
          "UPDATE issue_outbox SET parked_at = ?, last_error = 'the task''s issue was never opened' WHERE "
          "task_id = ? AND id <> ? AND done_at IS NULL AND parked_at IS NULL",
          when, task, id));
    }
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: counting a failed send"));
  return parked;
}

// Parks all live rows of one repository, due or not, and returns how many there were. Their tries
// and next_at stay as they are.
Result<int64_t> Mirror::ParkRepositoryOutbox(const Context& ctx, std::string_view repository,
                                             std::string_view reason, Time at) {
  int64_t n = 0;
  Status st = core_.withTxOn(ctx, "work.issue_outbox_failed", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(n, tx.Run("UPDATE issue_outbox SET parked_at = ?, last_error = ? WHERE repository_key = ? "
                                    "AND done_at IS NULL AND parked_at IS NULL",
                                    stamp(at), reason, RepositoryKey(repository)));
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: parking a repository's outbox"));
  return n;
}

// The key is a row's idempotency key, not a repository key. False covers a row that was sent, one
// that was parked and one that was never queued, so it does not prove that the write reached
// GitHub.
Result<bool> Mirror::OutboxUnsettled(const Context&, std::string_view key) {
  auto fail = [](Error e) -> Result<bool> {
    if (noSuchTable(e)) return false;
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the outbox"));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  auto n = (*lease)->QueryInt64(
      "SELECT COUNT(*) FROM issue_outbox WHERE idempotency_key = ? AND done_at IS NULL AND parked_at IS NULL", key);
  if (!n) return fail(std::move(n).error());
  return *n > 0;
}

// Lists parked rows of all repositories, the longest parked first. Rows parked at the same moment,
// as with a create and its task's other rows, come in the order they were queued.
Result<std::vector<OutboxRow>> Mirror::ParkedOutbox(const Context&) {
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM issue_outbox WHERE parked_at IS NOT NULL AND done_at IS NULL ORDER BY parked_at, id",
      kOutboxColumns);
  return outboxRows(core_, "work: reading the parked outbox", kSQL);
}

}  // namespace kesh::work
