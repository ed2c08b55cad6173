/*
 * Places each window as a Bounds and turns it into its wire form. Today goes from instant to civil
 * date and back to two midnights, while the plan windows count a length back from their reset.
 * Where the reset or length is zero the result is a default Bounds, which Wire answers with no
 * record.
 */
#include "windows/windows.h"

#include <fmt/format.h>

#include <ctime>

namespace kesh::windows {
namespace {

// Local midnight of the date y-m-d; mktime normalises day overflow and
// settles which side of a daylight-saving change midnight falls on.
Time LocalMidnight(int64_t year, int month, int day) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return FromUnix(LocalMakeTime(&tm));
}

}  // namespace

Bounds Today(Time now) {
  const Zone zone = LocalZone(now);
  const Civil c = ToCivil(now, zone.offset_seconds);
  Bounds b;
  b.From = LocalMidnight(c.year, c.month, c.day);
  // Asks for the next date rather than adding 24 hours, which would miss midnight on a 23- or
  // 25-hour day. Day 31 of June comes out as 1 July.
  b.To = LocalMidnight(c.year, c.month, c.day + 1);
  // The zone is looked up at the day's start, not at now, since the abbreviation can change during
  // the day.
  b.Note = "local calendar day (" + LocalZone(b.From).name + ") — neither runtime defines 'today'";
  b.Known = true;
  return b;
}

Bounds FromReset(Time resets, Duration length, std::string note) {
  if (IsZero(resets)) return {};
  return Bounds{resets - length, resets, std::move(note), true};
}

Bounds ClaudeWeekly(Time resets) {
  if (IsZero(resets)) return {};
  return FromReset(resets, 168 * kHour,
                   fmt::format("the plan's own 7-day window, not a calendar week — resets {}, "
                               "start assumed at resets_at − 168 h",
                               FormatLayout(resets, "Mon 15:04 MST", 0, "UTC")));
}

Bounds CodexWindow(int64_t resets_unix, int64_t window_minutes) {
  if (resets_unix == 0 || window_minutes == 0) return {};
  const Time to = FromUnix(resets_unix);
  return Bounds{to - window_minutes * kMinute,
                to,
                fmt::format("{}-minute plan window (length published by Codex, not assumed)",
                            window_minutes),
                true};
}

std::optional<wire::WindowBounds> Wire(std::string_view runtime, std::string_view window,
                                       const Bounds& b) {
  if (!b.Known) return std::nullopt;
  return wire::WindowBounds{std::string(runtime), std::string(window), b.From, b.To, b.Note};
}

}  // namespace kesh::windows
