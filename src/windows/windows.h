#pragma once
// The stretches of time spend is reported over: the local calendar day, a
// plan's weekly window and a plan's five-hour window, each as a half-open
// pair of instants with a sentence saying how it was placed. Pure functions
// of their arguments (Today reads the process's time zone); safe for
// concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"
#include "wire/topics_runtimes.h"

namespace kesh::windows {

struct Bounds {
  Time From{};
  Time To{};
  std::string Note;    // how the window was placed, shown to the owner
  bool Known = false;  // false: unplaced (no reset or no length published)

  // Placed, and From <= t < To.
  bool Contains(Time t) const { return Known && From <= t && t < To; }
};

// The local calendar day that holds now: from its midnight to the next
// date's, as the zone's calendar gives them (23 or 25 hours across a
// daylight-saving change). Always placed.
Bounds Today(Time now);
// The window of the given length that ends at resets; unplaced for a zero
// reset.
Bounds FromReset(Time resets, Duration length, std::string note);
// A Claude plan's weekly window: the 168 hours up to its reset.
Bounds ClaudeWeekly(Time resets);
// A Codex plan window from its reset (Unix seconds) and its published
// length; unplaced when either is 0.
Bounds CodexWindow(int64_t resets_unix, int64_t window_minutes);
// The wire form; none for unplaced bounds.
std::optional<wire::WindowBounds> Wire(std::string_view runtime, std::string_view window,
                                       const Bounds& b);

}  // namespace kesh::windows
