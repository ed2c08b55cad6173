#pragma once
// The text form of times in the stores' columns: UTC RFC 3339 with exactly
// nine fractional digits and "Z" (2026-05-01T09:30:00.000000000Z), so that
// text order is time order; the zero time is the empty text. Pure functions.

#include <string>
#include <string_view>

#include "base/time.h"

namespace kesh::store {

// "" for the zero time, else the nine-digit UTC text.
std::string Stamp(Time t);
// The time of a stored text: the nine-digit form, or RFC 3339 with a fraction
// of any length or none (older rows, imported files). Empty or unreadable
// text gives the zero time: a bad stamp is never a failure.
Time Unstamp(std::string_view text);

}  // namespace kesh::store
