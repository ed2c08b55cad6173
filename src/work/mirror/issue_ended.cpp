// Tasks ended from GitHub, and the one routine every outside ending uses.

#include "work/mirror/issue_ended.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/mirror/issue_outbox.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/refs.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/verdicts.h"
#include "work/core/words.h"
#include "work/mirror/issue_labels.h"

namespace kesh::work {
namespace {

// Decides in EndByIssue whether a close still has an ending to write: a state listed in
// endedStates() skips endFromOutside, and just the task_issue row is refreshed.
bool endedState(std::string_view state) {
  const auto& e = endedStates();
  return std::find(e.begin(), e.end(), state) != e.end();
}

// An empty reason counts as completed, so a close that carries no reason ends the task as
// "completed". Other values, such as "not_planned", "duplicate" or "deleted_or_moved", make
// EndByIssue record "failed".
bool completedReason(std::string_view reason) { return reason.empty() || reason == "completed"; }

// The door is tested before the person, so an answer given by a rule or an event is described that
// way even when AnsweredBy is filled in. With neither a known door nor a name, it falls back to
// "via an unrecorded door".
std::string answeredHowFor(const HumanRequest& q) {
  if (q.AnsweredVia == "rule") return "by rule " + (q.RuleID.empty() ? std::string("(unnamed)") : q.RuleID);
  if (q.AnsweredVia == "event") return "by a merge";
  if (!q.AnsweredBy.empty()) return "by " + q.AnsweredBy;
  return "via " + (q.AnsweredVia.empty() ? std::string("an unrecorded door") : q.AnsweredVia);
}

// What a completion on a merge records in its ending event.
struct mergeLink {
  std::string url;
};
KESH_JSON_RECORD(mergeLink, KESH_F(url, "url", json::kOmitEmpty));

// The part of an ending event's data that MergeFactOf reads. The JSON keys differ from the field
// names, and a completed_on other than "merge" means the ending came some other way.
struct mergeEnding {
  std::string completedOn;
  std::string reason;
  mergeLink merge;
};
KESH_JSON_RECORD(mergeEnding, KESH_F(completedOn, "completed_on", json::kOmitEmpty),
                 KESH_F(reason, "reason", json::kOmitEmpty), KESH_F(merge, "merge", json::kOmitEmpty));

}  // namespace

// Gives the phrase that closedWords and closedHow build into their sentences. A duplicate with
// number 12 reads "a duplicate of #12", and with 0 just "a duplicate". A reason not listed here is
// still shown, with its underscores turned into spaces.
std::string CloseReasonWords(std::string_view reason, int64_t duplicate_of) {
  if (completedReason(reason)) return "completed";
  if (reason == "duplicate")
    return duplicate_of > 0 ? fmt::format("a duplicate of #{}", duplicate_of) : std::string("a duplicate");
  if (reason == "not_planned") return "not planned";
  return ReplaceAll(reason, "_", " ");
}

// Builds the reason that EndByIssue stores in the event and passes on as the ending's reason. With
// By "sam" and "not_planned" it gives "closed on GitHub as not planned by sam at ..."; with no By
// it gives "closed on GitHub (not planned)" and no time. A completed close by a named person
// leaves out the "as" part.
std::string closedWords(const IssueStateChange& c) {
  if (c.StateReason == "deleted_or_moved") return "its issue was deleted or moved on GitHub";
  const std::string words = CloseReasonWords(c.StateReason, c.DuplicateOf);
  if (c.By.empty()) return "closed on GitHub (" + words + ")";
  std::string s = "closed on GitHub";
  if (!completedReason(c.StateReason)) s += " as " + words;
  s += " by " + c.By;
  if (!IsZero(c.At) && c.StateReason != "duplicate") s += " at " + ClockWords(c.At);
  return s;
}

// Worded to follow "was" in the callers' sentences, as in "closed on GitHub by sam (completed)".
// Both callers handle "deleted_or_moved" themselves, because that phrase would not fit here.
std::string closeFact::closedHow() const {
  std::string s = "closed on GitHub";
  if (!By.empty()) s += " by " + By;
  return s + " (" + CloseReasonWords(StateReason, DuplicateOf) + ")";
}

// The task id goes into the sentence and is also passed separately to MakeRefusal. A deleted or
// moved issue gets its own sentence, and the time is left out when none was recorded.
Error closedRefusal(std::string_view task, const closeFact& f) {
  if (f.StateReason == "deleted_or_moved") {
    return MakeRefusal(fmt::format("{} ended because its issue was deleted or moved on GitHub — nothing more "
                                   "to record; call `work available`.",
                                   task),
                       std::string(task));
  }
  const std::string at = IsZero(f.At) ? std::string() : " at " + ClockWords(f.At);
  return MakeRefusal(fmt::format("{} was {}{} — nothing more to record; call `work available`.", task,
                                 f.closedHow(), at),
                     std::string(task));
}

Result<std::optional<Attempt>> sweptJustBefore(const Context&, store::Db& tx, std::string_view task, Time now) {
  KESH_ASSIGN_OR_RETURN(std::optional<Attempt> last, lastAttempt(tx, task));
  // The last attempt must have ended by expiry and carry an end time. An attempt that ended with
  // another outcome gives none, however recent it is.
  if (!last || last->Outcome != "expired" || !last->EndedAt) return std::optional<Attempt>{};
  // The limit is inclusive: an attempt that expired exactly 60 seconds ago still counts, one that
  // expired 61 seconds ago does not.
  if (now - *last->EndedAt > std::chrono::seconds(60)) return std::optional<Attempt>{};
  return last;
}

Result<std::string> openAskerOf(const Context&, store::Db& tx, const Task& t) {
  // Outside waiting_for_human no question is looked up, and the answer is the task's ReservedFor,
  // which may be empty. In that state an empty result means that no unanswered request was found.
  if (t.State != "waiting_for_human") return t.ReservedFor;
  std::string asker;
  KESH_TRY(store::FirstRow(
      tx,
      {"SELECT asked_by_session FROM human_requests WHERE task_id = ? AND answer IS NULL ORDER BY "
       "id DESC LIMIT 1",
       fmt::format("work: reading who asked on {}", t.ID)},
      [&](const store::Stmt& row) { asker = row.Text(0); }, t.ID));
  return asker;
}

// The shared write path for an outside ending: close the live attempt, set the state, append the
// event, optionally queue the issue's ending, then run afterEnded. The caller must already have
// checked that the task is open, since nothing here tests t.State for an ended one. The first
// failing step returns its error and the later steps do not run.
Status endFromOutside(Core& s, const Context& ctx, store::Db& tx, const Task& t, const outsideEnding& e,
                      Time now) {
  // An Outcome other than "completed" becomes the state "failed", while the attempt and afterEnded
  // still receive the Outcome as given.
  const std::string state = e.Outcome == "completed" ? "completed" : "failed";
  KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, t.ID));
  if (live) KESH_TRY(endAttempt(tx, *live, e.Outcome, now, Checkpoint{}, e.Reason));
  std::optional<Attempt> swept;
  // With no live attempt, a holder whose claim expired moments ago is looked up, so that the event
  // can still name the session that was working on the task.
  if (!live) {
    KESH_ASSIGN_OR_RETURN(swept, sweptJustBefore(ctx, tx, t.ID, now));
  }
  KESH_ASSIGN_OR_RETURN(std::string asker, openAskerOf(ctx, tx, t));
  KESH_TRY(setState(tx, t.ID, state, now));
  // Works on a copy of the caller's data. The keys set below replace entries of the same name, so
  // attempt, holder and asker come from the database when they are found.
  EventData data = e.Data ? *e.Data : EventData{};
  if (live) {
    data["attempt"] = rawOf(live->N);
    data["holder"] = rawOf(live->Session);
  } else if (swept) {
    data["attempt"] = rawOf(swept->N);
    data["holder"] = rawOf(swept->Session);
    // Written just for an expired holder. closedOnGitHub and endedByPlan read a missing
    // holder_expired as false, so the live case needs no key.
    data["holder_expired"] = rawOf(true);
  }
  if (!asker.empty()) data["asker"] = rawOf(asker);
  if (e.Outputs) data["outputs"] = rawOf(*e.Outputs);
  KESH_TRY(appendEvent(tx, now, e.Event, t.ID, e.Actor, data));
  // EndByIssue passes false here, so an ending that was read from GitHub does not queue an issue
  // ending back to it.
  if (e.QueueIssue) {
    KESH_TRY(queueIssueEnding(tx, now, t.ID, t.Repository, e.Outcome, e.Reason,
                              e.Outputs ? *e.Outputs : std::vector<std::string>{}));
  }
  return afterEnded(s, tx, "task", t.ID, t.Title, e.Outcome, e.Reason, now);
}

