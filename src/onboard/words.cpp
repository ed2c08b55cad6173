/*
 * Builds short English phrases from counts, amounts, times, model names and window names. Money
 * and TokenWords pick a unit and leave the digits to OneDecimal, so both round down alike; the
 * month and day phrases first convert through Local, so they agree on the zone.
 */
#include "onboard/words.h"

#include <cmath>

#include "base/strings.h"

namespace kesh::onboard {

namespace {

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The offset is looked up for t itself, not for the present, so a date in another season gets the
// offset that held then.
Civil Local(Time t) { return ToCivil(t, LocalOffset(t)); }

}  // namespace

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  if (n == 0) return "no " + std::string(many);
  if (n == 1) return "1 " + std::string(one);
  return Comma(n) + " " + std::string(many);
}

std::string OneDecimal(double v) {
  // Rounding down keeps a value from reaching the next unit: 999,999 tokens are 999.999 thousand,
  // which gives 9999 tenths and "999.9k", never "1000k".
  const auto tenths = static_cast<int64_t>(std::floor(v * 10));
  // Negating as unsigned is defined even for the smallest int64_t, where a signed negation would
  // overflow.
  const uint64_t mag = tenths < 0 ? 0 - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
  std::string out = (tenths < 0 ? "-" : "") + std::to_string(mag / 10);
  if (mag % 10 != 0) out += "." + std::to_string(mag % 10);
  return out;
}

std::string Money(double amount) {
  if (amount >= 1'000'000) return "$" + OneDecimal(amount / 1'000'000) + "M";
  if (amount >= 1'000) return "$" + OneDecimal(amount / 1'000) + "k";
  return "$" + std::to_string(static_cast<int64_t>(std::floor(amount)));
}

std::string Percent(double share) {
  return std::to_string(static_cast<int64_t>(std::round(share * 100))) + "%";
}

std::string TokenWords(int64_t n) {
  if (n > 999'999) return OneDecimal(static_cast<double>(n) / 1'000'000) + "M";
  if (n < 1'000) return Comma(n);
  return OneDecimal(static_cast<double>(n) / 1'000) + "k";
}

std::string AndList(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "a model it could not name";
    case 1:
      return names[0];
    case 2:
      return names[0] + " and " + names[1];
    default:
      // At least three names reach this branch, so the count is two or more and the plural
      // "others" fits.
      return names[0] + " and " + std::to_string(names.size() - 1) + " others";
  }
}

std::string ListPhrase(const std::vector<std::string>& parts) {
  if (parts.empty()) return "";
  if (parts.size() == 1) return parts[0];
  if (parts.size() == 2) return parts[0] + " and " + parts[1];
  std::string out;
  // Stops before the last part, which gets its own ", and ": x, y, z builds "x, y" and then "x, y,
  // and z".
  for (size_t i = 0; i + 1 < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  return out + ", and " + parts.back();
}

std::string MonthWords(Time t, Time now) {
  const Civil c = Local(t);
  std::string out = kMonthNames[c.month - 1];
  // Both years are local ones, so around New Year the choice follows the reader's calendar and not
  // UTC.
  if (c.year != Local(now).year) out += " " + std::to_string(c.year);
  return out;
}

// The second time is ignored: the year is not shown, even when it differs.
std::string DayWords(Time t, Time) {
  const Civil c = Local(t);
  return std::string(kMonthShort[c.month - 1]) + " " + std::to_string(c.day);
}

std::string ModelWords(std::string_view model) {
  const std::vector<std::string> parts = Split(model, "-");
  // The size test comes first because it guards parts[1], and the empty test guards its first
  // character. A digit there means a version, as in claude-3-5-sonnet, and the name stays whole.
  if (parts.size() < 3 || parts[0] != "claude" || parts[1].empty() ||
      (parts[1][0] >= '0' && parts[1][0] <= '9'))
    return std::string(model);
  std::string name = parts[1];
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string WindowPhrase(std::string_view window) {
  if (window == "7d") return "in the last 7 days";
  if (window == "week" || window.empty()) return "this week";
  if (window == "today") return "today";
  if (window == "session") return "in this session";
  return "in the " + std::string(window) + " window";
}

}  // namespace kesh::onboard
