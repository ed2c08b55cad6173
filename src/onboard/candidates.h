#pragma once
// The rows of the repository question: the repositories the owner worked in
// on this machine, found from the working folders of the registry's
// sessions and grouped by checkout, each with its evidence, the reason it is
// left out when it is not offered, a fixed order, and whether it starts
// ticked. Nothing here writes a file. Pure over its inputs apart from
// file-system reads; the three settings below are replaced only by tests,
// before any call.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "onboard/candidate.h"
#include "onboard/selection.h"

namespace kesh::registry {
struct State;
}

namespace kesh::onboard {

inline constexpr std::string_view kExcludedTemporary = "temporary directory";
inline constexpr std::string_view kExcludedHidden = "hidden data directory";
inline constexpr std::string_view kExcludedOwn = "Kesh's own usage-cache sessions";
inline constexpr std::string_view kExcludedNotRepo = "not a repository";
inline constexpr std::string_view kExcludedGone = "no longer on disk";

// The reasons in their fixed order, and the phrase each is written with in
// the not-listed line.
const std::vector<std::string_view>& ExcludedOrder();
std::string ExcludedPhrase(std::string_view reason);

// The candidates left out for one reason.
struct Exclusion {
  std::string Reason;
  int64_t Sessions = 0;
  int64_t Paths = 0;
};

// ~/.local/share, ~/.cache and ~/.local/state (the state folder lives
// there); none without a home folder.
std::function<std::vector<std::string>()>& HiddenDataRoots();
// Scratch paths, and the temporary root (TMPDIR, else /tmp) and below.
std::function<bool(std::string_view)>& IsTemporary();
// The canonical form of a working folder.
std::function<std::string(std::string_view)>& CandidateCanonical();

// Every repository of the state's sessions and the working folder, sorted.
// state may be null; now does not change the result.
std::vector<Candidate> Candidates(const registry::State* state, std::string_view cwd, Time now);
// The same with the working folders put in canonical form by canonical.
std::vector<Candidate> Candidates(const registry::State* state, std::string_view cwd, Time now,
                                  const std::function<std::string(std::string_view)>& canonical);
// The sessions of one spelling of a working folder, as Candidates counts
// them: the system's own apart, and the latest start of the others.
struct FolderTally {
  std::string Raw;
  int64_t Sessions = 0;
  int64_t Ours = 0;
  Time Last{};
  friend bool operator==(const FolderTally&, const FolderTally&) = default;
};

// The state's working folders, each spelling once in the order of the
// sessions; state may be null. Pure over the state.
std::vector<FolderTally> TallyFolders(const registry::State* state);
// Candidates over tallies made by TallyFolders: the same rows it gives for
// their state.
std::vector<Candidate> CandidatesOf(const std::vector<FolderTally>& tallies, std::string_view cwd,
                                    const std::function<std::string(std::string_view)>& canonical);

// A row for a path the owner named: never left out as temporary, hidden or
// the system's own, but it can be "no longer on disk" or "not a
// repository".
Candidate CandidateFor(std::string_view path);

struct PickedEvidence {
  std::string path;  // canonical
  int64_t declared = 0;
  bool ok = false;  // an existing folder holding ".git"
};
PickedEvidence PickEvidence(std::string_view path);

// For each offered row: selected → true, declined → false, else
// Preselected.
Ticks PreTick(const std::vector<Candidate>& offered, const Selection& selection);

// The agents the folder's own .kesh/agent.toml declares; 0 when the file
// that governs it is another's.
int64_t DeclaredIn(const std::string& path);

}  // namespace kesh::onboard
