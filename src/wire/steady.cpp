#include "wire/steady.h"

#include <chrono>

#include "base/strconv.h"

namespace kesh::wire {

std::string ShortSpan(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::string out;
  if (d < kMinute) {
    AppendInt(out, d / kSecond);
    out += 's';
  } else if (d < kHour) {
    AppendInt(out, d / kMinute);
    out += 'm';
  } else if (d < 48 * kHour) {
    AppendInt(out, d / kHour);
    out += 'h';
  } else {
    AppendInt(out, d / (24 * kHour));
    out += 'd';
  }
  return out;
}

std::string BlankAge(std::string_view detail, std::string_view age) {
  if (age.empty()) return std::string(detail);
  for (size_t at = detail.find(age); at != std::string_view::npos;
       at = detail.find(age, at + 1)) {
    bool starts = at == 0 || detail[at - 1] == ' ' || detail[at - 1] == '(';
    size_t end = at + age.size();
    bool ends = end == detail.size() || detail[end] == ' ' || detail[end] == ';' ||
                detail[end] == ',' || detail[end] == ')';
    if (starts && ends) {
      std::string out(detail.substr(0, at));
      out += detail.substr(end);
      return out;
    }
  }
  return std::string(detail);
}

Evidence SteadyEvidence(const Evidence& e) {
  Evidence out = e;
  if (out.quiet_for_s) {
    out.detail = BlankAge(out.detail, ShortSpan(*out.quiet_for_s * kSecond));
    out.quiet_for_s.reset();
  }
  if (out.in_flight) out.in_flight->for_s = 0;
  return out;
}

}  // namespace kesh::wire
