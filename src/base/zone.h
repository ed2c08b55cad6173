#pragma once
// A time zone as a value: the offset from UTC at any instant and the instant
// of a local midnight. Either the process's local zone (TZ, /etc/localtime,
// read through the C library at each call) or a zone loaded by its IANA name
// from the system's zoneinfo files, so a caller can pin a zone with summer
// time regardless of the process's settings.
//
// Values are immutable once made and safe to share and use from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kesh {

namespace internal {
struct ZoneRules;
}

class TimeZone {
 public:
  // The process's local zone.
  TimeZone() = default;
  static TimeZone Local() { return TimeZone(); }
  static TimeZone UTC();
  // "Europe/Berlin" from /usr/share/zoneinfo (or the folder given, for
  // tests). A name that is empty, absolute, or climbs out with ".." is
  // refused; so is a file that is not a TZif file.
  [[nodiscard]] static Result<TimeZone> Load(std::string_view name,
                                             std::string_view folder = "/usr/share/zoneinfo");
  // A zone from the bytes of a TZif file (version 2 or later).
  [[nodiscard]] static Result<TimeZone> FromTZif(std::string_view name, std::string_view data);

  // The IANA name, or "Local".
  const std::string& name() const;
  // Seconds east of UTC at t.
  int OffsetAt(Time t) const;
  // The calendar fields of t in this zone.
  Civil CivilAt(Time t) const { return ToCivil(t, OffsetAt(t)); }
  // The first instant of the local day year-month-day (normalised as
  // FromCivil does), with the offset in force a wall-clock reading's worth
  // before, at a clock change.
  Time Midnight(int64_t year, int month, int day) const;

 private:
  std::shared_ptr<const internal::ZoneRules> rules_;  // null: the local zone
};

}  // namespace kesh
