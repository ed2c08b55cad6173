/*
 * Turns the bytes of a TZif file into a rule set and answers from it which UTC offset holds at an
 * instant. Load checks the name and reads the file within a size limit; FromTZif checks the block
 * sizes before the unchecked Reader pulls numbers out, then hands the footer text to RuleParser.
 * OffsetAt chooses between the transition table and the footer's rule, and Midnight is built on
 * two such lookups. A zone without rules asks the process's local zone instead. Copies of a zone
 * share one rule set through a pointer to const, so it must be complete before it is stored.
 */
#include "base/zone.h"

#include <time.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"

namespace kesh {
namespace internal {

// A POSIX TZ rule: the footer of a TZif file, which governs every instant
// after the last transition in its table.
struct PosixRule {
  // The three ways a rule writes a day: J60, a plain 300, and M10.5.0. Only the last one uses
  // month and week.
  enum class Form { kJulian, kZeroBased, kMonthWeekDay };
  struct Point {
    Form form = Form::kMonthWeekDay;
    int month = 0, week = 0, day = 0;  // day: weekday, or day of the year
    int seconds = 7200;                // local time of day of the change
  };
  int std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int dst_offset = 0;
  Point start, end;
};

// OffsetAt indexes without checks and relies on this: at and type have the same length, each value
// in type is an index into offsets, and offsets has at least one entry. UTC and FromTZif both
// build it that way.
struct ZoneRules {
  std::string name;
  std::vector<int64_t> at;    // transition instants, ascending
  std::vector<uint8_t> type;  // the offset index after each transition
  std::vector<int> offsets;   // seconds east of UTC, per type
  std::optional<PosixRule> footer;
};

}  // namespace internal

namespace {

using internal::PosixRule;
using internal::ZoneRules;

// The limit Load gives the file read: 1,048,576 bytes.
constexpr size_t kMaxZoneFile = 1 << 20;

// A cursor over big-endian bytes. The reads and Skip check nothing, so the caller must ask Has for
// the whole amount first. Has subtracts unsigned sizes, which holds only while pos_ is not past
// the end.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - pos_ >= n; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  int64_t I64() {
    // Gathered unsigned so the shifts never touch a sign bit; the final cast brings back negative
    // instants, those before 1970.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t U8() { return static_cast<uint8_t>(d_[pos_++]); }
  void Skip(size_t n) { pos_ += n; }
  std::string_view Rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

// Needs 44 bytes: 20 for the magic, version and padding, then six counts of 4. On success the
// reader stands at the first byte of the data block; on failure it has not moved. FromTZif calls
// it twice, and the second call overwrites version and counts.
bool ReadHeader(Reader& r, char* version, Counts* c) {
  if (!r.Has(44)) return false;
  std::string_view rest = r.Rest();
  if (rest.substr(0, 4) != "TZif") return false;
  *version = rest[4];
  r.Skip(20);
  c->isut = r.U32();
  c->isstd = r.U32();
  c->leap = r.U32();
  c->time = r.U32();
  c->type = r.U32();
  c->chars = r.U32();
  return true;
}

// ---- POSIX TZ footers ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // "CET-1CEST,M3.5.0,M10.5.0/3" gives std_offset 3600, dst_offset 7200, a start at 02:00 and an
  // end at 03:00 local time. The text counts hours west as positive, so offsets are negated here.
  // Anything left over after the end rule refuses the whole text.
  std::optional<PosixRule> Parse() {
    PosixRule r;
    if (!Name()) return std::nullopt;
    auto std_off = Offset();
    if (!std_off) return std::nullopt;
    r.std_offset = -*std_off;
    if (Done()) return r;
    if (!Name()) return std::nullopt;
    r.has_dst = true;
    r.dst_offset = r.std_offset + 3600;
    if (!Done() && Peek() != ',') {
      auto dst_off = Offset();
      if (!dst_off) return std::nullopt;
      r.dst_offset = -*dst_off;
    }
    if (Done()) {
      // No rule: the United States' since 2007, as the C library assumes.
      r.start = {PosixRule::Form::kMonthWeekDay, 3, 2, 0, 7200};
      r.end = {PosixRule::Form::kMonthWeekDay, 11, 1, 0, 7200};
      return r;
    }
    if (!Eat(',')) return std::nullopt;
    auto start = Point();
    if (!start || !Eat(',')) return std::nullopt;
    auto end = Point();
    if (!end || !Done()) return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
  }

