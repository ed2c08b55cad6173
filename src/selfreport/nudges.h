#pragma once
// The sentences a self-report reply may end with: helpers started in the
// background with no plan Kesh can see, and a step whose ETA is missing or
// has passed. Read from the outputs store's steps and spawn records; they
// write nothing and remember nothing, so a nudge repeats while its
// condition holds.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "base/zone.h"

namespace kesh::outputs {
class Store;
struct SpawnRecord;
struct State;
}  // namespace kesh::outputs
namespace kesh::registry {
struct State;
}

namespace kesh::selfreport {

inline constexpr Duration kHelperQuiet = 10 * std::chrono::minutes(1);
inline constexpr Duration kHelperHorizon = std::chrono::hours(12);
inline constexpr size_t kNudgeIDs = 3;

// A registry reader: the state, or null.
using RegistryReader = std::function<std::shared_ptr<const registry::State>()>;
// Reads the registry of the state folder on its first call only.
RegistryReader LazyRegistry(const std::string& state_dir);

// The clock and zone the nudges read; tests fix them.
struct NudgeClock {
  std::function<Time()> now;
  std::function<TimeZone()> zone;
};
NudgeClock& NudgeClockForTests();

std::string NudgeAge(Duration d);
std::string NudgeWords(int n, bool codex, Duration oldest, const std::vector<std::string>& ids);
std::string JoinNudges(const std::vector<std::string>& texts);
bool CodexThreadEnded(const RegistryReader& reader, const outputs::SpawnRecord& spawn);

// The helpers-without-a-plan nudge for the session's own calls (self is
// the calling sub-agent's thread, which gets none).
std::string PlanNudge(outputs::Store* store, const outputs::State* snap, const std::string& session,
                      const std::string& self, Time now, const RegistryReader& reader);
// The ETA nudge for the step record under key.
std::string ETANudge(const outputs::State* snap, const std::string& key, Time now);

// The nudges of an announcement's reply, joined; "" when none is due or the
// outputs store cannot be read.
std::string AnnounceNudge(const std::string& state_dir, const std::string& session,
                          const std::string& native, const std::string& helper_key);

}  // namespace kesh::selfreport
