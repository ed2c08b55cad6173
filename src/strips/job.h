#pragma once
// The comic-strip job as the daemon's engine holds it: what the engine
// gives it (the strip store, the Codex check and runner, the plan-record
// reader, the state folder, where Codex leaves its pictures) and one pass
// per strips tick: load the state file, follow the milestones plans reach,
// work through the catch-up queue, and keep a miss with its reason for
// each milestone that is not drawn (strips/walk.h).
//
// Called by one thread at a time; the engine keeps the job for its whole
// life. Nothing else touches its fields.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "codexrec/record.h"
#include "runtimes/codex.h"
#include "strips/band.h"
#include "strips/state.h"

namespace kesh::work {
class StripStore;
class PlanStore;
}  // namespace kesh::work

namespace kesh::strips {

// The work store as the job reads it; both borrowed from the store.
struct Store {
  work::StripStore* Strips = nullptr;
  work::PlanStore* Plans = nullptr;
};

class Job;
class Walker;

// A walk of one pass in place of the job's own, after the state is
// loaded: whether it changed anything. Tests only.
using WalkFn = std::function<bool(Job& job, const Context& ctx)>;

class Job {
 public:
  // Takes the hold after failed draws from the model runtimes' breaker.
  Job();

  strips::Store Store;
  // The current Codex sign-in record; none: never checked.
  std::function<std::optional<codexrec::Record>(const Context&)> CheckCodex;
  // One Codex child; empty: no runner.
  std::function<runtimes::CodexCall(const Context&, const runtimes::CodexRun&)> Run;
  // A plan's record; empty: the job's own reader.
  std::function<Result<std::string>(const Context&, const std::string& plan)> Record;
  std::string StateDir;
  // Where Codex leaves the pictures it generates; empty: generated_images
  // in the Codex home.
  std::function<std::string()> GeneratedImages;
  // The texts under every strip; both empty: DefaultBand().
  strips::Band Band;
  // The program the job's own record reader runs as `plan show`; empty:
  // this program.
  std::string RecordExe;
  // The clock; empty: the system clock.
  std::function<Time()> Now;
  // One log line, "strips: " and the rest; empty: the process's log.
  std::function<void(std::string_view line)> Logf;
  WalkFn Walk;  // empty: the job's own walk

  // One pass: (the last draw line after it, whether that line moved). A
  // state file that does not read answers "strips: the state file cannot
  // be read — " and the error's first line, logged and reported as a
  // change once per distinct line, and is read again next pass. With no
  // file the first pass starts from the newest plan event and draws
  // nothing.
  std::pair<std::string, bool> Pass(const Context& ctx);

  // The state in memory; the walk changes it.
  State& St() { return st_; }
  bool Loaded() const { return loaded_; }

  // Failed draws in a row that start a hold, the first hold, the longest.
  int64_t HoldAfter() const { return hold_after_; }
  Duration HoldBase() const { return hold_base_; }
  Duration HoldMax() const { return hold_max_; }

 private:
  friend class Walker;

  Time now() const;
  void log(std::string_view line) const;
  // Clears dirty and writes the state; a failure is logged and returned.
  Status save();

  int64_t hold_after_;
  Duration hold_base_;
  Duration hold_max_;

  bool loaded_ = false;
  State st_;
  bool dirty_ = false;
  // The newest plan event looked at by this process; starts at the cursor.
  int64_t watermark_ = 0;
  // Failed reads per event key "<id>/<plan>/<step>".
  std::map<std::string, int> retries_;
  // The catch-up being handled is off the queue already.
  bool took_catch_up_ = false;
  // Per "<plan>/<step>", the miss kind last logged as waiting on the queue.
  std::map<std::string, std::string> wait_said_;
  std::string bad_state_;
};

}  // namespace kesh::strips
