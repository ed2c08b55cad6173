#pragma once
// The scalar values every contract record uses: points in time, the request
// id a command carries, and the revision of an envelope. Plain values, safe to
// copy between threads.
//
// Times. A contract time is a kesh::Time member declared with
// `wire::kTime` (json::kTimeSeconds): written as UTC to the whole second
// ("2026-05-01T09:30:00Z", the fraction dropped, not rounded), the zero time
// as null; read from exactly null (zero) or a JSON string of RFC 3339 text
// with or without a fraction and with Z or an offset. The "precise time" of
// work-store records is `wire::kPreciseTime` (json::kTimeNano): RFC3339Nano
// with trailing zeros trimmed, the zero time as "0001-01-01T00:00:00Z".
//
//   struct BlindRef { kesh::Time from; ... };
//   KESH_JSON_RECORD(BlindRef, KESH_F(from, "from", wire::kTime), ...);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::wire {

inline constexpr auto kTime = json::kTimeSeconds;
inline constexpr auto kPreciseTime = json::kTimeNano;

// The id a request carries and its reply echoes. Reading never fails: a JSON
// string gives its text, any other value (null, a number, a list...) the
// empty id, which counts as "no id". Written as a plain JSON string; empty for
// kOmitEmpty when it holds no text.
struct RequestID {
  std::string value;

  RequestID() = default;
  RequestID(std::string v) : value(std::move(v)) {}  // NOLINT: ids read as text
  RequestID(const char* v) : value(v) {}             // NOLINT

  bool empty() const { return value.empty(); }
  friend bool operator==(const RequestID&, const RequestID&) = default;
};

// A revision per topic key, as a snapshot line carries it.
using Revs = std::map<std::string, int64_t>;

// The `rev` of a line: `one` on a one-topic line, `many` (topic key to
// revision) on a snapshot line. Written as an object, keys ascending, when
// `many` is present (even empty), else as the number `one`. Reading never
// fails: a value whose first byte is `{` is read as an object of integers
// with entries of 0 or less dropped; anything else as one integer kept only
// above 0; any other shape gives an empty revision.
struct Rev {
  int64_t one = 0;
  std::optional<Revs> many;

  static Rev One(int64_t r) { return Rev{r, std::nullopt}; }
  static Rev Many(Revs r) { return Rev{0, std::move(r)}; }

  // The revision of `topic` and whether it is known: with `many`, its entry
  // when present and above 0; otherwise `one` when above 0.
  std::pair<int64_t, bool> Of(std::string_view topic) const;

  friend bool operator==(const Rev&, const Rev&) = default;
};

// Of() on a revision that may be absent: an absent one gives {0, false}.
inline std::pair<int64_t, bool> RevOf(const std::optional<Rev>& rev, std::string_view topic) {
  return rev ? rev->Of(topic) : std::pair<int64_t, bool>{0, false};
}

// `t` when it is not zero, lies after `now`, and either `next` is zero or `t`
// lies before `next`; otherwise `next`. Topic builders fold it over the times
// at which a topic changes by itself to learn the earliest one still ahead.
Time Sooner(Time next, Time t, Time now);

}  // namespace kesh::wire

namespace kesh::json {

template <>
struct Codec<wire::RequestID> {
  static constexpr std::string_view kTypeName = "wire.RequestID";
  static void Encode(Writer& w, const wire::RequestID& id) { w.String(id.value); }
  static Status Decode(DecodeState&, const Value& v, wire::RequestID& out);
  static bool IsEmpty(const wire::RequestID& id) { return id.empty(); }
  static bool IsZero(const wire::RequestID& id) { return id.empty(); }
};

template <>
struct Codec<wire::Rev> {
  static constexpr std::string_view kTypeName = "wire.Rev";
  static void Encode(Writer& w, const wire::Rev& rev);
  static Status Decode(DecodeState&, const Value& v, wire::Rev& out);
};

}  // namespace kesh::json
