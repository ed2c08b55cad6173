#pragma once
// Small helpers the wording files share. Pure.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::team::internal {

// The parts one after another.
inline std::string Cat(std::initializer_list<std::string_view> parts) { return Join(parts, ""); }

// The time from `from` to `to`: saturated at the
// ends of Duration instead of overflowing.
inline Duration Elapsed(Time from, Time to) {
  const int64_t a = to.time_since_epoch().count();
  const int64_t b = from.time_since_epoch().count();
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return a > b ? kMaxDuration : kMinDuration;
  return Duration(d);
}

// Whole seconds as a Duration, saturated at the ends instead of
// overflowing (ages come from other machines' rows).
inline Duration Seconds(int64_t s) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(s, kSecond.count(), &ns)) return s > 0 ? kMaxDuration : kMinDuration;
  return Duration(ns);
}

}  // namespace kesh::team::internal
