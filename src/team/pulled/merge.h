#pragma once
// Folds each person of an admitted board into one summary per person,
// decides for every issue key which reported row stands for it and under
// whom, and gathers the mirrored issues nobody took. Also the reference time
// of a board and the labels that tell one machine of a person from another.
//
// Pure functions over copies; safe for concurrent use. Nothing here fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/time.h"
#include "team/board.h"
#include "team/summary.h"
#include "team/topic_inputs.h"

namespace kesh::team {

// A report and a machine older than this (before the board's instant) are
// stale: no longer live holders, no longer fresh facts.
inline constexpr Duration kFreshReport = std::chrono::minutes(15);
// A machine silent longer than this is offline and unlabelled.
inline constexpr Duration kMachineDay = std::chrono::hours(24);

// One summary from one source of a person.
struct report {
  std::string machine;  // empty when the person summary is tied to no machine
  std::string presence;
  Time at;
  const Summary* s = nullptr;  // borrowed from the board being merged
};

// One report of a root task under an issue key.
struct candidate {
  int64_t person = 0;  // index in the board's people
  report from;
  SummaryTask row;
  bool listed = false;  // an untaken listing, not the report's own task
};

// What `resolve` decided for one key.
struct resolved {
  int64_t home = -1;  // person index; -1 for the not-taken list
  SummaryTask row;
  bool ok = false;    // false: the key is dropped
};

// The board's At when set, else the latest ReceivedAt of any person or
// machine (zero when none is set).
Time boardInstant(const Board& b);
// The person's reports in merge order: the person summary first (tied to
// the freshest machine when one is marked), then each other machine's
// admitted report; sorted by machine name, then machine id.
std::vector<report> reports(const BoardPerson& p);
// The merged board. The board given is not changed; a person whose merged
// summary is their admitted one, unchanged, shares it with the board given.
Board mergeBoard(const Board& b);
// The merged board to keep beside the one given: a person the merge leaves
// as it was (their working facts marked by markFacts) is the very person
// the board given holds, not a copy; a person it changes is copied without
// the report texts of their machines, which the board given keeps.
Board mergeSharing(const Board& b);
// Marks on each person the working facts the merge gives them (macs, on),
// so that mergeSharing can share every person it leaves as it was.
void markFacts(Board& b);
// Where the candidates of one key go, at the reference time ref.
resolved resolve(const std::vector<candidate>& cands, Time ref, const Board& b);
// a's report is later; at equal times a claim beats a listing, then machine
// id, then board position.
bool fresher(const candidate& a, const candidate& b);
// Machine id to label for one person: the name (or id when unnamed), the
// n-th repeat suffixed " (n)" in id order; machines silent over a day and
// not freshest get none.
std::map<std::string, std::string> personMacNames(Time ref, const BoardPerson& p);
// The labels of every person of the board; empty for none (null).
std::map<std::string, std::string> macNames(const Board* b);

// The person's summary for the freshest machine, else the machine's own
// admitted report; null for none. Borrowed from p.
const Summary* machineSummary(const BoardPerson& p, const BoardMachine& m);
// The machine's presence is "offline", or it is not the freshest and ref
// lies more than a day after its last report.
bool macOffline(const BoardMachine& m, Time ref);
// The board machines of the first person with exactly this login that are
// this machine: the one whose id is machine_id; else those named as mine's
// machine that carry one of mine's plans with an unchanged hash. No set
// (nullopt) when there is no board, no such person, or none is recognised.
std::optional<MachineSet> thisMacOn(const Board* board, std::string_view login,
                                    std::string_view machine_id, const Summary& mine);

}  // namespace kesh::team
