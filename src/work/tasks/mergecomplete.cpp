// Completion on a pull request's merge.

#include "work/mirror/issue_ended.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/eventanswer.h"
#include "work/mirror/issue_ended.h"
#include "work/core/refs.h"
#include "work/core/refstate.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {
namespace {

// Completes a task once the pull request that its last session reported has merged.
// CompleteByMerge first turns away changes that aren't a merge of an identified pull request, then
// does its reading and writing in a single withTxOn transaction, so the gates and the ending see
// the same task. A gate that doesn't hold gives success with an empty optional; an error means
// that a read or a write failed. mergeRecord is the JSON shape kept under the event's "merge" key.
struct mergeRecord {
  std::string url;
  std::string state;
  std::string at;
  std::string sha;
};
KESH_JSON_RECORD(mergeRecord, KESH_F(url, "url"), KESH_F(state, "state"), KESH_F(at, "at"), KESH_F(sha, "sha"));

}  // namespace

Result<std::optional<Task>> Tasks::CompleteByMerge(const Context& ctx, std::string_view task,
                                                    const RefStateChange& c) {
  const std::string id(TrimSpace(task));
  const std::string number(TrimSpace(c.Ref.ID));
  if (id.empty() || c.Ref.Kind != "pull_request" || number.empty() || c.To != "merged") {
    return std::optional<Task>{};
  }
  // Lowercased because the count below compares it with lower(repo).
  const std::string repo = ToLower(TrimSpace(c.Ref.Repo));
  std::string url(TrimSpace(c.URL));
  // A URL that canonicalPR doesn't accept stays as trimmed; the same string goes into the merge
  // record and the task's outputs.
  if (auto canon = canonicalPR(url)) url = canon->url;
  std::optional<Task> out;
  Status done = core_.withTxOn(ctx, "work.completed", id, [&](store::Db& tx) -> Status {
    // Cleared first, so a body that runs again can't return a task from an earlier pass.
    out.reset();
    auto loaded = loadTask(core_, tx, id);
    if (!loaded) {
      if (Is(loaded.error(), kErrNotFound)) return Ok();
      return ::kesh::Fail(std::move(loaded).error());
    }
    const Task& t = *loaded;
    if (t.State != "ready") return Ok();
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, id));
    if (live) return Ok();
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> last, lastAttempt(tx, id));
    if (!last || last->Outcome != "handed_off") return Ok();
    // After a reassignment the earlier agent's merge no longer ends the task; case doesn't matter
    // in the comparison.
    if (!EqualFold(last->Agent, t.Assignment)) return Ok();
    KESH_ASSIGN_OR_RETURN(bool own, asks_.endedByItsOwnSession(tx, id, *last));
    if (!own) return Ok();
    // Only the pull request a session reported as its own counts; one the
    // task merely names in its words may be anybody's.
    auto named = tx.QueryInt64(
        "SELECT COUNT(*) FROM task_refs WHERE task_id = ? AND kind = 'pull_request' AND lower(repo) = ? "
        "AND id = ? AND source = 'session'",
        id, repo, number);
    if (!named) return ::kesh::Fail(Wrap(std::move(named).error(), fmt::format("work: reading {}'s pull requests", id)));
    if (*named == 0) return Ok();

    const Time at = core_.now();
    const std::string line = c.Line();
    EventData data;
    data["reason"] = rawOf(line);
    data["completed_on"] = rawOf(std::string("merge"));
    data["merge"] = rawOf(mergeRecord{url, c.To, stamp(c.At), std::string(TrimSpace(c.SHA))});
    data["handed_off_by"] = rawOf(last->Session);
    outsideEnding e;
    e.Outcome = "completed";
    e.Event = "completed";
    e.Actor = "the daemon's forge poll";
    e.Reason = line;
    e.Data = std::move(data);
    e.QueueIssue = true;
    e.Outputs = std::vector<std::string>{url};
    KESH_TRY(endFromOutside(core_, ctx, tx, t, e, at));
    // t was read before the ending, so the task is loaded again to return its new state.
    KESH_ASSIGN_OR_RETURN(Task after, loadTask(core_, tx, id));
    out = std::move(after);
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
