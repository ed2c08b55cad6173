/*
 * Reads and writes tasks, blockers, events, attempts and questions as SQLite rows. Scanners read
 * columns by position, so a column list and its scanner must change together. blockRows feeds both
 * blockerEdges, which fills a loaded task's blocker lists, and blockedDependents, which finds the
 * tasks an ended blocker frees. afterEnded joins these parts: it moves the freed tasks to ready,
 * logs an "unblocked" event for each, and carries a completed task's end on to its plan steps. The
 * functions work on the store handle they are given, so grouping several writes into one
 * transaction is up to the caller.
 */
#include "work/core/task_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/rows.h"
#include "work/core/ids.h"
#include "work/core/plan_derive.h"
#include "work/core/stamp.h"
#include "work/core/core.h"
#include "work/core/words.h"

namespace kesh::work {

namespace task_io_internal {

// NULL and empty text get no special treatment here; columns that may be unset go through
// OptTimeCol. The error is wrapped with what, which names the column being read.
Result<Time> TimeCol(const store::Stmt& st, int col, std::string_view what) {
  auto t = unstamp(st.TextView(col));
  if (!t) return ::kesh::Fail(Wrap(std::move(t).error(), what));
  return *t;
}

// An optional time column: NULL (or, with empty_absent, "") is none.
Result<std::optional<Time>> OptTimeCol(const store::Stmt& st, int col, std::string_view what,
                                       bool empty_absent) {
  if (st.IsNull(col)) return std::optional<Time>{};
  // Without empty_absent an empty text goes on to the parser and fails the read. The kept_at and
  // told_at columns pass true, because "" means unset there.
  if (empty_absent && st.TextView(col).empty()) return std::optional<Time>{};
  KESH_ASSIGN_OR_RETURN(Time t, TimeCol(st, col, what));
  return std::optional<Time>(t);
}

Result<std::string> EncodeData(const EventData& data) {
  // Empty data is still stored as a JSON object, so the column stays readable for DataMember and
  // for SQL's JSON functions.
  if (data.empty()) return std::string("{}");
  return json::Encode(data);
}

// The one member of a data object, as text; empty when it does not decode.
std::string DataMember(std::string_view data, std::string_view key) {
  auto doc = json::Document::Parse(data);
  if (!doc) return {};
  auto v = doc->root().GetExact(key).String();
  // A caller cannot tell an empty member from one that does not decode, so both have to mean no
  // value.
  return v ? std::string(*v) : std::string();
}

// Orders capacity words by how little room they leave, 2 being the least. Any other word,
// "available" and "" included, ranks 0.
int Rank(std::string_view word) {
  if (word == "draining") return 1;
  if (word == "exhausted") return 2;
  return 0;
}

// The one row a statement finds, scanned; none when it finds none.
template <class T, class Scan, class... A>
Result<std::optional<T>> OneRow(store::Db& q, const std::string& sql, Scan scan, const A&... args) {
  // Stays empty when no row is found and is set only after a full scan. The statement carries no
  // description of its own, so the scanner's errors have to say what was being read.
  std::optional<T> out;
  KESH_TRY(store::FirstRow(
      q, {sql},
      [&](const store::Stmt& st) -> Status {
        KESH_ASSIGN_OR_RETURN(T rec, scan(st));
        out = std::move(rec);
        return Ok();
      },
      args...));
  return out;
}

}  // namespace task_io_internal

using task_io_internal::OptTimeCol;
using task_io_internal::TimeCol;

namespace {

// One blocker of a task as task_blocks holds it, with the blocking task's
// state when the blocker is a task the store has.
struct blockRow {
  std::string task, blocker, kind;
  // None for a step, and for a blocking task that has no row in the store.
  std::optional<std::string> state;
};

// The blockers of the tasks ids, by task then blocker. The rows are read
// whole: the cursor is closed before a caller looks at any step.
Result<std::vector<blockRow>> blockRows(store::Db& q, const std::vector<std::string>& ids,
                                        const std::string& what) {
  std::vector<blockRow> rows;
  // One mark for each id, so the statement's text changes with the number of ids; that is why it
  // is not cached below.
  auto [marks, args] = inArgs(ids);
  // The join tests the kind as well as the id, so a step whose id equals a task's never borrows
  // that task's state.
  KESH_TRY(store::EachRow(
      q,
      {"SELECT b.task_id, b.blocked_by, b.blocked_by_kind, t.state FROM task_blocks b "
       "LEFT JOIN tasks t ON b.blocked_by_kind = 'task' AND t.id = b.blocked_by "
       "WHERE b.task_id IN (" +
           marks + ") ORDER BY b.task_id, b.blocked_by",
       what, /*cached=*/false},
      [&](const store::Stmt& st) {
        blockRow& r = rows.emplace_back();
        store::ReadColumns(st, r.task, r.blocker, r.kind, r.state);
      },
      args));
  return rows;
}

}  // namespace

// ---- tasks ----

Result<Task> loadTask(const Core& s, store::Db& q, std::string_view id) {
  std::string sid(id);
  const std::string what = "work: reading " + sid;
  Task t;
  // The last column tells whether the plan the task was drafted from is in motion. drafted_from
  // holds a plan id or plan/step: for "p7/build" instr gives 3, so substr takes 2 characters and
  // the plan is "p7".
  KESH_ASSIGN_OR_RETURN(
      bool found,
      store::FirstRow(
          q,
          {"SELECT t.id, t.title, COALESCE(t.summary,''), COALESCE(t.summary_tier,''), "
           "t.description, "
           "t.acceptance, t.assignment, COALESCE(t.repository,''), "
           "COALESCE(t.filer_repository,''), "
           "COALESCE(t.filer_runtime,''), COALESCE(t.filer_definition,''), "
           "COALESCE(t.filer_machine,''), "
           "t.sponsor, t.state, t.created_by_session, t.created_by_agent, "
           "COALESCE(t.discovered_from,''), t.created_at, t.updated_at, t.reserved_for, "
           "COALESCE(t.folded_into,''), COALESCE(t.drafted_by,''), t.drafted_from, "
           "(t.drafted_from <> '' AND EXISTS (SELECT 1 FROM plans p WHERE p.state = 'in_motion' "
           "AND "
           "p.id = CASE WHEN instr(t.drafted_from, '/') > 0 THEN substr(t.drafted_from, 1, "
           "instr(t.drafted_from, '/') - 1) ELSE t.drafted_from END)) "
           "FROM tasks t WHERE t.id = ?",
           what},
          [&](const store::Stmt& st) -> Status {
            // The loop fills 17 text fields in the order of the SELECT, and c then runs on through
            // the columns after them. A column added in one place but not the other shifts every
            // later field.
            int c = 0;
            for (std::string* f :
                 {&t.ID, &t.Title, &t.Summary, &t.SummaryTier, &t.Description, &t.Acceptance,
                  &t.Assignment, &t.Repository, &t.Filer.Repository, &t.Filer.Runtime,
                  &t.Filer.Definition, &t.Filer.Machine, &t.Sponsor, &t.State, &t.CreatedBySession,
                  &t.CreatedByAgent, &t.DiscoveredFrom})
              *f = st.Text(c++);
            KESH_ASSIGN_OR_RETURN(t.CreatedAt, TimeCol(st, c++, what + "'s created_at"));
            KESH_ASSIGN_OR_RETURN(t.UpdatedAt, TimeCol(st, c++, what + "'s updated_at"));
            t.ReservedFor = st.Text(c++);
            t.FoldedInto = st.Text(c++);
            t.DraftedBy = st.Text(c++);
            t.DraftedFrom = st.Text(c++);
            t.StepInMotion = st.Int64(c++) != 0;
            return Ok();
          },
          id));
  // kErrNotFound goes along as a cause, so a caller can tell a task that does not exist from a
  // read that failed.
  if (!found)
    return ::kesh::Fail(WrapAll(Code::kNotFound, "no such task: " + sid, {Error(kErrNotFound)}));

  KESH_ASSIGN_OR_RETURN(auto edges, blockerEdges(s, q, nullptr, {sid}));
  std::vector<std::string> open_steps;
  // Steps and tasks go to separate lists. A blocking task that is not in the store goes to
  // neither, so it does not show as an open blocker.
  for (const blockerEdge& e : edges[sid]) {
    if (e.Kind == "step") {
      t.BlockedBySteps.push_back(e.ID);
      if (e.Open) open_steps.push_back(e.ID);
    } else if (e.Known) {
      t.BlockedBy.push_back(e.ID);
      if (e.Open) t.OpenBlockers.push_back(e.ID);
    }
  }
  // The rows come in SQL's text order, so the task ids are put into IDLess order here.
  std::stable_sort(t.BlockedBy.begin(), t.BlockedBy.end(),
                   [](const std::string& a, const std::string& b) { return IDLess(a, b); });
  std::stable_sort(t.OpenBlockers.begin(), t.OpenBlockers.end(),
                   [](const std::string& a, const std::string& b) { return IDLess(a, b); });
  // Added after the sort on purpose: OpenBlockers lists tasks in IDLess order first, then steps in
  // the text order of the query.
  t.OpenBlockers.insert(t.OpenBlockers.end(), open_steps.begin(), open_steps.end());
  return t;
}

// A task without blockers has no entry in the map. A task blocker's state comes with its row,
// while a step's has to be derived through stepView. Each edge starts as neither known nor open,
// and a task blocker missing from the store stays that way.
Result<std::map<std::string, std::vector<blockerEdge>>> blockerEdges(
    const Core& s, store::Db& q, deriveMemo* memo, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<blockerEdge>> out;
  if (ids.empty()) return out;
  const std::string what = "work: reading the blockers of " + Join(ids, ", ");
  KESH_ASSIGN_OR_RETURN(std::vector<blockRow> rows, blockRows(q, ids, what));
  // One memo serves all the rows of this call. The caller may pass null, as loadTask does, or
  // bring a memo of its own to share with other derivations.
  memoRef m = memoOf(memo);
  for (blockRow& r : rows) {
    blockerEdge e{r.blocker, r.kind, false, false};
    if (r.kind == "step") {
      auto v = stepView(s, q, m.get(), r.blocker);
      if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), what));
      e.Known = true;
      e.Open = !(*v && (*v)->Ended);
    } else if (r.state) {
      e.Known = true;
      e.Open = !IsEndedState(*r.state);
    }
    out[r.task].push_back(std::move(e));
  }
  return out;
}

