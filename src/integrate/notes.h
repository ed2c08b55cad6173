#pragma once
// Two text helpers that shape the install command's sentences: WrapNote
// re-flows a sentence for a terminal, FlatLine puts any text on one line
// (an error for a health card, a note in a list). Pure; safe for
// concurrent use.

#include <string>
#include <string_view>

namespace kesh::integrate {

// The widest line WrapNote makes, in bytes of UTF-8.
inline constexpr size_t kNoteWidth = 74;

// The words of s (runs of non-white-space, any Unicode white space
// separating them) in lines of at most kNoteWidth bytes, joined by a line
// feed and eight spaces. A single longer word stands alone on its line.
std::string WrapNote(std::string_view s);
// The words of s joined by single spaces.
std::string FlatLine(std::string_view s);

}  // namespace kesh::integrate
