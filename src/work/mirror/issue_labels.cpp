// Agent labels and parked tasks: the label state of a task's issue link,
// the move to the agent a label names, the label writes queued for GitHub,
// and the replay and settling of parked label writes.

#include "work/mirror/issue_labels.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/words.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/mirror/issue_outbox.h"
#include "work/mirror/mirror_reads.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/words.h"

namespace kesh::work {

// Keeps a task in step with the agent labels on its GitHub issue, across the tasks, task_issue and
// issue_outbox tables. MarkLabelState parks a link, ReleaseParkedLabel lifts the mark, and
// ReassignFromIssue moves the task; each makes its changes and appends its event inside one
// withTxOn call. The note left on an ended attempt is what labelRefusal later matches to choose
// its sentence, so note texts and matching must change together. Label sends are queued as
// "labels" rows, and the row ids ParkedLabelRemovals returns are what SettleParkedLabels takes to
// close them.
std::string assignedAwayNote() {
  return fmt::format("its GitHub issue was assigned away from {}", platform::kWords.this_machine);
}

namespace {

// Must stay lower case, since labels are lower-cased before they are compared with it.
// queueLabelSwap also builds outgoing labels from it.
constexpr std::string_view kAgentPrefix = "agent:";
// Passed to appendEvent by the three operations that change a label state or an assignment here.
constexpr std::string_view kLabelActor = "the daemon's forge poll";
// The words a replayed parked row is settled with. They name no task: a
// task id here would read as one of this board's own tasks.
constexpr std::string_view kSettledWords = "settled: a later labels send removed its agent labels";

// Only the removals matter when a parked labels row is replayed.
struct labelsPayload {
  std::vector<std::string> Remove;
};
KESH_JSON_RECORD(labelsPayload, KESH_F(Remove, "remove"));

// The link's label state and agent_labels column; nothing for no link or
// no table.
struct linkLabels {
  std::string State;
  std::string Labels;
};
// Three outcomes to tell apart: an error, an empty optional for no link or no table, and the row,
// whose texts may themselves be empty.
Result<std::optional<linkLabels>> linkLabelsTx(store::Db& tx, std::string_view task) {
  auto fail = [&](Error e) -> Result<std::optional<linkLabels>> {
    if (noSuchTable(e)) return std::optional<linkLabels>();
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s issue label", task)));
  };
  auto out = store::FirstOf<linkLabels>(
      tx, {"SELECT label_state, agent_labels FROM task_issue WHERE task_id = ?"},
      [](const store::Stmt& row) {
        return linkLabels{row.Text(0), row.Text(1)};
      },
      task);
  if (!out) return fail(std::move(out).error());
  return out;
}

// "labels_seen" when the column says the labels were read.
void addLabelsSeen(EventData& data, std::string_view column) {
  auto [labels, seen] = readAgentLabels(column);
  // An empty list is seen with none: "[]", never null.
  if (seen) data["labels_seen"] = labels.empty() ? json::Raw::Trusted("[]") : rawOf(labels);
}

// A write that may meet a file without the mirror's tables.
Status ignoringNoTable(Result<int64_t> r, std::string_view what) {
  if (!r && !noSuchTable(r.error())) return ::kesh::Fail(Wrap(std::move(r).error(), what));
  return Ok();
}

}  // namespace

// " Agent:X " passes, and so does a bare "agent:", since nothing is asked of the text after the
// prefix.
bool IsAgentLabel(std::string_view label) {
  return ToLower(TrimSpace(label)).starts_with(kAgentPrefix);
}

// Example: {"Agent:B", "bug", " agent:b", "agent:a"} gives {"agent:a", "agent:b"}.
std::vector<std::string> AgentLabelsOf(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& l : labels) {
    std::string low = ToLower(TrimSpace(l));
    if (low.starts_with(kAgentPrefix)) out.push_back(std::move(low));
  }
  // Sorting has to come first, because std::unique drops equal neighbours only.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Blank and "[]" carry different meanings, which readAgentLabels turns back into its second value,
// so this column must not be blanked to say "no labels".
std::string agentLabelsColumn(const std::vector<std::string>& labels, bool seen) {
  if (!seen) return std::string();
  if (labels.empty()) return "[]";
  auto text = json::Encode(labels);
  return text ? std::move(*text) : std::string("[]");
}

// Callers that take just .first cannot tell an unread column from an empty list, so use the flag
// where that matters.
std::pair<std::vector<std::string>, bool> readAgentLabels(std::string_view column) {
  if (TrimSpace(column).empty()) return {{}, false};
  auto v = json::Decode<std::vector<std::string>>(column);
  if (!v) return {{}, false};
  return {std::move(*v), true};
}

Result<parkedLabel> parkedLabelTx(const Context&, store::Db& tx, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(std::optional<linkLabels> link, linkLabelsTx(tx, task));
  if (!link) return parkedLabel{};
  return parkedLabel{link->State == "parked", link->Labels};
}

// Counts every parked link, whatever the state of its task; Mirror::ParkedLabelTasks leaves out
// the ended ones.
Result<std::set<std::string>> parkedTasksTx(const Context&, store::Db& tx) {
  auto fail = [](Error e) -> Result<std::set<std::string>> {
    if (noSuchTable(e)) return std::set<std::string>{};
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the parked tasks"));
  };
  auto st = tx.Prepare("SELECT task_id FROM task_issue WHERE label_state = 'parked'");
  if (!st) return fail(std::move(st).error());
  std::set<std::string> out;
  if (Status read = store::EachRow(*st, [&](const store::Stmt& row) { out.insert(row.Text(0)); });
      !read)
    return fail(std::move(read).error());
  return out;
}

Error parkedClaimRefusal(std::string_view task, std::string_view labels_column) {
  const std::vector<std::string> labels = readAgentLabels(labels_column).first;
  // With two labels the brackets hold "agent:a, agent:b"; with none, or a column that cannot be
  // read, they hold "no agent label".
  const std::string named = labels.empty() ? std::string("no agent label") : Join(labels, ", ");
  return MakeRefusal(fmt::format("{} is offered to nobody: its issue on GitHub names no single agent ({}) — fix the "
                                 "label there first.",
                                 task, named),
                     std::string(task));
}

Status labelRefusal(std::string_view task, const Task& t, const Attempt& last) {
  const std::string_view note = last.Note;
  std::string sentence;
  // Matched by prefix because the agent's name follows it in the note. The other two notes are
  // compared whole, so they must be stored word for word.
  if (note.starts_with(kLabelChangedNote)) {
    // The task's present assignment wins over the name in the note: if the note ends in "a" but
    // the task has since moved on to "b", the sentence says "b". The note's tail serves when the
    // task has no assignment.
    const std::string to = t.Assignment.empty() ? std::string(note.substr(kLabelChangedNote.size())) : t.Assignment;
    sentence = fmt::format(
        "{} moved to {} because its agent label was changed on GitHub; your attempt ended with it — call `work "
        "available`.",
        task, to);
  } else if (note == kNoSingleAgentNote) {
    sentence = fmt::format(
        "{} is offered to nobody now: its agent label on GitHub no longer names one agent; your attempt ended "
        "with it — call `work available`.",
        task);
  } else if (note == assignedAwayNote()) {
    sentence = fmt::format(
        "{}'s GitHub issue was assigned away from {}, so your claim on it ended — someone else has it now; "
        "call `work available`.",
        task, platform::kWords.this_machine);
  } else {
    // The attempt ended for some other reason, which is not this function's to refuse.
    return Ok();
  }
  return ::kesh::Fail(MakeRefusal(std::move(sentence), std::string(task)));
}

// Runs on the caller's transaction, so the queued send stands or falls with the caller's own
// change.
Status queueLabelSwap(store::Db& tx, Time now, std::string_view task, std::string_view from, std::string_view to) {
  KESH_ASSIGN_OR_RETURN(IssueTarget target, issueTargetTx(tx, task));
  // With no repository to send to, there is nothing to queue and that is not an error.
  if (!target.Somewhere) return Ok();
  KESH_ASSIGN_OR_RETURN(int64_t ev, newestEventOf(tx, task));
  OutboxPayload p;
  p.Add = {std::string(kAgentPrefix) + std::string(to)};
  p.Remove = {std::string(kAgentPrefix) + std::string(from)};
  OutboxRow row;
  row.Task = std::string(task);
  row.Key = target.Link.Key;
  row.Op = "labels";
  row.Payload = encodePayload(p);
  // An example is "labels|T|12|swap|e340". The newest event's id makes a later swap a new key,
  // while a repeat with no event in between gives the same one. The third part is the issue
  // number, 0 before a link exists; ParkedLabelRemovals splits on "|" and reads it there, so the
  // order of parts must hold.
  row.IdempotencyKey = fmt::format("labels|{}|{}|swap|e{}", task, target.Linked ? target.Link.Number : 0, ev);
  KESH_ASSIGN_OR_RETURN(OutboxQueued q, enqueueOutboxTx(tx, row, now));
  (void)q;
  return Ok();
}

Status Mirror::MarkLabelState(const Context& ctx, std::string_view task, std::string_view state) {
  // Checked before a transaction is opened, so a wrong word changes nothing.
  if (state != "" && state != "parked")
    return ::kesh::Fail(Code::kInvalidArgument, fmt::format("work: {} is not a label state", Quote(state)));
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    KESH_ASSIGN_OR_RETURN(std::optional<linkLabels> link, linkLabelsTx(tx, t.ID));
    // Marking a state the link already has returns here, so repeated calls add no events and end
    // no attempts.
    if (!link || link->State == state || IsEndedState(t.State)) return Ok();
    const Time at = core_.now();
    // The old state in the WHERE clause makes the change apply to the value just read. If no row
    // matches, the steps below, which end the attempt and write the event, are skipped.
    KESH_ASSIGN_OR_RETURN(int64_t changed,
                          tx.Run("UPDATE task_issue SET label_state = ? WHERE task_id = ? AND label_state = ?", state,
                                 t.ID, link->State));
    if (changed == 0) return Ok();
    EventData data;
    data["label_state"] = rawOf(std::string(state));
    addLabelsSeen(data, link->Labels);
    // A parked task is offered to nobody, so an agent at work on it has to lose it. Clearing the
    // state, or parking a task that is not active, leaves attempts alone.
    if (state == "parked" && t.State == "active") {
      KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, t.ID));
      if (live) {
        // This exact note is what lets labelRefusal explain to the session why its attempt ended.
        KESH_TRY(endAttempt(tx, *live, "handed_off", at, Checkpoint{}, kNoSingleAgentNote));
        data["ended_attempt"] = rawOf(live->N);
        data["holder"] = rawOf(live->Session);
      }
      // Runs even when no live attempt was found, so the task does not stay active with nobody on
      // it. One open blocker is enough to make it "blocked" instead of "ready".
      KESH_TRY(setState(tx, t.ID, t.OpenBlockers.empty() ? "ready" : "blocked", at));
    }
    // Appended last, since the data gathers the ended attempt and its holder on the way.
    return appendEvent(tx, at, "touched", t.ID, kLabelActor, data);
  });
}

