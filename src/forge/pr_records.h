#pragma once
// The pull-request records of the outputs State: one key per pull request
// whatever its spelling, the forge's answers with the state changes worth
// telling, merge-conflict notices per head commit, the repair of disproved
// observations and of pull requests announced by a bare number.
//
// The changing operations run on a working state under the store's update;
// the reading ones also run on published states, building a missing index
// for the call alone.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

// "open", "merged" or "closed".
bool SettledPRState(std::string_view state);

// The canonical GitHub address when ref has one, else Normalise(ref) in
// lower case.
std::string PRComparisonKey(std::string_view ref);
// Comparison key -> the "prs" key standing for it: a settled record first,
// then the smallest key.
std::map<std::string, std::string, std::less<>> IndexPRKeys(const Table<Ref<PRState>>& prs);
// Comparison key -> the sorted keys sharing it, for groups of two or more.
std::map<std::string, std::vector<std::string>, std::less<>> IndexPRTwins(
    const Table<Ref<PRState>>& prs);
// Builds both indexes on a state about to be published.
void Publish(State& s);

std::string FoldedPRKey(const State& s, std::string_view ref);
// The "prs" key of ref: its normal form when held, else its folded key;
// empty when none or s is null.
std::string PRKey(const State* s, std::string_view ref);
// The settled record for ref, or null.
Ref<PRState> ForgeAnswer(const State* s, std::string_view ref);
// Every "prs" key of the same pull request, its own key first.
std::vector<std::string> PRSpellings(const State& s, std::string_view ref);

// The last settled state known for key, from its record or its latest
// transition; empty when none.
std::string LastKnownPRState(const State& s, std::string_view key);
// Records the forge's answer about url: stores it under its key (marked),
// keeps what an unsettled answer could not say, appends a transition when
// the settled state changed and records a merge-conflict notice.
void RecordPRAnswer(State& s, std::string_view url, PRState answer, Time now);

inline constexpr size_t kMaxPRTransitions = 300;
// Drops transitions settled over 30 days ago, then keeps the newest 300
// (settled ones go first); marks the whole shelf.
void PrunePRTransitions(State& s, Time now);

struct PendingPRTransition {
  std::string URL;  // the pull request's key
  PRTransition T;
};
// Every unsettled transition, oldest first, equal times by key.
std::vector<PendingPRTransition> UnsettledPRTransitions(const State& s);
Ref<PRTransition> FindPRTransition(const State& s, const PendingPRTransition& p);
bool NewerPRTransition(const State& s, const PendingPRTransition& p);
bool WasTold(const PRTransition& t, std::string_view session);
bool WasTold(const PRMergeConflictNotice& n, std::string_view session);

struct ChangeWords {
  std::string words;
  bool ended = false;  // merged or closed: post-merge steps are owed
};
// "was merged at 2026-05-01 09:30 UTC as abc1234", "was closed without
// merging at …", "was reopened at …".
ChangeWords PRChangeWords(std::string_view to, Time at, std::string_view sha);

// A session that opened a pull request.
struct PROpener {
  std::string Session;
  std::string Native;
  std::string Runtime;
  std::string Agent;
  Time At;
  friend bool operator==(const PROpener&, const PROpener&) = default;
};
// Comparison key -> openers, newest first; detected creates outrank
// announcements.
std::map<std::string, std::vector<PROpener>, std::less<>> PROpenersIndex(const State& s);
std::vector<PROpener> PROpeners(const State& s, std::string_view url);
// Comparison key -> the alias target of the smallest alias key having it.
std::map<std::string, std::string, std::less<>> FoldPRAlias(const Table<std::string>& alias);

// ---- Merge-conflict notices ---------------------------------------------------

// A notice under key + "#" + head for an open, conflicting answer, unless
// one is there (a superseded one that told nobody is replaced). Marked.
void RecordMergeConflict(State& s, std::string_view key, const PRState& answer, Time now);
// Whether the record under exactly url is open, not "mergeable", and on
// head (or on no known head).
bool MergeConflictStands(const State& s, std::string_view url, std::string_view head);
struct PendingPRMergeConflict {
  std::string Key;
  PRMergeConflictNotice N;
};
bool MergeConflictStillNews(const State& s, const PendingPRMergeConflict& p);
// Every unsettled notice, oldest first, equal times by key.
std::vector<PendingPRMergeConflict> UnsettledPRMergeConflicts(const State& s);
// Drops notices that are empty or whose pull request has no record; marked.
void PruneMergeConflictsWithoutRow(State& s);

// ---- Repairs -------------------------------------------------------------------

inline constexpr size_t kMaxPRObservationRepairs = 1000;
// SHA-256 (hex) of the record's stored JSON.
std::string PRObservationKey(const Detected& d);
// Moves old out of "detected" into a repair when it is still the record
// stored under its id and the repairs shelf has room or already holds its
// key; marks both. Answers whether it did.
bool DisprovePRObservation(State& s, const Ref<outputs::Detected>& old, std::string_view why,
                           Time now);
// Once per state: folds announcements by bare number into their addresses.
void RepairBareNumberPRs(State& s);
// Folds earlier bare-number announcements of rec's pull request (same
// session or folder) into rec, stores rec, and answers the folded ids.
std::vector<std::string> FoldBareNumberInto(State& s, outputs::Announced rec);
void MergeAnnounced(outputs::Announced& into, const outputs::Announced& from);
// Copies the review mark and verdict of old_id to new_id where new_id has
// none; old's stay.
void CarryMarkers(State& s, std::string_view old_id, std::string_view new_id);

}  // namespace kesh::outputs
