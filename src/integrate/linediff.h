#pragma once
// The lines that differ between two texts, for showing the owner how an
// edited block departs from the shipped one. Pure functions; the table is
// (n+1)×(m+1) integers, fine for blocks of some tens of lines.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::integrate {

// The lines of text: "\r\n" read as "\n"; one final "\n" ends the last line
// rather than starting an empty one; the empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);

// The changed lines only: "- " for a line of `from` not kept, "+ " for a
// line of `to` that is new, removals first on a tie, joined by "\n" with no
// final newline. With max > 0, at most max lines and then
// "…and N more line(s)". Equal texts give "".
std::string LineDiff(std::string_view from, std::string_view to, int max);

}  // namespace kesh::integrate
