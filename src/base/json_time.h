#pragma once
// Time flavours for record members of type kesh::Time (base/time.h). A Time
// member must name one; it applies through optional, list and map layers:
//   KESH_F(since, "since", json::kTimeSeconds)
//   KESH_F(last, "last", json::kTimeSeconds, json::kOmitEmpty)  // optional<Time>
//   KESH_F(created_at, "created_at", json::kTimeNano)
//
// kTimeSeconds  the contract's time: UTC to the whole second
//               ("2026-05-01T09:30:00Z", the fraction dropped, not rounded);
//               the zero time is written null. Reads exactly null as the
//               zero time, else a JSON string of RFC 3339 text with or
//               without a fraction and with Z or an offset (converted to
//               UTC), "0001-01-01T00:00:00Z" as the zero time;
//               anything else, a time outside what a Time holds included,
//               fails with the time parser's error.
// kTimeNano     the "precise time": RFC3339Nano
//               (fraction up to nine digits, trailing zeros dropped, none when
//               zero) in UTC ("Z"; a Time carries no zone); the zero time is
//               written "0001-01-01T00:00:00Z" and that text reads back as
//               the zero time. Reading null leaves the member unchanged (Go);
//               a value that is not a string fails with
//               "Time.UnmarshalJSON: input is not a JSON string".
// kTimeNine     UTC with exactly nine fractional digits
//               ("2026-05-01T09:30:00.000000000Z", text order = time order);
//               the zero time is written "" and "" reads back as zero. Reads
//               like kTimeNano otherwise.
// None of them counts as empty for kOmitEmpty (as in Go, a struct time is
// never empty); all count the zero time as zero for kOmitZero.

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/time.h"

namespace kesh::json {

enum class TimeForm { kSeconds, kNano, kNine };

template <TimeForm F>
struct TimeCodec {
  using Type = Time;
  static constexpr std::string_view kTypeName =
      F == TimeForm::kSeconds ? "wire.RFC3339" : "time.Time";
  static void Encode(Writer& w, const Time& t);
  static Status Decode(DecodeState& st, const Value& v, Time& out);
  static bool IsZero(const Time& t) { return kesh::IsZero(t); }
  // A time is one JSON string.
  static constexpr bool kReadsText = true;
};
using TimeSecondsCodec = TimeCodec<TimeForm::kSeconds>;
using TimeNanoCodec = TimeCodec<TimeForm::kNano>;
using TimeNineCodec = TimeCodec<TimeForm::kNine>;

inline constexpr Use<TimeSecondsCodec> kTimeSeconds{};
inline constexpr Use<TimeNanoCodec> kTimeNano{};
inline constexpr Use<TimeNineCodec> kTimeNine{};

}  // namespace kesh::json
