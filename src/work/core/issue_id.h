#pragma once
// The two keys the mirror makes of an issue's number: the "gh#" reference
// filings use, and the filing key under which an imported issue becomes a
// task. Pure functions on text, safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesh::work {

// n for exactly "gh#" and decimal digits without a leading zero that fit a
// signed 64-bit number; nothing for any other text.
std::optional<int64_t> ParseIssueID(std::string_view id);

// "issue|" + the target's repository key + "|" + the number.
std::string ImportKey(std::string_view target, int64_t number);

}  // namespace kesh::work
