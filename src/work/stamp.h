#pragma once
// How the work store writes and reads the times in its columns: UTC with
// exactly nine fractional digits and "Z", so that text order is time order.
// Pure functions, safe for concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kesh::work {

// 2026-03-01T09:05:07.000000000Z; the zero time too is written in full.
std::string stamp(Time t);
// The time of a stored text: first the exact form stamp writes, else RFC
// 3339 with any fraction (none to nine digits) and any zone offset. Errors:
// the parser's, for a text of neither form.
[[nodiscard]] Result<Time> unstamp(std::string_view text);
// unstamp, or the zero time for a text that does not read.
Time unstampOrZero(std::string_view text);

}  // namespace kesh::work
