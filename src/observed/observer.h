#pragma once
// The run observer: for each run (a session, or a sub-agent run inside one)
// the checkout it works in and how that was found, its branch, commits
// ahead, changed files, last test and hand-back, worded in two short texts;
// or, when nothing can be read, why. Runs are read through their transcript
// cursors and the git memo, git at most once per folder and round. Ended
// runs keep their last observation in the state folder for KeepFor.
//
// An Observer takes no lock and is used by one caller at a time (the
// engine's observe pass). ChildLaunch, Compose, SaveKept and LoadKept hold
// no state and are safe for concurrent use.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "observed/cursor.h"
#include "observed/git.h"
#include "observed/memo.h"
#include "txread/safefile.h"
#include "wire/run_records.h"

namespace kesh {
class Context;
}

namespace kesh::observed {

inline constexpr Duration KeepFor = std::chrono::hours(24 * 14);
inline constexpr size_t maxChildPaths = 4096;

// What identifies a run to observe; filled by the engine.
struct Source {
  std::string Run;      // the key of everything kept per run
  std::string Runtime;  // "claude_code" or "codex"
  bool Root = false;    // a session of its own, not a sub-agent run
  std::string Transcript;
  std::string SessionCwd;  // the transcript index's working folder
  std::string HookCwd;     // the folder the session's hooks reported
};

// One kept file: an ended run's last observation and plan.
struct Kept {
  std::string Run;
  wire::Observed Observed;
  std::optional<wire::RunPlan> Plan;
};

// The folder of kept files in the state folder.
std::string Dir(const std::string& state_dir);
// The kept file of a run, or "" when its id leaves no usable name.
std::string fileFor(const std::string& state_dir, const std::string& run);
// Writes the run's kept file (compact JSON, 0644, atomically) in Dir, made
// 0700 when missing. A run id without a file name is a success.
[[nodiscard]] Status SaveKept(const std::string& state_dir, const Kept& kept);
// Every kept file younger than KeepFor, by run, marked final. Files that do
// not decode, carry no run or are too old are deleted; unreadable ones are
// skipped. Never fails.
std::map<std::string, Kept> LoadKept(const std::string& state_dir, Time now);

// Fills Short and Line from the rest (both empty when Why is set).
void Compose(wire::Observed& o, const kesh::TimeZone& zone);

// The folder to read for a run and how it was found ("command", "launcher",
// "cwd", "hook"), both empty when none.
std::pair<std::string, std::string> ResolveFolder(const Evidence& ev, const Source& src);

// The tool-use id that launched the sub-agent with this thread, read from
// its description file beside the parent transcript; "" when unknown.
std::string ChildLaunch(const std::string& parent, const std::string& thread,
                        const txread::Roots& roots);

class Observer {
 public:
  // NewObserver: the local zone, the system clock, nothing known. Roots are
  // where transcripts and sub-agent descriptions may be read from.
  explicit Observer(txread::Roots roots, std::function<Time()> now = {});

  observed::Git Git;  // neither environment nor hook set
  // The zone of its words; the plan and ETA code words run times in it too.
  kesh::TimeZone Loc;

  // Starts a round: forgets the last round's git answers, makes the memo
  // when missing and raises its round counter.
  void BeginRound();

  struct Reading {
    wire::Observed observed;
    std::vector<CommitParts> parts;  // empty unless git was read
  };
  Reading Read(const Context& ctx, const Source& src, Time now);
  // The run's transcript evidence after folding what was appended.
  observed::Evidence Evidence(const Source& src);
  // Drops the run's last observation and its cursor.
  void Forget(const std::string& run);

  struct Child {
    std::string path;
    std::string thread;
  };
  // The sub-agent transcript a tool call launched, found through the
  // description files beside the parent transcript; empty when not found.
  Child ChildTranscript(const std::string& parent, const std::string& tool_use_id);

  // For tests and benchmarks.
  gitMemo* Memo() { return gm_.get(); }
  size_t Cursors() const { return cursors_.size(); }

 private:
  struct gitAnswer {
    GitReading reading;
    Status status;
  };
  const gitAnswer& readGit(const Context& ctx, const std::string& folder);
  gitMemo& memo();

  txread::Roots roots_;
  std::function<Time()> now_;
  std::map<std::string, std::unique_ptr<Cursor>> cursors_;  // by transcript path
  std::map<std::string, std::string> files_;                // run -> transcript path
  // The last good reading of each run, given again (stale) when git cannot
  // be read; a reading that says why nothing was read is never given again,
  // so it is not kept.
  std::map<std::string, wire::Observed> last_;
  std::map<std::string, Child> children_;  // by tool-use id
  std::set<std::string> metas_;
  std::map<std::string, gitAnswer> round_;
  bool roundBegun_ = false;
  gitAnswer single_;  // the answer given outside a round
  std::unique_ptr<gitMemo> gm_;
};

}  // namespace kesh::observed
