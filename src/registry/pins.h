#pragma once
// A pin's words, its end and its fingerprint: the pure helpers a pin's
// writer and the Scratchpad use around a "pinned" scratchpad mark. None of
// them touches the database; all are safe for concurrent use.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"

namespace kesh::registry {

// The most characters (code points) a pin's words may hold once cleaned.
inline constexpr size_t PinWordsMax = 500;
// How far ahead a pin's end date may lie, in days of the calendar.
inline constexpr int kPinEndsHorizonDays = 366;
inline constexpr Duration PinEndsHorizon = kPinEndsHorizonDays * 24 * kHour;

// How a pin ends: Kind "date", "task" or "pr", or empty for a pin that stays
// until it is unpinned.
struct PinEnds {
  std::string Kind;
  std::string Ref;   // "T-<digits>" for a task; the text as typed for a pr
  std::string Date;  // YYYY-MM-DD for a date
  friend bool operator==(const PinEnds&, const PinEnds&) = default;

  // The end in words for the board ("until 2 Oct", "until T-60 closes");
  // empty for no end or one that cannot be said.
  std::string Said(Time now, const TimeZone& loc = {}) const;
};

// The words with every run of white space made one space and both ends
// trimmed, and control, bidirectional-format and replacement characters
// dropped.
std::string CleanPinWords(std::string_view s);

// The end the owner typed: empty (no end), a task, a pull request, or a
// date from today in loc (the local zone by default) to 366 days after it.
// Anything else is a refusal (a sentence for the person who typed it).
[[nodiscard]] Result<PinEnds> ParsePinEnds(std::string_view s, Time now, const TimeZone& loc = {});

// "pin:" and the first 16 hex digits of the SHA-256 of the parts joined by
// NUL bytes.
std::string PinFingerprint(std::span<const std::string> parts);

}  // namespace kesh::registry
