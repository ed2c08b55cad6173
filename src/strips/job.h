#pragma once
// The comic-strip job as the daemon's engine holds it: what the engine
// gives it (the strip store, the Codex check and runner, the plan-record
// reader, the state folder, where Codex leaves its pictures) and one pass
// over the work store per strips tick.
//
// Only the pass's loading of the state file is here; the walk that follows
// the reached milestones and draws (Walk) is not in this program yet and is
// empty in the daemon, so a pass draws nothing. Called by one thread at a
// time; the engine keeps the job for its whole life.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "codexrec/record.h"
#include "runtimes/codex.h"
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

// The walk over reached milestones and catch-ups of one pass, after the
// state is loaded: whether it changed anything.
using WalkFn = std::function<bool(Job& job, const Context& ctx)>;

class Job {
 public:
  strips::Store Store;
  // The current Codex sign-in record; none: never checked.
  std::function<std::optional<codexrec::Record>(const Context&)> CheckCodex;
  // One Codex child; empty: no runner.
  std::function<runtimes::CodexCall(const Context&, const runtimes::CodexRun&)> Run;
  // A plan's record; empty: the job's own reader.
  std::function<Result<std::string>(const Context&, const std::string& plan)> Record;
  std::string StateDir;
  // Where Codex leaves the pictures it generates.
  std::function<std::string()> GeneratedImages;
  WalkFn Walk;  // empty: nothing is drawn

  // One pass: (the last draw line after it, whether that line moved). A
  // state file that does not read answers "strips: the state file cannot
  // be read — " and the error's first line, reported as a change once per
  // distinct line, and is read again next pass.
  std::pair<std::string, bool> Pass(const Context& ctx);

  // The state in memory; the walk changes it.
  State& St() { return st_; }
  bool Loaded() const { return loaded_; }

 private:
  bool loaded_ = false;
  State st_;
  std::string bad_state_;
};

}  // namespace kesh::strips
