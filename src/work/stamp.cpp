#include "work/stamp.h"

#include <cstdint>
#include <optional>

namespace kesh::work {

namespace {

// The exact form stamp writes, 2026-03-01T09:05:07.000000000Z, read by
// position: a derivation reads hundreds of stamps and the general reader
// walks each one. None for any other text, which the general reader then
// reads or refuses with its own words.
// n digits from p as a number; over is set when one is no digit.
[[gnu::always_inline]] inline uint64_t stampDigits(const char* p, int n, bool& over) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    over |= d > 9;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Time> exactStamp(std::string_view s) {
  if (s.size() != 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || s[29] != 'Z')
    return std::nullopt;
  const char* p = s.data();
  bool over = false;
  const int year = static_cast<int>(stampDigits(p, 4, over));
  const int month = static_cast<int>(stampDigits(p + 5, 2, over));
  const int day = static_cast<int>(stampDigits(p + 8, 2, over));
  const int hour = static_cast<int>(stampDigits(p + 11, 2, over));
  const int minute = static_cast<int>(stampDigits(p + 14, 2, over));
  const int second = static_cast<int>(stampDigits(p + 17, 2, over));
  const auto nanos = static_cast<int64_t>(stampDigits(p + 20, 9, over));
  // Years well inside the nanosecond range of a time; the general reader
  // refuses instants outside it.
  if (over || year < 1678 || year > 2261 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  if (day < 1 || day > last) return std::nullopt;
  return FromCivil(year, month, day, hour, minute, second, nanos, 0);
}

}  // namespace

std::string stamp(Time t) { return FormatRFC3339Nano9(t); }

// The RFC 3339 reader takes the nine-digit form and every other fraction
// width and offset alike.
Result<Time> unstamp(std::string_view text) {
  if (auto t = exactStamp(text)) return *t;
  return ParseRFC3339(text);
}

Time unstampOrZero(std::string_view text) {
  // Most unset stamps are empty columns: no failed parse, no error text.
  if (text.empty()) return Time{};
  auto t = unstamp(text);
  return t ? *t : Time{};
}

}  // namespace kesh::work