// Skips events with a "late" key, because lateOnGitHubClose appends its own event after the real
// ending and would otherwise hide it. The test is for the key's presence, not its value. Data that
// is not valid JSON is still returned, so a damaged newest ending is not silently replaced by an
// older one; the readers then treat it as none.
Result<std::optional<std::string>> newestEnding(const Context&, store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading how {} ended", task);
  std::optional<std::string> data;
  KESH_TRY(store::FirstRow(
      q,
      {"SELECT data FROM events WHERE task_id = ? AND kind IN ('completed', 'failed') "
       "AND (json_valid(data) = 0 OR json_type(data, '$.late') IS NULL) ORDER BY id DESC LIMIT 1",
       what},
      [&](const store::Stmt& row) { data = row.Text(0); }, task));
  return data;
}

// Reads the facts that EndByIssue and endFromOutside stored in the ending event. It works in two
// queries: the first checks the JSON types, the second extracts the values. No ending, badly typed
// data and an ending from another cause all give none, while a store failure is an error.
Result<std::optional<closeFact>> closedOnGitHub(const Context& ctx, store::Db& q, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> data, newestEnding(ctx, q, task));
  if (!data) return std::optional<closeFact>{};
  const std::string what = fmt::format("work: reading how {} was closed", task);
  // Each fact must have its own JSON type, or the data does not decode.
  auto st = q.Prepare(
      "SELECT json_valid(?1) AND json_type(?1) = 'object' AND "
      "coalesce(json_type(?1, '$.closed_on'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.by'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.state_reason'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.at'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.holder'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.asker'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.attempt'), 'integer') = 'integer' AND "
      "coalesce(json_type(?1, '$.duplicate_of'), 'integer') = 'integer' AND "
      "coalesce(json_type(?1, '$.holder_expired'), 'true') IN ('true', 'false')");
  if (!st) return Fail(Wrap(std::move(st).error(), what));
  st->BindAll(*data);
  bool typed = false;
  KESH_TRY(store::FirstRow(
      *st, [&](const store::Stmt& row) { typed = row.Int64(0) != 0; }, what));
  // An absent key passes the check through coalesce, but a present key of the wrong type rejects
  // the whole record: {"closed_on":"github","attempt":"3"} gives none, because attempt is text. An
  // explicit JSON null is rejected too.
  if (!typed) return std::optional<closeFact>{};
  auto get = q.Prepare(
      "SELECT coalesce(json_extract(?1, '$.closed_on'), ''), coalesce(json_extract(?1, '$.by'), ''), "
      "coalesce(json_extract(?1, '$.state_reason'), ''), coalesce(json_extract(?1, '$.at'), ''), "
      "coalesce(json_extract(?1, '$.holder'), ''), coalesce(json_extract(?1, '$.asker'), ''), "
      "coalesce(json_extract(?1, '$.attempt'), 0), coalesce(json_extract(?1, '$.duplicate_of'), 0), "
      "coalesce(json_extract(?1, '$.holder_expired'), 0)");
  if (!get) return Fail(Wrap(std::move(get).error(), what));
  get->BindAll(*data);
  std::optional<closeFact> out;
  KESH_TRY(store::FirstRow(
      *get,
      [&](const store::Stmt& row) {
        // A merge or a plan ending has no closed_on of "github", so out stays empty and the caller
        // goes on to its next question.
        if (row.TextView(0) != "github") return;
        closeFact& f = out.emplace();
        f.By = row.Text(1);
        f.StateReason = row.Text(2);
        // EndByIssue leaves "at" out when GitHub gave no time. The empty string then becomes the
        // zero time, which closedRefusal leaves out of its sentence.
        f.At = unstampOrZero(row.Text(3));
        f.Holder = row.Text(4);
        f.Asker = row.Text(5);
        f.Attempt = row.Int64(6);
        f.DuplicateOf = row.Int64(7);
        f.HolderExpired = row.Int64(8) != 0;
      },
      what));
  return out;
}

