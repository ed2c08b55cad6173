#pragma once
// Whether a model's reading of a map into roles and flows may be stored:
// the checks of one answer against its facts and flat map, and the
// comparison of its shape with the previous reading. Every refusal is one
// sentence for the model (an error whose text is the sentence); the first
// fault found ends the check. Pure functions; safe for concurrent use.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmap/facts.h"
#include "agentmap/records.h"
#include "base/error.h"

namespace kesh::agentmap {

inline constexpr size_t kMaxAbstractTextBytes = 480;
inline constexpr size_t kMaxAbstractCitations = 8;
inline constexpr size_t kMaxAbstractAliases = 8;
inline constexpr size_t kMaxAbstractListEntries = 64;
inline constexpr size_t kMaxPrimaryFlows = 8;
inline constexpr size_t kMaxShortWords = 3;
inline constexpr size_t kMaxShortBytes = 48;

// The lines an answer may cite.
struct citations {
  std::map<std::string, std::set<int64_t>, std::less<>> lines;  // fact lines by path
  // Inclusive ranges by path: opening blocks and relations' cited ranges.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>, std::less<>> headers;

  bool resolves(const AbstractSource& s) const;
  // Refuses a missing citation (when required), more than 8, or the first
  // that does not resolve, naming where.
  [[nodiscard]] Status check(const std::vector<AbstractSource>& list, std::string_view where,
                             bool required) const;
};

[[nodiscard]] citations citable(const Facts& facts, const Map& flat);

// The text limits, in the order the model reads its answer.
[[nodiscard]] Status checkAbstractSizes(const Abstract& a);

// Whether the trimmed sentence ends as though cut off: "..", "…" or "—".
bool truncated(std::string_view text);

// Every check that needs no previous reading.
[[nodiscard]] Status validateAbstractAlone(const Facts& facts, const Map& flat, const Abstract& a);

// The shape two readings must agree on. A member set is the role's agent
// ids as written, sorted and joined with "+".
struct AbstractStructure {
  std::vector<std::string> Roles;
  std::map<std::string, std::string> AgentRole;
  std::vector<std::string> Spine;
  std::vector<std::string> Flows;
  std::map<std::string, int64_t> Gates;
  std::map<std::string, int64_t> Notes;
  friend bool operator==(const AbstractStructure&, const AbstractStructure&) = default;
};

[[nodiscard]] AbstractStructure Structure(const Abstract& a);
// The differences from first (the previous reading) to second, one
// sentence each, most telling first.
[[nodiscard]] std::vector<std::string> CompareStructure(const Abstract& first,
                                                        const Abstract& second);
// "absent", or the spine's member sets in braces joined with " → ".
std::string spineOf(const AbstractStructure& s);
// (more often in b, more often in a), each sorted with repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> setDiff(
    const std::vector<std::string>& a, const std::vector<std::string>& b);
// The words of the text, lower-cased, joined with single spaces.
std::string normalise(std::string_view text);

// The checks of one answer, then a refusal of a change of shape from
// previous (may be null) that gives no "changed_because".
[[nodiscard]] Status ValidateAbstractAgainst(const Facts& facts, const Map& flat, const Abstract& a,
                                             const Abstract* previous);

}  // namespace kesh::agentmap
