#pragma once
// What the stamp, the charter readers and the extractor share. Patterns are
// compiled once on first use; safe for concurrent use.

#include <array>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kesh::flowchart::internal {

// The folders beside a SKILL.md that hold the skill's further files, which
// the skill's version governs.
inline constexpr std::array<std::string_view, 2> kShippedDirs = {"references", "templates"};

// The description line, anywhere in a charter: group 1 is its value.
const re2::RE2& DescriptionRe();

}  // namespace kesh::flowchart::internal
