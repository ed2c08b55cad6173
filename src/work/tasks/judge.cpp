// The lease and hold judge's pass: expired leases are kept, ended or noted
// on the engine's verdicts, never on the clock alone.

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "journal/journal.h"
#include "platform/words.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"
#include "work/core/verdicts.h"
#include "work/core/additive.h"

namespace kesh::work {
namespace {

// Needs at least one error. A single one is passed on as it is, without a join around it.
Error joinedErrors(std::vector<Error> errs) {
  if (errs.size() == 1) return std::move(errs[0]);
  return Join(std::move(errs));
}

std::string secondsUTC(Time t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

// Without a judge nothing is expired, however old a lease is.
JudgeResult Tasks::JudgeHolds(const Context& ctx, Time now, Duration deadline) {
  if (!core_.judge()) return {};
  return judgePass(ctx, now, deadline);
}

JudgeResult Tasks::ExpireSweep(const Context& ctx, Time now) {
  // A zero deadline puts no time limit of its own on the pass; ctx still applies.
  JudgeResult r = core_.judge() ? judgePass(ctx, now, Duration::zero()) : JudgeResult{};
  // Housekeeping runs even when the pass failed, and the errors of both are reported together.
  if (Status h = core_.Housekeep(ctx, now); !h) {
    std::vector<Error> errs;
    if (r.Err) errs.push_back(std::move(*r.Err));
    errs.push_back(std::move(h).error());
    r.Err = joinedErrors(std::move(errs));
  }
  return r;
}

Result<std::vector<Tasks::dueAttempt>> Tasks::dueAttempts(Time now) {
  constexpr std::string_view what = "work: looking for expired leases";
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  // Times are compared as stored text, so this relies on stamps sorting in time order. A lease
  // that ends exactly at now is not yet due.
  auto st = (**c).Prepare(
      "SELECT task_id, n, session, lease_expires_at FROM attempts WHERE ended_at IS NULL AND lease_expires_at IS "
      "NOT NULL AND lease_expires_at < ? ORDER BY task_id, n");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, stamp(now));
  std::vector<dueAttempt> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        // The lease is kept as the stored text, because the later writes compare it exactly to see
        // whether the attempt was renewed in the meantime.
        out.push_back(dueAttempt{row.Text(0), row.Int64(1), row.Text(2), row.Text(3)});
      },
      what));
  return out;
}