// Lifts the mark without touching the task's state or assignment, for a link that is parked and a
// task that has not ended.
Status Mirror::ReleaseParkedLabel(const Context& ctx, std::string_view task) {
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    KESH_ASSIGN_OR_RETURN(std::optional<linkLabels> link, linkLabelsTx(tx, t.ID));
    if (!link || link->State != "parked" || IsEndedState(t.State)) return Ok();
    // Unlike MarkLabelState with an empty state, this also blanks remote_updated_at, so the link
    // is left with no remote time to compare against.
    KESH_ASSIGN_OR_RETURN(int64_t changed,
                          tx.Run("UPDATE task_issue SET label_state = '', remote_updated_at = '' WHERE task_id = ? "
                                 "AND label_state = 'parked'",
                                 t.ID));
    if (changed == 0) return Ok();
    EventData data;
    data["label_state"] = rawOf(std::string());
    addLabelsSeen(data, link->Labels);
    return appendEvent(tx, core_.now(), "touched", t.ID, kLabelActor, data);
  });
}

// Returns the session whose attempt the move ended, or empty text when none was ended or nothing
// moved.
Result<std::string> Mirror::ReassignFromIssue(const Context& ctx, std::string_view task, std::string_view agent,
                                              Time) {
  // Lower-cased to match the form in which agent labels are kept, and so that the comparison with
  // the current assignment holds.
  const std::string to = ToLower(TrimSpace(agent));
  if (to.empty()) return ::kesh::Fail(Code::kInvalidArgument, "work: a move by the label needs an agent");
  std::string ended_for;
  Status done = core_.withTxOn(ctx, "work.reroute", task, [&](store::Db& tx) -> Status {
    // Declared outside the body, so it is cleared at the start: should the body run again, no
    // session from an earlier run is reported.
    ended_for.clear();
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    // A task already with this agent returns before any write, so its attempt goes on and its
    // label state stays as it was.
    if (IsEndedState(t.State) || t.State == "draft" || t.Assignment == to) return Ok();
    const Time at = core_.now();
    EventData data;
    data["from"] = rawOf(t.Assignment);
    data["to"] = rawOf(to);
    data["instruction"] = rawOf(std::string("the agent label was changed on GitHub"));
    data["relayed_by"] = rawOf(std::string());
    data["by_agent"] = rawOf(std::string());
    data["by"] = rawOf(std::string("github"));
    if (t.State == "active") {
      KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, t.ID));
      if (live) {
        // The agent's name is added straight after the prefix, where labelRefusal cuts it off
        // again.
        KESH_TRY(endAttempt(tx, *live, "handed_off", at, Checkpoint{}, std::string(kLabelChangedNote) + to));
        ended_for = live->Session;
        data["ended_attempt"] = rawOf(live->N);
      }
      KESH_TRY(setState(tx, t.ID, t.OpenBlockers.empty() ? "ready" : "blocked", at));
    }
    // t still holds the state as loaded, so this applies to a task that was ready before the move,
    // not to one set back to ready just above. The event mentions the hold if clearHold reports
    // that it released one.
    if (t.State == "ready" && !t.ReservedFor.empty()) {
      KESH_ASSIGN_OR_RETURN(bool released, clearHold(tx, t.ID, t.ReservedFor, at));
      if (released) data["hold_released_for"] = rawOf(t.ReservedFor);
    }
    auto moved = tx.Run("UPDATE tasks SET assignment = ?, updated_at = ? WHERE id = ?", to, stamp(at), t.ID);
    if (!moved) return ::kesh::Fail(Wrap(std::move(moved).error(), fmt::format("work: moving {} to {}", t.ID, to)));
    // The move names one agent, so a parked mark no longer applies. A store without task_issue has
    // no mark to clear, and the move still goes through.
    KESH_TRY(ignoringNoTable(
        tx.Run("UPDATE task_issue SET label_state = '' WHERE task_id = ? AND label_state <> ''", t.ID),
        fmt::format("work: moving {} to {}", t.ID, to)));
    return appendEvent(tx, at, "rerouted", t.ID, kLabelActor, data);
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return ended_for;
}