// Holds task and step blockers alike, by id alone and without their kind. A task with no blockers
// has no entry.
Result<std::map<std::string, std::vector<std::string>, std::less<>>> blockEdges(store::Db& tx) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  auto st = tx.Prepare("SELECT task_id, blocked_by FROM task_blocks");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: reading the block graph"));
  // A step's error comes back as SQLite words it.
  KESH_TRY(store::EachRow(
      *st, [&](const store::Stmt& row) { out[row.Text(0)].push_back(row.Text(1)); }));
  return out;
}

// A move to any state but ready drops the hold, while a move to ready keeps one already there;
// this is why the state is bound twice. The row count is not checked, so an id with no row is not
// an error.
Status setState(store::Db& tx, std::string_view id, std::string_view state, Time now) {
  auto r = tx.Run(
      "UPDATE tasks SET state = ?, updated_at = ?, "
      "reserved_for = CASE WHEN ? = 'ready' THEN reserved_for ELSE '' END WHERE id = ?",
      state, stamp(now), state, id);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: moving {} to {}", id, state)));
  return Ok();
}

// Writes over any earlier hold and does not look at the task's state. A caller that cares about
// either has to check before the call.
Status setHold(store::Db& tx, std::string_view id, std::string_view session, Time now) {
  auto r = tx.Run("UPDATE tasks SET reserved_for = ?, updated_at = ? WHERE id = ?", session,
                  stamp(now), id);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: holding {} for {}", id, session)));
  return Ok();
}