// Works in three stages: gather the due attempts, holds and slots, ask for verdicts, then write.
// Failing to read attempts or holds ends the pass at once, while trouble with slots is set aside
// so that claims are still judged.
JudgeResult Tasks::judgePass(const Context& ctx, Time now, Duration deadline) {
  JudgeResult out;
  auto due = dueAttempts(now);
  if (!due) return {{}, std::move(due).error()};
  auto held = heldTasks("");
  if (!held) return {{}, std::move(held).error()};
  // The map sorts by holder, so this list keeps the order in which holders first appear, and holds
  // are released in that order.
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
  // The connection lives only as long as this if chain, so it is given back before the slot
  // verdicts are asked for. A store without the slots table counts as having no slots; other
  // failures are kept in slotsErr.
  if (auto c = core_.conn(); !c) {
    slotsErr = Wrap(std::move(c).error(), "work: reading the worker slots");
  } else if (auto held = heldSlots(**c); held) {
    slots = std::move(*held);
  } else if (held.error().text().find("no such table") == std::string::npos) {
    slotsErr = Wrap(std::move(held).error(), "work: reading the worker slots");
  }
  const std::map<std::string, Verdict> slotVerdicts = slotVerdictsFor(slots);

  Context run = ctx;
  CancelFunc cancel;
  // The deadline starts here, after the verdicts are in, so it limits the writing stage and not
  // the time spent asking.
  if (deadline > Duration::zero()) {
    auto [c, stop] = WithTimeout(ctx, deadline);
    run = c;
    cancel = stop;
  }
  JudgeResult judged = judgeDue(run, now, *due, verdicts);
  out.Ended = std::move(judged.Ended);
  std::vector<Error> claims;
  if (judged.Err) claims.push_back(std::move(*judged.Err));
  // Holds are released even when some attempts could not be judged.
  if (Status h = releaseEndedHolds(run, now, holders, holds, verdicts); !h) claims.push_back(std::move(h).error());
  if (!slotsErr) {
    if (Status s = judgeSlots(run, now, slots, slotVerdicts); !s) slotsErr = std::move(s).error();
  }
  if (claims.empty()) {
    // Catches a pass that was cut short without any step reporting it, so that it is not stamped
    // as completed.
    if (Status e = run.Err(); !e) claims.push_back(std::move(e).error());
  }
  if (cancel) cancel();
  // An error on the claims side returns before the stamp. An error on slots alone is reported too
  // but does not hold the stamp back.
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

// A failure on one attempt is noted and the loop goes on to the next; only a finished context
// stops it. An attempt that is skipped keeps its expired lease and so comes up again in a later
// pass.
JudgeResult Tasks::judgeDue(const Context& ctx, Time now, const std::vector<dueAttempt>& due,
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
    // verdictsFor files its answers under the trimmed id, so the lookup trims too.
    auto found = verdicts.find(std::string(TrimSpace(d.session)));
    Verdict v = found != verdicts.end() ? found->second : Verdict{"no_verdict", "", "", {}, {}};
    const std::string judging = fmt::format("work: judging {} attempt {}", d.task, d.n);
    // An unseen session is settled here as ended or no_verdict, by how long its attempt has been
    // silent. With After at 30 minutes and the last heartbeat at 10:20, a pass at 10:45 gives no
    // verdict and one at 10:50 ends the attempt. An After of zero never ends it.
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
    // Once there is a real verdict the remembered reason is dropped, so if the attempt later goes
    // without one, the same reason is journaled again.
    if (v.State == "alive" || v.State == "ended") forgetNoVerdict(d.task, d.n);
    if (v.State == "alive") {
      Status kept = core_.withTxOn(ctx, "work.lease_sweep", d.task, [&](store::Db& tx) -> Status {
        // The conditions repeat what was read before judging. If the attempt has ended or been
        // renewed since, no row matches and the newer state stands; that is not an error.
        auto n = tx.Run(
            "UPDATE attempts SET lease_expires_at = ?, kept = kept + 1, kept_at = ? WHERE task_id = ? AND n = ? AND "
            "ended_at IS NULL AND lease_expires_at = ?",
            stamp(leaseEnd(now, core_.lease())), stamp(now), d.task, d.n, d.lease);
        if (!n) return ::kesh::Fail(std::move(n).error());
        return Ok();
      });
      if (!kept) errs.push_back(Wrap(std::move(kept).error(), judging + ": keeping it"));
    } else if (v.State == "ended") {
      auto moved = endOnProof(ctx, d, v, now);
      if (!moved) {
        errs.push_back(Wrap(std::move(moved).error(), judging));
      } else if (!*moved) {
        // A true result means the attempt had changed in the meantime and nothing was ended, so
        // only false adds the task to the list.
        out.Ended.push_back(d.task);
      }
    } else if (Status said = noVerdictOnce(ctx, d.task, d.n, v.Proof, now); !said) {
      errs.push_back(Wrap(std::move(said).error(), judging));
    }
  }
  // Built from the whole due list, including attempts the loop did not reach, so their remembered
  // reasons survive a pass cut short. Reasons for attempts no longer due are forgotten.
  std::vector<std::pair<std::string, int64_t>> keys;
  for (const dueAttempt& d : due) keys.emplace_back(d.task, d.n);
  keepNoVerdictFor(keys);
  if (!errs.empty()) out.Err = joinedErrors(std::move(errs));
  return out;
}

