#pragma once
// The engine's side of the comic strips: the strips file as the plans view
// reads it (re-read only when its size or modification time moved), the
// strip facts a plan detail gets, and the strips pass that runs one pass of
// the strips job every tick with what only the engine has: the Codex check,
// a Codex runner that marks the session it starts as the daemon's own, and
// the folder Codex leaves its pictures in.
//
// Locks: stripsFileCache::mu is a leaf, held through a re-read (the file
// and the picture folders). The pass runs single-flight, so the job, `at`
// and `choice` have one user at a time; the engine's main lock is taken
// only to store the last draw line and to read the Codex record.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "passes/pass.h"
#include "planview/strips.h"
#include "runtimes/choice.h"
#include "runtimes/codex.h"
#include "strips/job.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

struct stripsFileCache {
  std::mutex mu;
  uint64_t stamp = 0;  // guarded by mu
  bool read = false;   // guarded by mu
  std::shared_ptr<const planview::stripsFile> file;  // guarded by mu; never null once read
};

// The replaceable Codex run and plan-record read; empty in the daemon.
using StripsRunFn = std::function<kesh::runtimes::CodexCall(const Context&, const kesh::runtimes::CodexRun&)>;
using StripsRecordFn = std::function<Result<std::string>(const Context&, const std::string& plan)>;

// The family's strips state in the engine (engine/feature_state.h).
struct stripsState {
  stripsFileCache cache;
  // The pass's own (one user at a time).
  std::unique_ptr<strips::Job> job;
  Time at{};
  kesh::runtimes::Choice choice;
  // Set before the first pass.
  StripsRunFn stripsRun;
  StripsRecordFn stripsRecord;
  strips::WalkFn walk;  // handed to the job; empty: it draws nothing
};
stripsState& StripsOf(engine::Engine& e);

// Not ok for an empty state folder, a missing file or one that does not
// read; else the rows and misses by plan and every such plan's kept count.
planview::stripsFile readStripsFile(const std::string& state_dir);
// The cached file, read again when never read or its stamp moved; a
// not-ok file without a state folder.
std::shared_ptr<const planview::stripsFile> stripsFileNow(engine::Engine& e);
// For a plan detail: the facts when the work store offers the strip store
// and its settings read; else none.
std::optional<planview::stripsFacts> planStripsFacts(engine::Engine& e, const Context& ctx);

// One strips pass at now: whether it changed anything. False, with nothing
// else done, without a state folder or a strip store.
bool DrawStrips(engine::Engine& e, const Context& ctx, Time now);
std::unique_ptr<strips::Job> newStripsJob(engine::Engine& e, const strips::Store& store);

// The runner a job gets without a stripsRun: resolves "codex" at the pass
// time (kept in choice), runs it under the engine's children and marks the
// session it names as the daemon's own before answering.
kesh::runtimes::CodexCall stripsCodexRun(engine::Engine& e, const Context& ctx, const kesh::runtimes::CodexRun& req);
// The Codex home of the last choice joined with "generated_images".
std::string stripsGeneratedImages(engine::Engine& e);

// What a refused live call answers (it wraps supervise::kErrNotStarted).
inline constexpr std::string_view kStripsNotStartedInTests =
    "strips: not started — a test program never starts a real codex; set KESH_LIVE_RUNTIMES=1 to allow it";

inline constexpr Duration kStripsEvery = 10 * kSecond;
// "strips", every 10 s, single-flight: DrawStrips, waking the build on a change.
passes::PassList StripsPasses(engine::Engine& e);

// The memo key of the last draw line ("strips:last", for the health card).
void InstallStripsMemoKey(engine::Engine& e);

}  // namespace kesh::topics::work
