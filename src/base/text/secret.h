#pragma once
// A secret text (a key, a token, a team-service secret) that never shows
// itself by accident: every text form of it and its JSON encoding read
// "[withheld]"; the value comes out only through Reveal, so each place that
// needs it is visible in the code. Decoding a JSON string keeps its value,
// so a record read from a private file holds the real secret. A plain value;
// safe to copy and share between threads.

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kesh {

inline constexpr std::string_view kWithheld = "[withheld]";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The real value. Call it only where the secret is handed to its one
  // rightful reader (an auth line, a signature).
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  // What every printed form shows (FormatV uses it).
  std::string String() const { return std::string(kWithheld); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

std::ostream& operator<<(std::ostream& os, const Secret& s);

namespace json {
class Writer;
class DecodeState;
class Value;
template <class T>
struct Codec;
template <>
struct Codec<Secret> {
  static constexpr std::string_view kTypeName = "base.Secret";
  static void Encode(Writer& w, const Secret& s);
  static Status Decode(DecodeState& st, const Value& v, Secret& out);
  static bool IsEmpty(const Secret& s) { return s.empty(); }
  static bool IsZero(const Secret& s) { return s.empty(); }
};
}  // namespace json

}  // namespace kesh
