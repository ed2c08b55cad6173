#include "cli/common/termout.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/human_duration.h"
#include "base/text/outside_text.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/terminal.h"
#include "wire/snapshot.h"

namespace kesh::cli {

void Put(std::FILE* f, std::string_view s) {
  if (f == stderr) {
    const std::string fitted = FitLines(s, ErrorColumns());
    std::fwrite(fitted.data(), 1, fitted.size(), f);
  } else {
    std::fwrite(s.data(), 1, s.size(), f);
  }
  std::fflush(f);
}

bool EndStandardOutput() {
  const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  // Replaced in one step: another thread's open never takes the number
  // between a close and a reopen, and a stray later write lands nowhere.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    if (null != STDOUT_FILENO) {
      (void)::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  return flushed;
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
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

std::string Dur(int64_t s) { return HumanDuration(s * kSecond); }

void AppendHumanAge(std::string& out, Duration d) {
  // Whole seconds: an age under a second reads "0s", as a column wants; the
  // larger unit alone keeps a board's column narrow.
  const std::string words =
      HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(std::max(d, Duration::zero())));
  out.append(words, 0, words.find(' '));
}

std::string HumanAge(Duration d) {
  std::string out;
  AppendHumanAge(out, d);
  return out;
}

std::string RelativeWords(Time t, Time now) {
  const Duration d = now - t;
  if (d < Duration::zero()) return "in " + HumanAge(-d);
  return HumanAge(d) + " ago";
}

std::string Truncate(std::string_view s, size_t n) {
  if (n < 1) n = 1;
  std::string line = SpacedLine(TrimSpace(s));
  if (line.size() <= n) return line;
  std::string out(CutAtBytes(line, n - 1));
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

TextTable::TextTable(std::FILE* out, const std::vector<std::string>& header) : w_(out) {
  Row(header);
}

void TextTable::Row(const std::vector<std::string>& cells) {
  std::vector<std::string>& row = rows_.emplace_back();
  row.reserve(cells.size());
  // Cells carry names and words from outside: a control character in one
  // is written visibly, never sent to the terminal as it came.
  for (const std::string& c : cells) row.push_back(VisibleControls(c));
  // A row of no cells is still a row: one empty cell keeps it from reading
  // as a spacer.
  if (row.empty()) row.emplace_back();
}

void TextTable::Spacer() { rows_.emplace_back(); }

bool TextTable::Flush() {
  LayOut();
  return w_.Flush();
}

std::string TextTable::Take() {
  LayOut();
  return w_.Take();
}

void TextTable::LayOut() {
  if (rows_.empty()) return;
  const size_t n = rows_[0].size();
  std::vector<size_t> natural(n, 0);
  for (const std::vector<std::string>& row : rows_) {
    for (size_t i = 0; i < n && i < row.size(); ++i) natural[i] = std::max(natural[i], RuneCount(row[i]));
  }
  size_t wide = 2;
  for (size_t i = 0; i < n; ++i) wide += natural[i] + (i + 1 < n ? 2 : 0);
  const size_t width = OutputColumns();
  std::vector<std::vector<std::string>> laid;
  std::vector<std::string> left_out;
  size_t kept = n;
  if (wide > width && n > 0) {
    std::vector<FitColumn> fit(n);
    // The last column, where a table's words are, is cut; a column of
    // figures or names is whole or left out, the rightmost first.
    for (size_t i = 0; i < n; ++i)
      fit[i] = {.floor = i + 1 == n ? size_t{12} : 0, .keep = i == 0 ? 0 : static_cast<int>(n - i)};
    // Spacers stay out of the fitting and come back where they were.
    std::vector<std::vector<std::string>> cells;
    for (const std::vector<std::string>& row : rows_)
      if (!row.empty()) cells.push_back(row);
    FittedTable fitted = FitToWidth(cells, fit, width);
    left_out = std::move(fitted.left_out);
    kept = n - left_out.size();
    size_t next = 0;
    for (const std::vector<std::string>& row : rows_) laid.push_back(row.empty() ? row : fitted.rows[next++]);
  } else {
    laid = std::move(rows_);
  }
  rows_.clear();
  const size_t tabs = kept == 0 ? 0 : kept - 1;
  for (const std::vector<std::string>& row : laid) {
    std::string line = "  ";
    if (row.empty()) {
      line.append(tabs, '\t');
    } else {
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line.push_back('\t');
        line += row[i];
      }
    }
    line.push_back('\n');
    w_.Write(line);
  }
  if (!left_out.empty()) {
    w_.Write(HangingLines("  ", "left out to fit the width: " + Join(left_out, ", ") +
                                    " (a wider terminal, COLUMNS or --json shows them)",
                          width));
  }
}

namespace {

size_t ColumnsOf(int fd) {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    size_t n = 0;
    const char* end = env + std::strlen(env);
    if (auto [p, ec] = std::from_chars(env, end, n); ec == std::errc() && p == end && n > 0) return n;
  }
  if (::isatty(fd) == 1) {
    if (int cols = platform::TerminalColumns(fd); cols > 0) return static_cast<size_t>(cols);
  }
  return 80;
}

}  // namespace

