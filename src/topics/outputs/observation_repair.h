#pragma once
// The repair of pull requests credited to a session from shell output: a
// few such detections per outputs pass are checked again against their
// whole tool call, in a key order that survives restarts. A disproved one
// moves to the repair shelf, its own unsent held notices go, and the
// telling passes leave out tasks linked to the pull request only through it.
//
// The walk runs on the outputs pass's thread; the cursor is guarded by its
// own mutex (a leaf), taken only for short reads and writes.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "wire/transcript.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

struct prRepairCursor {
  std::mutex mu;
  bool loaded = false;          // the stored cursor was read (once per engine)
  std::string key;              // the last candidate examined
  std::string saved;            // the key last written
  Time savedAt;                 // when it was written
  std::set<std::string> valid;  // keys found valid; in memory only
};

// (detection, page of events) -> (verdict, reason); verdict "valid",
// "disproved" or "unknown".
using PRRevalidateFn = std::function<std::pair<std::string, std::string>(
    const kesh::outputs::Detected&, const std::vector<wire::TxEvent>&)>;

// The repair's state in the engine.
struct PRRepairState {
  prRepairCursor cursor;
  // Set before the first pass; unset: the outputs store's revalidation.
  PRRevalidateFn prRepairRevalidate;
};
PRRepairState& PRRepairStateOf(engine::Engine& e);

inline constexpr size_t kPRRepairBatch = 10;
inline constexpr int64_t kPRRepairPageEvents = 128;
inline constexpr int64_t kPRRepairPageBytes = 65536;
inline constexpr Duration kPRRepairCursorEvery = 10 * kMinute;
inline constexpr Duration kPRRepairInFlight = 5 * kMinute;

// Whether tool names a shell: "exec", "exec_command", "Bash", "bash", or a
// name ending ".exec" or ".exec_command".
bool prRepairShellTool(std::string_view tool);
// A pull-request detection from a shell call with a call id, declared by
// nobody.
bool prRepairQualifies(const kesh::outputs::Detected& d);

// Whether two links name the same pull request: by their canonical form
// when both have one, else by the exact trimmed text; a link with a
// canonical form never equals one without, and an empty link nothing.
bool samePRLink(std::string_view a, std::string_view b);

// The candidate keys in ascending byte order: "d:" + observation key for
// each qualifying detection not in valid, "r:" + record key for each repair
// record holding a detection. keptValid gets the valid keys still present.
struct prRepairCandidate {
  std::string key;
  kesh::outputs::Ref<kesh::outputs::Detected> d;
  std::string repair;  // the repair record's key, for "r:" candidates
};
std::vector<prRepairCandidate> prRepairCandidates(const kesh::outputs::State& s, const std::set<std::string>& valid,
                                                  std::set<std::string>* keptValid);
// The next batch after cursor, wrapping: at most kPRRepairBatch.
std::vector<size_t> prRepairBatch(const std::vector<prRepairCandidate>& sorted, std::string_view cursor);

// One step of the walk at now.
void repairPRObservations(engine::Engine& e, Time now);
// The cursor key, reading the stored cursor the first time.
std::string prRepairCursorFrom(engine::Engine& e, const kesh::outputs::State& s);
// Writes the cursor when it moved, at most every kPRRepairCursorEvery.
void savePRRepairCursor(engine::Engine& e, Time now);
// Settles the work and notice statuses of the repair record under key.
void finishPRObservationRepair(engine::Engine& e, const std::string& key, Time now);
// Whether the openers index still has an opener of url's pull request.
bool independentPROpener(const kesh::outputs::State& s, std::string_view url);
// Whether telling task about the pull request at url is allowed.
bool prRepairAllowsTask(engine::Engine& e, std::string_view task, std::string_view url);

// Fills the repair's follow-up slot.
void InstallPRRepair(engine::Engine& e);

}  // namespace kesh::topics::outputs
