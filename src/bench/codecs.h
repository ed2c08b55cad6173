/*
 * Each codec holds the functions that turn one value type into JSON and back, and the kNs and
 * kLocalTime tags let record declarations choose a codec per field. Both decoders report a value
 * of the wrong kind through the decode state, naming kTypeName.
 */
#pragma once
// JSON forms of the bench's values: durations as whole nanoseconds, and the
// run's start in the local zone's offset.

#include <string_view>

#include "base/duration.h"
#include "base/json_record.h"
#include "base/time.h"

namespace kesh::bench {

struct NsCodec {
  using Type = Duration;
  static void Encode(json::Writer& w, const Duration& d) { w.Int(d.count()); }
  static Status Decode(json::DecodeState& st, const json::Value& v, Duration& out) {
    // A JSON null succeeds and leaves out as it was, so a default set beforehand survives.
    if (v.IsNull()) return Ok();
    std::optional<int64_t> n = v.Int();
    if (!n) return Fail(st.TypeError(v, kTypeName));
    out = Duration{*n};
    return Ok();
  }
  static bool IsEmpty(const Duration& d) { return d.count() == 0; }
  static bool IsZero(const Duration& d) { return d.count() == 0; }
  static constexpr std::string_view kTypeName = "time.Duration";
};
inline constexpr json::Use<NsCodec> kNs{};

struct LocalTimeCodec {
  using Type = Time;
  // The offset is looked up for t itself, so times on either side of a clock change can carry
  // different offsets.
  static void Encode(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t, LocalOffset(t))); }
  static Status Decode(json::DecodeState& st, const json::Value& v, Time& out) {
    if (v.IsNull()) return Ok();
    std::optional<std::string_view> s = v.String();
    if (!s) return Fail(st.TypeError(v, kTypeName));
    KESH_ASSIGN_OR_RETURN(out, ParseRFC3339(*s));
    return Ok();
  }
  static constexpr std::string_view kTypeName = "time.Time";
};
inline constexpr json::Use<LocalTimeCodec> kLocalTime{};

}  // namespace kesh::bench