// Returns true when the attempt ended or its lease changed since it was read, in which case
// nothing is written. Otherwise it ends the attempt, puts the task back and records the proof in
// one transaction.
Result<bool> Tasks::endOnProof(const Context& ctx, const dueAttempt& d, const Verdict& v, Time now) {
  bool moved = false;
  KESH_TRY(core_.withTxOn(ctx, "work.lease_sweep", d.task, [&](store::Db& tx) -> Status {
    // The verdict was formed outside any transaction, so the attempt is read again here before
    // anything relies on it.
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> a, attempt(tx, d.task, d.n));
    if (!a || !a->Live()) {
      moved = true;
      return Ok();
    }
    const std::string what = fmt::format("work: re-reading {}'s lease", d.task);
    KESH_ASSIGN_OR_RETURN(
        std::optional<std::string> lease,
        store::FirstValue<std::string>(
            tx,
            {"SELECT COALESCE(lease_expires_at, '') FROM attempts WHERE task_id = ? AND n = ?",
             what},
            d.task, d.n));
    // Any difference in the stored text counts as a renewal, so a heartbeat that arrived while the
    // judge was asking keeps the claim.
    if (!lease || *lease != d.lease) {
      moved = true;
      return Ok();
    }
    KESH_ASSIGN_OR_RETURN(std::optional<Time> beat, lastHeartbeat(tx, d.task, a->Session, a->N));
    std::string note = EndingWords(v.Proof);
    note += beat ? "; the last heartbeat was at " + secondsUTC(*beat)
                 : "; the attempt never heartbeat after it started at " + secondsUTC(a->StartedAt);
    KESH_TRY(endAttempt(tx, *a, "expired", now, Checkpoint{}, note));
    // The note given to endAttempt mixes the proof with heartbeat times; ended_by gets the proof
    // alone.
    auto proof = tx.Run("UPDATE attempts SET ended_by = ? WHERE task_id = ? AND n = ?", v.Proof, d.task, d.n);
    if (!proof) {
      return ::kesh::Fail(Wrap(std::move(proof).error(), fmt::format("work: writing the proof on attempt {} of {}", d.n, d.task)));
    }
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, d.task));
    const bool active = t.State == "active";
    // Only an active task goes back, to ready when no blocker is open and otherwise to blocked. In
    // any other state it keeps that state and is just touched.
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

// Each holder's release has its own transaction, so those already done stay when a later one
// fails. Unlike judgeDue, the first failure stops the rest.
Status Tasks::releaseEndedHolds(const Context& ctx, Time now, const std::vector<std::string>& holders,
                                 const std::map<std::string, std::vector<HoldOn>>& holds,
                                 const std::map<std::string, Verdict>& verdicts) {
  for (const std::string& holder : holders) {
    auto v = verdicts.find(std::string(TrimSpace(holder)));
    if (v == verdicts.end()) continue;
    // releaseOn decides from the verdict whether there is anything to release; none leaves the
    // holds alone. The at() call relies on holders and holds having been filled together.
    std::optional<PendingRelease> r = releaseOn(holder, holds.at(holder), now, v->second);
    if (!r) continue;
    KESH_TRY(core_.withTxOn(ctx, "work.hold_release", "", [&](store::Db& tx) -> Status {
      KESH_ASSIGN_OR_RETURN(auto cleared, releaseHolds(tx, now, *r));
      (void)cleared;
      return Ok();
    }));
  }
  return Ok();
}

// Silence runs from the latest of the attempt's start, the last time the judge kept it and its
// last heartbeat. Exactly span counts as silent.
Result<bool> Tasks::silentFor(std::string_view task, int64_t n, Duration span, Time now) {
  const std::string what = fmt::format("work: reading attempt {} on {}", n, task);
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto a = attempt(**c, task, n);
  if (!a) return ::kesh::Fail(Wrap(std::move(a).error(), what));
  if (!*a) return ::kesh::Fail(Wrap(Error(Code::kNotFound, "no rows in result set"), what));
  Time last = (*a)->StartedAt;
  if ((*a)->KeptAt && *(*a)->KeptAt > last) last = *(*a)->KeptAt;
  // A heartbeat can only make the silence shorter, so when it is already too short the heartbeat
  // read is skipped.
  if (now - last < span) return false;
  KESH_ASSIGN_OR_RETURN(std::optional<Time> beat, lastHeartbeat(**c, task, (*a)->Session, n));
  if (beat && *beat > last) last = *beat;
  return now - last >= span;
}

Status Tasks::stampJudgePass(Time now, const std::map<std::string, Verdict>& verdicts) {
  bool formed = false;
  for (const auto& [id, v] : verdicts) formed = formed || v.State != "no_verdict";
  // Sessions were asked about but none got a real verdict, so the pass is not recorded as having
  // judged anything. A pass with no sessions at all goes on.
  if (!verdicts.empty() && !formed) return Ok();
  Time last;
  {
    // The lock covers only this copy, because markJudgePass takes the same mutex.
    kesh::MutexLock hold(noVerdictMu_);
    last = judgeStamped_;
  }
  // A pass with a real verdict is stamped each time, an idle one at most every five minutes: idle
  // passes at 10:00, 10:03 and 10:05 stamp the first and the last. A last stamp later than now, as
  // after the clock was set back, is replaced at once.
  if (formed || IsZero(last) || last > now || now - last >= 5 * kMinute) return markJudgePass(now);
  return Ok();
}

Status Tasks::markJudgePass(Time now) {
  constexpr std::string_view what = "work: stamping the judge's pass";
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto r = (**c).Run(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      "judge_passed_at", stamp(now));
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
  kesh::MutexLock hold(noVerdictMu_);
  // Set only after the row is written, so a failed write is not mistaken for a recent stamp by the
  // next pass.
  judgeStamped_ = now;
  return Ok();
}

Result<std::vector<std::string>> Tasks::sweep(const Context& ctx, Time now, bool judging) {
  std::vector<std::string> ended;
  // A judgeHolds hook takes the place of the pass here. Whichever of the two runs, its error
  // returns before housekeeping, unlike in ExpireSweep.
  if (judging && core_.judge() && core_.hooks().judgeHolds) {
    KESH_ASSIGN_OR_RETURN(ended, core_.hooks().judgeHolds(ctx, now));
  } else if (judging && core_.judge()) {
    JudgeResult r = judgePass(ctx, now, Duration::zero());
    if (r.Err) return ::kesh::Fail(std::move(*r.Err));
    ended = std::move(r.Ended);
  }
  KESH_TRY(core_.Housekeep(ctx, now));
  return ended;
}

// ---- verdicts ----

std::map<std::string, Verdict> Tasks::verdictsFor(const std::vector<std::string>& sessions) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  bool blank = false;
  for (const std::string& s : sessions) {
    std::string id(TrimSpace(s));
    if (id.empty()) {
      blank = true;
      continue;
    }
    // Ids are compared after trimming, so each session is asked about once however often it is
    // listed. Blank ones share a single empty id, added last.
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (blank) ids.emplace_back();
  std::map<std::string, Verdict> given;
  if (core_.options().SessionVerdicts && !ids.empty()) given = core_.options().SessionVerdicts(ids);
  std::map<std::string, Verdict> out;
  for (const std::string& id : ids) {
    auto it = given.find(id);
    // An id left out of the answer, or answered with an empty State, gets no_verdict, so there is
    // an entry for each id asked about.
    if (it != given.end() && !it->second.State.empty()) {
      out[id] = it->second;
      continue;
    }
    Verdict v;
    v.State = "no_verdict";
    v.Proof = "nobody gave the judge a verdict on " + (id.empty() ? std::string("this session") : id);
    out[id] = std::move(v);
  }
  // Adds the spellings as passed in, so both " s1 " and "s1" find the same verdict.
  for (const std::string& s : sessions) out[s] = out[std::string(TrimSpace(s))];
  return out;
}

Status Tasks::noVerdictRow(const Context&, Time now, const journal::Change& row) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: beginning a transaction"));
  // An immediate transaction takes SQLite's write lock at the start instead of at the first write.
  auto tx = (*lease)->BeginImmediate();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: beginning a transaction"));
  journal::Exec ex = journal::Exec::Prepared(**lease);
  KESH_TRY(journal::Append(ex, now, row));
  if (auto st = tx->Commit(); !st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: committing"));
  return Ok();
}

Status Tasks::noVerdictOnceIn(const Context& ctx, noVerdictBook book, const std::string& key,
                               const std::string& reason, const journal::Change& row, Time now) {
  // Held across the journal write as well, so two callers cannot both write the same reason.
  // noVerdictRow must therefore not take this mutex.
  kesh::MutexLock lock(noVerdictMu_);
  std::map<std::string, std::string>& said = saidIn(book);
  auto it = said.find(key);
  if (it != said.end() && it->second == reason) return Ok();
  KESH_TRY(noVerdictRow(ctx, now, row));
  // Remembered only after the row is committed, so a failed write is tried again next time. A
  // changed reason replaces the old one and is journaled anew.
  said[key] = reason;
  return Ok();
}

Status Tasks::noVerdictOnce(const Context& ctx, std::string_view task, int64_t attempt,
                             const std::string& reason, Time now) {
  journal::Change row;
  row.kind = "work.lease_sweep";
  row.entity = std::string(task);
  row.detail["attempt"] = attempt;
  row.detail["verdict"] = "no verdict: " + reason;
  // The key joins task and attempt number, as in "T-7#2", so a new attempt on the same task gets
  // its own row.
  return noVerdictOnceIn(ctx, noVerdictBook::kAttempts, fmt::format("{}#{}", task, attempt), reason, row, now);
}

void Tasks::keepNoVerdictIn(noVerdictBook book, const std::set<std::string>& keep) {
  kesh::MutexLock lock(noVerdictMu_);
  std::map<std::string, std::string>& said = saidIn(book);
  // erase returns the next iterator, which lets the walk go on after a removal.
  for (auto it = said.begin(); it != said.end();) it = keep.count(it->first) ? std::next(it) : said.erase(it);
}

void Tasks::keepNoVerdictFor(const std::vector<std::pair<std::string, int64_t>>& due) {
  std::set<std::string> keep;
  for (const auto& [task, n] : due) keep.insert(fmt::format("{}#{}", task, n));
  keepNoVerdictIn(noVerdictBook::kAttempts, keep);
}

void Tasks::forgetNoVerdictIn(noVerdictBook book, const std::string& key) {
  kesh::MutexLock lock(noVerdictMu_);
  saidIn(book).erase(key);
}

void Tasks::forgetNoVerdict(std::string_view task, int64_t attempt) {
  forgetNoVerdictIn(noVerdictBook::kAttempts, fmt::format("{}#{}", task, attempt));
}

Result<PassedAt> Tasks::judgePassedAt(const Context&, store::Db& q) {
  auto v = metaValue(q, "judge_passed_at");
  if (!v) return ::kesh::Fail(Wrap(std::move(v).error(), "work: reading the judge's last pass"));
  // A store where no pass was ever stamped is a normal answer with known false, while a stamp that
  // does not parse is an error.
  if (!v->found) return PassedAt{};
  auto t = unstamp(v->value);
  if (!t) return ::kesh::Fail(Wrap(std::move(t).error(), "work: reading the judge's last pass"));
  return PassedAt{*t, true};
}

Result<PassedAt> Tasks::JudgePassedAt(const Context& ctx) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the judge's last pass"));
  return judgePassedAt(ctx, **lease);
}

std::string Tasks::notConfirmedClause(const Context& ctx, store::Db& q) {
  auto passed = judgePassedAt(ctx, q);
  // The clause goes into a longer sentence, so a failed read becomes words here instead of an
  // error.
  if (!passed) return "Kesh's daemon has not confirmed that session ended (when it last judged holds could not be read)";
  std::string when = passed->known ? "last judged holds at " + ClockWords(passed->at)
                                   : fmt::format("has not judged holds on {} yet", platform::kWords.this_machine);
  return "Kesh's daemon has not confirmed that session ended (it " + when + ")";
}

}  // namespace kesh::work