// Runs its checks before its writes: first whether this attempt has already spoken, then whether
// another task now holds the issue. After that it queues a comment where one is possible, amends
// the attempt's note and appends a late event. The returned reply tells the session which of these
// happened.
Result<std::string> lateOnGitHubClose(const Context&, store::Db& tx, const Task& t, const Attempt& a,
                                      const finishReq& r, const closeFact& f, Time now) {
  const bool gone = f.StateReason == "deleted_or_moved";
  const std::string opening =
      gone ? fmt::format("{} had already ended because its issue was deleted or moved on GitHub", t.ID)
           : fmt::format("{} was already {}", t.ID, f.closedHow());
  const std::string what = fmt::format("work: recording late words on {}", t.ID);
  // Matches the attempt, late and closed_on keys that this method sets on its own event further
  // down. If those keys change there, this query must change too, or a repeated call would record
  // the words again.
  auto said = tx.QueryInt64(
      "SELECT COUNT(*) FROM events WHERE task_id = ? AND kind IN ('completed', 'failed') AND json_valid(data) "
      "AND json_extract(data, '$.late') = 1 AND json_extract(data, '$.closed_on') = 'github' "
      "AND json_extract(data, '$.attempt') = ?",
      t.ID, a.N);
  if (!said) return Fail(Wrap(std::move(said).error(), what));
  if (*said > 0) return opening + "; your earlier word is already on the issue, and nothing more was added.";
  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(tx, t.ID));
  if (link) {
    // Asked before the first write, so that a refusal leaves nothing behind. A comment sent now
    // would land on an issue that has become another task's.
    KESH_ASSIGN_OR_RETURN(std::string other, openTaskOfIssueTx(tx, link->Key, link->Number, t.ID));
    if (!other.empty()) {
      return Fail(MakeRefusal(fmt::format("{}; its issue #{} was reopened and is {}'s now — your word was not "
                                          "recorded. Call `work available`.",
                                          opening, link->Number, other),
                              t.ID));
    }
  }
  std::vector<std::string> outputs;
  if (auto it = r.data.find("outputs"); it != r.data.end()) {
    // Outputs that do not decode as a list of strings leave the list empty and do not fail the
    // call. The event below still carries r.data as it came.
    if (auto v = json::Decode<std::vector<std::string>>(it->second.bytes)) outputs = std::move(*v);
  }
  const std::string note(TrimSpace(r.note));
  // There is no comment without a linked issue, nor after the issue was deleted or moved. The note
  // and the event are written in either case, and the reply's last words follow this flag.
  const bool commented = link.has_value() && !gone;
  if (commented) {
    OutboxPayload p;
    if (r.outcome == "completed") {
      p.Text = note.empty() ? std::string("Completed in Kesh after GitHub closed it.")
                            : "Completed in Kesh after GitHub closed it: " + note;
      // The list is created even when there is nothing to put in it, so a completion carries a
      // present but possibly empty list, while the other outcome leaves Outputs unset. Blank
      // entries are dropped and the rest are trimmed.
      p.Outputs.emplace();
      for (const std::string& o : outputs) {
        std::string_view kept = TrimSpace(o);
        if (!kept.empty()) p.Outputs->emplace_back(kept);
      }
    } else {
      p.Text = "Kesh's agent ended it without being done, after GitHub closed it: " + note;
    }
    OutboxRow row;
    row.Task = t.ID;
    row.Key = link->Key;
    row.Op = "comment";
    row.Payload = encodePayload(p);
    // One key per task and attempt: attempt 2 of task T1 gives "comment|T1|late2".
    row.IdempotencyKey = fmt::format("comment|{}|late{}", t.ID, a.N);
    KESH_ASSIGN_OR_RETURN(OutboxQueued q, enqueueOutboxTx(tx, row, now));
    (void)q;
  }
  const std::string late = fmt::format("a late {} after GitHub closed it", r.outcome);
  const std::string old(TrimSpace(a.Note));
  // The update overwrites the whole column, so the old note is put in front to keep it. An old
  // note "stuck", outcome "completed" and new note "done" give "stuck · a late completed after
  // GitHub closed it: done".
  std::string amended = old.empty() ? late : old + " · " + late;
  if (!note.empty()) amended += ": " + note;
  auto upd = tx.Run("UPDATE attempts SET note = ? WHERE task_id = ? AND n = ?", amended, t.ID, a.N);
  if (!upd) return Fail(Wrap(std::move(upd).error(), what));
  EventData data = r.data;
  data["attempt"] = rawOf(a.N);
  // This key keeps the event out of newestEnding, so later refusals still report the GitHub close
  // as the ending.
  data["late"] = rawOf(true);
  data["closed_on"] = rawOf(std::string("github"));
  KESH_TRY(appendEvent(tx, now, r.event, t.ID, r.session, data));
  KESH_TRY(touch(tx, t.ID, now));
  return opening + (commented ? "; your outputs are recorded and added to the issue."
                              : "; your outputs are recorded here.");
}

