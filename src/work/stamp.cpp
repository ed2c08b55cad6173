#include "work/stamp.h"

#include <optional>

namespace kesh::work {

namespace {

// The exact form stamp writes, 2026-03-01T09:05:07.000000000Z, read by
// position: a derivation reads hundreds of stamps and the general reader
// walks each one. None for any other text, which the general reader then
// reads or refuses with its own words.
std::optional<Time> exactStamp(std::string_view s) {
  static constexpr std::string_view kShape = "0000-00-00T00:00:00.000000000Z";
  if (s.size() != kShape.size()) return std::nullopt;
  unsigned d[30];
  for (size_t i = 0; i < kShape.size(); ++i) {
    d[i] = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (kShape[i] == '0' ? d[i] > 9 : s[i] != kShape[i]) return std::nullopt;
  }
  const int year = static_cast<int>(d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3]);
  const int month = static_cast<int>(d[5] * 10 + d[6]), day = static_cast<int>(d[8] * 10 + d[9]);
  const int hour = static_cast<int>(d[11] * 10 + d[12]), minute = static_cast<int>(d[14] * 10 + d[15]);
  const int second = static_cast<int>(d[17] * 10 + d[18]);
  int64_t nanos = 0;
  for (size_t i = 20; i < 29; ++i) nanos = nanos * 10 + d[i];
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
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
