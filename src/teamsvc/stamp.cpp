#include "teamsvc/stamp.h"

namespace kesh::teamsvc {
namespace {
constexpr std::string_view kZeroStamp = "0001-01-01T00:00:00.000000000Z";
}

std::string Stamp(Time t) {
  if (IsZero(t)) return std::string(kZeroStamp);
  return FormatRFC3339Nano9(t);
}

Result<Time> Unstamp(std::string_view text) {
  if (text.starts_with("0001-01-01T00:00:00")) {
    // The year-1 zero lies outside what a Time holds; it reads as ours.
    Result<Time> zero = ParseRFC3339(std::string("1970-01-01T00:00:00") + std::string(text.substr(19)));
    if (zero && IsZero(*zero)) return Time{};
  }
  return ParseRFC3339(text);
}

Time NullStamp(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Time{};
  return UnstampOrZero(*text);
}

Time UnstampOrZero(std::string_view text) {
  Result<Time> t = Unstamp(text);
  return t ? *t : Time{};
}

}  // namespace kesh::teamsvc