// Applies one issue change to one task. A draft is left alone; an open task is ended through
// endFromOutside; a task that has already ended keeps its ending, so seeing the same close again
// adds no second event. In the last two cases the task_issue row is then updated as well.
Status Mirror::EndByIssue(const Context& ctx, std::string_view task, const IssueStateChange& c) {
  const bool completed = completedReason(c.StateReason);
  const std::string outcome = completed ? "completed" : "failed";
  const bool gone = c.StateReason == "deleted_or_moved";
  return core_.withTxOn(ctx, completed ? "work.completed" : "work.failed", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    if (t.State == "draft") return Ok();
    const Time at = core_.now();
    if (!endedState(t.State)) {
      const std::string words = closedWords(c);
      EventData data;
      data["closed_on"] = rawOf(std::string("github"));
      data["state_reason"] = rawOf(c.StateReason);
      data["by"] = rawOf(c.By);
      data["reason"] = rawOf(words);
      data["issue"] = rawOf(c.Number);
      if (!IsZero(c.At)) data["at"] = rawOf(stamp(c.At));
      if (c.DuplicateOf > 0) data["duplicate_of"] = rawOf(c.DuplicateOf);
      // The outcome is also used as the event kind, which must be "completed" or "failed" for
      // newestEnding to find it.
      KESH_TRY(endFromOutside(core_, ctx, tx, t,
                              outsideEnding{outcome, outcome, "the daemon's forge poll", words, data, false, {}},
                              at));
    }
    const std::string what = fmt::format("work: recording {}'s issue state", t.ID);
    // Zero means that the number is unknown and turns off the number test in the WHERE clause.
    // With 12, the row changes only if the task is still linked to issue 12.
    const int64_t number = c.Number > 0 ? c.Number : 0;
    // For a deleted or moved issue only the sync time moves, and the last known state and reason
    // stay. Otherwise a missing UpdatedAt is bound as '' and the CASE keeps the stored
    // remote_updated_at.
    auto upd = gone ? tx.Run("UPDATE task_issue SET last_synced_at = ?1 WHERE task_id = ?2 AND (?3 = 0 OR number = ?3)",
                             stamp(at), t.ID, number)
                    : tx.Run("UPDATE task_issue SET state = ?1, state_reason = ?2, remote_updated_at = "
                             "CASE WHEN ?3 = '' THEN remote_updated_at ELSE ?3 END, last_synced_at = ?4 "
                             "WHERE task_id = ?5 AND (?6 = 0 OR number = ?6)",
                             c.State, c.StateReason, IsZero(c.UpdatedAt) ? std::string() : stamp(c.UpdatedAt),
                             stamp(at), t.ID, number);
    if (!upd) return ::kesh::Fail(Wrap(std::move(upd).error(), what));
    return Ok();
  });
}

