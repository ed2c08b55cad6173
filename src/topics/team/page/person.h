#pragma once
// One person's row of the team page from their merged board entry: presence,
// why rows are missing, the rows in the team's repositories (labelled with
// their machine where the same task or agent shows from two machines), the
// counts cells, capacity, the owner's actions and the person's machines.
// Also the page's mirrored issues nobody took.
//
// Pure functions over copies; safe for concurrent use. Nothing here fails.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "team/board.h"
#include "team/topic_inputs.h"
#include "team/state.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {

// The several-machines marker of a machine table: no machine id equals it.
inline constexpr std::string_view kManyMachines{"\0many", 5};

// A key (task id or agent key) to the one machine seen with it, or the
// marker once two differ.
struct macTable {
  std::map<std::string, std::string> at;
  void put(const std::string& key, const std::string& machine);
  bool many(const std::string& key) const;
};

// The tables of one person that tell whether a row shows from two machines.
struct macIndex {
  macTable tasks, numbers, agents, names;
  std::vector<std::string> agent_key;     // per summary agent; empty outside the team
  std::vector<std::string> question_key;  // per summary question, likewise
};

// The agent's name and repository lower-cased, joined by one NUL byte.
std::string agentKey(std::string_view name, std::string_view repo);
// Whether the person's rows in the team come from at least two machines.
bool drawnFromTwoMachines(const BoardPerson& p, const Summary& s, const Membership& m);
// The index, or none when the rows come from one machine.
std::optional<macIndex> newMacIndex(const BoardPerson& p, const Summary& s, const Membership& m);
// The person's machines with their labels; machines silent over a day (and
// not the freshest) left out.
std::vector<wire::TeamMac> personMacs(Time now, Time ref, Time fetched, const BoardPerson& p);
// The work cell of the rows' active, ready and blocked counts.
std::string workOfRows(const std::vector<wire::TeamRootTask>& rows);
// This machine's mirrored issues under their team-scoped key.
std::map<std::string, MirroredIssue> issuesByKey(std::string_view team_id,
                                                 const std::vector<MirroredIssue>& issues);
// The page's not-taken rows, newest first (equal times by key); with
// `only`, just the rows in its repositories, read where they are held.
std::vector<wire::TeamNotTaken> notTakenRows(Time now, const std::vector<SummaryTask>& rows,
                                             const std::map<std::string, MirroredIssue>& issues,
                                             const Membership* only = nullptr);
// Fills each not-taken row's byline and filed line.
void wordNotTaken(Time now, std::vector<wire::TeamNotTaken>& rows);

// The inputs of one person's row beside the person.
struct personContext {
  Time now;
  const Membership* m = nullptr;
  std::string me_login;
  const std::map<std::string, std::string>* overlap_of = nullptr;  // by row key
  const std::map<std::string, std::string>* macs = nullptr;        // machine id to label
  // When macs is null: the labels, made when a row first needs one (a
  // board of quiet teammates never does).
  std::function<const std::map<std::string, std::string>*()> macs_of;
  const std::map<std::string, MirroredIssue>* issues = nullptr;     // by issue key
  Time ref;      // the board's instant
  Time fetched;  // when the board arrived here
};
wire::TeamPerson buildPerson(const personContext& c, const BoardPerson& p);

// A row key: login, machine id and row id joined by "/".
std::string rowKey(std::string_view login, std::string_view machine, std::string_view id);

}  // namespace kesh::team
