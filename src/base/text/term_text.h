#pragma once
// The pieces of terminal text every owner report shares: a one-unit age, a
// one-line cut of long text, and the tab layout of aligned tables. Pure
// functions; a TabWriter belongs to one caller.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

// One-unit age of a count of seconds: "%ds", "%dm", "%dh" (under 48 hours),
// "%dd": HumanDuration's larger unit.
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

  // Rows already split into cells, for a table whose rows all have the same
  // number of cells and whose cells hold no tab, line feed, vertical tab or
  // form feed: such rows make one block, so each column but the last is as
  // wide as its widest cell plus two. Laid out as Take lays out the same
  // cells written with a tab after each but a row's last and a line feed
  // after every row, without splitting them again. A cell's text is
  // appended to Text() and ended by EndCell(); every `columns` cells end a
  // row.
  class Rows {
   public:
    explicit Rows(size_t columns) : columns_(columns == 0 ? 1 : columns), widest_(columns_, 0) {}
    void Reserve(size_t rows, size_t bytes);
    std::string& Text() { return text_; }
    void EndCell();
    // The same for a cell its caller knows to be ASCII alone: as wide as it
    // is long, with no pass over it.
    void EndAsciiCell() { EndCellOfWidth(text_.size() - start_); }
    // The rows ended so far.
    size_t Count() const { return ends_.size() / columns_; }
    // The bytes AppendTo adds.
    size_t LaidOutSize() const;
    // Appends the rows laid out, in the order given: each a row's number,
    // every row once.
    void AppendTo(std::string& out, std::span<const uint32_t> order) const;

   private:
    void EndCellOfWidth(size_t width);
    size_t columns_;
    std::string text_;
    std::vector<uint32_t> ends_, widths_;  // each cell's end in text_, its width in characters
    std::vector<size_t> widest_;
    size_t start_ = 0;
    size_t column_ = 0;  // the column the next cell ends
  };

 private:
  std::FILE* out_;
  std::string buf_;
};

}  // namespace kesh
