// The refs' ledger: the changes of state a task's pull requests and issues
// went through, as the daemon's forge poll records them, and who names or
// held a ref.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/refstate.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {

// Records state changes of a task's refs as events and looks up the tasks that name or held a ref.
// RecordRefState normalizes the change, then loads the task, searches for an equal event and
// appends a new one within a single transaction; its bool tells whether this call wrote.
// TasksByRef and TaskAttemptedAt take a connection and pass the lookup on, adding what was sought
// to a connection error.
Result<bool> Tasks::RecordRefState(const Context& ctx, std::string_view task, RefStateChange c) {
  const std::string id(TrimSpace(task));
  if (id.empty()) {
    return ::kesh::Fail(MakeRefusal("recording a ref's change of state needs the task it is recorded on."));
  }
  if (TrimSpace(c.To).empty() || TrimSpace(c.Ref.ID).empty()) {
    return ::kesh::Fail(MakeRefusal("a ref's change of state names the ref and the state it reached.", id));
  }
  // Lowercased before both the search and the write, so Org/App and org/app count as one repo.
  c.Ref.Repo = ToLower(TrimSpace(c.Ref.Repo));
  c.Ref.Source.clear();
  c.Ref.SeenAt = Time{};
  // Stamped once, so the duplicate search compares the very text that the event stores.
  const std::string at = stamp(c.At);
  bool wrote = false;
  Status s = core_.withTxOn(ctx, "work.ref_state", id, [&](store::Db& tx) -> Status {
    KESH_TRY(loadTask(core_, tx, id));
    // Kind, repo, id, new state and time make a duplicate; a different URL, SHA or previous state
    // doesn't. COALESCE lets an event without a repo match an empty one.
    auto dup = tx.QueryInt64(
        "SELECT COUNT(*) FROM events WHERE task_id = ? AND kind = 'ref_state_changed' "
        "AND json_extract(data, '$.ref.kind') = ? AND COALESCE(json_extract(data, '$.ref.repo'), '') = ? "
        "AND json_extract(data, '$.ref.id') = ? AND json_extract(data, '$.to') = ? "
        "AND json_extract(data, '$.at') = ?",
        id, c.Ref.Kind, c.Ref.Repo, c.Ref.ID, c.To, at);
    if (!dup) return ::kesh::Fail(Wrap(std::move(dup).error(), fmt::format("work: reading {}'s ref states", id)));
    if (*dup > 0) return Ok();
    EventData data;
    data["ref"] = rawOf(c.Ref);
    data["url"] = rawOf(c.URL);
    data["from"] = rawOf(c.From);
    data["to"] = rawOf(c.To);
    data["at"] = rawOf(at);
    data["sha"] = rawOf(c.SHA);
    data["observed_by"] = rawOf(c.ObservedBy);
    // The event carries the time of recording, while data's "at" keeps the time of the change
    // itself.
    KESH_TRY(appendEvent(tx, core_.now(), "ref_state_changed", id, "the daemon's forge poll", data));
    wrote = true;
    return Ok();
  });
  if (!s) return ::kesh::Fail(std::move(s).error());
  return wrote;
}

Result<std::vector<RefTask>> Tasks::TasksByRef(const Context&, const Ref& ref) {
  auto c = core_.conn();
  if (!c) {
    return ::kesh::Fail(Wrap(std::move(c).error(), fmt::format("work: finding the tasks that name {} {}", ref.Kind, ref.ID)));
  }
  return tasksByRef(**c, ref);
}

Result<AttemptedTask> Tasks::TaskAttemptedAt(const Context&, std::string_view session, Time at, const Ref& ref) {
  auto c = core_.conn();
  if (!c) {
    return ::kesh::Fail(Wrap(std::move(c).error(),
                             fmt::format("work: finding what {} held at {}", TrimSpace(session), stamp(at))));
  }
  return taskAttemptedAt(**c, session, at, ref);
}

}  // namespace kesh::work