Result<std::vector<ParkedLabelTask>> Mirror::ParkedLabelTasks(const Context&) {
  auto fail = [](Error e) -> Result<std::vector<ParkedLabelTask>> {
    if (noSuchTable(e)) return std::vector<ParkedLabelTask>{};
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the parked tasks"));
  };
  // NULLIF turns an empty task repository into null so that COALESCE falls back to the link's: ''
  // and 'k' give 'k'. The ended states are written into the text as quoted values, so there is
  // nothing to bind.
  static const std::string kSQL = fmt::format(
      "SELECT l.task_id, COALESCE(NULLIF(t.repository_key, ''), l.repository_key), l.repository_key, "
      "l.agent_labels FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id WHERE l.label_state = 'parked' AND "
      "t.state NOT IN ({}) ORDER BY l.task_id",
      quotedList(endedStates()));
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  auto tx = (*lease)->BeginRead();
  if (!tx) return fail(std::move(tx).error());
  auto st = (*lease)->Prepare(kSQL);
  if (!st) return fail(std::move(st).error());
  std::vector<ParkedLabelTask> out;
  if (Status read = store::EachRow(*st,
                                   [&](const store::Stmt& row) {
                                     out.push_back({row.Text(0), row.Text(1), row.Text(2),
                                                    readAgentLabels(row.TextView(3)).first});
                                   });
      !read)
    return fail(std::move(read).error());
  st->Reset();
  (void)tx->Commit();
  return out;
}

