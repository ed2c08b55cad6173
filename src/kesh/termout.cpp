#include "kesh/termout.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/outside_text.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::cli {

void Put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

namespace {

std::atomic<bool> utc_display{false};

std::string LocalZoneName(const Zone& z) { return ZoneLabel(z); }

std::string SpacedLine(std::string_view s) { return ReplaceAll(s, "\n", " "); }

}  // namespace

void SetUTCDisplay(bool on) { utc_display.store(on, std::memory_order_relaxed); }
bool UTCDisplay() { return utc_display.load(std::memory_order_relaxed); }

std::string Stamp(Time t) {
  if (IsZero(t)) return "—";
  if (UTCDisplay()) {
    const Civil c = ToCivil(t);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                       c.minute);
  }
  return LocalMinute(t);
}

std::string ZoneLegend() {
  if (UTCDisplay()) return "times in UTC — the clock `claude -p \"/usage\"` and Codex `/status` print";
  return "times in local zone (" + LocalZoneName(LocalZone(Now())) + ") · --utc for UTC";
}

std::string Short(Duration d) {
  if (d < Duration::zero()) d = -d;
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h{:02d}m", s / 3600, s / 60 % 60);
  return fmt::format("{}d{:02d}h", s / 86400, s / 3600 % 24);
}

std::string WorkAge(int64_t d) {
  if (d < 60) return fmt::format("{}s", d);
  if (d < 3600) return fmt::format("{}m", d / 60);
  if (d < 86400) return fmt::format("{}h", d / 3600);
  return fmt::format("{}d", d / 86400);
}

std::string Dur(int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
}

std::string SpacedAge(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} m", s / 60);
  if (s < 48 * 3600) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86400);
}

std::string RelativeWords(Time t, Time now) {
  const Duration d = now - t;
  if (d < Duration::zero()) return "in " + SpacedAge(-d);
  return SpacedAge(d) + " ago";
}

std::string BytesText(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n > kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n > kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n <= kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKiB);
}

std::string Truncate(std::string_view s, size_t n) {
  if (n < 1) n = 1;
  std::string line = SpacedLine(TrimSpace(s));
  if (line.size() <= n) return line;
  std::string out(CutAtBytes(line, n - 1));
  out += "…";
  return out;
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

TakenFlag TakeFlag(const std::vector<std::string>& args, std::string_view flag) {
  TakenFlag got;
  const std::string with_eq = std::string(flag) + "=";
  auto refuse = [&](std::string_view why) {
    TakenFlag r;
    r.refusal = std::string(flag) + std::string(why);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool bare = a == flag;
    if (!bare && !a.starts_with(with_eq)) {
      got.rest.push_back(a);
      continue;
    }
    if (got.given) return refuse(" is said once.");
    got.given = true;
    if (!bare) {
      got.value = a.substr(with_eq.size());
      continue;
    }
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return refuse(" needs a value.");
    got.value = args[++i];
  }
  return got;
}

// ---------------------------------------------------------------------------
// Tables.

namespace {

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

Cells SplitCells(std::string_view text) {
  Cells out;
  out.starts.push_back(0);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const char c = end ? '\n' : text[i];
    if (c != '\t' && c != '\v' && c != '\n' && c != '\f') continue;
    const std::string_view cell = text.substr(start, i - start);
    out.cells.push_back(Cell{cell, RuneCount(cell)});
    start = i + 1;
    if (!end && (c == '\n' || c == '\f')) out.starts.push_back(out.cells.size());
  }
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
  static constexpr size_t kPadding = 2;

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

bool TabWriter::Flush() {
  const std::string text = Take();
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), out_) == text.size() && std::fflush(out_) == 0;
}

TextTable::TextTable(std::FILE* out, const std::vector<std::string>& header)
    : w_(out), columns_(header.empty() ? 0 : header.size() - 1) {
  Row(header);
}

void TextTable::Row(const std::vector<std::string>& cells) {
  std::string row = "  ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) row.push_back('\t');
    // Cells carry names and words from outside: a control character in one
    // is written visibly, never sent to the terminal as it came.
    row += VisibleControls(cells[i]);
  }
  row.push_back('\n');
  w_.Write(row);
}

void TextTable::Spacer() { w_.Write("  " + std::string(columns_, '\t') + "\n"); }

// ---------------------------------------------------------------------------
// JSON.

json::Options EmitOptions() { return json::Options::Indented("", "  "); }

int EmitEncoded(const Result<std::string>& doc, std::FILE* out, std::FILE* err) {
  std::string why;
  if (!doc) {
    why = doc.error().text();
  } else {
    // Written as it is with the line feed after: a copy to append it would
    // be a second whole document in fresh memory.
    const std::string& text = *doc;
    errno = 0;
    const bool wrote = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fputc('\n', out) != EOF;
    if (std::fflush(out) == 0 && wrote) return 0;
    const int e = errno != 0 ? errno : EIO;
    std::clearerr(out);
    why = "write /dev/stdout: " + ErrnoText(e);
  }
  std::fputs(("kesh: " + why + "\n").c_str(), err);
  std::fflush(err);
  return 1;
}

wire::Envelope TopicEnvelope(std::string_view topic, json::Raw data, Time at) {
  wire::Envelope env;
  env.type = std::string(wire::kTypeSnapshot);
  env.at = at;
  env.topic = std::string(topic);
  env.data = std::move(data);
  return env;
}

}  // namespace kesh::cli
