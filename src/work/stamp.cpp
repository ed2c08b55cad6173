#include "work/stamp.h"

namespace kesh::work {

std::string stamp(Time t) { return FormatRFC3339Nano9(t); }

// The RFC 3339 reader takes the nine-digit form and every other fraction
// width and offset alike.
Result<Time> unstamp(std::string_view text) { return ParseRFC3339(text); }

Time unstampOrZero(std::string_view text) {
  // Most unset stamps are empty columns: no failed parse, no error text.
  if (text.empty()) return Time{};
  auto t = unstamp(text);
  return t ? *t : Time{};
}

}  // namespace kesh::work
