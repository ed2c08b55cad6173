#pragma once
// A map's revision: one SHA-256 over the roster, the hashed facts and the
// references the walk found no file for, so that an edit touching none of
// them leaves a stored map current; and the key of a roster with its
// aliases, under which compiled name matchers are shared. Pure functions,
// safe for concurrent use.

#include <string>
#include <vector>

#include "agentmap/facts.h"
#include "agentmap/roster.h"
#include "agentmap/walk.h"

namespace kesh::agentmap {

inline constexpr std::string_view kFingerprintGenerator = "agentmap/2026-09-19.1";

// What the fingerprint is computed over.
struct Inputs {
  std::vector<RosterEntry> Roster;
  std::vector<FactHash> Facts;
  std::vector<std::string> Missing;

  // "sha256:" + 64 lower-case hexadecimal digits.
  std::string Fingerprint() const;
  friend bool operator==(const Inputs&, const Inputs&) = default;
};

// The inputs of a closure with the facts found by the owner's aliases alone,
// never a model's, so a revision does not hang on an answer.
[[nodiscard]] Inputs InputsFrom(const Closure& closure, const std::vector<RosterEntry>& roster);
// The fingerprint of the roster alone.
std::string rosterKey(const std::vector<RosterEntry>& roster);
// 64 lower-case hexadecimal digits over the aliases and the roster's ids,
// names and own aliases.
std::string matcherKey(const std::vector<RosterEntry>& roster,
                       const std::vector<FactAlias>& aliases);

}  // namespace kesh::agentmap
