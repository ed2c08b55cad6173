#include "base/json_time.h"

namespace kesh::json {
namespace {

// The zero time of the stored JSON (January 1 of year 1, UTC); our zero Time
// stands for it.
constexpr std::string_view kGoZero = "0001-01-01T00:00:00Z";

}  // namespace

template <TimeForm F>
void TimeCodec<F>::Encode(Writer& w, const Time& t) {
  const bool zero = kesh::IsZero(t);
  switch (F) {
    case TimeForm::kSeconds:
      if (zero) {
        w.Null();
      } else {
        w.String(FormatRFC3339(t));
      }
      break;
    case TimeForm::kNano:
      w.String(zero ? std::string(kGoZero) : FormatRFC3339Nano(t));
      break;
    case TimeForm::kNine:
      w.String(zero ? std::string() : FormatRFC3339Nano9(t));
      break;
  }
}

template <TimeForm F>
Status TimeCodec<F>::Decode(DecodeState& st, const Value& v, Time& out) {
  if (v.IsNull()) {
    // The contract's time reads null as zero; the precise time leaves the value.
    if (F == TimeForm::kSeconds) out = Time{};
    return Ok();
  }
  auto s = v.String();
  if (!s) {
    if (F == TimeForm::kSeconds) return Fail(st.TypeError(v, "string"));
    return Fail(Code::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
  }
  // The year-1 zero lies outside what a Time holds; it reads as ours.
  if (*s == kGoZero || (F == TimeForm::kNine && s->empty())) {
    out = Time{};
    return Ok();
  }
  KESH_ASSIGN_OR_RETURN(out, ParseRFC3339(*s));
  return Ok();
}

template struct TimeCodec<TimeForm::kSeconds>;
template struct TimeCodec<TimeForm::kNano>;
template struct TimeCodec<TimeForm::kNine>;

}  // namespace kesh::json