// The holder and the state are tested inside the UPDATE itself, so a hold that has passed to
// another session is left alone. True means that this call cleared it.
Result<bool> clearHold(store::Db& tx, std::string_view id, std::string_view holder, Time now) {
  auto r = tx.Run(
      "UPDATE tasks SET reserved_for = '', updated_at = ? "
      "WHERE id = ? AND reserved_for = ? AND state = 'ready'",
      stamp(now), id, holder);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: releasing the hold on {}", id)));
  return *r == 1;
}

Status touch(store::Db& tx, std::string_view id, Time now) {
  auto r = tx.Run("UPDATE tasks SET updated_at = ? WHERE id = ?", stamp(now), id);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: touching {}", id)));
  return Ok();
}

// ---- events ----

Status appendEvent(store::Db& tx, Time now, std::string_view kind, std::string_view task,
                   std::string_view actor, const EventData& data) {
  // Encoded before the insert, so data that cannot be encoded leaves no event behind.
  auto text = task_io_internal::EncodeData(data);
  if (!text)
    return ::kesh::Fail(Wrap(std::move(text).error(), fmt::format("work: encoding a {} event on {}", kind, task)));
  auto r = tx.Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, ?, ?, ?)",
                  stamp(now), kind, task, actor, *text);
  if (!r)
    return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: appending a {} event on {}", kind, task)));
  return Ok();
}

// Adds the event and then moves the record's own updated_at, using one stamp for both so that the
// two times agree. These are two statements, so they stand or fall together only inside a caller's
// transaction.
Status appendRecordEvent(store::Db& tx, const eventRecord& rec, Time now, std::string_view id,
                         std::string_view kind, std::string_view actor, const EventData& data) {
  auto text = task_io_internal::EncodeData(data);
  if (!text) return ::kesh::Fail(Wrap(std::move(text).error(), fmt::format("work: encoding an event of {}", id)));
  // A blank actor is replaced by words, so a reader of the event always has something to show.
  std::string who = TrimSpace(actor).empty() ? std::string("an unbound session") : std::string(actor);
  std::string at = stamp(now);
  // The table names come from the two fixed records, never from input.
  auto r = tx.Run(fmt::format("INSERT INTO {} ({}, at, kind, actor, data) VALUES (?, ?, ?, ?, ?)",
                              rec.events, rec.idCol),
                  id, at, kind, who, *text);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: recording {} on {}", kind, id)));
  // IS NOT skips the write when the record already carries this stamp. Unlike <>, it also matches
  // a NULL updated_at, which then gets its first value.
  auto u = tx.Run(fmt::format("UPDATE {} SET updated_at = ? WHERE id = ? AND updated_at IS NOT ?",
                              rec.table),
                  at, id, at);
  if (!u) return ::kesh::Fail(Wrap(std::move(u).error(), fmt::format("work: touching {}", id)));
  return Ok();
}

// Reads back the sentence that afterEnded stored. Only the newest unblocked event counts, so an
// older release never shows through; empty when there is none.
Result<std::string> unblockNote(store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s unblock note", task);
  std::string note;
  KESH_TRY(store::FirstRow(
      tx,
      {"SELECT data FROM events WHERE task_id = ? AND kind = 'unblocked' ORDER BY id DESC LIMIT 1",
       what},
      [&](const store::Stmt& st) { note = task_io_internal::DataMember(st.TextView(0), "sentence"); },
      task));
  return note;
}

