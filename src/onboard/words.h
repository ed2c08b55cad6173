#pragma once
// The wording the install report's sentences share: counts, money, tokens,
// months, days, model names and spend windows, as plain text. Pure
// functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace kesh::onboard {

// "no sessions", "1 session", "1,234 sessions".
std::string Plural(int64_t n, std::string_view one, std::string_view many);
// v to one decimal, rounded down, a trailing ".0" dropped: 1.25 → "1.2",
// 3.0 → "3".
std::string OneDecimal(double v);
// "$999", "$1.5k", "$2.3M": whole dollars rounded down below a thousand.
std::string Money(double amount);
// A share as a whole percentage, halves away from zero: 0.125 → "13%".
std::string Percent(double share);
// "999", "999.9k", "1.2M".
std::string TokenWords(int64_t n);
// Model names: "a model it could not name", "a", "a and b", "a and 2 others".
std::string AndList(const std::vector<std::string>& names);
// "", "a", "a and b", "a, b, and c".
std::string ListPhrase(const std::vector<std::string>& parts);
// t's full month name in the local zone, with its year when that is not
// now's: "March", "March 2025".
std::string MonthWords(Time t, Time now);
// t's abbreviated month and day in the local zone: "Mar 5".
std::string DayWords(Time t, Time now);
// claude-opus-4-1 → "Opus"; any other name unchanged.
std::string ModelWords(std::string_view model);
// "7d" → "in the last 7 days", "week" or "" → "this week", "today",
// "session" → "in this session", else "in the <w> window".
std::string WindowPhrase(std::string_view window);

}  // namespace kesh::onboard
