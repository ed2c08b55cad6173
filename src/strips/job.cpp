/*
 * Runs one pass of the job over a state that is read from disk once and then kept in memory. Pass
 * loads it or starts a fresh one, lets Walk or a Walker change it, and saves it if the dirty flag
 * is set.
 */
#include "strips/job.h"

#include "base/log.h"
#include "runtimes/failure.h"
#include "strips/walk.h"
#include "supervise/breaker.h"
#include "work/plans/strips.h"

namespace kesh::strips {

Job::Job() {
  const supervise::BreakerNumbers n = supervise::ModelBreakerNumbers();
  hold_after_ = n.threshold;
  hold_base_ = n.base;
  hold_max_ = n.max;
}

Time Job::now() const { return Now ? Now() : kesh::Now(); }

void Job::log(std::string_view line) const {
  if (Logf) {
    Logf(line);
  } else {
    Log(line);
  }
}

Status Job::save() {
  dirty_ = false;
  Status s = writeState(StateDir, st_);
  if (!s) log("strips: writing " + StatePath(StateDir) + ": " + s.error().text());
  return s;
}

std::pair<std::string, bool> Job::Pass(const Context& ctx) {
  if (!loaded_) {
    Result<ReadAnswer> read = ReadState(StateDir);
    if (!read) {
      std::string line = "strips: the state file cannot be read — " + runtimes::FirstChildLine(read.error().text());
      // The same failure is logged once; a successful read clears bad_state_, so a later return of
      // it is logged again.
      if (line == bad_state_) return {line, false};
      bad_state_ = line;
      log(line);
      return {line, true};
    }
    loaded_ = true;
    st_ = std::move(read->state);
    bad_state_.clear();
    if (!read->exists) {
      // A first start draws nothing that happened before it.
      Result<int64_t> newest = Store.Strips != nullptr
                                   ? Store.Strips->NewestPlanEventID(ctx)
                                   : Result<int64_t>(Fail(Code::kFailedPrecondition, "strips: no strip store"));
      if (!newest) {
        // Undone so that the next pass starts over here instead of walking from a cursor that was
        // never set.
        loaded_ = false;
        log("strips: " + newest.error().text());
        return {"", false};
      }
      st_.cursor = *newest;
      watermark_ = *newest;
      (void)save();
      return {st_.last_draw, false};
    }
    watermark_ = st_.cursor;
  }
  const std::string before = st_.last_draw;
  bool changed = false;
  if (Walk) {
    changed = Walk(*this, ctx);
  } else if (Store.Strips != nullptr && Store.Plans != nullptr) {
    Walker w(*this, ctx);
    // Catch-ups wait for a pass in which forward() returns true.
    if (w.forward()) w.catchUps();
  }
  if (dirty_) (void)save();
  // A moved draw line counts as a change even when Walk reports none; the Walker is judged by that
  // line alone.
  return {st_.last_draw, changed || st_.last_draw != before};
}

}  // namespace kesh::strips
