// The heartbeat verb, and the refusal every holder's verb gives a session
// that holds nothing on the task.

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/detail.h"
#include "work/folds.h"
#include "work/issue_ended.h"
#include "work/issue_labels.h"
#include "work/mergecomplete.h"
#include "work/records.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"
#include "work/plans.h"
#include "work/verbs.h"
#include "work/verdicts.h"

namespace kesh::work {
namespace {

std::string answeredHowFor(const HumanRequest& q) {
  if (q.AnsweredVia == "rule") return "by rule " + (q.RuleID.empty() ? std::string("(unnamed)") : q.RuleID);
  if (q.AnsweredVia == "event") return "by a merge";
  if (!q.AnsweredBy.empty()) return "by " + q.AnsweredBy;
  return "via " + (q.AnsweredVia.empty() ? std::string("an unrecorded door") : q.AnsweredVia);
}

}  // namespace

Error SQLite::notHoldingRefusal(const Context& ctx, store::Db& tx, std::string_view task,
                                std::string_view session, bool found, const Attempt& live) {
  const std::string id(task);
  auto refuse = [&](std::string sentence) { return MakeRefusal(std::move(sentence), id); };
  auto loaded = loadTask(*this, tx, task);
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
      auto st = tx.Prepare("SELECT " + std::string(kRequestColumns) +
                           " FROM human_requests WHERE task_id = ? ORDER BY id DESC LIMIT 1");
      if (!st) return Wrap(std::move(st).error(), what);
      st->Bind(1, task);
      auto row = st->Step();
      if (!row) return Wrap(std::move(row).error(), what);
      if (*row) {
        auto q = scanRequest(*st);
        if (!q) return Wrap(std::move(q).error(), what);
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
      Status moved = labelRefusal(id, loaded ? *loaded : Task{}, a);
      if (!moved) return std::move(moved).error();
    }
  }
  if (!*mine || (*mine)->Outcome.empty()) {
    const std::string name = session.empty() ? std::string("this session") : std::string(session);
    if (found) return refuse(fmt::format("{} is claimed by {}, not by {}.", id, live.Session, name));
    return refuse(fmt::format("{} is not claimed by {} — claim it first with `work claim {}`.", id,
                              name, id));
  }
  return refuse(fmt::format("your attempt {} on {} already ended ({}).", (*mine)->N, id,
                            (*mine)->Outcome));
}

Result<HeartbeatReply> SQLite::Heartbeat(const Context& ctx, HeartbeatReq req) {
  KESH_TRY(refuseIfEnded(req.Session, req.Task, "hold a claim on " + req.Task));
  const Duration lease = req.Lease > Duration::zero() ? req.Lease : lease_;
  const Time at = now();
  const bool vouched = live_ && live_(req.Session);

  HeartbeatReply out;
  Status done = withTxOn(ctx, "work.heartbeat", "", [&](store::Db& tx) -> Status {
    out = HeartbeatReply{};
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, activeAttempt(tx, req.Task));
    if (!a || a->Session != req.Session)
      return ::kesh::Fail(notHoldingRefusal(ctx, tx, req.Task, req.Session, a.has_value(), a ? *a : Attempt{}));
    KESH_ASSIGN_OR_RETURN(room r, sessionRoom(*this, tx, req.Session, req.Capacity));
    const std::string capacity = r.Declared.empty() ? std::string("available") : r.Declared;
    const Time ends = leaseEnd(at, lease);
    auto renewed = tx.Run("UPDATE attempts SET lease_expires_at = ? WHERE task_id = ? AND n = ?",
                          stamp(ends), req.Task, a->N);
    if (!renewed) {
      return ::kesh::Fail(Wrap(std::move(renewed).error(), fmt::format("work: renewing the lease on {}", req.Task)));
    }
    KESH_TRY(touch(tx, req.Task, at));
    KESH_TRY(markFindingsDone(tx, req.Task, req.Session, req.FindingsDone, at));
    EventData data;
    data["attempt"] = rawOf(a->N);
    data["capacity"] = rawOf(capacity);
    data["lease_expires_at"] = rawOf(stamp(ends));
    KESH_TRY(appendEvent(tx, at, "heartbeat", req.Task, req.Session, data));

    out.Task = req.Task;
    out.Attempt = a->N;
    out.LeaseExpiresAt = ends;
    out.Capacity = capacity;
    out.Sentence = vouched ? "noted on " + req.Task +
                                 " — your claim is yours while your session is alive; no heartbeat "
                                 "is owed while Kesh can see you."
                           : "noted on " + req.Task +
                                 ". Kesh cannot vouch for this session yet, so heartbeat every few "
                                 "minutes to keep it.";
    if (auto tally = findingsTally(tx, req.Task); tally) {
      out.Findings = *tally;
      if (std::string line = FindingsLine(*tally); !line.empty()) out.Sentence += " " + line + ".";
    }
    if (capacity == "draining") {
      out.Sentence += " you are draining: finish a small safe piece or hand off. no new work will be offered.";
    }
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
