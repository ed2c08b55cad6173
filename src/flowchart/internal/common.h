#pragma once
// What the stamp, the charter readers and the extractor share. Patterns are
// compiled once on first use; safe for concurrent use.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kesh::flowchart::internal {

// The folders beside a SKILL.md that hold the skill's further files, which
// the skill's version governs.
inline constexpr std::array<std::string_view, 2> kShippedDirs = {"references", "templates"};

// The description line, anywhere in a charter: group 1 is its value.
const re2::RE2& DescriptionRe();

// One match: its byte span in the searched text and its groups (nullopt for
// a group that took no part). Views point into the searched text.
struct Hit {
  size_t start = 0, end = 0;
  std::vector<std::optional<std::string_view>> groups;  // [0] is group 1

  // Group i (from 1), empty when it took no part.
  std::string_view Group(size_t i) const { return groups[i - 1].value_or(std::string_view()); }
};

// Every match in order, none overlapping (after an empty match the search
// moves on by one byte).
std::vector<Hit> AllHits(const re2::RE2& re, std::string_view text);
std::optional<Hit> FirstHit(const re2::RE2& re, std::string_view text);

}  // namespace kesh::flowchart::internal
