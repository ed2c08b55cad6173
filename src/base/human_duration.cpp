/*
 * Picks the two units that suit a duration's size and joins them, truncating whatever is smaller.
 */
#include "base/human_duration.h"

#include <chrono>
#include <cstdint>

namespace kesh {

std::string HumanDuration(Duration d) {
  // The minimum has no positive counterpart, so negating it would overflow.
  if (d < Duration::zero()) d = d == Duration::min() ? Duration::max() : -d;
  if (d == Duration::zero()) return "0s";
  if (d < kSecond) return "under a second";
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  auto two = [](int64_t big, const char* bu, int64_t small, const char* su) {
    std::string out = std::to_string(big) + bu;
    if (small != 0) out += " " + std::to_string(small) + su;
    return out;
  };
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return two(s / 60, "m", s % 60, "s");
  // 76800 seconds give 21 hours and 1280 % 60 = 20 minutes: "21h 20m".
  if (s < 48 * 3600) return two(s / 3600, "h", s / 60 % 60, "m");
  return two(s / 86400, "d", s / 3600 % 24, "h");
}

}  // namespace kesh