size_t OutputColumns() { return ColumnsOf(STDOUT_FILENO); }
size_t ErrorColumns() { return ColumnsOf(STDERR_FILENO); }

namespace {

// The last n characters of s after "…".
std::string CutFront(std::string_view s, size_t n) {
  const std::string line = Ellipsis(s, std::string_view::npos);
  const size_t count = RuneCount(line);
  if (count <= n) return line;
  size_t at = 0;
  for (size_t skip = count - (n - 1); skip > 0 && at < line.size(); --skip) {
    at += static_cast<unsigned char>(line[at]) < 0x80 ? 1 : DecodeRune(std::string_view(line).substr(at)).size;
  }
  return "…" + line.substr(at);
}

std::string CutTo(std::string_view s, size_t n, bool front) {
  if (RuneCount(s) <= n) return std::string(s);
  if (n <= 1) return "…";
  return front ? CutFront(s, n) : Ellipsis(s, n - 1);
}

}  // namespace

FittedTable FitToWidth(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<FitColumn>& columns, size_t width) {
  const size_t n = columns.size();
  std::vector<size_t> natural(n, 0), floor(n, 0);
  for (const std::vector<std::string>& row : rows) {
    for (size_t i = 0; i < n && i < row.size(); ++i) natural[i] = std::max(natural[i], RuneCount(row[i]));
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t header = rows.empty() || i >= rows[0].size() ? 0 : RuneCount(rows[0][i]);
    floor[i] = columns[i].floor == 0 ? natural[i] : std::min(natural[i], std::max(columns[i].floor, header));
  }
  std::vector<bool> kept(n, true);
  // Laid out: two blanks, then every kept column but the last padded by two.
  auto total = [&](const std::vector<size_t>& w) {
    size_t sum = 2, count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      sum += w[i];
      ++count;
    }
    return count == 0 ? sum : sum + 2 * (count - 1);
  };
  while (total(floor) > width) {
    size_t drop = n;
    for (size_t i = 0; i < n; ++i) {
      if (kept[i] && columns[i].keep > 0 && (drop == n || columns[i].keep < columns[drop].keep)) drop = i;
    }
    if (drop == n) break;
    kept[drop] = false;
  }
  std::vector<size_t> w = natural;
  while (total(w) > width) {
    size_t widest = n;
    for (size_t i = 0; i < n; ++i) {
      if (kept[i] && w[i] > floor[i] && (widest == n || w[i] > w[widest])) widest = i;
    }
    if (widest == n) break;
    --w[widest];
  }
  FittedTable out;
  for (size_t i = 0; i < n; ++i) {
    if (!kept[i] && !rows.empty() && i < rows[0].size()) out.left_out.push_back(rows[0][i]);
  }
  out.rows.reserve(rows.size());
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string>& cells = out.rows.emplace_back();
    for (size_t i = 0; i < n && i < row.size(); ++i) {
      if (kept[i]) cells.push_back(CutTo(row[i], w[i], columns[i].cut_front));
    }
  }
  return out;
}