// Reads a plan's ending from the same event that closedOnGitHub uses. The other facts may be
// absent, but "plan" must be there as text, since its presence is what marks the ending as a
// plan's.
Result<std::optional<planFact>> endedByPlan(const Context& ctx, store::Db& q, std::string_view task) {
  using R = std::optional<planFact>;
  const std::string what = fmt::format("work: reading how {} ended", task);
  auto data = newestEnding(ctx, q, task);
  if (!data) return ::kesh::Fail(Wrap(std::move(data).error(), what));
  if (!*data) return R();
  // Validity is checked in a query of its own, because SQLite's json_type and json_extract raise
  // an error on malformed text, and the query below would then fail instead of giving none.
  auto valid = q.QueryInt64("SELECT json_valid(?)", **data);
  if (!valid) return ::kesh::Fail(Wrap(std::move(valid).error(), what));
  if (*valid == 0) return R();
  // Each fact must have its own JSON type, or the data does not decode.
  auto st = q.Prepare(
      "SELECT json_type(?1) = 'object' AND json_type(?1, '$.plan') = 'text' AND "
      "coalesce(json_type(?1, '$.step'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.cause'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.stopped_by'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.words'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.holder'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.asker'), 'text') = 'text' AND "
      "coalesce(json_type(?1, '$.attempt'), 'integer') = 'integer' AND "
      "coalesce(json_type(?1, '$.holder_expired'), 'true') IN ('true', 'false'), "
      "coalesce(json_extract(?1, '$.plan'), ''), coalesce(json_extract(?1, '$.step'), ''), "
      "coalesce(json_extract(?1, '$.cause'), ''), coalesce(json_extract(?1, '$.stopped_by'), ''), "
      "coalesce(json_extract(?1, '$.words'), ''), coalesce(json_extract(?1, '$.holder'), ''), "
      "coalesce(json_extract(?1, '$.asker'), ''), coalesce(json_extract(?1, '$.attempt'), 0), "
      "coalesce(json_extract(?1, '$.holder_expired'), 0)");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->BindAll(**data);
  R out;
  KESH_TRY(store::FirstRow(
      *st,
      [&](const store::Stmt& row) {
        // A malformed record reads as no plan ending, never as an error.
        if (row.Int64(0) == 0) return;
        planFact& f = out.emplace();
        f.Plan = row.Text(1);
        f.Step = row.Text(2);
        f.Cause = row.Text(3);
        f.By = row.Text(4);
        f.Words = row.Text(5);
        f.Holder = row.Text(6);
        f.Asker = row.Text(7);
        f.Attempt = row.Int64(8);
        f.HolderExpired = row.Int64(9) != 0;
      },
      what));
  return out;
}

