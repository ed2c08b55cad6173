// The lease and hold judge's pass: expired leases are kept, ended or noted
// on the engine's verdicts, never on the clock alone.

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "journal/journal.h"
#include "store/db.h"
#include "work/mirror_writes.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"
#include "work/verdicts.h"

namespace kesh::work {
namespace {

Error joinedErrors(std::vector<Error> errs) {
  if (errs.size() == 1) return std::move(errs[0]);
  return Join(std::move(errs));
}

std::string secondsUTC(Time t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

JudgeResult SQLite::JudgeHolds(const Context& ctx, Time now, Duration deadline) {
  if (!judge_) return {};
  return judgePass(ctx, now, deadline);
}

JudgeResult SQLite::ExpireSweep(const Context& ctx, Time now) {
  JudgeResult r = judge_ ? judgePass(ctx, now, Duration::zero()) : JudgeResult{};
  if (Status h = Housekeep(ctx, now); !h) {
    std::vector<Error> errs;
    if (r.Err) errs.push_back(std::move(*r.Err));
    errs.push_back(std::move(h).error());
    r.Err = joinedErrors(std::move(errs));
  }
  return r;
}

Result<std::vector<SQLite::dueAttempt>> SQLite::dueAttempts(Time now) {
  constexpr std::string_view what = "work: looking for expired leases";
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (**c).Prepare(
      "SELECT task_id, n, session, lease_expires_at FROM attempts WHERE ended_at IS NULL AND lease_expires_at IS "
      "NOT NULL AND lease_expires_at < ? ORDER BY task_id, n");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, stamp(now));
  std::vector<dueAttempt> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
    if (!*row) break;
    out.push_back(dueAttempt{st->Text(0), st->Int64(1), st->Text(2), st->Text(3)});
  }
  return out;
}

JudgeResult SQLite::judgePass(const Context& ctx, Time now, Duration deadline) {
  JudgeResult out;
  auto due = dueAttempts(now);
  if (!due) return {{}, std::move(due).error()};
  auto held = heldTasks("");
  if (!held) return {{}, std::move(held).error()};
  std::vector<std::string> holders;
  std::map<std::string, std::vector<HoldOn>> holds;
  for (const HoldOn& h : *held) {
    if (!holds.contains(h.Holder)) holders.push_back(h.Holder);
    holds[h.Holder].push_back(h);
  }
  std::vector<std::string> sessions;
  for (const dueAttempt& d : *due) sessions.push_back(d.session);
  sessions.insert(sessions.end(), holders.begin(), holders.end());
  // Asked with no transaction open and no connection held, so the engine
  // may read this store while it judges.
  const std::map<std::string, Verdict> verdicts = verdictsFor(sessions);
  std::optional<Error> slotsErr;
  std::vector<Slot> slots;
  if (auto c = conn(); !c) {
    slotsErr = Wrap(std::move(c).error(), "work: reading the worker slots");
  } else if (auto held = heldSlots(**c); held) {
    slots = std::move(*held);
  } else if (held.error().text().find("no such table") == std::string::npos) {
    slotsErr = Wrap(std::move(held).error(), "work: reading the worker slots");
  }
  const std::map<std::string, Verdict> slotVerdicts = slotVerdictsFor(slots);

  Context run = ctx;
  CancelFunc cancel;
  if (deadline > Duration::zero()) {
    auto [c, stop] = WithTimeout(ctx, deadline);
    run = c;
    cancel = stop;
  }
  JudgeResult judged = judgeDue(run, now, *due, verdicts);
  out.Ended = std::move(judged.Ended);
  std::vector<Error> claims;
  if (judged.Err) claims.push_back(std::move(*judged.Err));
  if (Status h = releaseEndedHolds(run, now, holders, holds, verdicts); !h) claims.push_back(std::move(h).error());
  if (!slotsErr) {
    if (Status s = judgeSlots(run, now, slots, slotVerdicts); !s) slotsErr = std::move(s).error();
  }
  if (claims.empty()) {
    if (Status e = run.Err(); !e) claims.push_back(std::move(e).error());
  }
  if (cancel) cancel();
  if (!claims.empty()) {
    if (slotsErr) claims.push_back(std::move(*slotsErr));
    out.Err = joinedErrors(std::move(claims));
    return out;
  }
  std::vector<Error> rest;
  if (slotsErr) rest.push_back(std::move(*slotsErr));
  if (Status s = stampJudgePass(now, verdicts); !s) rest.push_back(std::move(s).error());
  if (!rest.empty()) out.Err = joinedErrors(std::move(rest));
  return out;
}

JudgeResult SQLite::judgeDue(const Context& ctx, Time now, const std::vector<dueAttempt>& due,
                             const std::map<std::string, Verdict>& verdicts) {
  JudgeResult out;
  std::vector<Error> errs;
  for (const dueAttempt& d : due) {
    if (ctx.IsDone()) {
      Status e = ctx.Err();
      errs.push_back(Wrap(e ? Error(Code::kUnknown, "context done") : std::move(e).error(),
                          fmt::format("work: the judge's pass stopped before {} attempt {}", d.task, d.n)));
      break;
    }
    auto found = verdicts.find(std::string(TrimSpace(d.session)));
    Verdict v = found != verdicts.end() ? found->second : Verdict{"no_verdict", "", "", {}, {}};
    const std::string judging = fmt::format("work: judging {} attempt {}", d.task, d.n);
    if (v.State == "unseen") {
      bool silent = false;
      if (v.After > Duration::zero()) {
        auto s = silentFor(d.task, d.n, v.After, now);
        if (!s) {
          errs.push_back(Wrap(std::move(s).error(), judging));
          continue;
        }
        silent = *s;
      }
      if (silent) {
        v.State = "ended";
        v.Proof = "no session of that id was ever seen; nothing on the attempt for " + SpanWords(v.After);
        v.Rule = "orphan";
      } else {
        v.State = "no_verdict";
        v.Proof = "no session of that id was ever seen; its attempt ends after " + SpanWords(v.After) +
                  " with nothing on it";
      }
    }
    if (v.State == "alive" || v.State == "ended") forgetNoVerdict(d.task, d.n);
    if (v.State == "alive") {
      Status kept = withTxOn(ctx, "work.lease_sweep", d.task, [&](store::Db& tx) -> Status {
        auto n = tx.Run(
            "UPDATE attempts SET lease_expires_at = ?, kept = kept + 1, kept_at = ? WHERE task_id = ? AND n = ? AND "
            "ended_at IS NULL AND lease_expires_at = ?",
            stamp(leaseEnd(now, lease_)), stamp(now), d.task, d.n, d.lease);
        if (!n) return ::kesh::Fail(std::move(n).error());
        return Ok();
      });
      if (!kept) errs.push_back(Wrap(std::move(kept).error(), judging + ": keeping it"));
    } else if (v.State == "ended") {
      auto moved = endOnProof(ctx, d, v, now);
      if (!moved) {
        errs.push_back(Wrap(std::move(moved).error(), judging));
      } else if (!*moved) {
        out.Ended.push_back(d.task);
      }
    } else if (Status said = noVerdictOnce(ctx, d.task, d.n, v.Proof, now); !said) {
      errs.push_back(Wrap(std::move(said).error(), judging));
    }
  }
  std::vector<std::pair<std::string, int64_t>> keys;
  for (const dueAttempt& d : due) keys.emplace_back(d.task, d.n);
  keepNoVerdictFor(keys);
  if (!errs.empty()) out.Err = joinedErrors(std::move(errs));
  return out;
}

Result<bool> SQLite::endOnProof(const Context& ctx, const dueAttempt& d, const Verdict& v, Time now) {
  bool moved = false;
  KESH_TRY(withTxOn(ctx, "work.lease_sweep", d.task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, attempt(tx, d.task, d.n));
    if (!a || !a->Live()) {
      moved = true;
      return Ok();
    }
    auto st = tx.Prepare("SELECT COALESCE(lease_expires_at, '') FROM attempts WHERE task_id = ? AND n = ?");
    const std::string what = fmt::format("work: re-reading {}'s lease", d.task);
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->Bind(1, d.task).Bind(2, d.n);
    auto row = st->Step();
    if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
    if (!*row || st->Text(0) != d.lease) {
      moved = true;
      return Ok();
    }
    st->Reset();
    KESH_ASSIGN_OR_RETURN(std::optional<Time> beat, lastHeartbeat(tx, d.task, a->Session, a->N));
    std::string note = EndingWords(v.Proof);
    note += beat ? "; the last heartbeat was at " + secondsUTC(*beat)
                 : "; the attempt never heartbeat after it started at " + secondsUTC(a->StartedAt);
    KESH_TRY(endAttempt(tx, *a, "expired", now, Checkpoint{}, note));
    auto proof = tx.Run("UPDATE attempts SET ended_by = ? WHERE task_id = ? AND n = ?", v.Proof, d.task, d.n);
    if (!proof) {
      return ::kesh::Fail(Wrap(std::move(proof).error(), fmt::format("work: writing the proof on attempt {} of {}", d.n, d.task)));
    }
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(*this, tx, d.task));
    const bool active = t.State == "active";
    if (active) {
      KESH_TRY(setState(tx, d.task, t.OpenBlockers.empty() ? "ready" : "blocked", now));
    } else {
      KESH_TRY(touch(tx, d.task, now));
    }
    EventData data;
    data["attempt"] = rawOf(d.n);
    data["evidence"] = rawOf(note);
    data["proof"] = rawOf(v.Proof);
    data["rule"] = rawOf(v.Rule);
    data["by"] = rawOf(journal::Writer());
    KESH_TRY(appendEvent(tx, now, "lease_expired", d.task, a->Session, data));
    if (active) KESH_TRY(queueReleaseAfterEvent(tx, d.task));
    return Ok();
  }));
  return moved;
}

