#pragma once
// Two line finders of a page build, run right after the owner's answers:
// the owner's typed words that call off a task still open on the board
// (scratchBuild::statements, a "still_open" line), and the items listed
// under a watched heading of a pull request's description
// (scratchBuild::prSections, a "promise" line unless a task keeps it).
// Both are defined in statements.cpp; here are the small pure parts they
// are made of.
//
// Pure functions, safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::topics::scratchpad {

// The most other items of its section a pull-request line is shown with.
inline constexpr size_t kScratchPRSiblings = 8;

// "You wrote this to reviewer · 2 Jan": the trimmed agent name, or "an
// assistant" without one, and the day words.
std::string scratchStatementLabel(std::string_view agent, std::string_view day);

// The items of the section other than item, in order, at most
// kScratchPRSiblings.
std::vector<std::string> scratchPRSiblings(const std::vector<std::string>& items, std::string_view item);

// Whether the heading is one of the watched phrases names.
bool scratchWatchedHeading(std::string_view heading, const std::vector<std::string>& phrases);

}  // namespace kesh::topics::scratchpad
