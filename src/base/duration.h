#pragma once
// Durations: a signed count of nanoseconds, printed and parsed in one exact
// text form (below), which stored files and messages hold. Pure functions,
// safe for concurrent use.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;
inline constexpr Duration kMaxDuration = Duration::max();
inline constexpr Duration kMinDuration = Duration::min();

// A duration as text: "0s", "1ns", "1.5µs", "250ms", "1.5s", "2m0s",
// "168h0m0s", "-1.5s". Below one second the largest of ns/µs/ms that keeps
// an integer part; from one second on, h, m and s with the seconds' fraction
// trimmed of trailing zeros.
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

// A duration's text read back: [-+]?([0-9]*(\.[0-9]*)?unit)+ with units ns, us,
// µs (U+00B5), μs (U+03BC), ms, s, m, h; "0" alone needs no unit. Errors
// (Code::kInvalidArgument) carry these texts:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
// where the quoting escapes non-ASCII bytes as \xNN. Values beyond ±(2^63-1) ns are invalid.
Result<Duration> ParseDuration(std::string_view s);

// d in seconds, minutes, hours, as a double (the fraction kept).
double Seconds(Duration d);
double Minutes(Duration d);
double Hours(Duration d);
int64_t Milliseconds(Duration d);
int64_t Microseconds(Duration d);

// d to a multiple of m, toward zero or the nearest (m <= 0 gives d unchanged; Round rounds
// halves away from zero and saturates).
Duration TruncateDuration(Duration d, Duration m);
Duration RoundDuration(Duration d, Duration m);

}  // namespace kesh
