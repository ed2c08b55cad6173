// Completion on a pull request's merge.

#include "work/mergecomplete.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/eventanswer.h"
#include "work/issue_ended.h"
#include "work/refs.h"
#include "work/refstate.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

struct mergeLink {
  std::string url;
};
KESH_JSON_RECORD(mergeLink, KESH_F(url, "url", json::kOmitEmpty));

struct mergeEnding {
  std::string completedOn;
  std::string reason;
  mergeLink merge;
};
KESH_JSON_RECORD(mergeEnding, KESH_F(completedOn, "completed_on", json::kOmitEmpty),
                 KESH_F(reason, "reason", json::kOmitEmpty), KESH_F(merge, "merge", json::kOmitEmpty));

struct mergeRecord {
  std::string url;
  std::string state;
  std::string at;
  std::string sha;
};
KESH_JSON_RECORD(mergeRecord, KESH_F(url, "url"), KESH_F(state, "state"), KESH_F(at, "at"), KESH_F(sha, "sha"));

}  // namespace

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

Error mergedRefusal(std::string_view task, std::string_view url, std::string_view reason) {
  std::string pr = "its pull request";
  if (auto ref = RefFromURL(url); ref && !ref->ID.empty()) pr = "PR #" + ref->ID;
  return MakeRefusal(fmt::format("{} was completed by Kesh on the merge of {} ({}); nothing is owed on it.", task, pr,
                                 reason),
                     std::string(task));
}

Result<std::optional<Task>> SQLite::CompleteByMerge(const Context& ctx, std::string_view task,
                                                    const RefStateChange& c) {
  const std::string id(TrimSpace(task));
  const std::string number(TrimSpace(c.Ref.ID));
  if (id.empty() || c.Ref.Kind != "pull_request" || number.empty() || c.To != "merged") {
    return std::optional<Task>{};
  }
  const std::string repo = ToLower(TrimSpace(c.Ref.Repo));
  std::string url(TrimSpace(c.URL));
  if (auto canon = canonicalPR(url)) url = canon->url;
  std::optional<Task> out;
  Status done = withTxOn(ctx, "work.completed", id, [&](store::Db& tx) -> Status {
    out.reset();
    auto loaded = loadTask(*this, tx, id);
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
    if (!EqualFold(last->Agent, t.Assignment)) return Ok();
    KESH_ASSIGN_OR_RETURN(bool own, endedByItsOwnSession(tx, id, *last));
    if (!own) return Ok();
    // Only the pull request a session reported as its own counts; one the
    // task merely names in its words may be anybody's.
    auto named = tx.QueryInt64(
        "SELECT COUNT(*) FROM task_refs WHERE task_id = ? AND kind = 'pull_request' AND lower(repo) = ? "
        "AND id = ? AND source = 'session'",
        id, repo, number);
    if (!named) return ::kesh::Fail(Wrap(std::move(named).error(), fmt::format("work: reading {}'s pull requests", id)));
    if (*named == 0) return Ok();

    const Time at = now();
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
    KESH_TRY(endFromOutside(*this, ctx, tx, t, e, at));
    KESH_ASSIGN_OR_RETURN(Task after, loadTask(*this, tx, id));
    out = std::move(after);
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