std::string HangingLines(std::string_view lead, std::string_view text, size_t width, std::string_view unit_sep) {
  const size_t indent = RuneCount(lead);
  std::string out(lead);
  if (width < indent + 20) {
    out.append(text);
    out.push_back('\n');
    return out;
  }
  const size_t room = width - indent;
  // What a line may break between: words, or whole units (each but the last
  // ending in the separator's mark) where a unit fits on a line.
  std::vector<std::string> tokens;
  const auto words = [&tokens](std::string_view s) {
    for (std::string& w : Split(s, " "))
      if (!w.empty()) tokens.push_back(std::move(w));
  };
  if (unit_sep.empty()) {
    words(text);
  } else {
    const std::vector<std::string> units = Split(text, unit_sep);
    for (size_t i = 0; i < units.size(); ++i) {
      std::string unit(TrimSpace(units[i]));
      if (i + 1 < units.size()) unit += " " + std::string(TrimSpace(unit_sep));
      if (RuneCount(unit) <= room) {
        tokens.push_back(std::move(unit));
      } else {
        words(unit);
      }
    }
  }
  size_t used = 0;
  for (const std::string& token : tokens) {
    const size_t w = RuneCount(token);
    if (used > 0 && used + 1 + w > room) {
      out.push_back('\n');
      out.append(indent, ' ');
      used = 0;
    } else if (used > 0) {
      out.push_back(' ');
      ++used;
    }
    out.append(token);
    used += w;
  }
  out.push_back('\n');
  return out;
}

namespace {

size_t Blanks(std::string_view line) { return std::min(line.find_first_not_of(' '), line.size()); }

// Whether line is a table's row: two gaps of two blanks or more between
// its words.
bool TableRow(std::string_view line) {
  int gaps = 0;
  for (size_t at = line.find("  ", Blanks(line)); at != std::string_view::npos; at = line.find("  ", at)) {
    const size_t end = line.find_first_not_of(' ', at);
    if (end == std::string_view::npos) break;
    ++gaps;
    at = end;
  }
  return gaps >= 2;
}

// Whether line goes on with the paragraph above it at indent: the same
// indent, words, and no row, list item or command of its own.
bool GoesOn(std::string_view line, size_t indent) {
  if (Blanks(line) != indent || line.size() <= indent || TableRow(line)) return false;
  const std::string_view words = line.substr(indent);
  for (std::string_view starts : {"kesh ", "`kesh", "- ", "· ", "* ", "[", "$ "}) {
    if (words.starts_with(starts)) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(words[0]));
}

}  // namespace

