#pragma once
// The people strip of one team page, each person's reachability, which of
// this person's board machines are this machine (so the strip counts this
// person's work once) and the headers of the page filtered to one person.
// The page builder calls strip after the queued conflicts are set and
// before the lead sentence, and filtered last.
//
// Pure functions of the page under construction, the board and the values
// passed; the page is owned by the one build that calls them.

#include <cstdint>
#include <map>
#include <span>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"
#include "team/board.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {


// The kind, and " " and Age(age) when dated.
std::string ReachabilityWord(std::string_view kind, Duration age, bool dated);

struct Reach {
  std::string reachability;  // "live", "away" or "offline"
  std::string word;          // with its age where one applies
  friend bool operator==(const Reach&, const Reach&) = default;
};
// waiting: the questions waiting on the person; oldest: the oldest one's
// age. "offline" and "suspended" presences are offline; a question waiting
// an hour or more makes a reachable person away.
Reach reachability(const wire::TeamPerson& p, int64_t waiting, Duration oldest);

// Fills the page's Strip (ranked, stable), StripRemainder and every
// person's StripRank. The signed-in person is counted from mine (this
// machine's last sent summary) and, when this_mac is set, from their rows
// of other machines.
void strip(wire::Team& page, std::string_view me_login, Time now,
           const std::optional<MachineSet>& this_mac, const Summary& mine);

// "across all of Platform"; empty without a name.
std::string OverviewScopeLabel(std::string_view team);
// The person's latest board overview for their filtered view.
wire::TeamFilteredOverview overviewOf(const wire::TeamPerson& p, std::string_view team);
// Fills the page's Filtered: one header per person by login.
void filtered(wire::Team& page, std::string_view me_login);
// The same headers for people over the waiting-on-you rows of a page of
// the team named team.
std::map<std::string, wire::TeamFiltered> filteredOf(std::span<const wire::TeamPerson> people,
                                                     const std::vector<wire::TeamWaiting>& waiting,
                                                     std::string_view team, std::string_view me_login);

}  // namespace kesh::team