// A beat counts only when its data names attempt n, so one sent by the same session during an
// earlier attempt is not taken. The json_valid test leaves out rows whose data is not JSON, on
// which json_extract would raise an error.
Result<std::optional<Time>> lastHeartbeat(store::Db& q, std::string_view task,
                                          std::string_view session, int64_t n) {
  const std::string what = fmt::format("work: reading the last heartbeat on {}", task);
  std::optional<Time> at;
  KESH_TRY(store::FirstRow(
      q,
      {"SELECT at FROM events WHERE task_id = ? AND kind = 'heartbeat' AND actor = ? "
       "AND json_valid(data) AND json_extract(data, '$.attempt') = ? ORDER BY id DESC LIMIT 1",
       what},
      [&](const store::Stmt& st) -> Status {
        KESH_ASSIGN_OR_RETURN(at, TimeCol(st, 0, what));
        return Ok();
      },
      task, session, n));
  return at;
}

// Weighs what the session last recorded against what it states now and takes the tighter of the
// two. Only its newest heartbeat or claim is read; if that one has no capacity, older events are
// not searched. An empty session has nothing recorded and is never capped.
Result<room> sessionRoom(const Core& s, store::Db& tx, std::string_view session,
                         std::string_view stated) {
  std::string recorded;
  if (!session.empty()) {
    const std::string what = fmt::format("work: reading {}'s declared capacity", session);
    KESH_TRY(store::FirstRow(
        tx,
        {"SELECT data FROM events WHERE actor = ? AND kind IN ('heartbeat','claimed') "
         "ORDER BY id DESC LIMIT 1",
         what},
        [&](const store::Stmt& st) {
          recorded = task_io_internal::DataMember(st.TextView(0), "capacity");
        },
        session));
  }
  // With "draining" recorded and "exhausted" stated the ranks are 1 and 2, so the stated word
  // wins. A tie keeps the recorded word, and a stated "available" cannot lift a recorded
  // "draining".
  std::string chosen = task_io_internal::Rank(recorded) >= task_io_internal::Rank(stated)
                           ? recorded
                           : std::string(stated);
  room r;
  r.Declared = chosen;
  // A word that ranks 0 becomes "available" here, while Declared keeps it as it was given.
  r.Effective = task_io_internal::Rank(chosen) > 0 ? chosen : std::string("available");
  // An observed cap changes Effective alone, so a reader can still see what the session declared.
  if (!session.empty() && s.observedCapped(session)) {
    r.Capped = true;
    r.Effective = "exhausted";
  }
  return r;
}

// ---- attempts ----

const std::string_view kAttemptColumns =
    "task_id, n, session, agent, started_at, lease_expires_at, ended_at, COALESCE(outcome,''), "
    "checkpoint_path, note, checkpoint_branch, checkpoint_sha, kept, kept_at, ended_by";

// The indexes follow the order of kAttemptColumns. A column put in the middle of that list moves
// every index after it.
Result<Attempt> scanAttempt(const store::Stmt& st) {
  Attempt a;
  a.TaskID = st.Text(0);
  a.N = st.Int64(1);
  a.Session = st.Text(2);
  a.Agent = st.Text(3);
  KESH_ASSIGN_OR_RETURN(a.StartedAt, TimeCol(st, 4, "work: reading an attempt's started_at"));
  // NULL is normal for both the lease and the end: endAttempt clears the lease, and an open
  // attempt has no end. An empty text in either fails the scan, unlike in kept_at.
  KESH_ASSIGN_OR_RETURN(a.LeaseExpiresAt, OptTimeCol(st, 5, "work: reading an attempt's lease", false));
  KESH_ASSIGN_OR_RETURN(a.EndedAt, OptTimeCol(st, 6, "work: reading an attempt's ended_at", false));
  a.Outcome = st.Text(7);
  a.CheckpointPath = st.Text(8);
  a.Note = st.Text(9);
  a.CheckpointBranch = st.Text(10);
  a.CheckpointSHA = st.Text(11);
  a.Kept = st.Int64(12);
  KESH_ASSIGN_OR_RETURN(a.KeptAt, OptTimeCol(st, 13, "work: reading an attempt's kept_at", true));
  a.EndedBy = st.Text(14);
  return a;
}

// A NULL ended_at is what makes an attempt active. The query sets no order, so it relies on a task
// having at most one open attempt.
Result<std::optional<Attempt>> activeAttempt(store::Db& tx, std::string_view task) {
  static const std::string kSQL = "SELECT " + std::string(kAttemptColumns) +
                                  " FROM attempts WHERE task_id = ? AND ended_at IS NULL";
  return task_io_internal::OneRow<Attempt>(tx, kSQL, scanAttempt, task);
}

