#pragma once
// The small rules behind a build's lookups and pins: the seven days after
// which a line fades and a keep stops being listed, when a pin's date ends
// it, who a pin's line says pinned it, and the bare reference a pull
// request is looked up by. The lookups themselves are methods of the build
// record (build.h), defined in index.cpp.
//
// Pure functions, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/tables/records.h"

namespace kesh::topics::scratchpad {

// Seven days: older than this (strictly), a keep is no longer listed as
// kept this week and a line fades out of view.
inline constexpr Duration kScratchWeek = 7 * 24 * kHour;
// How far back a session's claim is looked for.
inline constexpr Duration kScratchClaimLookBack = 24 * kHour;

// Whether t is more than a week before now.
inline bool scratchOlderThanWeek(Time now, Time t) { return now - t > kScratchWeek; }

// The first instant of the day after date (YYYY-MM-DD, a real calendar
// day) in loc; none for a text that is not such a date.
std::optional<Time> scratchPinDateEnd(std::string_view date, const TimeZone& loc);
// Who a pin's line says pinned it: the named agent or person and ", at
// your word", or "you, in the app".
std::string scratchPinnedBy(const ScratchpadMark& m);
// The reference trimmed, one leading "#" removed.
std::string_view scratchPRRef(std::string_view ref);

}  // namespace kesh::topics::scratchpad
