#include "base/text/term_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh {

namespace {

std::string SpacedLine(std::string_view s) { return ReplaceAll(s, "\n", " "); }

}  // namespace

std::string WorkAge(int64_t d) {
  if (d < 60) return fmt::format("{}s", d);
  if (d < 3600) return fmt::format("{}m", d / 60);
  // Days from 48 hours on, as HumanDuration counts them.
  if (d < 48 * 3600) return fmt::format("{}h", d / 3600);
  return fmt::format("{}d", d / 86400);
}

std::string Ellipsis(std::string_view s, size_t n) {
  // A board has thousands of these: no copy of a line without line feeds,
  // and a plain byte a rune.
  std::string spaced;
  if (s.find('\n') != std::string_view::npos) s = spaced = SpacedLine(s);
  const std::string_view line = TrimSpace(s);
  if (line.size() <= n || RuneCount(line) <= n) return std::string(line);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i)
    at += static_cast<unsigned char>(line[at]) < 0x80 ? 1 : DecodeRune(line.substr(at)).size;
  std::string out(TrimSpace(line.substr(0, at)));
  out += "…";
  return out;
}

namespace {

// The blanks after a column's widest cell.
constexpr size_t kPadding = 2;

struct Cell {
  std::string_view text;
  size_t width = 0;  // in characters
};

// The text split into lines (a line feed or form feed ends one) and cells
// (a tab or vertical tab ends one); the text after the last line feed is a
// last line of its own, written without one. The cells of every line sit in
// one list, line i's from starts[i] to starts[i + 1].
struct Cells {
  std::vector<Cell> cells;
  std::vector<size_t> starts;
  size_t Lines() const { return starts.size() - 1; }
  size_t Size(size_t line) const { return starts[line + 1] - starts[line]; }
  const Cell& At(size_t line, size_t j) const { return cells[starts[line] + j]; }
};

// Eight bytes at a time: most of a table is plain text, and a word with no
// byte below 13 holds none of the four separators (9 to 12).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline bool HasByteBelow13(uint64_t w) { return ((w - kOnes * 13) & ~w & kHighs) != 0; }

inline bool IsSeparator(unsigned char c) { return c >= '\t' && c <= '\f'; }  // \t \n \v \f

Cells SplitCells(std::string_view text) {
  Cells out;
  // Counted first, so that a large table's lists are made once.
  const char* p = text.data();
  const size_t n = text.size();
  size_t cells = 1, lines = 1;
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!HasByteBelow13(w)) {
        i += 8;
        continue;
      }
    }
    const char c = p[i++];
    if (c == '\t' || c == '\v') ++cells;
    if (c == '\n' || c == '\f') ++cells, ++lines;
  }
  out.cells.reserve(cells);
  out.starts.reserve(lines + 2);
  out.starts.push_back(0);
  size_t start = 0;
  // Whether the cell so far has a byte past ASCII: a cell without one is as
  // wide as it is long, and only the others are counted rune by rune.
  bool high = false;
  auto cell_to = [&](size_t end) {
    const std::string_view cell(p + start, end - start);
    out.cells.push_back(Cell{cell, high ? RuneCount(cell) : cell.size()});
    start = end + 1;
    high = false;
  };
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!HasByteBelow13(w)) {
        high = high || (w & kHighs) != 0;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) high = true;
    if (IsSeparator(c)) {
      cell_to(i);
      if (c == '\n' || c == '\f') out.starts.push_back(out.cells.size());
    }
    ++i;
  }
  cell_to(n);
  out.starts.push_back(out.cells.size());
  return out;
}

class Layout {
 public:
  explicit Layout(Cells cells) : c_(std::move(cells)) {}
  std::string Run() {
    size_t bytes = 0;
    for (const Cell& cell : c_.cells) bytes += cell.text.size() + 1;
    out_.reserve(bytes + bytes / 2);
    Format(0, c_.Lines());
    return std::move(out_);
  }

