#pragma once
// The pieces of terminal text every owner report shares: a one-unit age, a
// one-line cut of long text, and the tab layout of aligned tables. Pure
// functions; a TabWriter belongs to one caller.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kesh {

// One-unit age of a count of seconds: "%ds", "%dm", "%dh", "%dd".
std::string WorkAge(int64_t seconds);
// On one line and trimmed; longer than n characters gives the first n,
// trimmed again, and "…".
std::string Ellipsis(std::string_view s, size_t n);

// The table layout every owner report uses: cells end with a tab, rows with
// a line feed; each column of contiguous rows that have that cell is as wide
// as its widest cell (in characters) plus two blanks; a row's last cell is
// not padded, and a row with fewer cells ends the columns it lacks. Nothing
// is laid out until Flush (or Take), which lays everything out once.
class TabWriter {
 public:
  explicit TabWriter(std::FILE* out = nullptr) : out_(out) {}
  void Write(std::string_view text) { buf_.append(text); }
  // Lays out what was written and writes it; false when writing failed.
  bool Flush();
  // The laid-out text, for callers that write it themselves; clears.
  std::string Take();

 private:
  std::FILE* out_;
  std::string buf_;
};

}  // namespace kesh
