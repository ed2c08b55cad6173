#pragma once
// Points in time and their RFC 3339 forms as Go writes and reads them.
//
// A Time is nanoseconds since the Unix epoch in UTC. Unlike Go, the ZERO Time
// is the Unix epoch itself (1970-01-01T00:00:00Z): IsZero(t) is true exactly
// for Time{}; the system stores a zero time as an empty string where its
// files say so, so the epoch never appears as a real value. Offsets are
// seconds east of UTC. Pure functions (LocalZone reads the process's time
// zone), safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

struct tm;

namespace kesh {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock (std::chrono::system_clock). Code whose timing tests control
// takes a Clock (base/clock.h) instead.
Time Now();
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

Time FromUnix(int64_t sec, int64_t nsec = 0);
Time FromUnixMilli(int64_t ms);
Time FromUnixNano(int64_t ns);
// Floor division, so times before 1970 give the second they fall in.
int64_t UnixSeconds(Time t);
int64_t UnixMilli(Time t);
int64_t UnixNano(Time t);

// A time's calendar fields in a given offset.
struct Civil {
  int64_t year;
  int month;       // 1..12
  int day;         // 1..31
  int hour;        // 0..23
  int minute;      // 0..59
  int second;      // 0..59
  int nanosecond;  // 0..999999999
  int weekday;     // 0 = Sunday
  int yday;        // 1..366
};
Civil ToCivil(Time t, int offset_seconds = 0);
// Out-of-range fields are normalised (month 13 is January
// of the next year, day 0 the last day of the previous month, ...). A time
// beyond what a Time holds (about 1678..2262) gives the nearest end.
Time FromCivil(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
               int64_t nanosecond = 0, int offset_seconds = 0);

// "2006-01-02T15:04:05Z07:00" (RFC 3339): whole seconds (the
// fraction is dropped, not rounded), "Z" for offset 0, else ±hh:mm.
std::string FormatRFC3339(Time t, int offset_seconds = 0);
// RFC 3339 with up to nine digits of fraction, trailing zeros trimmed (no dot
// when it is zero), "Z" for offset 0, else ±hh:mm.
std::string FormatRFC3339Nano(Time t, int offset_seconds = 0);
// UTC with exactly nine fractional digits, "2006-01-02T15:04:05.000000000Z":
// the stored form, whose text order is time order (years 0000..9999).
std::string FormatRFC3339Nano9(Time t);
void AppendRFC3339Nano9(std::string& out, Time t);

// Reads an RFC 3339 text, with or without a fraction: "2006-01-02T15:04:05" then an
// optional fraction of any length ('.' or ',' and digits; beyond nine digits
// truncated), then "Z" or ±hh:mm. Fields are range-checked (day against the
// month). Errors (Code::kInvalidArgument) read, byte for byte:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
// and a time beyond what a Time holds gives
//   parsing time "x": time out of range
struct ParsedTime {
  Time time;
  int offset_seconds;
};
Result<Time> ParseRFC3339(std::string_view s);
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view s);

// The process's local time zone (TZ, /etc/localtime) at t.
struct Zone {
  int offset_seconds;
  std::string name;  // "CET", "UTC", "+0530" when the zone has no abbreviation
};
Zone LocalZone(Time t);
// mktime on a local civil time (see mktime(3)), under the lock LocalZone
// takes: both may make the C library allocate its zone strings.
int64_t LocalMakeTime(struct ::tm* tm);
int LocalOffset(Time t);
// The zone's abbreviation, or its offset ("+0530") when it has none.
std::string ZoneLabel(const Zone& z);
// The owner's form of a time: local date and time to the minute with the
// zone's label, "2026-08-18 17:20 PDT"; "—" for the zero time.
std::string LocalMinute(Time t);

// t written by a layout, each element spelled as the reference time
// Mon Jan 2 15:04:05 MST 2006 writes it. Supported elements: 2006 06 01 1 Jan
// January 02 2 _2 002 15 03 3 04 4 05 5 PM pm Mon Monday MST Z07:00 Z0700
// Z07 -07:00 -0700 -07 and fractions .000/.999 (or ,000/,999) of any length
// up to nine. Everything else is copied. zone_name is what MST prints ("UTC"
// when empty and the offset is 0, else the ±hhmm form as Go does).
std::string FormatLayout(Time t, std::string_view layout, int offset_seconds = 0,
                         std::string_view zone_name = {});

// t to a multiple of d, down or to the nearest, counted from January 1 of
// year 1, UTC — the same as from the epoch for any d that
// divides a day. d <= 0 gives t unchanged. Round takes halves up.
Time Truncate(Time t, Duration d);
Time Round(Time t, Duration d);
Time StartOfUTCHour(Time t);
Time StartOfUTCDay(Time t);
// "2006-01-02" of t in the given offset.
std::string FormatDate(Time t, int offset_seconds = 0);

}  // namespace kesh
