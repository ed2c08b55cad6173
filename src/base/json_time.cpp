#include "base/json_time.h"

namespace kesh::json {
namespace {

// Go's zero time.Time; our zero Time stands for it in JSON.
constexpr std::string_view kGoZero = "0001-01-01T00:00:00Z";

Status ParseInto(std::string_view text, Time& out) {
  if (text == kGoZero) {
    out = Time{};
    return Ok();
  }
  KESH_ASSIGN_OR_RETURN(out, ParseRFC3339(text));
  return Ok();
}

}  // namespace

void TimeSecondsCodec::Encode(Writer& w, const Time& t) {
  if (kesh::IsZero(t)) {
    w.Null();
    return;
  }
  w.String(FormatRFC3339(t));
}

Status TimeSecondsCodec::Decode(DecodeState& st, const Value& v, Time& out) {
  if (v.IsNull()) {
    out = Time{};
    return Ok();
  }
  auto s = v.String();
  if (!s) return Fail(st.TypeError(v, "string"));
  KESH_ASSIGN_OR_RETURN(out, ParseRFC3339(*s));
  return Ok();
}

void TimeNanoCodec::Encode(Writer& w, const Time& t) {
  if (kesh::IsZero(t)) {
    w.String(kGoZero);
    return;
  }
  w.String(FormatRFC3339Nano(t));
}

Status TimeNanoCodec::Decode(DecodeState&, const Value& v, Time& out) {
  if (v.IsNull()) return Ok();
  auto s = v.String();
  if (!s) return Fail(Code::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
  return ParseInto(*s, out);
}

void TimeNineCodec::Encode(Writer& w, const Time& t) {
  if (kesh::IsZero(t)) {
    w.String("");
    return;
  }
  w.String(FormatRFC3339Nano9(t));
}

Status TimeNineCodec::Decode(DecodeState&, const Value& v, Time& out) {
  if (v.IsNull()) return Ok();
  auto s = v.String();
  if (!s) return Fail(Code::kInvalidArgument, "Time.UnmarshalJSON: input is not a JSON string");
  if (s->empty()) {
    out = Time{};
    return Ok();
  }
  return ParseInto(*s, out);
}

}  // namespace kesh::json