// Only the cause "removed" names the step. Another cause, or an empty one, is worded as the whole
// plan being stopped.
Error planRefusal(std::string_view task, const planFact& f) {
  if (f.Cause == "removed") {
    return MakeRefusal(fmt::format("{} was ended when its step {} was removed from {} by {}: «{}» — nothing more "
                                   "can be done on it.",
                                   task, f.Step, f.Plan, f.By, f.Words),
                       std::string(task));
  }
  return MakeRefusal(fmt::format("{} was ended when {} was stopped by {}: «{}» — nothing more can be done on it.",
                                 task, f.Plan, f.By, f.Words),
                     std::string(task));
}

// Data that does not decode gives none and no error, so callers cannot tell damaged data from an
// ending that was not a merge.
std::optional<mergeFact> MergeFactOf(std::string_view data) {
  auto d = json::Decode<mergeEnding>(data);
  if (!d || d->completedOn != "merge") return std::nullopt;
  return mergeFact{d->merge.url, d->reason};
}

Result<std::optional<mergeFact>> completedOnMerge(const Context& ctx, store::Db& q, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> data, newestEnding(ctx, q, task));
  if (!data) return std::optional<mergeFact>{};
  return MergeFactOf(*data);
}

// A link that RefFromURL reads as 41 is shown as "PR #41". An empty or unreadable link falls back
// to "its pull request", so the sentence still stands.
Error mergedRefusal(std::string_view task, std::string_view url, std::string_view reason) {
  std::string pr = "its pull request";
  if (auto ref = RefFromURL(url); ref && !ref->ID.empty()) pr = "PR #" + ref->ID;
  return MakeRefusal(fmt::format("{} was completed by Kesh on the merge of {} ({}); nothing is owed on it.", task, pr,
                                 reason),
                     std::string(task));
}

