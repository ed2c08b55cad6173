/*
 * Converts between instants, held as signed 64-bit nanoseconds from the Unix epoch, and calendar
 * fields or text. Writers split an instant into fields with floored division and append them piece
 * by piece to a string. Readers go the other way: text becomes range-checked fields, and one
 * overflow-checked routine joins these into nanoseconds. A quick positional reader tries UTC
 * stamps first and leaves whatever it does not take to the general reader, which produces the
 * error messages. Calls that consult the C library's local zone share one mutex; the other
 * routines keep no state between calls.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "base/internal/time_quote.h"

namespace kesh {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from January 1 of year 1, UTC (the stored zero time) to the Unix
// epoch.
constexpr int64_t kZeroToUnix = 62135596800;

// Indexed by month - 1. The layout writer takes the first three characters of an entry for the
// short form, so no entry may be shorter than that.
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
// Index 0 is Sunday, matching the weekday numbers ToCivil computes.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// C++ division truncates towards zero, which would put instants before the epoch in the wrong
// second or day. The quotient is lowered by one when there is a remainder and the signs differ:
// FloorDiv(-1, 1000000000) is -1, where plain division gives 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end of its year.
  y -= m <= 2;
  // An era is 400 years, after which the Gregorian calendar repeats exactly, at 146097 days.
  // Flooring keeps yoe in 0..399 for negative years too.
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. January 1 gives (153 * 10 + 2) / 5 + 0 = 306, the days
  // from March 1 to January 1.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 from March 1 of year 0 to 1970-01-01. For that date era is 4 and doe
  // is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras. The three
// outputs are written unconditionally, so none may be null.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days passed so far out of doe before dividing by 365. The last term keeps the
  // final day of an era in year 399: for doe 146096 the sum is 145999, and 145999 / 365 is 399,
  // not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. Values 10 and 11 are January and February, which is why the
  // year goes up by one again for them below.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must already be 1..12, since it indexes the table directly; both readers check the month
// before they call this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Only the fields the RFC 3339 writers need.
struct CivilFields {
  int64_t year;
  int month, day, hour, minute, second, nanosecond;
};

// The fraction is split off before the offset is added. Offsets are whole seconds, so they never
// change it. Flooring keeps the parts non-negative before the epoch: ns = -1 gives secs = -1 and
// nanosecond = 999999999, which reads as 23:59:59.999999999 on December 31, 1969.
CivilFields Split(Time t, int offset) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  CivilFields f;
  f.nanosecond = static_cast<int>(ns - secs * kNanosPerSecond);
  secs += offset;
  // The second floor serves the same purpose for days: secs = -1 gives day -1 and sod = 86399, so
  // hour, minute and second come from a value in 0..86399.
  int64_t days = FloorDiv(secs, kSecondsPerDay);
  int64_t sod = secs - days * kSecondsPerDay;
  CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>(sod / 60 % 60);
  f.second = static_cast<int>(sod % 60);
  return f;
}

// v must be 0..99, as exactly two characters are written. Returns the position after them so that
// calls can be chained.
inline char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// x zero padded to width, '-' for negatives.
void AppendPadded(std::string& out, int64_t x, int width) {
  // Negation is done on the unsigned value because the smallest int64_t has no positive
  // counterpart and negating it as signed would overflow.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  char* e = buf + sizeof(buf);
  char* p = e;
  // Digits come out lowest first, so the buffer is filled from its end. The loop body runs at
  // least once, so that 0 writes one digit.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  // width counts digits and not the sign: -5 at width 2 gives "-05". A longer number is written
  // whole, and width 0 means no padding.
  for (int w = static_cast<int>(e - p); w < width; ++w) out.push_back('0');
  out.append(p, e);
}

// "2006-01-02T15:04:05" of f. A Time spans only the years 1677..2262, so the
// year always has four digits.
void AppendDateTime(std::string& out, const CivilFields& f) {
  // Exactly the 19 characters of the form with no terminator, which is why the append below passes
  // the length.
  char buf[19];
  int y = static_cast<int>(f.year);
  char* p = Put2(buf, y / 100);
  p = Put2(p, y % 100);
  *p++ = '-';
  p = Put2(p, f.month);
  *p++ = '-';
  p = Put2(p, f.day);
  *p++ = 'T';
  p = Put2(p, f.hour);
  *p++ = ':';
  p = Put2(p, f.minute);
  *p++ = ':';
  Put2(p, f.second);
  out.append(buf, sizeof(buf));
}

// Z, or ±hh:mm (seconds of the offset are not shown, as in Go).
void AppendOffset(std::string& out, int offset, bool z_for_utc, bool colon, bool minutes,
                  bool seconds) {
  if (offset == 0 && z_for_utc) {
    out.push_back('Z');
    return;
  }
  // Whole minutes east of UTC. +05:30 is 19800 seconds, so zone is 330, written as 330 / 60 = 5
  // and 330 % 60 = 30.
  int zone = offset / 60;
  int abs = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs = -abs;
  } else {
    out.push_back('+');
  }
  AppendPadded(out, zone / 60, 2);
  if (minutes) {
    if (colon) out.push_back(':');
    AppendPadded(out, zone % 60, 2);
  }
  if (seconds) {
    if (colon) out.push_back(':');
    AppendPadded(out, abs % 60, 2);
  }
}

// n digits (n <= 9) of the nanoseconds after sep; trim drops trailing zeros
// and then a bare separator.
void AppendNano(std::string& out, int nanosecond, int n, bool trim, char sep) {
  // Has to come before the separator is written: a trimmed zero fraction leaves no trace in the
  // output, not even the dot.
  if (trim && (n == 0 || nanosecond == 0)) return;
  char digits[9];
  int v = nanosecond;
  // All nine places are filled, leading zeros included, so that digits[0] is tenths: 500 ns
  // becomes 000000500.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Digits past the n-th are cut, not rounded: 123456789 at n = 6 gives 123456. The clamp keeps
  // longer requests inside the nine-byte array.
  if (n > 9) n = 9;
  if (trim)
    while (n > 0 && digits[n - 1] == '0') --n;
  // The first n digits can all be zeros although the value is not, as with 500 ns at n = 3;
  // trimming then leaves nothing and the separator is dropped too.
  if (trim && n == 0) return;
  out.push_back(sep);
  out.append(digits, n);
}

// Only quoted in error messages. The reader has the form written out step by step and does not
// interpret this string.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

}  // namespace

Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Time FromUnix(int64_t sec, int64_t nsec) {
  return Time(std::chrono::nanoseconds(sec * kNanosPerSecond + nsec));
}
Time FromUnixMilli(int64_t ms) { return Time(std::chrono::nanoseconds(ms * 1000000)); }
Time FromUnixNano(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }
// Floored like Split, so the second reported for an instant agrees with the one the writers print.
int64_t UnixSeconds(Time t) { return FloorDiv(t.time_since_epoch().count(), kNanosPerSecond); }
int64_t UnixMilli(Time t) { return FloorDiv(t.time_since_epoch().count(), 1000000); }
int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }

Civil ToCivil(Time t, int offset_seconds) {
  CivilFields f = Split(t, offset_seconds);
  Civil c{f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond, 0, 0};
  int64_t days = DaysFromCivil(f.year, f.month, f.day);
  // Day 0, 1970-01-01, was a Thursday, hence the 4. days % 7 can be as low as -6, and the added 7
  // keeps the sum positive: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  c.yday = static_cast<int>(days - DaysFromCivil(f.year, 1, 1) + 1);
  return c;
}

namespace {

// The instant of the civil fields in nanoseconds, or false when it lies
// outside what a Time holds (years beyond roughly 1678..2262).
bool CivilNanos(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, int offset_seconds, int64_t* out) {
  // Far outside the range the calendar arithmetic itself could overflow.
  constexpr int64_t kYearLimit = int64_t{1} << 40;
  // Must precede the calendar arithmetic, whose multiplications are not overflow-checked. Within
  // the limit the day count fits easily, and the checked steps below catch the rest.
  if (year > kYearLimit || year < -kYearLimit) return false;
  int64_t m = month - 1;
  // Carries surplus months into the year. Month 13 gives m = 12, so one year is added and m
  // becomes 0, January. Month 0 gives m = -1, so one year is taken off and m becomes 11, December.
  year += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // The day is added as a plain count from the first of the month, which normalises it without a
  // special case: day 0 is one day before the first, and day 32 of January is February 1.
  int64_t days = DaysFromCivil(year, static_cast<int>(m) + 1, 1) + (int64_t{day} - 1);
  int64_t secs = 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &secs)) return false;
  // Computed in 64 bits, so hours, minutes and seconds outside their usual ranges simply carry
  // over. The offset is subtracted because local time east of UTC is ahead of it.
  const int64_t clock = int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  if (__builtin_add_overflow(secs, clock, &secs)) return false;
  // The earliest instants have a negative second and positive nanoseconds
  // that only together fit.
  if (secs < 0 && nanosecond > 0) {
    // Moves one second over to the fraction. For the earliest Time, secs is -9223372037 and
    // nanosecond 145224192; the seconds alone would overflow once scaled. As -9223372036 and
    // -854775808 both steps fit, and the instant is unchanged.
    secs += 1;
    nanosecond -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns)) return false;
  if (__builtin_add_overflow(ns, nanosecond, &ns)) return false;
  *out = ns;
  return true;
}

}  // namespace

Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
               int64_t nanosecond, int offset_seconds) {
  int64_t ns = 0;
  if (!CivilNanos(year, month, day, hour, minute, second, nanosecond, offset_seconds, &ns)) {
    // CivilNanos leaves its output alone on failure, so the value is set here: the earliest Time
    // for years before 1970, the latest for the others.
    ns = year < 1970 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return Time(std::chrono::nanoseconds(ns));
}

std::string FormatRFC3339(Time t, int offset_seconds) {
  std::string out;
  // Room for the longest result, 19 characters of date and time and 6 of offset, in one
  // allocation.
  out.reserve(25);
  AppendDateTime(out, Split(t, offset_seconds));
  AppendOffset(out, offset_seconds, true, true, true, false);
  return out;
}

std::string FormatRFC3339Nano(Time t, int offset_seconds) {
  std::string out;
  out.reserve(35);
  CivilFields f = Split(t, offset_seconds);
  AppendDateTime(out, f);
  AppendNano(out, f.nanosecond, 9, true, '.');
  AppendOffset(out, offset_seconds, true, true, true, false);
  return out;
}

// Appends to a buffer the caller owns, keeping what is already in it. The width is fixed at 30
// characters, which both text ordering and reading by position rely on.
void AppendRFC3339Nano9(std::string& out, Time t) {
  CivilFields f = Split(t, 0);
  AppendDateTime(out, f);
  char buf[11];
  buf[0] = '.';
  int v = f.nanosecond;
  // Runs from the last digit to the first so that small fractions keep their leading zeros: 5 ns
  // becomes .000000005.
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  buf[10] = 'Z';
  out.append(buf, sizeof(buf));
}

std::string FormatRFC3339Nano9(Time t) {
  std::string out;
  out.reserve(30);
  AppendRFC3339Nano9(out, t);
  return out;
}

namespace {

// value is the whole input, rest the part still unread when reading stopped, and elem the layout
// element expected there.
Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  using internal::TimeQuote;
  std::string text = "parsing time ";
  text += TimeQuote(value);
  text += " as ";
  text += TimeQuote(kRFC3339Layout);
  text += ": cannot parse ";
  text += TimeQuote(rest);
  text += " as ";
  text += TimeQuote(elem);
  return Error(Code::kInvalidArgument, std::move(text));
}

// For values that were read but refused. message follows the quoted input directly, so callers
// start it with a colon and a space.
Error ParseMessage(std::string_view value, std::string_view message) {
  std::string text = "parsing time " + internal::TimeQuote(value);
  text += message;
  return Error(Code::kInvalidArgument, std::move(text));
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Consumes s from the left, one field at a time, and returns at the first failure. The order of
// the checks therefore decides which message a text with several faults gets, and moving one
// changes the wording callers see.
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view value) {
  std::string_view s = value;
  // Takes exactly n digits. s is shortened only on success, so after a failure it still starts at
  // the refused field: "2006-1-02T15:04:05Z" reports "1-02T15:04:05Z".
  auto fixed = [&](int n, int* out) {
    if (s.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!Digit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    s.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!fixed(4, &year)) return Fail(CannotParse(value, s, "2006"));
  if (!literal('-')) return Fail(CannotParse(value, s, "-"));
  if (!fixed(2, &month)) return Fail(CannotParse(value, s, "01"));
  if (month < 1 || month > 12) return Fail(ParseMessage(value, ": month out of range"));
  if (!literal('-')) return Fail(CannotParse(value, s, "-"));
  if (!fixed(2, &day)) return Fail(CannotParse(value, s, "02"));
  // Only the coarse limit is tested here. Day 0 and days too long for the month wait until the
  // whole text has been read, so faults in later fields are reported ahead of those.
  if (day > 31) return Fail(ParseMessage(value, ": day out of range"));
  if (!literal('T')) return Fail(CannotParse(value, s, "T"));
  // The layout parser takes a one-digit hour too.
  if (s.size() >= 2 && Digit(s[0]) && Digit(s[1])) {
    // The result can be ignored, as the condition has just established that two digits are there.
    fixed(2, &hour);
  } else if (!fixed(1, &hour)) {
    return Fail(CannotParse(value, s, "15"));
  }
  if (hour > 23) return Fail(ParseMessage(value, ": hour out of range"));
  if (!literal(':')) return Fail(CannotParse(value, s, ":"));
  if (!fixed(2, &minute)) return Fail(CannotParse(value, s, "04"));
  if (minute > 59) return Fail(ParseMessage(value, ": minute out of range"));
  if (!literal(':')) return Fail(CannotParse(value, s, ":"));
  if (!fixed(2, &second)) return Fail(CannotParse(value, s, "05"));
  if (second > 59) return Fail(ParseMessage(value, ": second out of range"));
  int nanos = 0;
  // A separator counts only with a digit after it. In "07.Z" the dot stays unread and the offset
  // check below refuses it.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && Digit(s[1])) {
    size_t n = 1;
    int scale = 100000000;
    while (n < s.size() && Digit(s[n])) {
      // scale is the worth of the current digit in nanoseconds: ".12" adds 100000000 and 20000000.
      // After nine digits it reaches 0, and further digits are consumed without effect.
      if (scale > 0) {
        nanos += (s[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    s.remove_prefix(n);
  }
  int offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    int oh, om;
    // Six characters are the shortest numeric offset. Testing the size first makes the index 3
    // valid, where the colon stands after the sign and two digits.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':')
      return Fail(CannotParse(value, s, "Z07:00"));
    bool neg = s[0] == '-';
    // Kept with its sign so that the messages below show the offset from its start, although s has
    // moved on.
    std::string_view zone = s;
    s.remove_prefix(1);
    if (!fixed(2, &oh)) return Fail(CannotParse(value, zone, "Z07:00"));
    // Drops the colon already checked at s[3].
    s.remove_prefix(1);
    if (!fixed(2, &om)) return Fail(CannotParse(value, zone, "Z07:00"));
    if (oh > 24) return Fail(ParseMessage(value, ": time zone offset hour out of range"));
    if (om > 60) return Fail(ParseMessage(value, ": time zone offset minute out of range"));
    // In seconds: 05:30 is (5 * 60 + 30) * 60 = 19800.
    offset = (oh * 60 + om) * 60;
    if (neg) offset = -offset;
  }
  if (!s.empty()) return Fail(ParseMessage(value, ": extra text: " + internal::TimeQuote(s)));
  if (day < 1 || day > DaysIn(month, year)) return Fail(ParseMessage(value, ": day out of range"));
  int64_t ns = 0;
  // The fields are valid by now, so this fails only when the instant lies outside what a Time
  // holds. CivilNanos takes the offset off, so the stored time is UTC and the offset is returned
  // beside it.
  if (!CivilNanos(year, month, day, hour, minute, second, nanos, offset, &ns)) {
    return Fail(ParseMessage(value, ": time out of range"));
  }
  return ParsedTime{Time(std::chrono::nanoseconds(ns)), offset};
}

namespace {
// The form FormatRFC3339Nano9 writes, 2026-03-01T09:05:07.000000000Z, read
// by position: the stores write every stamp so and read hundreds at a time.
// Fractions of one to eight digits too (transcripts write milliseconds:
// 2026-03-01T09:05:07.123Z), and none. None for any other text, which the general
// reader then reads or refuses with its own words.
// n digits from p as a number; over is set when one is no digit.
[[gnu::always_inline]] inline uint64_t stampDigits(const char* p, int n, bool& over) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    // Unsigned subtraction wraps characters below '0' to large numbers, so one comparison catches
    // bad characters on either side of the digits. over is only ever set, never cleared, and a
    // caller can test it once after several fields; the numbers mean nothing when it is set.
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    over |= d > 9;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Time> exactStamp(std::string_view s) {
  // Whole seconds (2026-03-01T09:05:07Z, as the topics write their stamps)
  // or a fraction of one to nine digits.
  const bool whole = s.size() == 20;
  // The size is tested first, which makes the fixed indexes valid. 22 characters hold one
  // fractional digit and 30 hold nine; 21 would be a dot without digits and is left to the general
  // reader.
  if ((!whole && (s.size() < 22 || s.size() > 30 || s[19] != '.')) || s[4] != '-' || s[7] != '-' ||
      s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z')
    return std::nullopt;
  // Everything but the digits takes 21 characters: 19 of date and time, the dot and the Z. A
  // 24-character stamp thus has 3.
  const int digits = whole ? 0 : static_cast<int>(s.size()) - 21;
  const char* p = s.data();
  bool over = false;
  const int year = static_cast<int>(stampDigits(p, 4, over));
  const int month = static_cast<int>(stampDigits(p + 5, 2, over));
  const int day = static_cast<int>(stampDigits(p + 8, 2, over));
  const int hour = static_cast<int>(stampDigits(p + 11, 2, over));
  const int minute = static_cast<int>(stampDigits(p + 14, 2, over));
  const int second = static_cast<int>(stampDigits(p + 17, 2, over));
  auto nanos = static_cast<int64_t>(stampDigits(p + 20, digits, over));
  // Scales a short fraction up to nanoseconds: "123" is read as 123 and multiplied by ten six
  // times, giving 123000000.
  for (int i = digits; i < 9; ++i) nanos *= 10;
  // Years well inside the nanosecond range of a time; the general reader
  // refuses instants outside it.
  if (over || year < 1678 || year > 2261 || month < 1 || month > 12 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  // Must follow the month check above, because DaysIn uses the month as an index.
  if (day < 1 || day > DaysIn(month, year)) return std::nullopt;
  // With years held to 1678..2261 the result always fits, so FromCivil never falls back to an end
  // of the range here.
  return FromCivil(year, month, day, hour, minute, second, nanos, 0);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  // An empty result is not an error, only a sign that this text needs the general reader.
  if (auto t = exactStamp(s)) return *t;
  KESH_ASSIGN_OR_RETURN(ParsedTime p, ParseRFC3339WithOffset(s));
  return p.time;
}

namespace {
std::mutex& ZoneMu() {
  // A function-local static is initialised on first use, thread-safely, so the lock also works for
  // callers that run during static initialisation.
  static std::mutex mu;
  return mu;
}
}  // namespace

int64_t LocalMakeTime(struct ::tm* tm) {
  std::lock_guard lock(ZoneMu());
  // mktime normalises the fields of *tm in place and returns -1 on failure, a value that also
  // stands for the second before the epoch.
  return static_cast<int64_t>(mktime(tm));
}

Zone LocalZone(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  // tm_zone points into strings the C library's tzset allocates under a lock
  // of its own; copying it under ours orders that allocation before the read
  // for every thread, which ThreadSanitizer can see.
  std::lock_guard lock(ZoneMu());
  if (!localtime_r(&secs, &tm)) return {0, "UTC"};
  // The name is copied into a std::string while the lock is still held. A zone without a name gets
  // an empty one, which ZoneLabel replaces with the offset.
  Zone z{static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
  return z;
}

int LocalOffset(Time t) {
  // The offset alone: no copy of the zone's abbreviation, which pages that
  // read a clock per row would pay for on every call.
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  std::lock_guard lock(ZoneMu());
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string ZoneLabel(const Zone& z) {
  if (!z.name.empty()) return z.name;
  const int off = z.offset_seconds;
  // Hours and minutes are taken from the absolute value so that neither comes out negative: -12600
  // gives 12600, hence 3 and 30, "-0330".
  const int a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::string LocalMinute(Time t) {
  if (IsZero(t)) return "—";
  // Offset and label come from one lookup at t itself, so they agree with each other across
  // daylight-saving changes.
  const Zone z = LocalZone(t);
  const Civil c = ToCivil(t, z.offset_seconds);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} {}", c.year, c.month, c.day, c.hour,
                     c.minute, ZoneLabel(z));
}

// Walks the layout from left to right. A branch that recognises an element writes it, moves i past
// it and continues the outer loop; a branch that breaks falls through to the plain copy at the
// end. Where one element begins another, as with January and Jan or 15 and 1, the longer is tested
// first, otherwise its tail would be copied as text.
std::string FormatLayout(Time t, std::string_view layout, int offset_seconds,
                         std::string_view zone_name) {
  Civil c = ToCivil(t, offset_seconds);
  std::string out;
  out.reserve(layout.size() + 10);
  size_t i = 0;
  auto starts = [&](std::string_view w) { return layout.substr(i).starts_with(w); };
  // Writes v padded to width for a layout element of len bytes.
  auto number = [&](int64_t v, int width, size_t len) {
    AppendPadded(out, v, width);
    i += len;
  };
  while (i < layout.size()) {
    char ch = layout[i];
    switch (ch) {
      case 'J':
        if (starts("January")) {
          out += kMonthNames[c.month - 1];
          i += 7;
          continue;
        }
        if (starts("Jan")) {
          out.append(kMonthNames[c.month - 1], 3);
          i += 3;
          continue;
        }
        break;
      case 'M':
        if (starts("Monday")) {
          out += kDayNames[c.weekday];
          i += 6;
          continue;
        }
        if (starts("Mon")) {
          out.append(kDayNames[c.weekday], 3);
          i += 3;
          continue;
        }
        if (starts("MST")) {
          if (!zone_name.empty()) {
            out += zone_name;
          } else if (offset_seconds == 0) {
            out += "UTC";
          } else {
            AppendOffset(out, offset_seconds, false, false, true, false);
          }
          i += 3;
          continue;
        }
        break;
      case '0':
        // The second character decides. The inner breaks leave only the inner switch, and the
        // continue after it starts the next element. "002" cannot match here because its second
        // character is 0.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          switch (layout[i + 1]) {
            case '1': number(c.month, 2, 2); break;
            case '2': number(c.day, 2, 2); break;
            // On the 12-hour clock both 0 and 12 are written as 12, and 15 becomes 03.
            case '3': number(c.hour % 12 == 0 ? 12 : c.hour % 12, 2, 2); break;
            case '4': number(c.minute, 2, 2); break;
            case '5': number(c.second, 2, 2); break;
            case '6': number(((c.year % 100) + 100) % 100, 2, 2); break;
          }
          continue;
        }
        if (starts("002")) {
          number(c.yday, 3, 3);
          continue;
        }
        break;
      case '1':
        if (starts("15")) {
          number(c.hour, 2, 2);
          continue;
        }
        // A lone 1 is the month even in the midst of other text, so it cannot be used as a literal
        // in a layout.
        number(c.month, 0, 1);
        continue;
      case '2':
        if (starts("2006")) {
          number(c.year, 4, 4);
          continue;
        }
        number(c.day, 0, 1);
        continue;
      case '_':
        if (starts("_2")) {
          // Only the underscore is consumed, so that the next turn of the loop sees "2006" and
          // writes the year rather than a padded day followed by "006".
          if (starts("_2006")) {  // a literal '_' before the year
            out.push_back('_');
            ++i;
            continue;
          }
          if (c.day < 10) out.push_back(' ');
          number(c.day, 0, 2);
          continue;
        }
        if (starts("__2")) {
          // Pads the day of the year to three places with spaces: day 2 gets both and becomes "
          // 2".
          if (c.yday < 100) out.push_back(' ');
          if (c.yday < 10) out.push_back(' ');
          number(c.yday, 0, 3);
          continue;
        }
        break;
      case '3':
        number(c.hour % 12 == 0 ? 12 : c.hour % 12, 0, 1);
        continue;
      case '4':
        number(c.minute, 0, 1);
        continue;
      case '5':
        number(c.second, 0, 1);
        continue;
      case 'P':
        if (starts("PM")) {
          out += c.hour >= 12 ? "PM" : "AM";
          i += 2;
          continue;
        }
        break;
      case 'p':
        if (starts("pm")) {
          out += c.hour >= 12 ? "pm" : "am";
          i += 2;
          continue;
        }
        break;
      case '-':
      case 'Z': {
        // Only the Z forms write "Z" at offset 0; the forms with a minus sign write "+00" there.
        bool z = ch == 'Z';
        std::string_view rest = layout.substr(i + 1);
        struct Form {
          std::string_view text;
          bool colon, minutes, seconds;
        };
        // The first match wins, so longer forms stand before their own beginnings: "07" last, and
        // "070000" ahead of "0700".
        static constexpr Form kForms[] = {{"070000", false, true, true},
                                          {"07:00:00", true, true, true},
                                          {"0700", false, true, false},
                                          {"07:00", true, true, false},
                                          {"07", false, false, false}};
        // Needed because break and continue inside the search act on that inner loop and cannot
        // restart the outer one.
        bool matched = false;
        for (const Form& f : kForms) {
          if (rest.starts_with(f.text)) {
            AppendOffset(out, offset_seconds, z, f.colon, f.minutes, f.seconds);
            i += 1 + f.text.size();
            matched = true;
            break;
          }
        }
        if (matched) continue;
        break;
      }
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // A run of zeros or nines followed by another digit is not a fraction, and its separator
          // is copied as text. Otherwise ".000" asks for j - i - 1 = 3 digits, and nines ask for
          // the same with trailing zeros trimmed.
          if (!(j < layout.size() && Digit(layout[j]))) {
            AppendNano(out, c.nanosecond, static_cast<int>(j - i - 1), digit == '9', ch);
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    // Copies one byte at a time, which passes multi-byte UTF-8 text through unchanged.
    out.push_back(ch);
    ++i;
  }
  return out;
}

Time Truncate(Time t, Duration d) {
  if (d.count() <= 0) return t;
  // Counted from year 1, the nanoseconds reach about 6.2e19, beyond a 64-bit integer, so the sum
  // and remainder use 128 bits. The remainder is smaller than d and fits 64 bits again.
  __int128 ns = static_cast<__int128>(t.time_since_epoch().count()) +
                static_cast<__int128>(kZeroToUnix) * kNanosPerSecond;
  auto r = static_cast<int64_t>(ns % d.count());
  if (r < 0) r += d.count();
  return t - Duration(r);
}

Time Round(Time t, Duration d) {
  if (d.count() <= 0) return t;
  __int128 ns = static_cast<__int128>(t.time_since_epoch().count()) +
                static_cast<__int128>(kZeroToUnix) * kNanosPerSecond;
  auto r = static_cast<int64_t>(ns % d.count());
  if (r < 0) r += d.count();
  // Doubling r could overflow a signed 64-bit value but always fits an unsigned one. The strict
  // comparison sends exact halves up: 500 ms of a second gives 1000000000 < 1000000000, false, so
  // the other 500 ms are added.
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count()))
    return t - Duration(r);
  return t + Duration(d.count() - r);
}

Time StartOfUTCHour(Time t) { return Truncate(t, kHour); }
// The count starts at a UTC midnight, so multiples of 24 hours are UTC day starts, and local
// midnights do not matter.
Time StartOfUTCDay(Time t) { return Truncate(t, 24 * kHour); }

std::string FormatDate(Time t, int offset_seconds) {
  // The offset is applied before the date is taken: 15:04 UTC at +10 hours is 01:04 on the
  // following day.
  CivilFields f = Split(t, offset_seconds);
  std::string out;
  AppendPadded(out, f.year, 4);
  out.push_back('-');
  AppendPadded(out, f.month, 2);
  out.push_back('-');
  AppendPadded(out, f.day, 2);
  return out;
}

}  // namespace kesh
