#pragma once
// An overlap of this person's work with one teammate's, as the overlap
// finder yields it (at most one per teammate) and the team page's finishing
// operations read it. Plain values; copy freely.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "team/board.h"
#include "team/topic_inputs.h"
#include "team/summary.h"

namespace kesh::team {

// One side of an overlap.
struct OverlapSide {
  std::string agent;
  std::string task;    // a root task id, or empty
  std::string path;    // a repository-relative path, or empty
  std::string phrase;  // set on the person's own side only
  // Kept on this machine, never sent: the board machine the row came from
  // (empty when unknown); the page keys a teammate's rows by it.
  std::string machine;
  friend bool operator==(const OverlapSide&, const OverlapSide&) = default;
};

struct Overlap {
  std::string with;      // the teammate's login
  std::string kind;      // same_pr, same_issue, same_files, same_agent, same_topic, same_repo
  std::string strength;  // strong, likely or weak
  std::string source;    // session, text, identity or mo
  std::string sentence;
  std::string evidence;
  std::string detail;
  std::vector<std::string> also;  // the other kinds that matched, in the order tried
  OverlapSide yours;
  OverlapSide theirs;
  std::optional<Ref> ref;  // same_pr and same_issue only; no source
  std::string url;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};

// Whether the overlap counts toward the page's numbers: any strength but
// "weak".
bool StrengthCounted(std::string_view strength);
inline bool Counted(const Overlap& o) { return StrengthCounted(o.strength); }
// Overlaps by StrengthRank of the strength ("strong", "likely", any other
// word); the third of the page's orderings (team/order.h).
bool byStrength(const Overlap& a, const Overlap& b);

// The weaker of a finding's strength and its kind's ceiling; the ceiling
// when the finding has none.
std::string HoldToCeiling(std::string_view strength, std::string_view ceiling);

// What the overlap finder compares: this person's last sent summary with
// each teammate of the board.
struct OverlapInputs {
  Summary mine;
  // In board order; borrowed for the call, not copied (the merged board's
  // people, every summary with them).
  ListView<BoardPerson> people;
  std::string me;                   // this person's login
  Time now;
  MoWitness mo;
  std::string lead;  // every phrase's prefix; empty on one team
};

// One overlap per teammate with a finding, strongest first, equal
// strengths in board order.
std::vector<Overlap> Overlaps(const OverlapInputs& in);
// The teammate's overlap: the first kind of the register that finds
// something, the other kinds that also did in Also.
std::optional<Overlap> overlapWith(const OverlapInputs& in, const Summary& theirs, const BoardPerson& p);

// A side's sightings of the shared paths.
struct watched {
  bool seen = false;
  bool dated = false;
  Duration age{};
};
struct sharedPaths {
  std::vector<std::string> paths;
  watched yours;
  watched theirs;
};
// The listed paths of mine that theirs touched or lists, with how each
// side saw them.
sharedPaths sharedFiles(const SummaryTask& mine, const SummaryTask& theirs, Time now);

// The web address of an issue or pull request on GitHub's host; empty for
// any other host or kind.
std::string refURL(const Ref& ref);

}  // namespace kesh::team