// Looks for the most specific reason first: the task was folded, then it was ended by a plan, by
// GitHub or by a merge, then what became of this session's own last attempt, and last who holds
// the task. The first match is returned, so the order decides what the session is told. A store
// error met on the way is returned in place of a refusal.
Error notHoldingRefusal(const Core& core, const Context& ctx, store::Db& tx, std::string_view task,
                        std::string_view session, bool found, const Attempt& live) {
  const std::string id(task);
  auto refuse = [&](std::string sentence) { return MakeRefusal(std::move(sentence), id); };
  auto loaded = loadTask(core, tx, task);
  // A task that was not found is not an error here: the task-level reasons are skipped and the
  // attempts are still read. From here on, loaded may hold no task and must be tested before use.
  if (!loaded && !Is(loaded.error(), kErrNotFound)) return std::move(loaded).error();
  if (loaded && loaded->State == "folded") return foldedAway("nobody holds " + id + " now", *loaded);
  // An ending by a plan, a close on GitHub and a completion on a merge are
  // read back from the task's ending.
  if (loaded) {
    auto by_plan = endedByPlan(ctx, tx, task);
    if (!by_plan) return std::move(by_plan).error();
    if (*by_plan) return planRefusal(task, **by_plan);
    auto closed = closedOnGitHub(ctx, tx, task);
    if (!closed) return std::move(closed).error();
    if (*closed) return closedRefusal(task, **closed);
    auto merged = completedOnMerge(ctx, tx, task);
    if (!merged) return std::move(merged).error();
    if (*merged) return mergedRefusal(task, (*merged)->URL, (*merged)->Reason);
  }
  auto mine = lastAttemptOf(tx, task, session);
  if (!mine) return std::move(mine).error();
  if (*mine) {
    const Attempt& a = **mine;
    if (a.Outcome == "expired") {
      const std::string proof(TrimSpace(a.EndedBy));
      // A recorded EndedBy is quoted as the proof, and AtUsageLimit picks the wording for it. When
      // it is blank, the attempt's note is given instead.
      if (!proof.empty()) {
        return refuse(fmt::format(
            "your claim on {} ended — Kesh's daemon ended attempt {} {}: {} — call `work "
            "available` again rather than keep working a lost claim.",
            id, a.N, AtUsageLimit(proof) ? "at your session's usage limit" : "with your session",
            proof));
      }
      return refuse(fmt::format(
          "your claim on {} ended and attempt {} was closed ({}) — call `work available` again "
          "rather than keep working a lost claim.",
          id, a.N, a.Note));
    }
    if (a.Outcome == "asked_human") {
      const std::string what = fmt::format("work: reading the question on {}", id);
      std::optional<HumanRequest> q;
      Result<bool> read = store::FirstRow(
          tx,
          {"SELECT " + std::string(kRequestColumns) +
               " FROM human_requests WHERE task_id = ? ORDER BY id DESC LIMIT 1",
           what},
          [&](const store::Stmt& row) -> Status {
            auto scanned = scanRequest(row);
            if (!scanned) return ::kesh::Fail(Wrap(std::move(scanned).error(), what));
            q = std::move(*scanned);
            return Ok();
          },
          task);
      if (!read) return std::move(read).error();
      if (q) {
        // The query takes the task's newest question. If it is answered, the session is sent to
        // claim the task again; if it is open, or no row exists, the session is told that the task
        // is still waiting.
        if (q->Answered()) {
          return refuse(fmt::format(
              "your question on {} was already answered ({}: “{}”) — continue with `work claim "
              "{}`.",
              id, answeredHowFor(*q), Said(*q), id));
        }
      }
      return refuse(fmt::format(
          "{} is waiting on a question you asked — if you already have the answer, record it "
          "first with `work answer`.",
          id));
    }
    if (a.Outcome == "handed_off") {
      // An OK status means that labelRefusal had nothing to say, and control falls through to the
      // last sentence, which gives "handed_off" as the outcome. An empty Task stands in when none
      // was loaded.
      Status moved = labelRefusal(id, loaded ? *loaded : Task{}, a);
      if (!moved) return std::move(moved).error();
    }
  }
  // Covers a session with no attempt on the task and one whose last attempt has no outcome. live
  // is read only when found is true, so a caller that passes false need not fill it.
  if (!*mine || (*mine)->Outcome.empty()) {
    const std::string name = session.empty() ? std::string("this session") : std::string(session);
    if (found) return refuse(fmt::format("{} is claimed by {}, not by {}.", id, live.Session, name));
    return refuse(fmt::format("{} is not claimed by {} — claim it first with `work claim {}`.", id,
                              name, id));
  }
  // The attempt exists and has an outcome here, because the branch above returned in the other
  // cases; that is what makes reading it valid.
  return refuse(fmt::format("your attempt {} on {} already ended ({}).", (*mine)->N, id,
                            (*mine)->Outcome));
}

}  // namespace kesh::work