Result<std::optional<Attempt>> lastAttempt(store::Db& tx, std::string_view task) {
  static const std::string kSQL = "SELECT " + std::string(kAttemptColumns) +
                                  " FROM attempts WHERE task_id = ? ORDER BY n DESC LIMIT 1";
  return task_io_internal::OneRow<Attempt>(tx, kSQL, scanAttempt, task);
}

// The session's own latest attempt, open or ended, even when another session has worked the task
// since.
Result<std::optional<Attempt>> lastAttemptOf(store::Db& tx, std::string_view task,
                                             std::string_view session) {
  static const std::string kSQL =
      "SELECT " + std::string(kAttemptColumns) +
      " FROM attempts WHERE task_id = ? AND session = ? ORDER BY n DESC LIMIT 1";
  return task_io_internal::OneRow<Attempt>(tx, kSQL, scanAttempt, task, session);
}

Result<std::optional<Attempt>> attempt(store::Db& q, std::string_view task, int64_t n) {
  static const std::string kSQL =
      "SELECT " + std::string(kAttemptColumns) + " FROM attempts WHERE task_id = ? AND n = ?";
  return task_io_internal::OneRow<Attempt>(q, kSQL, scanAttempt, task, n);
}

// The row is found by a's task and number. The rest of a matters only as the source of the
// checkpoint and note to keep, so it should be freshly read. The lease is cleared along with the
// close.
Status endAttempt(store::Db& tx, const Attempt& a, std::string_view outcome, Time now,
                  const Checkpoint& cp, std::string_view note) {
  // The path decides for all three values. When cp has no path its branch and sha are ignored too,
  // so a stored path is never paired with the branch or sha of another checkpoint.
  const Checkpoint kept = cp.path.empty()
                              ? Checkpoint{a.CheckpointPath, a.CheckpointBranch, a.CheckpointSHA}
                              : cp;
  std::string_view n = note.empty() ? std::string_view(a.Note) : note;
  auto r = tx.Run(
      "UPDATE attempts SET ended_at = ?, outcome = ?, lease_expires_at = NULL, checkpoint_path = ?, "
      "checkpoint_branch = ?, checkpoint_sha = ?, note = ? WHERE task_id = ? AND n = ?",
      stamp(now), outcome, kept.path, kept.branch, kept.sha, n, a.TaskID, a.N);
  if (!r)
    return ::kesh::Fail(Wrap(std::move(r).error(),
                     fmt::format("work: closing attempt {} on {} as {}", a.N, a.TaskID, outcome)));
  return Ok();
}

// Looks past newer attempts that saved nothing: if attempt 2 left a checkpoint and attempt 3 did
// not, attempt 2's is returned. All three fields are empty when no attempt has one.
Result<Checkpoint> latestCheckpoint(store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s checkpoints", task);
  Checkpoint cp;
  KESH_TRY(store::FirstRow(
      tx,
      {"SELECT checkpoint_path, checkpoint_branch, checkpoint_sha FROM attempts "
       "WHERE task_id = ? AND checkpoint_path <> '' ORDER BY n DESC LIMIT 1",
       what},
      [&](const store::Stmt& st) { store::ReadColumns(st, cp.path, cp.branch, cp.sha); }, task));
  return cp;
}

// ---- questions ----

const std::string_view kRequestColumns =
    "id, task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via, "
    "relayed_by_session, kind, options, recommended, answer_options, answered_by, addressee, "
    "satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state, event_at, "
    "event_sha, rule_key, ask_agent, rule_id, step_plan, step_key, told_session, told_at, told_how, "
    "told_why, prepared, prepared_by";

// The indexes follow kRequestColumns, 0 to 31. One column that does not decode fails the whole
// question, so no half-read record gets out.
Result<HumanRequest> scanRequest(const store::Stmt& st) {
  HumanRequest q;
  q.ID = st.Int64(0);
  q.TaskID = st.Text(1);
  q.Question = st.Text(2);
  q.AskedBySession = st.Text(3);
  KESH_ASSIGN_OR_RETURN(q.AskedAt, TimeCol(st, 4, "work: reading a question's asked_at"));
  q.Answer = st.Text(5);
  KESH_ASSIGN_OR_RETURN(q.AnsweredAt, OptTimeCol(st, 6, "work: reading a question's answered_at", false));
  q.AnsweredVia = st.Text(7);
  q.RelayedBySession = st.Text(8);
  q.Kind = st.Text(9);
  // A row stored without a kind is read as "words", so later code need not handle an empty kind.
  if (q.Kind.empty()) q.Kind = "words";
  KESH_ASSIGN_OR_RETURN(q.Options, decodeOptions(st.TextView(10)));
  KESH_ASSIGN_OR_RETURN(q.Recommended, decodeIDs(st.TextView(11)));
  KESH_ASSIGN_OR_RETURN(q.ChosenOptions, decodeIDs(st.TextView(12)));
  q.AnsweredBy = st.Text(13);
  q.Addressee = st.Text(14);
  // AnsweredVia must be read before this call, because it decides whether the declaration carries
  // an event.
  KESH_ASSIGN_OR_RETURN(RequestDeclaration d,
                        declarationOf(q.AnsweredVia, st.TextView(15), st.TextView(16),
                                      st.TextView(17), st.TextView(18), st.TextView(19),
                                      st.TextView(20)));
  q.SatisfiedBy = std::move(d.satisfiedBy);
  q.Event = std::move(d.event);
  q.RuleKey = st.Text(21);
  q.AskAgent = st.Text(22);
  q.RuleID = st.Text(23);
  q.StepPlan = st.Text(24);
  q.StepKey = st.Text(25);
  q.ToldSession = st.Text(26);
  // An empty told_at means not told yet, and ToldAt then keeps its initial value.
  KESH_ASSIGN_OR_RETURN(auto told, OptTimeCol(st, 27, "work: reading a question's told_at", true));
  if (told) q.ToldAt = *told;
  q.ToldHow = st.Text(28);
  q.ToldWhy = st.Text(29);
  KESH_ASSIGN_OR_RETURN(q.Prepared, decodePrepared(st.TextView(30)));
  q.PreparedBy = st.Text(31);
  return q;
}