std::string FitLines(std::string_view text, size_t width) {
  std::vector<std::string_view> lines;
  const bool ended = text.ends_with('\n');
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // The label column: the end of the first run of two blanks after the
  // indent, when it falls within the line's first half.
  const auto label_column = [width](std::string_view line) {
    const size_t gap = line.find("  ", Blanks(line));
    if (gap == std::string_view::npos) return std::string_view::npos;
    const size_t end = line.find_first_not_of(' ', gap);
    if (end != std::string_view::npos && RuneCount(line.substr(0, end)) <= width / 2) return end;
    return std::string_view::npos;
  };
  std::string out;
  out.reserve(text.size());
  std::set<std::string_view> said;
  size_t prev_lead = std::string_view::npos;
  std::string_view prev;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    const size_t count = RuneCount(line);
    if (count >= 60 && !said.insert(TrimSpace(line)).second) continue;
    const size_t indent = Blanks(line);
    size_t lead = label_column(line);
    // A line going on in the label column of the one before, or in the
    // paragraph above it, is that text.
    if (lead == std::string_view::npos && indent > 0 && !TableRow(line) &&
        (indent == prev_lead || (indent <= width / 2 && !prev.empty() && Blanks(prev) == indent &&
                                 label_column(prev) == std::string_view::npos && GoesOn(line, indent)))) {
      lead = indent;
    }
    prev_lead = lead;
    prev = line;
    if (count <= width || TableRow(line)) {
      out.append(line);
      out.push_back('\n');
      continue;
    }
    std::string rest(line.substr(lead == std::string_view::npos ? indent : lead));
    if (lead != std::string_view::npos) {
      // The lines that go on in the label's column are one text with it.
      while (k + 1 < lines.size() && GoesOn(lines[k + 1], lead)) rest += " " + std::string(lines[++k].substr(lead));
    } else if (indent > 0 && indent <= width / 2 && k + 1 < lines.size() && GoesOn(lines[k + 1], indent)) {
      // A paragraph's lines at one indent are one text, wrapped anew there.
      while (k + 1 < lines.size() && GoesOn(lines[k + 1], indent)) rest += " " + std::string(TrimSpace(lines[++k]));
      lead = indent;
    }
    const std::string_view unit = rest.contains(" · ") ? " · " : "";
    std::string wrapped;
    if (lead != std::string_view::npos) {
      wrapped = HangingLines(line.substr(0, lead), rest, width, unit);
    } else {
      // Indented past half the width, a line goes on from half the width.
      const size_t from = std::min(indent, width / 2);
      std::string hung = HangingLines(std::string(from + 2, ' '), rest, width, unit);
      wrapped = std::string(from, ' ') + hung.substr(from + 2);
    }
    // A word too long for its column (a path) starts further left, as far
    // as it must to end within the width.
    for (std::string_view rest_lines = wrapped; !rest_lines.empty();) {
      const size_t nl = rest_lines.find('\n');
      const std::string_view piece = rest_lines.substr(0, nl);
      rest_lines.remove_prefix(nl == std::string_view::npos ? rest_lines.size() : nl + 1);
      const size_t blanks = Blanks(piece);
      const size_t runes = RuneCount(piece);
      if (runes > width && blanks > 0 && blanks == piece.find_last_of(' ') + 1) {
        const size_t keep = runes - blanks >= width ? 0 : width - (runes - blanks);
        out += std::string(keep, ' ') + std::string(piece.substr(blanks)) + "\n";
      } else {
        out += std::string(piece) + "\n";
      }
    }
  }
  if (!ended && !out.empty()) out.pop_back();
  return out;
}

std::string FitJSONLines(std::string_view text, size_t width) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const bool ended = nl != std::string_view::npos;
    rest.remove_prefix(ended ? nl + 1 : rest.size());
    const size_t indent = Blanks(line);
    size_t colon = std::string_view::npos;
    if (RuneCount(line) > width && indent < line.size() && line[indent] == '"') {
      // The key's closing quote, past its escapes.
      for (size_t i = indent + 1; i < line.size(); ++i) {
        if (line[i] == '\\') {
          ++i;
        } else if (line[i] == '"') {
          if (line.substr(i + 1).starts_with(": ") && i + 3 < line.size()) colon = i + 1;
          break;
        }
      }
    }
    if (colon == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(line.substr(0, colon + 1));
      out.push_back('\n');
      out.append(indent + 2, ' ');
      out.append(line.substr(colon + 2));
    }
    if (ended) out.push_back('\n');
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON.

json::Options EmitOptions() {
  json::Options o = json::Options::Indented("", "  ");
  o.lists_never_null = true;
  return o;
}

json::Options VerbJSONOptions() {
  json::Options o;
  o.lists_never_null = true;
  return o;
}

Result<std::string> TopicJSON(const wire::TopicValue& topic) {
  std::string text;
  json::Writer w(text, VerbJSONOptions());
  topic.Write(w);
  if (!w.ok()) return Fail(w.status().error());
  return text;
}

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
