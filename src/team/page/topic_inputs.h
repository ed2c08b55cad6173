#pragma once
// The small records of one team topic build's inputs that the page's
// finishing operations read, and the age helper every part of the page
// shares. Plain values; pure functions, safe for concurrent use.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kesh::team {

// What this machine knows of one pull request.
struct TopicPR {
  std::string state;  // "merged" is the word the page looks for
  Time at;            // when it took that state; zero when unknown
  friend bool operator==(const TopicPR&, const TopicPR&) = default;
};

// The pull requests this machine knows, by normalised address.
using PRStates = std::map<std::string, TopicPR>;
// Remotes (trimmed, lower-cased) to true when the repository is on this
// machine.
using HereRemotes = std::map<std::string, bool>;
// Team ids to a flag (PlanCopiesOld) and to a count (PlanCopiesRefused).
using TeamFlags = std::map<std::string, bool>;
using TeamCounts = std::map<std::string, int64_t>;
// Board machine ids that are this machine.
using MachineSet = std::set<std::string>;

// Whole seconds from `at` to `now`, truncated; 0 when `at` is unset or not
// before `now`.
int64_t ageSeconds(Time now, Time at);

// Whether `here` holds the remote trimmed and lower-cased; false when `here`
// is absent (null).
bool seenIn(const HereRemotes* here, std::string_view remote);

}  // namespace kesh::team
