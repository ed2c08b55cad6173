/*
 * Formats and parses stored times; unreadable text ends as the same zero time as empty text.
 */
#include "store/stamp.h"

namespace kesh::store {

std::string Stamp(Time t) { return IsZero(t) ? std::string() : FormatRFC3339Nano9(t); }

Time Unstamp(std::string_view text) {
  if (text.empty()) return Time{};
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

}  // namespace kesh::store