Status Mirror::QueueLabelRemoval(const Context& ctx, std::string_view task, std::string_view repository,
                                 const std::vector<std::string>& labels, Time at) {
  // An empty list would queue a send that removes nothing.
  if (labels.empty()) return Ok();
  return core_.withTxOn(ctx, "work.issue_outbox", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(tx, task));
    if (!link) return Ok();
    OutboxPayload p;
    p.Remove = labels;
    OutboxRow row;
    row.Task = std::string(task);
    // A repository whose key comes out empty falls back to the link's. Otherwise the text is
    // stored as the caller gave it, and ParkedLabelRemovals searches this column by RepositoryKey.
    row.Key = RepositoryKey(repository).empty() ? link->Key : std::string(repository);
    row.Op = "labels";
    row.Payload = encodePayload(p);
    // The time passed in goes into the key, not the current time, so a repeat for the same moment
    // produces the same key. The issue number again sits third.
    row.IdempotencyKey = fmt::format("labels|{}|{}|unassigned|{}", task, link->Number, stamp(at));
    KESH_ASSIGN_OR_RETURN(OutboxQueued q, enqueueOutboxTx(tx, row, core_.now()));
    (void)q;
    return Ok();
  });
}

// Collects the agent labels that parked, unfinished sends still had to remove from this issue,
// with the ids of the rows they came from. Reads only; the rows stay owed until SettleParkedLabels
// is called with those ids.
Result<ParkedRemovals> Mirror::ParkedLabelRemovals(const Context&, std::string_view task, std::string_view repository,
                                                   int64_t number) {
  auto fail = [&](Error e) -> Result<ParkedRemovals> {
    if (noSuchTable(e)) return ParkedRemovals{};
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading {}'s parked label sends", task)));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  const std::string want = std::to_string(number);
  ParkedRemovals out;
  Status read = store::EachRow(
      **lease,
      {"SELECT id, idempotency_key, payload FROM issue_outbox WHERE task_id = ? AND repository_key "
       "= ? AND op = "
       "'labels' AND parked_at IS NOT NULL AND done_at IS NULL ORDER BY id"},
      [&](const store::Stmt& row) {
        const int64_t id = row.Int64(0);
        const std::vector<std::string> parts = Split(row.TextView(1), "|");
        // The table has no issue number among the columns read, so it is taken from the key. A row
        // queued with number 0, before the link existed, does not match issue 12.
        if (parts.size() < 3 || parts[2] != want) return;
        auto payload = json::Decode<labelsPayload>(row.TextView(2));
        // A payload that cannot be read costs its own row alone, which stays parked; the rows
        // after it are still read.
        if (!payload) {
          core_.warnf(
              fmt::format("kesh: work: {}: parked labels row {} cannot be read, so nothing of it "
                          "is replayed: {}\n",
                          task, id, payload.error().text()));
          return;
        }
        std::vector<std::string> kept;
        bool foreign = false;
        for (const std::string& entry : payload->Remove) {
          const std::string_view label = TrimSpace(entry);
          if (label.empty()) continue;
          // One label of another kind rules out the whole row: {"agent:a", "bug"} gives nothing,
          // while {"agent:a", " "} gives "agent:a". Rows are settled whole, so taking part of one
          // would later mark the other removal as done too.
          if (!IsAgentLabel(label)) {
            foreign = true;
            break;
          }
          kept.emplace_back(label);
        }
        if (foreign || kept.empty()) return;
        // Labels keep the case they were queued with, and one named by two rows appears twice. The
        // id is added together with its labels, so Rows lists exactly the rows that contributed.
        out.Labels.insert(out.Labels.end(), kept.begin(), kept.end());
        out.Rows.push_back(id);
      },
      task, RepositoryKey(repository));
  if (!read) return fail(std::move(read).error());
  return out;
}

Status Mirror::SettleParkedLabels(const Context& ctx, std::string_view task, const std::vector<int64_t>& rows,
                                  Time at) {
  // Nothing to settle means no transaction is opened.
  if (rows.empty()) return Ok();
  // The labels already went to GitHub: a cancelled caller must not leave
  // them recorded as owed.
  Status st = core_.withTxOn(WithoutCancel(ctx), "work.issue_outbox_sent", "", [&](store::Db& tx) -> Status {
    for (int64_t id : rows) {
      // The conditions repeat those of ParkedLabelRemovals, so a row finished or unparked in the
      // meantime is left alone and matching no row is not an error. Setting done_at is what takes
      // a row off that list; parked_at stays. The task id guards against an id that belongs to
      // another task.
      KESH_TRY(tx.Run("UPDATE issue_outbox SET done_at = ?, last_error = ? WHERE id = ? AND task_id = ? AND op = "
                      "'labels' AND parked_at IS NOT NULL AND done_at IS NULL",
                      stamp(at), kSettledWords, id, task));
    }
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), fmt::format("work: settling {}'s parked label sends", task)));
  return Ok();
}

}  // namespace kesh::work
