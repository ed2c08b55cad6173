/*
 * Turns what a person types for a pin into stored values and back into words. ParsePinEnds tries
 * the accepted forms in turn and keeps the result as text in a PinEnds; PinEnds::Said later parses
 * that date text again through the same ParseDate, so both agree on what a valid date is. The
 * caller passes in the current time and the zone, and these decide which day counts as today.
 */
#include "registry/pins.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::registry {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not a number, which is what turns away a bare "#" and an address ending in
// "/pull/".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

bool IsPinSpace(char32_t r) {
  return r == '\n' || r == '\t' || r == '\r' || r == ' ' || r == 0x00A0 || r == 0x2028 ||
         r == 0x2029;
}

bool IsPinDropped(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == kRuneError;
}

// One path part of a pull request's address: no white space, no slash.
bool IsURLPart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
  return true;
}

// Host, owner, repository, "pull" and number make exactly five parts, so a longer address such as
// ".../pull/12/files" fails on the count. The host itself is not restricted.
bool IsPullRequestURL(std::string_view s) {
  constexpr std::string_view kScheme = "https://";
  if (!s.starts_with(kScheme)) return false;
  std::vector<std::string> parts = Split(s.substr(kScheme.size()), "/");
  return parts.size() == 5 && IsURLPart(parts[0]) && IsURLPart(parts[1]) && IsURLPart(parts[2]) &&
         parts[3] == "pull" && AllDigits(parts[4]);
}

// The defaulted comparison goes member by member in declaration order, so year, month, day must
// stay in that order for dates to compare by calendar.
struct CivilDate {
  int64_t year;
  int month, day;
  auto operator<=>(const CivilDate&) const = default;
};

// YYYY-MM-DD of a day that exists in the calendar.
std::optional<CivilDate> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!IsDigit(s[i])) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  CivilDate d{num(0, 4), num(5, 2), num(8, 2)};
  if (d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
  // FromCivil carries surplus days into the next month: 2026-02-30 comes back as March 2, and the
  // changed month shows that the day does not exist.
  Civil back = ToCivil(FromCivil(d.year, d.month, d.day));
  if (back.month != d.month || back.day != d.day) return std::nullopt;
  return d;
}

// The counterpart of FromCivil, for times built from a calendar date; the current time goes
// through the zone instead.
CivilDate DateOf(Time t) {
  Civil c = ToCivil(t);
  return {c.year, c.month, c.day};
}

Error Refused(std::string sentence) {
  return MakeRefusal(std::move(sentence)).WithCode(Code::kInvalidArgument);
}

}  // namespace

std::string CleanPinWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    // Tested before IsPinDropped, which also matches tab and newline: dropping those would join
    // the words on either side.
    if (IsPinSpace(d.rune)) {
      pending = true;
      continue;
    }
    if (IsPinDropped(d.rune)) continue;
    // The space is written only once a kept character follows, so none appears at either end. A
    // dropped character leaves pending set, so a space on each side of it still gives one.
    if (pending && !out.empty()) out.push_back(' ');
    AppendRune(out, d.rune);
    pending = false;
  }
  return out;
}

Result<PinEnds> ParsePinEnds(std::string_view s, Time now, const TimeZone& loc) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return PinEnds{};
  // The prefix is rewritten as a capital T but the digits stay as typed: "t-60" becomes "T-60",
  // and "T-007" keeps its zeros.
  if (t.size() > 2 && (t[0] == 'T' || t[0] == 't') && t[1] == '-' && AllDigits(t.substr(2)))
    return PinEnds{"task", "T-" + std::string(t.substr(2)), ""};
  if ((t[0] == '#' && AllDigits(t.substr(1))) || IsPullRequestURL(t))
    return PinEnds{"pr", std::string(t), ""};
  std::optional<CivilDate> date = ParseDate(t);
  if (!date)
    return Fail(Refused(fmt::format(
        "{} is not an end: give a date (2026-10-02), a task (T-60) or a pull request (#308)",
        Quote(t))));
  // Days of the calendar, not hours: a year ahead that spans a clock change
  // is an hour longer or shorter than 366 times 24 hours.
  Civil now_local = loc.CivilAt(now);
  CivilDate today{now_local.year, now_local.month, now_local.day};
  // Strictly earlier, so a pin may end today.
  if (*date < today) return Fail(Refused(fmt::format("{} has already passed", t)));
  // The day number may run far past the end of the month, as FromCivil carries it over: from
  // 2025-10-25, day 25 + 366 gives 2026-10-26, the last date accepted.
  CivilDate horizon = DateOf(FromCivil(today.year, today.month, today.day + kPinEndsHorizonDays));
  if (*date > horizon)
    return Fail(Refused(fmt::format(
        "{} is more than a year away: give a nearer date, or no end for a pin that stays until "
        "it is unpinned",
        t)));
  return PinEnds{"date", "", std::string(t)};
}

std::string PinEnds::Said(Time now, const TimeZone& loc) const {
  if (Kind == "task" || Kind == "pr") return "until " + Ref + " closes";
  if (Kind != "date") return "";
  std::optional<CivilDate> d = ParseDate(Date);
  if (!d) return "";
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // ParseDate has already limited the month to 1 to 12, so the index stays within the table.
  std::string out = fmt::format("until {} {}", d->day, kMonths[static_cast<size_t>(d->month - 1)]);
  if (d->year != loc.CivilAt(now).year) out += fmt::format(" {:04d}", d->year);
  return out;
}

std::string PinFingerprint(std::span<const std::string> parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps the boundaries between parts in the hash: "a", "b" and "ab" give
    // different fingerprints.
    if (i) joined.push_back('\0');
    joined += parts[i];
  }
  return "pin:" + Sha256Hex(joined).substr(0, 16);
}

}  // namespace kesh::registry
