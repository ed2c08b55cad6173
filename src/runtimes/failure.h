#pragma once
// How a child's failure reads in an error: its words made one short line.
// Pure functions, safe for concurrent use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::runtimes {

// The byte limit of every one-line excerpt of a child's words in an error.
inline constexpr size_t kChildSays = 200;

// White-space runs made one blank, the ends trimmed, then cut to at most
// limit bytes on a character boundary with "…" added (limit >= 1).
std::string OneLine(std::string_view text, size_t limit);

// The first line that is not blank and does not begin with "WARNING:",
// made one line of at most kChildSays bytes; empty when there is none.
std::string FirstChildLine(std::string_view text);

// None for no error; otherwise the error's text, then "stderr: " and the
// exit error's standard error, then "it said: " and said (each one line
// when not empty), joined with " · ". The new error wraps err.
std::optional<Error> ChildFailure(const std::optional<Error>& err, std::string_view said);

}  // namespace kesh::runtimes
