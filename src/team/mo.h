#pragma once
// The work-ledger collisions: on every team pass the runner asks the outside
// tool `mo`, for each of this machine's root tasks, whose work collides with
// it, and keeps the answers as a MoWitness for the team page. MoCache keeps
// it cheap and calm: an answer is reused for an hour while the task's title,
// refs and paths stay the same, a failing tool is left alone for a minute,
// and one run is bounded by ten seconds.
//
// One MoCache per team runner, living as long as it; nothing is written to
// disk. Ask runs on the team pass's thread, one pass at a time; the cache's
// lock guards the entry table only and is never held while the tool runs.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "mobridge/mobridge.h"
#include "team/board.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "base/sync/mutex.h"

namespace kesh::team {

inline constexpr Duration MoTTL = kHour;          // an answer stays fresh
inline constexpr Duration MoRetry = kMinute;      // no new ask after a failed one
inline constexpr Duration MoTimeout = 10 * kSecond;  // one run of the tool

// The tool as the cache reaches it; each empty member is the real call
// (mobridge::MoPresent, mobridge::RunMo).
struct MoTool {
  std::function<mobridge::Presence(const std::vector<std::string>& folders)> present;
  std::function<mobridge::MoRun(const Context& ctx, const std::string& folder,
                                const std::vector<std::string>& args)>
      run;
};

// One task's last ask. Time carries no monotonic reading, so freshness is
// measured from asked_at.
struct moEntry {
  std::string key;  // askKey of the task when it was last asked
  Time asked_at;    // the last successful ask
  MoAnswer answer;  // of the last successful ask
  bool good = false;
  Time failed_at;  // the last failed ask; zero after a success
};

class MoCache {
 public:
  explicit MoCache(MoTool tool = {});

  // The witness of one pass over the inputs' root tasks and folders.
  MoWitness Ask(const Context& ctx, Time now, const Inputs& in);

  // A value that is not positive counts as MoTTL, MoRetry and MoTimeout.
  Duration TTL = MoTTL;
  Duration Retry = MoRetry;
  Duration Timeout = MoTimeout;

  // The entry of a task, for tests; false when there is none.
  bool EntryOf(const std::string& task, moEntry& out) const;

 private:
  // Drops the entries of tasks no longer among the given ones.
  void forget(const std::vector<InputTask>& tasks);

  MoTool tool_;
  mutable kesh::Mutex mu_;
  std::map<std::string, moEntry> entries_ KESH_GUARDED_BY(mu_);
};

// SHA-256 in lower-case hex over the title, then each of the sorted refs
// ("kind repo#id") followed by the sorted paths, each after one zero byte:
// reordering refs or paths keeps the key, any other change moves it.
std::string askKey(const InputTask& t);

// The tool's collisions out of its JSON answer; none when it does not decode.
std::vector<MoCollision> parseEnrich(std::string_view raw);

// Whether the collision names the person: its trimmed who equals, ignoring
// case, the login, the display name or its first name (each when not empty).
bool Names(const MoCollision& c, const BoardPerson& p);

}  // namespace kesh::team
