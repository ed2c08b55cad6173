#pragma once
// The install report's opening sentence and the one moment its
// "published this week" count changes by the clock alone. Pure functions,
// safe from any thread.

#include <string>
#include <string_view>

#include "base/time.h"

namespace kesh::wire {
struct Output;
struct Outputs;
}  // namespace kesh::wire

namespace kesh::onboard {

// The opening rewritten for n repositories written in: an existing
// "; it will write in …" clause gets the new count ("none." for 0); an
// opening without one gains it, unless n is 0. Any other text is returned
// unchanged.
std::string WithWrittenIn(std::string_view text, int n);

// The opening as a dry run says it, which installed nothing: "Kesh is
// installed." becomes "Kesh would be installed." and "; it will write in"
// becomes "; it would write in"; the counts are kept. Other text is
// returned unchanged.
std::string AsDryRun(std::string_view text);

// An announced document or report created at or after now minus 7 days.
bool Published(const wire::Output& o, Time now);
// The earliest moment a published output stops counting (its creation
// plus 7 days and 1 ns); the zero time when none is published.
Time NextFlip(Time now, const wire::Outputs& outputs);

}  // namespace kesh::onboard