// The state is the switch: when it is empty neither part is set, whatever the other columns hold.
// The event needs via to be "event" and a time as well, and it shares its url and state with
// satisfiedBy.
Result<RequestDeclaration> declarationOf(std::string_view via, std::string_view url, std::string_view repo,
                                  std::string_view number, std::string_view state,
                                  std::string_view event_at, std::string_view event_sha) {
  RequestDeclaration d;
  if (state.empty()) return d;
  d.satisfiedBy = SatisfiedBy{std::string(url), std::string(repo), std::string(number),
                              std::string(state)};
  if (via == "event" && !event_at.empty()) {
    auto t = unstamp(event_at);
    if (!t) return ::kesh::Fail(Wrap(std::move(t).error(), "work: reading a question's event_at"));
    d.event = AnswerEvent{std::string(url), std::string(state), *t, std::string(event_sha)};
  }
  return d;
}

// A missing id is an error here, with the not-found code, whereas the lookups by task return none.
Result<HumanRequest> request(store::Db& tx, int64_t id) {
  static const std::string kSQL =
      "SELECT " + std::string(kRequestColumns) + " FROM human_requests WHERE id = ?";
  const std::string what = fmt::format("work: reading question {}", id);
  HumanRequest out;
  KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(
                                        tx, {kSQL, what},
                                        [&](const store::Stmt& st) -> Status {
                                          auto q = scanRequest(st);
                                          if (!q)
                                            return ::kesh::Fail(Wrap(std::move(q).error(), what));
                                          out = std::move(*q);
                                          return Ok();
                                        },
                                        id));
  if (!found) return ::kesh::Fail(Wrap(Error(Code::kNotFound, "no rows in result set"), what));
  return out;
}

// Newest by id means last asked, not last answered: if questions 4 and 7 are both answered, 7 is
// returned even when 4 was answered later.
Result<std::optional<HumanRequest>> latestAnsweredQuestion(store::Db& tx, std::string_view task) {
  static const std::string kSQL =
      "SELECT " + std::string(kRequestColumns) +
      " FROM human_requests WHERE task_id = ? AND answer IS NOT NULL ORDER BY id DESC LIMIT 1";
  return task_io_internal::OneRow<HumanRequest>(tx, kSQL, scanRequest, task);
}

Result<std::optional<FindingsTally>> findingsTally(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: counting {}'s findings", task);
  // The table may be absent from a store, and counting in it would then fail, so its existence is
  // checked first and an absent table reads as no findings.
  auto has = q.QueryInt64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'task_addenda'");
  if (!has) return ::kesh::Fail(Wrap(std::move(has).error(), what));
  if (*has == 0) return std::optional<FindingsTally>{};
  std::optional<FindingsTally> out;
  KESH_TRY(store::FirstRow(
      q,
      {"SELECT COUNT(*), COUNT(done_at) FROM task_addenda WHERE task_id = ? AND kind = 'finding'",
       what},
      [&](const store::Stmt& st) {
        // COUNT(done_at) skips NULLs, so five findings with two done give {2, 5}. A task without
        // findings gives none rather than {0, 0}.
        if (st.Int64(0) != 0) out = FindingsTally{st.Int64(1), st.Int64(0)};
      },
      task));
  return out;
}

// ---- generic ----