 private:
  // Columns are found block by block: a run of contiguous lines that all
  // have a tab-ended cell in the next column makes that column, and inside
  // it the next column is looked for the same way.
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= c_.Size(i)) continue;
      WriteLines(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1; ++i) {
        if (column + 1 >= c_.Size(i)) break;
        width = std::max(width, c_.At(i, column).width + kPadding);
      }
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      // Line i lacks the column, so the loop may step past it.
      line0 = i;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const size_t n = c_.Size(i);
      for (size_t j = 0; j < n; ++j) {
        const Cell& cell = c_.At(i, j);
        out_.append(cell.text);
        if (j < widths_.size() && j + 1 < n) out_.append(widths_[j] - cell.width, ' ');
      }
      if (i + 1 < c_.Lines()) out_.push_back('\n');
    }
  }

  Cells c_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string TabWriter::Take() {
  std::string text = std::move(buf_);
  buf_.clear();
  return Layout(SplitCells(text)).Run();
}

void TabWriter::Rows::Reserve(size_t rows, size_t bytes) {
  text_.reserve(bytes);
  ends_.reserve(rows * columns_);
  widths_.reserve(rows * columns_);
}

void TabWriter::Rows::EndCell() {
  const std::string_view cell = std::string_view(text_).substr(start_);
  // A cell of ASCII alone, the usual one, is as wide as it is long.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= cell.size(); i += 8) {
    uint64_t b;
    std::memcpy(&b, cell.data() + i, 8);
    any |= b;
  }
  for (; i < cell.size(); ++i) any |= static_cast<unsigned char>(cell[i]);
  EndCellOfWidth((any & 0x8080808080808080ULL) == 0 ? cell.size() : RuneCount(cell));
}

void TabWriter::Rows::EndCellOfWidth(size_t w) {
  size_t& widest = widest_[column_];
  widest = std::max(widest, w);
  if (++column_ == columns_) column_ = 0;
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  widths_.push_back(static_cast<uint32_t>(w));
  start_ = text_.size();
}

size_t TabWriter::Rows::LaidOutSize() const {
  const size_t rows = Count();
  const size_t cells = rows * columns_;
  size_t bytes = cells == 0 ? 0 : ends_[cells - 1];
  for (size_t k = 0; k < cells; k += columns_)
    for (size_t j = 0; j + 1 < columns_; ++j) bytes += widest_[j] + kPadding - widths_[k + j];
  return bytes + rows;
}

void TabWriter::Rows::AppendTo(std::string& out, std::span<const uint32_t> order) const {
  const size_t rows = Count();
  // Each row's laid-out size is known from its cells, so the room is made
  // once and every piece copied straight into it.
  size_t bytes = 0;
  for (const uint32_t i : order) {
    if (i >= rows) continue;
    const size_t begin = i == 0 ? 0 : ends_[i * columns_ - 1];
    bytes += ends_[(i + 1) * columns_ - 1] - begin + 1;
    for (size_t j = 0; j + 1 < columns_; ++j) bytes += widest_[j] + kPadding - widths_[i * columns_ + j];
  }
  const size_t old = out.size();
  out.resize_and_overwrite(old + bytes, [&](char* p, size_t) {
    char* w = p + old;
    const char* text = text_.data();
    for (const uint32_t i : order) {
      if (i >= rows) continue;
      size_t at = i == 0 ? 0 : ends_[i * columns_ - 1];
      for (size_t j = 0; j < columns_; ++j) {
        const size_t k = i * columns_ + j;
        const size_t n = ends_[k] - at;
        std::memcpy(w, text + at, n);
        w += n;
        at = ends_[k];
        if (j + 1 < columns_) {
          const size_t pad = widest_[j] + kPadding - widths_[k];
          std::memset(w, ' ', pad);
          w += pad;
        }
      }
      *w++ = '\n';
    }
    return old + bytes;
  });
}

bool TabWriter::Flush() {
  const std::string text = Take();
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), out_) == text.size() && std::fflush(out_) == 0;
}

}  // namespace kesh
