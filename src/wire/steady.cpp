/*
 * Turns evidence into a form that stays equal while only the clock moves. SteadyEvidence formats
 * the quiet time with ShortSpan and has BlankAge cut that same text from the detail, so the two
 * must agree on wording.
 */
#include "wire/steady.h"

#include <string>

namespace kesh::wire {

std::string ShortSpan(Duration d) {
  int64_t s = d.count() / kSecond.count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 48 * 3600) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string BlankAge(std::string_view detail, std::string_view age) {
  if (age.empty()) return std::string(detail);
  auto starts_word = [&](size_t pos) {
    return pos == 0 || detail[pos - 1] == ' ' || detail[pos - 1] == '(';
  };
  auto ends_word = [&](size_t end) {
    if (end == detail.size()) return true;
    char c = detail[end];
    return c == ' ' || c == ';' || c == ',' || c == ')';
  };
  // Resumes one character after a rejected hit: in "took 15m then 5m" the hit at 6 follows a "1",
  // and the one at 14 is cut.
  for (size_t pos = detail.find(age); pos != std::string_view::npos;
       pos = detail.find(age, pos + 1)) {
    if (starts_word(pos) && ends_word(pos + age.size())) {
      std::string out(detail.substr(0, pos));
      out.append(detail.substr(pos + age.size()));
      return out;
    }
  }
  return std::string(detail);
}

Evidence SteadyEvidence(const Evidence& ev) {
  Evidence out = ev;
  if (out.quiet_for_s) {
    // Must precede the reset, which discards the value the age text is made from.
    out.detail = BlankAge(out.detail, ShortSpan(*out.quiet_for_s * kSecond));
    out.quiet_for_s.reset();
  }
  if (out.in_flight) out.in_flight.Edit().for_s = 0;
  return out;
}

}  // namespace kesh::wire
