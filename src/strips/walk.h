#pragma once
// One pass's walk of the comic-strip job, inside the package: the milestone
// events plans reached since the watermark (forward), then the catch-up
// queue (catchUps), each handled by `one`, whose gates (plan, settings,
// daily cap, hold, Codex sign-in, record) decide whether a draw may start,
// and the outcomes a handling ends in. The draw itself (strips/draw.h)
// ends in the same outcomes.
//
// A Walker borrows its job and the pass's context for one pass; the job's
// thread alone uses it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "strips/job.h"
#include "strips/state.h"
#include "work/plans/strips.h"

namespace kesh::strips {

// What one handling is about: a reached event (id above 0) or a queue
// entry (id 0, its plan, step and backfill flag, no time).
struct Event {
  int64_t id = 0;
  std::string plan;
  std::string step;  // the milestone drawn; a plain catch-up may move it on
  Time at{};
  bool backfill = false;
  std::string key;    // "<id>/<plan>/<step>" of the step as first met
  std::string entry;  // "<plan>/<step>" of the step as first met

  static Event Reached(const work::ReachedEvent& r);
  static Event Queued(const work::CatchUp& c);
  // " (backfill)", "" for a reached event, " (catch-up)".
  std::string suffix() const;
  bool catchUp() const { return id == 0; }
};

class Walker {
 public:
  Walker(Job& job, const Context& ctx) : job_(job), ctx_(ctx) {}

  // Newly reached milestones, oldest first, at most a page a pass: whether
  // the catch-ups may be looked at this pass.
  bool forward();
  // The queue, front first; at most one catch-up drawn a pass.
  void catchUps();
  // One event: true when it is settled, false to stop for this pass.
  bool one(Event ev, const Result<work::StripSettings>& settings);

  // The outcomes.
  void skip(const Event& ev, const std::string& reason);
  std::string keepMiss(const Event& ev, Miss m);
  void miss(const Event& ev, Miss m);
  bool missOrWait(const Event& ev, const Miss& m);
  bool retry(const Event& ev, const std::string& reason);
  void fail(const Event& ev, const std::string& first, const std::string& detail);
  // Always false: the handling stops for this pass.
  bool giveBack(const Event& ev, int64_t prev, const Error& err);
  // A drawn strip: its row appended, the failures and the hold cleared,
  // the last-draw line set and logged with the session, the state written.
  void drawn(const Event& ev, Row row);
  // The miss the settings give the event's plan: the switch off, or the
  // plan keeping its cap already; none when the gate is open.
  std::optional<Miss> settingsMiss(const Event& ev, const work::StripSettings& set) const;

  Job& job() { return job_; }
  const Context& ctx() const { return ctx_; }
  Time now() const;
  void log(std::string_view line) const;

 private:
  // The attempt taken back (its time, the cursor to prev), logged as not
  // started, write() run, and a catch-up put back at the front.
  void undoAttempt(const Event& ev, int64_t prev, const Error& err, const std::function<void()>& write);

  Job& job_;
  const Context& ctx_;
};

// The wait before a draw after `fails` failed draws in a row: none below
// hold_after, then base doubled per failure past it (at most 16 times),
// never above max.
Duration HoldFor(int64_t fails, int64_t hold_after, Duration base, Duration max);

}  // namespace kesh::strips
