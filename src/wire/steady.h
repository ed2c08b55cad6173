#pragma once
// Steady evidence: the short age text a status detail carries, and the copy
// of an evidence record from which every figure that moves by the passing of
// time alone is taken out, so that two readings a client would see as the
// same compare equal. Pure functions, safe for concurrent use.

#include <string>
#include <string_view>

#include "base/duration.h"
#include "wire/records.h"

namespace kesh::wire {

// The age as a status detail writes it, truncated: "45s" under a minute,
// "12m" under an hour, "5h" under 48 hours, "3d" from there on. A negative
// duration counts as zero.
std::string ShortSpan(Duration d);

// The detail with the first occurrence of age cut out that begins the text
// or follows a blank or "(", and ends the text or is followed by a blank,
// ";", "," or ")"; the characters around it stay. Unchanged when there is
// none.
std::string BlankAge(std::string_view detail, std::string_view age);

// A copy in which, when quiet_for_s is set, its ShortSpan is cut out of the
// detail and quiet_for_s is dropped, and an in_flight record has for_s 0.
Evidence SteadyEvidence(const Evidence& e);

}  // namespace kesh::wire
