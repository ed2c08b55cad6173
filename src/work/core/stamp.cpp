#include "work/core/stamp.h"

#include <cstring>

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

std::optional<Time> stampReader::read(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool exact = text.size() == kSize;
  if (exact) {
    for (size_t i = 0; i < filled_; ++i)
      if (std::memcmp(kept_[i].text, text.data(), kSize) == 0) return kept_[i].time;
  }
  auto t = unstamp(text);
  if (!t) return std::nullopt;
  if (exact) {
    kept& k = kept_[next_];
    std::memcpy(k.text, text.data(), kSize);
    k.time = *t;
    next_ = (next_ + 1) % 2;
    if (filled_ < 2) ++filled_;
  }
  return *t;
}

}  // namespace kesh::work