std::vector<std::string> dedupe(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // The transparent comparison lets a view be looked up without building a string for it.
  std::set<std::string, std::less<>> seen;
  for (const std::string& w : words) {
    std::string_view t = TrimSpace(w);
    // Words are compared after trimming, by exact case, and the first occurrence keeps its place:
    // " a", "b", "a", "" gives "a", "b".
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

// Expects plain column names, since it splits at each comma: "id, task_id" with the prefix "r."
// gives "r.id,r.task_id".
std::string prefixed(std::string_view columns, std::string_view prefix) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = columns.find(',', start);
    std::string_view col = TrimSpace(columns.substr(start, comma == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : comma - start));
    parts.push_back(std::string(prefix) + std::string(col));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Join(parts, ",");
}

// Recognises a uniqueness conflict by SQLite's message text, so it depends on wrapping that keeps
// the original words. A null error is no conflict.
bool isUnique(const Error* err) {
  if (err == nullptr) return false;
  const std::string& t = err->text();
  return t.find("UNIQUE constraint failed") != std::string::npos ||
         t.find("constraint failed: UNIQUE") != std::string::npos;
}

// The same order loadTask gives its open blockers: tasks first by IDLess, then steps by plain
// text.
void sortBlockers(std::vector<Blocker>& blockers) {
  std::stable_sort(blockers.begin(), blockers.end(), [](const Blocker& a, const Blocker& b) {
    bool as = a.Kind == "step", bs = b.Kind == "step";
    // Reached only when the kinds differ, so !as is true exactly when a is the task, which puts
    // tasks in front.
    if (as != bs) return !as;
    if (!as) return IDLess(a.Task, b.Task);
    return a.Task < b.Task;
  });
}

namespace {

// Letter case and surrounding space do not matter when agents are compared.
bool sameAgent(std::string_view a, std::string_view b) { return EqualFold(TrimSpace(a), TrimSpace(b)); }

}  // namespace

// Returns the task of the session's newest open attempt under that agent. A blank agent matches
// any, a blank session holds nothing, and empty text means nothing is held.
Result<std::string> liveAttemptAs(store::Db& q, std::string_view session, std::string_view agent) {
  const std::string_view who = TrimSpace(session);
  if (who.empty()) return std::string();
  const std::string what = fmt::format("work: reading what {} holds as {}", who, agent);
  const bool any = TrimSpace(agent).empty();
  std::string held;
  KESH_TRY(store::EachRow(
      q,
      {"SELECT task_id, agent FROM attempts WHERE session = ? AND ended_at IS NULL ORDER BY "
       "started_at DESC, "
       "rowid DESC",
       what},
      [&](const store::Stmt& st) {
        // Returning true goes on to the next row and false stops. The agent is tested here rather
        // than in the SQL because sameAgent is looser than an equals sign.
        if (!any && !sameAgent(st.TextView(1), agent)) return true;
        held = st.Text(0);
        return false;
      },
      who));
  return held;
}

// Ended attempts count as well as open ones. The answer is the trimmed task id, or empty text when
// the session never held it or either name is blank.
Result<std::string> heldEverAs(store::Db& q, std::string_view session, std::string_view task, std::string_view agent,
                               bool match_agent) {
  const std::string_view id = TrimSpace(task);
  const std::string_view who = TrimSpace(session);
  if (id.empty() || who.empty()) return std::string();
  const std::string what = fmt::format("work: reading whether {} held {}", who, id);
  bool held = false;
  KESH_TRY(store::EachRow(
      q, {"SELECT agent FROM attempts WHERE session = ? AND task_id = ?", what},
      [&](const store::Stmt& st) {
        // Each row overwrites held, so the scan has to stop at the first match; going on would let
        // a later attempt by another agent undo it.
        held = !match_agent || sameAgent(st.TextView(0), agent);
        return !held;
      },
      who, id));
  return held ? std::string(id) : std::string();
}

// FoldedInto must be set, as the refusal names it twice: as where the task went and as where the
// work goes on.
Error foldedAway(std::string_view words, const Task& folded) {
  return MakeRefusal(fmt::format("{} was folded into {} — {}; its work goes on on {}.", folded.ID,
                                 folded.FoldedInto, words, folded.FoldedInto),
                     folded.ID);
}

// The lowest id without an answer is the oldest open question, and it is found even when later
// ones have been answered already.
Result<std::optional<HumanRequest>> oldestOpenQuestion(store::Db& tx, std::string_view task) {
  static const std::string kSQL = "SELECT " + std::string(kRequestColumns) +
                                  " FROM human_requests WHERE task_id = ? AND answer IS NULL ORDER BY id LIMIT 1";
  const std::string what = fmt::format("work: reading the open question on {}", task);
  std::optional<HumanRequest> out;
  KESH_TRY(store::FirstRow(
      tx, {kSQL, what},
      [&](const store::Stmt& st) -> Status {
        auto q = scanRequest(st);
        if (!q) return ::kesh::Fail(Wrap(std::move(q).error(), what));
        out = std::move(*q);
        return Ok();
      },
      task));
  return out;
}

// Works in two passes: first the blocked tasks that list this blocker, then all the blockers of
// those tasks, to drop any that something else still holds. Tasks in other states, such as one
// waiting for a human, are not candidates and so are never released here.
Result<std::vector<QuestionTaskRef>> blockedDependents(const Context& /*ctx*/, store::Db& q, std::string_view kind,
                                                       std::string_view id) {
  const std::string what = fmt::format("work: finding the tasks {} blocks", id);
  std::vector<QuestionTaskRef> blocked;
  KESH_TRY(store::EachRow(
      q,
      {"SELECT DISTINCT t.id, t.title, t.state FROM tasks AS t JOIN task_blocks AS b ON b.task_id "
       "= t.id "
       "WHERE b.blocked_by = ? AND b.blocked_by_kind = ? AND t.state = 'blocked'",
       what},
      [&](const store::Stmt& st) {
        blocked.push_back({st.Text(0), st.Text(1), st.Text(2)});
      },
      id, kind));
  if (blocked.empty()) return blocked;
  std::vector<std::string> ids;
  for (const QuestionTaskRef& t : blocked) ids.push_back(t.ID);
  KESH_ASSIGN_OR_RETURN(std::vector<blockRow> edges, blockRows(q, ids, what));
  deriveMemo memo;
  std::map<std::string, bool> held;  // task -> held back by another open blocker
  for (const blockRow& e : edges) {
    // The given blocker is skipped without a look at its state, so the answer does not depend on
    // whether its end is already written. Id and kind must both match, as a task and a step are
    // different blockers even under one id.
    if (e.blocker == id && e.kind == kind) continue;
    bool open = false;
    if (e.kind == "step") {
      auto v = liveStepViewOf(q, &memo, e.blocker);
      if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), what));
      open = v->has_value() && !(*v)->Ended;
    } else {
      // A blocking task that is not in the store does not hold its dependent back.
      open = e.state && !IsEndedState(*e.state);
    }
    if (open) held[e.task] = true;
  }
  std::vector<QuestionTaskRef> out;
  for (QuestionTaskRef& t : blocked) {
    if (!held.contains(t.ID)) out.push_back(std::move(t));
  }
  // The query sets no order, so this sort fixes the order in which afterEnded releases the tasks
  // and writes their events.
  std::stable_sort(out.begin(), out.end(),
                   [](const QuestionTaskRef& a, const QuestionTaskRef& b) { return IDLess(a.ID, b.ID); });
  return out;
}