 private:
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Steps over an abbreviation without keeping it. The angle brackets allow digits and signs in a
  // name, as in "<-03>3", where the offset starts only after the '>'.
  bool Name() {
    if (Eat('<')) {
      size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    size_t start = i_;
    while (!Done() && ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z'))) ++i_;
    return i_ - start >= 3;
  }
  std::optional<int> Number(int max) {
    if (Done() || Peek() < '0' || Peek() > '9') return std::nullopt;
    int v = 0;
    while (!Done() && Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      // Tested after each digit, so a long run of digits is refused before v can overflow.
      if (v > max) return std::nullopt;
    }
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds, as written (west positive).
  std::optional<int> Offset() {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      (void)Eat('+');
    }
    // Hours go far beyond a day because Point reads the time after '/' with this method too, and
    // that time may fall days before or after the named day.
    auto h = Number(167);
    if (!h) return std::nullopt;
    int v = *h * 3600;
    if (Eat(':')) {
      auto m = Number(59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (Eat(':')) {
        auto sec = Number(59);
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    return sign * v;
  }
  std::optional<PosixRule::Point> Point() {
    PosixRule::Point p;
    if (Eat('M')) {
      auto m = Number(12);
      if (!m || *m < 1 || !Eat('.')) return std::nullopt;
      auto w = Number(5);
      if (!w || *w < 1 || !Eat('.')) return std::nullopt;
      auto d = Number(6);
      if (!d) return std::nullopt;
      p = {PosixRule::Form::kMonthWeekDay, *m, *w, *d, 7200};
    } else if (Eat('J')) {
      auto n = Number(365);
      if (!n || *n < 1) return std::nullopt;
      p = {PosixRule::Form::kJulian, 0, 0, *n, 7200};
    } else {
      auto n = Number(365);
      if (!n) return std::nullopt;
      p = {PosixRule::Form::kZeroBased, 0, 0, *n, 7200};
    }
    if (Eat('/')) {
      auto t = Offset();
      if (!t) return std::nullopt;
      p.seconds = *t;
    }
    return p;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool ZoneIsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
int ZoneDaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && ZoneIsLeap(year) ? 29 : kDays[month - 1];
}

// The UTC second of a rule's change in year, given the offset in force
// before it.
int64_t ChangeAt(const PosixRule::Point& p, int64_t year, int offset_before) {
  Time day;
  switch (p.form) {
    case PosixRule::Form::kJulian: {
      int n = p.day;  // 1..365, February 29 never counted
      // J60 means March 1 in any year. In 2032, a leap year, n becomes 61, which is 31 + 29 + 1.
      if (ZoneIsLeap(year) && n >= 60) ++n;
      day = FromCivil(year, 1, n);
      break;
    }
    case PosixRule::Form::kZeroBased:
      day = FromCivil(year, 1, p.day + 1);
      break;
    case PosixRule::Form::kMonthWeekDay: {
      int first = ToCivil(FromCivil(year, p.month, 1)).weekday;
      // The first such weekday of the month, then whole weeks on. M10.5.0 in 2030: October 1 is a
      // Tuesday, so d = 1 + 5 + 28 = 34, and the loop below brings it back to 27, the last Sunday.
      int d = 1 + (p.day - first + 7) % 7 + (p.week - 1) * 7;
      while (d > ZoneDaysIn(p.month, year)) d -= 7;
      day = FromCivil(year, p.month, d);
      break;
    }
  }
  // The change is given in wall-clock time, so the offset before it is taken off: 03:00 under an
  // offset of 7200 is 01:00 UTC.
  return UnixSeconds(day) + p.seconds - offset_before;
}

int RuleOffset(const PosixRule& r, int64_t secs) {
  if (!r.has_dst) return r.std_offset;
  int64_t year = ToCivil(FromUnix(secs), r.std_offset).year;
  // Summer time starts while standard time is in force and ends while summer time is, so each
  // change is converted with a different offset.
  int64_t start = ChangeAt(r.start, year, r.std_offset);
  int64_t end = ChangeAt(r.end, year, r.dst_offset);
  // South of the equator the start (October) comes after the end (April) in the same year, so
  // summer time is everything outside the stretch from end to start.
  bool dst = start < end ? (secs >= start && secs < end) : !(secs >= end && secs < start);
  return dst ? r.dst_offset : r.std_offset;
}

Error ZoneError(std::string_view name, std::string_view why) {
  return Error(Code::kInvalidArgument, fmt::format("time zone {}: {}", name, why));
}

}  // namespace

// Needs real rules, since a null pointer would mean the local zone.
TimeZone TimeZone::UTC() {
  auto rules = std::make_shared<ZoneRules>();
  rules->name = "UTC";
  rules->offsets = {0};
  TimeZone z;
  z.rules_ = std::move(rules);
  return z;
}

Result<TimeZone> TimeZone::FromTZif(std::string_view name, std::string_view data) {
  Reader r(data);
  char version = 0;
  Counts c{};
  if (!ReadHeader(r, &version, &c)) return Fail(ZoneError(name, "not a TZif file"));
  if (version < '2') return Fail(ZoneError(name, "a TZif file older than version 2"));
  // The first block holds 4-byte instants and is only stepped over: 4 + 1 bytes per transition, 6
  // per offset type, 8 per leap second.
  size_t v1 = size_t{c.time} * 5 + size_t{c.type} * 6 + c.chars + size_t{c.leap} * 8 + c.isstd +
              c.isut;
  if (!r.Has(v1)) return Fail(ZoneError(name, "a truncated TZif file"));
  r.Skip(v1);
  if (!ReadHeader(r, &version, &c)) return Fail(ZoneError(name, "a truncated TZif file"));
  size_t v2 = size_t{c.time} * 9 + size_t{c.type} * 6 + c.chars + size_t{c.leap} * 12 +
              c.isstd + c.isut;
  // The second block has 8-byte instants, hence 9 and 12. Having no types is refused because
  // OffsetAt falls back on the first offset.
  if (!r.Has(v2) || c.type == 0) return Fail(ZoneError(name, "a truncated TZif file"));

  auto rules = std::make_shared<ZoneRules>();
  rules->name = std::string(name);
  rules->at.reserve(c.time);
  for (uint32_t i = 0; i < c.time; ++i) rules->at.push_back(r.I64());
  for (uint32_t i = 0; i < c.time; ++i) {
    uint8_t t = r.U8();
    if (t >= c.type) return Fail(ZoneError(name, "a transition to an unknown offset"));
    rules->type.push_back(t);
  }
  for (uint32_t i = 0; i < c.type; ++i) {
    // The cast through int32_t keeps offsets west of UTC negative. The two bytes skipped next, the
    // summer flag and the abbreviation index, are not used.
    rules->offsets.push_back(static_cast<int32_t>(r.U32()));
    r.Skip(2);
  }
  r.Skip(c.chars + size_t{c.leap} * 12 + c.isstd + c.isut);
  std::string_view rest = r.Rest();
  if (rest.size() >= 2 && rest[0] == '\n') {
    size_t nl = rest.find('\n', 1);
    // A footer that is empty or does not parse is no error: footer stays unset, and the last table
    // entry holds from then on.
    if (nl != std::string_view::npos && nl > 1) rules->footer = RuleParser(rest.substr(1, nl - 1)).Parse();
  }
  TimeZone z;
  z.rules_ = std::move(rules);
  return z;
}

Result<TimeZone> TimeZone::Load(std::string_view name, std::string_view folder) {
  bool climbs = false;
  // Compares whole parts between slashes, so "a..b" passes and "Europe/../x" does not. Stepping to
  // j + 1 ends the loop after the last part, even an empty one.
  for (size_t i = 0; i <= name.size();) {
    size_t j = std::min(name.find('/', i), name.size());
    if (name.substr(i, j - i) == "..") climbs = true;
    i = j + 1;
  }
  if (name.empty() || name.front() == '/' || climbs ||
      name.find('\0') != std::string_view::npos)
    return Fail(ZoneError(name, "not a zone name"));
  std::string path = fmt::format("{}/{}", folder, name);
  auto data = ReadFileBounded(path, kMaxZoneFile);
  if (!data) return Fail(Wrap(std::move(data).error(), fmt::format("time zone {}", name)));
  return FromTZif(name, *data);
}

// The static string lets the local zone return a reference too. Otherwise the reference lives as
// long as the shared rules do.
const std::string& TimeZone::name() const {
  static const std::string kLocal = "Local";
  return rules_ ? rules_->name : kLocal;
}

int TimeZone::OffsetAt(Time t) const {
  if (!rules_) return LocalOffset(t);
  const ZoneRules& z = *rules_;
  int64_t secs = UnixSeconds(t);
  if (z.at.empty() || secs < z.at.front()) {
    if (z.at.empty() && z.footer) return RuleOffset(*z.footer, secs);
    return z.offsets.front();
  }
  // From the last transition on, that instant included, the footer decides if there is one.
  if (secs >= z.at.back() && z.footer) return RuleOffset(*z.footer, secs);
  // Finds the first transition after secs, so the entry before it is in force; at the exact
  // instant of a change the new offset already counts. secs is not before the first entry here, so
  // the index cannot drop below 0.
  auto it = std::upper_bound(z.at.begin(), z.at.end(), secs);
  return z.offsets[z.type[static_cast<size_t>(it - z.at.begin()) - 1]];
}

Time TimeZone::Midnight(int64_t year, int month, int day) const {
  Time wall = FromCivil(year, month, day);
  // The offset in force a wall-clock reading's worth before: right on both
  // sides of a clock change.
  int guess = OffsetAt(wall);
  // Berlin, 2026-10-26: wall is 00:00 read as UTC, the guess is 3600, and the offset at 23:00 UTC
  // on the 25th is again 3600, so midnight is 23:00 UTC on the 25th.
  int offset = OffsetAt(wall - std::chrono::seconds(guess));
  return wall - std::chrono::seconds(offset);
}

}  // namespace kesh