Status SQLite::releaseEndedHolds(const Context& ctx, Time now, const std::vector<std::string>& holders,
                                 const std::map<std::string, std::vector<HoldOn>>& holds,
                                 const std::map<std::string, Verdict>& verdicts) {
  for (const std::string& holder : holders) {
    auto v = verdicts.find(std::string(TrimSpace(holder)));
    if (v == verdicts.end()) continue;
    std::optional<PendingRelease> r = releaseOn(holder, holds.at(holder), now, v->second);
    if (!r) continue;
    KESH_TRY(withTxOn(ctx, "work.hold_release", "", [&](store::Db& tx) -> Status {
      KESH_ASSIGN_OR_RETURN(auto cleared, releaseHolds(tx, now, *r));
      (void)cleared;
      return Ok();
    }));
  }
  return Ok();
}

Result<bool> SQLite::silentFor(std::string_view task, int64_t n, Duration span, Time now) {
  const std::string what = fmt::format("work: reading attempt {} on {}", n, task);
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto a = attempt(**c, task, n);
  if (!a) return ::kesh::Fail(Wrap(std::move(a).error(), what));
  if (!*a) return ::kesh::Fail(Wrap(Error(Code::kNotFound, "no rows in result set"), what));
  Time last = (*a)->StartedAt;
  if ((*a)->KeptAt && *(*a)->KeptAt > last) last = *(*a)->KeptAt;
  if (now - last < span) return false;
  KESH_ASSIGN_OR_RETURN(std::optional<Time> beat, lastHeartbeat(**c, task, (*a)->Session, n));
  if (beat && *beat > last) last = *beat;
  return now - last >= span;
}

Status SQLite::stampJudgePass(Time now, const std::map<std::string, Verdict>& verdicts) {
  bool formed = false;
  for (const auto& [id, v] : verdicts) formed = formed || v.State != "no_verdict";
  if (!verdicts.empty() && !formed) return Ok();
  Time last;
  {
    std::lock_guard<std::mutex> hold(noVerdictMu_);
    last = judgeStamped_;
  }
  if (formed || IsZero(last) || last > now || now - last >= 5 * kMinute) return markJudgePass(now);
  return Ok();
}

Status SQLite::markJudgePass(Time now) {
  constexpr std::string_view what = "work: stamping the judge's pass";
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto r = (**c).Run(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      "judge_passed_at", stamp(now));
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
  std::lock_guard<std::mutex> hold(noVerdictMu_);
  judgeStamped_ = now;
  return Ok();
}

}  // namespace kesh::work
