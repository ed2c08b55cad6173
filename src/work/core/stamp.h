#pragma once
// How the work store writes and reads the times in its columns: UTC with
// exactly nine fractional digits and "Z", so that text order is time order.
// Pure functions, safe for concurrent use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kesh::work {

// 2026-03-01T09:05:07.000000000Z; the zero time too is written in full.
std::string stamp(Time t);
// The time of a stored text: first the exact form stamp writes, else RFC
// 3339 with any fraction (none to nine digits) and any zone offset. Errors:
// the parser's, for a text of neither form.
[[nodiscard]] Result<Time> unstamp(std::string_view text);
// unstamp, or the zero time for a text that does not read.
Time unstampOrZero(std::string_view text);

// unstamp over the rows of one read, which mostly repeat a few instants:
// the last two exact stamps read are kept and not parsed again. One
// reader belongs to one read and its thread.
class stampReader {
 public:
  // unstamp's time; none for an empty text or one that does not read.
  std::optional<Time> read(std::string_view text);
  // read, or the zero time.
  Time orZero(std::string_view text) { return read(text).value_or(Time{}); }

 private:
  static constexpr size_t kSize = 30;  // the exact form stamp writes
  struct kept {
    char text[kSize];
    Time time;
  };
  kept kept_[2];
  size_t filled_ = 0;  // how many of kept_ hold a stamp
  size_t next_ = 0;    // the one to replace
};

}  // namespace kesh::work