std::string unblockSentence(std::string_view kind, std::string_view id, std::string_view title,
                            std::string_view outcome, std::string_view note) {
  // For a removed or stopped step the note continues the sentence, so it is placed without a
  // colon.
  if (kind == "step" && outcome == "removed")
    return fmt::format("{} ({}), which blocked this, was removed {}.", id, title, note);
  if (kind == "step" && outcome == "stopped")
    return fmt::format("{} ({}), which blocked this, ended when its plan was stopped {}.", id, title, note);
  // Title "Parser", outcome "completed" and note "tests pass" give "A (Parser), which blocked
  // this, completed: tests pass." for id A; an empty note drops the colon too.
  std::string s = fmt::format("{} ({}), which blocked this, {}", id, title, outcome);
  if (!note.empty()) s += fmt::format(": {}", note);
  return s + ".";
}

// Frees the tasks that nothing but this blocker still held, then carries the end onward. A failure
// returns at once with the earlier writes already made, so undoing them is left to the caller's
// transaction.
Status afterEnded(const Core& core, store::Db& tx, std::string_view kind, std::string_view id,
                  std::string_view title, std::string_view outcome, std::string_view note, Time now) {
  KESH_ASSIGN_OR_RETURN(std::vector<QuestionTaskRef> released, blockedDependents(Context::Background(), tx, kind, id));
  for (const QuestionTaskRef& ref : released) {
    const std::string& task = ref.ID;
    KESH_TRY(setState(tx, task, "ready", now));
    EventData data;
    data["blocker"] = rawOf(std::string(id));
    data["outcome"] = rawOf(std::string(outcome));
    data["note"] = rawOf(std::string(note));
    data["sentence"] = rawOf(unblockSentence(kind, id, title, outcome, note));
    // Written for steps only, so an unblocked event without blocker_kind was caused by a task.
    if (kind == "step") data["blocker_kind"] = rawOf(std::string("step"));
    KESH_TRY(appendEvent(tx, now, "unblocked", task, id, data));
  }
  if (kind == "step") {
    // The plan's following steps are armed only when the id splits into plan and key and a hook is
    // set; without a hook the step's end stops here.
    const StepID step = SplitStepID(id);
    if (step.ok && core.hooks().armSuccessors) KESH_TRY(core.hooks().armSuccessors(tx, step.plan, step.key, now));
    return Ok();
  }
  // Other outcomes still free the dependents above, but they leave the plan steps that carry the
  // task as they are.
  if (outcome != "completed") return Ok();
  // The live plan steps the task carried end with it.
  auto steps = queryAll<std::pair<std::string, std::string>>(
      tx,
      [](const store::Stmt& st) -> Result<std::pair<std::string, std::string>> {
        // Joins plan and key into the same plan/key form that SplitStepID takes apart in the step
        // branch.
        return std::pair(st.Text(0) + "/" + st.Text(1), st.Text(2));
      },
      "SELECT plan_id, key, title FROM plan_steps WHERE task_id = ? AND removed_at IS NULL ORDER BY plan_id, key", id);
  if (!steps) return ::kesh::Fail(Wrap(std::move(steps).error(), fmt::format("work: reading the plan steps of {}", id)));
  // The steps were collected before this loop, so the writes below do not disturb the query. The
  // recursion goes one level deep, because a call for a step returns before it reaches this part.
  for (const auto& [step, stepTitle] : *steps) KESH_TRY(afterEnded(core, tx, "step", step, stepTitle, "ended", "", now));
  return Ok();
}

}  // namespace kesh::work
