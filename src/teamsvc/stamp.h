#pragma once
// The team service's stored time text: UTC, exactly nine fractional digits
// and "Z" (the zero time too), so text order is time order and times are
// compared as text in SQL on both databases. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kesh::teamsvc {

// "2026-01-02T03:04:05.000000000Z"; the zero time is January 1 of year 1,
// "0001-01-01T00:00:00.000000000Z".
std::string Stamp(Time t);
// Reads Stamp's form, else RFC 3339 with up to nine fractional digits and
// "Z" or an offset. The year-1 zero's text reads as the zero time. A text neither
// reads gives the zero time and the error.
Result<Time> Unstamp(std::string_view text);
// The zero time for a null, empty or unreadable value.
Time NullStamp(const std::optional<std::string>& text);
// Unstamp with its error dropped (the shared reads keep the zero time).
Time UnstampOrZero(std::string_view text);

}  // namespace kesh::teamsvc
