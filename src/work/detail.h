#pragma once
// The bounded detail of one task as the work store reads it for the desktop
// app, carried unchanged by the task detail reply, with its check and the
// status words its errors become.
//
// Until the work store's reader fills its members, a Detail holds the JSON
// the reader gave, and the check covers presence and the size bound only.
//
// Plain data; the functions are pure and safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"

namespace kesh::work {

// The most encoded bytes a detail may take.
inline constexpr size_t kMaxDetailBytes = 1048576;

inline constexpr Sentinel kErrDetailTooLarge{
    "task details exceed the supported size; read the full task with kesh work show",
    Code::kFailedPrecondition};
inline constexpr Sentinel kErrDetailBusy{"task detail readers are busy; try Refresh shortly",
                                         Code::kUnavailable};
inline constexpr Sentinel kErrNotFound{"no such task", Code::kNotFound};
inline constexpr Sentinel kErrDetailUnsupported{
    "the configured work service does not provide the bounded detail endpoint",
    Code::kFailedPrecondition};
inline constexpr Sentinel kErrUnreachable{"the work service is unreachable", Code::kUnavailable};

// The most bytes a long text keeps.
inline constexpr size_t kMaxDetailLongText = 32768;

// A long text, kept whole or cut on a character boundary.
struct DetailText {
  std::string Text;
  bool Truncated = false;  // Text is shorter than the stored text
  int64_t FullBytes = 0;   // the stored text's length in bytes
  friend bool operator==(const DetailText&, const DetailText&) = default;
};
KESH_JSON_RECORD(DetailText, KESH_F(Text, "text"), KESH_F(Truncated, "truncated"),
                 KESH_F(FullBytes, "full_bytes"));

// The text read from a column (its first characters) with the column's
// full length in bytes: over kMaxDetailLongText bytes it keeps the longest
// valid UTF-8 prefix of at most that many bytes.
DetailText detailText(std::string text, int64_t full_bytes);

struct Detail {
  json::Raw json;  // one JSON object, as the reader gave it
  friend bool operator==(const Detail&, const Detail&) = default;
};

// Ok when the detail is there and encodes to at most kMaxDetailBytes.
// Errors: "the detail reply contains no task" for none (or JSON null);
// kErrDetailTooLarge over the bound; the encoder's error for JSON that is
// not valid.
[[nodiscard]] Status ValidateDetail(const Detail* d);

// The status word of a task detail reply for err (matched through
// wrapping): "busy", "not_found", "too_large", "unsupported", else
// "unavailable".
std::string_view DetailErrorStatus(const Error& err);

}  // namespace kesh::work

namespace kesh::json {

template <>
struct Codec<work::Detail> {
  static constexpr std::string_view kTypeName = "work.Detail";
  static void Encode(Writer& w, const work::Detail& d) { w.RawValue(d.json); }
  static Status Decode(DecodeState&, const Value& v, work::Detail& out) {
    out.json = Raw{std::string(v.RawText()), false};
    return Ok();
  }
};

}  // namespace kesh::json
